// Helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& p);

// The folder of real forms: $VELMAR_CORPUS_DIR, else ../shared/corpus next to
// the source tree. Empty when it does not exist (callers GTEST_SKIP, saying so).
std::filesystem::path CorpusDir();
// Every *.pdf of the corpus, sorted by name; empty without a corpus.
std::vector<std::filesystem::path> CorpusPDFs();

// The time limit of a command a test runs: far beyond what any takes, it only
// keeps a hung one from holding the run.
inline constexpr int kCommandTimeoutSeconds = 600;

// Runs a command (argument vector, no shell) and returns its exit status, -1
// when it did not start or exit; appends its standard output to *out when given.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr);

// Reads the settings from the environment as the service does at start and gives each package
// its part, as start-up does: for tests that call the packages in their own process.
void ApplySettings();

// Sets or removes environment variables for one scope; each gets its old
// value (or absence) back at the end. A nullopt value removes the variable.
// The packages' settings follow (ApplySettings) at both ends.
class ScopedEnv {
 public:
  using Setting = std::pair<const char*, std::optional<std::string>>;
  ScopedEnv(std::initializer_list<Setting> vars);
  ScopedEnv(const char* name, std::optional<std::string> value) : ScopedEnv({Setting{name, std::move(value)}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// True when the process is gone or dead (a zombie awaiting whoever reaps it).
bool ProcessDead(pid_t pid);

}  // namespace testutil
