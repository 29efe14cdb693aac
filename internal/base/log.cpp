#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

namespace {

// How long the writer gathers lines after the first of a batch arrived: one
// wake-up and one write a batch, not one a line.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
// A batch this large is written without waiting out the gathering time.
constexpr size_t kBatchBytes = size_t{256} << 10;
// Buffers larger than this (after a burst, or one very long line) are given back.
constexpr size_t kKeepBytes = size_t{1} << 20;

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

// The calling thread's line prefix, formatted once a second: the access log
// asks for it on every request.
const std::string& prefixNow() {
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

// The lines of LogLater, kept as one text, and the thread that writes them,
// started with the first line.
class LaterWriter {
 public:
  // A whole line, its line feed included.
  void add(std::string_view line) {
    bool wake = false;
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
      if (lines_ >= kLaterLines || pending_.size() + line.size() > kLaterBytes) {
        ++dropped_;
        return;
      }
      size_t before = pending_.size();
      try {
        pending_.append(line);
      } catch (const std::bad_alloc&) {
        ++dropped_;
        return;
      }
      ++lines_;
      // The writer sleeps until a batch's first line, then gathers until the batch is full.
      wake = before == 0 || (before < kBatchBytes && pending_.size() >= kBatchBytes);
    }
    if (wake) wake_.notify_one();
  }

  void flush(int timeoutMs) {
    std::unique_lock lock(mu_);
    ++flushers_;
    wake_.notify_one();
    idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [this] { return pending_.empty() && dropped_ == 0 && !writing_; });
    --flushers_;
  }

 private:
  void run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      writing_ = false;
      idle_.notify_all();
      wake_.wait(lock, [this] { return !pending_.empty() || dropped_ > 0; });
      // The lines arriving meanwhile join this batch, unless someone waits for them.
      wake_.wait_for(lock, kGatherTime, [this] { return flushers_ > 0 || pending_.size() >= kBatchBytes; });
      // The two buffers trade places: lines arriving during the write fill the other one.
      batch.swap(pending_);
      lines_ = 0;
      uint64_t dropped = std::exchange(dropped_, 0);
      writing_ = true;
      lock.unlock();
      // Nothing here may end the process: a batch that cannot be written is lost.
      try {
        if (dropped > 0) {
          batch.append(prefixNow()).append(std::to_string(dropped)).append(" log lines dropped: writer behind\n");
        }
        std::lock_guard out(logMutex());
        writeAll(batch);
      } catch (const std::exception&) {
      }
      batch.clear();
      if (batch.capacity() > kKeepBytes) std::string().swap(batch);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::string pending_;  // whole lines waiting to be written
  size_t lines_ = 0;     // lines in pending_
  uint64_t dropped_ = 0;
  int flushers_ = 0;  // callers of flush waiting
  bool started_ = false;
  bool writing_ = false;
};

LaterWriter& laterWriter() {
  static auto* w = new LaterWriter();  // never destroyed: its thread outlives static destructors
  return *w;
}

std::string line(std::string_view message) {
  std::string out = prefixNow();
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

std::string LogPrefix() { return prefixNow(); }

void VLogLater(fmt::string_view f, fmt::format_args args) {
  thread_local fmt::memory_buffer text;
  text.clear();
  const std::string& prefix = prefixNow();
  text.append(prefix.data(), prefix.data() + prefix.size());
  fmt::vformat_to(fmt::appender(text), f, args);
  if (text[text.size() - 1] != '\n') text.push_back('\n');
  laterWriter().add(std::string_view(text.data(), text.size()));
  if (text.capacity() > kKeepBytes) text = fmt::memory_buffer();
}

void LogLater(std::string_view message) { VLogLater("{}", fmt::make_format_args(message)); }

void FlushLog(int timeoutMs) { laterWriter().flush(timeoutMs); }

void LogLine(std::string_view message) {
  std::string text = line(message);
  std::lock_guard<std::mutex> lock(logMutex());
  // One write per line so that concurrent lines never interleave.
  writeAll(text);
}

}  // namespace base
