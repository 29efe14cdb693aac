// Bounds on what one PDF may hold, so that the memory a document costs is
// bounded by settings rather than by the file: its pages (as declared and as
// found), its objects and its form fields. A file past one is refused as too
// large, before its pages are walked.
#pragma once

#include <cstdint>
#include <qpdf/QPDF.hh>
#include <string_view>

#include "base/error.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"

namespace pdfprocessor {

inline constexpr std::string_view kTooLarge = pdfstream::kTooLarge;

// The bounds in force (ConfigureLimits, once at start; the defaults before).
const DocumentLimits& Limits();

// The objects and the declared page count of an opened file against the
// bounds; cheap, and done before anything walks the page tree.
base::Status CheckDocumentSize(QPDF& pdf);
// "the PDF is too large: more than N form fields".
base::Status TooManyFields(int64_t limit);
// "the PDF is too large: N pages, at most M".
base::Status TooManyPages(int64_t pages, int64_t limit);

}  // namespace pdfprocessor
