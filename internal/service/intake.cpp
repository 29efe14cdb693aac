#include "service/intake.h"

#include <filesystem>

#include "base/foreign.h"
#include "base/log.h"
#include "pdfprocessor/pdfprocessor.h"

namespace service {

using models::DocStatus;
using models::ParseStatus;
using models::StatusText;

namespace {

// The first extraction and one retry at start-up.
constexpr int64_t kMaxProcessingAttempts = 3;
constexpr std::string_view kSelfFetch = "the URL leads back to this service";
// Any other port of the machine: one answer for all of them, given before any
// connection is tried, so that nothing tells one port from another.
constexpr std::string_view kLocalFetch = "the URL leads to this machine";
constexpr std::string_view kOriginBusyFormat = "too many downloads from {} at once, try again later";
constexpr std::string_view kNotRegisteredFormat = "domain {} is not associated with any organization";
constexpr std::string_view kStoringFailed = "storing the file failed";
// Extraction in the background yields the processor to requests.
constexpr int kProcessingNice = 5;

// Sets a document's status. When the database refuses, the document keeps its old status (one
// left "processing" is taken up again at the next start) and the log says so.
void setStatus(db::DB& database, int64_t id, DocStatus status) {
  if (auto st = db::UpdatePDFStatus(database, id, std::string(StatusText(status))); !st) {
    base::Logf("PDF {}: setting status {} failed: {}", id, StatusText(status), st.error());
  }
}

// Sets a document "failed" with its reason, logging a refusal as setStatus does.
void failDocument(db::DB& database, int64_t id, const std::string& reason) {
  if (auto st = db::FailPDF(database, id, reason); !st) {
    base::Logf("PDF {}: recording the failure ({}) failed: {}", id, reason, st.error());
  }
}

// A database failure as the caller may see it: its cause stays in the log.
base::Error dbFailure(const base::Error& err) {
  return err.Is(base::ErrorKind::Unavailable) ? base::Error(std::string(base::kServiceUnavailable), err.Kind())
                                              : base::Error(std::string(base::kInternalError));
}

}  // namespace

Intake::Intake(std::shared_ptr<db::DB> db, std::shared_ptr<FileStore> files, std::shared_ptr<DocCache> cache,
               std::shared_ptr<Jobs> jobs, std::shared_ptr<FormattingPass> formatting, IntakeOptions options)
    : db_(std::move(db)),
      files_(std::move(files)),
      cache_(std::move(cache)),
      jobs_(std::move(jobs)),
      formatting_(std::move(formatting)),
      options_(std::move(options)),
      downloadSlots_(options_.DownloadsPerOrigin, options_.DownloadWorkers),
      processing_(std::make_unique<base::TaskPool>(options_.ProcessingWorkers, kProcessingNice)) {}

base::Result<Added> Intake::Add(const std::string& url, const db::AddedBy& by) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Invalid("invalid URL: " + parsed.error().Message());
  const std::string& host = parsed->Host;
  auto org = db::ResolveOrgByDomain(*db_, host);
  if (!org) {
    base::Logf("Error resolving org for domain {}: {}", host, org.error());
    return std::unexpected(dbFailure(org.error()));
  }
  if (!*org) return base::Invalid(fmt::format(kNotRegisteredFormat, host));
  auto md5 = download(url, *parsed, **org);
  if (!md5) return std::unexpected(md5.error());
  return record(url, **org, *md5, by);
}

base::Result<std::string> Intake::download(const std::string& url, const base::ParsedURL& parsed, int64_t orgID) {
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
  // The service may fetch from itself only what never fetches again; other ports of its own
  // machine only when the operator allows it.
  auto notSelf = [this](const std::string& hopURL, const std::string& ip, int port) -> base::Status {
    if (!IsOwnAddress(ip)) return base::Ok();
    if (port != options_.OwnPort) return options_.LocalDownloads ? base::Ok() : base::Fail(std::string(kLocalFetch));
    auto hop = base::ParseURL(hopURL);
    if (hop && options_.MayFetchOwnPath && options_.MayFetchOwnPath(hop->Path)) return base::Ok();
    return base::Fail(std::string(kSelfFetch));
  };
  std::string origin = base::OriginOf(parsed);
  auto slot = downloadSlots_.TryTake(origin);
  if (!slot) {
    base::Logf("Refused download of {}: {} downloads from {} already running", url, options_.DownloadsPerOrigin,
               origin);
    return base::Unavailable(fmt::format(kOriginBusyFormat, origin));
  }
  auto fetched = pdfprocessor::DownloadPDF(url, options_.PDFDir, sameOrg, notSelf);
  if (!fetched) {
    base::Logf("Error downloading PDF: {}", fetched.error());
    // A full disk is ours, not the address's: the add may be tried again later.
    if (fetched.error().Is(base::ErrorKind::Unavailable)) return base::Unavailable(std::string(kStoringFailed));
    return base::Invalid("download failed: " + base::PublicText(fetched.error()));
  }
  // Only PDFs are kept: anything else would be stored for good and fail later.
  if (auto st = pdfprocessor::CheckPDFFile(fetched->Path); !st) {
    std::error_code ignored;
    std::filesystem::remove(fetched->Path, ignored);
    base::Logf("Error downloading PDF: {}: {}", url, st.error());
    return base::Invalid("download failed: " + base::PublicText(st.error()));
  }
  // Every replica reads the file from the shared store; the embedded one keeps the folder's.
  if (auto st = files_->Keep(fetched->MD5Hash); !st) {
    base::Logf("Error storing PDF {}: {}", fetched->MD5Hash, st.error());
    return base::Fail(std::string(kStoringFailed), st.error().Is(base::ErrorKind::Unavailable)
                                                       ? base::ErrorKind::Unavailable
                                                       : base::ErrorKind::Internal);
  }
  return std::move(fetched->MD5Hash);
}

base::Result<Added> Intake::record(const std::string& url, int64_t orgID, const std::string& md5,
                                   const db::AddedBy& by) {
  auto existing = db::GetOrgPDFByMD5(*db_, orgID, md5);
  if (!existing) {
    base::Logf("Error checking existing PDF: {}", existing.error());
    return std::unexpected(dbFailure(existing.error()));
  }
  if (*existing) {
    int64_t id = (*existing)->ID;
    // A console user adding a document that exists makes it theirs, whatever its state.
    if (by.UserID) {
      if (auto st = claim(id, *by.UserID); !st) return std::unexpected(dbFailure(st.error()));
    }
    bool retried = ParseStatus((*existing)->Status) == DocStatus::Failed && retryFailed(id, md5);
    return Added{id, retried};
  }
  // Inserted "processing" at once: a process stopped right after the insert
  // must not leave a row in a state nothing picks up again.
  auto created = db::CreatePDF(*db_, url, md5, orgID, std::string(StatusText(DocStatus::Processing)), by);
  if (!created) {
    // Another request (here or on another replica) added the same bytes meanwhile: its record is the answer.
    if (auto again = db::GetOrgPDFByMD5(*db_, orgID, md5); again && *again) {
      // A failure to record it was logged; the document is there all the same.
      if (by.UserID) {
        [[maybe_unused]] auto claimed = claim((*again)->ID, *by.UserID);
      }
      return Added{(*again)->ID, false};
    }
    base::Logf("Error creating PDF record: {}", created.error());
    return std::unexpected(dbFailure(created.error()));
  }
  startProcessing(created->ID, StoredDocument(*files_, md5));
  return Added{created->ID, true};
}

base::Status Intake::claim(int64_t id, int64_t userID) {
  auto st = db::ClaimPDF(*db_, id, userID);
  if (!st) base::Logf("PDF {}: recording who added it failed: {}", id, st.error());
  return st;
}

bool Intake::retryFailed(int64_t id, const std::string& md5) {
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

void Intake::Retry(int64_t id, const StoredDocument& file) { startProcessing(id, file); }

void Intake::startProcessing(int64_t id, const StoredDocument& file) {
  auto job = jobs_->Take(kJobExtract, id);
  if (!job) return;
  runExtraction(*job, file);
}

void Intake::runExtraction(const db::Job& job, const StoredDocument& file) {
  // The pool is the intake's own, so its tasks may keep `this`.
  processing_->Submit([this, job, file] {
    processPDF(job.PDFID, file);
    jobs_->Done(job);
  });
}

void Intake::processPDF(int64_t id, const StoredDocument& file) {
  bool completed = false;
  // Guard: nothing that goes wrong in here may take the service down.
  try {
    if (auto st = db::CountProcessingAttempt(*db_, id); !st) {
      base::Logf("PDF {}: counting the processing attempt failed: {}", id, st.error());
    }
    base::Logf("Extracting form fields from PDF (id={})", id);
    // Read through the cache, so the formatting pass and the first views reuse what is read here.
    // A file not looked at yet is read as stored: most have fields of their own.
    const std::string& key = file.CacheKey();
    DerivedForms& derived = files_->Derived();
    bool asStored = derived.Known(key) == DerivedForms::Form::Unknown;
    if (asStored && files_->Shared()) {
      // A copy that cannot be fetched was logged by Fetch; extraction meets a missing file.
      [[maybe_unused]] bool fetched = files_->Fetch(key);
    }
    std::string path = asStored ? file.StoredPath() : file.Path();
    auto fields = cache_->Fields(key, path);
    if (fields && asStored) derived.NoteOwn(key);
    // A printed form: its pages give the fields, through a fillable copy that stands in for it.
    if (!fields && path == file.StoredPath() && pdfprocessor::IsNoFormFields(fields.error())) {
      auto made = derived.Derive(key, path);
      if (!made) {
        base::Logf("PDF {}: extract fields failed: {}", id, made.error());
        failDocument(*db_, id, "extract fields failed: " + made.error().Message());
        return;
      }
      if (*made != DerivedForms::Form::Derived) {
        base::Logf("PDF {}: extract fields failed: {}", id, kNoFieldsOnPages);
        failDocument(*db_, id, fmt::format("extract fields failed: {}", kNoFieldsOnPages));
        return;
      }
      fields = cache_->Fields(key, derived.CopyPath(key));
    }
    if (!fields) {
      base::Logf("PDF {}: extract fields failed: {}", id, fields.error());
      failDocument(*db_, id, PublicErrorText("extract fields failed: " + base::PublicText(fields.error())));
      return;
    }
    base::Logf("Found {} form fields", (*fields)->size());
    // A document is completed only when it can show its form: the form is made
    // from the Markdown, so a file whose text cannot be read fails here, once.
    auto markdown = file.GeneratedMarkdown(*cache_);
    if (!markdown) {
      base::Logf("PDF {}: content extraction failed: {}", id, markdown.error());
      failDocument(*db_, id, ExtractionFailedText(markdown.error()));
      return;
    }
    setStatus(*db_, id, DocStatus::Completed);
    completed = true;
  } catch (const std::exception& e) {
    base::Logf("Panic processing PDF {}: {}", id, e.what());
    setStatus(*db_, id, DocStatus::Failed);
  } catch (...) {
    base::Logf("Panic processing PDF {}: {}", id, "unknown exception");
    setStatus(*db_, id, DocStatus::Failed);
  }
  // The formatting pass runs as a task of its own, with its own guard.
  if (completed && formatting_) formatting_->StartLLMProcessing(id, file);
}

void Intake::ResumeInterrupted() {
  if (int n = pdfprocessor::RemoveStaleDownloads(options_.PDFDir); n > 0) {
    base::Logf("Removed {} unfinished downloads", n);
  }
  if (int n = pdfprocessor::RemoveNonPDFs(options_.PDFDir); n > 0) {
    base::Logf("Removed {} stored files that are not PDFs", n);
  }
  if (int n = files_->Derived().RemoveUnfinished(); n > 0) base::Logf("Removed {} unfinished fillable copies", n);
  // A row an older version left "pending" reads "processing" from the start, while its job waits.
  if (auto marked = db::MarkPendingProcessing(*db_); !marked) {
    base::Logf("Error marking interrupted PDFs processing: {}", marked.error());
  }
  jobs_->On(kJobExtract, [this](const db::Job& job) { resumeExtraction(job); });
}

void Intake::resumeExtraction(const db::Job& job) {
  int64_t id = job.PDFID;
  auto pdf = db::GetPDF(*db_, id);
  if (!pdf || (ParseStatus(pdf->Status) != DocStatus::Pending && ParseStatus(pdf->Status) != DocStatus::Processing)) {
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
    // Recorded before it is logged: whoever reads the log finds the row already failed.
    failDocument(*db_, id, fmt::format("processing was interrupted {} times", started));
    base::Logf("PDF {}: processing was interrupted {} times; giving up", id, started);
    jobs_->Done(job);
    return;
  }
  base::Logf("PDF {}: resuming processing interrupted by a shutdown", id);
  // A row an older version left "pending" reads "processing" while it waits.
  setStatus(*db_, id, DocStatus::Processing);
  runExtraction(job, file);
}

}  // namespace service
