// `pdf-velmar migrate --to URL`: a service moved from its embedded database to
// PostgreSQL answers as it did before, and what cannot be copied is refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/console.h"
#include "support/console_user.h"
#include "support/fake_tool.h"
#include "support/origin.h"
#include "support/postgres.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testutil::RunVelmar;
using testutil::Service;

// Each deployment carries the prompts folder.
void carryPrompts(const Service& svc) {
  fs::create_directories(svc.dir() / "prompts");
  fs::copy_file(fs::path(VELMAR_SOURCE_DIR) / "prompts" / "formatting.txt", svc.dir() / "prompts" / "formatting.txt",
                fs::copy_options::overwrite_existing);
}

std::string statusOf(const Service& svc, int64_t id) {
  auto res = svc.client().Get("/api/pdf?id=" + std::to_string(id));
  if (!res || res->status != 200) return "";
  return json::parse(res->body).value("status", "");
}

struct Exchange {
  std::string method;
  std::string target;
  std::string body;
};

// The status and body of each request, sent as the console page would.
std::vector<std::string> answers(const Service& svc, const std::string& token, const std::vector<Exchange>& ex) {
  std::vector<std::string> out;
  auto c = svc.client();
  auto headers = testutil::OwnPage(svc, token);
  for (const auto& e : ex) {
    auto res = e.method == "GET" ? c.Get(e.target, headers) : c.Post(e.target, headers, e.body, "application/json");
    out.push_back(res ? fmt::format("{} {}", res->status, res->body) : "no answer");
  }
  return out;
}

json post(const Service& svc, const std::string& token, const std::string& target, const std::string& body) {
  auto res = svc.client().Post(target, testutil::OwnPage(svc, token), body, "application/json");
  EXPECT_TRUE(res && res->status == 200) << target << ": " << (res ? res->body : "no answer");
  return res ? json::parse(res->body, nullptr, false) : json();
}

TEST(Migrate, RefusesWhatItCannotCopy) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "notes.txt", "plain text, not a database");
  const std::string pg = "postgresql://127.0.0.1:1/none";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"migrate"}, 2, "usage: pdf-velmar"},
      {{"migrate", "--to"}, 2, "usage: pdf-velmar"},
      {{"migrate", "--from", pg}, 2, "usage: pdf-velmar"},
      {{"migrate", "--to", "elsewhere.db"}, 1, "pdf-velmar: --to takes a PostgreSQL connection string"},
      {{"migrate", "--to", pg}, 1, "pdf-velmar: no database file at data/pdf_velmar.db"},
      {{"--db", pg, "migrate", "--to", pg}, 1, "pdf-velmar: migrate copies from an SQLite database file"},
      {{"--db", "notes.txt", "migrate", "--to", pg}, 1, "pdf-velmar: notes.txt is not an SQLite database"},
  };
  for (const auto& c : cases) {
    auto r = RunVelmar(dir.path(), c.args);
    EXPECT_EQ(r.Status, c.status) << c.args.back() << "\n" << r.Err;
    EXPECT_TRUE(r.Err.starts_with(c.err)) << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
  EXPECT_EQ(testutil::ReadFile(dir.path() / "notes.txt"), "plain text, not a database");
  EXPECT_NE(RunVelmar(dir.path(), {"help"}).Out.find("[--db PATH] migrate --to URL"), std::string::npos);
}

TEST(Migrate, TheServiceAnswersAlikeOnTheCopy) {
  std::string why;
  auto pg = testutil::TempPostgres::Create(&why);
  if (!pg) GTEST_SKIP() << why;
  testutil::Origin origin;
  const std::string form = testutil::LabelledFieldForm("Name:");
  origin.files["form"] = form;

  // Before: the embedded database, with a document, its edited Markdown and prompts.
  Service before;
  carryPrompts(before);
  ASSERT_TRUE(before.start({{"no_proxy", "*"}})) << before.log();
  before.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Loopback');"
      "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1');");
  std::string token = testutil::AddConsoleUser(before, "ann", {1});
  auto added = before.client().Post("/api/pdf?url=" + httplib::detail::encode_query_param(origin.url("form.pdf")), "",
                                    "text/plain");
  ASSERT_TRUE(added && added->status == 200) << before.log();
  int64_t id = json::parse(added->body).value("id", int64_t{0});
  ASSERT_TRUE(testutil::Eventually([&] { return statusOf(before, id) == "completed"; })) << before.log();
  std::string doc = std::to_string(id);
  post(before, token, "/admin/api/save?id=" + doc, R"({"markdown":"# Moved\n\nName: [F0]"})");
  int64_t orgPrompt = post(before, token, "/admin/api/prompts/save",
                           R"({"org_id":1,"prompt_type":"formatting","prompt_content":"Organisation prompt"})")
                          .value("override_id", int64_t{0});
  int64_t docPrompt =
      post(before, token, "/admin/api/prompts/save",
           fmt::format(R"({{"pdf_id":{},"prompt_type":"formatting","prompt_content":"Own prompt"}})", id))
          .value("override_id", int64_t{0});
  post(before, token, "/admin/api/prompts/toggle", fmt::format(R"({{"override_id":{},"active":false}})", docPrompt));
  std::string version = before.sql("SELECT max(id) FROM markdown_versions;");
  version.pop_back();

  const std::vector<Exchange> exchanges = {
      {"GET", "/api/pdf?id=" + doc, ""},
      {"GET", "/api/pdf/info?id=" + doc, ""},
      {"GET", "/api/pdf/form?id=" + doc, ""},
      {"POST", "/api/pdf/fill?id=" + doc, R"([{"id":0,"value":"Ann"}])"},
      {"GET", "/admin/api/markdown?id=" + doc, ""},
      {"GET", "/admin/api/versions?id=" + doc, ""},
      {"GET", "/admin/api/versions/get?version_id=" + version, ""},
      {"GET", "/admin/api/pdfs?org_id=1", ""},
      {"GET", "/admin/api/prompts?org_id=1", ""},
      {"GET", fmt::format("/admin/api/prompt-versions?override_id={}", orgPrompt), ""},
      {"GET", fmt::format("/admin/api/prompt-versions?override_id={}", docPrompt), ""},
  };
  const auto recorded = answers(before, token, exchanges);
  for (size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_TRUE(recorded[i].starts_with("200 ")) << exchanges[i].target << ": " << recorded[i].substr(0, 300);
  }
  EXPECT_TRUE(recorded[3].starts_with("200 %PDF-")) << recorded[3].substr(0, 100);
  EXPECT_NE(recorded[1].find("# Moved"), std::string::npos) << recorded[1];
  EXPECT_NE(recorded[8].find("Own prompt"), std::string::npos) << recorded[8];
  ASSERT_EQ(before.stop(), 0) << before.log();

  auto moved = RunVelmar(before.dir(), {"migrate", "--to", pg->URL()});
  ASSERT_EQ(moved.Status, 0) << moved.Err;
  EXPECT_EQ(moved.Err.find("warning"), std::string::npos) << moved.Err;
  for (const auto& line :
       {fmt::format("{:<22}{:>10} rows\n", "pdfs", 1), fmt::format("{:<22}{:>10} rows\n", "users", 1),
        fmt::format("{:<22}{:>10} rows\n", "prompt_overrides", 2),
        fmt::format("{:<22}{:>10} ({} bytes)\n", "stored files", 1, form.size()), std::string("migration complete")}) {
    EXPECT_NE(moved.Out.find(line), std::string::npos) << line << "\n" << moved.Out;
  }

  // After: a fresh folder holding nothing but the prompts, on the copy.
  Service after;
  carryPrompts(after);
  ASSERT_TRUE(after.start({{"VELMAR_DATABASE_URL", pg->URL()}, {"no_proxy", "*"}})) << after.log();
  EXPECT_FALSE(fs::exists(after.dir() / "data" / "pdf_velmar.db"));
  const auto replayed = answers(after, token, exchanges);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_EQ(replayed[i], recorded[i]) << exchanges[i].target;
  }

  // The target now holds data: a second run is refused and changes nothing.
  auto again = RunVelmar(before.dir(), {"migrate", "--to", pg->URL()});
  EXPECT_EQ(again.Status, 1);
  EXPECT_EQ(again.Err, "pdf-velmar: the target database is not empty (table orgs holds rows)\n");
  EXPECT_EQ(pg->Column("SELECT count(*) FROM pdfs"), std::vector<std::string>{"1"});
}

}  // namespace
