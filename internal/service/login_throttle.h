// Failed sign-ins per user name and per client address. After a few failures
// in a window, further attempts for that name or address must wait a delay
// that doubles with each failure. The same rule holds whether or not the user
// exists, so the answers tell nothing about which names are real.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/db.h"

namespace service {

// The answer (429, with Retry-After) to an attempt that must wait.
inline constexpr std::string_view kTooManyFailures = "too many failed sign-ins: wait and try again";

// Kept in memory, or in the database when one is given, so that every
// replica of the service counts the same failures.
class LoginThrottle {
 public:
  // Wall-clock time: replicas compare the times each other recorded.
  using Clock = std::chrono::system_clock;

  struct Options {
    int FreeFailures = 5;                          // failures in the window before any delay
    std::chrono::seconds Window{15 * 60};          // failures older than this are forgotten
    std::chrono::seconds MaxDelay{15 * 60};        // the doubling stops here
    size_t MaxKeys = 100000;                       // names and addresses remembered at most

  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options o, std::shared_ptr<db::DB> shared = nullptr) : o_(o), db_(std::move(shared)) {}

  // Seconds to wait before an attempt for this name from this address may be
  // checked; nullopt when it may be checked now.
  std::optional<int64_t> Wait(const std::string& username, const std::string& address, Clock::time_point now);
  // Records a failed password check. Attempts answered with a wait are not
  // checked, so they add nothing: a waiting user is not kept out longer.
  void Failed(const std::string& username, const std::string& address, Clock::time_point now);
  // A correct password clears the name's failures; the address keeps its own.
  void Succeeded(const std::string& username);

 private:
  struct Entry {
    int Failures = 0;
    Clock::time_point Last;
  };
  std::optional<Entry> entry(const std::string& key) const;
  std::optional<int64_t> waitFor(const std::string& key, Clock::time_point now) const;
  void fail(const std::string& key, Clock::time_point now);
  void prune(Clock::time_point now);

  const Options o_;
  const std::shared_ptr<db::DB> db_;
  Clock::time_point lastPrune_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace service
