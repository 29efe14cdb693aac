// DownloadPDF against a web server on the loopback interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pdfprocessor/pdfprocessor.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kTimeoutEnv = "VELMAR_DOWNLOAD_TIMEOUT_S";
constexpr const char* kMaxBytesEnv = "VELMAR_DOWNLOAD_MAX_BYTES";
constexpr std::array kProxyEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

std::string md5Hex(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Deterministic bytes of every value, long enough to arrive in many pieces.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) % 256);
  return s;
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t permBits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void serveBody(httplib::Response& res, const std::string& body, bool chunked) {
  if (!chunked) {
    res.set_content(body, "application/pdf");
    return;
  }
  // Small bodies in several chunks, so a bound must be enforced on the running count.
  const size_t step = body.size() < 1024 ? 7 : 16384;
  res.set_chunked_content_provider("application/pdf", [body, step](size_t, httplib::DataSink& sink) {
    for (size_t at = 0; at < body.size(); at += step) {
      if (!sink.write(body.data() + at, std::min(step, body.size() - at))) return false;
    }
    sink.done();
    return true;
  });
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : kProxyEnv) ::unsetenv(name);
    server_ = new httplib::Server;
    auto& s = *server_;
    // /echo?body=..&status=..&chunked=1
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      serveBody(res, req.get_param_value("body"), req.has_param("chunked"));
      if (req.has_param("status")) res.status = std::stoi(req.get_param_value("status"));
    });
    s.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      serveBody(res, patternBytes(std::stoul(req.get_param_value("n"))), req.has_param("chunked"));
    });
    // /hop/N answers with a redirect to /hop/N-1; /hop/0 with a body.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        requested_.push_back(req.path);
      }
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end of chain", "application/pdf");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1), 302);
      }
    });
    s.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"), 302);
    });
    s.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    // A byte every 100 ms, until the client goes away.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/pdf", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 100 && !stopping_; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sink.done();
        return true;
      });
    });
    // Declares 100 bytes, sends 10, then drops the connection.
    s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/pdf", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("0123456789", 10);
        return offset == 0;
      });
    });
    // A request in absolute form means the client came through us as its proxy.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.target.rfind("http://", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
      res.set_content("via proxy " + req.target, "application/pdf");
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = s.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    // A stop before the server runs would be lost, and the join would wait forever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static void TearDownTestSuite() {
    stopping_ = true;
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }

  void SetUp() override {
    ::unsetenv(kTimeoutEnv);
    ::unsetenv(kMaxBytesEnv);
    testutil::ApplySettings();
  }
  void TearDown() override {
    ::unsetenv(kTimeoutEnv);
    ::unsetenv(kMaxBytesEnv);
    testutil::ApplySettings();
  }

  static std::string url(const std::string& pathAndQuery) {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  static inline std::atomic<bool> stopping_ = false;
  static inline std::mutex mu_;
  static inline std::vector<std::string> requested_;  // paths of /hop requests

  testutil::TempDir dir_;
};

TEST_F(DownloadTest, StoresBodyUnderItsMD5WithMode0644) {
  struct Case {
    std::string body;
    std::string md5;  // reference values of RFC 1321
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The store's files must be readable by all whatever the process umask.
  mode_t old = ::umask(077);
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(c.body + (chunked ? " (chunked)" : ""));
      testutil::TempDir dir;
      auto r = pdfprocessor::DownloadPDF(
          url("/echo?body=" + httplib::detail::encode_query_param(c.body) + (chunked ? "&chunked=1" : "")), dir.str());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->MD5Hash, c.md5);
      EXPECT_EQ(fs::path(r->Path), dir.path() / (c.md5 + ".pdf"));
      EXPECT_EQ(testutil::ReadFile(r->Path), c.body);
      EXPECT_EQ(permBits(r->Path), 0644);
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{c.md5 + ".pdf"});
    }
  }
  ::umask(old);
}

TEST_F(DownloadTest, HashesALargeBodyArrivingInPieces) {
  const std::string body = patternBytes(3'000'001);
  for (bool chunked : {false, true}) {
    testutil::TempDir dir;
    auto r = pdfprocessor::DownloadPDF(url("/bytes?n=3000001" + std::string(chunked ? "&chunked=1" : "")), dir.str());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->MD5Hash, md5Hex(body));
    EXPECT_TRUE(testutil::ReadFile(r->Path) == body);
  }
}

TEST_F(DownloadTest, OverwritesAnExistingFileOfTheSameName) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";  // "abc"
  fs::path existing = dir_.path() / (md5 + ".pdf");
  testutil::WriteFile(existing, "stale and longer than the new body");
  fs::permissions(existing, fs::perms::owner_read);
  auto r = pdfprocessor::DownloadPDF(url("/echo?body=abc"), dir_.str());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(testutil::ReadFile(existing), "abc");
  EXPECT_EQ(permBits(existing), 0644);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{md5 + ".pdf"});
}

TEST_F(DownloadTest, AnswerOtherThan200IsAFailedDownload) {
  ::setenv(kMaxBytesEnv, "16", 1);
  testutil::ApplySettings();
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/echo?status=404&body=not+found", 404},
      {"/echo?status=500&body=oops&chunked=1", 500},
      {"/echo?status=201&body=abc", 201},
      {"/echo?status=204", 204},
      {"/no-location", 302},
      {"/missing", 404},
      // The status is what counts, not the size of an error page over the bound.
      {"/echo?status=404&body=" + std::string(100, 'e'), 404},
      {"/echo?status=404&chunked=1&body=" + std::string(100, 'e'), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = pdfprocessor::DownloadPDF(url(c.path), dir_.str());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), fmt::format("download failed with status: {}", c.status));
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DownloadTest, FollowsAtMostTenRedirects) {
  auto ok = pdfprocessor::DownloadPDF(url("/hop/10"), dir_.str());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(testutil::ReadFile(ok->Path), "end of chain");

  testutil::TempDir dir;
  auto tooMany = pdfprocessor::DownloadPDF(url("/hop/11"), dir.str());
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Message(), "downloading PDF: maximum (10) redirects followed");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(DownloadTest, ChecksEveryRedirectBeforeRequestingIt) {
  std::vector<std::string> checked;
  auto refuseHop1 = [&checked](const std::string& u) -> base::Status {
    checked.push_back(u);
    if (u.ends_with("/hop/1")) return base::Fail("redirect to unregistered host elsewhere");
    return base::Ok();
  };
  {
    std::lock_guard lock(mu_);
    requested_.clear();
  }
  auto r = pdfprocessor::DownloadPDF(url("/hop/3"), dir_.str(), refuseHop1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "redirect to unregistered host elsewhere");
  EXPECT_EQ(checked, (std::vector<std::string>{url("/hop/2"), url("/hop/1")}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(requested_, (std::vector<std::string>{"/hop/3", "/hop/2"}));
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  checked.clear();
  auto ok = pdfprocessor::DownloadPDF(url("/hop/2"), dir_.str(), refuseHop1);
  ASSERT_FALSE(ok.has_value());
  auto allowAll = [&checked](const std::string& u) -> base::Status {
    checked.push_back(u);
    return base::Ok();
  };
  checked.clear();
  auto fine = pdfprocessor::DownloadPDF(url("/hop/2"), dir_.str(), allowAll);
  ASSERT_TRUE(fine.has_value()) << fine.error().Message();
  EXPECT_EQ(checked, (std::vector<std::string>{url("/hop/1"), url("/hop/0")}));
}

TEST_F(DownloadTest, ConnectionFailuresNameNoAddress) {
  // Port 1 on the loopback interface: nothing listens there.
  auto r = pdfprocessor::DownloadPDF("http://127.0.0.1:1/form.pdf", dir_.str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "downloading PDF: Couldn't connect to server");
}

TEST_F(DownloadTest, RefusesSchemesOtherThanHTTP) {
  const std::string local = "127.0.0.1:" + std::to_string(port_);
  const std::vector<std::string> urls = {
      "file:///etc/passwd",
      "gopher://" + local + "/1",
      "dict://" + local + "/d:word",
      "ftp://" + local + "/x.pdf",
      url("/redirect?to=file:///etc/passwd"),
      url("/redirect?to=" + httplib::detail::encode_query_param("gopher://" + local + "/1")),
      url("/redirect?to=" + httplib::detail::encode_query_param("ftp://" + local + "/x.pdf")),
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    auto r = pdfprocessor::DownloadPDF(u, dir_.str());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "downloading PDF: Unsupported protocol");
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DownloadTest, BodyOverTheBoundIsStoppedAndLeavesNoFile) {
  struct Case {
    std::string maxBytes;
    size_t size;
    bool chunked;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"16", 16, false, true},
      {"16", 16, true, true},
      {"16", 17, false, false},
      {"16", 17, true, false},
      {"16", 1 << 20, true, false},
      // An unusable setting keeps the default bound of 100 MiB.
      {"sixteen", 17, true, true},
      {"0", 17, false, true},
      {"-5", 17, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max {} size {} chunked {}", c.maxBytes, c.size, c.chunked));
    ::setenv(kMaxBytesEnv, c.maxBytes.c_str(), 1);
    testutil::ApplySettings();
    testutil::TempDir dir;
    auto r =
        pdfprocessor::DownloadPDF(url(fmt::format("/bytes?n={}{}", c.size, c.chunked ? "&chunked=1" : "")), dir.str());
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(fs::file_size(r->Path), c.size);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "downloading PDF: response body exceeds 16 bytes");
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

TEST_F(DownloadTest, SlowBodyTimesOutAndLeavesNoFile) {
  ::setenv(kTimeoutEnv, "1", 1);
  testutil::ApplySettings();
  auto r = pdfprocessor::DownloadPDF(url("/slow"), dir_.str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "downloading PDF: Timeout was reached");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DownloadTest, TruncatedBodyIsAReadFailure) {
  auto r = pdfprocessor::DownloadPDF(url("/truncated"), dir_.str());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("reading PDF data: "));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DownloadTest, UnwritableFolderIsASaveFailure) {
  testutil::WriteFile(dir_.path() / "plain-file", "x");
  for (const fs::path& saveDir : {dir_.path() / "missing", dir_.path() / "plain-file"}) {
    SCOPED_TRACE(saveDir.string());
    auto r = pdfprocessor::DownloadPDF(url("/echo?body=abc"), saveDir.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith("saving PDF: "));
  }
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"plain-file"});
}

TEST_F(DownloadTest, UsesTheProxyFromTheEnvironment) {
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  auto r = pdfprocessor::DownloadPDF("http://pdf-velmar.invalid/form.pdf", dir_.str());
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(testutil::ReadFile(r->Path), "via proxy http://pdf-velmar.invalid/form.pdf");
}

}  // namespace
