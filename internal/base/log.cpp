#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace base {

namespace {
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string LogPrefix() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  // One write per line so that concurrent lines never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace base
