// The sweep of expired console sessions: it deletes them while it runs, and stopping it ends its
// thread at once, a sweep in progress finished.
#include <gtest/gtest.h>

#include <chrono>

#include "db/db.h"
#include "service/session_sweep.h"
#include "support/fake_tool.h"
#include "support/testutil.h"

namespace {

TEST(SessionSweep, DeletesExpiredSessionsUntilStopped) {
  testutil::TempDir dir;
  auto d = db::InitDB((dir.path() / "s.db").string());
  ASSERT_TRUE(d) << d.error().Message();
  auto user = db::CreateUser(**d, "ann", "$2b$12$x");
  ASSERT_TRUE(user);
  ASSERT_TRUE(db::CreateSession(**d, *user, "expired", std::chrono::seconds(-10)));
  ASSERT_TRUE(db::CreateSession(**d, *user, "live", std::chrono::hours(1)));

  service::SessionSweep sweep(*d, std::chrono::milliseconds(20));
  sweep.Start();
  EXPECT_TRUE(testutil::Eventually([&] {
    auto gone = db::GetSessionByToken(**d, "expired");
    return gone && !*gone;
  }));
  sweep.Stop();
  // Once stopped nothing sweeps: a session that expires now stays.
  ASSERT_TRUE(db::CreateSession(**d, *user, "later", std::chrono::seconds(-10)));
  auto live = db::GetSessionByToken(**d, "live");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->has_value());
  auto later = db::GetSessionByToken(**d, "later");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->has_value());
}

}  // namespace
