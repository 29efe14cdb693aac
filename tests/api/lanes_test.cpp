// Answers kept in memory: reads of kept results never wait for slow
// extraction, one document is extracted once however many ask, a failure is
// kept, and a kept view follows every write to its document's row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/console.h"
#include "support/fake_tool.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using testutil::Service;

using testutil::CountOf;
using testutil::Eventually;
using testutil::LabelledFieldForm;

TEST(Lanes, KeptResultsAreServedWhileTheHeavyLaneIsFull) {
  // The text tool, logging each file it reads: a file with a "slow-" marker
  // waits for the release file, one with a "bad-" marker fails.
  testutil::FakeTool tool("pdftotext",
                          "d=$(dirname \"$0\")\nb=$(basename \"$2\")\necho \"$b\" >> \"$d/calls\"\n"
                          "if [ -e \"$d/slow-$b\" ]; then while [ ! -e \"$d/release\" ]; "
                          "do sleep 0.05; done; fi\n"
                          "if [ -e \"$d/bad-$b\" ]; then echo 'broken layer' >&2; exit 3; fi\n"
                          "exec /usr/bin/pdftotext \"$@\"\n");
  const fs::path calls = tool.dir() / "calls", release = tool.dir() / "release";

  // One heavy worker with room for one waiting request: a single slow
  // extraction and one more request fill the lane.
  Service svc;
  ASSERT_TRUE(svc.start({{"PATH", tool.SearchPath()}, {"VELMAR_HEAVY_WORKERS", "1"}, {"VELMAR_HEAVY_QUEUE", "1"}}));
  int64_t kept = svc.addStoredPDF(LabelledFieldForm("Kept:"), "completed");
  int64_t bad = svc.addStoredPDF(LabelledFieldForm("Bad:"), "completed");
  int64_t slow = svc.addStoredPDF(LabelledFieldForm("Slow:"), "completed");
  auto fileOf = [&svc](int64_t id) { return svc.storedPath(id).filename().string(); };
  testutil::WriteFile(tool.dir() / ("bad-" + fileOf(bad)), "");
  testutil::WriteFile(tool.dir() / ("slow-" + fileOf(slow)), "");

  auto get = [&svc](const std::string& target) {
    auto c = svc.client();
    c.set_read_timeout(60, 0);
    return c.Get(target);
  };
  const std::vector<std::string> reads = {
      "/api/pdf/form?id=", "/api/pdf/markdown?id=", "/api/pdf/extract?id=", "/api/pdf/fields?id="};
  std::vector<std::pair<int, std::string>> first;
  for (const auto& route : reads) {
    auto r = get(route + std::to_string(kept));
    ASSERT_TRUE(r);
    first.emplace_back(r->status, r->body);
  }
  const size_t keptCalls = CountOf(testutil::ReadFile(calls), fileOf(kept));
  auto failed = get("/api/pdf/markdown?id=" + std::to_string(bad));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);

  // Two requests for the slow document: one extracts, the other waits for it.
  std::vector<std::thread> slowReads;
  std::vector<std::optional<std::pair<int, std::string>>> slowAnswers(2);
  for (int i = 0; i < 2; ++i) {
    slowReads.emplace_back([&, i] {
      if (auto r = get("/api/pdf/markdown?id=" + std::to_string(slow))) slowAnswers[i].emplace(r->status, r->body);
    });
    if (i == 0) {
      ASSERT_TRUE(Eventually([&] { return CountOf(testutil::ReadFile(calls), fileOf(slow)) == 1; }));
    }
  }

  // Meanwhile what is kept is answered, the failure included, without the tool.
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i]);
    auto r = get(reads[i] + std::to_string(kept));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, first[i].first);
    EXPECT_EQ(r->body, first[i].second);
  }
  auto again = get("/api/pdf/markdown?id=" + std::to_string(bad));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(again->body, failed->body);

  testutil::WriteFile(release, "");
  for (auto& t : slowReads) t.join();
  for (const auto& r : slowAnswers) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 200);
    EXPECT_NE(r->second.find("Slow:"), std::string::npos);
  }
  std::string log = testutil::ReadFile(calls);
  EXPECT_EQ(CountOf(log, fileOf(kept)), keptCalls) << log;
  EXPECT_EQ(CountOf(log, fileOf(bad)), 1u) << log;
  EXPECT_EQ(CountOf(log, fileOf(slow)), 1u) << log;
}

TEST(Lanes, AKeptViewFollowsItsRow) {
  Service svc;
  ASSERT_TRUE(svc.start());
  testutil::Provision(svc, {"org", "add", "Alpha"});
  testutil::Provision(svc, {"user", "add", "alice"}, "alice-secret\n");
  testutil::Provision(svc, {"user", "join", "alice", "Alpha"});
  const std::string bytes = LabelledFieldForm("Retried:");
  int64_t id = svc.addStoredPDF(bytes, "failed");
  // The stored file becomes a pipe: the retried extraction waits until it is fed.
  fs::path stored = svc.storedPath(id);
  fs::remove(stored);
  ASSERT_EQ(mkfifo(stored.c_str(), 0644), 0);
  auto status = [&svc, id] {
    auto r = svc.client().Get("/api/pdf?id=" + std::to_string(id));
    if (!r || r->status != 200) return std::string("no answer");
    return base::JSON::parse(r->body).value("status", "");
  };
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(status(), "failed");

  std::string token = testutil::Login(svc, "alice", "alice-secret");
  auto retried = svc.client().Post("/admin/api/documents/retry?id=" + std::to_string(id), testutil::OwnPage(svc, token),
                                   "", "application/json");
  ASSERT_TRUE(retried);
  ASSERT_EQ(retried->status, 200) << retried->body;
  EXPECT_EQ(status(), "processing");

  int fd = -1;
  ASSERT_TRUE(Eventually([&] { return (fd = ::open(stored.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  ::fcntl(fd, F_SETFL, 0);
  // Later readers of the path (the text tool, after the fields) find the file itself.
  testutil::WriteFile(stored.string() + ".tmp", bytes);
  fs::rename(stored.string() + ".tmp", stored);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return status() != "processing"; }));
  std::string row = svc.sql("SELECT status FROM pdfs WHERE id = " + std::to_string(id) + ";");
  EXPECT_EQ(status() + "\n", row);
}

}  // namespace

namespace {

// One client filling the heavy lane delays only itself: another client's
// request takes the place of the flooding client's newest waiting one (which
// is answered busy) and runs before the flood's other waiting requests.
TEST(Lanes, OneClientsFloodOfHeavyWorkDoesNotShutOutAnother) {
  testutil::FakeTool tool("pdftotext",
                          "d=$(dirname \"$0\")\nb=$(basename \"$2\")\necho \"$b\" >> \"$d/calls\"\n"
                          "if [ -e \"$d/slow-$b\" ]; then while [ ! -e \"$d/release\" ]; "
                          "do sleep 0.05; done; fi\n"
                          "exec /usr/bin/pdftotext \"$@\"\n");
  const fs::path calls = tool.dir() / "calls";
  testutil::WriteFile(calls, "");
  Service svc;
  ASSERT_TRUE(svc.start({{"PATH", tool.SearchPath()},
                         {"VELMAR_HEAVY_WORKERS", "1"},
                         {"VELMAR_HEAVY_QUEUE", "2"},
                         {"VELMAR_TRUSTED_PROXIES", "127.0.0.1"}}));
  auto fileOf = [&svc](int64_t id) { return svc.storedPath(id).filename().string(); };
  std::vector<int64_t> flood;
  for (int i = 0; i < 5; ++i) {
    flood.push_back(svc.addStoredPDF(LabelledFieldForm("Flood " + std::to_string(i) + ":"), "completed"));
  }
  testutil::WriteFile(tool.dir() / ("slow-" + fileOf(flood[0])), "");
  int64_t other = svc.addStoredPDF(LabelledFieldForm("Other:"), "completed");

  std::mutex mu;
  std::map<int64_t, int> statuses;
  auto ask = [&](int64_t id, const std::string& from) {
    auto c = svc.client();
    c.set_read_timeout(60, 0);
    auto r = c.Get("/api/pdf/markdown?id=" + std::to_string(id), {{"X-Forwarded-For", from}});
    std::lock_guard lock(mu);
    statuses[id] = r ? r->status : 0;
  };
  auto busyCount = [&] {
    std::lock_guard lock(mu);
    return std::count_if(statuses.begin(), statuses.end(), [](const auto& kv) { return kv.second == 503; });
  };
  std::vector<std::jthread> asks;
  // Whatever happens, the held extraction ends before the requests are awaited.
  struct Release {
    fs::path file;
    ~Release() { testutil::WriteFile(file, ""); }
  } releaseAtEnd{tool.dir() / "release"};
  asks.emplace_back(ask, flood[0], "10.0.0.1");
  ASSERT_TRUE(Eventually([&] { return CountOf(testutil::ReadFile(calls), fileOf(flood[0])) == 1; }));
  // The one worker is held; of four more from the same client two wait and two are refused.
  for (int i = 1; i < 5; ++i) asks.emplace_back(ask, flood[i], "10.0.0.1");
  ASSERT_TRUE(Eventually([&] { return busyCount() == 2; }));
  asks.emplace_back(ask, other, "10.0.0.2");
  ASSERT_TRUE(Eventually([&] { return busyCount() == 3; }));
  testutil::WriteFile(tool.dir() / "release", "");
  for (auto& t : asks) t.join();

  EXPECT_EQ(statuses[other], 200);
  EXPECT_EQ(statuses[flood[0]], 200);
  int served = 0;
  std::string log = testutil::ReadFile(calls);
  for (int i = 1; i < 5; ++i) {
    if (statuses[flood[i]] != 200) continue;
    ++served;
    // The other client's request ran before the flood's that waited with it.
    EXPECT_LT(log.find(fileOf(other)), log.find(fileOf(flood[i]))) << log;
  }
  EXPECT_EQ(served, 1);
}

}  // namespace
