// The form's own logic through the API: what the field list reports, and what the fill endpoints
// refuse, store, draw and compute.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <qpdf/QPDF.hh>
#include <random>
#include <sstream>

#include "base/json.h"
#include "support/pdf_fixture.h"
#include "support/service.h"
#include "support/testutil.h"

namespace {

using testutil::PDFFixture;
using testutil::Service;

// Index order: 0 amount ($, two decimals, keystroke), 1 born (date), 2 zip (keystroke only),
// 3 share (percent with a range), 4 a, 5 b, 6 total (sum of a and b), 7 net (a - b in simplified
// field notation), 8 notes (a script we do not run), 9 name (no logic).
std::string logicFormBytes() {
  PDFFixture pdf;
  int p = pdf.AddPage();
  double y = 740;
  auto field = [&](const std::string& name, std::map<std::string, std::string> scripts) {
    auto f = pdf.AddTextField(p, name, {150, y, 400, y + 20});
    y -= 40;
    if (!scripts.empty()) PDFFixture::SetScripts(f, scripts);
    return f;
  };
  const std::string money = "(2, 0, 0, 0, \"$\", true);";
  field("amount", {{"/F", "AFNumber_Format" + money}, {"/K", "AFNumber_Keystroke" + money}});
  field("born", {{"/F", "AFDate_FormatEx(\"mm/dd/yyyy\");"}, {"/K", "AFDate_KeystrokeEx(\"mm/dd/yyyy\");"}});
  field("zip", {{"/K", "AFSpecial_KeystrokeEx(\"99999\");"}});
  field("share", {{"/F", "AFPercent_Format(1, 0);"},
                  {"/K", "AFPercent_Keystroke(1, 0);"},
                  {"/V", "AFRange_Validate(true, 0, true, 1);"}});
  const std::string plain = "(2, 0, 0, 0, \"\", true);";
  field("a", {{"/F", "AFNumber_Format" + plain}, {"/K", "AFNumber_Keystroke" + plain}});
  field("b", {{"/F", "AFNumber_Format" + plain}, {"/K", "AFNumber_Keystroke" + plain}});
  auto total = field(
      "total", {{"/F", "AFNumber_Format" + plain}, {"/C", "AFSimple_Calculate(\"SUM\", new Array (\"a\", \"b\"));"}});
  auto net = field("net", {{"/F", "AFNumber_Format" + plain},
                           {"/C",
                            "/** BVCALC a-b EVCALC **/event.value=AFMakeNumber(getField(\"a\").value)-"
                            "AFMakeNumber(getField(\"b\").value)"}});
  field("notes", {{"/F", "event.value = event.value.toUpperCase();"}});
  field("name", {});
  pdf.options.calculationOrder = {net, total};
  return pdf.Bytes();
}

// The text a printer would show: the filled copy flattened (stored appearances only), read by pdftotext.
std::string flattenedText(const std::string& pdf) {
  testutil::TempDir dir;
  auto in = dir.path() / "filled.pdf", out = dir.path() / "flat.pdf";
  testutil::WriteFile(in, pdf);
  int rc = testutil::RunCommand({"qpdf", "--flatten-annotations=all", in.string(), out.string()});
  EXPECT_TRUE(rc == 0 || rc == 3) << "qpdf --flatten-annotations: " << rc;
  std::string text;
  EXPECT_EQ(testutil::RunCommand({"pdftotext", "-q", out.string(), "-"}, &text), 0);
  return text;
}

class FieldLogicAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    id_ = svc_.addStoredPDF(logicFormBytes(), "completed");
  }
  httplib::Result fillFields(const std::string& body) {
    return svc_.client().Post("/api/pdf/fill-fields?id=" + std::to_string(id_), body, "application/json");
  }
  httplib::Result fillMarkdown(const std::string& markdown, const std::string& body) {
    svc_.sql("UPDATE pdfs SET custom_markdown = '" + markdown + "' WHERE id = " + std::to_string(id_) + ";");
    return svc_.client().Post("/api/pdf/fill?id=" + std::to_string(id_), body, "application/json");
  }
  Service svc_;
  int64_t id_ = 0;
};

TEST_F(FieldLogicAPI, FieldListReportsFormatRangeAndCalculation) {
  auto res = svc_.client().Get("/api/pdf/fields?id=" + std::to_string(id_));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto list = base::JSON::parse(res->body);
  ASSERT_EQ(list.size(), 10u) << res->body;
  EXPECT_EQ(
      list[0]["format"].dump(),
      R"({"kind":"number","decimals":2,"sep_style":0,"neg_style":0,"currency":"$","currency_prepend":true,)"
      R"("keystroke":{"kind":"number","decimals":2,"sep_style":0,"neg_style":0,"currency":"$","currency_prepend":true}})");
  EXPECT_EQ(list[1]["format"]["pattern"], "mm/dd/yyyy");
  EXPECT_EQ(list[2]["format"]["mask"], "99999");
  EXPECT_EQ(list[2]["format"]["keystroke"]["special"], "mask");
  EXPECT_EQ(list[3]["range"].dump(), R"({"kind":"range","min":0.0,"max":1.0})");
  EXPECT_EQ(list[6]["calculation"].dump(), R"({"kind":"sum","fields":["a","b"],"order":1})");
  EXPECT_EQ(list[7]["calculation"]["kind"], "expression");
  EXPECT_EQ(list[7]["calculation"]["order"], 0);
  EXPECT_EQ(list[8]["format"].dump(), R"({"kind":"script"})");
  for (const char* key : {"format", "range", "calculation"}) EXPECT_FALSE(list[9].contains(key)) << key;
  EXPECT_FALSE(list[0].contains("calculation"));
  EXPECT_FALSE(list[6].contains("range"));

  // The command line reports the same logic for the same fields.
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "logic.pdf", logicFormBytes());
  std::string out;
  ASSERT_EQ(testutil::RunCommand({VELMAR_BIN, "fields", (dir.path() / "logic.pdf").string()}, &out), 0);
  std::istringstream lines(out);
  size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_LT(i, list.size());
    auto cli = base::JSON::parse(line);
    for (const char* key : {"format", "range", "calculation"}) {
      EXPECT_EQ(cli.contains(key), list[i].contains(key)) << i << " " << key;
      if (cli.contains(key)) {
        EXPECT_EQ(cli[key], list[i][key]) << i << " " << key;
      }
    }
  }
  EXPECT_EQ(i, list.size());
}

TEST_F(FieldLogicAPI, FillRefusesWhatTheKeystrokeOrRangeRuleRefuses) {
  struct refusal {
    std::string body;
    std::string field;
    std::string why;
  };
  std::vector<refusal> cases = {
      {R"([{"id":0,"value":"abc"}])", "field idx 0 (amount)", "is not a number"},
      {R"([{"id":1,"value":"02/30/2024"}])", "field idx 1 (born)", "is not a date of the form mm/dd/yyyy"},
      {R"([{"id":2,"value":"1234"}])", "field idx 2 (zip)", "does not fit the mask 99999"},
      {R"([{"id":3,"value":"1.5"}])", "field idx 3 (share)", "1.5 is not between 0 and 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (bool markdown : {false, true}) {
      auto res = markdown ? fillMarkdown("[F0] [F1] [F2] [F3]", c.body) : fillFields(c.body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << res->body;
      EXPECT_NE(res->body.find(c.field), std::string::npos) << res->body;
      EXPECT_NE(res->body.find(c.why), std::string::npos) << res->body;
    }
  }
}

TEST_F(FieldLogicAPI, FillStoresAsTheFormDoesDrawsFormattedAndComputesTotals) {
  auto res =
      fillFields(R"([{"id":0,"value":"1234.5"},{"id":1,"value":"2024-05-06"},{"id":2,"value":"12345"},)"
                 R"({"id":3,"value":"0.25"},{"id":4,"value":"1.5"},{"id":5,"value":"2"},{"id":9,"value":"Ann"}])");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto v = testutil::FieldValues(res->body);
  EXPECT_EQ(v["amount"], "1234.5");
  EXPECT_EQ(v["born"], "05/06/2024");
  EXPECT_EQ(v["share"], "0.25");
  EXPECT_EQ(v["total"], "3.5");
  EXPECT_EQ(v["net"], "-0.5");
  std::string text = flattenedText(res->body);
  for (const char* shown : {"$1,234.50", "05/06/2024", "12345", "25.0%", "1.50", "2.00", "3.50", "-0.50", "Ann"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in:\n" << text;
  }
  EXPECT_EQ(text.find("1234.5\n"), std::string::npos) << text;

  // A total given by the person is kept; the other is still computed, from the document's values
  // where the answers leave a field out.
  res = fillFields(R"([{"id":4,"value":"10"},{"id":6,"value":"99"}])");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  v = testutil::FieldValues(res->body);
  EXPECT_EQ(v["total"], "99");
  EXPECT_EQ(v["net"], "10");
}

TEST_F(FieldLogicAPI, MarkdownFillAppliesTheSameLogic) {
  auto res = fillMarkdown("[F0] [F4] [F5]", R"([{"id":0,"value":"-7"},{"id":4,"value":"2"},{"id":5,"value":"0.25"}])");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto v = testutil::FieldValues(res->body);
  EXPECT_EQ(v["amount"], "-7");
  EXPECT_EQ(v["total"], "2.25");
  EXPECT_EQ(v["net"], "1.75");
  std::string text = flattenedText(res->body);
  EXPECT_NE(text.find("-$7.00"), std::string::npos) << text;
  EXPECT_NE(text.find("2.25"), std::string::npos) << text;
}

// A form whose scripts show a total only once it has inputs, with a hidden constant the products
// read, like the salary certificate of the corpus. Index order: 0 in1 (a money field whose
// keystroke script is the form's own), 1 in2, 2 total (hidden until in1 or in2 has a value), 3
// minus1 (hidden helper holding -1), 4 negated (hidden product of in1 and minus1), 5 cells (a comb
// of 2 cells with a two-decimal format), 6 notes (multi-line, 10 points).
std::string scriptedFormBytes() {
  PDFFixture pdf;
  int p = pdf.AddPage();
  const std::string money = "AFNumber_Format(2, 2, 0, 0, \"\", false);";
  double y = 680;  // below the page's top margin, which the Markdown leaves out
  auto field = [&](const std::string& label, const std::string& name, std::map<std::string, std::string> scripts,
                   const std::string& value = "") {
    pdf.AddText(p, 72, y + 5, label);
    auto f = pdf.AddTextField(p, name, {200, y, 400, y + 20}, value);
    y -= 40;
    if (!scripts.empty()) PDFFixture::SetScripts(f, scripts);
    return f;
  };
  field("First amount", "in1", {{"/F", money}, {"/K", "if (event.willCommit) event.value = event.value;"}});
  field("Second amount", "in2", {{"/F", money}});
  auto total = field("Total", "total",
                     {{"/F", money},
                      {"/C", "AFSimple_Calculate(\"SUM\", new Array (\"in1\", \"in2\"));"},
                      {"/V",
                       "event.target.hidden = (this.getField(\"in1\").value==\"\" && "
                       "this.getField(\"in2\").value==\"\");"}});
  total.replaceKey("/F", QPDFObjectHandle::newInteger(6));
  auto minus1 = field("period from", "minus1", {{"/F", money}}, "-1");
  minus1.replaceKey("/F", QPDFObjectHandle::newInteger(6));
  auto negated = field("Negated", "negated",
                       {{"/F", money}, {"/C", "AFSimple_Calculate(\"PRD\", new Array (\"in1\", \"minus1\"));"}});
  negated.replaceKey("/F", QPDFObjectHandle::newInteger(6));
  auto cells = field("Cells", "cells", {{"/F", money}});
  cells.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 24));
  cells.replaceKey("/MaxLen", QPDFObjectHandle::newInteger(2));
  auto notes = field("Notes", "notes", {});
  notes.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 12));
  notes.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
  pdf.options.calculationOrder = {total, negated};
  return pdf.Bytes();
}

// The annotation flags of the widget of a field, by its name.
long long widgetFlags(const std::string& pdf, const std::string& name) {
  testutil::TempDir dir;
  auto path = dir.path() / "filled.pdf";
  testutil::WriteFile(path, pdf);
  QPDF q;
  q.processFile(path.string().c_str());
  for (auto page : q.getAllPages()) {
    for (auto& w : page.getKey("/Annots").aitems()) {
      auto t = w.getKey("/T");
      if (t.isString() && t.getUTF8Value() == name)
        return w.getKey("/F").isInteger() ? w.getKey("/F").getIntValue() : 0;
    }
  }
  ADD_FAILURE() << "no widget " << name;
  return -1;
}

class ScriptedFormAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    id_ = svc_.addStoredPDF(scriptedFormBytes(), "completed");
  }
  httplib::Result fillFields(const std::string& body) {
    return svc_.client().Post("/api/pdf/fill-fields?id=" + std::to_string(id_), body, "application/json");
  }
  httplib::Result fillMarkdown(const std::string& markdown, const std::string& body) {
    svc_.sql("UPDATE pdfs SET custom_markdown = '" + markdown + "' WHERE id = " + std::to_string(id_) + ";");
    return svc_.client().Post("/api/pdf/fill?id=" + std::to_string(id_), body, "application/json");
  }
  Service svc_;
  int64_t id_ = 0;
};

// Hidden widgets are no questions: the generated Markdown places none, the field list says so and
// tells each text field's room, and the fill endpoints take no answer for a helper.
TEST_F(ScriptedFormAPI, HiddenHelpersAreNoQuestions) {
  auto md = svc_.client().Get("/api/pdf/markdown?id=" + std::to_string(id_));
  ASSERT_TRUE(md);
  ASSERT_EQ(md->status, 200) << md->body;
  for (int placed : {0, 1, 5, 6}) EXPECT_NE(md->body.find(fmt::format("[F{}]", placed)), std::string::npos) << md->body;
  for (int hidden : {2, 3, 4}) EXPECT_EQ(md->body.find(fmt::format("[F{}]", hidden)), std::string::npos) << md->body;

  auto res = svc_.client().Get("/api/pdf/fields?id=" + std::to_string(id_));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto list = base::JSON::parse(res->body);
  ASSERT_EQ(list.size(), 7u);
  for (size_t i = 0; i < list.size(); ++i) {
    bool hidden = i >= 2 && i <= 4, helper = i == 3 || i == 4;
    EXPECT_EQ(list[i]["hidden"], hidden) << i;
    EXPECT_EQ(list[i]["helper"], helper) << i;
    EXPECT_EQ(list[i]["room_lines"], 1) << i;  // 20 points hold one line of 10 points, or one line
    EXPECT_TRUE(list[i]["room_chars"].is_number()) << i;
  }
  EXPECT_EQ(list[5]["room_chars"], 2);

  for (bool markdown : {false, true}) {
    SCOPED_TRACE(markdown);
    const std::string body = R"([{"id":3,"value":"5"}])";
    auto refused = markdown ? fillMarkdown("[F0] [F3]", body) : fillFields(body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_NE(refused->body.find("field idx 3"), std::string::npos) << refused->body;
    EXPECT_NE(refused->body.find("hidden helper"), std::string::npos) << refused->body;
  }
  // An older Markdown that still places the helper: the form posts it empty, and its value stays.
  auto kept = fillMarkdown("[F0] [F3]", R"([{"id":0,"value":"4"},{"id":3,"value":""}])");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->status, 200) << kept->body;
  auto v = testutil::FieldValues(kept->body);
  EXPECT_EQ(v["minus1"], "-1");
  EXPECT_EQ(v["negated"], "-4");
}

// A total the form's script shows once it has inputs is shown once it has them, and stays hidden
// without; a number format refuses what is no number; a comb refuses a formatted value that does
// not fit its cells.
TEST_F(ScriptedFormAPI, TotalsShowAndFormatsRefuse) {
  auto res = fillFields(R"([{"id":0,"value":"7469,12"}])");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto v = testutil::FieldValues(res->body);
  EXPECT_EQ(v["total"], "7469.12");
  EXPECT_EQ(widgetFlags(res->body, "total") & 2, 0);
  EXPECT_EQ(widgetFlags(res->body, "negated") & 2, 2) << "a helper stays hidden";
  EXPECT_NE(flattenedText(res->body).find("7.469,12"), std::string::npos);

  res = fillFields(R"([{"id":6,"value":"a note"}])");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(widgetFlags(res->body, "total") & 2, 2) << "no input: the total stays hidden";

  struct refusal {
    std::string body;
    std::string why;
  };
  std::vector<refusal> cases = {
      {R"([{"id":0,"value":"12a"}])", "value of field idx 0 (in1) refused: \"12a\" is not a number"},
      {R"([{"id":1,"value":"abc"}])", "value of field idx 1 (in2) refused: \"abc\" is not a number"},
      {R"([{"id":5,"value":"82"}])",
       "value of field idx 5 (cells) refused: \"82,00\" takes 5 cells and the field has 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (bool markdown : {false, true}) {
      auto r = markdown ? fillMarkdown("[F0] [F1] [F5]", c.body) : fillFields(c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << r->body;
      EXPECT_EQ(base::JSON::parse(r->body).value("error", ""), c.why);
    }
  }
}

// The calculating form of the corpus: its six calculations, run by the fill on random amounts,
// give what the form's own arithmetic gives.
TEST(FieldLogicCorpus, SalaryCertificateTotalsMatchTheFormsArithmetic) {
  auto dir = testutil::CorpusDir();
  auto file = dir / "lu-160f-2019-salary-certificate.pdf";
  if (dir.empty() || !std::filesystem::exists(file)) {
    GTEST_SKIP() << "no corpus of real forms (VELMAR_CORPUS_DIR or ../shared/corpus)";
  }
  Service svc;
  ASSERT_TRUE(svc.start());
  int64_t id = svc.addStoredPDF(testutil::ReadFile(file), "completed");
  auto res = svc.client().Get("/api/pdf/fields?id=" + std::to_string(id));
  ASSERT_TRUE(res && res->status == 200);
  std::map<std::string, int> idx;
  for (const auto& f : base::JSON::parse(res->body)) {
    idx.emplace(f["fully_qualified_name"].get<std::string>(), f["idx"].get<int>());
  }
  const std::vector<std::string> deductions = {"10", "11", "12", "13", "14", "15", "17", "18", "19", "21", "22", "23"};
  std::vector<std::string> inputs = {"N.REM1", "N.REM2", "N.REM3", "N.REM4", "N.CASS", "N.CASSNONDED"};
  for (const auto& d : deductions) inputs.push_back("N." + d);

  std::mt19937 rng(20240506);
  std::uniform_int_distribution<int> cents(0, 5000000);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, double> in;
    base::JSON body = base::JSON::array();
    for (const auto& name : inputs) {
      ASSERT_TRUE(idx.count(name)) << name;
      int c = cents(rng);
      std::string text = fmt::format("{}.{:02}", c / 100, c % 100);
      in[name] = std::stod(text);
      body.push_back({{"id", idx[name]}, {"value", text}});
    }
    auto filled = svc.client().Post("/api/pdf/fill-fields?id=" + std::to_string(id), body.dump(), "application/json");
    ASSERT_TRUE(filled);
    ASSERT_EQ(filled->status, 200) << filled->body;
    auto v = testutil::FieldValues(filled->body);
    auto number = [&](const std::string& name) { return std::stod(v[name]); };

    double totrem = in["N.REM1"] + in["N.REM2"] + in["N.REM3"] + in["N.REM4"];
    double cotded = in["N.CASS"] - in["N.CASSNONDED"];
    double inter = cotded;
    double net = totrem - cotded;
    for (const auto& d : deductions) {
      if (d != "15") inter += in["N." + d];
      net -= in["N." + d];
    }
    EXPECT_NEAR(number("T.TOTREM"), totrem, 1e-6);
    EXPECT_NEAR(number("T.COTDED"), cotded, 1e-6);
    EXPECT_NEAR(number("X.minusCASSNONDED"), -in["N.CASSNONDED"], 1e-6);
    EXPECT_NEAR(number("X.minusinterCOTDED+10+11+12+13+14+17+18+19+21+22+23"), inter, 1e-6);
    EXPECT_NEAR(number("X.minusCOTDED+10+11+12+13+14+15+17+18+19+21+22+23"), -inter, 1e-6);
    EXPECT_NEAR(number("T.21"), net, 1e-6);
  }
}

}  // namespace
