#include "service/login_throttle.h"

#include <algorithm>
#include <vector>

#include "base/log.h"

namespace service {

namespace {

// Names are cut: a table of sprayed megabyte-long names must stay small.
constexpr size_t kMaxNameBytes = 256;

std::string nameKey(const std::string& username) { return "user:" + username.substr(0, kMaxNameBytes); }
std::string addressKey(const std::string& address) { return "addr:" + address; }

int64_t millisOf(LoginThrottle::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace


std::optional<LoginThrottle::Entry> LoginThrottle::entry(const std::string& key) const {
  if (!db_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  auto stored = db::GetLoginFailures(*db_, key);
  if (!stored) {
    // Signing in goes on; only the count is missed.
    base::Logf("Error reading sign-in failures: {}", stored.error());
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  Entry e;
  e.Failures = static_cast<int>(std::min<int64_t>((*stored)->Failures, 1 << 20));
  e.Last = Clock::time_point(std::chrono::milliseconds((*stored)->LastMillis));
  return e;
}

std::optional<int64_t> LoginThrottle::waitFor(const std::string& key, Clock::time_point now) const {
  auto found = entry(key);
  if (!found) return std::nullopt;
  const Entry& e = *found;
  if (now - e.Last > o_.Window || e.Failures < o_.FreeFailures) return std::nullopt;
  int doublings = std::min(e.Failures - o_.FreeFailures, 30);
  auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << doublings), o_.MaxDelay);
  auto left = e.Last + delay - now;
  if (left <= Clock::duration::zero()) return std::nullopt;
  // Whole seconds, rounded up: Retry-After has no fractions.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

std::optional<int64_t> LoginThrottle::Wait(const std::string& username, const std::string& address,
                                           Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto a = waitFor(nameKey(username), now);
  auto b = waitFor(addressKey(address), now);
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

void LoginThrottle::fail(const std::string& key, Clock::time_point now) {
  if (db_) {
    int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(o_.Window).count();
    if (auto st = db::RecordLoginFailure(*db_, key, millisOf(now), window); !st) {
      base::Logf("Error recording a sign-in failure: {}", st.error());
    }
    return;
  }
  Entry& e = entries_[key];
  if (e.Failures > 0 && now - e.Last > o_.Window) e.Failures = 0;
  ++e.Failures;
  e.Last = now;
}

void LoginThrottle::Failed(const std::string& username, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (db_ || entries_.size() + 2 > o_.MaxKeys) prune(now);
  fail(nameKey(username), now);
  fail(addressKey(address), now);
}

void LoginThrottle::Succeeded(const std::string& username) {
  std::lock_guard lock(mu_);
  if (db_) {
    if (auto st = db::ClearLoginFailures(*db_, nameKey(username)); !st) {
      base::Logf("Error clearing sign-in failures: {}", st.error());
    }
    return;
  }
  entries_.erase(nameKey(username));
}

void LoginThrottle::prune(Clock::time_point now) {
  if (db_) {
    // Counts past the window decide nothing; they go now and then, not at every failure.
    if (now - lastPrune_ < o_.Window / 4) return;
    lastPrune_ = now;
    if (auto n = db::DeleteLoginFailuresBefore(*db_, millisOf(now - o_.Window)); !n) {
      base::Logf("Error forgetting old sign-in failures: {}", n.error());
    }
    return;
  }
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.Last > o_.Window; });
  if (entries_.size() + 2 <= o_.MaxKeys) return;
  // Still full of recent failures (a spray of names): forget the older half.
  std::vector<Clock::time_point> times;
  times.reserve(entries_.size());
  for (const auto& [k, e] : entries_) times.push_back(e.Last);
  auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  Clock::time_point cut = *mid;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.Last <= cut; });
}

}  // namespace service
