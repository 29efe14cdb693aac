#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <tuple>

#include "pdfprocessor/pdfprocessor.h"
#include "support/pdf_fixture.h"
#include "support/pdf_signing.h"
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

  // The radio kid answered on: the group takes the kid's on-state; the kids hold no value.
  EXPECT_EQ(valueText(fieldNamed(pdf, "color")), "/Green");
  EXPECT_FALSE(widgetAt(pdf, 2, kGreen).hasKey("/V"));
  EXPECT_FALSE(widgetAt(pdf, 2, kRed).hasKey("/V"));
  EXPECT_EQ(widgetAt(pdf, 2, kRed).getKey("/AS").unparse(), "/Off");
  EXPECT_EQ(widgetAt(pdf, 2, kGreen).getKey("/AS").unparse(), "/Green");
  EXPECT_EQ(widgetAt(pdf, 2, kBlue).getKey("/AS").unparse(), "/Off");
  // A parentless button takes its own on-state.
  EXPECT_EQ(widgetAt(pdf, 2, kLooseBox).getKey("/V").unparse(), "/Ja");
  EXPECT_EQ(widgetAt(pdf, 2, kLooseBox).getKey("/AS").unparse(), "/Ja");
  EXPECT_EQ(valueText(widgetAt(pdf, 2, kLoose)), loose.Value);

  // Every filled text field is drawn by us, whatever its script; nothing is left to the viewer.
  for (auto w :
       {fieldNamed(pdf, "name"), widgetAt(pdf, 2, kTwinA), widgetAt(pdf, 2, kTwinB), widgetAt(pdf, 2, kLoose)}) {
    EXPECT_TRUE(w.getKey("/AP").getKey("/N").isStream());
  }
  EXPECT_FALSE(pdf.getRoot().getKey("/AcroForm").hasKey("/NeedAppearances"));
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
      // One check box field whose widgets have distinct on-states (a filing status): the field's
      // value is the chosen widget's on-state.
      {"check box kid chosen by position",
       {at("__unnamed_5", "button", "1", 2, pairA), at("__unnamed_6", "button", "0", 2, pairB)},
       "pair",
       "/A",
       {{pairA, "/A"}, {pairB, "/Off"}}},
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
    // Stale values on nameless kids, as some forms carry them.
    p2.getArrayItem(2).replaceKey("/V", QPDFObjectHandle::newName("/Blue"));
    p2.getArrayItem(3).replaceKey("/V", QPDFObjectHandle::newName("/A"));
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
    for (const auto& [rect, as] : c.states) {
      auto w = widgetAt(doc->pdf, 2, rect);
      EXPECT_EQ(w.getKey("/AS").unparse(), as);
      // The value lives on the field that owns the name; a nameless kid of a group holds none.
      if (w.getKey("/Parent").isDictionary()) {
        EXPECT_FALSE(w.hasKey("/V")) << w.getKey("/V").unparse();
      }
    }
  }
}

// Distinct fields that share a partial name each keep their own answer when the answers carry
// their widgets' references; one field of several widgets still takes one value.
TEST(FillPDF, AnswersByWidgetReachOnlyTheirOwnField) {
  testutil::TempDir dir;
  PDFFixture fx;
  // Extraction lists a name once per page, so each same-named widget sits on a page of its own.
  int p = fx.AddPage(), p2 = fx.AddPage();
  auto addUnder = [&](const std::string& parentName, int p, PDFRect rect) {
    auto parent = fx.Doc().makeIndirectObject(QPDFObjectHandle::parse("<< /Kids [] >>"));
    parent.replaceKey("/T", QPDFObjectHandle::newUnicodeString(parentName));
    auto w = fx.AddTextField(p, "address", rect);
    w.replaceKey("/Parent", parent);
    parent.getKey("/Kids").appendItem(w);
  };
  addUnder("employee", p, {100, 700, 300, 720});
  addUnder("employer", p2, {100, 600, 300, 620});
  fx.AddTextFieldWidgets("twin", {{p, {100, 500, 200, 520}}, {p2, {220, 500, 320, 520}}});
  std::string path = fx.WriteTo(dir.path() / "form.pdf");

  auto fields = pdfprocessor::ExtractFormFields(path);
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 4u);
  std::vector<std::string> values = {"1 Main St", "first", "9 Works Rd", "second"};  // page order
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
  // QPDFWriter keeps the file name's pointer until it writes.
  std::string flat = (dir.path() / "flat.pdf").string();
  QPDFWriter w(doc->pdf, flat.c_str());
  w.write();
  std::string text;
  ASSERT_EQ(testutil::RunCommand({"pdftotext", flat, "-"}, &text), 0);
  EXPECT_NE(text.find("Hello World"), std::string::npos) << text;
  EXPECT_EQ(text.find("Old value"), std::string::npos) << text;
}

// A word pdftotext finds, with its box in PDF user space.
struct Word {
  std::string text;
  double x0, y0, x1, y1;
};

// The words of every page of a PDF as pdftotext finds them, with their boxes in PDF user space.
// origins holds each page's media box corner, where pdftotext's coordinates start (0 0 when absent).
std::vector<std::vector<Word>> pageWords(const std::string& path,
                                         const std::vector<std::pair<double, double>>& origins = {}) {
  std::string xml;
  EXPECT_EQ(testutil::RunCommand({"pdftotext", "-q", "-bbox", path, "-"}, &xml), 0);
  std::vector<std::vector<Word>> pages;
  double pageHeight = 0;
  auto attr = [](const std::string& tag, const std::string& name) {
    auto at = tag.find(" " + name + "=\"");
    return at == std::string::npos ? 0.0 : std::stod(tag.substr(at + name.size() + 3));
  };
  for (size_t at = 0; (at = xml.find('<', at)) != std::string::npos; ++at) {
    size_t close = xml.find('>', at);
    std::string tag = xml.substr(at, close - at);
    if (tag.starts_with("<page ")) {
      pageHeight = attr(tag, "height");
      pages.emplace_back();
    }
    if (!tag.starts_with("<word ") || pages.empty()) continue;
    size_t end = xml.find("</word>", close);
    std::string text = xml.substr(close + 1, end - close - 1);
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}}) {
      for (size_t k; (k = text.find(from)) != std::string::npos;) text.replace(k, std::strlen(from), to);
    }
    auto [ox, oy] = pages.size() <= origins.size() ? origins[pages.size() - 1] : std::pair{0.0, 0.0};
    pages.back().push_back({text, ox + attr(tag, "xMin"), oy + pageHeight - attr(tag, "yMax"), ox + attr(tag, "xMax"),
                            oy + pageHeight - attr(tag, "yMin")});
  }
  return pages;
}

// Flattens the filled document as a printer would (stored appearances only) and reads the words
// of its first page.
std::vector<Word> flattenedWords(const std::string& filled, const testutil::TempDir& dir) {
  auto in = dir.path() / "to-flatten.pdf", out = dir.path() / "flattened.pdf";
  testutil::WriteFile(in, filled);
  int rc = testutil::RunCommand({"qpdf", "--flatten-annotations=all", in.string(), out.string()});
  EXPECT_TRUE(rc == 0 || rc == 3) << "qpdf --flatten-annotations: " << rc;
  auto pages = pageWords(out.string());
  return pages.empty() ? std::vector<Word>{} : pages[0];
}

// The dark pixels inside a rectangle of page 1 of a PDF rendered at 72 dpi: a value whose glyphs
// are missing leaves none, even when its text can be extracted.
int inkIn(const std::string& path, PDFRect r, double pageHeight = 792) {
  std::string pgm;
  auto n = [](double v) { return std::to_string(static_cast<int>(std::lround(v))); };
  EXPECT_EQ(testutil::RunCommand({"pdftoppm", "-q", "-gray", "-r", "72", "-f", "1", "-l", "1", "-x", n(r[0]), "-y",
                                  n(pageHeight - r[3]), "-W", n(r[2] - r[0]), "-H", n(r[3] - r[1]), path},
                                 &pgm),
            0);
  // P5 header: magic, width, height, maximum, each followed by one white-space character.
  size_t at = 0;
  for (int field = 0; field < 4 && at != std::string::npos; ++field) {
    at = pgm.find_first_of(" \n", at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return 0;
  return static_cast<int>(std::count_if(pgm.begin() + static_cast<long>(at), pgm.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 128; }));
}

// The words whose centre lies in the rectangle, line by line from the top, left to right.
std::vector<Word> wordsIn(const std::vector<Word>& words, PDFRect r) {
  std::vector<Word> out;
  for (const auto& w : words) {
    double cx = (w.x0 + w.x1) / 2, cy = (w.y0 + w.y1) / 2;
    if (cx >= r[0] && cx <= r[2] && cy >= r[1] && cy <= r[3]) out.push_back(w);
  }
  auto row = [](const Word& w) { return -std::round((w.y0 + w.y1) / 4); };
  std::stable_sort(out.begin(), out.end(), [&](const Word& a, const Word& b) {
    return std::pair{row(a), a.x0} < std::pair{row(b), b.x0};
  });
  return out;
}

std::string withoutSpaces(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
  }
  return out;
}

std::string joined(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) out += w.text;
  return out;
}

// The font of a widget's normal appearance: its /BaseFont, or "Type0" for a composite font that
// has a /ToUnicode map.
std::string appearanceFont(QPDFObjectHandle widget) {
  auto n = widget.getKey("/AP").getKey("/N");
  if (!n.isStream()) return "no appearance";
  auto fonts = n.getDict().getKey("/Resources").getKey("/Font");
  if (!fonts.isDictionary() || fonts.getKeys().size() != 1) return "not one font";
  auto f = fonts.getKey(*fonts.getKeys().begin());
  if (f.getKey("/Subtype").unparse() == "/Type0")
    return f.getKey("/ToUnicode").isStream() ? "Type0" : "Type0 without ToUnicode";
  return f.getKey("/BaseFont").unparse();
}

// Each value is drawn by us, read back letter for letter from the flattened page and placed in its
// own box: comb cells, wrapped lines, a font missing from /DR, other scripts.
TEST(FillPDF, DrawsEachValueInItsBox) {
  struct Case {
    std::string label;
    PDFRect rect;
    std::string value;
    std::string font;                                     // expected appearanceFont
    std::function<void(QPDFObjectHandle)> adjust;         // the widget, before writing
    std::function<void(const std::vector<Word>&)> check;  // the words in the box
    std::string shown = "";                               // the text drawn, when not the value
  };
  auto setInt = [](const char* key, long long v) {
    return [=](QPDFObjectHandle w) { w.replaceKey(key, QPDFObjectHandle::newInteger(v)); };
  };
  PDFRect comb{72, 740, 252, 760}, lines{72, 640, 222, 700}, narrow{300, 740, 350, 755}, centred{300, 700, 500, 720};
  std::vector<Case> cases = {
      {"plain line", {72, 600, 300, 620}, "Hello World", "/Helvetica", nullptr, nullptr},
      {"WinAnsi letters stay in the form's font", {72, 570, 300, 590}, "Café Müller", "/Helvetica", nullptr, nullptr},
      {"comb: one character per cell", comb, "123", "/Helvetica",
       [&](QPDFObjectHandle w) {
         setInt("/Ff", 1 << 24)(w);
         setInt("/MaxLen", 9)(w);
       },
       [&](const std::vector<Word>& words) {
         ASSERT_EQ(words.size(), 3u);
         for (size_t i = 0; i < 3; ++i) {
           double cx = (words[i].x0 + words[i].x1) / 2, cell = comb[0] + 20 * i;
           EXPECT_GT(cx, cell + 5) << i;
           EXPECT_LT(cx, cell + 15) << i;
         }
       }},
      {"multi-line: line breaks kept, long lines wrapped", lines,
       "first line\nsecond line that is far too long for one line of this box", "/Helvetica", setInt("/Ff", 1 << 12),
       [&](const std::vector<Word>& words) {
         std::set<double> rows;
         for (const auto& w : words) rows.insert(std::round(w.y0));
         EXPECT_GE(rows.size(), 3u);
         ASSERT_GE(words.size(), 3u);
         EXPECT_EQ(words[0].text, "first");
         EXPECT_GT(words[0].y0, words[2].y1 - 1);  // "second" starts the next line
         for (const auto& w : words) EXPECT_LE(w.x1, lines[2] + 0.5) << w.text;
       }},
      {"auto size fits a long value in a narrow box", narrow, "a rather long value", "/Helvetica", nullptr,
       [&](const std::vector<Word>& words) {
         for (const auto& w : words) EXPECT_LE(w.x1, narrow[2] + 0.5) << w.text;
       }},
      {"centred", centred, "mid", "/Helvetica", setInt("/Q", 1),
       [&](const std::vector<Word>& words) {
         ASSERT_EQ(words.size(), 1u);
         EXPECT_NEAR((words[0].x0 + words[0].x1) / 2, (centred[0] + centred[2]) / 2, 1.5);
       }},
      {"/DA font missing from /DR",
       {72, 540, 300, 560},
       "Courier text",
       "/Courier",
       [](QPDFObjectHandle w) { w.replaceKey("/DA", QPDFObjectHandle::newString("/Cour 9 Tf 0 0 1 rg")); },
       nullptr},
      {"Cyrillic", {72, 510, 300, 530}, "Привет, мир", "Type0", nullptr, nullptr},
      {"Greek", {72, 480, 300, 500}, "Καλημέρα κόσμε", "Type0", nullptr, nullptr},
      {"Japanese", {72, 450, 300, 470}, "日本語の申込書", "Type0", nullptr, nullptr},
      {"a subset font is not trusted with its glyphs",
       {72, 420, 300, 440},
       "Subset",
       "Type0",
       [](QPDFObjectHandle w) { w.replaceKey("/DA", QPDFObjectHandle::newString("/Sub 10 Tf 0 g")); },
       nullptr},
      {"choice shows the display text of its option, as one line",
       {72, 390, 300, 410},
       "B",
       "/Helvetica",
       [](QPDFObjectHandle w) {
         w.replaceKey("/FT", QPDFObjectHandle::newName("/Ch"));
         w.replaceKey("/Opt", QPDFObjectHandle::parse("[[(A) (Option A)] [(B) (Option B)]]"));
       },
       nullptr,
       "Option B"},
      {"password shown as asterisks",
       {72, 360, 300, 380},
       "secret",
       "/Helvetica",
       setInt("/Ff", 1 << 13),
       nullptr,
       "******"},
      {"turned by /MK /R",
       {560, 300, 580, 500},
       "Turned",
       "/Helvetica",
       [](QPDFObjectHandle w) { w.replaceKey("/MK", QPDFObjectHandle::parse("<< /R 90 >>")); },
       [](const std::vector<Word>& words) {
         ASSERT_EQ(words.size(), 1u);
         EXPECT_GT(words[0].y1 - words[0].y0, words[0].x1 - words[0].x0);  // runs up the page
       }},
  };
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  fx.AddTextField(p, "prefilled", {350, 600, 550, 620}, "kept as drawn");
  fx.AddCheckBox(p, "box", {350, 560, 362, 572});
  std::vector<FillField> answers;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto w = fx.AddTextField(p, fmt::format("f{}", i), cases[i].rect);
    if (cases[i].adjust) cases[i].adjust(w);
    answers.push_back(named(fmt::format("f{}", i), "text", cases[i].value));
  }
  // A subset font in /DR, and a form that asked viewers to draw its fields.
  fx.options.needAppearances = true;
  std::string path = fx.WriteTo(dir.path() / "form.pdf");
  {
    QPDF q;
    q.processFile(path.c_str());
    auto fonts = q.getRoot().getKey("/AcroForm").getKey("/DR").getKey("/Font");
    fonts.replaceKey("/Sub",
                     q.makeIndirectObject(QPDFObjectHandle::parse(
                         "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial /Encoding /WinAnsiEncoding >>")));
    path = (dir.path() / "form2.pdf").string();
    QPDFWriter w(q, path.c_str());
    w.write();
  }

  auto out = FillPDF(path, answers);
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  EXPECT_FALSE(doc->pdf.getRoot().getKey("/AcroForm").hasKey("/NeedAppearances"));
  EXPECT_TRUE(doc->pdf.getRoot().getKey("/AcroForm").getKey("/DR").getKey("/Font").getKey("/Cour").isDictionary());
  testutil::WriteFile(dir.path() / "filled.pdf", *out);
  EXPECT_EQ(qpdfCheck((dir.path() / "filled.pdf").string()), 0);
  auto words = flattenedWords(*out, dir);
  // The untouched value of a form that relied on the viewer is drawn by us too.
  EXPECT_EQ(joined(wordsIn(words, {350, 600, 550, 620})), "keptasdrawn");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(appearanceFont(widgetAt(doc->pdf, 1, c.rect)), c.font);
    auto inBox = wordsIn(words, c.rect);
    EXPECT_EQ(joined(inBox), withoutSpaces(c.shown.empty() ? c.value : c.shown));
    if (c.check) c.check(inBox);
    // The glyphs are there to see, not only their text.
    EXPECT_GT(inkIn((dir.path() / "flattened.pdf").string(), c.rect), 10);
  }
}

// The kids of a radio group show the new choice even when the group is missing from /Fields and
// a kid is missing from the group's /Kids.
// A value far beyond what its box can show is stored whole but drawn only as far as the box
// could ever show it, in the font chosen for the whole value.
TEST(FillPDF, HugeValueIsStoredWholeAndDrawnToItsBox) {
  testutil::TempDir dir;
  std::string path = buildForm(dir);
  // Greek only at the very end: the form's WinAnsi font cannot show the whole value.
  std::string value = std::string(2'000'000, 'x') + " \xCE\xBB";
  auto bytes = FillPDF(path, {named("name", "text", value)});
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto doc = parse(*bytes);
  auto widget = widgetAt(doc->pdf, 1, kName);
  EXPECT_EQ(valueText(widget), value);
  auto n = widget.getKey("/AP").getKey("/N");
  ASSERT_TRUE(n.isStream());
  auto content = n.getStreamData(qpdf_dl_generalized);
  EXPECT_GT(content->getSize(), 4000u);
  EXPECT_LT(content->getSize(), value.size() / 10);
  EXPECT_EQ(appearanceFont(widget), "Type0");
}

// Choice fields carry the chosen option's index in /I beside /V, and a list box is drawn as a list:
// the rows the box holds, scrolled to the selection, the selection highlighted.
TEST(FillPDF, ChoiceFieldsWriteIndicesAndListsShowTheirOptions) {
  constexpr PDFRect kList{72, 600, 272, 646}, kCombo{72, 550, 272, 570}, kEditable{72, 500, 272, 520};
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  auto choice = [&](const std::string& name, PDFRect r, long long flags, const std::string& opt) {
    auto w = fx.AddTextField(p, name, r);
    w.replaceKey("/FT", QPDFObjectHandle::newName("/Ch"));
    w.replaceKey("/Ff", QPDFObjectHandle::newInteger(flags));
    w.replaceKey("/Opt", QPDFObjectHandle::parse(opt));
    w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 12 Tf 0 g"));
    // Stale choices, as a previously filled form has them.
    w.replaceKey("/I", QPDFObjectHandle::parse("[0]"));
    w.replaceKey("/TI", QPDFObjectHandle::newInteger(0));
    w.replaceKey("/MK", QPDFObjectHandle::parse("<< /BC [0 0 0] >>"));
    return w;
  };
  choice("list", kList, 0, "[(Apple) (Banana) (Cherry) (Damson) (Elder) (Fig)]");
  choice("combo", kCombo, 1 << 17, "[[(a) (Alpha)] [(b) (Beta)] [(c) (Gamma)]]");
  choice("editable", kEditable, (1 << 17) | (1 << 18), "[(one) (two)]");
  std::string path = fx.WriteTo(dir.path() / "form.pdf");

  auto out = FillPDF(
      path, {named("list", "choice", "Elder"), named("combo", "choice", "c"), named("editable", "choice", "typed")});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  auto list = widgetAt(doc->pdf, 1, kList), combo = widgetAt(doc->pdf, 1, kCombo);
  auto editable = widgetAt(doc->pdf, 1, kEditable);
  EXPECT_EQ(valueText(list), "Elder");
  EXPECT_EQ(list.getKey("/I").unparse(), "[ 4 ]");
  EXPECT_EQ(combo.getKey("/I").unparse(), "[ 2 ]");
  EXPECT_EQ(valueText(editable), "typed");
  EXPECT_FALSE(editable.hasKey("/I"));
  // Three rows fit; the list scrolls so that the selection shows, and says so for viewers.
  EXPECT_EQ(list.getKey("/TI").unparse(), "3");

  testutil::WriteFile(dir.path() / "filled.pdf", *out);
  EXPECT_EQ(qpdfCheck((dir.path() / "filled.pdf").string()), 0);
  auto words = flattenedWords(*out, dir);
  std::vector<std::string> rows;
  for (const auto& w : wordsIn(words, kList)) rows.push_back(w.text);
  EXPECT_EQ(rows, (std::vector<std::string>{"Damson", "Elder", "Fig"}));
  EXPECT_EQ(joined(wordsIn(words, kCombo)), "Gamma");
  // The selected row, and only it, sits on the highlight.
  auto content = list.getKey("/AP").getKey("/N").getStreamData(qpdf_dl_generalized);
  std::string ops(reinterpret_cast<const char*>(content->getBuffer()), content->getSize());
  size_t at = ops.find("0.6 0.757 0.855 rg");
  ASSERT_NE(at, std::string::npos) << ops;
  EXPECT_EQ(ops.find("0.6 0.757 0.855 rg", at + 1), std::string::npos) << ops;
}

TEST(FillPDF, ButtonKidsFollowTheValueOutsideTheFieldTree) {
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  fx.AddTextField(p, "name", kName);
  fx.AddButtonGroup("color", {{p, kRed, "Red"}, {p, kGreen, "Green"}, {p, kBlue, "Blue"}});
  std::string path = fx.WriteTo(dir.path() / "form.pdf");
  {
    QPDF q;
    q.processFile(path.c_str());
    auto fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
    auto group = fields.getArrayItem(1);
    ASSERT_EQ(nameOf(group), "color");
    fields.eraseItem(1);
    group.getKey("/Kids").eraseItem(2);  // Blue
    QPDFObjectHandle page = q.getAllPages().at(0);
    page.getKey("/Annots").getArrayItem(3).replaceKey("/AS", QPDFObjectHandle::newName("/Blue"));
    group.replaceKey("/V", QPDFObjectHandle::newName("/Blue"));
    path = (dir.path() / "form2.pdf").string();
    QPDFWriter w(q, path.c_str());
    w.write();
  }
  auto fields = pdfprocessor::ExtractFormFields(path);
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 4u);
  struct Case {
    std::string label;
    std::vector<FillField> answers;
    std::string v, red, green, blue;
  };
  auto kid = [&](size_t i, const std::string& value) {
    const auto& f = (*fields)[i];
    auto a = at(f.Name, "radio", value, f.Page, {f.PosX, f.PosY, f.PosX + f.Width, f.PosY + f.Height});
    a.Ident = f.Ident;
    return a;
  };
  std::vector<Case> cases = {
      {"kid chosen by position", {kid(1, "0"), kid(2, "1"), kid(3, "0")}, "/Green", "/Off", "/Green", "/Off"},
      {"group chosen by name", {named("color", "radio", "1")}, "/Red", "/Red", "/Off", "/Off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = FillPDF(path, c.answers);
    ASSERT_TRUE(out) << out.error().Message();
    auto doc = parse(*out);
    EXPECT_EQ(valueText(widgetAt(doc->pdf, 1, kRed).getKey("/Parent")), c.v);
    EXPECT_EQ(widgetAt(doc->pdf, 1, kRed).getKey("/AS").unparse(), c.red);
    EXPECT_EQ(widgetAt(doc->pdf, 1, kGreen).getKey("/AS").unparse(), c.green);
    EXPECT_EQ(widgetAt(doc->pdf, 1, kBlue).getKey("/AS").unparse(), c.blue);
  }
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

// The "x y Tm" positions and the font sizes of a widget's normal appearance, in drawing order.
struct drawnText {
  std::vector<double> xs;
  std::vector<double> sizes;
  std::string ops;
};

drawnText appearanceText(QPDFObjectHandle widget) {
  drawnText out;
  auto data = widget.getKey("/AP").getKey("/N").getStreamData(qpdf_dl_generalized);
  out.ops.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  std::vector<std::string> tokens;
  std::string t;
  for (char c : out.ops + "\n") {
    if (c == ' ' || c == '\n') {
      if (!t.empty()) tokens.push_back(t);
      t.clear();
    } else {
      t += c;
    }
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "Tm" && i >= 2) out.xs.push_back(std::stod(tokens[i - 2]));
    if (tokens[i] == "Tf" && i >= 1) out.sizes.push_back(std::stod(tokens[i - 1]));
  }
  return out;
}

// Alignment and size follow what viewers do: the widget's own /DA and /Q over its field's, an
// automatic size of at least 4 points, over-long text kept centred or right-aligned and clipped.
TEST(FillPDF, AppearanceFollowsTheWidgetAndTheViewersRules) {
  constexpr PDFRect kOwn{72, 700, 272, 720}, kTiny{72, 660, 272, 663}, kCentred{300, 700, 340, 715},
      kRight{300, 660, 340, 675};
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  // A field whose /DA and /Q say 14 points, centred; its only widget says automatic, left.
  auto parent = fx.AddTextFieldWidgets("own", {{p, kOwn}});
  parent.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 14 Tf 0 g"));
  parent.replaceKey("/Q", QPDFObjectHandle::newInteger(1));
  auto kid = parent.getKey("/Kids").getArrayItem(0);
  kid.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 0 Tf 0 g"));
  kid.replaceKey("/Q", QPDFObjectHandle::newInteger(0));
  fx.AddTextField(p, "tiny", kTiny);
  for (auto [name, rect, q] : {std::tuple{"centred", kCentred, 1}, {"right", kRight, 2}}) {
    auto w = fx.AddTextField(p, name, rect);
    w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 12 Tf 0 g"));
    w.replaceKey("/Q", QPDFObjectHandle::newInteger(q));
  }
  std::string path = fx.WriteTo(dir.path() / "form.pdf");
  auto out = FillPDF(path, {named("own", "text", "Left"), named("tiny", "text", "Tiny box"),
                            named("centred", "text", "far too long here"), named("right", "text", "far too long")});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);

  auto own = appearanceText(widgetAt(doc->pdf, 1, kOwn));
  ASSERT_EQ(own.xs.size(), 1u) << own.ops;
  EXPECT_EQ(own.xs[0], 2) << own.ops;         // left, 2 points in
  EXPECT_NE(own.sizes.at(0), 14) << own.ops;  // sized to the box
  EXPECT_EQ(appearanceText(widgetAt(doc->pdf, 1, kTiny)).sizes.at(0), 4);

  auto words = flattenedWords(*out, dir);
  auto centred = wordsIn(words, {kCentred[0] - 40, kCentred[1], kCentred[2] + 40, kCentred[3]});
  ASSERT_FALSE(centred.empty());
  EXPECT_NEAR((centred.front().x0 + centred.back().x1) / 2, (kCentred[0] + kCentred[2]) / 2, 1.5);
  EXPECT_LT(centred.front().x0, kCentred[0]);  // wider than its box, clipped on both sides
  auto right = wordsIn(words, {kRight[0] - 60, kRight[1], kRight[2] + 10, kRight[3]});
  ASSERT_FALSE(right.empty());
  EXPECT_NEAR(right.back().x1, kRight[2] - 2, 1.5);
  EXPECT_LT(right.front().x0, kRight[0]);
}

// Right-to-left values are laid out by the bidirectional algorithm: each directional run is drawn
// in its own direction (Latin words and numbers inside Hebrew or Arabic read left to right), and a
// right-to-left paragraph is right-aligned unless the field says otherwise.
TEST(FillPDF, DrawsBidirectionalTextInVisualOrder) {
  struct Case {
    std::string label;
    PDFRect rect;
    std::string value;
    int q;                                 // -1: no /Q
    std::vector<std::string> leftToRight;  // the words from the left of the box, in logical order
    bool rightAligned;
    bool rtl;  // the paragraph runs right to left (pdftotext then reads the line in logical order)
  };
  std::vector<Case> cases = {
      {"Hebrew with a Latin word and a number",
       {72, 700, 372, 720},
       "שלום ABC 123",
       -1,
       {"ABC", "123", "שלום"},
       true,
       true},
      {"Arabic with a year", {72, 660, 372, 680}, "مرحبا 2024", -1, {"2024", "مرحبا"}, true, true},
      {"Latin with a Hebrew word", {72, 620, 372, 640}, "Name: שלום עולם", -1, {"Name:", "עולם", "שלום"}, false, false},
      {"/Q 0 keeps a Hebrew value left", {72, 580, 372, 600}, "שלום 12", 0, {"12", "שלום"}, false, true},
  };
  // pdftotext's word boxes hold a right-to-left word's letters as drawn, from the left.
  auto logical = [](const std::string& word) {
    std::u32string chars;
    for (size_t i = 0; i < word.size();) {
      unsigned char c = word[i];
      int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t u = len == 1 ? c : c & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) u = (u << 6) | (word[i + k] & 0x3F);
      chars.push_back(u);
      i += len;
    }
    bool rtl = std::any_of(chars.begin(), chars.end(), [](char32_t u) { return u >= 0x590 && u < 0x900; });
    if (!rtl) return word;
    std::string out;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += QUtil::toUTF8(*it);
    return out;
  };
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  std::vector<FillField> answers;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto w = fx.AddTextField(p, fmt::format("f{}", i), cases[i].rect);
    w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 12 Tf 0 g"));
    if (cases[i].q >= 0) w.replaceKey("/Q", QPDFObjectHandle::newInteger(cases[i].q));
    answers.push_back(named(fmt::format("f{}", i), "text", cases[i].value));
  }
  std::string path = fx.WriteTo(dir.path() / "form.pdf");
  auto out = FillPDF(path, answers);
  ASSERT_TRUE(out) << out.error().Message();
  auto words = flattenedWords(*out, dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto inBox = wordsIn(words, c.rect);
    std::vector<std::string> texts;
    for (const auto& w : inBox) texts.push_back(logical(w.text));
    EXPECT_EQ(texts, c.leftToRight);
    ASSERT_FALSE(inBox.empty());
    if (c.rightAligned) {
      EXPECT_NEAR(inBox.back().x1, c.rect[2] - 2, 1.5);
    } else {
      EXPECT_NEAR(inBox.front().x0, c.rect[0] + 2, 1.5);
    }
    EXPECT_GT(inkIn((dir.path() / "flattened.pdf").string(), c.rect), 10);
  }
  // Text extraction reads a right-to-left line back in logical order (pdftotext marks the runs with
  // embedding controls, taken out here).
  std::string text, raw;
  ASSERT_EQ(testutil::RunCommand({"pdftotext", "-q", (dir.path() / "flattened.pdf").string(), "-"}, &raw), 0);
  for (size_t i = 0; i < raw.size(); ++i) {
    bool embedding = raw.compare(i, 2, "\xE2\x80") == 0 && i + 2 < raw.size() &&
                     static_cast<unsigned char>(raw[i + 2]) >= 0xAA && static_cast<unsigned char>(raw[i + 2]) <= 0xAE;
    if (embedding) {
      i += 2;
    } else {
      text += raw[i];
    }
  }
  for (const auto& c : cases) {
    if (c.rtl) {
      EXPECT_NE(text.find(c.value), std::string::npos) << c.value << "\n" << text;
    }
  }
}

// The startxref offset of a file, and whether the section it points at is a table.
std::pair<long long, bool> lastXref(const std::string& bytes) {
  size_t at = bytes.rfind("startxref");
  if (at == std::string::npos) return {-1, false};
  long long offset = std::stoll(bytes.substr(at + 9, 24));
  return {offset, bytes.compare(static_cast<size_t>(offset), 4, "xref") == 0};
}

// An incremental fill leaves the original bytes as they were and appends the changed objects with
// a cross-reference section of the original's kind, encrypted as the original is.
TEST(FillPDF, IncrementalFillAppendsToTheOriginal) {
  struct Case {
    std::string label;
    std::vector<std::string> qpdfArgs;  // how the original is written from the fixture
    bool table;
  };
  std::vector<Case> cases = {
      {"cross-reference table", {}, true},
      {"cross-reference stream", {"--object-streams=generate"}, false},
      {"RC4 128-bit", {"--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"}, true},
      {"AES 128-bit, stream",
       {"--object-streams=generate", "--encrypt", "", "owner", "128", "--use-aes=y", "--"},
       false},
      {"AES 256-bit", {"--encrypt", "", "owner", "256", "--"}, true},
  };
  testutil::TempDir dir;
  std::string plain = buildForm(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = (dir.path() / "original.pdf").string();
    std::vector<std::string> argv = {"qpdf"};
    argv.insert(argv.end(), c.qpdfArgs.begin(), c.qpdfArgs.end());
    argv.insert(argv.end(), {plain, path});
    ASSERT_EQ(testutil::RunCommand(argv), 0);
    std::string original = testutil::ReadFile(path);

    pdfprocessor::FillOptions options;
    options.Incremental = true;
    auto out = FillPDF(path,
                       {named("name", "text", "Appended ünd Ωμέγα"), named("agree", "button", "1"),
                        named("pick", "choice", "B"), at("__unnamed_3", "radio", "1", 2, kGreen)},
                       options);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_GT(out->size(), original.size());
    EXPECT_EQ(out->compare(0, original.size(), original), 0);
    auto [xref, table] = lastXref(*out);
    EXPECT_EQ(table, c.table);
    EXPECT_GE(xref, static_cast<long long>(original.size()));
    EXPECT_NE(out->find(fmt::format("/Prev {}", lastXref(original).first), original.size()), std::string::npos);

    std::string filled = (dir.path() / "filled.pdf").string();
    testutil::WriteFile(filled, *out);
    EXPECT_EQ(qpdfCheck(filled), 0);
    auto doc = parse(*out);
    EXPECT_EQ(valueText(fieldNamed(doc->pdf, "name")), "Appended ünd Ωμέγα");
    EXPECT_EQ(valueText(fieldNamed(doc->pdf, "agree")), "/On");
    EXPECT_EQ(valueText(fieldNamed(doc->pdf, "color")), "/Green");
    // XFA goes through the updated form; the usage rights stay, since filling is what they allow.
    EXPECT_FALSE(doc->pdf.getRoot().getKey("/AcroForm").hasKey("/XFA"));
    EXPECT_TRUE(doc->pdf.getRoot().getKey("/Perms").getKey("/UR3").isDictionary());
    // The values show in the stored appearances, new fonts included.
    auto decrypted = dir.path() / "decrypted.pdf";
    ASSERT_EQ(testutil::RunCommand({"qpdf", "--decrypt", filled, decrypted.string()}), 0);
    auto words = flattenedWords(testutil::ReadFile(decrypted), dir);
    EXPECT_EQ(joined(wordsIn(words, kName)), "AppendedündΩμέγα");
  }
}

// A form signed with pdfsig is filled by appending to it, whether asked or not, and its signature
// stays valid.
TEST(FillPDF, SignedFormsKeepTheirSignature) {
  testutil::TempDir dir;
  testutil::PDFSigner signer(dir.path());
  if (!signer.Ready()) GTEST_SKIP() << signer.Why();
  PDFFixture fx;
  int p = fx.AddPage();
  fx.AddText(p, 72, 740, "Signed application");
  fx.AddTextField(p, "name", kName);
  fx.AddCheckBox(p, "agree", kAgree, "On");
  std::string form = fx.WriteTo(dir.path() / "form.pdf");
  auto signedPath = dir.path() / "signed.pdf";
  ASSERT_TRUE(signer.Sign(form, signedPath));
  ASSERT_EQ(signer.Verify(signedPath).valid, 1) << signer.Verify(signedPath).text;
  std::string original = testutil::ReadFile(signedPath);

  auto out =
      FillPDF(signedPath.string(), {named("name", "text", "Filled after signing"), named("agree", "button", "1")});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->compare(0, original.size(), original), 0);
  auto filled = dir.path() / "filled.pdf";
  testutil::WriteFile(filled, *out);
  auto report = signer.Verify(filled);
  EXPECT_EQ(report.signatures, 1) << report.text;
  EXPECT_EQ(report.valid, 1) << report.text;
  EXPECT_EQ(qpdfCheck(filled.string()), 0);
  auto words = flattenedWords(*out, dir);
  EXPECT_EQ(joined(wordsIn(words, kName)), "Filledaftersigning");
  EXPECT_GT(inkIn((dir.path() / "flattened.pdf").string(), kAgree), 5);
}

// A flattened copy has no form: its answers are page content, drawn and extractable, and the
// annotations that are not fields stay.
TEST(FillPDF, FlattenedCopyHasNoFieldsLeft) {
  testutil::TempDir dir;
  std::string path = buildForm(dir, [](PDFFixture& pdf) {
    pdf.AddAnnotation(
        1, QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Link /Rect [10 10 50 30] /Border [0 0 0] >>"), false);
  });
  pdfprocessor::FillOptions options;
  options.Flatten = true;
  auto out = FillPDF(path,
                     {named("name", "text", "Flat answer"), named("agree", "button", "1"),
                      at("__unnamed_1", "text", "שלום ABC", 2, kLoose)},
                     options);
  ASSERT_TRUE(out) << out.error().Message();
  std::string flat = (dir.path() / "flat.pdf").string();
  testutil::WriteFile(flat, *out);
  EXPECT_EQ(qpdfCheck(flat), 0);
  auto doc = parse(*out);
  EXPECT_FALSE(doc->pdf.getRoot().hasKey("/AcroForm"));
  int links = 0;
  for (auto page : doc->pdf.getAllPages()) {
    auto annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& a : annots.aitems()) {
      EXPECT_NE(a.getKey("/Subtype").unparse(), "/Widget");
      links += a.getKey("/Subtype").unparse() == "/Link";
    }
  }
  EXPECT_EQ(links, 1);
  auto pages = pageWords(flat);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(joined(wordsIn(pages[0], kName)), "Flatanswer");
  // pdftotext's words hold a right-to-left word's letters as drawn, from the left.
  EXPECT_EQ(joined(wordsIn(pages[1], kLoose)), "ABCםולש");
  EXPECT_GT(inkIn(flat, kAgree), 5);
  EXPECT_GT(inkIn(flat, kName), 10);
  // The page's own text is still there and not moved.
  EXPECT_EQ(joined(wordsIn(pages[0], {60, 730, 200, 760})), "Application");
}

// A distinct answer for field i, in one of four scripts.
std::string sweepValue(size_t i) {
  switch (i % 4) {
    case 0:
      return fmt::format("q{}z", i);
    case 1:
      return fmt::format("Жq{}ж", i);
    case 2:
      return fmt::format("Ωq{}λ", i);
    default:
      return fmt::format("日q{}本", i);
  }
}

// Every corpus form with every field answered by its widget, each text answer distinct and in one
// of four scripts: the output is sound, each text answer reads back from its own field, every
// visible filled widget carries our appearance and its value shows letter for letter once the
// annotations are flattened (stored appearances only, NeedAppearances absent), and ticked widgets
// show their on-state. Prints the counts.
TEST(FillPDF, CorpusFormsFillCompletely) {
  auto files = testutil::CorpusPDFs();
  if (files.empty()) GTEST_SKIP() << "no corpus of real forms found";
  testutil::TempDir dir;
  size_t totalAnswers = 0, totalRight = 0, totalVisible = 0, totalDrawn = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto fields = pdfprocessor::ExtractFormFields(file.string());
    ASSERT_TRUE(fields) << fields.error().Message();
    auto details = pdfprocessor::ExtractFieldDetails(file.string(), *fields);
    ASSERT_TRUE(details) << details.error().Message();
    // A list box shows its options, not a free value: it is answered with one of them (a different
    // one for each field, the later ones below the first rows), which then shows highlighted.
    std::vector<std::string> values(fields->size()), shownText(fields->size());
    for (size_t i = 0; i < fields->size(); ++i) {
      const auto& options = (*details)[i].Options;
      if ((*details)[i].Kind == "list" && !options.empty()) {
        values[i] = options[(i * 7) % options.size()].Export;
        shownText[i] = withoutSpaces(options[(i * 7) % options.size()].Display);
      } else {
        values[i] = shownText[i] = sweepValue(i);
      }
    }
    std::vector<FillField> answers;
    for (size_t i = 0; i < fields->size(); ++i) {
      const auto& f = (*fields)[i];
      if (f.Type == "signature") continue;
      FillField a = at(f.Name, f.Type, f.Type == "button" ? "1" : values[i], f.Page,
                       {f.PosX, f.PosY, f.PosX + f.Width, f.PosY + f.Height});
      a.Ident = f.Ident;
      answers.push_back(a);
    }
    auto out = FillPDF(file.string(), answers);
    ASSERT_TRUE(out) << out.error().Message();
    std::string filled = (dir.path() / file.filename()).string();
    testutil::WriteFile(filled, *out);
    int before = qpdfCheck(file.string()), after = qpdfCheck(filled);
    EXPECT_TRUE(after == 0 || (after == 3 && before == 3)) << "qpdf --check: " << before << " -> " << after;

    // The filled copy has the same widgets in the same order (objects are renumbered).
    auto again = pdfprocessor::ExtractFormFields(filled);
    ASSERT_TRUE(again) << again.error().Message();
    ASSERT_EQ(again->size(), fields->size());
    auto doc = parse(*out);
    QPDF& pdf = doc->pdf;
    EXPECT_FALSE(pdf.getRoot().getKey("/AcroForm").hasKey("/NeedAppearances"));
    // The field a widget shows: itself when it has a name of its own, else its parent.
    auto fieldOf = [](QPDFObjectHandle w) {
      auto parent = w.getKey("/Parent");
      return w.hasKey("/T") || !parent.isDictionary() ? w : parent;
    };
    std::map<QPDFObjGen, size_t> expected;  // field -> the last answer given for one of its widgets
    for (size_t i = 0; i < again->size(); ++i) {
      const auto& f = (*again)[i];
      if (f.Type == "text" || f.Type == "choice")
        expected[fieldOf(pdf.getObjectByID(std::stoi(f.Ident), 0)).getObjGen()] = i;
    }
    struct shown {
      std::string value;
      int page;
      PDFRect rect;
    };
    std::vector<shown> visible;
    size_t textAnswers = 0, right = 0;
    for (size_t i = 0; i < again->size(); ++i) {
      const auto& f = (*again)[i];
      ASSERT_EQ(f.Name, (*fields)[i].Name);
      if (f.Type == "signature") continue;
      auto widget = pdf.getObjectByID(std::stoi(f.Ident), 0);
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
      ++textAnswers;
      size_t answer = expected[fieldOf(widget).getObjGen()];
      const std::string& value = values[answer];
      std::string got = QPDFFormFieldObjectHelper(fieldOf(widget)).getValueAsString();
      EXPECT_EQ(got, value) << f.Name << " " << f.Ident;
      right += got == value;
      // Hidden and no-view widgets are not printed, so flattening leaves them out.
      auto flags = widget.getKey("/F");
      bool hidden = flags.isInteger() && (flags.getIntValue() & (1 | 2 | 32)) != 0;
      if (hidden) continue;
      EXPECT_TRUE(widget.getKey("/AP").getKeyIfDict("/N").isStream()) << "no appearance: " << f.Name;
      visible.push_back({shownText[answer],
                         f.Page,
                         {std::min(f.PosX, f.PosX + f.Width) - 1, std::min(f.PosY, f.PosY + f.Height) - 1,
                          std::max(f.PosX, f.PosX + f.Width) + 1, std::max(f.PosY, f.PosY + f.Height) + 1}});
    }
    // Flattening is what a printer or an image export does with the drawn appearances.
    QPDFPageDocumentHelper(pdf).flattenAnnotations();
    std::string flat = (dir.path() / ("flat-" + file.filename().string())).string();
    QPDFWriter writer(pdf, flat.c_str());
    writer.write();
    std::string text;
    ASSERT_EQ(testutil::RunCommand({"pdftotext", "-q", flat, "-"}, &text), 0);
    text = withoutSpaces(text);
    // Found in the reading order of the page, or, for comb cells that the reading order mixes with
    // their neighbours, among the words inside the widget.
    std::vector<std::pair<double, double>> origins;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      auto box = page.getMediaBox().getArrayAsRectangle();
      origins.emplace_back(std::min(box.llx, box.urx), std::min(box.lly, box.ury));
    }
    auto pages = pageWords(flat, origins);
    size_t drawn = 0;
    for (const auto& v : visible) {
      bool found = text.find(v.value) != std::string::npos ||
                   (v.page <= static_cast<int>(pages.size()) &&
                    joined(wordsIn(pages[v.page - 1], v.rect)).find(v.value) != std::string::npos);
      EXPECT_TRUE(found) << "not drawn: " << v.value;
      drawn += found;
    }
    std::printf("%-48s text answers %4zu, /V right %4zu, visible %4zu, drawn %4zu\n", file.filename().c_str(),
                textAnswers, right, visible.size(), drawn);
    totalAnswers += textAnswers, totalRight += right, totalVisible += visible.size(), totalDrawn += drawn;
  }
  std::printf("all forms: text answers %zu, /V right %zu, visible %zu, drawn by our appearances %zu\n", totalAnswers,
              totalRight, totalVisible, totalDrawn);
}

// Every corpus form filled as an incremental update and as a flattened copy: the original bytes
// stay in front and each text answer reads back as in a full fill; the flattened copy has no form
// left and shows the answers as page text. Prints the counts.
TEST(FillPDF, CorpusFormsAppendAndFlatten) {
  auto files = testutil::CorpusPDFs();
  if (files.empty()) GTEST_SKIP() << "no corpus of real forms found";
  testutil::TempDir dir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto fields = pdfprocessor::ExtractFormFields(file.string());
    ASSERT_TRUE(fields) << fields.error().Message();
    std::vector<FillField> answers;
    for (size_t i = 0; i < fields->size(); ++i) {
      const auto& f = (*fields)[i];
      if (f.Type != "text") continue;
      FillField a = at(f.Name, f.Type, sweepValue(i), f.Page, {f.PosX, f.PosY, f.PosX + f.Width, f.PosY + f.Height});
      a.Ident = f.Ident;
      answers.push_back(a);
    }
    if (answers.empty()) continue;
    std::string original = testutil::ReadFile(file);
    pdfprocessor::FillOptions appended, flat;
    appended.Incremental = true;
    flat.Flatten = true;
    auto full = FillPDF(file.string(), answers);
    auto inc = FillPDF(file.string(), answers, appended);
    auto flattened = FillPDF(file.string(), answers, flat);
    ASSERT_TRUE(full && inc && flattened);
    EXPECT_EQ(inc->compare(0, original.size(), original), 0);
    std::string incPath = (dir.path() / "inc.pdf").string(), flatPath = (dir.path() / "flat.pdf").string();
    testutil::WriteFile(incPath, *inc);
    testutil::WriteFile(flatPath, *flattened);
    int before = qpdfCheck(file.string());
    for (const auto& path : {incPath, flatPath}) {
      int after = qpdfCheck(path);
      EXPECT_TRUE(after == 0 || (after == 3 && before == 3)) << path << ": " << before << " -> " << after;
    }
    // Values that are references differ by the full write's renumbering only, and a name's bytes
    // may be written with or without #xx escapes.
    auto unescaped = [](const std::string& v) {
      if (!v.starts_with('/')) return v;
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '#' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    };
    auto fullValues = testutil::FieldValues(*full), incValues = testutil::FieldValues(*inc);
    EXPECT_EQ(incValues.size(), fullValues.size());
    for (const auto& [name, value] : fullValues) {
      if (!value.ends_with(" R")) {
        EXPECT_EQ(unescaped(incValues[name]), unescaped(value)) << name;
      }
    }
    EXPECT_TRUE(testutil::FieldValues(*flattened).empty());
    auto doc = parse(*flattened);
    EXPECT_FALSE(doc->pdf.getRoot().hasKey("/AcroForm"));
    std::string text;
    ASSERT_EQ(testutil::RunCommand({"pdftotext", "-q", flatPath, "-"}, &text), 0);
    text = withoutSpaces(text);
    size_t shown = 0;
    for (const auto& a : answers) shown += text.find(a.Value) != std::string::npos;
    EXPECT_GT(shown, 0u);
    std::printf("%-48s answers %4zu, appended %7zu bytes, shown flattened %4zu\n", file.filename().c_str(),
                answers.size(), inc->size() - original.size(), shown);
  }
}

}  // namespace

namespace {

long long flagsOf(QPDFObjectHandle w) {
  auto f = w.getKey("/F");
  return f.isInteger() ? f.getIntValue() : 0;
}

}  // namespace

// What the form's own logic decided reaches the widgets viewers read: a show/hide result sets the
// Hidden flag, and no stale value is left where viewers look first (a kid's own /V and /I, the
// rich-text /RV of the field or its kid).
TEST(FillPDF, ValueAndVisibilityReachEveryPlaceViewersRead) {
  constexpr PDFRect kTotal{72, 700, 200, 720}, kShown{72, 660, 200, 680}, kKid{72, 620, 200, 640},
      kRich{72, 580, 200, 600}, kCombo{72, 540, 200, 560};
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  auto total = fx.AddTextField(p, "total", kTotal);
  total.replaceKey("/F", QPDFObjectHandle::newInteger(6));  // Hidden, Print
  auto shown = fx.AddTextField(p, "shown", kShown);
  shown.replaceKey("/F", QPDFObjectHandle::newInteger(4 | 32));  // Print, NoView
  auto parent = fx.AddTextFieldWidgets("kidded", {{p, kKid}});
  auto kid = parent.getKey("/Kids").getArrayItem(0);
  kid.replaceKey("/V", QPDFObjectHandle::newString("  "));
  kid.replaceKey("/RV", QPDFObjectHandle::newString("<body><p>old</p></body>"));
  auto rich = fx.AddTextField(p, "rich", kRich, "old");
  rich.replaceKey("/RV", QPDFObjectHandle::newString("<body><p>old</p></body>"));
  auto combo = fx.AddTextFieldWidgets("combo", {{p, kCombo}});
  combo.replaceKey("/FT", QPDFObjectHandle::newName("/Ch"));
  combo.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 17));
  combo.replaceKey("/Opt", QPDFObjectHandle::parse("[(A) (B)]"));
  auto comboKid = combo.getKey("/Kids").getArrayItem(0);
  comboKid.replaceKey("/V", QPDFObjectHandle::newString("  "));
  comboKid.replaceKey("/I", QPDFObjectHandle::parse("[0]"));
  std::string path = fx.WriteTo(dir.path() / "form.pdf");

  auto unhide = named("total", "text", "12");
  unhide.Hidden = false;
  auto hide = named("shown", "text", "3");
  hide.Hidden = true;
  auto out = FillPDF(path, {unhide, hide, named("kidded", "text", "new"), named("rich", "text", "new rich"),
                            named("combo", "choice", "B")});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);
  auto& pdf = doc->pdf;
  EXPECT_EQ(flagsOf(widgetAt(pdf, 1, kTotal)), 4);  // visible and printed, as display.visible makes it
  EXPECT_EQ(flagsOf(widgetAt(pdf, 1, kShown)) & 2, 2);
  auto k = widgetAt(pdf, 1, kKid);
  EXPECT_FALSE(k.hasKey("/V"));
  EXPECT_FALSE(k.hasKey("/RV"));
  EXPECT_EQ(valueText(k.getKey("/Parent")), "new");
  auto r = widgetAt(pdf, 1, kRich);
  EXPECT_EQ(valueText(r), "new rich");
  EXPECT_FALSE(r.hasKey("/RV"));
  auto c = widgetAt(pdf, 1, kCombo);
  EXPECT_FALSE(c.hasKey("/V"));
  EXPECT_FALSE(c.hasKey("/I"));
  EXPECT_EQ(valueText(c.getKey("/Parent")), "B");
  EXPECT_EQ(c.getKey("/Parent").getKey("/I").unparse(), "[ 1 ]");
  // The unhidden total shows once printed; an answer without a show/hide result keeps its flags.
  auto words = flattenedWords(*out, dir);
  EXPECT_EQ(joined(wordsIn(words, kTotal)), "12");
  EXPECT_TRUE(wordsIn(words, kShown).empty());
  auto plain = FillPDF(path, {named("total", "text", "12")});
  ASSERT_TRUE(plain);
  auto again = parse(*plain);
  EXPECT_EQ(flagsOf(widgetAt(again->pdf, 1, kTotal)), 6);
}

// Multi-line answers: only whole lines are drawn, at a fixed size as many as the box holds; an
// automatic size shrinks rather than break a word. Damaged /DA sizes are read as viewers read them.
TEST(FillPDF, DrawsWholeLinesWholeWordsAndTheSizeViewersRead) {
  constexpr PDFRect kFixed{72, 700, 272, 730}, kNarrow{300, 600, 345, 700}, kBare{72, 600, 272, 620};
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  auto fixed = fx.AddTextField(p, "fixed", kFixed);
  fixed.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 12));
  fixed.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
  auto narrow = fx.AddTextField(p, "narrow", kNarrow);
  narrow.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 12));
  auto bare = fx.AddTextField(p, "bare", kBare);
  bare.replaceKey("/DA", QPDFObjectHandle::newString("Courier 12 Tf 0 g"));
  std::string path = fx.WriteTo(dir.path() / "form.pdf");
  auto out = FillPDF(path, {named("fixed", "text", "one\ntwo\nthree\nfour"),
                            named("narrow", "text", "Description of consignment"), named("bare", "text", "Kim 김")});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = parse(*out);

  // 30 points less 1 + 1 of padding hold two lines of 10 points 11.5 apart, not a third.
  auto drawn = appearanceText(widgetAt(doc->pdf, 1, kFixed));
  EXPECT_EQ(drawn.xs.size(), 2u) << drawn.ops;
  auto words = flattenedWords(*out, dir);
  EXPECT_EQ(joined(wordsIn(words, kFixed)), "onetwo");
  for (const auto& w : wordsIn(words, kFixed)) EXPECT_GE(w.y0, kFixed[1] - 0.5) << w.text;

  auto narrowWords = wordsIn(words, kNarrow);
  std::set<std::string> texts;
  for (const auto& w : narrowWords) texts.insert(w.text);
  EXPECT_EQ(texts, (std::set<std::string>{"Description", "of", "consignment"}));

  auto b = appearanceText(widgetAt(doc->pdf, 1, kBare));
  ASSERT_FALSE(b.sizes.empty()) << b.ops;
  EXPECT_EQ(b.sizes[0], 12) << b.ops;
}

// A Unicode value is drawn in a face made for its language: Hangul in the Korean face, kana in the
// Japanese one, Han alone by the document's /Lang (Simplified Chinese when it names none); emoji in
// a font with outlines for them.
TEST(FillPDF, PicksTheFaceForTheTextsLanguage) {
  struct Case {
    std::string lang;
    std::string value;
    std::string face;  // in /BaseFont
  };
  std::vector<Case> cases = {
      {"", "中华人民共和国", "NotoSansCJKsc"},      {"zh-CN", "中华人民共和国", "NotoSansCJKsc"},
      {"zh-TW", "中華民國", "NotoSansCJKtc"},       {"ja-JP", "山田太郎", "NotoSansCJKjp"},
      {"zh-CN", "ひらがなの名前", "NotoSansCJKjp"}, {"", "대한민국 서울", "NotoSansCJKkr"},
      {"en", "Smile 🙂 ok", "Symbola"},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.value);
    PDFFixture fx;
    int p = fx.AddPage();
    fx.AddTextField(p, "name", {72, 700, 372, 730});
    if (!c.lang.empty()) fx.Doc().getRoot().replaceKey("/Lang", QPDFObjectHandle::newString(c.lang));
    std::string path = fx.WriteTo(dir.path() / "form.pdf");
    auto out = FillPDF(path, {named("name", "text", c.value)});
    ASSERT_TRUE(out) << out.error().Message();
    auto doc = parse(*out);
    auto fonts = widgetAt(doc->pdf, 1, {72, 700, 372, 730})
                     .getKey("/AP")
                     .getKey("/N")
                     .getDict()
                     .getKey("/Resources")
                     .getKey("/Font");
    auto font = fonts.getKey(*fonts.getKeys().begin());
    EXPECT_NE(font.getKey("/BaseFont").getName().find(c.face), std::string::npos) << font.getKey("/BaseFont").getName();
    // Painted: dark pixels where the glyphs are.
    std::string filled = (dir.path() / "filled.pdf").string();
    testutil::WriteFile(filled, *out);
    EXPECT_GT(inkIn(filled, {72, 700, 372, 730}), 20);
  }
  // The emoji itself has ink: the gap between "Smile" and "ok" is not blank.
  PDFFixture fx;
  int p = fx.AddPage();
  fx.AddTextField(p, "e", {72, 700, 102, 730});
  std::string path = fx.WriteTo(dir.path() / "emoji.pdf");
  auto out = FillPDF(path, {named("e", "text", "🙂")});
  ASSERT_TRUE(out);
  std::string filled = (dir.path() / "emoji-filled.pdf").string();
  testutil::WriteFile(filled, *out);
  EXPECT_GT(inkIn(filled, {72, 700, 102, 730}), 20);
}

// Each text field's room, as the fill lays it out: whole lines and characters a line at its
// size; a comb's cells. Hidden widgets are flagged, and the hidden ones no script would show are
// helpers.
TEST(ExtractFieldDetails, TellsRoomAndHelpers) {
  testutil::TempDir dir;
  PDFFixture fx;
  int p = fx.AddPage();
  auto lines = fx.AddTextField(p, "lines", {72, 700, 272, 760});
  lines.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 12));
  lines.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
  auto line = fx.AddTextField(p, "line", {72, 650, 272, 670});
  line.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
  auto comb = fx.AddTextField(p, "comb", {72, 600, 172, 620});
  comb.replaceKey("/Ff", QPDFObjectHandle::newInteger(1 << 24));
  comb.replaceKey("/MaxLen", QPDFObjectHandle::newInteger(5));
  auto helper = fx.AddTextField(p, "helper", {72, 550, 172, 570}, "-1");
  helper.replaceKey("/F", QPDFObjectHandle::newInteger(6));
  auto shownLater = fx.AddTextField(p, "total", {72, 500, 172, 520});
  shownLater.replaceKey("/F", QPDFObjectHandle::newInteger(6));
  PDFFixture::SetScripts(shownLater, {{"/V", "event.target.hidden = (this.getField(\"line\").value == \"\");"}});
  fx.AddCheckBox(p, "box", {72, 450, 84, 462});
  std::string path = fx.WriteTo(dir.path() / "form.pdf");
  auto details = pdfprocessor::ExtractFieldDetails(path);
  ASSERT_TRUE(details) << details.error().Message();
  ASSERT_EQ(details->size(), 6u);
  const auto& d = *details;
  // 60 points: 58 less the descent after a first baseline 10 * ascent below the top, 11.5 apart.
  EXPECT_EQ(d[0].RoomLines, 5);
  ASSERT_TRUE(d[0].RoomChars);
  EXPECT_GT(*d[0].RoomChars, 30);  // 196 points of Helvetica at 10 points, about 5 a letter
  EXPECT_LT(*d[0].RoomChars, 45);
  EXPECT_EQ(d[1].RoomLines, 1);
  EXPECT_EQ(d[1].RoomChars, d[0].RoomChars);
  EXPECT_EQ(d[2].RoomChars, 5);
  EXPECT_FALSE(d[5].RoomLines);
  EXPECT_TRUE(d[3].Info.Hidden && d[3].Helper);
  EXPECT_TRUE(d[4].Info.Hidden);
  EXPECT_FALSE(d[4].Helper);
  for (size_t i : {0, 1, 2, 5}) EXPECT_FALSE(d[i].Info.Hidden || d[i].Helper) << i;
}
