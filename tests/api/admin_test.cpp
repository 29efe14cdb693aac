// The console against the real binary: sign-in and sessions, the guard of
// every console route, the access checks, and the document editing flow.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/db.h"
#include "support/console.h"
#include "support/fake_chat.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

using nlohmann::json;
using testutil::Login;
using testutil::Provision;
using testutil::Service;
using testutil::SessionCookie;

constexpr const char* kSamplePath = VELMAR_SOURCE_DIR "/static/sample-form.pdf";
constexpr const char* kIndexPage = "<!doctype html><title>console</title>";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A service with two organisations and their users, made by the provisioning
// commands: alice in Alpha (id 1), bob in Beta (id 2), carol in none.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    // The failure tables below would trip the sign-in throttle (tested on its own).
    ASSERT_TRUE(svc.start({{"VELMAR_LOGIN_FREE_FAILURES", "100"}})) << svc.log();
    std::filesystem::create_directories(svc.dir() / "frontend" / "dist");
    testutil::WriteFile(svc.dir() / "frontend" / "dist" / "index.html", kIndexPage);
    Provision(svc, {"org", "add", "Alpha"});
    Provision(svc, {"org", "add", "Beta"});
    Provision(svc, {"user", "add", "alice"}, "alice-secret\n");
    Provision(svc, {"user", "add", "bob"}, "bob-secret\n");
    Provision(svc, {"user", "add", "carol"}, "carol-secret\n");
    Provision(svc, {"user", "join", "alice", "Alpha"});
    Provision(svc, {"user", "join", "bob", "Beta"});
  }

  // A stored document of Alpha (or of org, or of none when org is "NULL").
  int64_t addDoc(const std::string& bytes, const std::string& status = "completed", const std::string& org = "1") {
    int64_t id = svc.addStoredPDF(bytes, status);
    svc.sql("UPDATE pdfs SET org_id = " + org + " WHERE id = " + std::to_string(id) + ";");
    return id;
  }

  httplib::Result get(const std::string& target, const std::string& token) {
    auto c = svc.client();
    c.set_follow_location(false);
    return c.Get(target, SessionCookie(token));
  }
  httplib::Result post(const std::string& target, const std::string& token, const std::string& body) {
    auto c = svc.client();
    c.set_follow_location(false);
    return c.Post(target, testutil::OwnPage(svc, token), body, "application/json");
  }

  Service svc;
};

std::string httpDate(std::chrono::system_clock::time_point tp) {
  time_t t = std::chrono::system_clock::to_time_t(tp);
  struct tm g {};
  gmtime_r(&t, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

TEST_F(Console, LoginSetsTheSessionCookie) {
  auto c = svc.client();
  auto before = std::chrono::system_clock::now();
  auto res = c.Post("/admin/api/login", testutil::OwnPage(svc, ""),
                    R"({"USERNAME":"alice","Password":"alice-secret","extra":1})", "application/json");
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  std::string token = json::parse(res->body).at("token");
  EXPECT_EQ(res->body, R"({"token":")" + token + "\"}\n");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The expiry is 24 hours after the login, to the second.
  std::string cookie = res->get_header_value("Set-Cookie");
  std::string lo = httpDate(before + std::chrono::hours(24)), hi = httpDate(after + std::chrono::hours(24));
  std::string prefix = "admin_session=" + token + "; Path=/; Expires=";
  std::string suffix = "; HttpOnly; SameSite=Strict";
  ASSERT_TRUE(cookie.starts_with(prefix) && cookie.ends_with(suffix)) << cookie;
  std::string expires = cookie.substr(prefix.size(), cookie.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(expires == lo || expires == hi) << expires << " not in [" << lo << ", " << hi << "]";
  EXPECT_EQ(res->headers.count("Set-Cookie"), 1u);

  EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions WHERE token_hash = '" + db::SessionDigest(token) +
                    "' AND user_id = (SELECT id FROM users WHERE username = 'alice')" +
                    " AND abs(strftime('%s', expires_at) - strftime('%s', 'now') - 86400) <= 5;"),
            "1\n");

  auto user = get("/admin/api/user", token);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  EXPECT_EQ(user->body, "{\"username\":\"alice\"}\n");

  // Two logins make two sessions.
  EXPECT_NE(Login(svc, "alice", "alice-secret"), token);
  EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions;"), "2\n");
}

TEST_F(Console, LoginFailures) {
  auto c = svc.client();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string denied = "{\"error\":\"invalid credentials\"}\n";
  const std::string invalid = "{\"error\":\"invalid JSON\"}\n";
  const Case cases[] = {
      {R"({"username":"alice","password":"wrong"})", 401, denied},
      {R"({"username":"nobody","password":"alice-secret"})", 401, denied},
      {R"({"username":"alice","password":""})", 401, denied},
      {R"({"username":"","password":""})", 401, denied},
      {R"({"username":"alice","password":"alice-secret\u0000tail"})", 401, denied},
      {"null", 401, denied},
      {"", 400, invalid},
      {"username=alice&password=alice-secret", 400, invalid},
      {R"({"username":"alice","password":"alice-secret")", 400, invalid},
      {R"({"username":5,"password":"alice-secret"})", 400, invalid},
      {R"(["alice","alice-secret"])", 400, invalid},
  };
  for (const auto& tc : cases) {
    auto res = c.Post("/admin/api/login", testutil::OwnPage(svc, ""), tc.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.body;
    EXPECT_EQ(res->body, tc.reply) << tc.body;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << tc.body;
  }
  // A stored hash that is not bcrypt matches nothing.
  svc.sql("UPDATE users SET password_hash = 'alice-secret' WHERE username = 'alice';");
  auto res = c.Post("/admin/api/login", testutil::OwnPage(svc, ""), R"({"username":"alice","password":"alice-secret"})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, denied);

  auto wrongMethod = c.Get("/admin/api/login");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_EQ(wrongMethod->body, "method not allowed\n");
  EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions;"), "0\n");
}

TEST_F(Console, BodiesAreBoundedInSizeAndNesting) {
  auto c = svc.client();
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "{\"a\":";
      close += "}";
    }
    return open + "1" + close;
  };
  const std::string tooLarge = "{\"error\":\"request body too large\"}\n";
  const std::string invalid = "{\"error\":\"invalid JSON\"}\n";
  std::string token = Login(svc, "alice", "alice-secret");
  ASSERT_FALSE(token.empty());
  std::string save = "/admin/api/save?id=" + std::to_string(addDoc(testutil::ReadFile(kSamplePath)));
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"login at 1 MiB", "/admin/api/login",
       R"({"username":"alice","password":")" + std::string((1 << 20) - 34, 'x') + R"("})", 401,
       "{\"error\":\"invalid credentials\"}\n"},
      {"login past 1 MiB", "/admin/api/login", std::string((1 << 20) + 1, ' '), 413, tooLarge},
      {"login nested 64 deep", "/admin/api/login", nested(64), 401, "{\"error\":\"invalid credentials\"}\n"},
      {"login nested 65 deep", "/admin/api/login", nested(65), 400, invalid},
      {"login nested a million deep", "/admin/api/login", std::string(1000000, '['), 400, invalid},
      {"Markdown past 1 MiB", save, std::string((1 << 20) + 1, ' '), 413, tooLarge},
      {"Markdown nested 65 deep", save, nested(65), 400, invalid},
      {"prompt nested 65 deep", "/admin/api/prompts/save", nested(65), 400, invalid},
      {"prompt past 1 MiB", "/admin/api/prompts/save", std::string((1 << 20) + 1, '['), 413, tooLarge},
      // Every console body is one value and nothing else.
      {"prompt toggle with text after its value", "/admin/api/prompts/toggle", R"({"override_id":1} {})", 400, invalid},
      {"prompt delete after a byte-order mark", "/admin/api/prompts/delete", "\xEF\xBB\xBF{\"id\":1}", 400, invalid},
  };
  for (const auto& tc : cases) {
    auto res = c.Post(tc.target, OwnPage(svc, token), tc.body, "application/json");
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->status, tc.status) << tc.name;
    EXPECT_EQ(res->body, tc.reply) << tc.name;
  }
  // A declared length past the bound is refused before the body is sent.
  auto declared = c.Post("/admin/api/login", httplib::Headers{{"Expect", "100-continue"}}, std::string(2 << 20, 'x'),
                         "application/json");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_NE(svc.log().find("Refused POST /admin/api/login from 127.0.0.1: request body too large (declared 2097152 "
                           "bytes, limit 1048576 bytes)"),
            std::string::npos)
      << svc.log();
  // The fill body keeps the service-wide bound.
  auto fill = c.Post("/api/pdf/fill?id=999", "[]" + std::string(1 << 20, ' '), "application/json");
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->status, 404);
}

TEST_F(Console, SessionsExpireAndEnd) {
  std::string token = Login(svc, "alice", "alice-secret");
  ASSERT_FALSE(token.empty());

  // The pages: signed in, /admin and the console paths serve the page and
  // /admin/login goes to /admin; signed out, the reverse.
  struct PageCase {
    std::string target;
    bool signedIn;
    int status;
    std::string location;
  };
  const PageCase pages[] = {
      {"/admin", true, 200, ""},
      {"/admin/", true, 200, ""},
      {"/admin/settings/x", true, 200, ""},
      {"/admin/login", true, 303, "/admin"},
      {"/admin", false, 303, "/admin/login"},
      {"/admin/docs/3", false, 303, "/admin/login"},
      {"/admin/login", false, 200, ""},
      {"/admin/api/nothing", true, 404, ""},
  };
  for (const auto& tc : pages) {
    auto res = get(tc.target, tc.signedIn ? token : "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.target << " signed in " << tc.signedIn;
    if (tc.status == 200) {
      EXPECT_EQ(res->body, kIndexPage) << tc.target;
    }
    if (!tc.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), tc.location) << tc.target;
    }
  }
  auto post = svc.client().Post("/admin/settings", SessionCookie(token), "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // An expired session: the login page serves the page and keeps the row; a
  // console endpoint answers 401 and deletes it.
  svc.sql("UPDATE sessions SET expires_at = '2020-01-01 00:00:00+00:00';");
  auto page = get("/admin/login", token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions;"), "1\n");
  auto user = get("/admin/api/user", token);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 401);
  EXPECT_EQ(user->body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions;"), "0\n");

  // Logout deletes its own session only and clears the cookie, with or without one.
  std::string mine = Login(svc, "alice", "alice-secret");
  std::string other = Login(svc, "alice", "alice-secret");
  for (const std::string& t : {mine, std::string()}) {
    auto c = svc.client();
    c.set_follow_location(false);
    httplib::Request req;
    req.method = "PUT";
    req.path = "/admin/api/logout";
    req.headers = testutil::OwnPage(svc, t);
    req.set_header("Content-Type", "application/json");
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/admin/login");
    EXPECT_EQ(res->get_header_value("Set-Cookie"),
              "admin_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Strict");
  }
  EXPECT_EQ(get("/admin/api/user", mine)->status, 401);
  EXPECT_EQ(get("/admin/api/user", other)->status, 200);

  // A session whose user was removed is no session.
  svc.sql("DELETE FROM users WHERE username = 'alice';");
  EXPECT_EQ(get("/admin/api/user", other)->status, 401);
}

TEST_F(Console, CookieHeaderForms) {
  std::string token = Login(svc, "alice", "alice-secret");
  const std::pair<std::string, int> cases[] = {
      {"admin_session=" + token, 200},
      {"theme=dark; admin_session=" + token + "; x=1", 200},
      {"admin_session=\"" + token + "\"", 200},
      {"admin_session=" + token + "; admin_session=stale", 200},
      {"admin_session=stale; admin_session=" + token, 401},
      {"admin_sessionx=" + token, 401},
      {"admin_session=", 401},
  };
  for (const auto& [cookie, status] : cases) {
    auto res = svc.client().Get("/admin/api/user", {{"Cookie", cookie}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << cookie;
  }
}

// Every console JSON endpoint: the method check first (405 plain text), then
// the session (401 JSON), before anything else is read.
TEST_F(Console, GuardOnEveryConsoleRoute) {
  struct Route {
    std::string method, target;
  };
  const Route routes[] = {
      {"GET", "/admin/api/user"},     {"GET", "/admin/api/orgs"},         {"GET", "/admin/api/pdfs?org_id=1"},
      {"GET", "/admin/api/markdown"}, {"POST", "/admin/api/save"},        {"GET", "/admin/api/preview?id=x"},
      {"GET", "/admin/api/versions"}, {"GET", "/admin/api/versions/get"},
  };
  std::string token = Login(svc, "alice", "alice-secret");
  auto c = svc.client();
  for (const auto& route : routes) {
    for (const std::string method : {"HEAD", "PUT", "DELETE", route.method == "GET" ? "POST" : "GET"}) {
      httplib::Request req;
      req.method = method;
      req.path = route.target;
      req.headers = SessionCookie(token);
      auto res = c.send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 405) << method << " " << route.target;
      if (method != "HEAD") {
        EXPECT_EQ(res->body, "method not allowed\n") << method << " " << route.target;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      }
    }
    for (const std::string& cookie :
         {std::string(), "admin_session=" + std::string(64, 'a'), std::string("admin_session=x")}) {
      httplib::Request req;
      req.method = route.method;
      req.path = route.target;
      req.body = "not json";
      req.headers = testutil::OwnPage(svc, "");
      req.set_header("Content-Type", "application/json");
      if (!cookie.empty()) req.headers.emplace("Cookie", cookie);
      auto res = c.send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << route.target << " " << cookie;
      EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n") << route.target;
    }
  }
}

// Every state-changing console route takes a request only as JSON from the
// service's own origin: a page on another port or site gets 403 and changes
// nothing, while the same request from the console's page goes through.
TEST_F(Console, CrossSiteRequestsAreRefused) {
  int64_t id = addDoc(testutil::ReadFile(kSamplePath));
  std::string token = Login(svc, "alice", "alice-secret");
  const std::string own = svc.origin();
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(svc.port() + 1);
  struct Route {
    std::string target, body;
    int ownStatus;  // the answer to the request from the console's page
  };
  const std::string doc = "?id=" + std::to_string(id);
  const Route routes[] = {
      {"/admin/api/login", R"({"username":"alice","password":"alice-secret"})", 200},
      {"/admin/api/save" + doc, R"({"markdown":"Changed [F0]"})", 200},
      {"/admin/api/llm/reprocess" + doc, "", 409},
      {"/admin/api/prompts/save", R"({"org_id":1,"prompt_type":"formatting","prompt_content":"Evil"})", 200},
      {"/admin/api/prompts/toggle", R"({"override_id":1,"active":false})", 200},
      {"/admin/api/prompts/delete", R"({"id":1})", 200},
      {"/admin/api/logout", "{}", 303},
  };
  struct Variant {
    const char* name;
    httplib::Headers headers;
    std::string contentType;
  };
  const Variant refused[] = {
      {"another port", {{"Origin", otherPort}}, "application/json"},
      {"a sibling site",
       {{"Origin", "http://evil.127.0.0.1.nip.io:" + std::to_string(svc.port())}},
       "application/json"},
      {"an opaque origin", {{"Origin", "null"}}, "application/json"},
      {"the other scheme", {{"Origin", "https://127.0.0.1:" + std::to_string(svc.port())}}, "application/json"},
      {"no origin nor referer", {}, "application/json"},
      {"a referer of another port", {{"Referer", otherPort + "/attack.html"}}, "application/json"},
      {"a form post", {{"Origin", own}}, "application/x-www-form-urlencoded"},
      {"a text/plain post", {{"Origin", own}}, "text/plain"},
      {"a multipart post", {{"Origin", own}}, "multipart/form-data; boundary=x"},
  };
  auto c = svc.client();
  c.set_follow_location(false);
  // What the refused requests could have changed.
  auto state = [&] {
    return svc.sql(
        "SELECT ifnull(custom_markdown, '-'), llm_status FROM pdfs; SELECT id, is_active FROM "
        "prompt_overrides; SELECT count(*) FROM sessions; SELECT count(*) FROM markdown_versions;");
  };
  for (const auto& route : routes) {
    const std::string before = state();
    for (const auto& v : refused) {
      httplib::Headers h = v.headers;
      h.emplace("Cookie", "admin_session=" + token);
      auto res = c.Post(route.target, h, route.body, v.contentType);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << route.target << " from " << v.name;
      EXPECT_EQ(res->body, "{\"error\":\"cross-site request refused\"}\n") << route.target << " from " << v.name;
      EXPECT_FALSE(res->has_header("Set-Cookie")) << route.target;
    }
    if (route.target == "/admin/api/login") {
      EXPECT_EQ(svc.sql("SELECT count(*) FROM sessions;"), "1\n");
    }
    if (route.target == "/admin/api/logout") {
      EXPECT_EQ(get("/admin/api/user", token)->status, 200);
    }
    EXPECT_EQ(state(), before) << route.target;
    // From the console's own page, with a charset or with only a Referer.
    httplib::Headers h =
        route.target == "/admin/api/save" + doc
            ? httplib::Headers{{"Referer", own + "/admin/docs/1"}, {"Cookie", "admin_session=" + token}}
            : testutil::OwnPage(svc, token);
    auto res = c.Post(route.target, h, route.body, "application/json; charset=utf-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, route.ownStatus) << route.target << " " << res->body;
  }
  EXPECT_EQ(svc.sql("SELECT custom_markdown FROM pdfs WHERE id = " + std::to_string(id) + ";"), "Changed [F0]\n");
  EXPECT_EQ(svc.sql("SELECT count(*) FROM prompt_overrides;"), "0\n");
  EXPECT_EQ(get("/admin/api/user", token)->status, 401) << "the console page's sign-out went through";
}

// The document check of every endpoint on one document, and of the version read.
TEST_F(Console, AccessChecks) {
  std::string sample = testutil::ReadFile(kSamplePath);
  int64_t own = addDoc(sample);
  int64_t foreign = addDoc(sample + "\n% beta\n", "completed", "2");
  int64_t orphan = addDoc(sample + "\n% none\n", "completed", "NULL");
  std::string token = Login(svc, "alice", "alice-secret");
  svc.sql("INSERT INTO markdown_versions (pdf_id, markdown) VALUES (" + std::to_string(foreign) + ", 'beta text');");
  std::string foreignVersion = trimmed(svc.sql("SELECT max(id) FROM markdown_versions;"));

  struct Case {
    std::string query;
    int status;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"", 403, "missing id"},
      {"?id=", 403, "missing id"},
      {"?id=abc", 403, "invalid id"},
      {"?id=%0A1", 403, "invalid id"},
      {"?id=99999999999999999999", 403, "invalid id"},
      {"?id=999", 403, "PDF not found"},
      {"?id=" + std::to_string(orphan), 403, "PDF has no org"},
      {"?id=" + std::to_string(foreign), 403, "access denied"},
      {"?id=" + std::to_string(own) + "abc", 200, ""},
  };
  for (const std::string path :
       {"/admin/api/markdown", "/admin/api/preview", "/admin/api/versions", "/admin/api/save"}) {
    for (const auto& tc : cases) {
      bool save = path == "/admin/api/save";
      // The save body is read only after the check, so a bad body still gets the check's answer.
      auto res = save ? post(path + tc.query, token, tc.error.empty() ? R"({"markdown":""})" : "not json")
                      : get(path + tc.query, token);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, tc.status) << path << tc.query << " " << res->body;
      if (!tc.error.empty()) {
        EXPECT_EQ(res->body, "{\"error\":\"" + tc.error + "\"}\n") << path << tc.query;
      }
    }
  }
  auto badBody = post("/admin/api/save?id=" + std::to_string(own), token, "not json");
  ASSERT_TRUE(badBody);
  EXPECT_EQ(badBody->status, 400);
  EXPECT_EQ(badBody->body, "{\"error\":\"invalid JSON\"}\n");

  // Versions: existence first (404), then access (403).
  const Case versions[] = {
      {"", 400, "missing version_id"},
      {"?version_id=x", 400, "invalid version_id"},
      {"?version_id=424242", 404, "version not found"},
      {"?version_id=" + foreignVersion, 403, "access denied"},
  };
  for (const auto& tc : versions) {
    auto res = get("/admin/api/versions/get" + tc.query, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.query;
    EXPECT_EQ(res->body, "{\"error\":\"" + tc.error + "\"}\n") << tc.query;
  }
  std::string bobToken = Login(svc, "bob", "bob-secret");
  auto bobs = get("/admin/api/versions/get?version_id=" + foreignVersion, bobToken);
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->status, 200);
  EXPECT_EQ(json::parse(bobs->body).at("markdown"), "beta text");
}

TEST_F(Console, OrganisationsAndDocumentLists) {
  std::string sample = testutil::ReadFile(kSamplePath);
  int64_t older = addDoc(sample);
  int64_t newer = addDoc(sample + "\n% 2\n");
  addDoc(sample + "\n% 3\n", "processing");
  int64_t failed = addDoc(sample + "\n% 4\n", "failed");
  addDoc(sample + "\n% 5\n", "completed", "2");
  svc.sql("UPDATE pdfs SET created_at = '2025-01-01 10:00:00' WHERE id = " + std::to_string(older) + ";");
  svc.sql("UPDATE pdfs SET created_at = '2025-01-02 10:00:00' WHERE id = " + std::to_string(newer) + ";");
  Provision(svc, {"org", "add", "Gamma"});
  Provision(svc, {"org", "add", "aardvark"});
  Provision(svc, {"user", "join", "alice", "Gamma"});
  Provision(svc, {"user", "join", "alice", "aardvark"});
  std::string alice = Login(svc, "alice", "alice-secret");
  std::string carol = Login(svc, "carol", "carol-secret");

  auto orgs = get("/admin/api/orgs", alice);
  ASSERT_TRUE(orgs);
  EXPECT_EQ(orgs->status, 200);
  // By name, byte-wise: capitals first.
  EXPECT_EQ(orgs->body, R"([{"id":1,"name":"Alpha"},{"id":3,"name":"Gamma"},{"id":4,"name":"aardvark"}])"
                        "\n");
  EXPECT_EQ(get("/admin/api/orgs", carol)->body, "[]\n");

  auto pdfs = get("/admin/api/pdfs?org_id=1", alice);
  ASSERT_TRUE(pdfs);
  ASSERT_EQ(pdfs->status, 200);
  json list = json::parse(pdfs->body);
  ASSERT_EQ(list.size(), 2u) << pdfs->body;
  EXPECT_EQ(list[0].at("id"), newer);
  EXPECT_EQ(list[1].at("id"), older);
  EXPECT_EQ(list[1].at("status"), "completed");
  EXPECT_EQ(list[1].at("llm_status"), "pending");
  EXPECT_EQ(list[1].at("created_at"), "2025-01-01T10:00:00Z");
  EXPECT_EQ(list[1].at("org_id"), 1);
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(pdfs->body);
  for (const auto& [k, v] : ordered[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "status", "llm_status", "created_at", "org_id"}));
  EXPECT_EQ(get("/admin/api/pdfs?org_id=3", alice)->body, "[]\n");

  const std::pair<std::string, std::string> errors[] = {
      {"", "400 missing org_id"},         {"?org_id=", "400 missing org_id"},  {"?org_id=z", "400 invalid org_id"},
      {"?org_id=2", "403 access denied"}, {"?org_id=77", "403 access denied"},
  };
  for (const auto& [query, want] : errors) {
    auto res = get("/admin/api/pdfs" + query, alice);
    ASSERT_TRUE(res);
    EXPECT_EQ(std::to_string(res->status) + " " + json::parse(res->body).at("error").get<std::string>(), want) << query;
  }
  // A failed document is not listed, yet its Markdown can be read by id.
  auto md = get("/admin/api/markdown?id=" + std::to_string(failed), alice);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, 200);
}

// Save, versions, reset and preview on the sample form and on a corpus form.
class ConsoleEditing : public Console, public ::testing::WithParamInterface<std::string> {};

TEST_P(ConsoleEditing, SaveVersionsResetPreview) {
  std::filesystem::path form = kSamplePath;
  if (GetParam() == "Corpus") {
    auto corpus = testutil::CorpusPDFs();
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder (VELMAR_CORPUS_DIR): the corpus form is not tried";
    form = corpus.front();
  }
  int64_t id = addDoc(testutil::ReadFile(form));
  std::string q = "?id=" + std::to_string(id);
  std::string token = Login(svc, "alice", "alice-secret");
  auto c = svc.client();

  // Without custom Markdown the console shows the generated Markdown and the public form.
  auto generated = c.Get("/api/pdf/markdown" + q);
  ASSERT_TRUE(generated);
  ASSERT_EQ(generated->status, 200);
  auto md = get("/admin/api/markdown" + q, token);
  ASSERT_TRUE(md);
  ASSERT_EQ(md->status, 200);
  EXPECT_EQ(json::parse(md->body), (json{{"markdown", generated->body}, {"source", "generated"}}));
  auto publicForm = c.Get("/api/pdf/form" + q);
  ASSERT_TRUE(publicForm);
  auto preview = get("/admin/api/preview" + q, token);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200);
  EXPECT_EQ(json::parse(preview->body), (json{{"html", publicForm->body}}));
  EXPECT_EQ(preview->body.find('<'), std::string::npos) << "HTML is escaped inside the JSON string";
  EXPECT_EQ(get("/admin/api/versions" + q, token)->body, "null\n");

  // A save is stored exactly as sent and adds a version.
  const std::string custom = "# Checked by hand\n\n**Name** [F0]\n\n  ";
  auto saved = post("/admin/api/save" + q, token, json{{"Markdown", custom}}.dump());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  // Every field but F0 is left out: saved, with a warning for each.
  json savedBody = json::parse(saved->body);
  EXPECT_EQ(savedBody.at("status"), "saved");
  ASSERT_TRUE(savedBody.contains("warnings")) << saved->body;
  EXPECT_EQ(savedBody.at("warnings").at(0).at("message"), "field F1 is not placed: the form will not ask for it");
  json live = json::parse(get("/admin/api/markdown" + q, token)->body);
  EXPECT_EQ(live.at("markdown"), custom);
  EXPECT_EQ(live.at("source"), "custom");
  EXPECT_EQ(live.at("version_id"), json::parse(get("/admin/api/versions" + q, token)->body).at(0).at("id"));
  auto customPreview = json::parse(get("/admin/api/preview" + q, token)->body).at("html").get<std::string>();
  EXPECT_NE(customPreview.find("<h1>Checked by hand</h1>"), std::string::npos) << customPreview;
  EXPECT_NE(customPreview.find("name=\"field_0\""), std::string::npos) << customPreview;
  EXPECT_EQ(c.Get("/api/pdf/form" + q)->body, customPreview);
  EXPECT_EQ(c.Get("/api/pdf/markdown" + q)->body, generated->body) << "the public Markdown stays generated";

  // Blanks only are a text too.
  EXPECT_EQ(json::parse(post("/admin/api/save" + q, token, R"({"markdown":"   "})")->body).at("status"), "saved");
  auto versions = json::parse(get("/admin/api/versions" + q, token)->body);
  ASSERT_EQ(versions.size(), 2u);
  for (const auto& v : versions) {
    EXPECT_EQ(v.size(), 3u) << v.dump();
    EXPECT_EQ(v.at("pdf_id"), id);
    EXPECT_TRUE(v.contains("created_at") && !v.contains("markdown"));
  }
  std::vector<std::string> texts;
  for (const auto& v : versions) {
    auto one = get("/admin/api/versions/get?version_id=" + std::to_string(v.at("id").get<int64_t>()), token);
    ASSERT_EQ(one->status, 200);
    texts.push_back(json::parse(one->body).at("markdown"));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"   ", custom}));

  // Empty or missing text returns to the generated Markdown and adds no version.
  for (const std::string body : {R"({"markdown":""})", "{}", "null"}) {
    auto reset = post("/admin/api/save" + q, token, body);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->body, "{\"status\":\"reset to default\"}\n") << body;
  }
  EXPECT_EQ(svc.sql("SELECT custom_markdown IS NULL FROM pdfs WHERE id = " + std::to_string(id) + ";"), "1\n");
  EXPECT_EQ(json::parse(get("/admin/api/versions" + q, token)->body).size(), 2u);
  EXPECT_EQ(json::parse(get("/admin/api/markdown" + q, token)->body).at("markdown"), generated->body);

  // Without its file, a document with custom Markdown still previews (every
  // field a text input); one without answers 404.
  std::filesystem::remove(svc.storedPath(id));
  auto missing = get("/admin/api/markdown" + q, token);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"PDF file not found\"}\n");
  EXPECT_EQ(get("/admin/api/preview" + q, token)->status, 404);
  post("/admin/api/save" + q, token, json{{"markdown", "[F0] [F1]"}}.dump());
  auto bare = get("/admin/api/preview" + q, token);
  ASSERT_EQ(bare->status, 200);
  std::string html = json::parse(bare->body).at("html");
  EXPECT_NE(html.find("type=\"text\" name=\"field_1\""), std::string::npos) << html;
}

// A search finds a document by its own title and by the first heading of its
// Markdown (the custom one where it has one), and says which it read.
TEST_F(Console, SearchReadsTitlesAndFirstHeadings) {
  int64_t sample = addDoc(testutil::ReadFile(kSamplePath));
  int64_t edited = addDoc(testutil::ReadFile(kSamplePath) + "\n% edited\n");
  svc.sql("UPDATE pdfs SET custom_markdown = '# Boat licence\n\n[F0]' WHERE id = " + std::to_string(edited) + ";");
  testutil::PDFFixture titled;
  int p = titled.AddPage();
  titled.AddText(p, 72, 700, "Name:");
  titled.AddTextField(p, "name", {120, 695, 300, 715});
  auto info = titled.Doc().makeIndirectObject(QPDFObjectHandle::newDictionary());
  info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString("Harbour permit application"));
  titled.Doc().getTrailer().replaceKey("/Info", info);
  int64_t permit = addDoc(titled.Bytes());
  int64_t failed = addDoc(testutil::ReadFile(kSamplePath) + "\n% failed\n", "failed");

  std::string token = Login(svc, "alice", "alice-secret");
  auto search = [&](const std::string& q, const std::string& status = "completed") {
    auto res = get("/admin/api/documents?org_id=1&status=" + status + "&q=" + q, token);
    EXPECT_TRUE(res && res->status == 200) << q << " " << (res ? res->body : "");
    return res ? json::parse(res->body) : json();
  };
  auto ids = [](const json& page) {
    std::vector<int64_t> out;
    for (const auto& d : page.at("documents")) out.push_back(d.at("id"));
    return out;
  };
  json volunteer = search("VOLUNTEER");
  EXPECT_EQ(ids(volunteer), (std::vector<int64_t>{sample})) << "the custom Markdown replaces the generated heading";
  EXPECT_EQ(volunteer.at("total"), 1);
  EXPECT_EQ(volunteer.at("documents").at(0).at("heading"), "Volunteer sign-up");
  EXPECT_FALSE(volunteer.at("documents").at(0).contains("title"));
  json boat = search("licence%20boat");
  EXPECT_EQ(ids(boat), (std::vector<int64_t>{edited}));
  EXPECT_EQ(boat.at("documents").at(0).at("heading"), "Boat licence");
  json harbour = search("permit%20harbour");
  EXPECT_EQ(ids(harbour), (std::vector<int64_t>{permit}));
  EXPECT_EQ(harbour.at("documents").at(0).at("title"), "Harbour permit application");
  // A word of the address and one of the heading may be combined; a word found nowhere finds nothing.
  EXPECT_EQ(ids(search("127.0.0.1%20sign-up")), (std::vector<int64_t>{sample}));
  EXPECT_EQ(search("volunteer%20harbour").at("total"), 0);
  // A failed document's Markdown is not made for a search: it is found by address and title only.
  EXPECT_EQ(search("volunteer", "failed").at("total"), 0);
  EXPECT_EQ(ids(search("127.0.0.1", "failed")), (std::vector<int64_t>{failed}));
  // Pages of a search.
  json all = search("127.0.0.1", "all");
  EXPECT_EQ(all.at("total"), 4);
  auto res = get("/admin/api/documents?org_id=1&status=all&q=127.0.0.1&offset=1&limit=2", token);
  ASSERT_TRUE(res && res->status == 200);
  json second = json::parse(res->body);
  EXPECT_EQ(second.at("total"), 4);
  EXPECT_EQ(ids(second), (std::vector<int64_t>{ids(all)[1], ids(all)[2]}));
}

// The document list comes a page at a time, newest first, with a search;
// failed documents are listed with their error and can be retried; a document
// can be added by URL into one of the user's organisations.
TEST_F(Console, DocumentPagesRetryAndAdd) {
  std::string stmts;
  for (int i = 0; i < 120; ++i) {
    stmts += fmt::format(
        "INSERT INTO pdfs (url, md5_hash, org_id, status, created_at) VALUES ('https://forms.example.org/form-{}.pdf', "
        "'{:032x}', 1, 'completed', datetime('2025-01-01', '+{} minutes'));",
        i, i + 1, i);
  }
  stmts +=
      "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('https://beta.example.org/x.pdf', "
      "'ffffffffffffffffffffffffffffffff', 2, 'completed');";
  svc.sql(stmts);
  std::string token = Login(svc, "alice", "alice-secret");
  auto page = [&](const std::string& query) {
    auto res = get("/admin/api/documents?org_id=1" + query, token);
    EXPECT_TRUE(res && res->status == 200) << query << " " << (res ? res->body : "");
    return res ? json::parse(res->body) : json();
  };
  json first = page("");
  EXPECT_EQ(first.at("total"), 120);
  ASSERT_EQ(first.at("documents").size(), 50u);
  EXPECT_EQ(first.at("documents").at(0).at("url"), "https://forms.example.org/form-119.pdf");
  EXPECT_EQ(first.at("documents").at(49).at("url"), "https://forms.example.org/form-70.pdf");
  json last = page("&offset=100");
  ASSERT_EQ(last.at("documents").size(), 20u);
  EXPECT_EQ(last.at("documents").at(19).at("url"), "https://forms.example.org/form-0.pdf");
  EXPECT_EQ(page("&limit=100000").at("limit"), 200);
  // Every word, case aside; LIKE's wildcards are plain characters.
  json found = page("&q=FORM-11");
  EXPECT_EQ(found.at("total"), 11);
  EXPECT_EQ(page("&q=forms%20-119").at("total"), 1);
  EXPECT_EQ(page("&q=form_1").at("total"), 0);
  EXPECT_EQ(page("&q=beta").at("total"), 0) << "another organisation's documents stay out";

  const std::pair<std::string, std::string> errors[] = {
      {"?org_id=2", "403 access denied"},
      {"", "400 missing org_id"},
      {"?org_id=1&status=deleted", "400 invalid status"},
      {"?org_id=1&offset=-1", "400 invalid offset"},
      {"?org_id=1&limit=x", "400 invalid limit"},
  };
  for (const auto& [query, want] : errors) {
    auto res = get("/admin/api/documents" + query, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(std::to_string(res->status) + " " + json::parse(res->body).at("error").get<std::string>(), want) << query;
  }

  // A failed document shows its error; a retry reads its stored file again.
  int64_t failed = addDoc(testutil::ReadFile(kSamplePath), "failed");
  svc.sql("UPDATE pdfs SET error = 'extract fields failed: it broke', processing_attempts = 2 WHERE id = " +
          std::to_string(failed) + ";");
  json failedList = page("&status=failed");
  ASSERT_EQ(failedList.at("total"), 1);
  EXPECT_EQ(failedList.at("documents").at(0).at("error"), "extract fields failed: it broke");
  std::string retry = "/admin/api/documents/retry?id=" + std::to_string(failed);
  auto res = post(retry, token, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  std::string status;
  for (int i = 0; i < 200; ++i) {
    status = trimmed(svc.sql("SELECT status FROM pdfs WHERE id = " + std::to_string(failed) + ";"));
    if (status == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "completed") << svc.log();
  EXPECT_EQ(page("&status=failed").at("total"), 0);
  res = post(retry, token, "{}");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "{\"error\":\"only a failed document can be retried\"}\n");

  // Adding by URL: the host must belong to the organisation it is added to.
  testutil::FakeChat files;
  files.addFile("added.pdf", testutil::ReadFile(kSamplePath) + "\n% added\n");
  Provision(svc, {"org", "domain", "Alpha", "127.0.0.1"});
  auto add = [&](int64_t org) {
    return post("/admin/api/documents/add", token, json{{"org_id", org}, {"url", files.fileURL("added.pdf")}}.dump());
  };
  res = add(2);
  EXPECT_EQ(res->status, 403);
  Provision(svc, {"user", "join", "alice", "Beta"});
  res = add(2);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"the address is not on a domain of this organisation\"}\n");
  res = add(1);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  int64_t added = json::parse(res->body).at("id");
  EXPECT_EQ(trimmed(svc.sql("SELECT org_id FROM pdfs WHERE id = " + std::to_string(added) + ";")), "1");
}

// Anyone may add a document of Alpha's host through the public pages: when a
// visitor's document fails, it is listed apart ("visitors"), not among Alpha's
// failures, and it becomes Alpha's own once a user adds it again or retries it.
// A visitor's document that completes is Alpha's like any other.
TEST_F(Console, VisitorsFailedAddsAreNotTheOrganisationsFailures) {
  std::string sample = testutil::ReadFile(kSamplePath);
  auto textOnly = [](const std::string& words) {
    testutil::PDFFixture pdf;
    pdf.options.acroForm = false;
    pdf.AddText(pdf.AddPage(), 72, 700, words);
    return pdf.Bytes();
  };
  testutil::FakeChat files;
  files.addFile("plain.pdf", textOnly("Just text"));
  files.addFile("other.pdf", textOnly("Other text"));
  files.addFile("form.pdf", sample + "\n% a visitor's\n");
  Provision(svc, {"org", "domain", "Alpha", "127.0.0.1"});
  // A failure stored before who added documents was kept: still Alpha's.
  int64_t old = addDoc(sample + "\n% old\n", "failed");
  std::string token = Login(svc, "alice", "alice-secret");
  std::string alice = trimmed(svc.sql("SELECT id FROM users WHERE username = 'alice';"));

  auto waitFinal = [&](int64_t id) {
    std::string status;
    for (int i = 0; i < 400; ++i) {
      status = trimmed(svc.sql(fmt::format("SELECT status FROM pdfs WHERE id = {};", id)));
      if (status == "completed" || status == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  };
  // A visitor's add answers as it always did.
  auto visitorAdds = [&](const std::string& name) {
    auto res = svc.client().Post("/api/pdf?url=" + files.fileURL(name), "", "text/plain");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "");
    int64_t id = res ? json::parse(res->body).value("id", int64_t{0}) : 0;
    EXPECT_EQ(res ? res->body : "", fmt::format("{{\"id\":{},\"status\":\"processing\"}}\n", id));
    return id;
  };
  auto staffAdds = [&](const std::string& name) {
    auto res = post("/admin/api/documents/add", token, json{{"org_id", 1}, {"url", files.fileURL(name)}}.dump());
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "");
  };
  // Each view: the ids listed, newest first, and the count.
  auto listed = [&](const std::string& view) {
    auto res = get("/admin/api/documents?org_id=1&status=" + view, token);
    EXPECT_TRUE(res && res->status == 200) << view << " " << (res ? res->body : "");
    json page = res ? json::parse(res->body) : json::object({{"documents", json::array()}, {"total", -1}});
    std::vector<int64_t> ids;
    for (const auto& d : page.at("documents")) ids.push_back(d.at("id"));
    EXPECT_EQ(page.at("total"), ids.size()) << view;
    return ids;
  };
  auto addedBy = [&](int64_t id) {
    return trimmed(svc.sql(fmt::format("SELECT ifnull(added_by, '-'), added_by_visitor FROM pdfs WHERE id = {};", id)));
  };

  int64_t plain = visitorAdds("plain.pdf");
  ASSERT_EQ(waitFinal(plain), "failed") << svc.log();
  int64_t form = visitorAdds("form.pdf");
  ASSERT_EQ(waitFinal(form), "completed") << svc.log();
  int64_t other = visitorAdds("other.pdf");
  ASSERT_EQ(waitFinal(other), "failed") << svc.log();
  EXPECT_EQ(addedBy(plain), "-|1");

  using Views = std::vector<std::pair<std::string, std::vector<int64_t>>>;
  auto expectViews = [&](const Views& views, const std::string& when) {
    for (const auto& [view, want] : views) EXPECT_EQ(listed(view), want) << view << ", " << when;
  };
  expectViews({{"failed", {old}},
               {"visitors", {other, plain}},
               {"completed", {form}},
               {"processing", {}},
               {"all", {form, old}}},
              "as visitors left them");
  // Searches count alike.
  auto found = get("/admin/api/documents?org_id=1&status=failed&q=plain", token);
  ASSERT_TRUE(found && found->status == 200);
  EXPECT_EQ(json::parse(found->body).at("total"), 0) << found->body;
  found = get("/admin/api/documents?org_id=1&status=visitors&q=plain", token);
  ASSERT_TRUE(found && found->status == 200);
  EXPECT_EQ(json::parse(found->body).at("total"), 1) << found->body;

  // The list says whose document it is and why it failed; so does the document's own record.
  auto res = get("/admin/api/documents?org_id=1&status=visitors", token);
  ASSERT_TRUE(res && res->status == 200);
  json item = json::parse(res->body).at("documents").at(1);
  EXPECT_EQ(item.at("error"), "extract fields failed: no form fields found on its pages");
  EXPECT_EQ(item.at("added_by_visitor"), true);
  res = get("/admin/api/document?id=" + std::to_string(plain), token);
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_EQ(json::parse(res->body).at("added_by_visitor"), true);
  res = get("/admin/api/document?id=" + std::to_string(old), token);
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_FALSE(json::parse(res->body).contains("added_by_visitor")) << res->body;
  // The plain list of completed documents keeps its shape.
  res = get("/admin/api/pdfs?org_id=1", token);
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_EQ(json::parse(res->body).at(0).size(), 6u) << res->body;

  // Added again by a visitor, it is read again and stays the visitor's.
  EXPECT_EQ(visitorAdds("plain.pdf"), plain);
  ASSERT_EQ(waitFinal(plain), "failed");
  EXPECT_EQ(addedBy(plain), "-|1");
  // Added by alice, it is hers: read again, its failure is Alpha's.
  staffAdds("plain.pdf");
  ASSERT_EQ(waitFinal(plain), "failed");
  EXPECT_EQ(addedBy(plain), alice + "|0");
  // Retried by alice, a visitor's failure is hers too.
  res = post("/admin/api/documents/retry?id=" + std::to_string(other), token, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  ASSERT_EQ(waitFinal(other), "failed");
  EXPECT_EQ(addedBy(other), alice + "|0");
  // A visitor adding alice's document again leaves it hers.
  EXPECT_EQ(visitorAdds("plain.pdf"), plain);
  ASSERT_EQ(waitFinal(plain), "failed");
  EXPECT_EQ(addedBy(plain), alice + "|0");
  // Added by alice when complete, the visitor's document is hers as well.
  staffAdds("form.pdf");
  EXPECT_EQ(addedBy(form), alice + "|0");
  expectViews(
      {{"failed", {other, plain, old}}, {"visitors", {}}, {"completed", {form}}, {"all", {other, form, plain, old}}},
      "after alice took them up");
}

// Field places that would break the form or the fill are refused with their
// lines, and nothing is stored; fields left out are only warned about.
TEST_F(Console, SaveChecksTheFieldPlaces) {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Name:");
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  pdf.AddText(p, 72, 650, "Town:");
  pdf.AddTextField(p, "town", {120, 645, 300, 665});
  pdf.AddCheckBox(p, "agree", {72, 600, 84, 612}, "On");
  int64_t id = addDoc(pdf.Bytes());
  std::string q = "?id=" + std::to_string(id);
  std::string token = Login(svc, "alice", "alice-secret");
  ASSERT_EQ(json::parse(post("/admin/api/save" + q, token, json{{"markdown", "Kept [F0] [F1] [F2]"}}.dump())->body),
            (json{{"status", "saved"}}));

  struct Case {
    std::string markdown;
    std::string error;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"Name [F0]\n\nTown [F1] [F2]\n\nExtra [F99]",
       "the Markdown was not saved: line 5: [F99] names no field: the PDF has 3 fields, F0 to F2",
       {5}},
      {"[F0]\n[F1]\n[F2] again [F0]",
       "the Markdown was not saved: line 3: [F0] places field F0 a second time (first on line 1)",
       {3}},
      {"[F0] [F1]\n[field idx=2 type=text]\n[field idx=1 label=\"Town\"]\n[field idx=-1]",
       "the Markdown was not saved: line 3: [field idx=1 label=\"Town\"] places field F1 a second time (first on "
       "line 1); line 4: [field idx=-1] names no field: the PDF has 3 fields, F0 to F2",
       {3, 4}},
      {"[F0] [F1] [F2]\n\n[field type=email]",
       "the Markdown was not saved: line 3: [field type=email] has no valid idx (a field number such as idx=3)",
       {3}},
  };
  for (const auto& tc : cases) {
    auto res = post("/admin/api/save" + q, token, json{{"markdown", tc.markdown}}.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << tc.markdown;
    json body = json::parse(res->body);
    EXPECT_EQ(body.at("error"), tc.error);
    std::vector<int> lines;
    for (const auto& pr : body.at("problems")) lines.push_back(pr.at("line"));
    EXPECT_EQ(lines, tc.lines) << res->body;
  }
  // A large text full of faults gets a small answer: the first problems, and a count of the rest.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "[F999] [field idx=x]\n";
  auto flood = post("/admin/api/save" + q, token, json{{"markdown", many}}.dump());
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->status, 400);
  EXPECT_LT(flood->body.size(), 64u * 1024);
  json refused = json::parse(flood->body);
  EXPECT_EQ(refused.at("problems").size(), 20u);
  EXPECT_EQ(refused.at("more_problems"), 40000 - 20);
  EXPECT_TRUE(refused.at("error").get<std::string>().ends_with("; and 39980 more")) << refused.at("error");
  EXPECT_EQ(svc.sql("SELECT custom_markdown FROM pdfs WHERE id = " + std::to_string(id) + ";"),
            "Kept [F0] [F1] [F2]\n");
  EXPECT_EQ(svc.sql("SELECT count(*) FROM markdown_versions WHERE pdf_id = " + std::to_string(id) + ";"), "1\n");

  // A field left out is saved, with a warning naming it.
  auto partial =
      post("/admin/api/save" + q, token, json{{"markdown", "Name [F0]\n[field idx=2 type=checkbox]"}}.dump());
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(
      json::parse(partial->body),
      (json{{"status", "saved"},
            {"warnings", json::array({json{{"message", "field F1 is not placed: the form will not ask for it"}}})}}));
}

// The sample form of static/, and the first form of the corpus.
INSTANTIATE_TEST_SUITE_P(Forms, ConsoleEditing, ::testing::Values("Sample", "Corpus"),
                         [](const auto& info) { return info.param; });

}  // namespace
