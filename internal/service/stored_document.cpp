/*
 * Ties a content hash to its file, its cache key and its Markdown. Path and CacheKey go through
 * form() when a document ID is set, so the corrected copy is looked up once and both answers come
 * from the same result. The rest turns extraction errors into text without stored paths.
 */
#include "service/stored_document.h"

#include <memory>
#include <utility>

#include "base/foreign.h"
#include "base/fs.h"
#include "pdfprocessor/pdfprocessor.h"

namespace service {

// path_ is built from the member md5Hash_, which is declared earlier and so already filled; the
// parameter has been moved from by then.
StoredDocument::StoredDocument(const FileStore& files, std::string md5Hash)
    : files_(&files), md5Hash_(std::move(md5Hash)), path_(files.PathOf(md5Hash_)) {}

StoredDocument::StoredDocument(const FileStore& files, const models::PDF& pdf) : StoredDocument(files, pdf.MD5Hash) {
  pdfID_ = pdf.ID;
}

const FileStore::FormFile& StoredDocument::form() const {
  // A throw (DocCache::NotCached) leaves the flag unset, so a later call tries again.
  std::call_once(resolved_->Once, [this] {
    if (files_->Shared()) {
      // As Path: the stored file is read first when this replica has no copy of it.
      [[maybe_unused]] bool fetched = files_->Fetch(md5Hash_);
    }
    resolved_->File = files_->FormOf(md5Hash_, pdfID_);
  });
  return resolved_->File;
}

bool StoredDocument::Exists() const { return files_->Fetch(md5Hash_); }

base::Result<SharedText> StoredDocument::GeneratedMarkdown(DocCache& cache) const {
  return cache.Markdown(CacheKey(), Path());
}

base::Result<SharedText> StoredDocument::CurrentMarkdown(const models::PDF& pdf, DocCache& cache) const {
  // Custom Markdown is copied into a new shared string; neither the cache nor the stored file is
  // touched.
  if (HasCustomMarkdown(pdf)) return std::make_shared<const std::string>(*pdf.CustomMarkdown);
  return GeneratedMarkdown(cache);
}

std::string ExtractionFailedText(const base::Error& err) {
  return PublicErrorText(fmt::format("{}: {}", kExtractionFailed, base::PublicText(err)));
}

std::string PublicErrorText(std::string_view text) {
  static constexpr std::string_view kStored = "pdfs/";
  static constexpr size_t kHashLength = 32;
  static constexpr std::string_view kSuffix = ".pdf";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kStored); at != std::string_view::npos; at = text.find(kStored, at + 1)) {
    size_t hash = at + kStored.size();
    // The length test comes first, so the substr and the hash scan stay inside the text.
    if (hash + kHashLength + kSuffix.size() > text.size() ||
        text.substr(hash + kHashLength, kSuffix.size()) != kSuffix ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(hash),
                     text.begin() + static_cast<std::ptrdiff_t>(hash + kHashLength),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      continue;
    }
    // The path starts after the white space or quote before it.
    size_t start = at;
    while (start > from && text[start - 1] != ' ' && text[start - 1] != '"' && text[start - 1] != '\'') --start;
    out.append(text.substr(from, start - from));
    out.append("the stored file");
    // In "open data/pdfs/<32 hex digits>.pdf: gone", at is 10, start 5 and from becomes 51, giving
    // "open the stored file: gone". The backward walk above stops at from, so text already
    // replaced is not taken again.
    from = hash + kHashLength + kSuffix.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace service
