// Deletes expired console sessions now and then every hour, on a thread of its own that stops
// when asked or when the sweep goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "db/db.h"

namespace service {

class SessionSweep {
 public:
  explicit SessionSweep(std::shared_ptr<db::DB> db, std::chrono::milliseconds interval = std::chrono::hours(1));
  ~SessionSweep();
  SessionSweep(const SessionSweep&) = delete;
  SessionSweep& operator=(const SessionSweep&) = delete;

  void Start();
  // Waits for a sweep in progress, then ends the thread.
  void Stop();

 private:
  void loop();

  std::shared_ptr<db::DB> db_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace service
