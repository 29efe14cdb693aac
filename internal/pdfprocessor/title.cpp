// The title a document gives itself in its information dictionary, and the language it declares.
#include <cctype>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string_view>

#include "base/foreign.h"
#include "base/strings.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"

namespace pdfprocessor {

static base::Result<std::string> readDocumentTitle(const std::string& pdfPath);

base::Result<std::string> ReadDocumentTitle(const std::string& pdfPath) {
  pdfstream::DecodeBudget budget;
  return budget.Bound(readDocumentTitle(pdfPath));
}

static base::Result<std::string> readDocumentTitle(const std::string& pdfPath) {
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

// The natural language the catalog declares (/Lang), as a language tag ("fr-FR"), or empty
// when it declares none or something that is not a tag.
static base::Result<std::string> readDocumentLanguage(const std::string& pdfPath);

base::Result<std::string> ReadDocumentLanguage(const std::string& pdfPath) {
  pdfstream::DecodeBudget budget;
  return budget.Bound(readDocumentLanguage(pdfPath));
}

static base::Result<std::string> readDocumentLanguage(const std::string& pdfPath) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(pdfPath.c_str());
    auto lang = pdf.getRoot().getKey("/Lang");
    if (!lang.isString()) return std::string();
    std::string tag(base::TrimSpace(lang.getUTF8Value()));
    // Subtags of one to eight letters or digits joined by hyphens, the first of two or three letters.
    if (tag.size() > 35) return std::string();
    size_t start = 0;
    for (size_t n = 0;; ++n) {
      size_t end = tag.find('-', start);
      std::string_view sub = std::string_view(tag).substr(start, end == std::string::npos ? end : end - start);
      bool ok = n == 0 ? sub.size() >= 2 && sub.size() <= 3 : !sub.empty() && sub.size() <= 8;
      for (char c : sub)
        ok = ok && (n == 0 ? std::isalpha(static_cast<unsigned char>(c)) : std::isalnum(static_cast<unsigned char>(c)));
      if (!ok) return std::string();
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return tag;
  } catch (const std::exception& e) {
    return base::Wrap("reading the document language", base::Error(e.what()));
  }
}

}  // namespace pdfprocessor
