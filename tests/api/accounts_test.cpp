// Console accounts against the real binary: a user's own password change,
// what ends sessions, how tokens are stored, the Secure cookie, and the
// throttle and lane of sign-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "db/db.h"
#include "support/console.h"
#include "support/service.h"

namespace {

using nlohmann::json;
using testutil::Login;
using testutil::OwnPage;
using testutil::Provision;
using testutil::Service;
using testutil::SessionCookie;

int userStatus(const Service& svc, const std::string& token) {
  auto res = svc.client().Get("/admin/api/user", SessionCookie(token));
  return res ? res->status : 0;
}

std::string cookieToken(const std::string& setCookie) {
  auto eq = setCookie.find('='), semi = setCookie.find(';');
  return setCookie.substr(eq + 1, semi - eq - 1);
}

TEST(Accounts, PasswordChangeEndsEverySession) {
  Service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  Provision(svc, {"user", "add", "alice"}, "alice-secret\n");
  Provision(svc, {"user", "add", "bob"}, "bob-secret\n");
  std::string here = Login(svc, "alice", "alice-secret");
  std::string elsewhere = Login(svc, "alice", "alice-secret");
  std::string bobs = Login(svc, "bob", "bob-secret");
  ASSERT_FALSE(here.empty());

  // No token is stored as it was handed out: only its digest.
  for (const auto& t : {here, elsewhere, bobs}) {
    EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions WHERE token_hash = '" + t + "';"), "0\n");
    EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions WHERE token_hash = '" + db::SessionDigest(t) + "';"), "1\n");
  }
  EXPECT_EQ(svc.sql("SELECT count(*) FROM pragma_table_info('sessions') WHERE name = 'token';"), "0\n");

  auto c = svc.client();
  struct Case {
    json body;
    int status;
    std::string error;
  };
  const Case refused[] = {
      {json{{"current_password", "wrong"}, {"new_password", "a long enough password"}}, 403,
       "the current password is wrong"},
      {json{{"current_password", "alice-secret"}, {"new_password", "short pass"}}, 400,
       "the new password must have at least 12 characters"},
      // Twelve characters of two bytes each are enough; 73 bytes are not.
      {json{{"current_password", "alice-secret"}, {"new_password", "ééééééééééé"}}, 400,
       "the new password must have at least 12 characters"},
      {json{{"current_password", "alice-secret"}, {"new_password", std::string(73, 'x')}}, 400,
       "the new password is longer than 72 bytes (bcrypt would ignore the rest)"},
      {json{{"current_password", "alice-secret"}, {"new_password", std::string("twelve chars\0x", 14)}}, 400,
       "the new password contains a NUL byte"},
      {json::array(), 400, "invalid JSON"},
  };
  for (const auto& tc : refused) {
    auto res = c.Post("/admin/api/password", OwnPage(svc, here), tc.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.body.dump();
    EXPECT_EQ(json::parse(res->body), (json{{"error", tc.error}})) << tc.body.dump();
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  EXPECT_EQ(userStatus(svc, elsewhere), 200);

  auto res =
      c.Post("/admin/api/password", OwnPage(svc, here),
             json{{"current_password", "alice-secret"}, {"new_password", "éééééééééééé"}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"status\":\"password changed\"}\n");
  std::string fresh = cookieToken(res->get_header_value("Set-Cookie"));
  EXPECT_EQ(userStatus(svc, here), 401);
  EXPECT_EQ(userStatus(svc, elsewhere), 401);
  EXPECT_EQ(userStatus(svc, fresh), 200);
  EXPECT_EQ(userStatus(svc, bobs), 200);
  EXPECT_TRUE(Login(svc, "alice", "alice-secret").empty());
  EXPECT_FALSE(Login(svc, "alice", "éééééééééééé").empty());
  EXPECT_EQ(svc.log().find("éé"), std::string::npos);
}

TEST(Accounts, ExpiredSessionsAreSweptAndCookiesSecureBehindHTTPS) {
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_TRUSTED_PROXIES", "10.0.0.0/8, 127.0.0.1"}})) << svc.log();
  Provision(svc, {"user", "add", "alice"}, "alice-secret\n");
  auto login = [&](const httplib::Headers& h) {
    auto res = svc.client().Post("/admin/api/login", h, R"({"username":"alice","password":"alice-secret"})",
                                 "application/json");
    return res ? std::to_string(res->status) + " " + res->get_header_value("Set-Cookie") : std::string("none");
  };
  const std::string httpsOrigin = "https://127.0.0.1:" + std::to_string(svc.port());
  // Plain HTTP: no Secure. Over HTTPS as the trusted proxy says: Secure, and the
  // service's own origin is the https one.
  std::string plain = login(OwnPage(svc, ""));
  EXPECT_TRUE(plain.starts_with("200 ") && plain.ends_with("SameSite=Strict")) << plain;
  std::string secure = login({{"Origin", httpsOrigin}, {"X-Forwarded-Proto", "https"}});
  EXPECT_TRUE(secure.starts_with("200 ") && secure.ends_with("SameSite=Strict; Secure")) << secure;
  EXPECT_EQ(login({{"Origin", svc.origin()}, {"X-Forwarded-Proto", "https"}}).substr(0, 4), "403 ");

  // Expired sessions are deleted at start and every hour after.
  svc.sql(
      "INSERT INTO sessions (user_id, token_hash, expires_at) VALUES (1, 'old', '2020-01-01 00:00:00+00:00'), "
      "(1, 'current', '2999-01-01 00:00:00+00:00');");
  svc.stop();
  // Without a trusted proxy a forwarded scheme counts for nothing; the
  // operator's switch makes every cookie Secure.
  ASSERT_TRUE(svc.start()) << svc.log();
  EXPECT_EQ(login({{"Origin", svc.origin()}, {"X-Forwarded-Proto", "https"}}).ends_with("SameSite=Strict"), true);
  for (int i = 0; i < 100 && svc.sql("SELECT count(*) FROM sessions WHERE token_hash = 'old';") != "0\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(svc.sql("SELECT token_hash FROM sessions WHERE token_hash IN ('old', 'current');"), "current\n");
  svc.stop();
  ASSERT_TRUE(svc.start({{"VELMAR_COOKIE_SECURE", "1"}})) << svc.log();
  EXPECT_TRUE(login(OwnPage(svc, "")).ends_with("; Secure"));
}

// The sixth wrong guess in a row for a name, or from an address, waits, with
// the same answer whether or not the user exists; waiting it out works.
TEST(Accounts, GuessingWaits) {
  Service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  Provision(svc, {"user", "add", "alice"}, "alice-secret\n");
  auto c = svc.client();
  auto attempt = [&](const std::string& user, const std::string& pw) {
    return c.Post("/admin/api/login", OwnPage(svc, ""), json{{"username", user}, {"password", pw}}.dump(),
                  "application/json");
  };
  for (int i = 0; i < 5; ++i) {
    auto res = attempt("alice", "guess " + std::to_string(i));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << i;
  }
  const std::string waitBody = "{\"error\":\"too many failed sign-ins: wait and try again\"}\n";
  for (const auto& [user, pw] : {std::pair{"alice", "alice-secret"}, {"alice", "guess"}, {"nobody", "guess"}}) {
    auto res = attempt(user, pw);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429) << user << " " << pw;
    EXPECT_EQ(res->body, waitBody);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto res = attempt("alice", "alice-secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

// Many guesses at one name from one address at once: each is counted before
// its password is checked, so no more are checked than the doubling delays let
// through in the time the flood took; the owner from another address then
// waits at most the name's short delay, and gets in.
TEST(Accounts, GuessFloodCannotRaceTheThrottleNorLockTheOwnerOut) {
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_TRUSTED_PROXIES", "127.0.0.1"}, {"VELMAR_LOGIN_QUEUE", "64"}})) << svc.log();
  Provision(svc, {"user", "add", "alice"}, "alice-secret\n");
  auto attempt = [&](const std::string& from, const std::string& pw) {
    auto headers = OwnPage(svc, "");
    headers.emplace("X-Forwarded-For", from);
    return svc.client().Post("/admin/api/login", headers, json{{"username", "alice"}, {"password", pw}}.dump(),
                             "application/json");
  };
  std::atomic<int> checked{0}, waited{0};
  auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> flood;
  for (int i = 0; i < 64; ++i) {
    flood.emplace_back([&, i] {
      auto res = attempt("10.0.0.66", "guess " + std::to_string(i));
      if (res && res->status == 401) ++checked;
      if (res && res->status == 429) ++waited;
    });
  }
  for (auto& t : flood) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Five free checks, then one after 1 s, 3 s, 7 s... of the flood.
  EXPECT_GE(checked.load(), 5);
  EXPECT_LE(checked.load(), 5 + static_cast<int>(std::floor(std::log2(took + 1)))) << took << " s";
  EXPECT_GT(waited.load(), 0);

  auto res = attempt("10.0.0.7", "alice-secret");
  ASSERT_TRUE(res);
  if (res->status == 429) {
    int wait = std::stoi(res->get_header_value("Retry-After"));
    EXPECT_LE(wait, 4);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    res = attempt("10.0.0.7", "alice-secret");
    ASSERT_TRUE(res);
  }
  EXPECT_EQ(res->status, 200) << res->body;
}

// Sign-ins have a lane of their own: a flood of them, refused when their
// queue is full, never takes the place of a public request.
TEST(Accounts, SignInFloodLeavesPublicRoutesServing) {
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_LOGIN_WORKERS", "1"},
                         {"VELMAR_LOGIN_QUEUE", "1"},
                         {"VELMAR_HEAVY_WORKERS", "1"},
                         {"VELMAR_HEAVY_QUEUE", "2"},
                         {"VELMAR_LOGIN_FREE_FAILURES", "1000"}}))
      << svc.log();
  Provision(svc, {"user", "add", "alice"}, "alice-secret\n");
  std::atomic<bool> done{false};
  std::atomic<int> busy{0}, checked{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back([&] {
      auto c = svc.client();
      while (!done) {
        auto res = c.Post("/admin/api/login", OwnPage(svc, ""), R"({"username":"alice","password":"wrong"})",
                          "application/json");
        if (res && res->status == 503) ++busy;
        if (res && res->status == 401) ++checked;
      }
    });
  }
  auto c = svc.client();
  int answered = 0;
  for (; (busy < 20 || checked < 4) && answered < 20000; ++answered) {
    auto res = c.Get("/api/pdf/markdown?id=999");
    if (!res) {
      ADD_FAILURE() << "a public request got no answer";
      break;
    }
    EXPECT_EQ(res->status, 404) << res->body;
  }
  done = true;
  for (auto& t : flood) t.join();
  EXPECT_GE(busy, 20) << "the sign-in queue never filled";
  EXPECT_GE(checked, 4);
}

}  // namespace
