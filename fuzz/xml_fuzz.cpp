// The reader of pdftotext's bounding-box XHTML, and the layout behind it. The
// output read page by page as it arrives must give exactly what the whole read
// gives, whatever the reads it comes in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/layout.h"
#include "pdfcontent/pdfcontent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the reads, the rest is the output.
  const size_t step = data[0] + 1;
  const std::string out(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto doc = pdfcontent::parseBBoxXHTML(out);

  pdfcontent::PageStream stream;
  for (size_t n = step; n < out.size(); n += step) stream.Feed(std::string_view(out).substr(0, n));
  if (auto pages = stream.Finish(out)) {
    if (pages->has_value() != doc.has_value()) std::abort();
    if (doc && **pages != doc->Pages) std::abort();
    if (!doc && pages->error().Message() != doc.error().Message()) std::abort();
  }

  if (doc) (void)pdfcontent::ToMarkdown(doc->Pages, {});
  return 0;
}
