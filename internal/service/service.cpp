#include "service/service.h"

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/log.h"

namespace service {

base::Result<Services> NewServices(std::shared_ptr<db::DB> database, Options options) {
  std::string pdfDir = (std::filesystem::path(options.DataDir) / "pdfs").string();
  for (const auto& dir : {options.DataDir, pdfDir}) {
    if (auto st = base::MakeDirs(dir, 0755); !st) return base::Wrap(fmt::format("creating directory {}", dir), st.error());
  }
  if (!FormattingPassEnabled()) {
    base::LogLine("Warning: OPENAI_API_KEY not set \u2014 LLM processing disabled");
  } else {
    // The setting as given: empty when unset, though the client then uses its default.
    base::Logf("LLM client initialized (model: {})", options.ModelSetting);
  }
  Services s;
  s.Database = database;
  s.PDFDir = pdfDir;
  s.Files = std::make_shared<FileStore>(database, pdfDir, options.FileCacheBytes);
  s.Cache = std::make_shared<DocCache>(options.CacheBytes);
  s.Work = std::make_shared<Jobs>(database, std::chrono::seconds(options.JobLeaseSeconds));
  s.Formatting = std::make_shared<FormattingPass>(database, s.Cache, s.Files, s.Work, options.Formatting);
  options.Intake.PDFDir = pdfDir;
  s.Documents = std::make_shared<Intake>(database, s.Files, s.Cache, s.Work, s.Formatting, std::move(options.Intake));
  s.Sessions = std::make_shared<SessionSweep>(database);
  return s;
}

void Services::Resume() {
  Documents->ResumeInterrupted();
  Formatting->ResumeLLMPasses();
  // Work left by a previous run, or by a replica that stopped, is taken over from here on.
  Work->Run();
  Sessions->Start();
}

void Services::Stop() { Sessions->Stop(); }

}  // namespace service
