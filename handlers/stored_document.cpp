#include "handlers/stored_document.h"

#include <memory>
#include <utility>

#include "base/foreign.h"
#include "base/fs.h"
#include "handlers/handlers.h"
#include "pdfprocessor/pdfprocessor.h"

namespace handlers {

StoredDocument::StoredDocument(const FileStore& files, std::string md5Hash)
    : files_(&files), md5Hash_(std::move(md5Hash)), path_(files.PathOf(md5Hash_)) {}

bool StoredDocument::Exists() const { return files_->Fetch(md5Hash_); }

base::Result<SharedText> StoredDocument::GeneratedMarkdown(DocCache& cache) const {
  return cache.Markdown(md5Hash_, Path());
}

base::Result<SharedText> StoredDocument::CurrentMarkdown(const models::PDF& pdf, DocCache& cache) const {
  if (HasCustomMarkdown(pdf)) return std::make_shared<const std::string>(*pdf.CustomMarkdown);
  return GeneratedMarkdown(cache);
}

std::string ExtractionFailedText(const base::Error& err) {
  return PublicErrorText(fmt::format("{}: {}", kExtractionFailed, base::PublicText(err)));
}

}  // namespace handlers
