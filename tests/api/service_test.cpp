// The process: start-up, routes of the shell, signals.
#include "support/service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testutil::Service;

TEST(ServiceProcess, CreatesDatabaseAndRestartsCleanly) {
  Service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  EXPECT_TRUE(std::filesystem::is_directory(svc.dir() / "data" / "pdfs"));
  EXPECT_EQ(svc.sql("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence';"), "16\n");
  EXPECT_EQ(svc.sql("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%';"), "17\n");
  std::string schema = svc.sql(".schema");
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  ASSERT_TRUE(svc.start()) << svc.log();
  EXPECT_EQ(svc.sql(".schema"), schema);
  EXPECT_EQ(svc.stop(SIGINT), 0);
  std::string log = svc.log();
  EXPECT_NE(log.find("Warning: OPENAI_API_KEY not set \u2014 LLM processing disabled"), std::string::npos);
  EXPECT_NE(log.find("PDF Velmar API starting on http://localhost:"), std::string::npos);
  EXPECT_NE(log.find("Shutting down..."), std::string::npos);
  EXPECT_EQ(log.find("ALTER"), std::string::npos);
  EXPECT_EQ(log.find("duplicate column"), std::string::npos);
  // Every line carries the date and time prefix.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                line[19] == ' ')
        << line;
  }
}

TEST(ServiceProcess, ReportsTheModelWhenAKeyIsSet) {
  Service svc;
  ASSERT_TRUE(svc.start({{"OPENAI_API_KEY", "sk-test"}, {"VISION_MODEL", ""}}));
  svc.stop();
  EXPECT_NE(svc.log().find("LLM client initialized (model: )\n"), std::string::npos) << svc.log();
}

TEST(ServiceProcess, PortTakenIsAServerError) {
  // Hold the port on every interface so the service cannot bind it.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int no = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin6_port);

  testutil::TempDir dir;
  std::string logPath = (dir.path() / "log").string();
  std::string cmd =
      "cd '" + dir.str() + "' && PORT=" + std::to_string(port) + " '" + VELMAR_BIN + "' 2>'" + logPath + "'";
  int status = std::system(cmd.c_str());
  close(fd);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string log = testutil::ReadFile(logPath);
  auto banner = log.find("PDF Velmar API starting on http://localhost:" + std::to_string(port));
  auto error = log.find("Server error: ");
  ASSERT_NE(banner, std::string::npos) << log;
  ASSERT_NE(error, std::string::npos) << log;
  EXPECT_LT(banner, error);
  EXPECT_NE(log.find("address already in use"), std::string::npos) << log;
}

TEST(ServiceRoutes, ShellAnswers) {
  Service svc;
  ASSERT_TRUE(svc.start());
  std::filesystem::create_directories(svc.dir() / "static");
  testutil::WriteFile(svc.dir() / "static" / "hello.txt", "hello");
  testutil::WriteFile(svc.dir() / "outside.txt", "secret");
  auto c = svc.client();
  c.set_follow_location(false);

  struct Case {
    std::string method, target;
    int status;
    std::string body;      // exact when not empty
    std::string location;  // for redirects
  };
  const Case cases[] = {
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/admin/api/unknown", 404, "404 page not found\n", ""},
      {"GET", "/admin/settings/x", 303, "", "/admin/login"},
      {"HEAD", "/api/pdf", 405, "", ""},
      {"PUT", "/api/pdf", 405, "method not allowed\n", ""},
      {"GET", "/api/pdf", 400, "missing url or id parameter\n", ""},
      {"GET", "/api/pdf?id=abc", 400, "invalid id\n", ""},
      {"GET", "/api/pdf?id=12abc", 404, "pdf not found: 12\n", ""},
      {"GET", "/pdf", 400, "missing url parameter\n", ""},
      {"GET", "/pdf?url=x", 404, "404 page not found\n", ""},
      {"GET", "/pdf?id=3", 404, "404 page not found\n", ""},  // the page, absent here
      {"POST", "/api/pdf/form?id=1", 405, "method not allowed\n", ""},
      {"GET", "/api/pdf/markdown", 400, "missing id parameter\n", ""},
      {"GET", "/api/pdf/extract?id=%0A1", 400, "invalid id\n", ""},
      {"GET", "/api/pdf/fill?id=1", 405, "method not allowed\n", ""},
      {"GET", "/assets", 301, "", "/assets/"},
      {"GET", "/x/../static/", 301, "", "/static/"},
      {"GET", "/static/hello.txt", 200, "hello", ""},
      {"GET", "/static/../outside.txt", 301, "", "/outside.txt"},
      {"GET", "/static/%2e%2e/outside.txt", 301, "", "/outside.txt"},
      {"GET", "/static/..%2foutside.txt", 301, "", "/outside.txt"},
      {"GET", "/static/hello.txt%00", 404, "404 page not found\n", ""},
      {"GET", "/assets/app.js", 404, "404 page not found\n", ""},
  };
  for (const auto& tc : cases) {
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.target;
    auto res = c.send(req);
    ASSERT_TRUE(res) << tc.target;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.target;
    if (!tc.body.empty()) {
      EXPECT_EQ(res->body, tc.body) << tc.target;
    }
    if (!tc.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), tc.location) << tc.target;
    }
  }
}

TEST(ServiceRoutes, PeopleGetTheAppsPagesClientsTheirAnswers) {
  Service svc;
  ASSERT_TRUE(svc.start());
  std::filesystem::create_directories(svc.dir() / "frontend" / "dist");
  testutil::WriteFile(svc.dir() / "frontend" / "dist" / "index.html", "<!doctype html><title>app</title>");
  auto c = svc.client();
  const httplib::Headers browser = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  struct Case {
    std::string target;
    bool asBrowser;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/", false, 200, "<!doctype html><title>app</title>"},
      {"/", true, 200, "<!doctype html><title>app</title>"},
      // Without a form named: the app explains to a person, the plain error to any other client.
      {"/pdf", true, 400, "<!doctype html><title>app</title>"},
      {"/pdf", false, 400, "missing url parameter\n"},
      {"/pdf?url=http://x.test/a.pdf", false, 200, "<!doctype html><title>app</title>"},
      // An address no route serves: the app's page (which says so) for a person, the plain 404 otherwise.
      {"/elsewhere", true, 404, "<!doctype html><title>app</title>"},
      {"/elsewhere", false, 404, "404 page not found\n"},
      {"/api/nothing", false, 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    auto res = tc.asBrowser ? c.Get(tc.target, browser) : c.Get(tc.target);
    ASSERT_TRUE(res) << tc.target;
    EXPECT_EQ(res->status, tc.status) << tc.target << (tc.asBrowser ? " (browser)" : "");
    EXPECT_EQ(res->body, tc.body) << tc.target;
  }
}

}  // namespace
