// The public API (Handler) and the console API (AdminHandler).
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "htmlform/htmlform.h"
#include "models/models.h"
#include "pdfprocessor/pdfprocessor.h"
#include "web/web.h"

namespace handlers {

using web::Request;
using web::Response;

class Handler {
 public:
  // Makes the data and PDF folders and reports whether the formatting pass can run.
  static base::Result<std::shared_ptr<Handler>> NewHandler(std::shared_ptr<db::DB> db, const std::string& dataDir);

  // /api/pdf: the view of a document by id, or adding one by URL.
  void PDF(const Request& r, Response& w);
  // /pdf: the front-end page of the public form view.
  void ViewPage(const Request& r, Response& w);
  // /api/pdf/markdown and /api/pdf/extract: the generated Markdown.
  void Markdown(const Request& r, Response& w);
  void ExtractContent(const Request& r, Response& w);
  // /api/pdf/form: the HTML form.
  void RenderForm(const Request& r, Response& w);
  // /api/pdf/fill: the filled PDF.
  void FillPDF(const Request& r, Response& w);

  // Starts the background processing again for documents a shutdown left in
  // "processing" whose file is stored.
  void ResumeInterrupted();

  const std::string& pdfDir() const { return pdfDir_; }

  // What runs once a new document's fields were read and it is "completed":
  // the formatting pass takes it over (set once at start-up).
  using HandOver = std::function<void(int64_t id, const std::string& pdfPath)>;
  void SetFormattingHandOver(HandOver fn) { handOver_ = std::move(fn); }

 private:
  Handler(std::shared_ptr<db::DB> db, std::string dataDir, std::string pdfDir)
      : db_(std::move(db)), dataDir_(std::move(dataDir)), pdfDir_(std::move(pdfDir)) {}

  // The document named by the `id` parameter, or nullopt after answering the
  // plain-text error (missing or invalid id, unknown document).
  std::optional<models::PDF> requireDocument(const Request& r, Response& w);
  // The generated Markdown of a stored document, or nullopt after answering
  // 404 (file gone) or 500 (extraction failed).
  std::optional<std::string> generatedMarkdown(const models::PDF& pdf, Response& w);
  void addPDF(const Request& r, Response& w, const std::string& url);
  void viewPDF(Response& w, int64_t id);
  void serveMarkdown(const Request& r, Response& w);
  void startProcessing(int64_t id, const std::string& pdfPath);
  void processPDF(int64_t id, const std::string& pdfPath);
  std::string pdfPath(const std::string& md5Hash) const;

  std::shared_ptr<db::DB> db_;
  std::string dataDir_;
  std::string pdfDir_;
  HandOver handOver_;
};

// The field-type table of a stored PDF: field index to the type read from it.
base::Result<htmlform::DefaultFieldTypes> buildDefaultFieldTypes(const std::string& pdfPath);
htmlform::DefaultFieldTypes fieldTypeTable(const std::vector<pdfprocessor::FormFieldInfo>& fields);

// Registers the public routes of h on the router.
void RegisterRoutes(web::Router& router, const std::shared_ptr<Handler>& h);

class TaskQueue;
// The queue the formatting passes wait in (VELMAR_LLM_CONCURRENCY at once).
std::shared_ptr<TaskQueue> NewLLMQueue();

// The console API; its endpoints arrive with the console.
class AdminHandler {
 public:
  AdminHandler(std::shared_ptr<db::DB> db, std::string dataDir, std::string pdfDir)
      : db_(std::move(db)), dataDir_(std::move(dataDir)), pdfDir_(std::move(pdfDir)) {}

  // ---- formatting pass and prompts (llm_pass.cpp, prompts.cpp) ----
 public:
  // Has the model clean one document's Markdown and stores the result as its
  // custom Markdown; every outcome goes to llm_status, llm_error and the log.
  void RunLLMProcessing(const models::PDF& doc, const std::string& pdfPath);
  // Queues the pass for a document whose fields were just read.
  void StartLLMProcessing(int64_t id, const std::string& pdfPath);
  // /admin/api/llm/reprocess
  void ReprocessLLM(const Request& r, Response& w);
  // /admin/api/prompts, /save, /toggle, /delete
  void GetPrompts(const Request& r, Response& w);
  void SavePrompt(const Request& r, Response& w);
  void TogglePromptOverride(const Request& r, Response& w);
  void DeletePrompt(const Request& r, Response& w);
  // /admin/api/prompt-versions and /get
  void ListPromptVersions(const Request& r, Response& w);
  void GetPromptVersion(const Request& r, Response& w);

 private:
  // Queues a pass of document id under a guard that ends it "failed" with
  // the text of anything thrown.
  void queueLLMPass(int64_t id, std::function<void()> pass);
  // The override of the id, answered 403/404/500 when the user may not see it.
  std::optional<models::PromptOverride> requireOverrideAccess(const models::User& user, int64_t overrideID,
                                                              Response& w);

  std::shared_ptr<TaskQueue> llmQueue_ = NewLLMQueue();
  // ---- end of formatting pass and prompts ----

  // ---- console guard (temporary: console_guard_stub.cpp, replaced by admin.cpp) ----
 private:
  // Method check (405 plain text) and session check (401 JSON "unauthorized").
  std::optional<models::User> requireConsole(const Request& r, Response& w,
                                             std::initializer_list<std::string_view> methods);
  // As requireConsole, then the document of the `id` parameter (403 JSON with the check's text).
  std::optional<std::pair<models::User, models::PDF>> requireConsolePDF(
      const Request& r, Response& w, std::initializer_list<std::string_view> methods);
  // The document if the user may work on it; else "PDF not found", "PDF has no org" or "access denied".
  base::Result<models::PDF> requirePDFAccessByID(const Request& r, const models::User& user, int64_t pdfID);
  // ---- end of console guard ----

 private:
  std::shared_ptr<db::DB> db_;
  std::string dataDir_;
  std::string pdfDir_;
};

// Registers the formatting-pass and prompt routes of the console.
void RegisterLLMRoutes(web::Router& router, const std::shared_ptr<AdminHandler>& admin);

// Command-line helpers: the fields and the generated Markdown of a file.
int RunFieldsCommand(const std::string& pdfPath);
int RunMarkdownCommand(const std::string& pdfPath);

}  // namespace handlers
