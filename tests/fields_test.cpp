#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <set>
#include <sstream>
#include <thread>

#include "handlers/handlers.h"
#include "pdfprocessor/pdfprocessor.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace {

using pdfprocessor::ExtractFormFields;
using pdfprocessor::FormFieldInfo;
using testutil::PDFFixture;

struct Expected {
  std::string name;
  std::string type;
  double x, y, w, h;
  int page;
};

void expectFields(const std::vector<FormFieldInfo>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("field " + std::to_string(i));
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].Type, want[i].type);
    EXPECT_EQ(got[i].PosX, want[i].x);
    EXPECT_EQ(got[i].PosY, want[i].y);
    EXPECT_EQ(got[i].Width, want[i].w);
    EXPECT_EQ(got[i].Height, want[i].h);
    EXPECT_EQ(got[i].Page, want[i].page);
  }
}

// One document holding every naming, typing and rectangle rule, over three pages.
std::string buildRulesDocument(const testutil::TempDir& dir) {
  PDFFixture pdf;
  int p1 = pdf.AddPage(), p2 = pdf.AddPage(), p3 = pdf.AddPage();
  pdf.AddTextField(p1, "name", {100, 700, 300, 720.5});
  // Two widgets on page 1, one on page 3: once per page.
  pdf.AddTextFieldWidgets("multi", {{p1, {10, 10, 20, 20}}, {p1, {30, 10, 40, 20}}, {p3, {50, 60, 70, 80}}});
  auto box = pdf.AddCheckBox(p1, "ignored", {72, 650, 84, 662}, "On");
  box.replaceKey("/T", QPDFObjectHandle::newName("/boxName"));
  // The same unnamed widget listed twice: kept once, but its second listing uses up a number.
  auto twice = pdf.AddUnnamedWidget(p1, {1, 2, 3, 4});
  pdf.AddAnnotation(p1, twice, false);
  pdf.AddUnnamedWidget(p1, {5, 6, 7, 8}, "");
  auto link = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Link /Rect [0 0 1 1] >>");
  pdf.AddAnnotation(p1, link, false);

  pdf.AddButtonGroup(
      "color",
      {{p2, {100, 500, 112, 512}, "Red"}, {p2, {120, 500, 132, 512}, "Green"}, {p2, {140, 500, 152, 512}, "Blue"}});
  auto indirectRect = pdf.AddTextField(p2, "indirectRect", {1, 1, 2, 2});
  indirectRect.replaceKey("/Rect", pdf.Doc().makeIndirectObject(PDFFixture::RectObject({1, 1, 2, 2})));
  auto fiveNumbers = pdf.AddTextField(p2, "fiveNumbers", {1, 1, 2, 2});
  fiveNumbers.replaceKey("/Rect", QPDFObjectHandle::parse("[1 2 3 4 5]"));
  auto oddItems = pdf.AddTextField(p2, "oddItems", {1, 1, 2, 2});
  oddItems.replaceKey("/Rect", QPDFObjectHandle::parse("[(a) 2 /b 4.5]"));
  // Reals too large for a double count as 0 rather than infinity.
  auto hugeItems = pdf.AddTextField(p2, "hugeItems", {1, 1, 2, 2});
  const std::string huge = "1" + std::string(400, '0') + ".0";
  hugeItems.replaceKey("/Rect", QPDFObjectHandle::parse(fmt::format("[{0} 2 {0} 4]", huge)));
  pdf.AddTextField(p2, "swapped", {100, 700, 50, 720});
  auto choice = pdf.AddUnnamedWidget(p2, {9, 9, 19, 19}, "/Ch");
  choice.replaceKey("/T", QPDFObjectHandle::newUnicodeString("choice"));
  auto sig = pdf.AddUnnamedWidget(p2, {9, 29, 19, 39}, "/Sig");
  sig.replaceKey("/T", QPDFObjectHandle::newUnicodeString("sig"));
  auto other = pdf.AddUnnamedWidget(p2, {9, 49, 19, 59}, "/Zz");
  other.replaceKey("/T", QPDFObjectHandle::newUnicodeString("other"));
  // A kid of a nameless node under a named choice field: the name and the type come from the top.
  auto top = pdf.Doc().makeIndirectObject(QPDFObjectHandle::parse("<< /FT /Ch /T (list) >>"));
  auto middle = pdf.Doc().makeIndirectObject(QPDFObjectHandle::newDictionary());
  middle.replaceKey("/Parent", top);
  auto kid = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /Rect [1 1 5 5] >>");
  kid.replaceKey("/Parent", middle);
  pdf.AddAnnotation(p3, kid, false);
  pdf.AddField(top);
  // Non-Latin partial name in a hexadecimal UTF-16 string.
  auto cyr = pdf.AddTextField(p3, "x", {0, 0, 10, 10});
  cyr.replaceKey("/T", QPDFObjectHandle::parse("<FEFF0418043C044F>"));
  return pdf.WriteTo(dir.path() / "rules.pdf");
}

TEST(ExtractFormFields, FollowsNameTypeAndRectangleRules) {
  testutil::TempDir dir;
  auto got = ExtractFormFields(buildRulesDocument(dir));
  ASSERT_TRUE(got) << got.error().Message();
  expectFields(*got, {
                         {"name", "text", 100, 700, 200, 20.5, 1},
                         {"multi", "text", 10, 10, 10, 10, 1},
                         {"boxName", "button", 72, 650, 12, 12, 1},
                         {"__unnamed_1", "text", 1, 2, 2, 2, 1},
                         {"__unnamed_3", "text", 5, 6, 2, 2, 1},
                         {"__unnamed_4", "button", 100, 500, 12, 12, 2},
                         {"__unnamed_5", "button", 120, 500, 12, 12, 2},
                         {"__unnamed_6", "button", 140, 500, 12, 12, 2},
                         {"indirectRect", "text", 0, 0, 0, 0, 2},
                         {"fiveNumbers", "text", 0, 0, 0, 0, 2},
                         {"oddItems", "text", 0, 2, 0, 2.5, 2},
                         {"hugeItems", "text", 0, 2, 0, 2, 2},
                         {"swapped", "text", 100, 700, -50, 20, 2},
                         {"choice", "choice", 9, 9, 10, 10, 2},
                         {"sig", "signature", 9, 29, 10, 10, 2},
                         {"other", "text", 9, 49, 10, 10, 2},
                         {"multi", "text", 50, 60, 20, 20, 3},
                         {"list", "choice", 1, 1, 4, 4, 3},
                         {"Имя", "text", 0, 0, 10, 10, 3},
                     });
  std::set<std::string> idents;
  for (const auto& f : *got) {
    EXPECT_TRUE(f.Ident.ends_with(" 0 R")) << f.Ident;
    idents.insert(f.Ident);
  }
  EXPECT_EQ(idents.size(), got->size());
}

TEST(ExtractFormFields, AcceptsDirectAcroForm) {
  testutil::TempDir dir;
  PDFFixture pdf;
  pdf.options.directAcroForm = true;
  pdf.AddTextField(pdf.AddPage(), "a", {1, 2, 3, 4});
  auto got = ExtractFormFields(pdf.WriteTo(dir.path() / "direct.pdf"));
  ASSERT_TRUE(got) << got.error().Message();
  expectFields(*got, {{"a", "text", 1, 2, 2, 2, 1}});
}

TEST(ExtractFormFields, ReportsEachFailure) {
  struct Case {
    std::string label;
    std::function<void(PDFFixture&)> build;  // null: the file is not written at all
    std::string message;                     // exact, or a prefix when it ends in ": "
    // Whether the document has no form at all (so its pages are searched for one), rather
    // than one that cannot be read.
    bool noForm = false;
  };
  auto withoutAcroForm = [](PDFFixture& pdf) { pdf.options.acroForm = false; };
  std::vector<Case> cases = {
      {"missing file", nullptr, "opening PDF: "},
      {"no AcroForm", withoutAcroForm, "getting form fields array: no AcroForm in PDF catalog", true},
      {"AcroForm of another kind",
       [&](PDFFixture& pdf) {
         withoutAcroForm(pdf);
         pdf.Doc().getRoot().replaceKey("/AcroForm", QPDFObjectHandle::newInteger(7));
       },
       "getting form fields array: AcroForm is not an indirect reference"},
      {"AcroForm pointing at a number",
       [&](PDFFixture& pdf) {
         withoutAcroForm(pdf);
         pdf.Doc().getRoot().replaceKey("/AcroForm", pdf.Doc().makeIndirectObject(QPDFObjectHandle::newInteger(7)));
       },
       "getting form fields array: dereferencing AcroForm: "},
      {"no Fields", [](PDFFixture& pdf) { pdf.options.fieldsEntry = false; },
       "getting form fields array: no Fields array in AcroForm", true},
      {"Fields of another kind",
       [&](PDFFixture& pdf) {
         withoutAcroForm(pdf);
         pdf.Doc().getRoot().replaceKey("/AcroForm",
                                        pdf.Doc().makeIndirectObject(QPDFObjectHandle::parse("<< /Fields (none) >>")));
       },
       "getting form fields array: dereferencing Fields array: "},
      {"fields on no page",
       [](PDFFixture& pdf) {
         pdf.AddField(pdf.Doc().makeIndirectObject(QPDFObjectHandle::parse("<< /FT /Tx /T (a) >>")));
       },
       "no form fields found in PDF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::TempDir dir;
    std::string path = (dir.path() / "case.pdf").string();
    if (c.build) {
      PDFFixture pdf;
      pdf.AddText(pdf.AddPage(), 72, 700, "No widgets here");
      c.build(pdf);
      pdf.WriteTo(path);
    }
    auto got = ExtractFormFields(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(pdfprocessor::IsNoFormFields(got.error()), c.noForm);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
      ASSERT_NE(got.error().Cause(), nullptr);
    } else {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

TEST(ExtractFormFields, RejectsBytesThatAreNoPDF) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "x.pdf", "this is not a PDF at all");
  auto got = ExtractFormFields((dir.path() / "x.pdf").string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("reading PDF: ")) << got.error().Message();
}

TEST(ExtractFormFields, ConcurrentCallsReturnTheSameList) {
  testutil::TempDir dir;
  std::string path = buildRulesDocument(dir);
  auto reference = ExtractFormFields(path);
  ASSERT_TRUE(reference);
  std::vector<std::vector<FormFieldInfo>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r, &path] {
      for (int i = 0; i < 5; ++i) r = ExtractFormFields(path).value_or(std::vector<FormFieldInfo>{});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), reference->size());
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].Name, (*reference)[i].Name);
      EXPECT_EQ(r[i].Ident, (*reference)[i].Ident);
    }
  }
}

// The command-line listing writes each number with the shortest digits that read back exactly, in
// plain notation from 1e-6 up, as Go's JSON encoder does.
TEST(FieldsCommand, WritesShortestPlainNumbers) {
  struct Case {
    std::string rect;
    std::string numbers;  // "pos_x":...,"height":...
  };
  const std::vector<Case> cases = {
      {"[316.309 759.858 326.638 770.239]",
       R"("pos_x":316.309,"pos_y":759.858,"width":10.32899999999995,"height":10.381000000000085)"},
      {"[0.00005 -3 612 0.0000001]", R"("pos_x":0.00005,"pos_y":-3,"width":611.99995,"height":3.0000001)"},
      {"[0.0000001 0 0.0000002 -0.00001]", R"("pos_x":1e-7,"pos_y":0,"width":1e-7,"height":-0.00001)"},
  };
  testutil::TempDir dir;
  PDFFixture pdf;
  int p = pdf.AddPage();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto w = pdf.AddTextField(p, fmt::format("f{}", i), {1, 2, 3, 4});
    w.replaceKey("/Rect", QPDFObjectHandle::parse(cases[i].rect));
  }
  std::string path = pdf.WriteTo(dir.path() / "numbers.pdf");
  auto fields = ExtractFormFields(path);
  ASSERT_TRUE(fields) << fields.error().Message();
  testing::internal::CaptureStdout();
  int rc = handlers::RunFieldsCommand(path);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  std::string want;
  for (size_t i = 0; i < cases.size(); ++i) {
    want += fmt::format(R"({{"name":"f{}","type":"text",{},"page":1,"ident":"{}"}})"
                        "\n",
                        i, cases[i].numbers, (*fields)[i].Ident);
  }
  EXPECT_EQ(out, want);
}

// The manifest's widget column counts every widget annotation; extraction keeps a name once per
// page, so the two agree where no page shows a partial name on two widgets.
std::map<std::string, int> manifestWidgets() {
  std::map<std::string, int> out;
  std::ifstream in(testutil::CorpusDir() / "manifest.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    if (cols.size() > 6) out[cols[0]] = std::stoi(cols[6]);
  }
  return out;
}

TEST(ExtractFormFields, CorpusFormsAllExtract) {
  auto files = testutil::CorpusPDFs();
  if (files.empty()) GTEST_SKIP() << "no corpus of real forms found";
  auto manifest = manifestWidgets();
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto got = ExtractFormFields(file.string());
    ASSERT_TRUE(got) << got.error().Message();

    // Widget annotations, and whether a page shows one partial name on two non-button widgets,
    // counted independently through qpdf's field model.
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(file.c_str());
    QPDFAcroFormDocumentHelper form(pdf);
    int widgets = 0;
    bool nameRepeats = false;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      std::set<std::string> names;
      for (auto& w : form.getWidgetAnnotationsForPage(page)) {
        ++widgets;
        auto field = form.getFieldForAnnotation(w);
        if (field.getFieldType() == "/Btn") continue;
        std::string name = field.getFullyQualifiedName();
        name = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
        nameRepeats = nameRepeats || !names.insert(name).second;
      }
    }
    ASSERT_TRUE(manifest.contains(file.filename().string()));
    EXPECT_EQ(widgets, manifest[file.filename().string()]);
    if (nameRepeats) {
      EXPECT_LT(static_cast<int>(got->size()), widgets);
    } else {
      EXPECT_EQ(static_cast<int>(got->size()), widgets);
    }
    std::set<std::pair<int, std::string>> perPage;
    for (const auto& f : *got) {
      EXPECT_TRUE(perPage.insert({f.Page, f.Name}).second) << f.Name << " twice on page " << f.Page;
    }
  }
}

TEST(ExtractFieldDetails, EveryWidgetWithItsPageAndItsPartOfTheDrawnPage) {
  testutil::TempDir dir;
  testutil::PDFFixture pdf;
  int upright = pdf.AddPage();
  int turned = pdf.AddPage();
  pdf.Page(turned).replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
  pdf.AddTextField(upright, "name", {100, 700, 200, 720});
  // One field shown in two places, and a rectangle stored with its corners swapped.
  pdf.AddTextFieldWidgets("total", {{upright, {306, 0, 612, 396}}, {turned, {200, 720, 100, 700}}});
  auto details = pdfprocessor::ExtractFieldDetails(pdf.WriteTo(dir.path() / "form.pdf"));
  ASSERT_TRUE(details) << details.error().Message();
  std::map<std::string, std::vector<pdfprocessor::FieldDetail::Place>> places;
  for (const auto& d : *details) {
    for (const auto& w : d.Widgets) places[d.FullyQualifiedName].push_back(w);
  }
  ASSERT_EQ(places["name"].size(), 1u);
  ASSERT_EQ(places["total"].size(), 2u);
  auto near = [](std::array<double, 4> got, std::array<double, 4> want) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
  };
  EXPECT_EQ(places["name"][0].Page, upright);
  near(places["name"][0].View, {100.0 / 612, 72.0 / 792, 200.0 / 612, 92.0 / 792});
  near(places["total"][0].View, {0.5, 0.5, 1, 1});
  // A page turned a quarter clockwise: its top-left corner goes to the top right.
  EXPECT_EQ(places["total"][1].Page, turned);
  near(places["total"][1].Rect, {100, 700, 200, 720});
  near(places["total"][1].View, {1 - 92.0 / 792, 100.0 / 612, 1 - 72.0 / 792, 200.0 / 612});
}

}  // namespace
