// Faults seen through the real binary: shutdowns with a child or a download
// running, and documents whose processing was cut off.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/fake_tool.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using testutil::Service;

using testutil::CountOf;
using testutil::Eventually;
using testutil::LabelledFieldForm;

std::string extracting(int64_t id) { return fmt::format("Extracting form fields from PDF (id={})", id); }

// Hands a document to the extraction waiting on its stored file (a named pipe).
// The reader may not have opened the pipe yet when the log line is written.
// Feeds the reader waiting on the pipe; later readers of the path (the text
// tool, after the fields are read) find the file itself in its place.
bool feedPipe(const fs::path& pipe, const std::string& bytes) {
  int fd = -1;
  if (!Eventually([&] { return (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) return false;
  ::fcntl(fd, F_SETFL, 0);
  fs::path file = pipe.string() + ".tmp";
  testutil::WriteFile(file, bytes);
  fs::rename(file, pipe);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

std::string statusOf(Service& svc, int64_t id) {
  std::string s = svc.sql("SELECT status FROM pdfs WHERE id = " + std::to_string(id) + ";");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(Faults, ShutdownEndsARunningPdftotextAndWhatItStarted) {
  // Records its own pid and that of a child it starts, then waits for the child.
  testutil::FakeTool tool(
      "pdftotext",
      "d=$(dirname \"$0\")\necho $$ > \"$d/tool.pid.tmp\"\nsleep 300 &\necho $! > \"$d/sleep.pid\"\n"
      "mv \"$d/tool.pid.tmp\" \"$d/tool.pid\"\nwait\n");
  fs::path toolPid = tool.dir() / "tool.pid", sleepPid = tool.dir() / "sleep.pid";

  Service svc;
  ASSERT_TRUE(svc.start({{"PATH", tool.SearchPath()}}));
  int64_t id = svc.addStoredPDF(LabelledFieldForm("Name:"), "completed");
  std::thread request([&svc, id] {
    auto c = svc.client();
    c.set_read_timeout(30, 0);
    (void)c.Get("/api/pdf/markdown?id=" + std::to_string(id));
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(toolPid); })) << svc.log();
  pid_t toolProcess = std::stoi(testutil::ReadFile(toolPid));
  pid_t sleeper = std::stoi(testutil::ReadFile(sleepPid));
  EXPECT_FALSE(testutil::ProcessDead(toolProcess));

  EXPECT_EQ(svc.stop(SIGTERM), 0);
  request.join();
  EXPECT_TRUE(Eventually([&] { return testutil::ProcessDead(toolProcess) && testutil::ProcessDead(sleeper); }));
  if (!testutil::ProcessDead(sleeper)) kill(sleeper, SIGKILL);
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
  while (!origin.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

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
  ASSERT_TRUE(Eventually([&] { return leftovers() == 1; })) << svc.log();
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

TEST(Faults, ProcessingCutOffIsRetriedAtStartUpUpToALimit) {
  Service svc;
  ASSERT_TRUE(svc.start());
  // As a process that died during extraction leaves them: never started, cut
  // off once (a shutdown or a crash), twice, and three times.
  int64_t pending = svc.addStoredPDF(LabelledFieldForm("A:"), "pending");
  int64_t once = svc.addStoredPDF(LabelledFieldForm("B:"), "processing");
  int64_t retried = svc.addStoredPDF(LabelledFieldForm("D:"), "processing");
  int64_t twice = svc.addStoredPDF(LabelledFieldForm("C:"), "processing");
  svc.sql("UPDATE pdfs SET processing_attempts = 1 WHERE id = " + std::to_string(once) + ";" +
          "UPDATE pdfs SET processing_attempts = 2 WHERE id = " + std::to_string(retried) + ";" +
          "UPDATE pdfs SET processing_attempts = 3 WHERE id = " + std::to_string(twice) + ";");
  EXPECT_EQ(svc.stop(SIGKILL), -1);

  ASSERT_TRUE(svc.start());
  auto c = svc.client();
  for (int64_t id : {pending, once, retried}) {
    // A polling client sees the document processing, then completed: never failed on the way.
    std::string last;
    ASSERT_TRUE(Eventually([&] {
      auto res = c.Get("/api/pdf?id=" + std::to_string(id));
      last = res ? base::JSON::parse(res->body).value("status", "") : "";
      EXPECT_TRUE(last == "processing" || last == "completed") << last;
      return last == "completed";
    })) << last;
  }
  // The one started three times is given up by the job sweep, which runs beside the others.
  EXPECT_TRUE(Eventually([&] { return statusOf(svc, twice) == "failed"; })) << statusOf(svc, twice);
  // The log is written behind the rows: wait for the line rather than read it at once.
  const std::string giveUp = "PDF " + std::to_string(twice) + ": processing was interrupted 3 times; giving up";
  EXPECT_TRUE(Eventually([&] { return svc.log().find(giveUp) != std::string::npos; })) << svc.log();
  std::string log = svc.log();
  EXPECT_EQ(log.find("Extracting form fields from PDF (id=" + std::to_string(twice) + ")"), std::string::npos);
  // The mark is written before each extraction starts.
  EXPECT_EQ(svc.sql("SELECT id, processing_attempts FROM pdfs ORDER BY id;"),
            fmt::format("{}|1\n{}|2\n{}|3\n{}|3\n", pending, once, retried, twice));

  // A later start finds nothing left to do: the one resumption of the document stays the only one.
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  ASSERT_TRUE(svc.start());
  EXPECT_EQ(svc.stop(SIGTERM), 0);  // every line written
  EXPECT_EQ(CountOf(svc.log(), "PDF " + std::to_string(once) + ": resuming processing"), 1u) << svc.log();
}

// The process killed while an extraction runs, twice over. The stored files
// are named pipes, so each extraction waits in reading its file until the test
// writes the document: a kill -9 at that moment is a crash mid-extraction.
TEST(Faults, ExtractionKilledMidwayIsResumedAndGivenUpAfterALimit) {
  Service svc;
  ASSERT_TRUE(svc.start());
  const std::string bytesA = LabelledFieldForm("A:");
  int64_t a = svc.addStoredPDF(bytesA, "processing");
  int64_t b = svc.addStoredPDF(LabelledFieldForm("B:"), "processing");
  ASSERT_EQ(svc.stop(SIGKILL), -1);
  for (int64_t id : {a, b}) {
    fs::path stored = svc.storedPath(id);
    fs::remove(stored);
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
  }
  auto attempts = [&svc] { return svc.sql("SELECT id, processing_attempts, status FROM pdfs ORDER BY id;"); };

  // First start: both extractions begin and the process dies under them.
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(Eventually([&] {
    std::string log = svc.log();
    return CountOf(log, extracting(a)) == 1 && CountOf(log, extracting(b)) == 1;
  })) << svc.log();
  const std::string started = fmt::format("{}|1|processing\n{}|1|processing\n", a, b);
  EXPECT_TRUE(Eventually([&] { return attempts() == started; })) << attempts();
  ASSERT_EQ(svc.stop(SIGKILL), -1);

  // Second start: each is retried once. Clients polling both see them
  // processing all along; A's retry completes, B's dies with the process again.
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(Eventually([&] {
    std::string log = svc.log();
    return CountOf(log, extracting(a)) == 2 && CountOf(log, extracting(b)) == 2;
  })) << svc.log();
  std::atomic<int> polls{0};
  std::vector<std::string> seenA, seenB;
  std::thread poller([&] {
    auto c = svc.client();
    auto status = [&c](int64_t id) {
      auto res = c.Get("/api/pdf?id=" + std::to_string(id));
      if (!res) return std::string("no reply");
      auto doc = base::JSON::parse(res->body, nullptr, false);
      return doc.is_object() ? doc.value("status", "") : "reply: " + res->body;
    };
    for (int i = 0; i < 1000; ++i) {
      seenA.push_back(status(a));
      seenB.push_back(status(b));
      ++polls;
      if (seenA.back() == "completed") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(Eventually([&] { return polls >= 2; }));
  EXPECT_TRUE(feedPipe(svc.storedPath(a), bytesA));
  poller.join();
  ASSERT_FALSE(seenA.empty());
  EXPECT_EQ(seenA.back(), "completed");
  for (const auto& s : seenA) EXPECT_TRUE(s == "processing" || s == "completed") << s;
  for (const auto& s : seenB) EXPECT_EQ(s, "processing");
  EXPECT_EQ(attempts(), fmt::format("{}|2|completed\n{}|2|processing\n", a, b));
  ASSERT_EQ(svc.stop(SIGKILL), -1);

  // Third start: B is tried once more and brings the process down again.
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(Eventually([&] { return CountOf(svc.log(), extracting(b)) == 3; })) << svc.log();
  ASSERT_EQ(svc.stop(SIGKILL), -1);

  // Fourth start: B is failed without another extraction; A is left as it was.
  ASSERT_TRUE(svc.start());
  std::string giveUp = fmt::format("PDF {}: processing was interrupted 3 times; giving up", b);
  ASSERT_TRUE(Eventually([&] { return svc.log().find(giveUp) != std::string::npos; })) << svc.log();
  const std::string given = fmt::format("{}|2|completed\n{}|3|failed\n", a, b);
  EXPECT_TRUE(Eventually([&] { return attempts() == given; })) << attempts();
  std::string log = svc.log();
  EXPECT_EQ(CountOf(log, extracting(a)), 2u);
  EXPECT_EQ(CountOf(log, extracting(b)), 3u);
}

}  // namespace

namespace {

// A file whose text the tool cannot read fails once, at intake: the document
// is failed (never "completed" without a form), its reason is plain, and no
// answer repeats what the tool said; the log keeps it.
TEST(Faults, UnreadableTextFailsTheDocumentOnceWithAPlainReason) {
  testutil::FakeTool tool("pdftotext",
                          "echo 'Syntax Error (1234): Illegal character in /srv/secret/path' >&2\nexit 99\n");
  Service svc;
  ASSERT_TRUE(svc.start());
  int64_t queued = svc.addStoredPDF(LabelledFieldForm("Queued:"), "processing");
  int64_t served = svc.addStoredPDF(LabelledFieldForm("Served:"), "completed");
  ASSERT_EQ(svc.stop(SIGKILL), -1);
  ASSERT_TRUE(svc.start({{"PATH", tool.SearchPath()}}));
  ASSERT_TRUE(Eventually([&] { return statusOf(svc, queued) == "failed"; })) << svc.log();
  auto c = svc.client();
  // The reason the console shows.
  EXPECT_EQ(svc.sql("SELECT error FROM pdfs WHERE id = " + std::to_string(queued) + ";"),
            "extraction failed: extracting text: pdftotext\n");
  auto view = c.Get("/api/pdf/form?id=" + std::to_string(queued));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 409);
  auto md = c.Get("/api/pdf/markdown?id=" + std::to_string(served));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, 500);
  EXPECT_EQ(md->body, "extraction failed: extracting text: pdftotext\n");
  for (const auto& body : {view->body, md->body}) {
    EXPECT_EQ(body.find("Syntax Error"), std::string::npos) << body;
    EXPECT_EQ(body.find("exit status"), std::string::npos) << body;
  }
  EXPECT_NE(svc.log().find("exit status 99: Syntax Error (1234)"), std::string::npos) << svc.log();
}

}  // namespace
