// The intake's check, field extraction and filling (rewritten whole, appended as an incremental
// update, flattened) on arbitrary (mostly mutated real) PDFs, their streams read through the
// bounded decoders.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pdfprocessor/pdfprocessor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/velmar-pdf-fuzz-" + std::to_string(::getpid()) + ".pdf";
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)pdfprocessor::CheckPDFFile(path);
  auto fields = pdfprocessor::ExtractFormFields(path);
  if (fields && !fields->empty()) {
    std::vector<pdfprocessor::FillField> fill;
    for (size_t i = 0; i < fields->size() && i < 64; ++i) {
      const auto& ff = (*fields)[i];
      fill.push_back({ff.Name, ff.Type, ff.Type == "button" ? "1" : "Fuzz \xC3\xA4 " + std::to_string(i), ff.PosX,
                      ff.PosY, ff.Width, ff.Height, ff.Page, ff.Ident});
    }
    (void)pdfprocessor::FillPDF(path, fill);
    // The same answers appended as an incremental update, and flattened.
    (void)pdfprocessor::FillPDF(path, fill, {.Incremental = true});
    (void)pdfprocessor::FillPDF(path, std::move(fill), {.Flatten = true});
  }
  ::unlink(path.c_str());
  return 0;
}
