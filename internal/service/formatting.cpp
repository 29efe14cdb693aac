// The formatting pass: a language model cleans a document's Markdown in the
// background, and the result becomes the document's custom Markdown.
#include "service/formatting.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "service/stored_document.h"
#include "llm/llm.h"
#include "pdfcontent/pdfcontent.h"
#include "shortcode/shortcode.h"

namespace service {

namespace {

constexpr const char* kLLMPending = "pending";
constexpr const char* kLLMSkipped = "skipped";
constexpr const char* kLLMCompleted = "completed";
constexpr const char* kLLMFailed = "failed";

constexpr const char* kFieldsChangedPrefix = "LLM output changed the fields: ";
constexpr const char* kPlaceFormat = "[F{}]";
constexpr std::string_view kWordsLostFormat = "LLM output lost {} of the {} words of the document";
// Cleaning may drop stray marks and repeated headers, never the text itself.
constexpr size_t kMaxLostWordsPerTen = 1;

// Records where a document's formatting pass stands; error, when given, is why it failed. When
// the database refuses, the log says so: the console would show a stale state.
void setLLMStatus(db::DB& database, int64_t id, const char* status, const std::string* error = nullptr) {
  auto st = error ? db::UpdatePDFLLMStatusWithError(database, id, status, *error)
                  : db::UpdatePDFLLMStatus(database, id, status);
  if (!st) base::Logf("PDF {}: setting LLM status {} failed: {}", id, status, st.error());
}

std::map<int64_t, int> fieldPlaces(std::string_view markdown) {
  std::map<int64_t, int> counts;
  auto parsed = shortcode::Parse(markdown);
  if (auto it = parsed.find("field"); it != parsed.end()) {
    for (const auto& v : it->second) {
      if (const auto* f = std::get_if<shortcode::Field>(&v)) ++counts[f->Idx];
    }
  }
  return counts;
}

std::string placeList(const std::vector<int64_t>& idx) {
  std::string out;
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format(kPlaceFormat, idx[i]);
  }
  return out;
}

}  // namespace

// ---- the queue ----

std::shared_ptr<base::TaskPool> NewLLMQueue(size_t concurrency) {
  // Nothing is refused, and an idle queue holds no thread.
  return std::make_shared<base::TaskPool>(
      base::TaskPool::Options{.threads = static_cast<int64_t>(concurrency), .queue = -1, .onDemand = true});
}

// ---- the field check ----

std::optional<std::string> FieldPlacesChanged(std::string_view input, std::string_view output) {
  auto before = fieldPlaces(input);
  auto after = fieldPlaces(output);
  std::vector<int64_t> missing, duplicated, invented;
  for (const auto& [idx, n] : before) {
    auto it = after.find(idx);
    int m = it == after.end() ? 0 : it->second;
    if (m < n) missing.push_back(idx);
    if (m > n) duplicated.push_back(idx);
  }
  for (const auto& [idx, n] : after) {
    if (!before.contains(idx)) invented.push_back(idx);
  }
  if (missing.empty() && duplicated.empty() && invented.empty()) return std::nullopt;
  std::vector<std::string> parts;
  if (!missing.empty()) parts.push_back("missing " + placeList(missing));
  if (!duplicated.empty()) parts.push_back("duplicated " + placeList(duplicated));
  if (!invented.empty()) parts.push_back("invented " + placeList(invented));
  std::string out = kFieldsChangedPrefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

std::map<std::string, size_t> wordCounts(std::string_view text) {
  std::map<std::string, size_t> counts;
  std::string word;
  // Field places ("[F3]") may become shortcodes: the field check covers them.
  auto isPlace = [](const std::string& w) {
    return w.size() > 1 && w[0] == 'f' &&
           std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto flush = [&] {
    if (!word.empty() && !isPlace(word)) ++counts[word];
    word.clear();
  };
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of UTF-8 sequences count as letters: other scripts have words too.
    if (std::isalnum(u) || u >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else {
      flush();
    }
  }
  flush();
  return counts;
}

std::optional<std::string> WordsLost(std::string_view input, std::string_view output) {
  auto before = wordCounts(input);
  auto after = wordCounts(output);
  size_t total = 0, lost = 0;
  for (const auto& [word, n] : before) {
    total += n;
    auto it = after.find(word);
    size_t m = it == after.end() ? 0 : it->second;
    if (m < n) lost += n - m;
  }
  if (lost * 10 <= total * kMaxLostWordsPerTen) return std::nullopt;
  return fmt::format(kWordsLostFormat, lost, total);
}

// ---- the pass ----

bool FormattingPassEnabled() { return !llm::APIKey().empty(); }

namespace {

// Wide enough for a model to read a form's small print.
constexpr int kLLMPageWidth = 1200;

// The pages as images and a line per field (index, label, kind, where it sits) for a vision
// model. What cannot be read is left out: the pass then works from the text alone.
llm::PageContext pageContext(DocCache& cache, const models::PDF& doc, const StoredDocument& file) {
  llm::PageContext out;
  auto details = cache.Details(file.CacheKey(), file.Path());
  if (!details) {
    base::Logf("PDF {}: field list for LLM pages failed: {}", doc.ID, details.error());
    return out;
  }
  auto labels = cache.Labels(file.CacheKey(), file.Path());
  std::set<int> pageNumbers;
  for (size_t i = 0; i < (*details)->size(); ++i) {
    const auto& d = (**details)[i];
    if (!d.Extracted) continue;
    std::string label =
        pdfcontent::ChooseFieldLabel(d.Tooltip, labels && (*labels)->size() > i ? (**labels)[i] : "",
                                     d.FullyQualifiedName.empty() ? d.Info.Name : d.FullyQualifiedName, i);
    std::string where;
    if (!d.Widgets.empty()) {
      const auto& w = d.Widgets.front();
      where = fmt::format(", page {} at left {:.0f}% top {:.0f}%", w.Page, w.View[0] * 100, w.View[1] * 100);
      pageNumbers.insert(w.Page);
    }
    out.FieldLines.push_back(fmt::format("{} label {} kind {}{}",
                                         pdfcontent::GetFieldLabelForIndex(static_cast<int>(i)),
                                         base::ToJSONText(label), d.Kind, where));
  }
  for (int page : pageNumbers) {
    auto png = cache.PageImage(file.CacheKey(), file.Path(), page, kLLMPageWidth);
    if (!png || !*png) {
      base::Logf("PDF {}: page {} image for LLM failed: {}", doc.ID, page,
                 png ? "no such page" : png.error().Message());
      continue;
    }
    out.PagePNGs.push_back(**png);
  }
  return out;
}

// The formatting prompt of the document: its organisation's or document's override, else the
// default one. A failed override lookup is logged and the default used.
base::Result<std::string> formattingPrompt(db::DB& database, const models::PDF& doc) {
  const std::string promptType(llm::kPromptFormatting);
  std::string prompt;
  if (auto resolved = db::ResolvePrompt(database, doc.ID, doc.OrgID, promptType); !resolved) {
    base::Logf("PDF {}: loading formatting prompt failed: {}", doc.ID, resolved.error());
  } else {
    prompt = std::move(*resolved);
  }
  if (!prompt.empty()) return prompt;
  auto def = llm::LoadDefaultPrompt(promptType);
  if (!def) base::Logf("PDF {}: loading default formatting prompt failed: {}", doc.ID, def.error());
  return def;
}

// The model's cleaned Markdown, or why it is refused: an answer cut short, text lost, or a lost,
// doubled or made-up field place, which would leave fields unanswerable.
base::Result<std::string> acceptedAnswer(const std::string& source, const std::string& answer) {
  auto whole = llm::FormatResponse(answer);
  if (!whole) return whole;
  if (auto lost = WordsLost(source, *whole)) return base::Fail(*lost);
  if (auto changed = FieldPlacesChanged(source, *whole)) return base::Fail(*changed);
  return whole;
}

// Stores the cleaned Markdown only when the custom Markdown is what the pass started from (none
// for a new document), in one statement: a text saved meanwhile is kept.
void storeFormatted(db::DB& database, const models::PDF& doc, const std::string& cleaned, bool rerun) {
  const int64_t id = doc.ID;
  auto stored = rerun ? db::ReplaceCustomMarkdownIf(database, id, doc.CustomMarkdown, cleaned)
                      : db::SetCustomMarkdownIfEmpty(database, id, cleaned);
  if (!stored) {
    base::Logf("PDF {}: saving LLM-formatted markdown failed: {}", id, stored.error());
  } else if (!*stored) {
    base::Logf("PDF {}: markdown changed during the pass; LLM result not stored", id);
  } else {
    base::Logf("PDF {}: saved LLM-formatted markdown", id);
    if (auto v = db::CreateMarkdownVersion(database, id, cleaned); !v) {
      base::Logf("PDF {}: saving markdown version failed: {}", id, v.error());
    }
  }
}

}  // namespace

FormattingPass::FormattingPass(std::shared_ptr<db::DB> db, std::shared_ptr<DocCache> docCache,
                               std::shared_ptr<FileStore> files, std::shared_ptr<Jobs> jobs, FormattingOptions options)
    : db_(std::move(db)),
      docCache_(std::move(docCache)),
      files_(std::move(files)),
      jobs_(std::move(jobs)),
      options_(options),
      llmQueue_(NewLLMQueue(options.Concurrency)) {}

void FormattingPass::RunLLMProcessing(const models::PDF& doc, const StoredDocument& file, bool rerun) {
  const int64_t id = doc.ID;
  auto fail = [&](const base::Error& err) { setLLMStatus(*db_, id, kLLMFailed, &err.Message()); };

  if (!FormattingPassEnabled()) {
    base::Logf("PDF {}: skipping LLM processing (no API key)", id);
    setLLMStatus(*db_, id, kLLMSkipped);
    return;
  }
  auto client = llm::NewClient();
  if (!client) {
    base::Logf("PDF {}: LLM client not available: {}", id, client.error());
    fail(client.error());
    return;
  }
  // Bounds the model call from here on.
  const auto ctx = llm::Context::WithTimeout(llm::Client::kTimeout);

  setLLMStatus(*db_, id, kLLMPending);
  base::Logf("PDF {}: running LLM formatting pass", id);

  // A re-run formats a fresh extraction, not the text it is to replace.
  auto md = rerun ? file.GeneratedMarkdown(*docCache_) : file.CurrentMarkdown(doc, *docCache_);
  if (!md) {
    base::Logf("PDF {}: extraction for LLM failed: {}", id, md.error());
    fail(md.error());
    return;
  }
  const std::string& source = **md;

  auto prompt = formattingPrompt(*db_, doc);
  if (!prompt) {
    fail(prompt.error());
    return;
  }

  std::optional<llm::PageContext> pages;
  if (options_.Pages) pages = pageContext(*docCache_, doc, file);
  auto answer = client->FormatMarkdown(ctx, *prompt, source, "", pages ? &*pages : nullptr);
  if (!answer) {
    base::Logf("PDF {}: LLM formatting failed: {}", id, answer.error());
    fail(answer.error());
    return;
  }
  auto cleaned = acceptedAnswer(source, *answer);
  if (!cleaned) {
    base::Logf("PDF {}: LLM output rejected: {}", id, cleaned.error());
    fail(cleaned.error());
    return;
  }
  storeFormatted(*db_, doc, *cleaned, rerun);

  setLLMStatus(*db_, id, kLLMCompleted);
  base::Logf("PDF {}: LLM processing complete", id);
}

void FormattingPass::queueLLMPass(int64_t id, std::function<void()> pass, std::optional<db::Job> job) {
  auto database = db_;
  llmQueue_->Submit([id, database, pass = std::move(pass), job, jobs = jobs_] {
    // Guard: whatever escapes the pass ends it "failed", never the service.
    std::string what;
    try {
      pass();
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    if (!what.empty()) {
      base::Logf("PDF {}: LLM processing crashed: {}", id, what);
      setLLMStatus(*database, id, kLLMFailed, &what);
    }
    if (job && jobs) jobs->Done(*job);
  });
}

std::optional<std::optional<db::Job>> FormattingPass::takeFormatJob(int64_t id) {
  if (!jobs_) return std::optional<db::Job>();
  auto job = jobs_->Take(kJobFormat, id);
  if (!job) return std::nullopt;
  return job;
}

void FormattingPass::StartLLMProcessing(int64_t id, const StoredDocument& file) {
  auto job = takeFormatJob(id);
  if (!job) return;
  startLLMProcessing(id, file, *job);
}

void FormattingPass::startLLMProcessing(int64_t id, const StoredDocument& file, std::optional<db::Job> job) {
  // The handler lives for the whole process, so the task may keep `this`.
  queueLLMPass(
      id,
      [this, id, file] {
        auto doc = db::GetPDF(*db_, id);
        if (!doc) {
          base::Logf("PDF {}: failed to load for LLM processing: {}", id, doc.error());
          return;
        }
        RunLLMProcessing(*doc, file);
      },
      job);
}

void FormattingPass::ResumeLLMPasses() {
  if (!jobs_) return;
  jobs_->On(kJobFormat, [this](const db::Job& job) {
    auto doc = db::GetPDF(*db_, job.PDFID);
    // Only a pass cut off before it stored its outcome is run again.
    if (!doc || doc->Status != "completed" || doc->LLMStatus != "pending") {
      jobs_->Done(job);
      return;
    }
    base::Logf("PDF {}: resuming the formatting pass interrupted by a shutdown", job.PDFID);
    startLLMProcessing(job.PDFID, StoredDocument(*files_, *doc), job);
  });
}

base::Status FormattingPass::Rerun(const models::PDF& doc) {
  StoredDocument file(*files_, doc);
  if (!file.Exists()) return base::NotFound(std::string(kStoredFileNotFound));
  // Without a model nothing would replace the text: refuse before touching anything.
  if (!FormattingPassEnabled()) return base::Conflict(std::string(kPassOff));
  auto job = takeFormatJob(doc.ID);
  if (!job) return base::Conflict(std::string(kPassRunning));
  // The live Markdown stays until the model's answer replaces it.
  queueLLMPass(doc.ID, [this, doc, file] { RunLLMProcessing(doc, file, true); }, *job);
  return base::Ok();
}

}  // namespace service
