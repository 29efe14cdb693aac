// The service layer as the endpoints see it: the stored files and what is kept of them, the
// background jobs, the intake of new documents and the formatting pass, made once at start.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "db/db.h"
#include "service/doc_cache.h"
#include "service/file_store.h"
#include "service/formatting.h"
#include "service/intake.h"
#include "service/jobs.h"
#include "service/session_sweep.h"

namespace service {

struct Services {
  std::shared_ptr<db::DB> Database;
  std::string PDFDir;
  std::shared_ptr<FileStore> Files;
  std::shared_ptr<DocCache> Cache;
  std::shared_ptr<Jobs> Work;
  std::shared_ptr<FormattingPass> Formatting;
  std::shared_ptr<Intake> Documents;
  std::shared_ptr<SessionSweep> Sessions;

  // At start-up: takes over what a previous run or a stopped replica left, then runs the jobs and
  // the sweep of expired sessions.
  void Resume();
  // At shutdown: ends the threads that would otherwise talk to a closed database.
  void Stop();
};

struct Options {
  std::string DataDir = "data";
  int64_t FileCacheBytes = FileStore::kDefaultCacheBytes;
  size_t CacheBytes = DocCache::kDefaultBudget;
  int64_t JobLeaseSeconds = 30;
  IntakeOptions Intake;
  FormattingOptions Formatting;
  // The model named by the settings, for the start-up log (empty when none is named).
  std::string ModelSetting;
};

// Makes the data and PDF folders and every part; reports whether the formatting pass can run.
base::Result<Services> NewServices(std::shared_ptr<db::DB> database, Options options);

}  // namespace service
