// Field labels: found on the page beside, above or inside each box, and the label a visitor sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdfcontent/pdfcontent.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace pdfcontent {
namespace {

struct Box {
  const char* name;
  testutil::PDFRect rect;
  bool checkBox = false;
};

struct Text {
  double x, y;
  const char* text;
  double size = 12;
};

struct Case {
  const char* what;
  std::vector<Text> texts;
  std::vector<Box> boxes;
  std::vector<std::string> labels;
};

// Each case is one page with its words and boxes; the labels are those of the boxes in order.
const Case kCases[] = {
    {"left on the line, each box up to the box before it",
     {{72, 705, "Name:"}, {320, 705, "Date ........"}},
     {{"a", {130, 700, 300, 720}}, {"b", {400, 700, 520, 720}}},
     {"Name", "Date"}},
    {"above in the same column, columns kept apart",
     {{72, 650, "First name", 9}, {300, 650, "Family name", 9}, {72, 560, "Unrelated far above", 9}},
     {{"a", {72, 625, 250, 645}}, {"b", {300, 625, 500, 645}}, {"c", {72, 500, 250, 520}}},
     {"First name", "Family name", ""}},
    {"inside the top of a tall box, as tax forms print them",
     {{76, 523, "1 Your first name and initial", 6}, {306, 523, "Last name", 6}},
     {{"a", {72, 500, 300, 530}}, {"b", {302, 500, 560, 530}}},
     {"1 Your first name and initial", "Last name"}},
    {"after a check box, before a text box on the same line",
     {{90, 452, "I agree"}, {200, 452, "Signed at"}},
     {{"a", {72, 450, 84, 462}, true}, {"b", {260, 447, 400, 465}}},
     {"I agree", "Signed at"}},
    {"a box with no words near it", {{72, 100, "Footer"}}, {{"a", {300, 500, 400, 520}}}, {""}},
};

TEST(InferFieldLabels, FindsTheWordsAPersonReadsForEachBox) {
  testutil::TempDir dir;
  for (const auto& c : kCases) {
    testutil::PDFFixture pdf;
    int p = pdf.AddPage();
    for (const auto& t : c.texts) pdf.AddText(p, t.x, t.y, t.text, t.size);
    std::vector<LabelTarget> targets;
    for (const auto& b : c.boxes) {
      if (b.checkBox) {
        pdf.AddCheckBox(p, b.name, b.rect);
      } else {
        pdf.AddTextField(p, b.name, b.rect);
      }
      targets.push_back({p, b.rect[0], b.rect[1], b.rect[2], b.rect[3], b.checkBox});
    }
    std::string path = pdf.WriteTo(dir.path() / "form.pdf");
    auto labels = ExtractFieldLabels(path, targets);
    ASSERT_TRUE(labels) << c.what << ": " << labels.error().Message();
    EXPECT_EQ(*labels, c.labels) << c.what;
  }
}

TEST(InferFieldLabels, LettersSetDownTheMarginAreNoLabel) {
  // "P R I N T" one letter a line beside the box, as a tax form prints it.
  std::vector<Page> pages(1);
  pages[0].Width = 612;
  pages[0].Height = 792;
  auto& block = pages[0].Flows.emplace_back().Blocks.emplace_back();
  double y = 80;
  for (const char* letter : {"P", "R", "I", "N", "T"}) {
    Line line{40, y, 46, y + 10, {{40, y, 46, y + 10, letter}}};
    block.Lines.push_back(line);
    y += 10;
  }
  auto labels = InferFieldLabels(pages, {{1, 60, 792 - 110, 200, 792 - 96, false}});
  EXPECT_EQ(labels, std::vector<std::string>{""});
}

TEST(ReadableTitle, KeepsTitlesForPeopleOnly) {
  const std::pair<const char*, const char*> rows[] = {
      {"Example of an Interactive PDF Form", "Example of an Interactive PDF Form"},
      {"2010 Form 1040", "2010 Form 1040"},
      {"广发基金管理有限公司", "广发基金管理有限公司"},
      {"Microsoft Word - Antrag auf Mitgliedschaft", "Antrag auf Mitgliedschaft"},
      {"Microsoft Word - antrag.docx", ""},
      {"C:\\forms\\antrag", ""},
      {"AcroFormsBasicFieldsTest", ""},
      {"RNIAM-MODELE_DOUBLE_RATTACHT 1", ""},
      {"21-0966", ""},
      {"Untitled", ""},
      {"   ", ""},
  };
  for (const auto& [raw, want] : rows) EXPECT_EQ(ReadableTitle(raw), want) << raw;
}

TEST(ChooseFieldLabel, NeverShowsARawFieldName) {
  struct Row {
    const char* tooltip;
    const char* found;
    const char* name;
    std::string label;
  };
  const Row rows[] = {
      {"Your social security number", "Name", "f1_01[0]", "Your social security number"},
      {"  Name of\n doctor ", "", "x", "Name of doctor"},
      {"P1-t1", "прізвище", "P1-t1", "прізвище"},
      {"C1 04: S", "", "C1 04: S", "Field 8"},
      {"undefined", "", "topmostSubform[0].Page1[0].f1_01[0]", "Field 8"},
      {"", "", "form1[0].page1[0].textFieldAddress[0]", "Text Field Address"},
      {"", "", "first_name", "First name"},
      {"TextField", "", "TextField", "Text Field"},
      {"", "", "F1 01", "Field 8"},
      {"氏名", "", "Text1", "氏名"},
      {"Line 1a", "", "x", "Line 1a"},
  };
  for (const auto& r : rows) EXPECT_EQ(ChooseFieldLabel(r.tooltip, r.found, r.name, 7), r.label) << r.name;
  // One option of several: the words beside it, else its on-state; the group's tooltip names the group.
  EXPECT_EQ(ChooseFieldLabel("Стать", "жіночий", "gender", 3, true, "F"), "жіночий");
  EXPECT_EQ(ChooseFieldLabel("Стать", "", "gender", 3, true, "F"), "F");
  EXPECT_EQ(ChooseFieldLabel("Стать", "", "gender", 3, false, "F"), "Стать");
}

}  // namespace
}  // namespace pdfcontent
