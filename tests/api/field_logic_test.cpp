// The form's own logic through the API: what the field list reports, and what the fill endpoints
// refuse, store, draw and compute.
#include <gtest/gtest.h>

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
  field("share", {{"/F", "AFPercent_Format(1, 0);"}, {"/K", "AFPercent_Keystroke(1, 0);"},
                  {"/V", "AFRange_Validate(true, 0, true, 1);"}});
  const std::string plain = "(2, 0, 0, 0, \"\", true);";
  field("a", {{"/F", "AFNumber_Format" + plain}, {"/K", "AFNumber_Keystroke" + plain}});
  field("b", {{"/F", "AFNumber_Format" + plain}, {"/K", "AFNumber_Keystroke" + plain}});
  auto total = field("total", {{"/F", "AFNumber_Format" + plain},
                               {"/C", "AFSimple_Calculate(\"SUM\", new Array (\"a\", \"b\"));"}});
  auto net = field("net", {{"/F", "AFNumber_Format" + plain},
                           {"/C", "/** BVCALC a-b EVCALC **/event.value=AFMakeNumber(getField(\"a\").value)-"
                                  "AFMakeNumber(getField(\"b\").value)"}});
  field("notes", {{"/F", "event.value = event.value.toUpperCase();"}});
  field("name", {});
  pdf.options.calculationOrder = {net, total};
  return pdf.Bytes();
}

class FieldLogicAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    id_ = svc_.addStoredPDF(logicFormBytes(), "completed");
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
  EXPECT_EQ(list[0]["format"].dump(),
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

}  // namespace
