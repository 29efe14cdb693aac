// GET /api/pdf/fields and POST /api/pdf/fill-fields: every field answerable by index, placed in
// the Markdown or not.
#include <gtest/gtest.h>

#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <string>

#include "base/json.h"
#include "support/pdf_fixture.h"
#include "support/service.h"
#include "support/testutil.h"

namespace {

using testutil::Service;

// Index order on page 1: 0 name (placed), 1 code (MaxLen 5), 2 country (drop-down), 3 locked
// (read-only), 4 employee.addr; then, left out by extraction because it shares the partial name
// "addr" on the same page, employer.addr as index 5.
std::string formBytes() {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 705, "Name:");
  pdf.AddTextField(p, "name", {150, 700, 400, 720});
  auto code = pdf.AddTextField(p, "code", {150, 650, 250, 670});
  code.replaceKey("/MaxLen", QPDFObjectHandle::newInteger(5));
  code.replaceKey("/TU", QPDFObjectHandle::newUnicodeString("Postal code"));
  auto country = pdf.AddUnnamedWidget(p, {150, 600, 300, 620}, "/Ch");
  country.replaceKey("/T", QPDFObjectHandle::newUnicodeString("country"));
  country.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 17));
  country.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 0 Tf 0 g"));
  country.replaceKey("/Opt", QPDFObjectHandle::parse("[[(de) (Deutschland)] [(fr) (France)]]"));
  auto locked = pdf.AddTextField(p, "locked", {150, 550, 300, 570}, "fixed");
  locked.replaceKey("/Ff", QPDFObjectHandle::newInteger(1));
  for (auto [parentName, y] : {std::pair{"employee", 500}, std::pair{"employer", 450}}) {
    auto parent = pdf.Doc().makeIndirectObject(QPDFObjectHandle::parse("<< /Kids [] >>"));
    parent.replaceKey("/T", QPDFObjectHandle::newUnicodeString(parentName));
    auto w = pdf.AddTextField(p, "addr", {150, static_cast<double>(y), 400, static_cast<double>(y) + 20});
    w.replaceKey("/Parent", parent);
    parent.getKey("/Kids").appendItem(w);
  }
  return pdf.Bytes();
}

// Each field's own /TU: full name -> tooltip.
std::map<std::string, std::string> tooltips(const std::string& pdfBytes) {
  QPDF pdf;
  pdf.processMemoryFile("filled.pdf", pdfBytes.data(), pdfBytes.size());
  std::map<std::string, std::string> out;
  QPDFAcroFormDocumentHelper form(pdf);
  for (auto& field : form.getFormFields()) {
    auto tu = field.getObjectHandle().getKey("/TU");
    if (tu.isString()) out[field.getFullyQualifiedName()] = tu.getUTF8Value();
  }
  return out;
}

class Fields : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    id_ = svc_.addStoredPDF(formBytes(), "completed");
    svc_.sql("UPDATE pdfs SET custom_markdown = 'Name: [F0]' WHERE id = " + std::to_string(id_) + ";");
  }
  httplib::Result fill(const std::string& body) {
    return svc_.client().Post("/api/pdf/fill-fields?id=" + std::to_string(id_), body, "application/json");
  }
  Service svc_;
  int64_t id_ = 0;
};

TEST_F(Fields, ListsEveryFieldWithItsAttributes) {
  auto res = svc_.client().Get("/api/pdf/fields?id=" + std::to_string(id_));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto list = base::JSON::parse(res->body);
  ASSERT_EQ(list.size(), 6u) << res->body;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["idx"], i);
    EXPECT_EQ(list[i]["placed"], i == 0) << i;
    EXPECT_EQ(list[i]["extracted"], i < 5) << i;
  }
  EXPECT_EQ(list[1]["max_len"], 5);
  EXPECT_EQ(list[1]["tooltip"], "Postal code");
  EXPECT_TRUE(list[0]["max_len"].is_null());
  EXPECT_EQ(list[2]["kind"], "combo");
  EXPECT_EQ(list[2]["options"].dump(),
            R"([{"export":"de","display":"Deutschland"},{"export":"fr","display":"France"}])");
  EXPECT_TRUE(list[0]["options"].is_null());
  EXPECT_EQ(list[3]["read_only"], true);
  EXPECT_EQ(list[3]["unlockable"], false);
  EXPECT_EQ(list[3]["current_value"], "fixed");
  EXPECT_EQ(list[4]["fully_qualified_name"], "employee.addr");
  EXPECT_EQ(list[5]["fully_qualified_name"], "employer.addr");
  EXPECT_EQ(list[5]["name"], "addr");
  EXPECT_EQ(list[5]["rect"].dump(), "[150.0,450.0,400.0,470.0]");
}

TEST_F(Fields, RefusesAnswersTheFieldCannotTake) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"[{\"id\":6,\"value\":\"x\"}]", 400, "{\"error\":\"field idx 6 not found\"}\n"},
      {"[{\"id\":-1,\"value\":\"x\"}]", 400, "{\"error\":\"field idx -1 not found\"}\n"},
      {"[{\"id\":1,\"value\":\"123456\"}]", 400, "{\"error\":\"value of field idx 1 is longer than 5 characters\"}\n"},
      {"[{\"id\":2,\"value\":\"Deutschland\"}]", 400,
       "{\"error\":\"value of field idx 2 is not one of its options\"}\n"},
      {"[{\"id\":3,\"value\":\"x\"}]", 400, "{\"error\":\"field idx 3 is read-only\"}\n"},
      {"{}", 400, "invalid JSON body\n"},
  };
  for (const auto& c : cases) {
    auto res = fill(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  // No answer at all: the document exactly as stored, every value kept.
  auto none = fill("[]");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200) << none->body;
  EXPECT_EQ(none->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(none->body, formBytes());
  // Five characters fit, counted as characters, not bytes.
  auto ok = fill("[{\"id\":1,\"value\":\"ÄÖÜßé\"}]");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

// A field the PDF locks until its own script opens it is answerable by index, as in every view.
TEST(FieldsUnlockable, TakesAnAnswerForAFieldTheFormsScriptUnlocks) {
  Service svc;
  ASSERT_TRUE(svc.start());
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  auto spouse = pdf.AddTextField(p, "spouse", {150, 700, 400, 720});
  spouse.replaceKey("/Ff", QPDFObjectHandle::newInteger(1));
  auto married = pdf.AddCheckBox(p, "married", {150, 650, 162, 662});
  married.replaceKey(
      "/A", QPDFObjectHandle::parse("<< /S /JavaScript /JS (this.getField\\(\"spouse\"\\).readonly = false;) >>"));
  int64_t id = svc.addStoredPDF(pdf.Bytes(), "completed");
  auto list = base::JSON::parse(svc.client().Get("/api/pdf/fields?id=" + std::to_string(id))->body);
  ASSERT_EQ(list[0]["fully_qualified_name"], "spouse");
  EXPECT_EQ(list[0]["read_only"], true);
  EXPECT_EQ(list[0]["unlockable"], true);
  auto res = svc.client().Post("/api/pdf/fill-fields?id=" + std::to_string(id), R"([{"id":0,"value":"Ana"}])",
                               "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(testutil::FieldValues(res->body)["spouse"], "Ana");
}

TEST_F(Fields, FillsUnplacedAndLeftOutFieldsEachInItsOwnPlace) {
  auto res = fill(
      "[{\"id\":0,\"value\":\"Jane\"},{\"id\":2,\"value\":\"fr\"},{\"id\":4,\"value\":\"1 Home St\"},"
      "{\"id\":5,\"value\":\"9 Works Rd\"}]");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
  auto v = testutil::FieldValues(res->body);
  EXPECT_EQ(v["name"], "Jane");
  EXPECT_EQ(v["country"], "fr");
  EXPECT_EQ(v["employee.addr"], "1 Home St");
  EXPECT_EQ(v["employer.addr"], "9 Works Rd");
  EXPECT_EQ(v["locked"], "fixed");
}

TEST_F(Fields, NamesEachFieldByWhatThePagePrintsAndTheMarkdownCorrectsIt) {
  auto list = [&] {
    auto res = svc_.client().Get("/api/pdf/fields?id=" + std::to_string(id_));
    EXPECT_TRUE(res && res->status == 200);
    return base::JSON::parse(res ? res->body : "[]");
  };
  auto before = list();
  ASSERT_EQ(before.size(), 6u);
  // Printed beside the box; nothing printed beside the code box, so its tooltip names it.
  EXPECT_EQ(before[0]["label"], "Name");
  EXPECT_EQ(before[0]["description"], "");
  EXPECT_EQ(before[1]["label"], "Postal code");
  EXPECT_EQ(before[1]["description"], "");
  EXPECT_EQ(before[0]["group_label"], "");

  svc_.sql("UPDATE pdfs SET custom_markdown = 'Name: [field idx=0 label=\"Full name\"] [F1]' WHERE id = " +
           std::to_string(id_) + ";");
  auto after = list();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[0]["label"], "Full name");
  EXPECT_EQ(after[1]["label"], "Postal code");

  // Both fills name the answered fields for assistive technology; the form's own tooltip stays.
  for (const char* route : {"/api/pdf/fill-fields", "/api/pdf/fill"}) {
    auto res = svc_.client().Post(std::string(route) + "?id=" + std::to_string(id_),
                                  "[{\"id\":0,\"value\":\"Jane\"},{\"id\":1,\"value\":\"12345\"}]", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << route << ": " << res->body;
    auto tu = tooltips(res->body);
    EXPECT_EQ(tu["name"], "Full name") << route;
    EXPECT_EQ(tu["code"], "Postal code") << route;
    EXPECT_EQ(tu.count("locked"), 0u) << route;
    EXPECT_EQ(testutil::FieldValues(res->body)["name"], "Jane") << route;
  }
}

}  // namespace
