#include "handlers/stored_document.h"

#include <memory>
#include <utility>

#include "base/fs.h"
#include "handlers/handlers.h"
#include "pdfprocessor/pdfprocessor.h"

namespace handlers {

StoredDocument::StoredDocument(const std::string& pdfDir, std::string md5Hash)
    : md5Hash_(std::move(md5Hash)), path_(pdfprocessor::StoredPDFPath(pdfDir, md5Hash_)) {}

bool StoredDocument::Exists() const { return base::FileExists(path_); }

base::Result<SharedText> StoredDocument::GeneratedMarkdown(DocCache& cache) const {
  return cache.Markdown(md5Hash_, path_);
}

base::Result<SharedText> StoredDocument::CurrentMarkdown(const models::PDF& pdf, DocCache& cache) const {
  if (HasCustomMarkdown(pdf)) return std::make_shared<const std::string>(*pdf.CustomMarkdown);
  return GeneratedMarkdown(cache);
}

std::string ExtractionFailedText(const base::Error& err) {
  return PublicErrorText(fmt::format("{}: {}", kExtractionFailed, err.Message()));
}

}  // namespace handlers
