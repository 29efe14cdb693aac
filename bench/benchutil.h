// Shared pieces of the benchmarks: the corpus folder and running a tool.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace benchutil {

// $VELMAR_CORPUS_DIR, else ../shared/corpus beside the source tree; empty when absent.
inline std::filesystem::path CorpusDir() {
  const char* env = std::getenv("VELMAR_CORPUS_DIR");
  std::filesystem::path dir =
      env && *env ? std::filesystem::path(env) : std::filesystem::path(VELMAR_SOURCE_DIR) / ".." / "shared" / "corpus";
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

inline std::vector<std::filesystem::path> CorpusPDFs() {
  std::vector<std::filesystem::path> out;
  auto dir = CorpusDir();
  if (dir.empty()) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".pdf") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs argv (no shell) with its output discarded; true on exit status 0.
inline bool RunQuiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 01, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", 01, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace benchutil
