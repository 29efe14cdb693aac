#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace base {

namespace {
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void writeAll(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The lines of LogLater and the thread that writes them, started with the first.
class LaterWriter {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        try {
          std::thread([this] { run(); }).detach();
          started_ = true;
        } catch (const std::exception&) {
          // No thread to be had now: this line is written here, the next tries again.
          std::lock_guard out(logMutex());
          writeAll(line);
          return;
        }
      }
      if (lines_.size() >= kLaterLines) {
        ++dropped_;
        return;
      }
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  void flush(int timeoutMs) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [this] { return lines_.empty() && dropped_ == 0 && !writing_; });
  }

 private:
  void run() {
    std::deque<std::string> batch;
    std::string text;
    for (;;) {
      uint64_t dropped = 0;
      {
        std::unique_lock lock(mu_);
        writing_ = false;
        idle_.notify_all();
        wake_.wait(lock, [this] { return !lines_.empty() || dropped_ > 0; });
        batch.swap(lines_);
        dropped = dropped_;
        dropped_ = 0;
        writing_ = true;
      }
      // Nothing here may end the process: a line that cannot be written is lost.
      try {
        text.clear();
        for (const auto& l : batch) text.append(l);
        if (dropped > 0) {
          text.append(LogPrefix()).append(std::to_string(dropped)).append(" log lines dropped: writer behind\n");
        }
        std::lock_guard out(logMutex());
        writeAll(text);
      } catch (const std::exception&) {
      }
      batch.clear();
      if (text.capacity() > (size_t{1} << 20)) std::string().swap(text);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> lines_;
  uint64_t dropped_ = 0;
  bool started_ = false;
  bool writing_ = false;
};

LaterWriter& laterWriter() {
  static auto* w = new LaterWriter();  // never destroyed: its thread outlives static destructors
  return *w;
}

std::string line(std::string_view message) {
  std::string out = LogPrefix();
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');
  return out;
}
}  // namespace

std::string LogPrefix() {
  // Formatted once a second per thread: the access log asks for it on every request.
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm local {};
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    text = buf;
    last = now;
  }
  return text;
}

void LogLater(std::string_view message) { laterWriter().add(line(message)); }

void FlushLog(int timeoutMs) { laterWriter().flush(timeoutMs); }

void LogLine(std::string_view message) {
  std::string text = line(message);
  std::lock_guard<std::mutex> lock(logMutex());
  // One write per line so that concurrent lines never interleave.
  writeAll(text);
}

}  // namespace base
