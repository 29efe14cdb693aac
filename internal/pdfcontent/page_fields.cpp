#include "pagefields/pagefields.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfstream/pdfstream.h"

namespace pdfcontent {

std::vector<pagefields::PageWords> PageWordsOf(const std::vector<Page>& pages) {
  std::vector<pagefields::PageWords> out(pages.size());
  for (size_t i = 0; i < pages.size(); ++i)
    for (const auto& flow : pages[i].Flows)
      for (const auto& block : flow.Blocks)
        for (const auto& line : block.Lines)
          for (const auto& w : line.Words) out[i].Words.push_back({w.Text, w.XMin, w.YMin, w.XMax, w.YMax});
  return out;
}

base::Result<std::vector<pagefields::Field>> DetectPageFields(const std::string& pdfPath) {
  auto pages = ExtractText(pdfPath);
  if (!pages) return base::Wrap("reading text", pages.error());
  // The page contents and the form XObjects they draw are decoded here, in this process.
  pdfstream::DecodeBudget budget;
  return budget.Bound(pagefields::DetectFileFields(pdfPath, PageWordsOf(*pages)));
}

}  // namespace pdfcontent
