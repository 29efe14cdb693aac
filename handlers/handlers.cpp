#include "handlers/handlers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/env.h"
#include "base/foreign.h"
#include "base/fs.h"
#include "base/log.h"
#include "handlers/fill_internal.h"
#include "handlers/stored_document.h"
#include "handlers/url.h"
#include "models/models.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "web/server.h"

namespace handlers {

namespace {

constexpr const char* kFrontendIndex = "frontend/dist/index.html";

constexpr const char* kJSONType = "application/json";
constexpr const char* kStatusProcessing = "processing";
constexpr const char* kStatusPending = "pending";
constexpr const char* kStatusCompleted = "completed";
constexpr const char* kStatusFailed = "failed";
// The first extraction and one retry at start-up.
constexpr int64_t kMaxProcessingAttempts = 3;
// A URL that leads back to the service may only name one of its static files:
// anything else could make it fetch itself without end.
constexpr std::string_view kStaticTree = "/static/";
constexpr std::string_view kSelfFetch = "the URL leads back to this service";
// Any other port of the machine: one answer for all of them, given before any
// connection is tried, so that nothing tells one port from another.
constexpr std::string_view kLocalFetch = "the URL leads to this machine";
constexpr const char* kLocalDownloadsEnv = "VELMAR_LOCAL_DOWNLOADS";
constexpr std::string_view kOriginBusyFormat = "too many downloads from {} at once, try again later";
constexpr const char* kDownloadsPerOriginEnv = "VELMAR_DOWNLOADS_PER_ORIGIN";
constexpr int64_t kDefaultDownloadsPerOrigin = 2;

base::Status makeDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0755); !st)
    return base::Wrap(fmt::format("creating directory {}", dir), st.error());
  return base::Ok();
}

// A double as JSON text the way Go writes it: the shortest digits that read back
// exactly, plain for magnitudes from 1e-6 below 1e21 (612, 0.00005, -0),
// otherwise with an exponent of at least one digit (1e-7, 1e+21).
std::string numberText(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no infinities
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t e = sci.find('e');
    if (sci.compare(e, 3, "e-0") == 0) sci.erase(e + 2, 1);
    return sci;
  }
  // sci is [-]d[.ddd]e±xx: take the digits and the power of ten of the first one.
  std::string out = std::signbit(v) ? "-" : "";
  size_t start = out.size();
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = start; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = std::stoi(sci.substr(e + 1));
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else if (point > 0) {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  } else {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  }
  return out;
}

// Sets a document's status. When the database refuses, the document keeps its old status (one
// left "processing" is taken up again at the next start) and the log says so.
void setStatus(db::DB& database, int64_t id, const char* status) {
  if (auto st = db::UpdatePDFStatus(database, id, status); !st) {
    base::Logf("PDF {}: setting status {} failed: {}", id, status, st.error());
  }
}

// Sets a document "failed" with its reason, logging a refusal as setStatus does.
void failDocument(db::DB& database, int64_t id, const std::string& reason) {
  if (auto st = db::FailPDF(database, id, reason); !st) {
    base::Logf("PDF {}: recording the failure ({}) failed: {}", id, reason, st.error());
  }
}

}  // namespace

std::string PublicErrorText(std::string_view text) {
  static constexpr std::string_view kStored = "pdfs/";
  static constexpr size_t kHashLength = 32;
  static constexpr std::string_view kSuffix = ".pdf";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kStored); at != std::string_view::npos; at = text.find(kStored, at + 1)) {
    size_t hash = at + kStored.size();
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
    from = hash + kHashLength + kSuffix.size();
  }
  out.append(text.substr(from));
  return out;
}

base::Result<std::shared_ptr<Handler>> Handler::NewHandler(std::shared_ptr<db::DB> database,
                                                           const std::string& dataDir) {
  std::string pdfDir = (std::filesystem::path(dataDir) / "pdfs").string();
  for (const auto& dir : {dataDir, pdfDir}) {
    if (auto st = makeDir(dir); !st) return std::unexpected(st.error());
  }
  if (!FormattingPassEnabled()) {
    base::LogLine("Warning: OPENAI_API_KEY not set \u2014 LLM processing disabled");
  } else {
    // The setting as given: empty when unset, though the client then uses its default.
    const char* model = std::getenv("VISION_MODEL");
    base::Logf("LLM client initialized (model: {})", model ? model : "");
  }
  auto h = std::shared_ptr<Handler>(new Handler(std::move(database), dataDir, pdfDir));
  h->jobs_ = std::make_shared<Jobs>(h->db_, std::chrono::seconds(base::EnvInt(kJobLeaseSecondsEnv, kDefaultLeaseSeconds)));
  h->downloadsPerOrigin_ = base::EnvInt(kDownloadsPerOriginEnv, kDefaultDownloadsPerOrigin);
  h->downloadSlots_ = std::make_shared<OriginSlots>(
      h->downloadsPerOrigin_, base::EnvInt(web::kDownloadWorkersEnv, web::kDefaultDownloadWorkers));
  h->localDownloads_ = base::EnvInt(kLocalDownloadsEnv, 0, 0, 1) == 1;
  return h;
}

// ---- /api/pdf ----

void Handler::PDF(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET", "POST"})) return;
  std::string url = web::QueryParam(r, "url");
  std::string idText = web::QueryParam(r, "id");
  if (!idText.empty()) {
    auto id = web::ParseIntText(idText);
    if (id.State != web::ParamState::Ok) {
      web::WriteError(w, 400, kInvalidID);
      return;
    }
    viewPDF(w, id.Value);
    return;
  }
  if (!url.empty()) {
    addPDF(r, w, url);
    return;
  }
  web::WriteError(w, 400, "missing url or id parameter");
}

namespace {

// The answer to an add that made no document.
void writeAddFailed(Response& w, int status, const std::string& message) {
  models::AddPDFResponse resp;
  resp.Status = kStatusFailed;
  resp.Error = message;
  web::WriteJSON(w, status, models::ToJSON(resp));
}

// The answer to an add whose document is being extracted.
void writeAddStarted(Response& w, int64_t id) {
  models::AddPDFResponse resp;
  resp.ID = id;
  resp.Status = kStatusProcessing;
  web::WriteJSON(w, 200, models::ToJSON(resp));
}

}  // namespace

void Handler::addPDF(const Request&, Response& w, const std::string& url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) {
    writeAddFailed(w, 400, "invalid URL: " + parsed.error().Message());
    return;
  }
  const std::string& host = parsed->Host;
  auto org = db::ResolveOrgByDomain(*db_, host);
  if (!org) {
    base::Logf("Error resolving org for domain {}: {}", host, org.error());
    writeAddFailed(w, 500, org.error().Message());
    return;
  }
  if (!*org) {
    writeAddFailed(w, 400, fmt::format("domain {} is not associated with any organization", host));
    return;
  }
  auto md5 = downloadFor(w, url, *parsed, **org);
  if (!md5) return;
  recordPDF(w, url, **org, *md5);
}

std::optional<std::string> Handler::downloadFor(Response& w, const std::string& url, const base::ParsedURL& parsed,
                                                int64_t orgID) {
  // Every redirect must stay with the organisation of the first host, judged
  // exactly as that host was, before the hop is requested.
  auto sameOrg = [this, orgID](const std::string& hopURL) -> base::Status {
    auto hop = base::ParseURL(hopURL);
    std::string hopHost = hop ? hop->Host : std::string();
    auto hopOrg = db::ResolveOrgByDomain(*db_, hopHost);
    if (!hopOrg) {
      base::Logf("Error resolving org for domain {}: {}", hopHost, hopOrg.error());
      return base::Fail("resolving org for redirect failed");
    }
    if (!*hopOrg || **hopOrg != orgID) return base::Failf("redirect to unregistered host {}", hopHost);
    return base::Ok();
  };
  // The service may fetch from itself only its static files, never a route
  // that would fetch again; other ports of its own machine only when the
  // operator allows it.
  auto notSelf = [this](const std::string& hopURL, const std::string& ip, int port) -> base::Status {
    if (!IsOwnAddress(ip)) return base::Ok();
    if (port != ownPort_) return localDownloads_ ? base::Ok() : base::Fail(std::string(kLocalFetch));
    auto hop = base::ParseURL(hopURL);
    std::string path = hop ? web::DecodeURL(hop->Path, false) : std::string();
    if (path.starts_with(kStaticTree) && web::CleanPath(path) == path) return base::Ok();
    return base::Fail(std::string(kSelfFetch));
  };
  std::string origin = OriginOf(parsed);
  auto slot = downloadSlots_->TryTake(origin);
  if (!slot) {
    base::Logf("Refused download of {}: {} downloads from {} already running", url, downloadsPerOrigin_, origin);
    writeAddFailed(w, 503, fmt::format(kOriginBusyFormat, origin));
    w.SetHeader("Retry-After", "1");
    return std::nullopt;
  }
  auto download = pdfprocessor::DownloadPDF(url, pdfDir_, sameOrg, notSelf);
  if (!download) {
    base::Logf("Error downloading PDF: {}", download.error());
    writeAddFailed(w, 400, "download failed: " + base::PublicText(download.error()));
    return std::nullopt;
  }
  // Only PDFs are kept: anything else would be stored for good and fail later.
  if (auto st = pdfprocessor::CheckPDFFile(download->Path); !st) {
    std::error_code ignored;
    std::filesystem::remove(download->Path, ignored);
    base::Logf("Error downloading PDF: {}: {}", url, st.error());
    writeAddFailed(w, 400, "download failed: " + base::PublicText(st.error()));
    return std::nullopt;
  }
  // Every replica reads the file from the shared store; the embedded one keeps the folder's.
  if (auto st = files_->Keep(download->MD5Hash); !st) {
    base::Logf("Error storing PDF {}: {}", download->MD5Hash, st.error());
    writeAddFailed(w, 500, "storing the file failed");
    return std::nullopt;
  }
  return std::move(download->MD5Hash);
}

void Handler::recordPDF(Response& w, const std::string& url, int64_t orgID, const std::string& md5) {
  auto existing = db::GetOrgPDFByMD5(*db_, orgID, md5);
  if (!existing) {
    base::Logf("Error checking existing PDF: {}", existing.error());
    writeAddFailed(w, 500, existing.error().Message());
    return;
  }
  if (*existing) {
    if ((*existing)->Status == kStatusFailed && retryFailed((*existing)->ID, md5)) {
      writeAddStarted(w, (*existing)->ID);
      return;
    }
    viewPDF(w, (*existing)->ID);
    return;
  }
  // Inserted "processing" at once: a process stopped right after the insert
  // must not leave a row in a state nothing picks up again.
  auto created = db::CreatePDF(*db_, url, md5, orgID, kStatusProcessing);
  if (!created) {
    // Another request (here or on another replica) added the same bytes meanwhile: its record is the answer.
    if (auto again = db::GetOrgPDFByMD5(*db_, orgID, md5); again && *again) {
      viewPDF(w, (*again)->ID);
      return;
    }
    base::Logf("Error creating PDF record: {}", created.error());
    writeAddFailed(w, 500, created.error().Message());
    return;
  }
  startProcessing(created->ID, StoredDocument(*files_, md5));
  writeAddStarted(w, created->ID);
}

bool Handler::retryFailed(int64_t id, const std::string& md5) {
  // A failed document is tried again: the failure may have been the
  // service's (killed too often, a bug since fixed), not the file's.
  auto retried = db::RetryFailedPDF(*db_, id);
  if (!retried) {
    base::Logf("PDF {}: retry failed: {}", id, retried.error());
    return false;
  }
  if (!*retried) return false;
  base::Logf("PDF {}: retrying a failed document added again", id);
  startProcessing(id, StoredDocument(*files_, md5));
  return true;
}

bool Handler::KeptView(const Request& r, Response& w) {
  if (r.method != "GET" && r.method != "POST") return false;
  auto id = web::ParseIntText(web::QueryParam(r, "id"));
  if (id.State != web::ParamState::Ok) return false;
  auto kept = views_.Get(id.Value, db_->DocumentVersion(id.Value));
  if (!kept) return false;
  w.status = 200;
  w.SetContent(*kept, kJSONType);
  return true;
}

void Handler::viewPDF(Response& w, int64_t id) {
  // Read before the row: a write meanwhile leaves what is kept below stale.
  uint64_t version = db_->DocumentVersion(id);
  if (auto kept = views_.Get(id, version)) {
    w.status = 200;
    w.SetContent(*kept, kJSONType);
    return;
  }
  auto pdf = db::GetPDF(*db_, id);
  if (!pdf) {
    web::WriteError(w, 404, pdf.error().Message());
    return;
  }
  models::ViewPDFResponse view;
  view.ID = pdf->ID;
  view.URL = pdf->URL;
  view.Status = pdf->Status;
  if (auto fields = db::GetFormFields(*db_, id)) {
    view.FormFields = *fields;
  } else {
    base::Logf("PDF {}: reading stored form fields failed: {}", id, fields.error());
  }
  view.PageCount = 0;
  view.CreatedAt = pdf->CreatedAt;
  web::WriteJSON(w, 200, models::ToJSON(view));
  // Documents still in work change soon: only finished ones are kept.
  if (pdf->Status == kStatusCompleted || pdf->Status == kStatusFailed) views_.Put(id, version, w.body);
}

namespace {

// Whether the client asked for a page for people (a browser's navigation sends text/html).
bool wantsHTML(const Request& r) {
  for (size_t i = 0;; ++i) {
    std::string accept = r.HeaderValue("Accept", i);
    if (accept.empty()) return false;
    if (accept.find("text/html") != std::string::npos) return true;
  }
}

}  // namespace

void Handler::ViewPage(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  // The page also opens a known document by its id (/pdf?id=N), e.g. after a reload.
  if (web::QueryParam(r, "url").empty() && web::QueryParam(r, "id").empty()) {
    // A person gets the app's page, which says what to do; other clients the plain error.
    if (!wantsHTML(r)) {
      web::WriteError(w, 400, "missing url parameter");
      return;
    }
    web::ServeFile(r, w, kFrontendIndex);
    if (w.status == 200 || w.status == -1) w.status = 400;
    return;
  }
  web::ServeFile(r, w, kFrontendIndex);
}

void Handler::Home(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET", "HEAD"})) return;
  web::ServeFile(r, w, kFrontendIndex);
}

// ---- background processing ----

void Handler::AddByURL(const Request& r, Response& w, const std::string& url) { addPDF(r, w, url); }

void Handler::RetryProcessing(int64_t id, const StoredDocument& file) { startProcessing(id, file); }

void Handler::startProcessing(int64_t id, const StoredDocument& file) {
  auto job = jobs_->Take(kJobExtract, id);
  if (!job) return;
  runExtraction(*job, file);
}

void Handler::runExtraction(const db::Job& job, const StoredDocument& file) {
  // The pool is the handler's own, so its tasks may keep `this`.
  processing_->Submit([this, job, file] {
    processPDF(job.PDFID, file);
    jobs_->Done(job);
  });
}

void Handler::processPDF(int64_t id, const StoredDocument& file) {
  bool completed = false;
  // Guard: nothing that goes wrong in here may take the service down.
  try {
    if (auto st = db::CountProcessingAttempt(*db_, id); !st) {
      base::Logf("PDF {}: counting the processing attempt failed: {}", id, st.error());
    }
    base::Logf("Extracting form fields from PDF (id={})", id);
    // Read through the cache, so the formatting pass and the first views reuse what is read here.
    auto fields = docCache_->Fields(file.CacheKey(), file.Path());
    if (!fields) {
      base::Logf("PDF {}: extract fields failed: {}", id, fields.error());
      failDocument(*db_, id, PublicErrorText("extract fields failed: " + base::PublicText(fields.error())));
      return;
    }
    base::Logf("Found {} form fields", (*fields)->size());
    // A document is completed only when it can show its form: the form is made
    // from the Markdown, so a file whose text cannot be read fails here, once.
    auto markdown = file.GeneratedMarkdown(*docCache_);
    if (!markdown) {
      base::Logf("PDF {}: content extraction failed: {}", id, markdown.error());
      failDocument(*db_, id, ExtractionFailedText(markdown.error()));
      return;
    }
    setStatus(*db_, id, kStatusCompleted);
    completed = true;
  } catch (const std::exception& e) {
    base::Logf("Panic processing PDF {}: {}", id, e.what());
    setStatus(*db_, id, kStatusFailed);
  } catch (...) {
    base::Logf("Panic processing PDF {}: {}", id, "unknown exception");
    setStatus(*db_, id, kStatusFailed);
  }
  // The formatting pass runs as a task of its own, with its own guard.
  if (completed && handOver_) handOver_(id, file);
}

void Handler::ResumeInterrupted() {
  if (int n = pdfprocessor::RemoveStaleDownloads(pdfDir_); n > 0) {
    base::Logf("Removed {} unfinished downloads", n);
  }
  if (int n = pdfprocessor::RemoveNonPDFs(pdfDir_); n > 0) base::Logf("Removed {} stored files that are not PDFs", n);
  // A row an older version left "pending" reads "processing" from the start, while its job waits.
  if (auto marked = db::MarkPendingProcessing(*db_); !marked) {
    base::Logf("Error marking interrupted PDFs processing: {}", marked.error());
  }
  jobs_->On(kJobExtract, [this](const db::Job& job) { resumeExtraction(job); });
}

void Handler::resumeExtraction(const db::Job& job) {
  int64_t id = job.PDFID;
  auto pdf = db::GetPDF(*db_, id);
  if (!pdf || (pdf->Status != kStatusPending && pdf->Status != kStatusProcessing)) {
    // Gone, or finished by its first holder just before its lease ran out.
    jobs_->Done(job);
    return;
  }
  StoredDocument file(*files_, *pdf);
  if (!file.Exists()) {
    base::Logf("PDF {}: stored file missing; processing cannot resume", id);
    failDocument(*db_, id, "stored file missing; processing cannot resume");
    jobs_->Done(job);
    return;
  }
  // One start cut short may be a shutdown; the retry cut short as well means
  // the file itself takes the process down.
  auto attempts = db::ProcessingAttempts(*db_, id);
  int64_t started = attempts ? *attempts : 0;
  if (!attempts) base::Logf("PDF {}: reading its started extractions failed: {}", id, attempts.error());
  if (started >= kMaxProcessingAttempts) {
    base::Logf("PDF {}: processing was interrupted {} times; giving up", id, started);
    failDocument(*db_, id, fmt::format("processing was interrupted {} times", started));
    jobs_->Done(job);
    return;
  }
  base::Logf("PDF {}: resuming processing interrupted by a shutdown", id);
  // A row an older version left "pending" reads "processing" while it waits.
  setStatus(*db_, id, kStatusProcessing);
  runExtraction(job, file);
}

// ---- content endpoints ----

void Handler::Markdown(const Request& r, Response& w) { serveMarkdown(r, w); }

void Handler::ExtractContent(const Request& r, Response& w) { serveMarkdown(r, w); }

std::optional<models::PDF> Handler::requireDocument(const Request& r, Response& w) {
  auto id = web::ReadIntParam(r, "id");
  if (id.State == web::ParamState::Missing) {
    web::WriteError(w, 400, "missing id parameter");
    return std::nullopt;
  }
  if (id.State == web::ParamState::Invalid) {
    web::WriteError(w, 400, kInvalidID);
    return std::nullopt;
  }
  auto pdf = db::GetPDF(*db_, id.Value);
  if (!pdf) {
    web::WriteError(w, 404, pdf.error().Message());
    return std::nullopt;
  }
  return std::move(*pdf);
}

SharedText Handler::markdownOf(const models::PDF& pdf, const StoredDocument& file, MarkdownChoice choice, Response& w) {
  // A document that failed is answered alike on every route, the fill's included, without reading it again.
  if (pdf.Status == kStatusFailed) {
    web::WriteError(w, 409, fmt::format(fmt::runtime(kNotReadyFormat), pdf.Status));
    return nullptr;
  }
  bool current = choice == MarkdownChoice::Current;
  if ((!current || !HasCustomMarkdown(pdf)) && !file.Exists()) {
    web::WriteError(w, 404, kStoredFileNotFound);
    return nullptr;
  }
  auto md = current ? file.CurrentMarkdown(pdf, *docCache_) : file.GeneratedMarkdown(*docCache_);
  if (!md) {
    base::Logf("PDF {}: content extraction failed: {}", pdf.ID, md.error());
    web::WriteError(w, 500, ExtractionFailedText(md.error()));
    return nullptr;
  }
  return std::move(*md);
}

void Handler::serveMarkdown(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  auto md = markdownOf(*pdf, StoredDocument(*files_, *pdf), MarkdownChoice::Generated, w);
  if (!md) return;
  w.status = 200;
  w.SetContent(*md, "text/plain; charset=utf-8");
}

htmlform::DefaultFieldTypes fieldTypeTable(const std::vector<pdfprocessor::FormFieldInfo>& fields) {
  htmlform::DefaultFieldTypes table;
  for (size_t i = 0; i < fields.size(); ++i) table[static_cast<int64_t>(i)] = fields[i].Type;
  return table;
}

void Handler::RenderForm(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  StoredDocument file(*files_, *pdf);
  SharedText markdown = markdownOf(*pdf, file, MarkdownChoice::Current, w);
  if (!markdown) return;
  // Rendered with the file's field types (absent when the fields cannot be read).
  auto html = docCache_->Form(file.CacheKey(), file.Path(), markdown);
  w.status = 200;
  w.SetContent(*html, "text/html; charset=utf-8");
}

void Handler::Metrics(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  w.status = 200;
  w.SetContent(MetricsText(docCache_->stats()), "text/plain; charset=utf-8");
}

// ---- routes and command line ----

void RegisterRoutes(web::Router& router, const std::shared_ptr<Handler>& h) {
  // The same handler answering only from the document cache: a document whose
  // parts are kept is served on the default lane, never behind extraction.
  auto quick = [h](void (Handler::*fn)(const Request&, Response&)) {
    return [h, fn](const Request& r, Response& w) {
      DocCache::CachedOnly cachedOnly;
      try {
        ((*h).*fn)(r, w);
        return true;
      } catch (const DocCache::NotCached&) {
        return false;
      }
    };
  };
  // Adding by URL waits on the origin: it runs on the download lane, so a slow
  // site delays only other adds. Extraction and filling run on the heavy lane,
  // so views, files and kept results stay answered while they work.
  router.Handle("/api/pdf", route(h, &Handler::PDF), [](const Request& r) {
    bool adds = web::QueryParam(r, "id").empty() && !web::QueryParam(r, "url").empty();
    return adds ? web::Lane::Downloads : web::Lane::Default;
  });
  // A finished document's kept view is answered by the connection's thread itself.
  router.AnswerAtOnce("/api/pdf", [h](const Request& r, Response& w) { return h->KeptView(r, w); });
  router.Handle("/api/pdf/fill", route(h, &Handler::FillPDF), web::Lane::Heavy);
  for (const auto& [path, fn] :
       std::initializer_list<std::pair<const char*, void (Handler::*)(const Request&, Response&)>>{
           {"/api/pdf/markdown", &Handler::Markdown},
           {"/api/pdf/form", &Handler::RenderForm},
           {"/api/pdf/extract", &Handler::ExtractContent},
           {"/api/pdf/fields", &Handler::Fields},
           {"/api/pdf/page", &Handler::PageImage},
           {"/api/pdf/info", &Handler::Info}}) {
    router.Handle(path, route(h, fn), web::Lane::Heavy, quick(fn));
  }
  router.Handle("/pdf", route(h, &Handler::ViewPage));
  router.Handle("/", route(h, &Handler::Home));
  router.Handle("/api/pdf/fill-fields", route(h, &Handler::FillFields), web::Lane::Heavy);
  router.Handle("/metrics", route(h, &Handler::Metrics));
}

int RunFieldsCommand(const std::string& pdfPath) {
  pdfprocessor::MapInputFiles(true);
  auto fields = pdfprocessor::ExtractFormFields(pdfPath);
  if (!fields) {
    std::cerr << fields.error().Message() << "\n";
    return 1;
  }
  auto details = pdfprocessor::ExtractFieldDetails(pdfPath, *fields);
  if (!details) {
    std::cerr << details.error().Message() << "\n";
    return 1;
  }
  std::string out;
  for (size_t i = 0; i < fields->size(); ++i) {
    const auto& f = (*fields)[i];
    // Written by hand so that the numbers keep their exact text.
    out += fmt::format(R"({{"name":{},"type":{},"pos_x":{},"pos_y":{},"width":{},"height":{},"page":{},"ident":{})",
                       base::ToJSONText(f.Name), base::ToJSONText(f.Type), numberText(f.PosX), numberText(f.PosY),
                       numberText(f.Width), numberText(f.Height), f.Page, base::ToJSONText(f.Ident));
    base::JSON logic = base::JSON::object();
    addLogicJSON(logic, (*details)[i].Logic);
    for (auto& [key, value] : logic.items())
      out += fmt::format(",{}:{}", base::ToJSONText(key), base::ToJSONText(value));
    out += "}\n";
  }
  std::cout << out << std::flush;
  return 0;
}

int RunMarkdownCommand(const std::string& pdfPath) {
  pdfprocessor::MapInputFiles(true);
  auto md = pdfcontent::ExtractPDFContent(pdfPath);
  if (!md) {
    std::cerr << md.error().Message() << "\n";
    return 1;
  }
  std::cout << *md << std::flush;
  return 0;
}

}  // namespace handlers
