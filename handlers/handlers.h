// The public API (Handler) and the console API (AdminHandler).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task_pool.h"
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

  // At start-up: removes unfinished downloads and starts the background
  // processing again for documents left "pending" or "processing". A document
  // whose extraction was already started twice (the process died during it,
  // then again during its retry) is set "failed" instead.
  void ResumeInterrupted();

  const std::string& pdfDir() const { return pdfDir_; }

 private:
  Handler(std::shared_ptr<db::DB> db, std::string dataDir, std::string pdfDir)
      : db_(std::move(db)),
        dataDir_(std::move(dataDir)),
        pdfDir_(std::move(pdfDir)),
        processing_(std::make_unique<base::TaskPool>(kProcessingWorkers)) {}

  // Field extractions running at once; more wait their turn.
  static constexpr int kProcessingWorkers = 4;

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
  // Last, so that its workers stop before the members they use go away.
  std::unique_ptr<base::TaskPool> processing_;
};

// The field-type table of a stored PDF: field index to the type read from it.
base::Result<htmlform::DefaultFieldTypes> buildDefaultFieldTypes(const std::string& pdfPath);
htmlform::DefaultFieldTypes fieldTypeTable(const std::vector<pdfprocessor::FormFieldInfo>& fields);

// Registers the public routes of h on the router.
void RegisterRoutes(web::Router& router, const std::shared_ptr<Handler>& h);

// The console API; its endpoints arrive with the console.
class AdminHandler {
 public:
  AdminHandler(std::shared_ptr<db::DB> db, std::string dataDir, std::string pdfDir)
      : db_(std::move(db)), dataDir_(std::move(dataDir)), pdfDir_(std::move(pdfDir)) {}

 private:
  std::shared_ptr<db::DB> db_;
  std::string dataDir_;
  std::string pdfDir_;
};

// Command-line helpers: the fields and the generated Markdown of a file.
int RunFieldsCommand(const std::string& pdfPath);
int RunMarkdownCommand(const std::string& pdfPath);

}  // namespace handlers
