// Where the stored PDFs live. With the embedded database the data folder holds
// every file for good. With a shared database the database holds them (one row
// per content hash), so a replica needs no shared disk, and the folder is this
// replica's bounded copy of the files it read lately.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "db/db.h"
#include "service/derived_forms.h"

namespace service {

class FileStore {
 public:
  static constexpr int64_t kDefaultCacheBytes = int64_t{2} << 30;

  // cacheBytes bounds the folder only when the database is shared.
  FileStore(std::shared_ptr<db::DB> d, std::string dir, int64_t cacheBytes);

  const std::string& Dir() const { return dir_; }
  // The file's place in the folder, whether or not it is there now.
  std::string PathOf(const std::string& md5Hash) const;
  // After a download wrote the folder's file: keeps it in the shared store too.
  base::Status Keep(const std::string& md5Hash);
  // Makes the file present in the folder, copying it from the shared store
  // when it is not; false when neither holds it.
  bool Fetch(const std::string& md5Hash) const;
  // The file a document is read, shown and filled from: the stored file itself, or for a PDF
  // without form fields the fillable copy made from its pages (DerivedForms), derived on first
  // need. The file is present already (Fetch). In a DocCache::CachedOnly scope a file not looked
  // at yet throws DocCache::NotCached instead of being read.
  std::string FormPathOf(const std::string& md5Hash) const;
  // The file one document is read from and its document cache key: FormPathOf's file and the
  // content hash, or for a document whose found boxes a person corrected the copy of its newest
  // corrections (DerivedForms::DeriveEdited, made on first need) keyed by hash, document and
  // version, so that nothing kept of another version is used. pdfID 0: no document.
  struct FormFile {
    std::string Path;
    std::string Key;
  };
  FormFile FormOf(const std::string& md5Hash, int64_t pdfID) const;
  // What the store knows of the files without fields of their own and their copies.
  DerivedForms& Derived() const { return *derived_; }

  // Whether the folder is a copy of a store the replicas share (else it is the store).
  bool Shared() const { return db_->Kind() != db::Engine::SQLite; }

 private:
  base::Status copyFromStore(const std::string& md5Hash) const;
  // Removes the least recently used copies while the folder is over its bound.
  void trim(const std::string& keep) const;
  void markUsed(const std::string& md5Hash) const;

  std::shared_ptr<db::DB> db_;
  std::string dir_;
  std::unique_ptr<DerivedForms> derived_;
  int64_t cacheBytes_;
  mutable std::mutex mu_;  // one trim at a time
  // One copy of a file at a time, each under its own lock: a long copy holds up only its readers.
  mutable std::mutex copyingMu_;
  mutable std::unordered_map<std::string, std::weak_ptr<std::mutex>> copying_;
  // When each copy was last used, by a counter that only grows.
  mutable std::mutex usedMu_;
  mutable std::unordered_map<std::string, uint64_t> used_;
  mutable uint64_t useClock_ = 0;
};

}  // namespace service
