#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "pdfprocessor/pdfprocessor.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace {

using pdfprocessor::FillField;
using pdfprocessor::FillPDF;
using testutil::PDFFixture;
using testutil::PDFRect;

// A parsed PDF together with the bytes qpdf reads from.
struct Parsed {
  std::string bytes;
  QPDF pdf;
};

std::unique_ptr<Parsed> parse(std::string bytes) {
  auto p = std::make_unique<Parsed>();
  p->bytes = std::move(bytes);
  p->pdf.setSuppressWarnings(true);
  p->pdf.processMemoryFile("filled", p->bytes.data(), p->bytes.size());
  return p;
}

std::string nameOf(QPDFObjectHandle o) {
  auto t = o.getKey("/T");
  return t.isString() ? t.getUTF8Value() : "";
}

// The dictionary carrying /T name: a widget, or the parent of one.
QPDFObjectHandle fieldNamed(QPDF& pdf, const std::string& name) {
  for (auto page : pdf.getAllPages()) {
    for (auto& w : page.getKey("/Annots").aitems()) {
      if (nameOf(w) == name) return w;
      if (nameOf(w.getKey("/Parent")) == name) return w.getKey("/Parent");
    }
  }
  ADD_FAILURE() << "no field " << name;
  return QPDFObjectHandle::newNull();
}

QPDFObjectHandle widgetAt(QPDF& pdf, int page, PDFRect r) {
  auto p = pdf.getAllPages().at(page - 1);
  for (auto& w : p.getKey("/Annots").aitems()) {
    auto rect = w.getKey("/Rect");
    bool same = rect.isArray() && rect.getArrayNItems() == 4;
    for (int i = 0; same && i < 4; ++i) same = rect.getArrayItem(i).getNumericValue() == r[i];
    if (same) return w;
  }
  ADD_FAILURE() << "no widget at the rectangle";
  return QPDFObjectHandle::newNull();
}

bool isTrue(QPDFObjectHandle o) { return o.isBool() && o.getBoolValue(); }

std::string valueText(QPDFObjectHandle o) {
  auto v = o.getKey("/V");
  if (v.isString()) return v.getUTF8Value();
  return v.unparse();
}

FillField named(std::string name, std::string type, std::string value) {
  FillField f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  f.Value = std::move(value);
  return f;
}

FillField at(std::string name, std::string type, std::string value, int page, PDFRect r) {
  FillField f = named(std::move(name), std::move(type), std::move(value));
  f.Page = page;
  f.PosX = r[0];
  f.PosY = r[1];
  f.Width = r[2] - r[0];
  f.Height = r[3] - r[1];
  return f;
}

// qpdf --check's exit status: 0 clean, 2 errors, 3 warnings only.
int qpdfCheck(const std::string& path) {
  std::string out;
  return testutil::RunCommand({"qpdf", "--check", path}, &out);
}

constexpr PDFRect kName{100, 700, 300, 720};
constexpr PDFRect kAgree{72, 650, 84, 662};
constexpr PDFRect kRed{100, 500, 112, 512}, kGreen{120, 500, 132, 512}, kBlue{140, 500, 152, 512};
constexpr PDFRect kLoose{300.25, 400, 400, 420};
constexpr PDFRect kLooseBox{300, 300, 312, 312};
constexpr PDFRect kOwnT{300, 200, 400, 220};
constexpr PDFRect kTwinA{10, 10, 20, 20}, kTwinB{30, 10, 40, 20};
constexpr PDFRect kSameA{400, 500, 412, 512}, kSameB{420, 500, 432, 512};
constexpr PDFRect kLooseSig{300, 100, 400, 120};

// A form with every kind of target the two passes write.
std::string buildForm(const testutil::TempDir& dir, const std::function<void(PDFFixture&)>& adjust = nullptr) {
  PDFFixture pdf;
  int p1 = pdf.AddPage();
  int p2 = pdf.AddPage();
  pdf.AddText(p1, 72, 740, "Application");
  pdf.AddTextField(p1, "name", kName, "Old value");
  pdf.AddCheckBox(p1, "agree", kAgree, "On");
  pdf.AddCheckBox(p1, "news", {90, 650, 102, 662});
  auto pick = pdf.AddUnnamedWidget(p1, {72, 600, 200, 620}, "/Ch");
  pick.replaceKey("/T", QPDFObjectHandle::newUnicodeString("pick"));
  auto sig = pdf.AddUnnamedWidget(p1, {72, 560, 200, 580}, "/Sig");
  sig.replaceKey("/T", QPDFObjectHandle::newUnicodeString("sig"));
  pdf.AddButtonGroup("color", {{p2, kRed, "Red"}, {p2, kGreen, "Green"}, {p2, kBlue, "Blue"}});
  pdf.AddButtonGroup("pair", {{p2, {200, 500, 212, 512}, "A"}, {p2, {220, 500, 232, 512}, "B"}}, false);
  pdf.AddUnnamedWidget(p2, kLoose);
  pdf.AddUnnamedWidget(p2, kLooseBox, "/Btn", "Ja");
  pdf.AddTextField(p2, "__unnamed_9", kOwnT, "keep");
  pdf.AddTextFieldWidgets("twin", {{p2, kTwinA}, {p2, kTwinB}});
  // "inner" under the nameless-free parent "outer": reachable as "inner" and "outer.inner".
  auto outer = pdf.Doc().makeIndirectObject(QPDFObjectHandle::parse("<< /T (outer) /Kids [] >>"));
  auto inner = pdf.AddTextField(p2, "inner", {10, 100, 90, 120});
  inner.replaceKey("/Parent", outer);
  outer.getKey("/Kids").appendItem(inner);
  // Two radio kids sharing one on-state.
  pdf.AddButtonGroup("same", {{p2, kSameA, "S"}, {p2, kSameB, "S"}});
  pdf.AddUnnamedWidget(p2, kLooseSig, "/Sig");
  pdf.options.xfa = true;
  pdf.options.ur3 = true;
  if (adjust) adjust(pdf);
  return pdf.WriteTo(dir.path() / "form.pdf");
}

TEST(FillPDF, WritesEachKindOfAnswer) {
  testutil::TempDir dir;
  std::string path = buildForm(dir);
  auto loose = at("__unnamed_1", "text", "a(b\\c) é Привет 世界", 2, kLoose);
  std::vector<FillField> answers = {
      named("name", "text", "first"),
      named("name", "text", "Hello World"),
      named("agree", "button", "1"),
      named("news", "radio", "Yes"),
      named("pick", "choice", "Option B"),
      named("sig", "signature", "Jane"),
      named("unknown", "text", "ignored"),
      named("outer.inner", "text", "qualified"),
      named("twin", "email", "both"),
      at("__unnamed_2", "radio", "0", 2, kRed),
      at("__unnamed_3", "radio", "1", 2, kGreen),
      at("__unnamed_4", "radio", "0", 2, kBlue),
      at("__unnamed_5", "button", "1", 2, kLooseBox),
      at("__unnamed_9", "text", "never", 2, kOwnT),
      at("__unnamed_10", "text", "Jane", 2, kLooseSig),
      loose,
  };
  auto out = FillPDF(path, answers);
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  QPDF& pdf = doc->pdf;

  EXPECT_EQ(valueText(fieldNamed(pdf, "name")), "Hello World");
  EXPECT_EQ(valueText(fieldNamed(pdf, "agree")), "/On");
  EXPECT_EQ(fieldNamed(pdf, "agree").getKey("/AS").unparse(), "/On");
  EXPECT_EQ(valueText(fieldNamed(pdf, "news")), "/Yes");
  EXPECT_EQ(fieldNamed(pdf, "news").getKey("/AS").unparse(), "/Yes");
  EXPECT_EQ(valueText(fieldNamed(pdf, "pick")), "Option B");
  EXPECT_FALSE(fieldNamed(pdf, "sig").hasKey("/V"));
  EXPECT_FALSE(widgetAt(pdf, 2, kLooseSig).hasKey("/V"));
  EXPECT_EQ(valueText(fieldNamed(pdf, "inner")), "qualified");
  EXPECT_EQ(valueText(fieldNamed(pdf, "twin")), "both");
  EXPECT_EQ(valueText(fieldNamed(pdf, "__unnamed_9")), "keep");

  // The radio kid answered on: the kid keeps /Yes, the group takes the kid's on-state.
  EXPECT_EQ(valueText(fieldNamed(pdf, "color")), "/Green");
  EXPECT_EQ(widgetAt(pdf, 2, kGreen).getKey("/V").unparse(), "/Yes");
  EXPECT_EQ(widgetAt(pdf, 2, kRed).getKey("/V").unparse(), "/Off");
  EXPECT_EQ(widgetAt(pdf, 2, kRed).getKey("/AS").unparse(), "/Off");
  EXPECT_EQ(widgetAt(pdf, 2, kGreen).getKey("/AS").unparse(), "/Green");
  EXPECT_EQ(widgetAt(pdf, 2, kBlue).getKey("/AS").unparse(), "/Off");
  // A parentless button takes its own on-state.
  EXPECT_EQ(widgetAt(pdf, 2, kLooseBox).getKey("/V").unparse(), "/Ja");
  EXPECT_EQ(widgetAt(pdf, 2, kLooseBox).getKey("/AS").unparse(), "/Ja");
  EXPECT_EQ(valueText(widgetAt(pdf, 2, kLoose)), loose.Value);

  // Filled text fields are drawn anew where the font can show the value, else left to the viewer.
  for (auto w : {fieldNamed(pdf, "name"), widgetAt(pdf, 2, kTwinA), widgetAt(pdf, 2, kTwinB)}) {
    EXPECT_TRUE(w.getKey("/AP").getKey("/N").isStream());
  }
  EXPECT_FALSE(widgetAt(pdf, 2, kLoose).hasKey("/AP"));
  EXPECT_TRUE(isTrue(pdf.getRoot().getKey("/AcroForm").getKey("/NeedAppearances")));
  EXPECT_FALSE(pdf.getRoot().getKey("/AcroForm").hasKey("/XFA"));
  EXPECT_FALSE(pdf.getRoot().getKey("/Perms").getKeyIfDict("/UR3").isDictionary());

  testutil::WriteFile(dir.path() / "filled.pdf", *out);
  EXPECT_EQ(qpdfCheck((dir.path() / "filled.pdf").string()), 0);

  // The same answers give the same bytes.
  auto again = FillPDF(path, answers);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

TEST(FillPDF, NamedButtonsTakeTheirOnStates) {
  struct Case {
    std::string label;
    std::vector<FillField> answers;
    std::string field;
    std::string v;
    std::vector<std::pair<PDFRect, std::string>> states;  // widget rectangle (page 2) -> /AS
  };
  PDFRect pairA{200, 500, 212, 512}, pairB{220, 500, 232, 512};
  std::vector<Case> cases = {
      {"radio group by name",
       {named("color", "radio", "Yes")},
       "color",
       "/Red",
       {{kRed, "/Red"}, {kGreen, "/Off"}, {kBlue, "/Off"}}},
      {"check box of two widgets", {named("pair", "button", "1")}, "pair", "/A", {{pairA, "/A"}, {pairB, "/Off"}}},
      {"later answer wins",
       {named("pair", "button", "1"), named("pair", "button", "true")},
       "pair",
       "/Off",
       {{pairA, "/Off"}, {pairB, "/Off"}}},
      {"only 1 and Yes are on", {named("news", "radio", "yes")}, "news", "/Off", {}},
      {"unnamed off", {at("__unnamed_5", "button", "", 2, kLooseBox)}, "", "/Off", {{kLooseBox, "/Off"}}},
      {"radio kids in any order",
       {at("__unnamed_2", "radio", "1", 2, kGreen), at("__unnamed_1", "radio", "0", 2, kRed),
        at("__unnamed_3", "radio", "0", 2, kBlue)},
       "color",
       "/Green",
       {{kRed, "/Off"}, {kGreen, "/Green"}, {kBlue, "/Off"}}},
      {"radio kid off", {at("__unnamed_3", "radio", "0", 2, kBlue)}, "color", "/Off", {{kBlue, "/Off"}}},
      {"a sibling's off does not undo an on",
       {at("__unnamed_7", "radio", "1", 2, kSameA), at("__unnamed_8", "radio", "0", 2, kSameB)},
       "same",
       "/S",
       {{kSameA, "/S"}, {kSameB, "/S"}}},
  };
  // Every button starts on, so that "off" shows that it was written.
  testutil::TempDir dir;
  std::string path = buildForm(dir, [](PDFFixture& pdf) {
    auto setOn = [](QPDFObjectHandle widget, QPDFObjectHandle field, const std::string& state) {
      widget.replaceKey("/AS", QPDFObjectHandle::newName(state));
      field.replaceKey("/V", QPDFObjectHandle::newName(state));
    };
    auto p1 = pdf.Page(1).getKey("/Annots"), p2 = pdf.Page(2).getKey("/Annots");
    setOn(p1.getArrayItem(2), p1.getArrayItem(2), "/Yes");  // news
    setOn(p2.getArrayItem(2), p2.getArrayItem(2).getKey("/Parent"), "/Blue");
    setOn(p2.getArrayItem(4), p2.getArrayItem(4).getKey("/Parent"), "/B");
    setOn(p2.getArrayItem(6), p2.getArrayItem(6), "/Ja");  // the parentless box
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = FillPDF(path, c.answers);
    ASSERT_TRUE(out) << out.error().Message();
    auto doc = parse(*out);
    if (!c.field.empty())
      EXPECT_EQ(valueText(fieldNamed(doc->pdf, c.field)), c.v);
    else
      EXPECT_EQ(widgetAt(doc->pdf, 2, kLooseBox).getKey("/V").unparse(), c.v);
    for (const auto& [rect, as] : c.states) EXPECT_EQ(widgetAt(doc->pdf, 2, rect).getKey("/AS").unparse(), as);
  }
}

// Distinct fields that share a partial name each keep their own answer when the answers carry
// their widgets' references; one field of several widgets still takes one value.
TEST(FillPDF, AnswersByWidgetReachOnlyTheirOwnField) {
  testutil::TempDir dir;
  PDFFixture fx;
  int p1 = fx.AddPage();
  int p2 = fx.AddPage();
  auto addUnder = [&](int p, const std::string& parentName, PDFRect rect) {
    auto parent = fx.Doc().makeIndirectObject(QPDFObjectHandle::parse("<< /Kids [] >>"));
    parent.replaceKey("/T", QPDFObjectHandle::newUnicodeString(parentName));
    auto w = fx.AddTextField(p, "address", rect);
    w.replaceKey("/Parent", parent);
    parent.getKey("/Kids").appendItem(w);
  };
  // As on real forms, the fields sharing a name sit on different pages (extraction lists one
  // widget per name and page).
  addUnder(p1, "employee", {100, 700, 300, 720});
  addUnder(p2, "employer", {100, 600, 300, 620});
  fx.AddTextFieldWidgets("twin", {{p1, {100, 500, 200, 520}}, {p2, {220, 500, 320, 520}}});
  std::string path = fx.WriteTo(dir.path() / "form.pdf");

  auto fields = pdfprocessor::ExtractFormFields(path);
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 4u);
  // Extraction order: page 1 (employee, twin), then page 2 (employer, twin).
  std::vector<std::string> values = {"1 Main St", "first", "9 Works Rd", "second"};
  std::vector<FillField> answers;
  for (size_t i = 0; i < fields->size(); ++i) {
    const auto& f = (*fields)[i];
    FillField a = named(f.Name, "text", values[i]);
    a.Ident = f.Ident;
    answers.push_back(a);
  }
  auto out = FillPDF(path, answers);
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  EXPECT_EQ(valueText(widgetAt(doc->pdf, 1, {100, 700, 300, 720})), "1 Main St");
  EXPECT_EQ(valueText(widgetAt(doc->pdf, 2, {100, 600, 300, 620})), "9 Works Rd");
  EXPECT_EQ(valueText(fieldNamed(doc->pdf, "twin")), "second");

  // An answer given by name alone still reaches every field of that name.
  auto byName = FillPDF(path, {named("address", "text", "both")});
  ASSERT_TRUE(byName) << byName.error().Message();
  auto doc2 = parse(*byName);
  EXPECT_EQ(valueText(widgetAt(doc2->pdf, 1, {100, 700, 300, 720})), "both");
  EXPECT_EQ(valueText(widgetAt(doc2->pdf, 2, {100, 600, 300, 620})), "both");
}

TEST(FillPDF, PositionMustMatchExactly) {
  testutil::TempDir dir;
  std::string path = buildForm(dir);
  auto nearly = at("__unnamed_1", "text", "moved", 2, kLoose);
  nearly.PosX = std::nextafter(nearly.PosX, 1000.0);
  auto out = FillPDF(path, {nearly});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  EXPECT_FALSE(widgetAt(doc->pdf, 2, kLoose).hasKey("/V"));
}

TEST(FillPDF, DrawsFilledValuesInPlaceOfOldOnes) {
  testutil::TempDir dir;
  std::string path = buildForm(dir);
  auto out = FillPDF(path, {named("name", "text", "Hello World")});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  EXPECT_FALSE(isTrue(doc->pdf.getRoot().getKey("/AcroForm").getKey("/NeedAppearances")));
  QPDFPageDocumentHelper(doc->pdf).flattenAnnotations();
  QPDFWriter w(doc->pdf, (dir.path() / "flat.pdf").c_str());
  w.write();
  std::string text;
  ASSERT_EQ(testutil::RunCommand({"pdftotext", (dir.path() / "flat.pdf").string(), "-"}, &text), 0);
  EXPECT_NE(text.find("Hello World"), std::string::npos) << text;
  EXPECT_EQ(text.find("Old value"), std::string::npos) << text;
}

TEST(FillPDF, ReportsEachFailure) {
  testutil::TempDir dir;
  std::string missing = (dir.path() / "missing.pdf").string();
  std::string garbage = (dir.path() / "garbage.pdf").string();
  testutil::WriteFile(garbage, "no PDF in here");
  struct Case {
    std::string label;
    std::string path;
    std::vector<FillField> answers;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  std::vector<Case> cases = {
      {"nothing to fill", missing, {}, "no fields to fill"},
      {"missing file", missing, {named("a", "text", "x")}, "reading PDF: "},
      {"named answers on no PDF", garbage, {named("a", "text", "x")}, "filling named fields: "},
      {"unnamed answers on no PDF",
       garbage,
       {at("__unnamed_1", "text", "x", 1, kName)},
       "re-reading PDF for unnamed fields: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = FillPDF(c.path, c.answers);
    ASSERT_FALSE(got);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
      EXPECT_NE(got.error().Cause(), nullptr);
    } else {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

TEST(FillPDF, FillsADirectAcroForm) {
  testutil::TempDir dir;
  std::string path = buildForm(dir, [](PDFFixture& pdf) { pdf.options.directAcroForm = true; });
  auto out = FillPDF(path, {named("name", "text", "direct")});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  EXPECT_EQ(valueText(fieldNamed(doc->pdf, "name")), "direct");
  EXPECT_FALSE(doc->pdf.getRoot().getKey("/AcroForm").hasKey("/XFA"));
}

// Every corpus form with every text field answered and every button ticked: the output is sound,
// each value reads back, drawn values show once the annotations are flattened, and ticked widgets
// show their on-state.
TEST(FillPDF, CorpusFormsFillCompletely) {
  auto files = testutil::CorpusPDFs();
  if (files.empty()) GTEST_SKIP() << "no corpus of real forms found";
  testutil::TempDir dir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto fields = pdfprocessor::ExtractFormFields(file.string());
    ASSERT_TRUE(fields) << fields.error().Message();
    std::vector<FillField> answers;
    std::map<std::string, std::string> lastByName;
    for (size_t i = 0; i < fields->size(); ++i) {
      const auto& f = (*fields)[i];
      if (f.Type == "signature") continue;
      FillField a = at(f.Name, f.Type, f.Type == "button" ? "1" : fmt::format("q{}z", i), f.Page,
                       {f.PosX, f.PosY, f.PosX + f.Width, f.PosY + f.Height});
      lastByName[a.Name] = a.Value;
      answers.push_back(a);
    }
    auto out = FillPDF(file.string(), answers);
    ASSERT_TRUE(out) << out.error().Message();
    std::string filled = (dir.path() / file.filename()).string();
    testutil::WriteFile(filled, *out);
    int before = qpdfCheck(file.string()), after = qpdfCheck(filled);
    EXPECT_TRUE(after == 0 || (after == 3 && before == 3)) << "qpdf --check: " << before << " -> " << after;

    // The filled copy has the same widgets in the same order.
    auto again = pdfprocessor::ExtractFormFields(filled);
    ASSERT_TRUE(again) << again.error().Message();
    ASSERT_EQ(again->size(), fields->size());
    auto doc = parse(*out);
    QPDF& pdf = doc->pdf;
    std::vector<std::string> drawn;
    for (size_t i = 0; i < again->size(); ++i) {
      const auto& f = (*again)[i];
      const auto& want = (*fields)[i];
      ASSERT_EQ(f.Name, want.Name);
      if (f.Type == "signature") continue;
      int id = std::stoi(f.Ident);
      auto widget = pdf.getObjectByID(id, 0);
      if (f.Type == "button") {
        auto states = widget.getKey("/AP").getKeyIfDict("/N");
        if (!states.isDictionary()) continue;
        auto parent = widget.getKey("/Parent");
        bool kid = parent.isDictionary() && !widget.hasKey("/T");
        auto v = kid ? parent.getKey("/V") : widget.getKey("/V");
        ASSERT_TRUE(v.isName());
        auto as = widget.getKey("/AS");
        ASSERT_TRUE(as.isName());
        if (kid) {
          // Kids of one button field share one value: the kid that has that state shows it.
          EXPECT_NE(v.getName(), "/Off") << f.Name;
          EXPECT_EQ(as.getName(), states.hasKey(v.getName()) ? v.getName() : "/Off") << f.Name;
        } else {
          EXPECT_EQ(as.getName(), v.getName()) << f.Name;
          EXPECT_NE(as.getName(), "/Off") << f.Name;
          EXPECT_TRUE(states.hasKey(as.getName())) << f.Name;
        }
        continue;
      }
      std::string value = f.Name.starts_with("__unnamed_") ? fmt::format("q{}z", i) : lastByName[f.Name];
      EXPECT_EQ(QPDFFormFieldObjectHelper(widget).getValueAsString(), value) << f.Name;
      // Hidden widgets are not printed, so flattening leaves them out.
      auto flags = widget.getKey("/F");
      bool hidden = flags.isInteger() && (flags.getIntValue() & 3) != 0;
      if (f.Type == "text" && !hidden && widget.getKey("/AP").getKeyIfDict("/N").isStream()) drawn.push_back(value);
    }
    // Flattening is what a printer or an image export does with the drawn appearances.
    auto acroForm = pdf.getRoot().getKey("/AcroForm");
    if (acroForm.isDictionary()) acroForm.removeKey("/NeedAppearances");
    QPDFPageDocumentHelper(pdf).flattenAnnotations();
    std::string flat = (dir.path() / ("flat-" + file.filename().string())).string();
    QPDFWriter writer(pdf, flat.c_str());
    writer.write();
    std::string text;
    ASSERT_EQ(testutil::RunCommand({"pdftotext", "-q", flat, "-"}, &text), 0);
    for (const auto& v : drawn) EXPECT_NE(text.find(v), std::string::npos) << "not drawn: " << v;
  }
}

}  // namespace
