#include "pdfprocessor/field_logic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <sstream>
#include <tuple>

#include "base/json.h"
#include "pdfprocessor/pdfprocessor.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace {

using namespace pdfprocessor;

// The table of cases the browser's port reads as well.
const base::JSON& cases() {
  static const base::JSON table = [] {
    std::ifstream in(std::string(VELMAR_SOURCE_DIR) + "/tests/field_logic_cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return base::JSON::parse(ss.str());
  }();
  return table;
}

TEST(FieldLogicCases, FormatShowsTheValueAsTheFormatCallWould) {
  ASSERT_FALSE(cases()["format"].empty());
  for (const auto& c : cases()["format"]) {
    SCOPED_TRACE(c.dump());
    auto f = ValueFormatFromJSON(c["format"]);
    ASSERT_TRUE(f);
    EXPECT_EQ(FormatValue(*f, c["value"].get<std::string>()), c["display"].get<std::string>());
  }
}

TEST(FieldLogicCases, CommitStoresOrRefusesAsTheKeystrokeCallWould) {
  ASSERT_FALSE(cases()["commit"].empty());
  for (const auto& c : cases()["commit"]) {
    SCOPED_TRACE(c.dump());
    auto rule = ValueFormatFromJSON(c["rule"]);
    ASSERT_TRUE(rule);
    auto got = CommitValue(*rule, c["value"].get<std::string>());
    if (c["stored"].is_null()) {
      ASSERT_FALSE(got) << "accepted as " << *got;
      EXPECT_NE(got.error().Message().find(c["value"].get<std::string>()), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c["stored"].get<std::string>());
    }
  }
}

TEST(FieldLogicCases, OnlyExactStandardCallsAreRecognised) {
  ASSERT_FALSE(cases()["recognise"].empty());
  for (const auto& c : cases()["recognise"]) {
    SCOPED_TRACE(c.dump());
    std::string js = c["script"].get<std::string>();
    std::string as = c["as"].get<std::string>();
    std::optional<base::JSON> got;
    if (as == "format") {
      if (auto f = RecogniseFormat(js)) got = FormatJSON(*f, std::nullopt);
    } else if (as == "keystroke") {
      if (auto f = RecogniseKeystroke(js)) got = FormatJSON(*f, std::nullopt);
    } else if (as == "range") {
      if (auto r = RecogniseRange(js)) got = RangeJSON(*r);
    } else if (as == "calculation") {
      if (auto k = RecogniseCalculation(js)) got = CalculationJSON(*k);
    } else {
      FAIL() << "unknown case kind " << as;
    }
    if (c["expect"].is_null()) {
      EXPECT_FALSE(got) << got->dump();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c["expect"]);
    }
  }
}

TEST(FieldLogicCases, CalculationsComputeAsTheFormWould) {
  ASSERT_FALSE(cases()["calculate"].empty());
  for (const auto& c : cases()["calculate"]) {
    SCOPED_TRACE(c.dump());
    auto calc = CalculationFromJSON(c["calculation"]);
    ASSERT_TRUE(calc);
    auto got = Evaluate(*calc, [&](const std::string& name) {
      auto v = ReadNumber(c["values"].value(name, ""));
      return std::vector<double>{v.value_or(0)};
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(NumberText(*got), c["result"].get<std::string>());
  }
}

TEST(FieldLogic, RangeNamesTheBoundItBreaks) {
  ValueRange r{0.0, 100.0, false};
  EXPECT_TRUE(CheckRange(r, "100"));
  EXPECT_TRUE(CheckRange(r, ""));
  auto high = CheckRange(r, "100.5");
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().Message(), "100.5 is not between 0 and 100");
  EXPECT_FALSE(CheckRange(ValueRange{std::nullopt, 1.5, false}, "2"));
  EXPECT_TRUE(CheckRange(ValueRange{std::nullopt, std::nullopt, true}, "-5"));
}

TEST(FieldLogic, FormatOfAFieldFallsBackToItsKeystrokeRule) {
  FieldScripts onlyKeystroke;
  onlyKeystroke.Keystroke = "AFSpecial_KeystrokeEx(\"999\");";
  auto l = RecogniseFieldLogic(onlyKeystroke, std::nullopt);
  ASSERT_TRUE(l.Format && l.Keystroke);
  EXPECT_EQ(l.Format->Special, kSpecialMask);

  FieldScripts unknown;
  unknown.Keystroke = "if (event.change) event.rc = false;";
  unknown.Calculate = "event.value = 3;";
  unknown.Validate = "   ";
  l = RecogniseFieldLogic(unknown, 4);
  ASSERT_TRUE(l.Format);
  EXPECT_EQ(l.Format->Kind, kFormatScript);
  EXPECT_FALSE(l.Keystroke);
  EXPECT_FALSE(l.Range);
  ASSERT_TRUE(l.Calc);
  EXPECT_EQ(l.Calc->Kind, kCalcScript);
  EXPECT_EQ(l.Calc->Order, 4);
}

// Scripts as text strings and as streams (plain and UTF-16), on merged fields and on the parent of
// kid widgets, with the document's calculation order.
TEST(FieldLogic, ExtractionReadsScriptsAndCalculationOrder) {
  testutil::TempDir dir;
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  auto js = [&](const std::string& code) {
    return QPDFObjectHandle::parse("<< /S /JavaScript /JS " + QPDFObjectHandle::newUnicodeString(code).unparse() +
                                   " >>");
  };
  auto jsStream = [&](const std::string& bytes) {
    auto s = QPDFObjectHandle::newStream(&pdf.Doc(), bytes);
    auto a = QPDFObjectHandle::parse("<< /S /JavaScript >>");
    a.replaceKey("/JS", s);
    return a;
  };
  auto aa = [](std::map<std::string, QPDFObjectHandle> actions) {
    auto d = QPDFObjectHandle::newDictionary();
    for (auto& [k, v] : actions) d.replaceKey(k, v);
    return d;
  };
  auto a = pdf.AddTextField(p, "a", {10, 10, 100, 30});
  a.replaceKey("/AA", aa({{"/F", js("AFNumber_Format(2, 0, 0, 0, \"$\", true);")},
                          {"/K", jsStream("AFNumber_Keystroke(2, 0, 0, 0, \"$\", true);")},
                          {"/V", js("AFRange_Validate(true, 0, false, 0);")}}));
  auto b = pdf.AddTextField(p, "b", {10, 40, 100, 60});
  std::string utf16 = "\xFE\xFF";
  for (char c : std::string("AFDate_FormatEx(\"dd.mm.yyyy\");")) utf16 += std::string{'\0', c};
  b.replaceKey("/AA", aa({{"/F", jsStream(utf16)}}));
  auto total = pdf.AddTextFieldWidgets("total", {{p, {10, 70, 100, 90}}});
  total.replaceKey("/AA", aa({{"/C", js("AFSimple_Calculate(\"SUM\", new Array(\"a\", \"b\"));")},
                              {"/F", js("AFNumber_Format(2, 0, 0, 0, \"\", true); event.value += '!';")}}));
  auto other = pdf.AddTextField(p, "other", {10, 100, 100, 120});
  other.replaceKey("/AA", aa({{"/C", js("event.value = 1;")}}));
  auto chained = pdf.AddTextField(p, "chained", {10, 130, 100, 150});
  auto next = js("AFSpecial_Format(0);");
  next.replaceKey("/Next", js("app.alert(1);"));
  chained.replaceKey("/AA", aa({{"/F", next}}));
  pdf.options.calculationOrder = {other, total};
  std::string path = pdf.WriteTo(dir.path() / "logic.pdf");
  auto details = ExtractFieldDetails(path);
  ASSERT_TRUE(details) << details.error().Message();
  std::map<std::string, FieldLogic> byName;
  for (const auto& d : *details) byName[d.FullyQualifiedName] = d.Logic;

  const auto& la = byName["a"];
  ASSERT_TRUE(la.Format && la.Keystroke && la.Range);
  EXPECT_EQ(la.Format->Currency, "$");
  EXPECT_EQ(la.Keystroke->Kind, kFormatNumber);
  EXPECT_EQ(la.Range->Min, 0.0);
  EXPECT_FALSE(la.Range->Max);
  ASSERT_TRUE(byName["b"].Format);
  EXPECT_EQ(byName["b"].Format->Pattern, "dd.mm.yyyy");
  const auto& lt = byName["total"];
  ASSERT_TRUE(lt.Calc && lt.Format);
  EXPECT_EQ(lt.Calc->Kind, kCalcSum);
  EXPECT_EQ(lt.Calc->Fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lt.Calc->Order, 1);
  EXPECT_EQ(lt.Format->Kind, kFormatScript);
  ASSERT_TRUE(byName["other"].Calc);
  EXPECT_EQ(byName["other"].Calc->Kind, kCalcScript);
  EXPECT_EQ(byName["other"].Calc->Order, 0);
  ASSERT_TRUE(byName["chained"].Format);
  EXPECT_EQ(byName["chained"].Format->Kind, kFormatScript);
}

}  // namespace

namespace {

// The filler stores each value and draws its display text, named or found by position.
TEST(FieldLogicFill, DrawsTheDisplayTextAndStoresTheValue) {
  testutil::TempDir dir;
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddTextField(p, "amount", {100, 700, 300, 720});
  pdf.AddUnnamedWidget(p, {100, 600, 300, 620});
  std::string path = pdf.WriteTo(dir.path() / "form.pdf");
  auto fields = ExtractFormFields(path);
  ASSERT_TRUE(fields && fields->size() == 2);
  std::vector<FillField> fill;
  for (const auto& [f, value, shown] :
       {std::tuple{(*fields)[0], "1234.5", "$1,234.50"}, std::tuple{(*fields)[1], "5551234567", "(555) 123-4567"}}) {
    fill.push_back({f.Name, f.Type, value, f.PosX, f.PosY, f.Width, f.Height, f.Page, f.Ident, shown});
  }
  auto out = FillPDF(path, std::move(fill));
  ASSERT_TRUE(out) << out.error().Message();
  auto values = testutil::FieldValues(*out);
  EXPECT_EQ(values["amount"], "1234.5");
  testutil::WriteFile(dir.path() / "filled.pdf", *out);
  int rc = testutil::RunCommand(
      {"qpdf", "--flatten-annotations=all", (dir.path() / "filled.pdf").string(), (dir.path() / "flat.pdf").string()});
  ASSERT_TRUE(rc == 0 || rc == 3);
  std::string text;
  ASSERT_EQ(testutil::RunCommand({"pdftotext", "-q", (dir.path() / "flat.pdf").string(), "-"}, &text), 0);
  EXPECT_NE(text.find("$1,234.50"), std::string::npos) << text;
  EXPECT_NE(text.find("(555) 123-4567"), std::string::npos) << text;
  EXPECT_EQ(text.find("1234.5"), std::string::npos) << text;
  EXPECT_EQ(text.find("5551234567"), std::string::npos) << text;
}

// A value of the kind a rule takes, typed the way a person would.
std::string sampleFor(const ValueFormat& rule) {
  if (rule.Kind == kFormatNumber || rule.Kind == kFormatPercent)
    return rule.SepStyle == 2 || rule.SepStyle == 3 ? "-1234,5" : "-1234.5";
  if (rule.Kind == kFormatDate) return "2024-02-29";
  if (rule.Kind == kFormatTime) return "2:05 pm";
  // Specials carry their mask.
  std::string out;
  for (char m : rule.Pattern) out += m == '9' ? '7' : m == 'A' ? 'k' : m == 'O' ? 'z' : m == 'X' ? '#' : m;
  return out;
}

TEST(FieldLogicCorpus, RecognisedRulesAcceptWhatTheyStoreAndShow) {
  auto pdfs = testutil::CorpusPDFs();
  if (pdfs.empty()) GTEST_SKIP() << "no corpus of real forms (VELMAR_CORPUS_DIR or ../shared/corpus)";
  size_t rules = 0, calculations = 0;
  for (const auto& path : pdfs) {
    SCOPED_TRACE(path.filename().string());
    auto details = ExtractFieldDetails(path.string());
    if (!details) continue;  // files the service refuses are covered by the corpus API test
    std::set<std::string> names;
    for (const auto& d : *details) names.insert(d.FullyQualifiedName);
    for (const auto& d : *details) {
      SCOPED_TRACE(d.FullyQualifiedName);
      const auto& l = d.Logic;
      if (l.Keystroke) {
        ++rules;
        std::string typed = sampleFor(*l.Keystroke);
        auto stored = CommitValue(*l.Keystroke, typed);
        ASSERT_TRUE(stored) << typed << ": " << stored.error().Message();
        // What the field then holds is accepted again, unchanged.
        auto again = CommitValue(*l.Keystroke, *stored);
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(*again, *stored);
        EXPECT_FALSE(CommitValue(*l.Keystroke, "abc~"));
        if (l.Format) {
          EXPECT_FALSE(FormatValue(*l.Format, *stored).empty());
        }
      }
      if (l.Calc && l.Calc->Kind != kCalcScript) {
        ++calculations;
        for (const auto& name : l.Calc->Fields) {
          bool known = names.count(name) > 0;
          for (const auto& n : names) known = known || n.starts_with(name + ".");
          EXPECT_TRUE(known) << "calculation reads unknown field " << name;
        }
      }
    }
    if (path.filename() == "lu-160f-2019-salary-certificate.pdf") {
      std::set<int> orders;
      for (const auto& d : *details) {
        if (d.Logic.Calc && d.Logic.Calc->Order) {
          EXPECT_NE(d.Logic.Calc->Kind, kCalcScript) << d.FullyQualifiedName;
          orders.insert(*d.Logic.Calc->Order);
        }
      }
      EXPECT_EQ(orders, (std::set<int>{0, 1, 2, 3, 4, 5}));
    }
  }
  EXPECT_GT(rules, 0u);
  EXPECT_GT(calculations, 0u);
}

}  // namespace

namespace {

// A number format's rule stands whatever the keystroke script: the form's own script, or none.
TEST(FieldLogic, NumberFormatTakesNumbersWhateverItsKeystrokeScript) {
  const std::string format = "AFNumber_Format(2, 2, 0, 0, \"\", false);";
  for (std::optional<std::string> keystroke :
       {std::optional<std::string>("if (!event.willCommit) event.change = event.change.replace(/\\./, ',');"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(keystroke.value_or("no keystroke script"));
    FieldScripts s;
    s.Format = format;
    s.Keystroke = keystroke;
    auto l = RecogniseFieldLogic(s, std::nullopt);
    ASSERT_TRUE(l.Keystroke);
    EXPECT_EQ(l.Keystroke->Kind, kFormatNumber);
    EXPECT_TRUE(l.Keystroke->AnyMark);
    auto refused = CommitValue(*l.Keystroke, "12a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "\"12a\" is not a number");
    EXPECT_EQ(CommitValue(*l.Keystroke, "12").value_or("refused"), "12");
    EXPECT_EQ(FormatValue(*l.Format, "7469.12"), "7.469,12");
  }
  // The standard keystroke call keeps its own, stricter rule.
  FieldScripts standard;
  standard.Format = format;
  standard.Keystroke = "AFNumber_Keystroke(2, 2, 0, 0, \"\", false);";
  auto l = RecogniseFieldLogic(standard, std::nullopt);
  ASSERT_TRUE(l.Keystroke);
  EXPECT_FALSE(l.Keystroke->AnyMark);
}

// Show/hide rules are read when the whole script is the standard pattern; the condition is
// evaluated over the values the fill ends with.
TEST(FieldLogic, ShowHideRulesOfTheStandardPattern) {
  using Values = std::map<std::string, std::string>;
  struct Case {
    std::string script;
    bool recognised;
    std::vector<std::pair<Values, bool>> hidden;  // values (own value under "") -> hidden
  };
  const std::string both = R"(this.getField("A").value=="" && this.getField("B").value=="")";
  std::vector<Case> cases = {
      {"event.target.hidden = (" + both + ");",
       true,
       {{{}, true}, {{{"A", "3"}}, false}, {{{"B", "x"}}, false}, {{{"A", "0"}}, true}}},
      {R"(event.target.display = getField("A").value != "" ? display.visible : display.hidden;)",
       true,
       {{{}, true}, {{{"A", "1"}}, false}}},
      {R"(event.target.display = (event.value === "" || !(getField("A").value !== "yes")) ? display.hidden : display.visible)",
       true,
       {{{{"", "5"}}, false}, {{{"", "5"}, {"A", "yes"}}, true}, {{}, true}}},
      {"event.target.display = display.visible;", true, {{{}, false}}},
      {"event.target.hidden = false", true, {{{}, false}}},
      {R"(event.target.hidden = (this.getField("A").value == ""); app.alert("x");)", false, {}},
      {R"(event.target.hidden = this.getField("A").value.length == 0;)", false, {}},
      {R"(event.target.hidden == true;)", false, {}},
      {R"(event.target.display = a ? display.hidden : display.visible;)", false, {}},
      {R"(event.target.display = event.value == "" ? display.hidden : display.hidden;)", false, {}},
      {"AFRange_Validate(true, 0, true, 1);", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto rule = RecogniseVisibility(c.script);
    ASSERT_EQ(rule.has_value(), c.recognised);
    for (const auto& [values, hidden] : c.hidden) {
      EXPECT_EQ(EvaluateHidden(*rule,
                               [&](const std::string& name) {
                                 auto it = values.find(name);
                                 return it == values.end() ? std::string() : it->second;
                               }),
                hidden)
          << values.size();
    }
  }
  // In a field's validation script the rule takes the place of a range; another validation is
  // still an unknown range script.
  FieldScripts s;
  s.Validate = "event.target.hidden = (" + both + ");";
  auto l = RecogniseFieldLogic(s, std::nullopt);
  EXPECT_TRUE(l.Visibility);
  EXPECT_FALSE(l.Range);
  s.Validate = "if (event.value > 3) app.alert('no');";
  l = RecogniseFieldLogic(s, std::nullopt);
  EXPECT_FALSE(l.Visibility);
  ASSERT_TRUE(l.Range);
  EXPECT_TRUE(l.Range->Script);
}

}  // namespace
