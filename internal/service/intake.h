// Document intake: a URL of a registered organisation's host becomes a stored file and a
// document, whose fields are read in the background; once they are, the formatting pass takes over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_pool.h"
#include "base/url.h"
#include "db/db.h"
#include "service/doc_cache.h"
#include "service/download_slots.h"
#include "service/file_store.h"
#include "service/formatting.h"
#include "service/jobs.h"
#include "service/stored_document.h"

namespace service {

// What an add made of a URL.
struct Added {
  int64_t ID = 0;
  // True when the document is new (or a failed one tried again) and its fields are being read;
  // false for the organisation's existing document of the same bytes.
  bool Started = false;
};

struct IntakeOptions {
  std::string PDFDir;
  int64_t DownloadsPerOrigin = 2;
  // The download pool's threads: an origin already downloading starts another only while fewer
  // than half of them are busy.
  int64_t DownloadWorkers = 8;
  // Other ports of this machine may be fetched from (a download proxy on it, say); by default
  // only the service's own static files are.
  bool LocalDownloads = false;
  int ProcessingWorkers = 1;
  // The port the service listens on: a download that connects back to it may only fetch a path
  // MayFetchOwnPath allows (the HTTP layer knows which of its paths fetch nothing again).
  int OwnPort = 8080;
  std::function<bool(const std::string& urlPath)> MayFetchOwnPath;
};

class Intake {
 public:
  Intake(std::shared_ptr<db::DB> db, std::shared_ptr<FileStore> files, std::shared_ptr<DocCache> cache,
         std::shared_ptr<Jobs> jobs, std::shared_ptr<FormattingPass> formatting, IntakeOptions options);

  // Downloads url for the organisation that owns its host and records the document with who
  // added it: a console user's add of a document that exists already makes it theirs, a
  // visitor's leaves it as it was. Every error's text is fit for the caller (causes are
  // logged): invalid for a malformed URL, a host of no organisation or a download that is not a
  // PDF; unavailable when the origin has all its downloads running or the database is out;
  // internal otherwise.
  base::Result<Added> Add(const std::string& url, const db::AddedBy& by);
  // Reads the fields of a document set "processing" again (a retry).
  void Retry(int64_t id, const StoredDocument& file);
  // At start-up: removes unfinished downloads, and says how extraction jobs found waiting are
  // taken over: processing starts again for documents left "pending" or "processing". A document
  // whose extraction was already started three times (the process died during each) is failed.
  void ResumeInterrupted();

 private:
  base::Result<std::string> download(const std::string& url, const base::ParsedURL& parsed, int64_t orgID);
  base::Result<Added> record(const std::string& url, int64_t orgID, const std::string& md5, const db::AddedBy& by);
  bool retryFailed(int64_t id, const std::string& md5);
  // Makes an existing document the console user's; a refusal is logged.
  base::Status claim(int64_t id, int64_t userID);
  void startProcessing(int64_t id, const StoredDocument& file);
  void runExtraction(const db::Job& job, const StoredDocument& file);
  void resumeExtraction(const db::Job& job);
  void processPDF(int64_t id, const StoredDocument& file);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<FileStore> files_;
  std::shared_ptr<DocCache> cache_;
  std::shared_ptr<Jobs> jobs_;
  std::shared_ptr<FormattingPass> formatting_;
  IntakeOptions options_;
  OriginSlots downloadSlots_;
  // Last, so that its workers stop before the members they use go away.
  std::unique_ptr<base::TaskPool> processing_;
};

}  // namespace service
