// The layout and Markdown assembly from arbitrary words and field positions.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdfcontent/pdfcontent.h"

namespace {

// Coordinates in the ranges pdftotext reports, now and then far outside them.
double coord(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeFloatingPoint<double>();
  return in.ConsumeFloatingPointInRange<double>(-50, 1200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<pdfcontent::Page> pages(in.ConsumeIntegralInRange(1, 3));
  for (auto& page : pages) {
    page.Width = coord(in);
    page.Height = coord(in);
    auto& flow = page.Flows.emplace_back();
    int blocks = in.ConsumeIntegralInRange(0, 6);
    for (int b = 0; b < blocks; ++b) {
      auto& block = flow.Blocks.emplace_back();
      block.XMin = coord(in), block.YMin = coord(in), block.XMax = coord(in), block.YMax = coord(in);
      int lines = in.ConsumeIntegralInRange(0, 5);
      for (int l = 0; l < lines; ++l) {
        auto& line = block.Lines.emplace_back();
        line.XMin = coord(in), line.YMin = coord(in), line.XMax = coord(in), line.YMax = coord(in);
        int words = in.ConsumeIntegralInRange(0, 6);
        for (int w = 0; w < words; ++w) {
          pdfcontent::Word word;
          word.XMin = coord(in), word.YMin = coord(in), word.XMax = coord(in), word.YMax = coord(in);
          word.Text = in.ConsumeRandomLengthString(24);
          line.Words.push_back(std::move(word));
        }
      }
    }
  }
  std::vector<pdfcontent::FormFieldPos> fields(in.ConsumeIntegralInRange(0, 8));
  for (size_t i = 0; i < fields.size(); ++i) {
    auto& f = fields[i];
    f.Name = in.ConsumeRandomLengthString(8);
    f.PosX = coord(in), f.PosY = coord(in), f.Width = coord(in), f.Height = coord(in);
    f.Page = in.ConsumeIntegralInRange(0, 4);
    f.Label = pdfcontent::GetFieldLabelForIndex(static_cast<int>(i));
  }
  (void)pdfcontent::ToMarkdown(pages, fields);
  return 0;
}
