// Sign-in attempts per user name, per client address and per pair of the two.
// After a few failures in a window, further attempts must wait a delay that
// doubles with each failure. An attempt is counted before its password is
// checked, in the same step as the check of the delay, so concurrent guesses
// cannot slip past it; a correct password takes its count back. The same rule
// holds whether or not the user exists, so the answers tell nothing about
// which names are real.
//
// The delay of a name alone stops at a few seconds: a flood of guesses from
// elsewhere slows that name's checks but never locks its owner out for long,
// while the flooding addresses (and each address with that name) wait the
// full doubling delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.h"

namespace service {

// The answer (429, with Retry-After) to an attempt that must wait.
inline constexpr std::string_view kTooManyFailures = "too many failed sign-ins: wait and try again";

// Kept in memory, or in the database when one is given, so that every
// replica of the service counts the same attempts.
class LoginThrottle {
 public:
  // Wall-clock time: replicas compare the times each other recorded.
  using Clock = std::chrono::system_clock;

  struct Options {
    int FreeFailures = 5;                    // failures in the window before any delay
    std::chrono::seconds Window{15 * 60};    // failures older than this are forgotten
    std::chrono::seconds MaxDelay{15 * 60};  // the doubling stops here (address, name with address)
    std::chrono::seconds NameMaxDelay{4};    // and here for a name from any address
    size_t MaxKeys = 100000;                 // keys remembered at most (in memory)
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options o, std::shared_ptr<db::DB> shared = nullptr) : o_(o), db_(std::move(shared)) {}

  // Takes an attempt for this name from this address: nullopt when its
  // password may be checked now (the attempt is then counted as a failure
  // until Succeeded takes it back), else the seconds to wait, with nothing
  // counted.
  std::optional<int64_t> Reserve(const std::string& username, const std::string& address, Clock::time_point now);
  // A correct password clears the name's failures and the pair's, and takes
  // back the address's count of this attempt (the address keeps the rest).
  void Succeeded(const std::string& username, const std::string& address);

 private:
  struct Entry {
    int64_t Failures = 0;
    Clock::time_point Last;
  };
  struct Key {
    std::string Name;
    std::chrono::seconds MaxDelay;
  };
  std::optional<Clock::duration> delayLeft(const std::optional<Entry>& e, std::chrono::seconds maxDelay,
                                           Clock::time_point now) const;
  Entry counted(const std::optional<Entry>& e, Clock::time_point now) const;
  // The shared store: reads, and writes that succeed only over what was read.
  base::Result<std::optional<Entry>> load(const std::string& key);
  base::Result<bool> swap(const std::string& key, const std::optional<Entry>& expected, const Entry& next);
  std::optional<int64_t> reserveShared(const std::vector<Key>& keys, Clock::time_point now);
  void giveBack(const std::string& key);
  void prune(Clock::time_point now);

  const Options o_;
  const std::shared_ptr<db::DB> db_;
  std::mutex mu_;
  Clock::time_point lastPrune_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace service
