// The HTTP core under the router: requests the client library cannot send,
// the limits, the pools and the access log, through the real binary.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "support/service.h"

namespace {

using testutil::Service;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One plain TCP connection to the service.
class Conn {
 public:
  // from: the loopback address to connect from (any of 127.0.0.0/8).
  explicit Conn(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends everything; false when the service stopped reading.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // True when bytes (or the end of the stream) arrive within the time.
  bool readable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }

  // One reply: the head and a body of its Content-Length (none for HEAD).
  std::optional<Reply> reply(int timeoutSeconds = 30, bool toHead = false) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply r;
        r.head = buf_.substr(0, end + 2);
        size_t length = 0;
        auto cl = r.head.find("Content-Length: ");
        if (cl != std::string::npos && !toHead) length = std::stoul(r.head.substr(cl + 16));
        if (buf_.size() >= end + 4 + length) {
          r.status = std::stoi(r.head.substr(9, 3));
          r.body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return r;
        }
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // True when the service closes the connection within the time.
  bool closedWithin(int timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !readable(static_cast<int>(left))) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

std::optional<Reply> exchange(int port, const std::string& request) {
  Conn c(port);
  if (!c.ok() || !c.send(request)) return std::nullopt;
  return c.reply();
}

// A log line may follow what the client saw by a moment.
bool logShows(const Service& svc, const std::string& line) {
  for (int i = 0; i < 100; ++i) {
    if (svc.log().find(line) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

std::string chunk(size_t n) { return fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'x')); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

TEST(HTTPCore, BodilessPostReachesTheHandler) {
  Service svc;
  ASSERT_TRUE(svc.start());
  // No Content-Length and no Transfer-Encoding: an empty body, answered at once.
  auto add = exchange(svc.port(), "POST /api/pdf?url=http://example.com/a.pdf HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 400);
  EXPECT_EQ(add->body,
            "{\"id\":0,\"status\":\"failed\",\"error\":\"domain example.com is not associated with any "
            "organization\"}\n");
  auto fill = exchange(svc.port(), "POST /api/pdf/fill?id=1 HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n\r\n");
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->status, 404);
  EXPECT_EQ(fill->body, "pdf not found: 1\n");
}

TEST(HTTPCore, LimitsAreRefusedWithPlainText) {
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_MAX_BODY_BYTES", "1000"}}));
  const std::string post = "POST /api/pdf/fill?id=1 HTTP/1.1\r\nHost: x\r\n";
  auto headers = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += fmt::format("X-H{}: v\r\n", i);
    return h;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"declared length at the limit", post + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'x'), 404,
       "pdf not found: 1\n"},
      {"declared length past the limit", post + "Content-Length: 1001\r\n\r\n", 413, "request body too large\n"},
      {"declared length of 100 MB", post + "Content-Length: 104857600\r\n\r\n" + std::string(4096, 'x'), 413,
       "request body too large\n"},
      {"chunked body within the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(500) + chunk(500) + "0\r\n\r\n", 404, "pdf not found: 1\n"},
      {"chunked body passing the limit", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(600) + chunk(600), 413,
       "request body too large\n"},
      {"100 header fields", "GET /api/pdf?id=1 HTTP/1.1\r\nHost: x\r\n" + headers(99) + "\r\n", 404,
       "pdf not found: 1\n"},
      {"101 header fields", "GET /api/pdf?id=1 HTTP/1.1\r\nHost: x\r\n" + headers(100) + "\r\n", 431,
       "too many header fields\n"},
      {"head past 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431,
       "request header fields too large\n"},
      {"head of 1 MiB after a short request line",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       "request header fields too large\n"},
      {"target past 64 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "request URI too long\n"},
      // Only chunked frames a body, and only as the last transfer coding; a length beside it counts for nothing.
      {"unknown transfer coding with a length", post + "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n[]",
       400, "bad request: the body must be framed by chunked alone or Content-Length\n"},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunk(2), 400,
       "bad request: the body must be framed by chunked alone or Content-Length\n"},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(2) + "0\r\n\r\n", 501,
       "transfer coding not implemented\n"},
      {"chunked in capitals", post + "Transfer-Encoding: Chunked\r\n\r\n" + chunk(2) + "0\r\n\r\n", 404,
       "pdf not found: 1\n"},
      {"unknown method", "FOO /api/pdf?id=1 HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"health check", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
      {"health check, wrong method", "DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"malformed request line", "GET\r\n\r\n", 400, "bad request\n"},
  };
  int refused = 0;
  for (const auto& c : cases) {
    auto r = exchange(svc.port(), c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 413 || c.status == 431 || c.status == 414 || c.status == 400 || c.status == 501) {
      ++refused;
      EXPECT_NE(r->head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.name;
      EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos) << c.name;
    }
  }
  std::string log = svc.log();
  EXPECT_EQ(count(log, "Refused "), static_cast<size_t>(refused)) << log;
  EXPECT_NE(log.find("Refused POST /api/pdf/fill from 127.0.0.1: request body too large (declared 1001 bytes, limit "
                     "1000 bytes)"),
            std::string::npos)
      << log;
  // The service keeps answering on a kept-alive connection, requests sent
  // back to back included; HEAD gets the length without the body.
  Conn c(svc.port());
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = c.reply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "ok\n");
  auto head = c.reply(30, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(head->head.find("Content-Length: 3\r\n"), std::string::npos);
  // The HEAD reply carried no body: what follows is the next reply.
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto after = c.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "ok\n");
}

TEST(HTTPCore, AccessLogLinePerRequest) {
  for (bool on : {true, false}) {
    Service svc;
    ASSERT_TRUE(svc.start(on ? std::map<std::string, std::string>{}
                             : std::map<std::string, std::string>{{"VELMAR_ACCESS_LOG", "0"}}));
    auto r = exchange(svc.port(), "GET /api/pdf?id=7&secret=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    svc.stop();
    std::string log = svc.log();
    // Method, path without the query, status, body bytes, milliseconds.
    auto at = log.find(" GET /api/pdf 404 17 ");
    if (on) {
      ASSERT_NE(at, std::string::npos) << log;
      auto eol = log.find('\n', at);
      EXPECT_TRUE(base::EndsWith(log.substr(at, eol - at), "ms")) << log;
      EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    } else {
      EXPECT_EQ(at, std::string::npos) << log;
    }
  }
}

TEST(HTTPCore, SlowClientsAreClosedAtTheirDeadlines) {
  Service svc;
  ASSERT_TRUE(
      svc.start({{"VELMAR_HEAD_TIMEOUT_S", "1"}, {"VELMAR_BODY_TIMEOUT_S", "1"}, {"VELMAR_IDLE_TIMEOUT_S", "1"}}));
  Conn head(svc.port()), body(svc.port()), idle(svc.port());
  // A head that never ends, though bytes keep coming before the deadline.
  ASSERT_TRUE(head.send("GET /api/pdf?id=1 HTTP/1.1\r\n"));
  ASSERT_TRUE(body.send("POST /api/pdf/fill?id=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.reply());
  // Another client is answered meanwhile.
  auto r = exchange(svc.port(), "GET /api/pdf?id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  head.send("X-A: 1\r\n");
  EXPECT_TRUE(head.closedWithin(20));
  EXPECT_TRUE(body.closedWithin(20));
  EXPECT_TRUE(idle.closedWithin(20));
  EXPECT_TRUE(logShows(svc, "request head not received within 1 s")) << svc.log();
  EXPECT_TRUE(logShows(svc, "request body not received within 1 s")) << svc.log();
}

TEST(HTTPCore, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_MAX_CONNECTIONS", "2"}}));
  // Both places taken by clients that were answered. The start-up probe's
  // connection may still hold a place for a moment, so the second one tries
  // again until it is let in.
  auto first = std::make_unique<Conn>(svc.port());
  ASSERT_TRUE(first->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(first->reply());
  std::unique_ptr<Conn> second;
  for (int i = 0; i < 100 && !second; ++i) {
    second = std::make_unique<Conn>(svc.port());
    if (!second->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") || !second->reply(5)) {
      second.reset();
      usleep(50000);
    }
  }
  ASSERT_TRUE(second);
  Conn third(svc.port());
  third.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(third.reply());
  EXPECT_TRUE(third.closedWithin(10));
  EXPECT_TRUE(logShows(svc, "Refused a connection: 2 connections open, the limit")) << svc.log();
  // A freed place is taken again.
  first.reset();
  std::optional<Reply> r;
  for (int i = 0; i < 100 && !r; ++i) {
    usleep(50000);
    r = exchange(svc.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// One client address holds at most its share of the connections: its next
// one is closed at once, while another client is served.
TEST(HTTPCore, OneClientHoldsAtMostItsShareOfConnections) {
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_MAX_CLIENT_CONNECTIONS", "3"}}));
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // Three places taken by answered clients (the start-up probe's connection may still hold one for a moment).
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 200 && held.size() < 3; ++i) {
    auto c = std::make_unique<Conn>(svc.port(), "127.0.0.1");
    if (c->send(health) && c->reply(5)) {
      held.push_back(std::move(c));
    } else {
      usleep(50000);
    }
  }
  ASSERT_EQ(held.size(), 3u);
  Conn fourth(svc.port(), "127.0.0.1");
  fourth.send(health);
  EXPECT_FALSE(fourth.reply());
  EXPECT_TRUE(fourth.closedWithin(10));
  EXPECT_TRUE(logShows(svc, "Refused a connection from 127.0.0.1: 3 connections open, its share")) << svc.log();
  for (const char* other : {"127.0.0.2", "127.0.0.3"}) {
    Conn c(svc.port(), other);
    ASSERT_TRUE(c.ok()) << other;
    ASSERT_TRUE(c.send(health));
    auto r = c.reply();
    ASSERT_TRUE(r) << other;
    EXPECT_EQ(r->status, 200);
  }
  // A freed place is the client's again.
  held.pop_back();
  std::optional<Reply> r;
  for (int i = 0; i < 100 && !r; ++i) {
    usleep(50000);
    Conn c(svc.port(), "127.0.0.1");
    if (c.send(health)) r = c.reply(5);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HTTPCore, FullPoolAnswersBusyWhileOtherLanesServe) {
  // An origin that takes connections and never answers.
  int origin = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(origin, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(origin, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = fmt::format("http://127.0.0.1:{}/slow.pdf", ntohs(addr.sin_port));

  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_DOWNLOAD_WORKERS", "1"}, {"VELMAR_DOWNLOAD_QUEUE", "1"}}));
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Org'); INSERT INTO org_domains (org_id, domain) VALUES (1, "
      "'127.0.0.1');");
  std::vector<std::unique_ptr<Conn>> adds;
  for (int i = 0; i < 3; ++i) {
    adds.push_back(std::make_unique<Conn>(svc.port()));
    ASSERT_TRUE(adds.back()->send("POST /api/pdf?url=" + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // One runs, one waits, the third is told to come back.
  std::optional<Reply> busy;
  size_t refused = adds.size();
  for (int waited = 0; !busy && waited < 300; ++waited) {
    for (size_t i = 0; i < adds.size() && !busy; ++i) {
      if (adds[i]->readable(0)) {
        busy = adds[i]->reply();
        refused = i;
      }
    }
    if (!busy) usleep(100000);
  }
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "server busy, try again later\n");
  EXPECT_NE(busy->head.find("Retry-After: 1\r\n"), std::string::npos);
  // Views run on their own pool and are answered while the adds wait.
  auto view = exchange(svc.port(), "GET /api/pdf?id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 404);
  int pending = 0;
  for (size_t i = 0; i < adds.size(); ++i) pending += i != refused && !adds[i]->readable(0) ? 1 : 0;
  EXPECT_EQ(pending, 2);
  EXPECT_NE(svc.log().find("downloads pool busy"), std::string::npos) << svc.log();
  close(origin);
}

TEST(HTTPCore, BodiesTakeMemoryAsTheyArriveWithinOneBudget) {
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_MAX_BODIES_BYTES", "1048576"}}));
  const std::string fill = "POST /api/pdf/fill?id=1 HTTP/1.1\r\nHost: x\r\n";
  auto post = [&fill](size_t declared, size_t sent) {
    return fmt::format("{}Content-Length: {}\r\n\r\n{}", fill, declared, std::string(sent, 'x'));
  };
  // Bodies that declare the 32 MiB limit but send little hold only what came.
  std::vector<std::unique_ptr<Conn>> declared;
  for (int i = 0; i < 10; ++i) {
    declared.push_back(std::make_unique<Conn>(svc.port()));
    ASSERT_TRUE(declared.back()->send(post(32 << 20, 1024)));
  }
  auto probe = exchange(svc.port(), post(200000, 200000));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 404);
  EXPECT_EQ(probe->body, "pdf not found: 1\n");

  // A body that holds most of the budget: another one is told to come back.
  Conn big(svc.port());
  ASSERT_TRUE(big.send(post(800000, 700000)));
  // Sent is not yet read: let the service take the held body's share before
  // other bodies compete for what is left, or the held one is the one refused.
  usleep(300000);
  std::optional<Reply> busy;
  for (int i = 0; i < 100 && !(busy && busy->status == 503); ++i) {
    busy = exchange(svc.port(), post(200000, 200000));
    ASSERT_TRUE(busy);
    if (busy->status != 503) usleep(50000);
  }
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "server busy, try again later\n");
  EXPECT_NE(busy->head.find("Retry-After: 1\r\n"), std::string::npos);
  EXPECT_NE(svc.log().find("request bodies held at once reached 1048576 bytes"), std::string::npos) << svc.log();
  // The held body completes; its memory is given back once it is answered.
  ASSERT_TRUE(big.send(std::string(100000, 'x')));
  auto done = big.reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 404);
  auto after = exchange(svc.port(), post(200000, 200000));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST(HTTPCore, SmallBoundsOnHostRangesEchoesAndErrors) {
  Service svc;
  ASSERT_TRUE(svc.start());
  std::filesystem::create_directories(svc.dir() / "static");
  testutil::WriteFile(svc.dir() / "static" / "f.txt", std::string(65536, 'a'));
  auto ranges = [](int n) {
    std::string h = "Range: bytes=";
    for (int i = 0; i < n; ++i) h += fmt::format("{}{}-{}", i ? "," : "", i * 4, i * 4);
    return h + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", 200},
      {"16 ranges", "GET /static/f.txt HTTP/1.1\r\nHost: x\r\n" + ranges(16) + "\r\n", 206},
      {"17 ranges: the whole file", "GET /static/f.txt HTTP/1.1\r\nHost: x\r\n" + ranges(17) + "\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = exchange(svc.port(), c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(r->body, "bad request\n") << c.name;
    }
    if (c.status == 200 && c.name.find("ranges") != std::string::npos) {
      EXPECT_EQ(r->body.size(), 65536u) << c.name;
    }
  }
  EXPECT_NE(svc.log().find("bad request (0 Host header fields)"), std::string::npos) << svc.log();

  // The redirect's page does not echo the query as markup.
  auto moved = exchange(svc.port(), "GET /static?a=%22%3E<script>alert(1)</script> HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->body.find("<script>"), std::string::npos) << moved->body;
  EXPECT_NE(moved->body.find("&lt;script&gt;"), std::string::npos) << moved->body;

  // A stored file that cannot be read: the public error does not name its path.
  int64_t id = svc.addStoredPDF("%PDF-1.4\n1 0 obj << /Broken", "completed");
  auto c = svc.client();
  for (const std::string target : {"/api/pdf/markdown?id=", "/api/pdf/form?id=", "/api/pdf/fields?id="}) {
    auto res = c.Get(target + std::to_string(id));
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 500) << target << res->body;
    EXPECT_EQ(res->body.find("pdfs/"), std::string::npos) << target << res->body;
  }
}

}  // namespace
