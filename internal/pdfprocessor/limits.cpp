#include "pdfprocessor/limits.h"

#include <fmt/format.h>

namespace pdfprocessor {

namespace {
// Written once at start, before any document is read; only read after.
DocumentLimits limits;
}  // namespace

void ConfigureLimits(const DocumentLimits& l) { limits = l; }
const DocumentLimits& Limits() { return limits; }

base::Status TooManyFields(int64_t limit) { return base::Failf("{}: more than {} form fields", kTooLarge, limit); }

base::Status TooManyPages(int64_t pages, int64_t limit) {
  return base::Failf("{}: {} pages, at most {}", kTooLarge, pages, limit);
}

base::Status CheckDocumentSize(QPDF& pdf) {
  const DocumentLimits& limits = Limits();
  // The cross-reference table as read: counting objects any other way
  // (getObjectCount) loads every one of them first.
  int64_t objects = static_cast<int64_t>(pdf.getXRefTable().size());
  if (objects > limits.MaxObjects) {
    return base::Failf("{}: {} objects, at most {}", kTooLarge, objects, limits.MaxObjects);
  }
  // The page tree's own count: a reader that believes it (the text tool does)
  // would prepare for that many pages.
  auto count = pdf.getRoot().getKey("/Pages").getKey("/Count");
  if (count.isInteger()) {
    long long declared = count.getIntValue();
    if (declared > limits.MaxPages) return TooManyPages(declared, limits.MaxPages);
  }
  return base::Ok();
}

}  // namespace pdfprocessor
