// Faults seen through the real binary: shutdowns with a child or a download
// running, and documents whose processing was cut off.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using testutil::Service;

std::string formBytes(const std::string& label) {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, label);
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  return pdf.Bytes();
}

// True when the process is gone or a zombie awaiting whoever adopted it.
bool processDead(pid_t pid) {
  std::string stat;
  try {
    stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::string statusOf(Service& svc, int64_t id) {
  std::string s = svc.sql("SELECT status FROM pdfs WHERE id = " + std::to_string(id) + ";");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(Faults, ShutdownEndsARunningPdftotextAndWhatItStarted) {
  testutil::TempDir tool;
  fs::path toolPid = tool.path() / "tool.pid", sleepPid = tool.path() / "sleep.pid";
  testutil::WriteFile(tool.path() / "pdftotext", "#!/bin/sh\necho $$ > " + toolPid.string() +
                                                     ".tmp\nsleep 300 &\necho $! > " + sleepPid.string() + "\nmv " +
                                                     toolPid.string() + ".tmp " + toolPid.string() + "\nwait\n");
  fs::permissions(tool.path() / "pdftotext", fs::perms::owner_all);

  Service svc;
  ASSERT_TRUE(svc.start({{"PATH", tool.str() + ":" + std::getenv("PATH")}}));
  int64_t id = svc.addStoredPDF(formBytes("Name:"), "completed");
  std::thread request([&svc, id] {
    auto c = svc.client();
    c.set_read_timeout(30, 0);
    (void)c.Get("/api/pdf/markdown?id=" + std::to_string(id));
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(toolPid); })) << svc.log();
  pid_t toolProcess = std::stoi(testutil::ReadFile(toolPid));
  pid_t sleeper = std::stoi(testutil::ReadFile(sleepPid));
  EXPECT_FALSE(processDead(toolProcess));

  EXPECT_EQ(svc.stop(SIGTERM), 0);
  request.join();
  EXPECT_TRUE(eventually([&] { return processDead(toolProcess) && processDead(sleeper); }));
  if (!processDead(sleeper)) kill(sleeper, SIGKILL);
}

TEST(Faults, ShutdownMidDownloadLeavesNoTemporaryFileAfterTheNextStart) {
  std::atomic<bool> stop{false};
  httplib::Server origin;
  origin.Get("/slow.pdf", [&stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/pdf", [&stop](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 600 && !stop; ++i) {
        if (!sink.write("%PDF-", 5)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      sink.done();
      return true;
    });
  });
  int port = origin.bind_to_any_port("127.0.0.1");
  std::thread serving([&origin] { origin.listen_after_bind(); });

  Service svc;
  ASSERT_TRUE(svc.start({{"no_proxy", "*"}}));
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'); INSERT INTO org_domains (org_id, domain) VALUES (1, "
      "'127.0.0.1');");
  std::thread add([&svc, port] {
    auto c = svc.client();
    c.set_read_timeout(30, 0);
    (void)c.Post("/api/pdf?url=http://127.0.0.1:" + std::to_string(port) + "/slow.pdf", "", "text/plain");
  });
  fs::path pdfs = svc.dir() / "data" / "pdfs";
  auto leftovers = [&pdfs] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(pdfs)) n += e.path().filename().string().starts_with(".download-");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return leftovers() == 1; })) << svc.log();
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  add.join();
  EXPECT_EQ(leftovers(), 1);  // nothing can clean up after a process that is gone

  ASSERT_TRUE(svc.start());
  EXPECT_EQ(leftovers(), 0);
  EXPECT_NE(svc.log().find("Removed 1 unfinished downloads"), std::string::npos);
  stop = true;
  origin.stop();
  serving.join();
}

TEST(Faults, ProcessingCutOffIsRetriedOnceAtStartUp) {
  Service svc;
  ASSERT_TRUE(svc.start());
  // As a process that died during extraction leaves them: never started, cut
  // off once (a shutdown or a crash), cut off during its retry as well.
  int64_t pending = svc.addStoredPDF(formBytes("A:"), "pending");
  int64_t once = svc.addStoredPDF(formBytes("B:"), "processing");
  int64_t twice = svc.addStoredPDF(formBytes("C:"), "processing");
  svc.sql("UPDATE pdfs SET processing_attempts = 1 WHERE id = " + std::to_string(once) + ";" +
          "UPDATE pdfs SET processing_attempts = 2 WHERE id = " + std::to_string(twice) + ";");
  EXPECT_EQ(svc.stop(SIGKILL), -1);

  ASSERT_TRUE(svc.start());
  auto c = svc.client();
  for (int64_t id : {pending, once}) {
    // A polling client sees the document processing, then completed: never failed on the way.
    std::string last;
    ASSERT_TRUE(eventually([&] {
      auto res = c.Get("/api/pdf?id=" + std::to_string(id));
      last = res ? base::JSON::parse(res->body).value("status", "") : "";
      EXPECT_TRUE(last == "processing" || last == "completed") << last;
      return last == "completed";
    })) << last;
  }
  EXPECT_EQ(statusOf(svc, twice), "failed");
  std::string log = svc.log();
  EXPECT_NE(log.find("PDF " + std::to_string(twice) + ": processing was interrupted 2 times; giving up"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Extracting form fields from PDF (id=" + std::to_string(twice) + ")"), std::string::npos);
  // The mark is written before each extraction starts.
  EXPECT_EQ(svc.sql("SELECT id, processing_attempts FROM pdfs ORDER BY id;"),
            fmt::format("{}|1\n{}|2\n{}|2\n", pending, once, twice));

  // A later start finds nothing left to do.
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  ASSERT_TRUE(svc.start());
  EXPECT_EQ(svc.log().find("PDF " + std::to_string(once) + ": resuming", log.size()), std::string::npos);
}

}  // namespace
