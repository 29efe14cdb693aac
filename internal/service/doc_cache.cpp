/*
 * Keeps what is read from stored files in memory, within a byte budget, and lets requests that
 * overlap share one computation. The public getters go through computeOnce, which stamps the file,
 * finds or makes its entry, and either awaits the future in the product's slot or puts one there
 * and computes. A settle method then counts the result's bytes and evicts from the least recently
 * used end. Labels builds on Details, and Details and Form on Fields, by calling them from inside
 * a computation, which works because mu_ is not held while computing.
 */
#include "service/doc_cache.h"

#include <sys/stat.h>

#include <exception>
#include <string_view>
#include <utility>

namespace service {

namespace {

// Bookkeeping of one entry beyond its texts: map node, list node, futures.
constexpr size_t kEntryOverhead = 512;
// Bookkeeping of one kept page image: its map node and future.
constexpr size_t kPageOverhead = 128;

size_t fieldsBytes(const FieldList& fields) {
  size_t n = 0;
  for (const auto& f : fields) n += sizeof f + f.Name.size() + f.Type.size() + f.Ident.size();
  return n;
}

size_t detailsBytes(const DetailList& details) {
  size_t n = 0;
  for (const auto& d : details) {
    n += sizeof d + d.Info.Name.size() + d.Info.Type.size() + d.Info.Ident.size() + d.FullyQualifiedName.size() +
         d.Kind.size() + d.Tooltip.size() + d.OnState.size() + d.CurrentValue.size();
    for (const auto& o : d.Options) n += sizeof o + o.Export.size() + o.Display.size();
  }
  return n;
}

// Set while a DocCache::CachedOnly lives on the thread.
thread_local bool cachedOnly = false;

// What a kept failure costs: its text.
size_t failureBytes(const base::Error& e) { return sizeof e + e.Message().size(); }

// Moves the value into shared read-only storage, so the cache and its callers use one copy, which
// lives on after eviction while someone holds it.
template <typename T>
base::Result<std::shared_ptr<const T>> share(base::Result<T>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::make_shared<const T>(std::move(*r));
}

}  // namespace

// The former flag is restored rather than cleared, so leaving an inner scope does not end an outer
// one on the same thread.
DocCache::CachedOnly::CachedOnly() : outer_(cachedOnly) { cachedOnly = true; }
DocCache::CachedOnly::~CachedOnly() { cachedOnly = outer_; }

bool DocCache::InCachedOnlyScope() { return cachedOnly; }

void DocCache::mayCompute() {
  if (cachedOnly) throw NotCached{};
}

template <typename T>
T DocCache::awaitKept(const std::shared_future<T>& f) {
  // A zero wait just asks whether the result is there. A future that holds an exception is ready
  // too, and get rethrows it to each waiter.
  if (cachedOnly && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw NotCached{};
  return f.get();
}

DocCache::DocCache(size_t budgetBytes, DocExtractors extractors) : budget_(budgetBytes), ex_(std::move(extractors)) {}

std::optional<DocCache::FileStamp> DocCache::stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.Size = st.st_size;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2,000,000,005. Two writes within
  // one second can so be told apart.
  s.MTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.Inode = st.st_ino;
  s.Device = st.st_dev;
  return s;
}

std::shared_ptr<DocCache::Entry> DocCache::entryFor(const std::string& key, const FileStamp& stamp) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    auto e = it->second;
    if (e->stamp == stamp) {
      lru_.splice(lru_.begin(), lru_, e->lru);
      return e;
    }
    // The file was replaced under its name: what was read of the old one goes.
    dropEntry(e);
  }
  auto e = std::make_shared<Entry>();
  e->key = key;
  e->stamp = stamp;
  lru_.push_front(key);
  e->lru = lru_.begin();
  entries_.emplace(key, e);
  // This is entryBytes of a new entry, whose parts are still 0. bytes_ must stay the sum of
  // entryBytes over the map, as dropEntry subtracts that whole amount.
  bytes_ += kEntryOverhead + key.size();
  return e;
}

size_t DocCache::entryBytes(const Entry& e) {
  return kEntryOverhead + e.key.size() + e.fieldsBytes + e.markdownBytes + e.formBytes + e.detailsBytes + e.pagesBytes +
         e.labelsBytes;
}

// Compares the entry itself, not just the key: during a computation it may have been evicted, or
// replaced by one for a newer file. Settling such an entry must not touch bytes_ or lru_, which no
// longer count it.
bool DocCache::isCurrent(const std::shared_ptr<Entry>& e) const {
  auto it = entries_.find(e->key);
  return it != entries_.end() && it->second == e;
}

void DocCache::dropEntry(const std::shared_ptr<Entry>& e) {
  bytes_ -= entryBytes(*e);
  lru_.erase(e->lru);
  entries_.erase(e->key);
}

void DocCache::evictOverBudget() {
  // One document larger than the whole budget is not kept at the others' cost.
  if (!lru_.empty()) {
    auto& front = entries_.at(lru_.front());
    // A settled result has just moved its entry to the front. With a budget of 2000, an older
    // entry of 600 and a new one of 2400, the new one goes here and the loop finds 600 and stops;
    // dropping from the back alone would lose both.
    if (entryBytes(*front) > budget_) {
      // front refers to the map's own pointer, which dropEntry erases; the copy keeps the entry,
      // and the key it is erased by, alive until that is done.
      dropEntry(std::shared_ptr<Entry>(front));
      ++evictions_;
    }
  }
  while (bytes_ > budget_ && !lru_.empty()) {
    auto e = entries_.at(lru_.back());
    dropEntry(e);
    ++evictions_;
  }
}

void DocCache::keepBytes(const std::shared_ptr<Entry>& e, size_t Entry::*part, size_t n) {
  // The old size comes off first, so a part going from 300 to 500 bytes adds 200, not 500.
  bytes_ -= (*e).*part;
  (*e).*part = n;
  bytes_ += n;
  lru_.splice(lru_.begin(), lru_, e->lru);
}

void DocCache::dropIfEmptyElseEvict(const std::shared_ptr<Entry>& e) {
  if (!holdsAny(*e)) {
    dropEntry(e);
    return;
  }
  evictOverBudget();
}

void DocCache::settleFields(const std::shared_ptr<Entry>& e, const base::Result<SharedFields>& r, bool aborted) {
  std::lock_guard lk(mu_);
  if (!isCurrent(e)) return;
  if (aborted) {
    // An empty future is not valid, so the slot reads as never asked for and the next request
    // computes again.
    e->fields = {};
  } else {
    keepBytes(e, &Entry::fieldsBytes, r ? fieldsBytes(**r) : failureBytes(r.error()));
  }
  dropIfEmptyElseEvict(e);
}

void DocCache::settleMarkdown(const std::shared_ptr<Entry>& e, const base::Result<SharedText>& r, bool aborted) {
  std::lock_guard lk(mu_);
  if (!isCurrent(e)) return;
  if (aborted) {
    e->markdown = {};
  } else if (r) {
    // Kept beside the future so that settleForm can tell by pointer whether a form's source is
    // this same text.
    e->markdownValue = *r;
    keepBytes(e, &Entry::markdownBytes, (*r)->size());
  } else {
    keepBytes(e, &Entry::markdownBytes, failureBytes(r.error()));
  }
  dropIfEmptyElseEvict(e);
}

template <typename R>
DocCache::Slot<R> DocCache::member(std::shared_future<R> Entry::*future) {
  return {[future](Entry& e) { return (e.*future).valid() ? &(e.*future) : nullptr; },
          [future](Entry& e) -> std::shared_future<R>& { return e.*future; }};
}

// The future goes into the slot under the lock and before computing, so a second caller finds it,
// counts as a hit and waits instead of reading the file again. compute runs unlocked and may ask
// for other products of the same file, but must not lead back to its own slot, or it would wait
// for itself.
template <typename R>
R DocCache::computeOnce(const std::string& key, const std::string& path, const Slot<R>& slot, const Settle<R>& settle,
                        const std::function<R(const std::shared_ptr<Entry>&)>& compute) {
  auto stamp = stampOf(path);
  // Nothing to key on: the extraction answers, error included, as it always did.
  if (!stamp) {
    mayCompute();
    return compute(nullptr);
  }

  std::unique_lock lk(mu_);
  auto e = entryFor(key, *stamp);
  if (auto* kept = slot.find(*e)) {
    ++hits_;
    // Copied under the lock, as the entry and its slot may go once it is released.
    auto f = *kept;
    lk.unlock();
    return awaitKept(f);
  }
  if (cachedOnly) {
    // entryFor may have just made this entry; left without a result it would stay counted in
    // bytes_ with no computation to settle it.
    if (!holdsAny(*e)) dropEntry(e);
    throw NotCached{};
  }
  ++misses_;
  std::promise<R> promise;
  slot.make(*e) = promise.get_future().share();
  lk.unlock();

  R r;
  try {
    r = compute(e);
  } catch (...) {
    promise.set_exception(std::current_exception());
    // With aborted set, the settle methods clear the slot and do not read the error given here.
    settle(e, base::Fail("extraction aborted"), true);
    throw;
  }
  // Waiters are answered before the bookkeeping. If the entry was evicted meanwhile they still get
  // the value, since their copies of the future share its state.
  promise.set_value(r);
  settle(e, r, false);
  return r;
}

base::Result<SharedFields> DocCache::Fields(const std::string& key, const std::string& path) {
  return computeOnce<base::Result<SharedFields>>(
      key, path, member(&Entry::fields), settleBy<>(&DocCache::settleFields),
      [&](const std::shared_ptr<Entry>&) { return share(ex_.Fields(path)); });
}

base::Result<SharedText> DocCache::Markdown(const std::string& key, const std::string& path) {
  return computeOnce<base::Result<SharedText>>(
      key, path, member(&Entry::markdown), settleBy<>(&DocCache::settleMarkdown),
      [&](const std::shared_ptr<Entry>& e) -> base::Result<SharedText> {
        if (!e) return share(std::move(ex_.Content(path).Markdown));
        // Fields read or being read already are reused; otherwise both are read here at one go,
        // and whoever asks for the fields meanwhile waits for this reading.
        std::optional<std::promise<base::Result<SharedFields>>> fieldsPromise;
        FieldsFuture knownFields;
        {
          std::lock_guard lk(mu_);
          knownFields = e->fields;
          // Checked and claimed under one lock, so a Fields call at the same time cannot start a
          // second reading. An entry evicted meanwhile gets no promise: the fields are still read
          // with the Markdown, but not shared.
          if (!knownFields.valid() && isCurrent(e)) {
            fieldsPromise.emplace();
            e->fields = fieldsPromise->get_future().share();
          }
        }
        if (!knownFields.valid()) {
          try {
            auto content = ex_.Content(path);
            auto fields = share(std::move(content.Fields));
            if (fieldsPromise) {
              fieldsPromise->set_value(fields);
              settleFields(e, fields);
            }
            return share(std::move(content.Markdown));
          } catch (...) {
            // This promise is not the one computeOnce holds, so the exception must be passed to it
            // here; the rethrow lets computeOnce do the same for the Markdown.
            if (fieldsPromise) {
              fieldsPromise->set_exception(std::current_exception());
              settleFields(e, base::Fail("extraction aborted"), true);
            }
            throw;
          }
        }
        // Waits, with mu_ free, if another caller is still reading the fields. If that reading
        // threw, get rethrows and the Markdown is aborted too.
        auto fields = knownFields.get();
        // A field failure makes the Markdown's error; the whole extraction words it exactly.
        return fields ? share(ex_.MarkdownWithFields(path, **fields)) : share(std::move(ex_.Content(path).Markdown));
      });
}

void DocCache::settleDetails(const std::shared_ptr<Entry>& e, const base::Result<SharedDetails>& r, bool aborted) {
  std::lock_guard lk(mu_);
  if (!isCurrent(e)) return;
  if (aborted) {
    e->details = {};
  } else {
    keepBytes(e, &Entry::detailsBytes, r ? detailsBytes(**r) : failureBytes(r.error()));
  }
  dropIfEmptyElseEvict(e);
}

base::Result<SharedDetails> DocCache::Details(const std::string& key, const std::string& path) {
  return computeOnce<base::Result<SharedDetails>>(key, path, member(&Entry::details),
                                                  settleBy<>(&DocCache::settleDetails),
                                                  [&](const std::shared_ptr<Entry>&) -> base::Result<SharedDetails> {
                                                    // Takes the file's fields from their own slot, or
                                                    // starts reading them there. Their failure becomes
                                                    // the failure of the details and is kept as such.
                                                    auto fields = Fields(key, path);
                                                    if (!fields) return std::unexpected(fields.error());
                                                    return share(ex_.Details(path, **fields));
                                                  });
}

void DocCache::settleLabels(const std::shared_ptr<Entry>& e, const base::Result<SharedLabels>& r, bool aborted) {
  std::lock_guard lk(mu_);
  if (!isCurrent(e)) return;
  if (aborted) {
    e->labels = {};
  } else if (r) {
    size_t n = 0;
    for (const auto& l : **r) n += sizeof l + l.Label.size() + l.Question.size();
    keepBytes(e, &Entry::labelsBytes, n);
  } else {
    keepBytes(e, &Entry::labelsBytes, failureBytes(r.error()));
  }
  dropIfEmptyElseEvict(e);
}

namespace {

// Where the label reader looks for each field's caption: the widget's place, or the first place of
// the answer on a page when the widget is drawn off its page.
std::vector<pdfcontent::LabelTarget> labelTargets(const DetailList& details) {
  std::map<std::string, int> buttons;  // button entries per field
  std::map<std::string, int> fieldNumbers;
  for (const auto& d : details) {
    if (d.Kind == "checkbox" || d.Kind == "radio") ++buttons[d.FullyQualifiedName];
    // emplace leaves an existing number alone, and the size is read before the insert, so fields
    // are numbered by first appearance: entries a, b, b, c give a 0, b 1, c 2.
    fieldNumbers.emplace(d.FullyQualifiedName, static_cast<int>(fieldNumbers.size()));
  }
  std::vector<pdfcontent::LabelTarget> targets;
  targets.reserve(details.size());
  for (const auto& d : details) {
    pdfcontent::LabelTarget t;
    t.Page = d.Info.Page;
    t.X0 = d.Info.PosX;
    t.Y0 = d.Info.PosY;
    t.X1 = d.Info.PosX + d.Info.Width;
    t.Y1 = d.Info.PosY + d.Info.Height;
    if (auto place = pdfcontent::VisiblePlace(d)) {
      t.Page = place->Page;
      t.X0 = place->Rect[0];
      t.Y0 = place->Rect[1];
      t.X1 = place->Rect[2];
      t.Y1 = place->Rect[3];
      t.View = place->View;
    }
    t.CheckBox = d.Kind == "checkbox" || d.Kind == "radio";
    // True for one of several buttons of the same field: a radio field with two entries counts 2,
    // so both are options and carry the field's number; a lone check box counts 1 and is not an
    // option.
    t.Option = t.CheckBox && buttons[d.FullyQualifiedName] > 1;
    if (t.Option) t.Field = fieldNumbers[d.FullyQualifiedName];
    t.Value = d.CurrentValue;
    for (const auto& o : d.Options) t.Value += " " + o.Display;
    targets.push_back(t);
  }
  return targets;
}

}  // namespace

base::Result<SharedLabels> DocCache::Labels(const std::string& key, const std::string& path) {
  return computeOnce<base::Result<SharedLabels>>(key, path, member(&Entry::labels), settleBy<>(&DocCache::settleLabels),
                                                 [&](const std::shared_ptr<Entry>&) -> base::Result<SharedLabels> {
                                                   auto details = Details(key, path);
                                                   if (!details) return std::unexpected(details.error());
                                                   return share(ex_.Labels(path, labelTargets(**details)));
                                                 });
}

void DocCache::settlePage(const std::shared_ptr<Entry>& e, std::pair<int, int> slot, const base::Result<SharedText>& r,
                          bool aborted) {
  std::lock_guard lk(mu_);
  if (!isCurrent(e)) return;
  if (aborted) {
    e->pages.erase(slot);
  } else {
    size_t n = r ? (*r ? (*r)->size() : 0) : failureBytes(r.error());
    // The pages of a file share one counter, so each is added to the sum: an image of 1000 bytes
    // gives 1128, and a null text after it, which still costs its overhead, makes 1256.
    keepBytes(e, &Entry::pagesBytes, e->pagesBytes + kPageOverhead + n);
  }
  dropIfEmptyElseEvict(e);
}

base::Result<SharedText> DocCache::PageImage(const std::string& key, const std::string& path, int page, int width) {
  const std::pair<int, int> at(page, width);
  Slot<base::Result<SharedText>> slot{[at](Entry& e) -> TextFuture* {
                                        auto it = e.pages.find(at);
                                        return it == e.pages.end() ? nullptr : &it->second;
                                      },
                                      [at](Entry& e) -> TextFuture& { return e.pages[at]; }};
  return computeOnce<base::Result<SharedText>>(
      key, path, slot,
      [this, at](const std::shared_ptr<Entry>& e, const base::Result<SharedText>& r, bool aborted) {
        settlePage(e, at, r, aborted);
      },
      [&](const std::shared_ptr<Entry>&) -> base::Result<SharedText> {
        auto r = ex_.PageImage(path, page, width);
        if (!r) return std::unexpected(std::move(r.error()));
        // A page that does not exist is a result, not an error; its null text is kept, so the next
        // request does not try to render it again.
        if (!*r) return SharedText();
        return std::make_shared<const std::string>(std::move(**r));
      });
}

void DocCache::settleForm(const std::shared_ptr<Entry>& e, const base::Result<SharedText>& html, bool aborted) {
  std::lock_guard lk(mu_);
  if (!isCurrent(e)) return;
  if (aborted) {
    e->form = {};
    e->formSource = nullptr;
    // The aborted form may have taken the place of an earlier one whose bytes were still counted.
    keepBytes(e, &Entry::formBytes, 0);
  } else if (html && e->formSource) {
    // A generated Markdown is the one the entry keeps already; a custom one is held here too.
    keepBytes(e, &Entry::formBytes, (*html)->size() + (e->formSource == e->markdownValue ? 0 : e->formSource->size()));
  }
  dropIfEmptyElseEvict(e);
}

SharedText DocCache::Form(const std::string& key, const std::string& path, const SharedText& markdown) {
  // The one form kept per file is the last Markdown's: another Markdown takes its place.
  Slot<base::Result<SharedText>> slot{[&markdown](Entry& e) -> TextFuture* {
                                        bool same =
                                            e.formSource && (e.formSource == markdown || *e.formSource == *markdown);
                                        return same && e.form.valid() ? &e.form : nullptr;
                                      },
                                      [&markdown](Entry& e) -> TextFuture& {
                                        e.formSource = markdown;
                                        return e.form;
                                      }};
  auto html = computeOnce<base::Result<SharedText>>(
      key, path, slot, settleBy<>(&DocCache::settleForm),
      [&](const std::shared_ptr<Entry>&) -> base::Result<SharedText> {
        auto fields = Fields(key, path);
        std::optional<htmlform::DefaultFieldTypes> types;
        if (fields) types = fieldTypeTable(**fields);
        return std::make_shared<const std::string>(htmlform::Render(*markdown, types ? &*types : nullptr));
      });
  return *html;  // rendering cannot fail
}

DocCache::Stats DocCache::stats() const {
  // One lock covers all the counters, so they belong to the same moment.
  std::lock_guard lk(mu_);
  Stats s;
  s.Hits = hits_;
  s.Misses = misses_;
  s.Evictions = evictions_;
  s.Bytes = bytes_;
  s.Entries = entries_.size();
  s.Budget = budget_;
  return s;
}

std::string MetricsText(const DocCache::Stats& s) {
  return fmt::format(
      "velmar_doc_cache_hits {}\nvelmar_doc_cache_misses {}\nvelmar_doc_cache_evictions {}\n"
      "velmar_doc_cache_bytes {}\nvelmar_doc_cache_entries {}\nvelmar_doc_cache_budget_bytes {}\n",
      s.Hits, s.Misses, s.Evictions, s.Bytes, s.Entries, s.Budget);
}

htmlform::DefaultFieldTypes fieldTypeTable(const std::vector<pdfprocessor::FormFieldInfo>& fields) {
  htmlform::DefaultFieldTypes table;
  // Numbered from 0 by position, so the table fits only a field list in the same order.
  for (size_t i = 0; i < fields.size(); ++i) table[static_cast<int64_t>(i)] = fields[i].Type;
  return table;
}

}  // namespace service
