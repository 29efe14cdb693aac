// The content-extraction entry: field positions, errors, and the real forms.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "pdfcontent/markdown_internal.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "support/testutil.h"

namespace pdfcontent {
namespace {

TEST(FieldLabels, NumberedFromZero) {
  EXPECT_EQ(GetFieldLabelForIndex(0), "[F0]");
  EXPECT_EQ(GetFieldLabelForIndex(12), "[F12]");
}

TEST(BuildFieldPositions, CentreFromTheTopOfItsPage) {
  std::vector<Page> pages(2);
  pages[0].Height = 792;
  pages[1].Height = 500;
  std::vector<pdfprocessor::FormFieldInfo> raw = {
      {"a", "text", 100, 700, 150, 20, 1, "1 0 R"},
      {"b", "button", 100, 50, 12, 12, 2, "2 0 R"},
      {"c", "text", 100, 300, 150, 20, 3, "3 0 R"},  // no such page: left as it is
  };
  auto got = buildFieldPositions(raw, pages);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Label, "[F0]");
  EXPECT_EQ(got[0].Name, "a");
  EXPECT_EQ(got[0].PosY, 82);
  EXPECT_EQ(got[0].PosX, 100);
  EXPECT_EQ(got[0].Width, 150);
  EXPECT_EQ(got[1].Label, "[F1]");
  EXPECT_EQ(got[1].PosY, 444);
  EXPECT_EQ(got[1].Page, 2);
  EXPECT_EQ(got[2].Label, "[F2]");
  EXPECT_EQ(got[2].PosY, 300);
}

TEST(ExtractPDFContent, FieldErrorComesFirst) {
  testutil::TempDir dir;
  auto path = dir.path() / "broken.pdf";
  testutil::WriteFile(path, "not a pdf at all");
  auto got = ExtractPDFContent(path.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("extracting form fields: ")) << got.error().Message();
  EXPECT_NE(got.error().Cause(), nullptr);
}

constexpr size_t kTextLayerWords = 50;

// Number of words the tool reports on the pages that hold fields.
size_t wordsOnPages(const std::string& pdf, const std::vector<pdfprocessor::FormFieldInfo>& fields) {
  auto pages = ExtractText(pdf);
  if (!pages) return 0;
  std::set<int> fieldPages;
  for (const auto& f : fields) fieldPages.insert(f.Page);
  size_t n = 0;
  for (int p : fieldPages) {
    if (p < 1 || p > static_cast<int>(pages->size())) continue;
    for (const auto& flow : (*pages)[p - 1].Flows) {
      for (const auto& block : flow.Blocks) {
        for (const auto& line : block.Lines) n += line.Words.size();
      }
    }
  }
  return n;
}

// Every real form that has fields lays out, carries only placeholders of its
// own fields (each at most once), and gives the same bytes on a second run.
TEST(ExtractPDFContent, CorpusFormsAreDeterministic) {
  auto pdfs = testutil::CorpusPDFs();
  if (pdfs.empty()) GTEST_SKIP() << "no corpus of real forms found";
  static const re2::RE2 placeholder("\\[F(\\d+)\\]");
  int withFields = 0;
  for (const auto& pdf : pdfs) {
    auto fields = pdfprocessor::ExtractFormFields(pdf.string());
    if (!fields || fields->empty()) continue;
    ++withFields;
    auto first = ExtractPDFContent(pdf.string());
    ASSERT_TRUE(first.has_value()) << pdf << ": " << first.error().Message();
    auto second = ExtractPDFContent(pdf.string());
    ASSERT_TRUE(second.has_value()) << pdf;
    EXPECT_EQ(*first, *second) << pdf;

    std::set<int> seen;
    re2::StringPiece rest(*first);
    int n = 0;
    while (re2::RE2::FindAndConsume(&rest, placeholder, &n)) {
      EXPECT_LT(n, static_cast<int>(fields->size())) << pdf;
      EXPECT_TRUE(seen.insert(n).second) << pdf << ": [F" << n << "] twice";
    }
    // Forms whose field pages carry a real text layer place fields; pages drawn
    // as graphics leave nothing to place them by.
    if (wordsOnPages(pdf.string(), *fields) >= kTextLayerWords) {
      EXPECT_FALSE(seen.empty()) << pdf << ": no field placed";
    }
  }
  EXPECT_GT(withFields, 0);
}

}  // namespace
}  // namespace pdfcontent
