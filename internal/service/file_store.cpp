#include "service/file_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "pdfprocessor/pdfprocessor.h"
#include "service/doc_cache.h"

namespace service {

namespace {

// Past this many hashes remembered, those no copy waits on are forgotten.
constexpr size_t kForgetCopiesOver = 64;

// Stored bytes travel in slices of this size, so no request holds a whole large file twice.
constexpr int64_t kSliceBytes = 4 << 20;
constexpr std::string_view kPDFSuffix = ".pdf";

}  // namespace

FileStore::FileStore(std::shared_ptr<db::DB> d, std::string dir, int64_t cacheBytes)
    : db_(std::move(d)),
      dir_(std::move(dir)),
      derived_(std::make_unique<DerivedForms>(dir_)),
      cacheBytes_(cacheBytes) {}

std::string FileStore::PathOf(const std::string& md5Hash) const { return pdfprocessor::StoredPDFPath(dir_, md5Hash); }

std::string FileStore::FormPathOf(const std::string& md5Hash) const {
  auto form = derived_->Known(md5Hash);
  if (form == DerivedForms::Form::Unknown) {
    // Reading the file's fields, or deriving its copy, is extraction: not for a quick answer.
    if (DocCache::InCachedOnlyScope()) throw DocCache::NotCached{};
    form = derived_->Decide(md5Hash, PathOf(md5Hash));
  }
  return form == DerivedForms::Form::Derived ? derived_->CopyPath(md5Hash) : PathOf(md5Hash);
}

FileStore::FormFile FileStore::FormOf(const std::string& md5Hash, int64_t pdfID) const {
  std::string path = FormPathOf(md5Hash);
  FormFile asFound{path, md5Hash};
  if (pdfID <= 0 || derived_->Known(md5Hash) != DerivedForms::Form::Derived) return asFound;
  auto latest = db::LatestBoxEdits(*db_, pdfID);
  if (!latest) {
    base::Logf("PDF {}: reading its box edits failed, its boxes are shown as found: {}", pdfID, latest.error());
    return asFound;
  }
  if (!*latest) return asFound;
  const int64_t version = (*latest)->Version;
  FormFile edited{derived_->EditedCopyPath(md5Hash, pdfID, version), fmt::format("{}-{}-{}", md5Hash, pdfID, version)};
  if (base::FileExists(edited.Path)) return edited;
  // Making the copy is extraction: not for a quick answer.
  if (DocCache::InCachedOnlyScope()) throw DocCache::NotCached{};
  auto edits = ParseBoxEdits((*latest)->Edits, version);
  if (!edits) {
    base::Logf("PDF {}: box edits {} cannot be read, its boxes are shown as found: {}", pdfID, version, edits.error());
    return asFound;
  }
  if (auto made = derived_->DeriveEdited(md5Hash, PathOf(md5Hash), path, pdfID, *edits); !made) {
    base::Logf("PDF {}: deriving its corrected copy {} failed, its boxes are shown as found: {}", pdfID, version,
               made.error());
    return asFound;
  }
  return edited;
}

base::Status FileStore::Keep(const std::string& md5Hash) {
  if (!Shared()) return base::Ok();
  auto size = db::StoredFileSize(*db_, md5Hash);
  if (!size) return std::unexpected(size.error());
  if (*size) return base::Ok();  // written once
  auto bytes = base::ReadFile(PathOf(md5Hash));
  if (!bytes) return std::unexpected(bytes.error());
  if (auto st = db::PutStoredFile(*db_, md5Hash, *bytes); !st) return st;
  trim(md5Hash);
  return base::Ok();
}

bool FileStore::Fetch(const std::string& md5Hash) const {
  std::string path = PathOf(md5Hash);
  if (base::FileExists(path)) {
    // Marks the copy as used lately, so trimming takes older ones first. Only in memory:
    // the file's own times tell the document cache whether the file changed.
    if (Shared()) markUsed(md5Hash);
    return true;
  }
  if (!Shared()) return false;
  if (auto st = copyFromStore(md5Hash); !st) {
    base::Logf("Reading stored file {}: {}", md5Hash, st.error());
    return false;
  }
  markUsed(md5Hash);
  trim(md5Hash);
  return base::FileExists(path);
}

void FileStore::markUsed(const std::string& md5Hash) const {
  std::lock_guard lock(usedMu_);
  used_[md5Hash] = ++useClock_;
}

base::Status FileStore::copyFromStore(const std::string& md5Hash) const {
  std::shared_ptr<std::mutex> own;
  {
    std::lock_guard lock(copyingMu_);
    auto& slot = copying_[md5Hash];
    own = slot.lock();
    if (!own) slot = own = std::make_shared<std::mutex>();
    if (copying_.size() > kForgetCopiesOver)
      std::erase_if(copying_, [](const auto& kv) { return kv.second.expired(); });
  }
  std::lock_guard lock(*own);
  std::string path = PathOf(md5Hash);
  if (base::FileExists(path)) return base::Ok();
  auto size = db::StoredFileSize(*db_, md5Hash);
  if (!size) return std::unexpected(size.error());
  if (!*size) return base::Fail("not in the shared store");
  // Written beside its place and renamed when whole, so no reader sees half a file.
  std::string partial = path + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return base::Failf("creating {}", partial);
    for (int64_t offset = 0; offset < **size; offset += kSliceBytes) {
      auto slice = db::ReadStoredFile(*db_, md5Hash, offset, kSliceBytes);
      if (!slice) {
        std::filesystem::remove(partial);
        return std::unexpected(slice.error());
      }
      out.write(slice->data(), static_cast<std::streamsize>(slice->size()));
    }
    if (!out.flush()) {
      std::filesystem::remove(partial);
      return base::Failf("writing {}", partial);
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return base::Failf("storing {}: {}", path, ec.message());
  return base::Ok();
}

void FileStore::trim(const std::string& keep) const {
  if (!Shared() || cacheBytes_ <= 0) return;
  std::lock_guard lock(mu_);
  struct Copy {
    std::filesystem::path Path;
    int64_t Bytes;
    uint64_t Used;  // 0: not used since this process started
  };
  std::vector<Copy> copies;
  int64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != kPDFSuffix) continue;
    int64_t bytes = static_cast<int64_t>(entry.file_size(ec));
    total += bytes;
    uint64_t used = 0;
    {
      std::lock_guard usedLock(usedMu_);
      if (auto it = used_.find(entry.path().stem().string()); it != used_.end()) used = it->second;
    }
    copies.push_back({entry.path(), bytes, used});
  }
  if (total <= cacheBytes_) return;
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.Used < b.Used; });
  std::string kept = PathOf(keep);
  for (const Copy& c : copies) {
    if (total <= cacheBytes_) break;
    if (c.Path == kept) continue;
    // A reader that opened it already keeps reading; a later one copies it again.
    if (std::filesystem::remove(c.Path, ec)) total -= c.Bytes;
  }
}

}  // namespace service
