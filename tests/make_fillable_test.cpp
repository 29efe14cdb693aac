/*
 * Turns a small printed form into a fillable copy and reads the result back to check its fields,
 * text, bytes and refusals. Most tests share two things: a helper that draws the flat pages, and a
 * fixed list of places on them that stands in for the findings of detection. MakeFillableCopy
 * comes first; its output is then read with ExtractFormFields and ExtractFieldDetails, opened with
 * qpdf, filled, or corrected with EditFillableCopy. The last test turns boxes given in view
 * coordinates back into page rectangles. Every test works in a temporary directory of its own, and
 * the qpdf and pdftotext programs must be installed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <string>
#include <tuple>
#include <vector>

#include "base/field_types.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace {

using pdfprocessor::DetectedField;
using testutil::PDFFixture;
using Kind = DetectedField::Kind;

// A printed form of two pages: a caption with a ruled line, a tall box, a comb, a check square,
// two circles and a signature line on the second page; no AcroForm.
std::string writeFlatForm(const std::filesystem::path& path, bool withLink = false) {
  PDFFixture pdf;
  // MakeFillableCopy refuses a file that has fields of its own, so the source must be made without
  // a form.
  pdf.options.acroForm = false;
  int p1 = pdf.AddPage();
  pdf.AddText(p1, 72, 705, "Name:");
  // The line runs from x 120 to 400 at height 700; the first rectangle of kFound stands on it, 16
  // points high.
  pdf.AddDrawing(p1, "120 700 m 400 700 l S");
  // The re operator takes a corner, a width and a height, while kFound holds two corners: "72 560
  // 300 100" is the box {72, 560, 372, 660}.
  pdf.AddDrawing(p1, "72 560 300 100 re S 72 500 100 20 re S 330 650 10 10 re S");
  if (withLink) {
    // An annotation that is no form field, there to show that the copy keeps what the page already
    // had.
    auto link = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] >>");
    pdf.AddAnnotation(p1, link, false);
  }
  int p2 = pdf.AddPage();
  pdf.AddText(p2, 72, 105, "Signature");
  pdf.AddDrawing(p2, "140 100 m 400 100 l S");
  return pdf.WriteTo(path);
}

// Each entry gives kind, page from 1, rectangle as left, bottom, right, top, then multiline, comb,
// the number of comb cells, and the rectangles of radio options. The position in the list decides
// the name: the entry at index n becomes detected_n+1. The six entries come back as seven when
// extracted, because the radio group counts once per option.
const std::vector<DetectedField> kFound = {
    {Kind::Text, 1, {120, 700, 400, 716}, false, false, 0, {}},
    {Kind::Text, 1, {72, 560, 372, 660}, true, false, 0, {}},
    {Kind::Text, 1, {72, 500, 172, 520}, false, true, 5, {}},
    {Kind::CheckBox, 1, {330, 650, 340, 660}, false, false, 0, {}},
    {Kind::Radio, 1, {72, 450, 112, 460}, false, false, 0, {{72, 450, 82, 460}, {102, 450, 112, 460}}},
    {Kind::Signature, 2, {140, 100, 400, 120}, false, false, 0, {}},
};

// The dash sends the text to standard output, and -layout keeps the spacing of the page. A failure
// is recorded but does not stop the caller, which then goes on with whatever text arrived.
std::string pdftotext(const std::string& path) {
  std::string out;
  EXPECT_EQ(testutil::RunCommand({"pdftotext", "-layout", path, "-"}, &out), 0);
  return out;
}

TEST(MakeFillableCopy, WritesOneRealFieldPerPlaceInOrder) {
  testutil::TempDir dir;
  // With the link annotation, which the end of this test looks for.
  std::string src = writeFlatForm(dir.path() / "flat.pdf", true);
  std::string dst = (dir.path() / "copy.pdf").string();
  ASSERT_TRUE(pdfprocessor::MakeFillableCopy(src, dst, kFound));
  std::string checked;
  // qpdf exits with a status other than 0 for warnings as well as errors, so even a file it could
  // mend fails here.
  EXPECT_EQ(testutil::RunCommand({"qpdf", "--check", dst}, &checked), 0) << checked;
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  auto fields = pdfprocessor::ExtractFormFields(dst);
  ASSERT_TRUE(fields) << fields.error().Message();
  struct Want {
    std::string name, type;
    int page;
    std::array<double, 4> rect;
  };
  // The names jump from detected_4 to detected_6 because the radio group itself took number 5;
  // extraction lists its two options and not the group.
  const std::vector<Want> want = {
      {"detected_1", "text", 1, {120, 700, 400, 716}},
      {"detected_2", "text", 1, {72, 560, 372, 660}},
      {"detected_3", "text", 1, {72, 500, 172, 520}},
      {"detected_4", "button", 1, {330, 650, 340, 660}},
      // The options of a group are nameless kids, as extraction names any.
      {"__unnamed_1", "button", 1, {72, 450, 82, 460}},
      {"__unnamed_2", "button", 1, {102, 450, 112, 460}},
      {"detected_6", "signature", 2, {140, 100, 400, 120}},
  };
  // Has to stop the test on a mismatch, since the loop indexes both lists.
  ASSERT_EQ(fields->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& f = (*fields)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(f.Name, want[i].name);
    EXPECT_EQ(f.Type, want[i].type);
    EXPECT_EQ(f.Page, want[i].page);
    // Extraction gives a corner and a size, so the far corner is added up: 120 + 280 = 400. The
    // coordinates are whole numbers, which a double holds exactly, so plain equality works.
    EXPECT_EQ((std::array<double, 4>{f.PosX, f.PosY, f.PosX + f.Width, f.PosY + f.Height}), want[i].rect);
    EXPECT_FALSE(f.Hidden);
  }

  // The details come in the same order as the fields passed in, so one index serves both lists.
  auto details = pdfprocessor::ExtractFieldDetails(dst, *fields);
  ASSERT_TRUE(details) << details.error().Message();
  struct WantDetail {
    std::string kind;
    bool multiline, comb;
    std::optional<int> maxLen;
    std::string onState;
  };
  // A check box is switched on by the state "Yes", while the options of a group are numbered from
  // 1. Only the comb has a maximum length, its 5 cells.
  const std::vector<WantDetail> wantDetails = {
      {"text", false, false, std::nullopt, ""},
      {"text", true, false, std::nullopt, ""},
      {"text", false, true, 5, ""},
      {"checkbox", false, false, std::nullopt, "Yes"},
      {"radio", false, false, std::nullopt, "1"},
      {"radio", false, false, std::nullopt, "2"},
      {"signature", false, false, std::nullopt, ""},
  };
  ASSERT_EQ(details->size(), wantDetails.size());
  for (size_t i = 0; i < wantDetails.size(); ++i) {
    const auto& d = (*details)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(d.Kind, wantDetails[i].kind);
    EXPECT_EQ(d.Multiline, wantDetails[i].multiline);
    EXPECT_EQ(d.Comb, wantDetails[i].comb);
    EXPECT_EQ(d.MaxLen, wantDetails[i].maxLen);
    EXPECT_EQ(d.OnState, wantDetails[i].onState);
    EXPECT_TRUE(d.Detected);
    // Both options carry the full name of their group: index 4 gives 4 + 1 = 5 and index 5 gives
    // 5, after which index 6 gives 6.
    EXPECT_EQ(d.FullyQualifiedName, fmt::format("detected_{}", i < 5 ? i + 1 : i));
  }

  // The page's own annotation stays; the copy's widgets know their page and are printed.
  QPDF copy;
  // Opened directly with qpdf, because the extraction results do not show annotation flags, page
  // references or form defaults.
  copy.processFile(dst.c_str());
  QPDFObjectHandle page = copy.getAllPages()[0];
  auto annots = page.getKey("/Annots");
  ASSERT_TRUE(annots.isArray());
  EXPECT_EQ(annots.getArrayItem(0).getKey("/Subtype").getName(), "/Link");
  // Starts at 1 because the link keeps the first place and the new widgets are appended after it.
  for (int i = 1; i < annots.getArrayNItems(); ++i) {
    auto w = annots.getArrayItem(i);
    // In the PDF standard 4 is the Print bit alone, so a widget with the Hidden bit set would fail
    // too.
    EXPECT_EQ(w.getKey("/F").getIntValue(), 4);
    // Comparing object numbers proves that /P refers to this very page object and not to a copy of
    // it.
    EXPECT_EQ(w.getKey("/P").getObjGen(), page.getObjGen());
  }
  auto form = copy.getRoot().getKey("/AcroForm");
  // Size 0 lets the viewer fit the text to the field. The font name in this string is looked up in
  // /DR, so the entry for it checked below has to exist.
  EXPECT_EQ(form.getKey("/DA").getUTF8Value(), "/Helv 0 Tf 0 g");
  EXPECT_TRUE(form.getKey("/DR").getKey("/Font").getKey("/Helv").isDictionary());
  EXPECT_TRUE(form.getKey("/DR").getKey("/Font").getKey("/ZaDb").isDictionary());
}

// The two copies differ only in path and moment of writing, so a timestamp, a random file ID or
// the output's name inside the file would break this.
TEST(MakeFillableCopy, SameBytesEveryTime) {
  testutil::TempDir dir;
  std::string src = writeFlatForm(dir.path() / "flat.pdf");
  std::string a = (dir.path() / "a.pdf").string(), b = (dir.path() / "b.pdf").string();
  ASSERT_TRUE(pdfprocessor::MakeFillableCopy(src, a, kFound));
  ASSERT_TRUE(pdfprocessor::MakeFillableCopy(src, b, kFound));
  EXPECT_EQ(testutil::ReadFile(a), testutil::ReadFile(b));
}

// The copy's text is its original's: what the tool gave while its fields were found is read for
// the copy's first Markdown, once, and the copy appends to the original's bytes.
TEST(MakeFillableCopy, FirstMarkdownReadsTheTextTheFindingRead) {
  testutil::TempDir dir;
  std::string src = writeFlatForm(dir.path() / "flat.pdf");
  std::string dst = (dir.path() / "copy.pdf").string();
  // Gets the path of the copy before the copy exists: the text read here is kept for that path.
  // The places found only have to be non-empty, as the copy is made from kFound.
  auto found = pdfcontent::DetectPageFields(src, dst);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_FALSE(found->empty());
  ASSERT_TRUE(pdfprocessor::MakeFillableCopy(src, dst, kFound));
  // A result of 0 means that the copy begins with every byte of the original, unchanged.
  EXPECT_EQ(testutil::ReadFile(dst).compare(0, testutil::ReadFile(src).size(), testutil::ReadFile(src)), 0);
  std::string fresh = (dir.path() / "fresh.pdf").string();
  // The same bytes under another path, for which no text was kept, so its Markdown has to come
  // from the tool.
  std::filesystem::copy_file(dst, fresh);

  // With the tool's output bounded to nothing, only the kept text can give a Markdown.
  pdfcontent::ToolSettings saved = pdfcontent::Tools();
  pdfcontent::ToolSettings starved = saved;
  starved.PdftotextMaxOutputBytes = 1;
  pdfcontent::ConfigureTools(starved);
  // The order matters: the first call uses up the kept text, and the second has to run the tool,
  // whose output limit makes it fail.
  auto first = pdfcontent::ExtractDocumentContent(dst);
  auto again = pdfcontent::ExtractDocumentContent(dst);
  pdfcontent::ConfigureTools(saved);
  ASSERT_TRUE(first.Markdown) << first.Markdown.error().Message();
  EXPECT_FALSE(again.Markdown) << "the kept text is read once";

  auto read = pdfcontent::ExtractDocumentContent(fresh);
  ASSERT_TRUE(read.Markdown) << read.Markdown.error().Message();
  // The kept text must lead to the same Markdown as a fresh reading of the same bytes.
  EXPECT_EQ(*first.Markdown, *read.Markdown);
  EXPECT_NE(first.Markdown->find("[F0]"), std::string::npos);
}

// A file qpdf has to mend while reading (here its cross-reference section is not where the
// trailer says) is not appended to but rewritten whole, so that the copy is sound.
TEST(MakeFillableCopy, AMendedFileIsRewrittenWhole) {
  testutil::TempDir dir;
  std::string sound = testutil::ReadFile(writeFlatForm(dir.path() / "flat.pdf"));
  // Searches from the end, as the last startxref is the one a reader follows.
  size_t at = sound.rfind("startxref");
  ASSERT_NE(at, std::string::npos);
  // Only the pointer to the cross-reference section is spoiled; the objects before it stay whole,
  // so qpdf can rebuild the table by scanning for them.
  std::string damaged = sound.substr(0, at) + "startxref\n12345\n%%EOF\n";
  std::string src = (dir.path() / "damaged.pdf").string();
  testutil::WriteFile(src, damaged);
  std::string dst = (dir.path() / "copy.pdf").string();
  ASSERT_TRUE(pdfprocessor::MakeFillableCopy(src, dst, kFound));
  std::string copy = testutil::ReadFile(dst);
  // Here the copy must not begin with the source's bytes, the opposite of the check on a sound
  // file.
  EXPECT_NE(copy.compare(0, damaged.size(), damaged), 0);
  std::string out;
  EXPECT_EQ(testutil::RunCommand({"qpdf", "--check", dst}, &out), 0) << out;
  auto fields = pdfprocessor::ExtractFormFields(dst);
  ASSERT_TRUE(fields) << fields.error().Message();
  // Seven as from a sound source: mending loses no field.
  EXPECT_EQ(fields->size(), 7u);
}

TEST(MakeFillableCopy, FilledCopyShowsTheAnswers) {
  testutil::TempDir dir;
  std::string src = writeFlatForm(dir.path() / "flat.pdf");
  std::string dst = (dir.path() / "copy.pdf").string();
  ASSERT_TRUE(pdfprocessor::MakeFillableCopy(src, dst, kFound));
  auto fields = pdfprocessor::ExtractFormFields(dst);
  ASSERT_TRUE(fields) << fields.error().Message();
  // Builds an answer from an extracted entry, carrying over its name, place, page and Ident, so
  // that it points at exactly that widget. The index is the one in the extracted list, where 3 is
  // the check box and 5 the second radio option.
  auto answer = [&](size_t i, std::string type, std::string value) {
    const auto& f = (*fields)[i];
    pdfprocessor::FillField ff{f.Name,  std::move(type), std::move(value), f.PosX, f.PosY,
                               f.Width, f.Height,        f.Page,           f.Ident};
    return ff;
  };
  // Makes a new list for each of the two rounds. The first radio option and the signature get no
  // answer.
  auto fill = [&] {
    return std::vector<pdfprocessor::FillField>{
        answer(0, "text", "Ada Lovelace"), answer(1, "text", "Two lines\nof notes"), answer(2, "text", "12345"),
        answer(3, "button", std::string(base::kCheckedValue)), answer(5, "radio", std::string(base::kCheckedValue))};
  };
  // Both ways of filling must show the same text; only the unflattened file still has a form whose
  // values can be read.
  for (bool flatten : {false, true}) {
    SCOPED_TRACE(flatten);
    auto filled = pdfprocessor::FillPDF(dst, fill(), {.Flatten = flatten});
    ASSERT_TRUE(filled) << filled.error().Message();
    std::string out = (dir.path() / (flatten ? "flat-filled.pdf" : "filled.pdf")).string();
    testutil::WriteFile(out, *filled);
    std::string checked;
    EXPECT_EQ(testutil::RunCommand({"qpdf", "--check", out}, &checked), 0) << checked;
    std::string shown = out;
    if (!flatten) {
      // The answers live in a real form: its values, and appearances any viewer draws.
      QPDF doc;
      doc.processFile(out.c_str());
      auto list = doc.getRoot().getKey("/AcroForm").getKey("/Fields");
      // Six and not seven: in the form's own list the radio group is one field, with its options
      // as kids.
      ASSERT_EQ(list.getArrayNItems(), 6);
      EXPECT_EQ(list.getArrayItem(0).getKey("/V").getUTF8Value(), "Ada Lovelace");
      EXPECT_EQ(list.getArrayItem(3).getKey("/V").getName(), "/Yes");
      // The group at index 4 holds the on state of the chosen option, "2" for the second.
      EXPECT_EQ(list.getArrayItem(4).getKey("/V").getName(), "/2");
      shown = (dir.path() / "shown.pdf").string();
      // Draws the widgets' appearances into the page, where pdftotext finds them. A value without
      // an appearance would not show up in the text.
      ASSERT_EQ(testutil::RunCommand({"qpdf", "--flatten-annotations=all", out, shown}), 0);
    }
    std::string text = pdftotext(shown);
    // The five digits come out with gaps because a comb sets each in a cell of its own, here 100 /
    // 5 = 20 points wide.
    for (const char* want : {"Ada Lovelace", "Two lines", "of notes", "1 2 3 4 5"}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
    }
  }
}

TEST(MakeFillableCopy, Refusals) {
  testutil::TempDir dir;
  PDFFixture fillable;
  fillable.AddTextField(fillable.AddPage(), "name", {100, 100, 200, 120});
  std::string own = fillable.WriteTo(dir.path() / "own.pdf");
  std::string flat = writeFlatForm(dir.path() / "flat.pdf");
  struct Case {
    std::string name, src;
    std::vector<DetectedField> fields;
    // Read without a test below, so every row has to set it.
    std::optional<base::ErrorKind> kind;
  };
  const Case cases[] = {
      {"fields of its own", own, kFound, base::ErrorKind::Conflict},
      {"page beyond the last", flat, {{Kind::Text, 3, {1, 1, 50, 20}, false, false, 0, {}}}, base::ErrorKind::Invalid},
      {"no such file", (dir.path() / "missing.pdf").string(), kFound, base::ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share this path, which works because a refusal must leave no file there.
    std::string dst = (dir.path() / "out.pdf").string();
    auto st = pdfprocessor::MakeFillableCopy(c.src, dst, c.fields);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), *c.kind);
    EXPECT_FALSE(std::filesystem::exists(dst));
  }
}

}  // namespace

namespace {

// A copy corrected by a person: removed widgets hidden (one option of a radio group among them),
// added fields after every other one whatever their page, the found ones unmoved.
TEST(EditFillableCopy, HidesRemovedWidgetsAndListsAddedFieldsLast) {
  testutil::TempDir dir;
  std::string src = writeFlatForm(dir.path() / "flat.pdf");
  std::string copy = (dir.path() / "copy.pdf").string();
  ASSERT_TRUE(pdfprocessor::MakeFillableCopy(src, copy, kFound));
  auto base = pdfprocessor::ExtractFormFields(copy);
  ASSERT_TRUE(base.has_value());
  ASSERT_EQ(base->size(), 7u);  // the radio group's two options are two entries
  // Widgets are chosen by Ident, not by name: index 1 is the tall box, and index 5 the second
  // option of the radio group, whose first option must stay visible.
  const std::vector<std::string> hide = {(*base)[1].Ident, (*base)[5].Ident};
  // The first added field is on page 1 on purpose: ordered by page, it would come before the
  // signature on page 2 and shift the numbers of existing fields.
  const std::vector<DetectedField> added = {
      {Kind::Text, 1, {72, 300, 200, 316}, false, false, 0, {}},
      {Kind::CheckBox, 2, {72, 200, 82, 210}, false, false, 0, {}},
  };
  std::string edited = (dir.path() / "edited.pdf").string();
  ASSERT_TRUE(pdfprocessor::EditFillableCopy(copy, edited, hide, added));

  auto fields = pdfprocessor::ExtractFormFields(edited);
  ASSERT_TRUE(fields.has_value());
  // 7 + 2: hidden widgets stay in the list, so fields keep their index and a reference such as
  // [F3] still means the same field.
  ASSERT_EQ(fields->size(), 9u);
  for (size_t i = 0; i < base->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& was = (*base)[i];
    const auto& now = (*fields)[i];
    EXPECT_EQ(now.Name, was.Name);
    EXPECT_EQ(now.Page, was.Page);
    EXPECT_EQ(std::make_tuple(now.PosX, now.PosY, now.Width, now.Height),
              std::make_tuple(was.PosX, was.PosY, was.Width, was.Height));
    // Of the found entries, exactly the two chosen ones are hidden; the group's other option is
    // not.
    EXPECT_EQ(now.Hidden, i == 1 || i == 5);
  }
  // Page 1's added field comes after page 2's signature; the names go on from the found ones.
  EXPECT_EQ((*fields)[7].Name, "detected_7");
  EXPECT_EQ((*fields)[7].Page, 1);
  EXPECT_EQ((*fields)[7].Type, base::kFieldText);
  EXPECT_EQ((*fields)[8].Name, "detected_8");
  EXPECT_EQ((*fields)[8].Page, 2);
  EXPECT_EQ((*fields)[8].Type, base::kFieldButton);
  auto details = pdfprocessor::ExtractFieldDetails(edited, *fields);
  ASSERT_TRUE(details.has_value());
  // A hidden widget is reported as a helper, while its untouched neighbour is not.
  EXPECT_TRUE((*details)[1].Helper);
  EXPECT_FALSE((*details)[2].Helper);
  EXPECT_TRUE((*details)[7].Detected);
  EXPECT_EQ((*details)[8].Kind, "checkbox");

  // The same edits give the same bytes, and the file is sound.
  std::string again = (dir.path() / "again.pdf").string();
  // Starts again from the same copy, which the first edit left as it was because it wrote to
  // another path.
  ASSERT_TRUE(pdfprocessor::EditFillableCopy(copy, again, hide, added));
  EXPECT_EQ(testutil::ReadFile(again), testutil::ReadFile(edited));
  std::string checked;
  EXPECT_EQ(testutil::RunCommand({"qpdf", "--check", edited}, &checked), 0) << checked;
  // A reference that names no widget is refused, and nothing is written.
  std::string bad = (dir.path() / "bad.pdf").string();
  EXPECT_FALSE(pdfprocessor::EditFillableCopy(copy, bad, {"9999 0 R"}, {}));
  EXPECT_FALSE(std::filesystem::exists(bad));
}

// A box drawn on a page as the page is shown comes back as the rectangle a widget there would
// have, on pages turned every way.
TEST(PageRectOfView, UndoesTheTurnOfThePage) {
  for (int rotate : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotate);
    testutil::TempDir dir;
    PDFFixture pdf;
    int p = pdf.AddPage(612, 792);
    pdf.Page(p).replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotate));
    pdf.AddTextField(p, "name", {100, 600, 250, 620});
    std::string path = pdf.WriteTo(dir.path() / "turned.pdf");
    auto details = pdfprocessor::ExtractFieldDetails(path);
    ASSERT_TRUE(details.has_value());
    // View is the widget's place on the page as shown, after the turn; Rect is the same place in
    // the page's own coordinates. Using the extracted View as input makes this a round trip with a
    // known result.
    const auto& place = (*details)[0].Widgets.at(0);
    auto rect = pdfprocessor::PageRectOfView(path, 1, place.View);
    ASSERT_TRUE(rect.has_value()) << rect.error().Message();
    // A small tolerance, since converting to view coordinates and back can round.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*rect)[i], place.Rect[i], 1e-9) << i;
  }
  testutil::TempDir dir;
  PDFFixture pdf;
  pdf.AddPage();
  std::string path = pdf.WriteTo(dir.path() / "one.pdf");
  // Pages count from 1. The box itself is valid, so only the page number can cause the error.
  EXPECT_EQ(pdfprocessor::PageRectOfView(path, 2, {0.1, 0.1, 0.2, 0.2}).error().Message(),
            "the document has no page 2");
  // The four numbers are two corners, not a corner and a size: the left edge 0.3 lies beyond the
  // right edge 0.2. Such a box is refused and its edges are not swapped.
  EXPECT_EQ(pdfprocessor::PageRectOfView(path, 1, {0.3, 0.1, 0.2, 0.2}).error().Message(),
            "the box has no width or no height");
}

}  // namespace
