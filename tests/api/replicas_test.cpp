// Two replicas of the service on one PostgreSQL database: whatever is done
// through one is seen through the other, and work a replica leaves behind
// when it dies is finished by the other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include "base/json.h"
#include "support/console.h"
#include "support/fake_chat.h"
#include "support/fake_tool.h"
#include "support/origin.h"
#include "support/postgres.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testutil::Service;

using testutil::LabelledFieldForm;

// Replicas under load take a while to notice a lease that ran out.
bool eventually(const std::function<bool()>& done) { return testutil::Eventually(done, std::chrono::seconds(30)); }

std::string statusOf(const Service& svc, int64_t id) {
  auto c = svc.client();
  auto res = c.Get("/api/pdf?id=" + std::to_string(id));
  if (!res || res->status != 200) return "";
  return json::parse(res->body).value("status", "");
}

int64_t add(const Service& svc, const std::string& url, int* status = nullptr) {
  auto c = svc.client();
  auto res = c.Post("/api/pdf?url=" + httplib::detail::encode_query_param(url), "", "text/plain");
  if (status) *status = res ? res->status : 0;
  if (!res || res->status != 200) return 0;
  return json::parse(res->body).value("id", int64_t{0});
}

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testutil::TempPostgres::Create(&why);
    if (!pg_) GTEST_SKIP() << why;
  }

  // Starts a replica on the shared database; extra settings beside.
  void start(Service& svc, std::map<std::string, std::string> env = {}) {
    // Each replica carries the prompts folder, as a deployment does.
    fs::create_directories(svc.dir() / "prompts");
    fs::copy_file(fs::path(VELMAR_SOURCE_DIR) / "prompts" / "formatting.txt", svc.dir() / "prompts" / "formatting.txt",
                  fs::copy_options::overwrite_existing);
    env["VELMAR_DATABASE_URL"] = pg_->URL();
    env["VELMAR_JOB_LEASE_SECONDS"] = "2";
    env["no_proxy"] = "*";
    ASSERT_TRUE(svc.start(env)) << svc.log();
  }

  // The organisation owning the loopback origin, and a console user of it.
  void provision(const Service& svc) {
    pg_->Exec(
        "INSERT INTO orgs (name) VALUES ('Loopback'); "
        "INSERT INTO org_domains (org_id, domain) SELECT id, '127.0.0.1' FROM orgs;");
    testutil::Provision(svc, {"--db", pg_->URL(), "user", "add", "ann"}, "ann-secret\n");
    testutil::Provision(svc, {"--db", pg_->URL(), "user", "join", "ann", "Loopback"});
  }

  std::unique_ptr<testutil::TempPostgres> pg_;
  testutil::Origin origin_;
};

TEST_F(Replicas, WhatOneDoesTheOtherSees) {
  Service a, b;
  start(a);
  start(b);
  provision(a);
  origin_.files["form"] = LabelledFieldForm("Name:");

  // Added through A; B has no copy of the file and reads it from the database.
  int64_t id = add(a, origin_.url("form.pdf"));
  ASSERT_GT(id, 0) << a.log();
  ASSERT_TRUE(eventually([&] { return statusOf(b, id) == "completed"; })) << b.log();
  std::string md5 = pg_->Column("SELECT md5_hash FROM pdfs WHERE id = " + std::to_string(id)).at(0);
  EXPECT_TRUE(fs::exists(a.dir() / "data" / "pdfs" / (md5 + ".pdf")));
  EXPECT_FALSE(fs::exists(b.dir() / "data" / "pdfs" / (md5 + ".pdf")));
  auto cb = b.client();
  auto filled = cb.Post("/api/pdf/fill?id=" + std::to_string(id), R"([{"id":0,"value":"Ann"}])", "application/json");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->status, 200) << filled->body;
  EXPECT_TRUE(filled->body.starts_with("%PDF-")) << filled->body.substr(0, 200);

  // A session opened on A works on B, and an edit through B shows at once through A.
  std::string token = testutil::Login(a, "ann", "ann-secret");
  ASSERT_FALSE(token.empty());
  auto saved = cb.Post("/admin/api/save?id=" + std::to_string(id), testutil::OwnPage(b, token),
                       R"({"markdown":"Edited on B [F0]"})", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  auto ca = a.client();
  auto info = ca.Get("/api/pdf/info?id=" + std::to_string(id));
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body).value("markdown", ""), "Edited on B [F0]");
  auto form = ca.Get("/api/pdf/form?id=" + std::to_string(id));
  ASSERT_TRUE(form);
  EXPECT_NE(form->body.find("Edited on B"), std::string::npos) << form->body;
}

TEST_F(Replicas, ConcurrentAddsMakeOneDocumentPerFile) {
  Service a, b;
  // Room for every add at once: one origin takes at most half the workers, less one.
  start(a, {{"VELMAR_DOWNLOADS_PER_ORIGIN", "100"}, {"VELMAR_DOWNLOAD_WORKERS", "200"}});
  start(b, {{"VELMAR_DOWNLOADS_PER_ORIGIN", "100"}, {"VELMAR_DOWNLOAD_WORKERS", "200"}});
  provision(a);
  for (int i = 0; i < 10; ++i) origin_.files[fmt::format("f{}", i)] = LabelledFieldForm(fmt::format("Field {}:", i));

  std::vector<std::thread> clients;
  std::vector<int64_t> ids(100);
  std::vector<int> statuses(100);
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&, i] {
      const Service& to = i % 2 ? b : a;
      ids[i] = add(to, origin_.url(fmt::format("f{}.pdf", i % 10)), &statuses[i]);
    });
  }
  for (auto& t : clients) t.join();
  std::set<int64_t> distinct;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    distinct.insert(ids[i]);
  }
  EXPECT_EQ(distinct.size(), 10u);
  EXPECT_EQ(pg_->Column("SELECT count(*) FROM pdfs"), std::vector<std::string>{"10"});
  EXPECT_EQ(pg_->Column("SELECT count(*) FROM stored_files"), std::vector<std::string>{"10"});
  // Every document finishes, whichever replica added it.
  for (const auto& id : pg_->Column("SELECT id FROM pdfs")) {
    EXPECT_TRUE(eventually([&] { return statusOf(a, std::stoll(id)) == "completed"; })) << id;
  }
}

TEST_F(Replicas, AFormattingPassCutOffByADeadReplicaIsFinishedByAnother) {
  // The model answers only once released: A dies while its pass waits for it.
  testutil::FakeChat chat;
  chat.setHandler([](const base::JSON& req) {
    return testutil::FakeChat::Reply{
        200, testutil::FakeChat::Answer("# Cleaned\n\n" + testutil::FakeChat::SentMarkdown(req))};
  });
  chat.hold();
  std::map<std::string, std::string> model{{"OPENAI_API_KEY", "sk-test"}, {"OPENAI_BASE_URL", chat.baseURL()}};
  Service a, b;
  start(a, model);
  provision(a);
  origin_.files["form"] = LabelledFieldForm("Name:");
  int64_t id = add(a, origin_.url("form.pdf"));
  ASSERT_GT(id, 0) << a.log();
  ASSERT_TRUE(chat.waitForRequests(1, std::chrono::seconds(20))) << a.log();
  EXPECT_EQ(pg_->Column("SELECT lease_owner IS NOT NULL FROM jobs WHERE kind = 'format'"),
            std::vector<std::string>{"t"});
  EXPECT_EQ(a.stop(SIGKILL), -1);

  chat.release();
  start(b, model);
  ASSERT_TRUE(eventually([&] {
    return pg_->Column("SELECT llm_status FROM pdfs WHERE id = " + std::to_string(id)) ==
           std::vector<std::string>{"completed"};
  })) << b.log();
  EXPECT_NE(b.log().find(fmt::format("PDF {}: taking over the format job", id)), std::string::npos) << b.log();
  auto info = b.client().Get("/api/pdf/info?id=" + std::to_string(id));
  ASSERT_TRUE(info);
  EXPECT_TRUE(json::parse(info->body).value("markdown", "").starts_with("# Cleaned")) << info->body;
  EXPECT_EQ(pg_->Column("SELECT count(*) FROM jobs"), std::vector<std::string>{"0"});
}

TEST_F(Replicas, AnExtractionHeldByADeadReplicaIsTakenOverWhenItsLeaseRunsOut) {
  Service b;
  start(b);
  provision(b);
  origin_.files["form"] = LabelledFieldForm("Name:");
  int64_t id = add(b, origin_.url("form.pdf"));
  ASSERT_GT(id, 0) << b.log();
  ASSERT_TRUE(eventually([&] { return statusOf(b, id) == "completed"; })) << b.log();
  // As a replica leaves it when it dies mid-extraction: the document processing,
  // its job held under a lease that runs out in a moment.
  pg_->Exec(fmt::format(
      "UPDATE pdfs SET status = 'processing', processing_attempts = 1 WHERE id = {0}; "
      "INSERT INTO jobs (kind, pdf_id, attempts, lease_owner, lease_until) VALUES ('extract', {0}, 1, 'gone', "
      "(extract(epoch FROM now()) * 1000)::bigint + 1500)",
      id));
  // The rows changed behind B's back, so its view of the list may still say
  // "completed" for a moment: wait for the takeover itself, then for its end.
  ASSERT_TRUE(eventually([&] {
    return b.log().find(fmt::format("PDF {}: taking over the extract job", id)) != std::string::npos;
  })) << b.log();
  EXPECT_TRUE(eventually([&] {
    return statusOf(b, id) == "completed" && pg_->Column("SELECT count(*) FROM jobs") == std::vector<std::string>{"0"};
  })) << b.log();
}

}  // namespace
