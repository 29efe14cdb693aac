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

#include "base/error.h"
#include "base/task_pool.h"
#include "db/db.h"
#include "htmlform/htmlform.h"
#include "models/models.h"
#include "pdfprocessor/pdfprocessor.h"
#include "service/box_editor.h"
#include "service/doc_cache.h"
#include "service/document_search.h"
#include "service/download_slots.h"
#include "service/file_store.h"
#include "service/jobs.h"
#include "service/login_throttle.h"
#include "service/markdown_check.h"
#include "service/service.h"
#include "service/stored_document.h"
#include "service/view_cache.h"
#include "web/web.h"

namespace handlers {

using web::Request;
using web::Response;
// The endpoints answer with what the service layer does.
using namespace service;  // NOLINT(google-build-using-namespace)

// The route handler that calls the endpoint fn of h; the route keeps h alive.
template <typename H>
web::HandlerFunc route(const std::shared_ptr<H>& h, void (H::*fn)(const Request&, Response&)) {
  return [h, fn](const Request& r, Response& w) { ((*h).*fn)(r, w); };
}

class Handler {
 public:
  explicit Handler(const service::Services& services);
  // Whether a download that leads back to this service may fetch urlPath: only the static files,
  // which never fetch anything again.
  static bool MayFetchOwnPath(const std::string& urlPath);

  // /api/pdf: the view of a document by id, or adding one by URL.
  void PDF(const Request& r, Response& w);
  // /pdf: the front-end page of the public form view.
  void ViewPage(const Request& r, Response& w);
  // /: the front end's landing page.
  void Home(const Request& r, Response& w);
  // Any path no route serves: the app's own page for a person, the plain 404 for other clients.
  void NotFound(const Request& r, Response& w);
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

  // Adds a document by URL exactly as POST /api/pdf does, answering as it does, for whoever adds it.
  void AddByURL(const Request& r, Response& w, const std::string& url, const db::AddedBy& by);

 private:
  static constexpr size_t kKeptViews = 10000;

  // The document named by the `id` parameter, or nullopt after answering the
  // plain-text error (missing or invalid id, unknown document).
  std::optional<models::PDF> requireDocument(const Request& r, Response& w);
  enum class MarkdownChoice { Current, Generated };
  // The current or the generated Markdown of a stored document, or null after answering 404
  // (the file to generate from is gone) or 500 (extraction failed).
  SharedText markdownOf(const models::PDF& pdf, const StoredDocument& file, MarkdownChoice choice, Response& w);
  void addPDF(const Request& r, Response& w, const std::string& url, const db::AddedBy& by);
  void viewPDF(Response& w, int64_t id);
  void serveMarkdown(const Request& r, Response& w);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<FileStore> files_;
  // Fields and generated Markdown of the stored files, shared by all requests.
  std::shared_ptr<DocCache> docCache_;
  std::shared_ptr<service::Intake> intake_;
  // Views of finished documents, answered without the database while their row is unchanged.
  ViewCache views_{kKeptViews};
};

// Console requests carry small JSON documents: a larger body is refused (413)
// before it is read.
inline constexpr int64_t kMaxJSONBodyBytes = int64_t{1} << 20;
inline constexpr std::string_view kInvalidJSON = "invalid JSON";

// Answer texts that several endpoints give.
using base::kInternalError;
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

// The console's sign-in: sessions, passwords, the throttle on guesses, and the
// guards every other console endpoint starts with.
struct ConsoleOptions {
  // The session cookie is Secure on every answer, not only behind a proxy that reports HTTPS.
  bool CookieSecure = false;
  LoginThrottle::Options Throttle;
  // Problems and warnings a refused Markdown save lists at most.
  size_t MarkdownMaxNotes = kDefaultMaxMarkdownNotes;
};

class ConsoleSessions {
 public:
  ConsoleSessions(std::shared_ptr<db::DB> db, ConsoleOptions options);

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
  ConsoleOptions options_;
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
  ConsoleDocuments(const service::Services& services, std::shared_ptr<ConsoleSessions> sessions,
                   std::shared_ptr<Handler> publicAPI, size_t maxNotes);

  // The document list, adding a document by URL and retrying a failed one
  // (console_documents.cpp); an add answers exactly as the public one.
  void ListDocuments(const Request& r, Response& w);
  void GetDocument(const Request& r, Response& w);
  void AddDocument(const Request& r, Response& w);
  void RetryDocument(const Request& r, Response& w);

  // Organisations, documents, Markdown, versions and preview (admin_docs.cpp).
  void ListOrgs(const Request& r, Response& w);
  void ListPDFs(const Request& r, Response& w);
  void GetMarkdown(const Request& r, Response& w);
  void SaveMarkdown(const Request& r, Response& w);
  void ListMarkdownVersions(const Request& r, Response& w);
  void GetMarkdownVersion(const Request& r, Response& w);
  void PreviewForm(const Request& r, Response& w);

  // The boxes found on a printed form's pages as corrected, with the versions of the corrections;
  // adding a box, removing one, going back to a version (box_edits.cpp).
  void Boxes(const Request& r, Response& w);
  void AddBox(const Request& r, Response& w);
  void RemoveBox(const Request& r, Response& w);
  void RestoreBoxes(const Request& r, Response& w);

 private:
  void answerBoxChange(const models::PDF& pdf, const base::Result<service::BoxChange>& change, std::string_view status,
                       Response& w);
  // The current Markdown of a document (StoredDocument::CurrentMarkdown), or null after
  // answering 404 (the file to generate from is gone) or 500.
  SharedText currentMarkdown(const models::PDF& pdf, const StoredDocument& file, Response& w);

  const size_t maxNotes_;
  // The list of documents whose address, title or first heading holds every
  // word of the search (console_documents.cpp).
  void searchDocuments(const db::PDFPageQuery& q, Response& w);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<ConsoleSessions> sessions_;
  std::shared_ptr<DocCache> docCache_;
  std::shared_ptr<FileStore> files_;
  std::shared_ptr<service::Intake> intake_;
  std::shared_ptr<service::DocumentSearch> search_;
  std::shared_ptr<service::BoxEditor> boxes_;
  std::shared_ptr<Handler> public_;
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

// The console's view of the formatting pass: whether it can run, and re-running it.
class ConsoleFormatting {
 public:
  ConsoleFormatting(std::shared_ptr<ConsoleSessions> sessions, std::shared_ptr<service::FormattingPass> pass)
      : sessions_(std::move(sessions)), pass_(std::move(pass)) {}

  // /admin/api/llm/reprocess; /admin/api/llm: whether the pass can run.
  void ReprocessLLM(const Request& r, Response& w);
  void LLMState(const Request& r, Response& w);

 private:
  std::shared_ptr<ConsoleSessions> sessions_;
  std::shared_ptr<service::FormattingPass> pass_;
};

// The console's handlers, one per concern, sharing the public handler's cache and store.
struct Console {
  std::shared_ptr<ConsoleSessions> Sessions;
  std::shared_ptr<ConsoleDocuments> Documents;
  std::shared_ptr<ConsolePrompts> Prompts;
  std::shared_ptr<ConsoleFormatting> Formatting;
};
Console NewConsole(const service::Services& services, std::shared_ptr<Handler> publicAPI, ConsoleOptions options);

// For a method that changes state: answers 403 "cross-site request refused"
// unless the request comes as JSON from one of the service's own pages.
bool requireOwnPage(const Request& r, Response& w);

// Registers the console routes, including the console pages of the
// catch-all (every path below /admin/ outside /admin/api/).
void RegisterConsoleRoutes(web::Router& router, const Console& console);

// Command-line helpers: the fields and the generated Markdown of a file.
int RunFieldsCommand(const std::string& pdfPath);
int RunMarkdownCommand(const std::string& pdfPath);
// `pdf-velmar detect FILE`: the fields found on the pages themselves, as a JSON array shaped like
// the fields list (page, rect from the media box corner, kind, max_len, comb, multiline; a radio
// group's options in widgets).
int RunDetectCommand(const std::string& pdfPath);

}  // namespace handlers
