// The reader of pdftotext's bounding-box XHTML, and the layout behind it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pdfcontent/layout.h"
#include "pdfcontent/pdfcontent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = pdfcontent::parseBBoxXHTML(std::string(reinterpret_cast<const char*>(data), size));
  if (doc) (void)pdfcontent::ToMarkdown(doc->Pages, {});
  return 0;
}
