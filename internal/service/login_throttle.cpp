/*
 * Decides whether a sign-in attempt may have its password checked now, from failures counted under
 * three keys: name with address, address, and name. Reserve counts the attempt beforehand when no
 * key has a delay left; Succeeded clears the name and the pair and gives the address its one count
 * back. Without a database the counts live in entries_ under mu_. With one they are rows changed
 * by compare-and-swap, mu_ guards only lastPrune_, and a database error is logged without refusing
 * the attempt.
 */
#include "service/login_throttle.h"

#include <algorithm>

#include "base/log.h"

namespace service {

namespace {

// Names are cut: a table of sprayed megabyte-long names must stay small.
constexpr size_t kMaxNameBytes = 256;
// Writers racing over one key retry this often before the attempt is told to wait.
constexpr int kMaxSwapTries = 8;

// Names that agree in their first 256 bytes share one count.
std::string cutName(const std::string& username) { return username.substr(0, kMaxNameBytes); }
std::string nameKey(const std::string& username) { return "user:" + cutName(username); }
// The prefixes keep a user name spelled like an address apart from that address's count.
std::string addressKey(const std::string& address) { return "addr:" + address; }
// An address holds no space, so the pair cannot be read two ways.
std::string pairKey(const std::string& username, const std::string& address) {
  return "pair:" + address + " " + cutName(username);
}

int64_t millisOf(LoginThrottle::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t secondsUp(LoginThrottle::Clock::duration d) {
  // Whole seconds, rounded up: Retry-After has no fractions.
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

// The delay runs from the last counted attempt and is 2^(Failures - FreeFailures) seconds, up to
// maxDelay. With the default options 4 failures give none, 5 give 1 s, 8 give 8 s and 15 would
// give 1024 s but stop at 900; a name alone stays at 4 s from 7 failures on. No value means the
// attempt may go ahead.
std::optional<LoginThrottle::Clock::duration> LoginThrottle::delayLeft(const std::optional<Entry>& e,
                                                                       std::chrono::seconds maxDelay,
                                                                       Clock::time_point now) const {
  if (!e || now - e->Last > o_.Window || e->Failures < o_.FreeFailures) return std::nullopt;
  // Counts can pass a million, so the exponent is capped to keep the shift below within 64 bits.
  int64_t doublings = std::min<int64_t>(e->Failures - o_.FreeFailures, 30);
  auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << doublings), maxDelay);
  auto left = e->Last + delay - now;
  if (left <= Clock::duration::zero()) return std::nullopt;
  return left;
}

// The entry after one more attempt: a count older than the window starts again at 1, by the same
// boundary as delayLeft. The count stops growing just above 2^20.
LoginThrottle::Entry LoginThrottle::counted(const std::optional<Entry>& e, Clock::time_point now) const {
  Entry next;
  next.Failures = (e && now - e->Last <= o_.Window) ? std::min<int64_t>(e->Failures, 1 << 20) + 1 : 1;
  // Another replica's clock may run ahead; the time must not move back and shorten its delay.
  next.Last = std::max(now, e ? e->Last : now);
  return next;
}

// An error means the read failed; an empty optional inside a good result means nothing is counted
// under the key.
base::Result<std::optional<LoginThrottle::Entry>> LoginThrottle::load(const std::string& key) {
  auto stored = db::GetLoginFailures(*db_, key);
  if (!stored) return base::Wrap("reading sign-in failures", stored.error());
  if (!*stored) return std::optional<Entry>{};
  Entry e;
  e.Failures = (*stored)->Failures;
  e.Last = Clock::time_point(std::chrono::milliseconds((*stored)->LastMillis));
  return std::optional<Entry>(e);
}

// False means the stored value was no longer the expected one, so the caller has to load and judge
// again. Since load builds Last from whole milliseconds, millisOf returns exactly the number that
// was read, and the comparison holds.
base::Result<bool> LoginThrottle::swap(const std::string& key, const std::optional<Entry>& expected,
                                       const Entry& next) {
  std::optional<db::LoginFailures> was;
  if (expected) was = db::LoginFailures{expected->Failures, millisOf(expected->Last)};
  return db::SwapLoginFailures(*db_, key, was, db::LoginFailures{next.Failures, millisOf(next.Last)});
}

std::optional<int64_t> LoginThrottle::Reserve(const std::string& username, const std::string& address,
                                              Clock::time_point now) {
  // Only the name's own key has the short limit; the two keys with the address wait up to
  // MaxDelay.
  const std::vector<Key> keys = {{pairKey(username, address), o_.MaxDelay},
                                 {addressKey(address), o_.MaxDelay},
                                 {nameKey(username), o_.NameMaxDelay}};
  if (db_) return reserveShared(keys, now);
  std::lock_guard lock(mu_);
  // Makes room before the three keys are added.
  if (entries_.size() + keys.size() > o_.MaxKeys) prune(now);
  std::optional<Clock::duration> wait;
  for (const Key& k : keys) {
    auto it = entries_.find(k.Name);
    auto left = delayLeft(it == entries_.end() ? std::nullopt : std::optional<Entry>(it->second), k.MaxDelay, now);
    if (left && (!wait || *left > *wait)) wait = left;
  }
  if (wait) return secondsUp(*wait);
  // Reached only when no key has to wait, and still under the same lock, so an attempt is counted
  // under all three keys or none.
  for (const Key& k : keys) {
    auto it = entries_.find(k.Name);
    entries_[k.Name] = counted(it == entries_.end() ? std::nullopt : std::optional<Entry>(it->second), now);
  }
  return std::nullopt;
}

// Each key is counted only over the value its delay was judged by; a key
// another replica wrote meanwhile is judged again. An attempt that must wait
// after all gives back what it had counted.
std::optional<int64_t> LoginThrottle::reserveShared(const std::vector<Key>& keys, Clock::time_point now) {
  // First the longest wait over every key, so that Retry-After is the whole of it.
  std::optional<Clock::duration> wait;
  for (const Key& k : keys) {
    auto e = load(k.Name);
    if (!e) {
      // Signing in goes on; only the count is missed.
      base::Logf("Error reading sign-in failures: {}", e.error());
      continue;
    }
    auto left = delayLeft(*e, k.MaxDelay, now);
    if (left && (!wait || *left > *wait)) wait = left;
  }
  if (wait) return secondsUp(*wait);

  // Holds only the keys whose count was really written; one skipped on a database error has
  // nothing to give back.
  std::vector<const Key*> taken;
  auto refuse = [&](Clock::duration left) -> std::optional<int64_t> {
    for (const Key* k : taken) giveBack(k->Name);
    return secondsUp(left);
  };
  for (const Key& k : keys) {
    bool done = false;
    // Example: two attempts both read 4 failures and may pass. One writes 5; the other's swap
    // fails, it reads 5, finds a 1 s delay and is refused.
    for (int i = 0; i < kMaxSwapTries && !done; ++i) {
      auto e = load(k.Name);
      if (!e) {
        base::Logf("Error reading sign-in failures: {}", e.error());
        done = true;
        break;
      }
      if (auto left = delayLeft(*e, k.MaxDelay, now)) return refuse(*left);
      auto swapped = swap(k.Name, *e, counted(*e, now));
      if (!swapped) {
        base::Logf("Error recording a sign-in attempt: {}", swapped.error());
        done = true;
      } else if (*swapped) {
        taken.push_back(&k);
        done = true;
      }
    }
    // Losing every try means heavy traffic on this key, so the attempt is refused rather than let
    // through uncounted.
    if (!done) return refuse(std::chrono::seconds(1));
  }
  std::lock_guard lock(mu_);
  prune(now);
  return std::nullopt;
}

// In memory the caller must already hold mu_, which cannot be locked twice. Last stays as it is,
// so a remaining delay is worked out from the lower count but the same moment.
void LoginThrottle::giveBack(const std::string& key) {
  if (!db_) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.Failures > 0) --it->second.Failures;
    return;
  }
  // When every try loses its race, the count simply stays one too high until it is cleared or ages
  // out.
  for (int i = 0; i < kMaxSwapTries; ++i) {
    auto e = load(key);
    if (!e || !*e || (*e)->Failures <= 0) return;
    Entry next = **e;
    --next.Failures;
    auto swapped = swap(key, *e, next);
    if (!swapped) {
      base::Logf("Error recording a sign-in attempt: {}", swapped.error());
      return;
    }
    if (*swapped) return;
  }
}

void LoginThrottle::Succeeded(const std::string& username, const std::string& address) {
  if (db_) {
    for (const std::string& key : {pairKey(username, address), nameKey(username)}) {
      if (auto st = db::ClearLoginFailures(*db_, key); !st) {
        base::Logf("Error clearing sign-in failures: {}", st.error());
      }
    }
    // Only this attempt's count goes: an address at 6 failures went to 7 in Reserve and returns to
    // 6. Clearing it would let one good sign-in wipe out the failures against other names.
    giveBack(addressKey(address));
    return;
  }
  std::lock_guard lock(mu_);
  entries_.erase(pairKey(username, address));
  entries_.erase(nameKey(username));
  giveBack(addressKey(address));
}

// The caller holds mu_ in both modes.
void LoginThrottle::prune(Clock::time_point now) {
  if (db_) {
    // Counts past the window decide nothing; they go now and then, not at every attempt.
    if (now - lastPrune_ < o_.Window / 4) return;
    lastPrune_ = now;
    if (auto n = db::DeleteLoginFailuresBefore(*db_, millisOf(now - o_.Window)); !n) {
      base::Logf("Error forgetting old sign-in failures: {}", n.error());
    }
    return;
  }
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.Last > o_.Window; });
  // The 3 is the number of keys one Reserve can add.
  if (entries_.size() + 3 <= o_.MaxKeys) return;
  // Still full of recent failures (a spray of names): forget the older half.
  std::vector<Clock::time_point> times;
  times.reserve(entries_.size());
  for (const auto& [k, e] : entries_) times.push_back(e.Last);
  auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  // The cut itself goes too: of four distinct times the three oldest are dropped, and if all are
  // equal the table empties.
  Clock::time_point cut = *mid;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.Last <= cut; });
}

}  // namespace service
