// A document's stored file. The PDF folder keeps each downloaded file once, named by the MD5 of
// its bytes; that hash is also the file's key in the document cache, so whoever holds a
// StoredDocument reaches both the file and what the cache keeps of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/models.h"
#include "service/doc_cache.h"
#include "service/file_store.h"

namespace service {

// The answer when a document's record is there but its stored file is not.
inline constexpr std::string_view kStoredFileNotFound = "PDF file not found";
// The context of a failed Markdown extraction of the stored file.
inline constexpr std::string_view kExtractionFailed = "extraction failed";
// The answer (409) of every route that needs a document's content while its
// status is not "completed" (every such route when it is "failed").
inline constexpr const char* kNotReadyFormat = "PDF is not ready (status: {})";

class StoredDocument {
 public:
  StoredDocument(const FileStore& files, std::string md5Hash);
  // A document's file: for a printed form whose found boxes were corrected, the copy of its
  // newest corrections (FileStore::FormOf), looked up once, on first need.
  StoredDocument(const FileStore& files, const models::PDF& pdf);

  // The file the document is read, shown and filled from: where the download stored it
  // (pdfprocessor::StoredPDFPath), or for a PDF without form fields its fillable copy
  // (FileStore::FormPathOf).
  std::string Path() const {
    // A replica without its own copy reads the shared store's first; the
    // embedded store's folder is the store, so there is nothing to fetch.
    if (files_->Shared()) {
      // A copy that cannot be fetched was logged by Fetch; whoever opens the path meets a missing file.
      [[maybe_unused]] bool fetched = files_->Fetch(md5Hash_);
    }
    return pdfID_ == 0 ? files_->FormPathOf(md5Hash_) : form().Path;
  }
  // Where the download stored it, whatever the document is read from.
  const std::string& StoredPath() const { return path_; }
  // The document cache's key of the file: its content hash, with the document and the version of
  // its box corrections when it has some.
  const std::string& CacheKey() const { return pdfID_ == 0 ? md5Hash_ : form().Key; }
  // Whether the file is there, fetched from the shared store when this replica has no copy.
  bool Exists() const;

  // The Markdown generated from the file, kept in cache; errors are the extraction's own.
  base::Result<SharedText> GeneratedMarkdown(DocCache& cache) const;
  // The Markdown the document is shown and filled with: its custom Markdown when it has one,
  // else the generated one. Callers that answer 404 for a missing file check Exists first.
  base::Result<SharedText> CurrentMarkdown(const models::PDF& pdf, DocCache& cache) const;

 private:
  const FileStore::FormFile& form() const;

  const FileStore* files_;
  std::string md5Hash_;
  std::string path_;
  int64_t pdfID_ = 0;
  // Shared by the copies of this object, which may be used on other threads: resolved once.
  struct Resolved {
    std::once_flag Once;
    FileStore::FormFile File;
  };
  std::shared_ptr<Resolved> resolved_ = std::make_shared<Resolved>();
};

// True when the document's Markdown was set by hand or by the formatting pass, so the generated
// one is not used.
inline bool HasCustomMarkdown(const models::PDF& pdf) { return pdf.CustomMarkdown && !pdf.CustomMarkdown->empty(); }

// The public answer for a failed extraction: "extraction failed: <cause>", stored paths hidden.
std::string ExtractionFailedText(const base::Error& err);

// An error text fit for a public answer: the stored files' paths (which name
// the data folder and the content hash) become "the stored file".
std::string PublicErrorText(std::string_view text);

}  // namespace service
