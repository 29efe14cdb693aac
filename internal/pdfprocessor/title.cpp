// The title a document gives itself in its information dictionary.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/foreign.h"
#include "base/strings.h"
#include "pdfprocessor/pdfprocessor.h"

namespace pdfprocessor {

base::Result<std::string> ReadDocumentTitle(const std::string& pdfPath) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(pdfPath.c_str());
    auto info = pdf.getTrailer().getKey("/Info");
    if (!info.isDictionary()) return std::string();
    auto title = info.getKey("/Title");
    // A text string: PDFDocEncoding, or UTF-16 after a byte-order mark.
    if (!title.isString()) return std::string();
    return std::string(base::TrimSpace(title.getUTF8Value()));
  } catch (const std::exception& e) {
    return base::Wrap("reading the document title", base::Foreign(e.what()));
  }
}

}  // namespace pdfprocessor
