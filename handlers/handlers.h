// The public API (Handler) and the console API (ConsoleSessions, ConsoleDocuments,
// ConsolePrompts, FormattingPass).
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/task_pool.h"
#include "db/db.h"
#include "handlers/doc_cache.h"
#include "handlers/login_throttle.h"
#include "handlers/file_store.h"
#include "handlers/jobs.h"
#include "handlers/stored_document.h"
#include "handlers/url.h"
#include "handlers/view_cache.h"
#include "htmlform/htmlform.h"
#include "models/models.h"
#include "pdfprocessor/pdfprocessor.h"
#include "web/web.h"

namespace handlers {

using web::Request;
using web::Response;

// The route handler that calls the endpoint fn of h; the route keeps h alive.
template <typename H>
web::HandlerFunc route(const std::shared_ptr<H>& h, void (H::*fn)(const Request&, Response&)) {
  return [h, fn](const Request& r, Response& w) { ((*h).*fn)(r, w); };
}

class Handler {
 public:
  // Makes the data and PDF folders and reports whether the formatting pass can run.
  static base::Result<std::shared_ptr<Handler>> NewHandler(std::shared_ptr<db::DB> db, const std::string& dataDir);

  // /api/pdf: the view of a document by id, or adding one by URL.
  void PDF(const Request& r, Response& w);
  // /pdf: the front-end page of the public form view.
  void ViewPage(const Request& r, Response& w);
  // /: the front end's landing page.
  void Home(const Request& r, Response& w);
  // /api/pdf/markdown and /api/pdf/extract: the generated Markdown.
  void Markdown(const Request& r, Response& w);
  void ExtractContent(const Request& r, Response& w);
  // /api/pdf/form: the HTML form.
  void RenderForm(const Request& r, Response& w);
  // /api/pdf/fill: the filled PDF.
  void FillPDF(const Request& r, Response& w);
  // /metrics: the document cache's counters as plain text.
  void Metrics(const Request& r, Response& w);
  // /api/pdf/fields: every field with its attributes; /api/pdf/fill-fields: answers by that list's indexes.
  void Fields(const Request& r, Response& w);
  void FillFields(const Request& r, Response& w);
  // /api/pdf/page: one page as a PNG image (page and width in pixels as parameters).
  void PageImage(const Request& r, Response& w);
  // The view of GET /api/pdf?id=N when it is kept for the document's current row; false (and w
  // untouched) otherwise.
  bool KeptView(const Request& r, Response& w);
  // GET /api/pdf/info: what the form's page needs beside the form: the document's own title and the
  // Markdown the form is made from.
  void Info(const Request& r, Response& w);

  // Adds a document by URL exactly as POST /api/pdf does, answering as it does.
  void AddByURL(const Request& r, Response& w, const std::string& url);
  // Extracts the fields of a document set "processing" again (a retry).
  void RetryProcessing(int64_t id, const StoredDocument& file);

  // At start-up: removes unfinished downloads and says how extraction jobs
  // found waiting are taken over: processing starts again for documents left
  // "pending" or "processing". A document whose extraction was already
  // started three times (the process died during each) is set "failed" instead.
  void ResumeInterrupted();

  const std::string& pdfDir() const { return pdfDir_; }
  // The stored files, for the console to share.
  const std::shared_ptr<FileStore>& files() const { return files_; }
  // The background jobs, shared with the formatting pass.
  const std::shared_ptr<Jobs>& jobs() const { return jobs_; }
  // The document cache, for the console to share.
  const std::shared_ptr<DocCache>& docCache() const { return docCache_; }

  // What runs once a new document's fields were read and it is "completed":
  // the formatting pass takes it over (set once at start-up).
  using HandOver = std::function<void(int64_t id, const StoredDocument& file)>;
  void SetFormattingHandOver(HandOver fn) { handOver_ = std::move(fn); }
  // The port the service listens on: a download that connects back to it is refused.
  void SetOwnPort(int port) { ownPort_ = port; }

 private:
  Handler(std::shared_ptr<db::DB> db, std::string dataDir, std::string pdfDir)
      : db_(std::move(db)),
        dataDir_(std::move(dataDir)),
        pdfDir_(std::move(pdfDir)),
        files_(std::make_shared<FileStore>(db_, pdfDir_,
                                           base::EnvInt(kFileCacheBytesEnv, FileStore::kDefaultCacheBytes))),
        processing_(std::make_unique<base::TaskPool>(ProcessingWorkers(), kProcessingNice)) {}

  // Field extractions running at once, one per core; more wait their turn.
  // More at once than cores only makes them contend for the allocator and
  // the database with the requests being answered.
  static int ProcessingWorkers() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }
  static constexpr size_t kKeptViews = 10000;
  static constexpr int64_t kDefaultLeaseSeconds = 30;
  // Extraction in the background yields the processor to requests.
  static constexpr int kProcessingNice = 5;

  // The document named by the `id` parameter, or nullopt after answering the
  // plain-text error (missing or invalid id, unknown document).
  std::optional<models::PDF> requireDocument(const Request& r, Response& w);
  enum class MarkdownChoice { Current, Generated };
  // The current or the generated Markdown of a stored document, or null after answering 404
  // (the file to generate from is gone) or 500 (extraction failed).
  SharedText markdownOf(const models::PDF& pdf, const StoredDocument& file, MarkdownChoice choice, Response& w);
  void addPDF(const Request& r, Response& w, const std::string& url);
  // Downloads url for the organisation and keeps it when it is a PDF: its
  // MD5, or nullopt after answering why not.
  std::optional<std::string> downloadFor(Response& w, const std::string& url, const base::ParsedURL& parsed,
                                         int64_t orgID);
  // Answers an add of stored bytes: the organisation's record of them (a
  // failed one tried again), else a new record whose extraction starts.
  void recordPDF(Response& w, const std::string& url, int64_t orgID, const std::string& md5);
  // Starts a failed document again, unless another request already did.
  bool retryFailed(int64_t id, const std::string& md5);
  void viewPDF(Response& w, int64_t id);
  void serveMarkdown(const Request& r, Response& w);
  void startProcessing(int64_t id, const StoredDocument& file);
  void runExtraction(const db::Job& job, const StoredDocument& file);
  void resumeExtraction(const db::Job& job);
  void processPDF(int64_t id, const StoredDocument& file);

  std::shared_ptr<db::DB> db_;
  std::string dataDir_;
  std::string pdfDir_;
  std::shared_ptr<FileStore> files_;
  std::shared_ptr<Jobs> jobs_;
  // Fields and generated Markdown of the stored files, shared by all requests.
  std::shared_ptr<DocCache> docCache_ = std::make_shared<DocCache>(DocCache::BudgetFromEnv());
  // Views of finished documents, answered without the database while their row is unchanged.
  ViewCache views_{kKeptViews};
  HandOver handOver_;
  int ownPort_ = 8080;
  int64_t downloadsPerOrigin_ = 2;
  bool localDownloads_ = false;  // other ports of this machine may be fetched from
  std::shared_ptr<OriginSlots> downloadSlots_;
  // Last, so that its workers stop before the members they use go away.
  std::unique_ptr<base::TaskPool> processing_;
};

// The field-type table of a field list: field index to the type read from it.
htmlform::DefaultFieldTypes fieldTypeTable(const std::vector<pdfprocessor::FormFieldInfo>& fields);

// An error text fit for a public answer: the stored files' paths (which name
// the data folder and the content hash) become "the stored file".
std::string PublicErrorText(std::string_view text);

// Console requests carry small JSON documents: a larger body is refused (413)
// before it is read.
inline constexpr int64_t kMaxJSONBodyBytes = int64_t{1} << 20;
inline constexpr std::string_view kInvalidJSON = "invalid JSON";

// Answer texts that several endpoints give.
inline constexpr std::string_view kInternalError = "internal error";
inline constexpr std::string_view kAccessDenied = "access denied";
inline constexpr std::string_view kInvalidID = "invalid id";

// The request body as one JSON value (base::ParseJSONDocument); nullopt after
// answering 413 for a body over kMaxJSONBodyBytes or 400 "invalid JSON".
std::optional<base::JSON> readJSONBody(const Request& r, Response& w);

// The same read into the request record T: a body of another shape is 400
// "invalid JSON" too.
template <typename T>
std::optional<T> readJSONBody(const Request& r, Response& w) {
  auto body = readJSONBody(r, w);
  if (!body) return std::nullopt;
  auto v = models::FromJSON<T>(*body);
  if (!v) {
    web::WriteJSONError(w, 400, kInvalidJSON);
    return std::nullopt;
  }
  return std::move(*v);
}

// Registers the public routes of h on the router.
void RegisterRoutes(web::Router& router, const std::shared_ptr<Handler>& h);

// True when a model key is set: without one the formatting pass is off.
bool FormattingPassEnabled();

// The queue the formatting passes wait in (VELMAR_LLM_CONCURRENCY at once).
std::shared_ptr<base::TaskPool> NewLLMQueue();

// The console's sign-in: sessions, passwords, the throttle on guesses, and the
// guards every other console endpoint starts with.
class ConsoleSessions {
 public:
  explicit ConsoleSessions(std::shared_ptr<db::DB> db);

  // /admin/api/login, /admin/api/logout, /admin/api/user.
  void Login(const Request& r, Response& w);
  void Logout(const Request& r, Response& w);
  void UserPage(const Request& r, Response& w);
  // /admin/api/password: the signed-in user's own password; every session
  // of the user ends, and this client gets a new one.
  void ChangePassword(const Request& r, Response& w);
  // /admin and the console pages below it; /admin/login.
  void AdminPage(const Request& r, Response& w);
  void LoginPage(const Request& r, Response& w);
  // Deletes expired sessions now and then every hour, on a thread of its own.
  void StartSessionSweep();

  // The console guard: the method check (plain-text 405), then the session
  // (JSON 401 "unauthorized"). Returns the signed-in user, or nullopt after
  // answering.
  std::optional<models::User> RequireConsole(const Request& r, Response& w,
                                             std::initializer_list<std::string_view> methods);
  // The guard for endpoints on one document named by `id`: as RequireConsole,
  // then the access check (JSON 403 with its message: "missing id", "invalid
  // id", "PDF not found", "PDF has no org", "access denied").
  std::optional<std::pair<models::User, models::PDF>> RequireConsolePDF(
      const Request& r, Response& w, std::initializer_list<std::string_view> methods);
  // The document pdfID, when the user belongs to its organisation; errors as RequireConsolePDF's.
  base::Result<models::PDF> RequirePDFAccessByID(const models::User& user, int64_t pdfID);
  // Whether the user belongs to the organisation; a database error is logged and counts as no.
  bool IsMember(int64_t userID, int64_t orgID);

 private:
  // The signed-in user of the request's session. An expired or unknown
  // session row is deleted on the spot.
  base::Result<models::User> requireAuth(const Request& r);
  // True when password matches the bcrypt hash. An absent user is checked
  // against a dummy hash of the same cost so that both failures take as long.
  bool checkPassword(const std::string& password, const std::string* hash) const;
  // Makes a 24-hour session for the user and sets its cookie; the token, or
  // nullopt after answering 500 "failed to create session".
  std::optional<std::string> startSession(const Request& r, Response& w, int64_t userID);
  // Takes a password check for this name from this address (LoginThrottle),
  // or answers 429, with Retry-After, when it must wait; true then.
  bool refuseThrottled(const std::string& username, const std::string& address, Response& w);
  // Deletes a session row; a database error is logged (the row then expires by itself).
  void endSession(const std::string& token);

  std::shared_ptr<db::DB> db_;
  // A valid bcrypt hash of cost 12 with a random salt and a random digest:
  // no password matches it.
  std::string dummyHash_;
  // Failed sign-ins, counted in the database so that every replica sees them.
  std::shared_ptr<LoginThrottle> throttle_;
};

// The console's documents: the list, adding by URL and retrying, Markdown
// with its versions, and the form preview.
class ConsoleDocuments {
 public:
  ConsoleDocuments(std::shared_ptr<db::DB> db, std::shared_ptr<ConsoleSessions> sessions,
                   std::shared_ptr<DocCache> docCache, std::shared_ptr<FileStore> files);

  // The document list, adding a document by URL and retrying a failed one
  // (console_documents.cpp); the intake of the public handler does the work.
  void ListDocuments(const Request& r, Response& w);
  void GetDocument(const Request& r, Response& w);
  void AddDocument(const Request& r, Response& w);
  void RetryDocument(const Request& r, Response& w);
  struct Intake {
    std::function<void(const Request&, Response&, const std::string& url)> Add;
    std::function<void(int64_t id, const StoredDocument& file)> Retry;
  };
  void SetIntake(Intake intake) { intake_ = std::move(intake); }

  // Organisations, documents, Markdown, versions and preview (admin_docs.cpp).
  void ListOrgs(const Request& r, Response& w);
  void ListPDFs(const Request& r, Response& w);
  void GetMarkdown(const Request& r, Response& w);
  void SaveMarkdown(const Request& r, Response& w);
  void ListMarkdownVersions(const Request& r, Response& w);
  void GetMarkdownVersion(const Request& r, Response& w);
  void PreviewForm(const Request& r, Response& w);

 private:
  // The current Markdown of a document (StoredDocument::CurrentMarkdown), or null after
  // answering 404 (the file to generate from is gone) or 500.
  SharedText currentMarkdown(const models::PDF& pdf, const StoredDocument& file, Response& w);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<ConsoleSessions> sessions_;
  std::shared_ptr<DocCache> docCache_;
  std::shared_ptr<FileStore> files_;
  Intake intake_;
};

// The prompts of the formatting pass, per organisation and per document, with their versions.
class ConsolePrompts {
 public:
  ConsolePrompts(std::shared_ptr<db::DB> db, std::shared_ptr<ConsoleSessions> sessions);

  // /admin/api/prompts, /save, /toggle, /delete
  void GetPrompts(const Request& r, Response& w);
  void SavePrompt(const Request& r, Response& w);
  void TogglePromptOverride(const Request& r, Response& w);
  void DeletePrompt(const Request& r, Response& w);
  // /admin/api/prompt-versions and /get
  void ListPromptVersions(const Request& r, Response& w);
  void GetPromptVersion(const Request& r, Response& w);

 private:
  // The override of the id, answered 403/404/500 when the user may not see it.
  std::optional<models::PromptOverride> requireOverrideAccess(const models::User& user, int64_t overrideID,
                                                              Response& w);
  std::optional<models::PromptOverride> requireOverrideToChange(const models::User& user, int64_t overrideID,
                                                                std::string_view lookupFailure, Response& w);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<ConsoleSessions> sessions_;
};

// The formatting pass: the model cleans a document's Markdown, in the
// background after extraction or again when the console asks.
class FormattingPass {
 public:
  FormattingPass(std::shared_ptr<db::DB> db, std::shared_ptr<ConsoleSessions> sessions,
                 std::shared_ptr<DocCache> docCache, std::shared_ptr<FileStore> files);

  // Has the model clean one document's Markdown and stores the result as its
  // custom Markdown; every outcome goes to llm_status, llm_error and the log.
  // A re-run formats a fresh extraction and replaces the custom Markdown only
  // while it is still the doc's text; a first pass stores only where none is.
  void RunLLMProcessing(const models::PDF& doc, const StoredDocument& file, bool rerun = false);
  // Queues the pass for a document whose fields were just read.
  void StartLLMProcessing(int64_t id, const StoredDocument& file);
  // The background jobs the pass records its runs in (set once at start-up).
  void SetJobs(std::shared_ptr<Jobs> jobs) { jobs_ = std::move(jobs); }
  // At start-up: queues again the passes a shutdown cut off ("pending").
  void ResumeLLMPasses();
  // /admin/api/llm/reprocess; /admin/api/llm: whether the pass can run.
  void ReprocessLLM(const Request& r, Response& w);
  void LLMState(const Request& r, Response& w);

 private:
  // Runs a pass on the pass queue; the job, when given, ends with it.
  void queueLLMPass(int64_t id, std::function<void()> pass, std::optional<db::Job> job);
  // The formatting job of the document taken for this replica (an empty job
  // when nothing records jobs); nullopt when another replica runs a pass of it.
  std::optional<std::optional<db::Job>> takeFormatJob(int64_t id);
  void startLLMProcessing(int64_t id, const StoredDocument& file, std::optional<db::Job> job);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<ConsoleSessions> sessions_;
  std::shared_ptr<DocCache> docCache_;
  std::shared_ptr<FileStore> files_;
  std::shared_ptr<Jobs> jobs_;
  std::shared_ptr<base::TaskPool> llmQueue_ = NewLLMQueue();
};

// The console's handlers, one per concern, sharing the public handler's cache and store.
struct Console {
  std::shared_ptr<ConsoleSessions> Sessions;
  std::shared_ptr<ConsoleDocuments> Documents;
  std::shared_ptr<ConsolePrompts> Prompts;
  std::shared_ptr<FormattingPass> Formatting;
};
Console NewConsole(std::shared_ptr<db::DB> db, std::shared_ptr<DocCache> docCache, std::shared_ptr<FileStore> files);

// For a method that changes state: answers 403 "cross-site request refused"
// unless the request comes as JSON from one of the service's own pages.
bool requireOwnPage(const Request& r, Response& w);

// Registers the console routes, including the console pages of the
// catch-all (every path below /admin/ outside /admin/api/).
void RegisterConsoleRoutes(web::Router& router, const Console& console);

// Command-line helpers: the fields and the generated Markdown of a file.
int RunFieldsCommand(const std::string& pdfPath);
int RunMarkdownCommand(const std::string& pdfPath);

}  // namespace handlers
