#include "service/login_throttle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

using service::LoginThrottle;
using std::chrono::seconds;

TEST(LoginThrottle, DelaysDoubleAfterFreeFailuresPerNameAndAddress) {
  LoginThrottle t;
  auto now = LoginThrottle::Clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.Wait("alice", "10.0.0.1", now), std::nullopt) << i;
    t.Failed("alice", "10.0.0.1", now);
  }
  // The sixth attempt waits 1 s, for the name from anywhere and for the address with any name.
  EXPECT_EQ(t.Wait("alice", "10.0.0.2", now), 1);
  EXPECT_EQ(t.Wait("nobody", "10.0.0.1", now), 1);
  EXPECT_EQ(t.Wait("bob", "10.0.0.2", now), std::nullopt);
  now += seconds(1);
  EXPECT_EQ(t.Wait("alice", "10.0.0.1", now), std::nullopt);
  t.Failed("alice", "10.0.0.1", now);
  EXPECT_EQ(t.Wait("alice", "10.0.0.1", now), 2);
  now += seconds(2);
  t.Failed("alice", "10.0.0.1", now);
  EXPECT_EQ(t.Wait("alice", "10.0.0.1", now + std::chrono::milliseconds(500)), 4);

  // A success clears the name, not the address.
  t.Succeeded("alice");
  EXPECT_EQ(t.Wait("alice", "10.0.0.9", now), std::nullopt);
  EXPECT_EQ(t.Wait("alice", "10.0.0.1", now), 4);

  // Failures older than the window are forgotten.
  EXPECT_EQ(t.Wait("carol", "10.0.0.1", now + seconds(15 * 60 + 1)), std::nullopt);
}

TEST(LoginThrottle, DelayIsCappedAndMemoryBounded) {
  LoginThrottle t(
      LoginThrottle::Options{.FreeFailures = 1, .Window = seconds(3600), .MaxDelay = seconds(60), .MaxKeys = 100});
  auto now = LoginThrottle::Clock::now();
  for (int i = 0; i < 40; ++i) t.Failed("alice", "a", now);
  EXPECT_EQ(t.Wait("alice", "b", now), 60);
  // A spray of names never grows the table past its bound, and the newest stay.
  for (int i = 0; i < 1000; ++i) t.Failed(fmt::format("n{}", i), fmt::format("x{}", i), now + seconds(i));
  EXPECT_EQ(t.Wait("n999", "elsewhere", now + seconds(999)), 1);
  // Names are kept by their first 256 bytes.
  std::string longName(300, 'z');
  t.Failed(longName + "a", "y", now + seconds(1000));
  EXPECT_EQ(t.Wait(longName + "b", "elsewhere", now + seconds(1000)), 1);
}

// Two replicas share one database: a failure counted by one delays the
// other, a success on one clears the name for both, and the window holds.
TEST(LoginThrottle, ReplicasShareTheCountsInTheDatabase) {
  testutil::TempDir dir;
  auto d = db::InitDB((dir.path() / "velmar.db").string());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  LoginThrottle::Options o{.FreeFailures = 2, .Window = seconds(600), .MaxDelay = seconds(60), .MaxKeys = 100};
  LoginThrottle a(o, *d), b(o, *d);
  auto now = LoginThrottle::Clock::now();
  a.Failed("alice", "10.0.0.1", now);
  b.Failed("alice", "10.0.0.2", now);
  EXPECT_EQ(a.Wait("alice", "10.0.0.3", now), 1);
  EXPECT_EQ(b.Wait("nobody", "10.0.0.1", now), std::nullopt);
  b.Failed("alice", "10.0.0.2", now);
  EXPECT_EQ(a.Wait("alice", "10.0.0.3", now), 2);
  EXPECT_EQ(a.Wait("alice", "10.0.0.3", now + seconds(2)), std::nullopt);

  b.Succeeded("alice");
  EXPECT_EQ(a.Wait("alice", "10.0.0.3", now), std::nullopt);
  EXPECT_EQ(a.Wait("bob", "10.0.0.2", now), 1);  // the address keeps its count

  // A failure after the window starts the count again.
  a.Failed("carol", "c", now);
  a.Failed("carol", "c", now);
  a.Failed("carol", "c", now + seconds(601));
  EXPECT_EQ(b.Wait("carol", "d", now + seconds(601)), std::nullopt);
}

}  // namespace
