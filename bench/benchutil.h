// Shared pieces of the benchmarks: the corpus folder and running a tool.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/children.h"

namespace benchutil {

// A tool that runs longer than this is stuck, not slow.
constexpr int kToolTimeoutSeconds = 600;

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
  return base::RunChild({.Argv = argv, .TimeoutSeconds = kToolTimeoutSeconds}).Outcome.has_value();
}

}  // namespace benchutil
