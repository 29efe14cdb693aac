/*
 * Repeats a delete of expired sessions on one thread, waiting on a condition variable between
 * rounds; mu_ guards the stop flag that Start, Stop and the loop share.
 */
#include "service/session_sweep.h"

#include "base/log.h"

namespace service {

SessionSweep::SessionSweep(std::shared_ptr<db::DB> db, std::chrono::milliseconds interval)
    : db_(std::move(db)), interval_(interval) {}

SessionSweep::~SessionSweep() { Stop(); }

void SessionSweep::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { loop(); });
}

void SessionSweep::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The lock is released before the join: the loop needs mu_ to see the flag, so joining under it
  // would hang.
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionSweep::loop() {
  for (;;) {
    if (auto n = db::DeleteExpiredSessions(*db_); !n) {
      base::Logf("Error deleting expired sessions: {}", n.error());
    } else if (*n > 0) {
      base::Logf("Deleted {} expired sessions", *n);
    }
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
  }
}

}  // namespace service
