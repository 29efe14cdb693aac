// A bounded in-memory cache of what stored documents yield: their form fields
// and their generated Markdown. Stored files are named by their content hash
// and never change, so both are computed once per file, not once per request.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "htmlform/htmlform.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"

namespace service {

using FieldList = std::vector<pdfprocessor::FormFieldInfo>;
using SharedFields = std::shared_ptr<const FieldList>;
using SharedText = std::shared_ptr<const std::string>;
using DetailList = std::vector<pdfprocessor::FieldDetail>;
using SharedDetails = std::shared_ptr<const DetailList>;
using LabelList = std::vector<pdfcontent::FoundLabel>;
using SharedLabels = std::shared_ptr<const LabelList>;

// The extraction the cache stands in front of; tests put their own in.
struct DocExtractors {
  std::function<base::Result<FieldList>(const std::string& path)> Fields = pdfprocessor::ExtractFormFields;
  std::function<pdfcontent::DocumentContent(const std::string& path)> Content = pdfcontent::ExtractDocumentContent;
  std::function<base::Result<std::string>(const std::string& path, const FieldList& fields)> MarkdownWithFields =
      pdfcontent::ExtractPDFContentWithFields;
  std::function<base::Result<DetailList>(const std::string& path, const FieldList& fields)> Details =
      [](const std::string& path, const FieldList& fields) { return pdfprocessor::ExtractFieldDetails(path, fields); };
  std::function<base::Result<std::optional<std::string>>(const std::string& path, int page, int width)> PageImage =
      pdfcontent::RenderPageImage;
  std::function<base::Result<LabelList>(const std::string& path, const std::vector<pdfcontent::LabelTarget>&)> Labels =
      pdfcontent::ExtractFieldLabels;
};

class DocCache {
 public:
  // Budget of the kept results in bytes (0 keeps nothing: every request computes).
  explicit DocCache(size_t budgetBytes, DocExtractors extractors = {});

  // $VELMAR_CACHE_BYTES when set, else 64 MiB; a value that is not a whole
  // number of bytes is logged and ignored.
  static constexpr size_t kDefaultBudget = size_t{64} << 20;

  // While one lives on a thread, the cache's calls there answer only from what
  // it holds: a result not kept yet, or still being computed, throws NotCached
  // instead of being computed or awaited. Quick answers run so, on threads
  // that must never wait for extraction.
  class CachedOnly {
   public:
    CachedOnly();
    ~CachedOnly();
    CachedOnly(const CachedOnly&) = delete;
    CachedOnly& operator=(const CachedOnly&) = delete;

   private:
    bool outer_;
  };
  struct NotCached {};
  // Whether this thread is in a CachedOnly scope.
  static bool InCachedOnlyScope();

  // ExtractFormFields and ExtractPDFContent of the stored file at path, whose
  // content hash is key: the same results, kept while the file keeps its size,
  // modification time and inode. Concurrent first requests compute once and
  // share the result. A failure is kept like a result (the same file fails the
  // same way with the same code), so a file that cannot be read costs one try;
  // only a computation cut short by an exception is forgotten.
  base::Result<SharedFields> Fields(const std::string& key, const std::string& path);
  base::Result<SharedText> Markdown(const std::string& key, const std::string& path);
  // ExtractFieldDetails of the file, from its kept fields, kept the same way.
  base::Result<SharedDetails> Details(const std::string& key, const std::string& path);

  // The label found on the page for each entry of Details (pdfcontent::ExtractFieldLabels),
  // kept the same way.
  base::Result<SharedLabels> Labels(const std::string& key, const std::string& path);

  // RenderPageImage of the file: the PNG of one page at one width, kept per page and width like
  // the rest of the file's results. A null text when the document has no such page.
  base::Result<SharedText> PageImage(const std::string& key, const std::string& path, int page, int width);

  // htmlform::Render of markdown with the file's field types (none when its
  // fields cannot be read), kept for the last Markdown text rendered per file.
  SharedText Form(const std::string& key, const std::string& path, const SharedText& markdown);

  struct Stats {
    uint64_t Hits = 0;       // answered from a kept or an in-flight result
    uint64_t Misses = 0;     // computed
    uint64_t Evictions = 0;  // entries dropped for the budget
    size_t Bytes = 0;
    size_t Entries = 0;
    size_t Budget = 0;
  };
  Stats stats() const;

 private:
  struct FileStamp {
    off_t Size = 0;
    int64_t MTimeNs = 0;
    ino_t Inode = 0;
    dev_t Device = 0;
    bool operator==(const FileStamp&) const = default;
  };
  using FieldsFuture = std::shared_future<base::Result<SharedFields>>;
  using TextFuture = std::shared_future<base::Result<SharedText>>;
  using DetailsFuture = std::shared_future<base::Result<SharedDetails>>;
  using LabelsFuture = std::shared_future<base::Result<SharedLabels>>;
  struct Entry {
    std::string key;
    FileStamp stamp;
    FieldsFuture fields;  // valid once asked for
    TextFuture markdown;
    DetailsFuture details;
    LabelsFuture labels;
    SharedText markdownValue;  // the generated Markdown once computed
    SharedText formSource;     // the Markdown form is rendered from
    TextFuture form;
    size_t fieldsBytes = 0;
    size_t markdownBytes = 0;
    size_t formBytes = 0;
    size_t detailsBytes = 0;
    size_t labelsBytes = 0;
    std::map<std::pair<int, int>, TextFuture> pages;  // page images by page and width
    size_t pagesBytes = 0;
    std::list<std::string>::iterator lru;
  };

  static std::optional<FileStamp> stampOf(const std::string& path);
  // Where one product of an entry is kept: `find` gives its future when one is kept or being
  // computed (else null), `make` the place for a new one.
  template <typename R>
  struct Slot {
    std::function<std::shared_future<R>*(Entry&)> find;
    std::function<std::shared_future<R>&(Entry&)> make;
  };
  // The product in slot of key's entry: kept, awaited from whoever computes it, or computed
  // here and settled; computed without keeping when the file cannot be stamped. compute gets
  // the entry (null when nothing is kept), so that it may settle other products it makes.
  template <typename R>
  using Settle = std::function<void(const std::shared_ptr<Entry>&, const R&, bool aborted)>;
  template <typename R>
  R computeOnce(const std::string& key, const std::string& path, const Slot<R>& slot, const Settle<R>& settle,
                const std::function<R(const std::shared_ptr<Entry>&)>& compute);
  // A settle member as a Settle.
  template <typename R>
  Settle<R> settleBy(void (DocCache::*settle)(const std::shared_ptr<Entry>&, const R&, bool)) {
    return
        [this, settle](const std::shared_ptr<Entry>& e, const R& r, bool aborted) { (this->*settle)(e, r, aborted); };
  }
  // The slot of one member future of the entry.
  template <typename R>
  static Slot<R> member(std::shared_future<R> Entry::*future);
  // The entry of key for this version of the file, made or moved to the front. Caller holds mu_.
  std::shared_ptr<Entry> entryFor(const std::string& key, const FileStamp& stamp);
  // Records a finished computation within the budget, its failure included;
  // aborted forgets it (an exception ended it, which another try may not meet).
  void settleFields(const std::shared_ptr<Entry>& e, const base::Result<SharedFields>& r, bool aborted = false);
  void settleMarkdown(const std::shared_ptr<Entry>& e, const base::Result<SharedText>& r, bool aborted = false);
  void settleDetails(const std::shared_ptr<Entry>& e, const base::Result<SharedDetails>& r, bool aborted = false);
  void settleLabels(const std::shared_ptr<Entry>& e, const base::Result<SharedLabels>& r, bool aborted = false);
  void settlePage(const std::shared_ptr<Entry>& e, std::pair<int, int> slot, const base::Result<SharedText>& r,
                  bool aborted = false);
  // The kept result of f, which is valid; throws NotCached in a CachedOnly scope
  // when it is still being computed.
  template <typename T>
  static T awaitKept(const std::shared_future<T>& f);
  // Throws NotCached in a CachedOnly scope: the caller would compute now.
  static void mayCompute();
  // True while the entry holds or awaits a result; one that holds none is dropped.
  static bool holdsAny(const Entry& e) {
    return e.fields.valid() || e.markdown.valid() || e.details.valid() || e.labels.valid() || e.form.valid() ||
           !e.pages.empty();
  }
  void settleForm(const std::shared_ptr<Entry>& e, const base::Result<SharedText>& html, bool aborted = false);
  // Sets one part's size in e, counting the change, and moves e to the front. Caller holds mu_.
  void keepBytes(const std::shared_ptr<Entry>& e, size_t Entry::*part, size_t n);
  // After a result is settled: an entry that holds nothing goes, else the budget is kept. Caller holds mu_.
  void dropIfEmptyElseEvict(const std::shared_ptr<Entry>& e);
  static size_t entryBytes(const Entry& e);
  void dropEntry(const std::shared_ptr<Entry>& e);        // caller holds mu_
  void evictOverBudget();                                 // caller holds mu_
  bool isCurrent(const std::shared_ptr<Entry>& e) const;  // caller holds mu_

  const size_t budget_;
  const DocExtractors ex_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::list<std::string> lru_;  // most recently used first
  size_t bytes_ = 0;
  uint64_t hits_ = 0, misses_ = 0, evictions_ = 0;
};

// The counters as plain-text lines "name value", one per line.
std::string MetricsText(const DocCache::Stats& s);

// The field-type table of a field list: field index to the type read from it.
htmlform::DefaultFieldTypes fieldTypeTable(const std::vector<pdfprocessor::FormFieldInfo>& fields);

}  // namespace service
