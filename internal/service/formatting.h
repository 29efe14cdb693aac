// The formatting pass: a language model cleans a document's Markdown, in the background after
// extraction or again when the console asks; and the checks its answer must pass.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_pool.h"
#include "db/db.h"
#include "models/models.h"
#include "service/doc_cache.h"
#include "service/file_store.h"
#include "service/jobs.h"
#include "service/stored_document.h"

namespace service {

struct FormattingOptions {
  // Passes that may wait on the model at once; further passes queue.
  size_t Concurrency = 4;
  // The model is shown the pages as images beside the text.
  bool Pages = false;
};

// Compares the field places ("[F3]" placeholders and field shortcodes, by
// index) of the model's input and output as multisets. Returns the error text
// naming what went missing, was doubled or was made up, or nothing when both
// hold the same places.
std::optional<std::string> FieldPlacesChanged(std::string_view input, std::string_view output);

// Compares the words (runs of letters and digits, in lower case) of the
// model's input and output as multisets. Returns the error text when the
// output lost more than a tenth of the input's words, else nothing.
std::optional<std::string> WordsLost(std::string_view input, std::string_view output);

// True when a model key is set: without one the formatting pass is off.
bool FormattingPassEnabled();

// The queue the formatting passes wait in, `concurrency` at once.
std::shared_ptr<base::TaskPool> NewLLMQueue(size_t concurrency);

// Why a re-run is refused.
inline constexpr std::string_view kPassOff = "formatting pass is off";
inline constexpr std::string_view kPassRunning = "a formatting pass of this document is already running";

class FormattingPass {
 public:
  FormattingPass(std::shared_ptr<db::DB> db, std::shared_ptr<DocCache> docCache, std::shared_ptr<FileStore> files,
                 std::shared_ptr<Jobs> jobs, FormattingOptions options = {});

  // Has the model clean one document's Markdown and stores the result as its
  // custom Markdown; every outcome goes to llm_status, llm_error and the log.
  // A re-run formats a fresh extraction and replaces the custom Markdown only
  // while it is still the doc's text; a first pass stores only where none is.
  void RunLLMProcessing(const models::PDF& doc, const StoredDocument& file, bool rerun = false);
  // Queues the pass for a document whose fields were just read.
  void StartLLMProcessing(int64_t id, const StoredDocument& file);
  // At start-up: queues again the passes a shutdown cut off ("pending").
  void ResumeLLMPasses();
  // Queues a re-run for the console. Not found: the stored file is gone; conflict: the pass is off
  // (kPassOff) or one of this document already runs (kPassRunning).
  base::Status Rerun(const models::PDF& doc);

 private:
  // Runs a pass on the pass queue; the job, when given, ends with it.
  void queueLLMPass(int64_t id, std::function<void()> pass, std::optional<db::Job> job);
  // The formatting job of the document taken for this replica (an empty job
  // when nothing records jobs); nullopt when another replica runs a pass of it.
  std::optional<std::optional<db::Job>> takeFormatJob(int64_t id);
  void startLLMProcessing(int64_t id, const StoredDocument& file, std::optional<db::Job> job);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<DocCache> docCache_;
  std::shared_ptr<FileStore> files_;
  std::shared_ptr<Jobs> jobs_;
  FormattingOptions options_;
  std::shared_ptr<base::TaskPool> llmQueue_;
};

}  // namespace service
