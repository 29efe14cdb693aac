// POST /api/pdf/fill: group rules, spreading and the filled file.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

using testutil::Service;

// Fields in index order: 0-4 text a..e, 5-7 the kids of radio group r,
// 8 and 9 check boxes cb1, cb2. With values, b and c hold text already.
std::string formBytes(bool withValues = false) {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) {
    double y = 700 - 30 * i;
    pdf.AddText(p, 72, y + 5, std::string("Line ") + names[i]);
    std::string value = withValues && (i == 1 || i == 2) ? std::string("kept ") + names[i] : "";
    pdf.AddTextField(p, names[i], {150, y, 400, y + 20}, value);
  }
  pdf.AddButtonGroup(
      "r", {{p, {72, 500, 84, 512}, "One"}, {p, {100, 500, 112, 512}, "Two"}, {p, {128, 500, 140, 512}, "Three"}});
  pdf.AddCheckBox(p, "cb1", {72, 450, 84, 462}, "On");
  pdf.AddCheckBox(p, "cb2", {100, 450, 112, 462}, "Ja");
  return pdf.Bytes();
}

const char* kMarkdown =
    "Address: [field idx=0 type=text group=addr] [field idx=1 type=text group=addr] "
    "[field idx=2 type=text group=addr]\n\n"
    "Mixed: [field idx=3 type=text group=mixed] [field idx=4 type=date group=mixed]\n\n"
    "Pick: [field idx=5 type=radio group=r] [field idx=6 type=radio group=r] [field idx=7 type=radio group=r]\n\n"
    "Ticks: [field idx=8 group=cbg] [field idx=9 group=cbg]\n\n"
    "Beyond: [field idx=30 type=text]\n";

class Fill : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    id_ = svc_.addStoredPDF(formBytes(), "completed");
    std::string md = kMarkdown;
    svc_.sql("UPDATE pdfs SET custom_markdown = '" + md + "' WHERE id = " + std::to_string(id_) + ";");
  }
  httplib::Result post(const std::string& body, int64_t id = 0) {
    auto c = svc_.client();
    return c.Post("/api/pdf/fill?id=" + std::to_string(id ? id : id_), body, "application/json");
  }
  Service svc_;
  int64_t id_ = 0;
};

TEST_F(Fill, RequestErrors) {
  int64_t pending = svc_.addStoredPDF(formBytes() + "\n%pending copy\n", "pending");
  // Generated Markdown: no groups, so an empty list reaches the fill.
  int64_t generated = svc_.addStoredPDF(formBytes() + "\n%generated copy\n", "completed");
  struct Case {
    std::string body;
    int64_t id;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"[]", pending, 409, "{\"error\":\"PDF is not ready (status: pending)\"}\n"},
      {"{\"id\":0,\"value\":\"x\"}", 0, 400, "invalid JSON body\n"},
      {"[{\"id\":\"0\"}]", 0, 400, "invalid JSON body\n"},
      // Only integers fit the integer id, as a strict decoder reads it.
      {"[{\"id\":8.0,\"value\":\"1\"}]", 0, 400, "invalid JSON body\n"},
      {"[{\"id\":8e0,\"value\":\"1\"}]", 0, 400, "invalid JSON body\n"},
      {"[{\"id\":18446744073709551615,\"value\":\"1\"}]", 0, 400, "invalid JSON body\n"},
      {"\xEF\xBB\xBF[{\"id\":8,\"value\":\"1\"}]", 0, 400, "invalid JSON body\n"},
      // null is an empty list, and a null answer an answer with zero values.
      {"null", 0, 400, "{\"error\":\"at least one option must be selected in group cbg\"}\n"},
      {"[null,{\"id\":8,\"value\":\"1\",\"extra\":[1]}]", 0, 200, ""},
      {"[]", generated, 500, "{\"error\":\"filling PDF failed: no fields to fill\"}\n"},
      {"[]", 0, 400, "{\"error\":\"at least one option must be selected in group cbg\"}\n"},
      {"[{\"id\":5,\"value\":\"1\"},{\"id\":6,\"value\":\"0\"},{\"id\":7,\"value\":\"1\"},{\"id\":8,\"value\":\"1\"}]",
       0, 400, "{\"error\":\"only one option may be selected in group r\"}\n"},
      {"[{\"id\":8,\"value\":\"0\"}]", 0, 400, "{\"error\":\"at least one option must be selected in group cbg\"}\n"},
      {"[{\"id\":8,\"value\":\"1\"},{\"id\":20,\"value\":\"x\"}]", 0, 400, "field idx 20 not found\n"},
      {"[{\"id\":8,\"value\":\"1\"},{\"id\":30,\"value\":\"x\"}]", 0, 400, "field idx 30 out of range\n"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body, c.id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(res->body, c.answer) << c.body;
    }
  }
}

TEST_F(Fill, SpreadsLinesAndWritesAnswers) {
  auto res = post(
      "[{\"id\":0,\"value\":\"l1\\nl2\\nl3\\nl4\\nl5\"},{\"ID\":3,\"Value\":\"x\\ny\"},"
      "{\"id\":6,\"value\":\"1\"},{\"id\":9,\"value\":\"1\"},{\"id\":1,\"value\":\"ignored\"}]");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "inline; filename=filled_pdf_" + std::to_string(id_) + ".pdf");
  auto v = testutil::FieldValues(res->body);
  EXPECT_EQ(v["a"], "l1\nl2");
  EXPECT_EQ(v["b"], "l3\nl4");
  EXPECT_EQ(v["c"], "l5");
  EXPECT_EQ(v["d"], "x\ny");  // "text" and "date" members are not spread
  EXPECT_EQ(v["r"], "/Two");
  EXPECT_EQ(v["cb2"], "/Ja");

  // A one-line answer: the first member keeps it, the others are emptied.
  auto one = post("[{\"id\":0,\"value\":\"only\"},{\"id\":1,\"value\":\"x\"},{\"id\":8,\"value\":\"1\"}]");
  ASSERT_EQ(one->status, 200) << one->body;
  auto w = testutil::FieldValues(one->body);
  EXPECT_EQ(w["a"], "only");
  EXPECT_EQ(w["b"], "");
  EXPECT_EQ(w["c"], "");
  EXPECT_EQ(w["cb1"], "/On");
}

TEST_F(Fill, LeavesAGroupWhoseFirstMemberIsNotAnsweredAsItIs) {
  int64_t filled = svc_.addStoredPDF(formBytes(true), "completed");
  svc_.sql("UPDATE pdfs SET custom_markdown = '" + std::string(kMarkdown) + "' WHERE id = " + std::to_string(filled) +
           ";");
  auto res = post("[{\"id\":8,\"value\":\"1\"}]", filled);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto v = testutil::FieldValues(res->body);
  EXPECT_EQ(v["b"], "kept b");
  EXPECT_EQ(v["c"], "kept c");
  // Answered empty, the group is cleared as one text.
  auto cleared = post("[{\"id\":0,\"value\":\"\"},{\"id\":8,\"value\":\"1\"}]", filled);
  ASSERT_EQ(cleared->status, 200) << cleared->body;
  auto c = testutil::FieldValues(cleared->body);
  EXPECT_EQ(c["b"], "");
  EXPECT_EQ(c["c"], "");
}

}  // namespace
