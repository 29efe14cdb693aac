// The Markdown writer and its format rules on arbitrary items.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdfcontent/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  double body = in.ConsumeFloatingPointInRange<double>(0, 40);
  std::vector<pdfcontent::TextItem> items(in.ConsumeIntegralInRange(0, 40));
  double y = 0;
  for (auto& it : items) {
    it.Text = in.ConsumeRandomLengthString(32);
    it.FormField = in.ConsumeBool();
    // Mostly lines in order, with separators (y < 0) between blocks.
    y += in.ConsumeIntegralInRange(0, 3) * 14.0;
    it.Y = in.ConsumeIntegralInRange(0, 9) == 0 ? -1 : y;
    it.X = in.ConsumeFloatingPointInRange<double>(-10, 700);
    it.XMax = it.X + in.ConsumeFloatingPointInRange<double>(0, 300);
    it.FontSize = in.ConsumeFloatingPointInRange<double>(0, 40);
    it.OrigX = it.X;
    it.OrigY = it.Y;
    it.Page = in.ConsumeIntegralInRange(0, 3);
  }
  std::string out;
  pdfcontent::writeMarkdownItems(out, items, body);
  return 0;
}
