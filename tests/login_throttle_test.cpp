#include "service/login_throttle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

using service::LoginThrottle;
using std::chrono::seconds;

// Both stores keep the same rules: in memory, and in a database shared by replicas.
class LoginThrottleTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<LoginThrottle> make(LoginThrottle::Options o) {
    if (!GetParam()) return std::make_unique<LoginThrottle>(o);
    if (!db_) {
      auto d = db::InitDB((dir_.path() / "velmar.db").string());
      EXPECT_TRUE(d.has_value()) << d.error().Message();
      db_ = *d;
    }
    return std::make_unique<LoginThrottle>(o, db_);
  }
  testutil::TempDir dir_;
  std::shared_ptr<db::DB> db_;
};

TEST_P(LoginThrottleTest, DelaysDoubleAfterFreeFailures) {
  auto t = make({});
  auto now = LoginThrottle::Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t->Reserve("alice", "10.0.0.1", now), std::nullopt) << i;
  // The sixth attempt from that address waits 1 s, with any name; the name
  // from elsewhere waits as long (its own short delay), another name elsewhere not at all.
  EXPECT_EQ(t->Reserve("alice", "10.0.0.1", now), 1);
  EXPECT_EQ(t->Reserve("nobody", "10.0.0.1", now), 1);
  EXPECT_EQ(t->Reserve("alice", "10.0.0.2", now), 1);
  EXPECT_EQ(t->Reserve("bob", "10.0.0.2", now), std::nullopt);
  now += seconds(1);
  EXPECT_EQ(t->Reserve("alice", "10.0.0.1", now), std::nullopt);
  EXPECT_EQ(t->Reserve("alice", "10.0.0.1", now), 2);
  now += seconds(2);
  EXPECT_EQ(t->Reserve("alice", "10.0.0.1", now), std::nullopt);
  EXPECT_EQ(t->Reserve("alice", "10.0.0.1", now + std::chrono::milliseconds(500)), 4);
  // Failures older than the window are forgotten.
  EXPECT_EQ(t->Reserve("carol", "10.0.0.1", now + seconds(15 * 60 + 1)), std::nullopt);
}

// A flood at one name from one address: the flood waits the full doubling
// delay, the owner from elsewhere at most the name's short one, and getting
// in clears the name but not the flood's address.
TEST_P(LoginThrottleTest, FloodAtOneNameDoesNotLockItsOwnerOut) {
  auto t = make({.FreeFailures = 5, .Window = seconds(900), .MaxDelay = seconds(900), .NameMaxDelay = seconds(4)});
  auto now = LoginThrottle::Clock::now();
  int checked = 0;
  for (int s = 0; s < 120; ++s) {
    for (int i = 0; i < 50; ++i) checked += !t->Reserve("alice", "10.0.0.66", now + seconds(s)).has_value();
  }
  // 5 free, then 1, 2, 4, 8, 16 and 32 s apart (the last at 63 s); the next at 127 s.
  EXPECT_EQ(checked, 11);
  auto later = now + seconds(120);
  auto wait = t->Reserve("alice", "10.0.0.7", later);
  EXPECT_TRUE(!wait || *wait <= 4) << *wait;
  EXPECT_EQ(t->Reserve("alice", "10.0.0.7", later + seconds(4)), std::nullopt);
  t->Succeeded("alice", "10.0.0.7");
  EXPECT_EQ(t->Reserve("alice", "10.0.0.8", later + seconds(4)), std::nullopt);
  EXPECT_EQ(t->Reserve("alice", "10.0.0.66", later + seconds(4)), 3);
}

// A success gives its own attempt back: signing in again and again from one
// address never builds up a delay.
TEST_P(LoginThrottleTest, SuccessesCostNothing) {
  auto t = make({.FreeFailures = 2, .Window = seconds(600), .MaxDelay = seconds(60), .NameMaxDelay = seconds(4)});
  auto now = LoginThrottle::Clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(t->Reserve(fmt::format("user{}", i % 3), "10.0.0.1", now), std::nullopt) << i;
    t->Succeeded(fmt::format("user{}", i % 3), "10.0.0.1");
  }
  EXPECT_EQ(t->Reserve("other", "10.0.0.1", now), std::nullopt);
}

// Guesses arriving at once are counted as they are let through: no more pass
// than the free failures, whatever the number of threads and replicas.
TEST_P(LoginThrottleTest, ConcurrentGuessesCannotPassTheDelay) {
  LoginThrottle::Options o{.FreeFailures = 5, .Window = seconds(900), .MaxDelay = seconds(900)};
  auto a = make(o);
  auto b = make(o);
  auto now = LoginThrottle::Clock::now();
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      LoginThrottle& t = i % 2 ? *a : *b;
      for (int j = 0; j < 8; ++j) {
        if (!t.Reserve("alice", "10.0.0.66", now)) ++checked;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(checked.load(), GetParam() ? 5 : 10);  // in memory each throttle is its own
}

INSTANTIATE_TEST_SUITE_P(Stores, LoginThrottleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "Memory"; });

TEST(LoginThrottle, MemoryIsBounded) {
  LoginThrottle t(
      LoginThrottle::Options{.FreeFailures = 1, .Window = seconds(3600), .MaxDelay = seconds(60), .MaxKeys = 100});
  auto now = LoginThrottle::Clock::now();
  // A spray of names never grows the table past its bound, and the newest stay.
  for (int i = 0; i < 1000; ++i) t.Reserve(fmt::format("n{}", i), fmt::format("x{}", i), now + seconds(i));
  EXPECT_EQ(t.Reserve("n999", "elsewhere", now + seconds(999)), 1);
  // Names are kept by their first 256 bytes.
  std::string longName(300, 'z');
  t.Reserve(longName + "a", "y", now + seconds(1000));
  EXPECT_EQ(t.Reserve(longName + "b", "elsewhere", now + seconds(1000)), 1);
}

}  // namespace
