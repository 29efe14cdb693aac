// The console's prompt endpoints, as one table of requests and answers run in
// order against one service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "support/console_user.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using testutil::Service;

// Times are left out: they are the database's clock.
base::JSON withoutTimes(base::JSON v) {
  if (v.is_object()) {
    v.erase("created_at");
    v.erase("updated_at");
    for (auto& [k, item] : v.items()) item = withoutTimes(item);
  } else if (v.is_array()) {
    for (auto& item : v) item = withoutTimes(item);
  }
  return v;
}

struct Step {
  const char* method;
  std::string target;
  std::string body;
  int wantStatus;
  std::string wantBody;  // JSON compared without times; plain text compared as is
  bool signedIn = true;
  bool anyOrder = false;  // an array whose entries share one second: compared sorted by id
};

TEST(PromptEndpoints, AnswerEveryStep) {
  Service svc;
  fs::create_directories(svc.dir() / "prompts");
  const std::string prompt = "Tidy the form.\n";
  testutil::WriteFile(svc.dir() / "prompts" / "formatting.txt", prompt);
  ASSERT_TRUE(svc.start()) << svc.log();
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Mine'), (2, 'Other');"
      "INSERT INTO pdfs (id, url, md5_hash, org_id, status) VALUES"
      " (1, 'u1', '11111111111111111111111111111111', 1, 'completed'),"
      " (2, 'u2', '22222222222222222222222222222222', 2, 'completed'),"
      " (3, 'u3', '33333333333333333333333333333333', NULL, 'completed');"
      // 1: an override of no organisation; 2: one of another organisation, with version 1.
      "INSERT INTO prompt_overrides (id, org_id, pdf_id, prompt_type, prompt_content) VALUES"
      " (1, NULL, NULL, 'formatting', 'orphan'), (2, 2, NULL, 'formatting', 'theirs');"
      "INSERT INTO prompt_versions (id, prompt_override_id, prompt_content) VALUES (1, 2, 'theirs');");
  std::string token = testutil::AddConsoleUser(svc, "alice", {1});

  const std::string defaults = base::JSON{{"formatting", prompt}}.dump();
  const std::string unauthorized = R"({"error":"unauthorized"})";
  const std::string denied = R"({"error":"access denied"})";
  const std::string invalidJSON = R"({"error":"invalid JSON"})";
  const std::string notFound = R"({"error":"not found"})";
  const std::string save = R"({"prompt_type":"formatting","prompt_content":"Org text v1","org_id":1})";

  const std::vector<Step> steps = {
      // Every route checks its method first, then the session.
      {"POST", "/admin/api/prompts?org_id=1", "", 405, "method not allowed\n"},
      {"GET", "/admin/api/prompts/save", "", 405, "method not allowed\n"},
      {"GET", "/admin/api/prompts/toggle", "", 405, "method not allowed\n"},
      {"GET", "/admin/api/prompts/delete", "", 405, "method not allowed\n"},
      {"POST", "/admin/api/prompt-versions?override_id=2", "", 405, "method not allowed\n"},
      {"POST", "/admin/api/prompt-versions/get?version_id=1", "", 405, "method not allowed\n"},
      {"GET", "/admin/api/prompts?org_id=1", "", 401, unauthorized, false},
      {"POST", "/admin/api/prompts/save", save, 401, unauthorized, false},
      {"GET", "/admin/api/prompt-versions/get?version_id=1", "", 401, unauthorized, false},

      // Listing.
      {"GET", "/admin/api/prompts", "", 400, R"({"error":"missing org_id"})"},
      {"GET", "/admin/api/prompts?org_id=", "", 400, R"({"error":"missing org_id"})"},
      {"GET", "/admin/api/prompts?org_id=one", "", 400, R"({"error":"invalid org_id"})"},
      {"GET", "/admin/api/prompts?org_id=2", "", 403, denied},
      {"GET", "/admin/api/prompts?org_id=1", "", 200, R"({"defaults":)" + defaults + R"(,"overrides":null})"},

      // Saving.
      {"POST", "/admin/api/prompts/save", "", 400, invalidJSON},
      {"POST", "/admin/api/prompts/save", "{\"org_id\":", 400, invalidJSON},
      {"POST", "/admin/api/prompts/save", R"({"org_id":"1","prompt_type":"formatting","prompt_content":"x"})", 400,
       invalidJSON},
      {"POST", "/admin/api/prompts/save", R"({"org_id":1,"prompt_type":"formatting"})", 400,
       R"({"error":"missing prompt_type or prompt_content"})"},
      {"POST", "/admin/api/prompts/save", R"({"prompt_type":"formatting","prompt_content":"x"})", 400,
       R"({"error":"must specify org_id or pdf_id"})"},
      {"POST", "/admin/api/prompts/save", R"({"org_id":2,"prompt_type":"formatting","prompt_content":"x"})", 403,
       denied},
      {"POST", "/admin/api/prompts/save", R"({"pdf_id":2,"prompt_type":"formatting","prompt_content":"x"})", 403,
       denied},
      {"POST", "/admin/api/prompts/save", R"({"pdf_id":3,"prompt_type":"formatting","prompt_content":"x"})", 403,
       denied},
      {"POST", "/admin/api/prompts/save", R"({"pdf_id":99,"prompt_type":"formatting","prompt_content":"x"})", 403,
       denied},
      // Only a prompt the pass reads, and a document only of the organisation named with it.
      {"POST", "/admin/api/prompts/save", R"({"org_id":1,"prompt_type":"poem","prompt_content":"x"})", 400,
       R"({"error":"unknown prompt_type: must be one of formatting"})"},
      {"POST", "/admin/api/prompts/save", R"({"org_id":1,"pdf_id":2,"prompt_type":"formatting","prompt_content":"x"})",
       403, denied},
      {"POST", "/admin/api/prompts/save", R"({"org_id":1,"pdf_id":3,"prompt_type":"formatting","prompt_content":"x"})",
       403, denied},
      {"POST", "/admin/api/prompts/save", save, 200, R"({"status":"saved","override_id":3})"},
      // Keys match without regard to case; the same key updates the same override.
      {"POST", "/admin/api/prompts/save", R"({"ORG_ID":1,"Prompt_Type":"formatting","prompt_content":"Org text v2"})",
       200, R"({"status":"saved","override_id":3})"},
      {"POST", "/admin/api/prompts/save", R"({"pdf_id":1,"prompt_type":"formatting","prompt_content":"Doc text"})", 200,
       R"({"status":"saved","override_id":4})"},
      {"GET", "/admin/api/prompts?org_id=1", "", 200,
       R"({"defaults":)" + defaults +
           R"(,"overrides":[{"id":3,"org_id":1,"prompt_type":"formatting","prompt_content":"Org text v2","is_active":true},)"
           R"({"id":4,"org_id":1,"pdf_id":1,"prompt_type":"formatting","prompt_content":"Doc text","is_active":true}]})"},

      // Versions.
      {"GET", "/admin/api/prompt-versions", "", 400, R"({"error":"missing override_id"})"},
      {"GET", "/admin/api/prompt-versions?override_id=x", "", 400, R"({"error":"invalid override_id"})"},
      {"GET", "/admin/api/prompt-versions?override_id=2", "", 403, denied},
      {"GET", "/admin/api/prompt-versions?override_id=1", "", 403, denied},
      {"GET", "/admin/api/prompt-versions?override_id=99", "", 403, denied},
      {"GET", "/admin/api/prompt-versions?override_id=3", "", 200,
       R"([{"id":2,"override_id":3,"prompt_content":""},{"id":3,"override_id":3,"prompt_content":""}])", true, true},
      {"GET", "/admin/api/prompt-versions/get", "", 400, R"({"error":"missing version_id"})"},
      {"GET", "/admin/api/prompt-versions/get?version_id=v", "", 400, R"({"error":"invalid version_id"})"},
      {"GET", "/admin/api/prompt-versions/get?version_id=99", "", 404, R"({"error":"version not found"})"},
      {"GET", "/admin/api/prompt-versions/get?version_id=1", "", 403, denied},
      {"GET", "/admin/api/prompt-versions/get?version_id=2", "", 200,
       R"({"id":2,"override_id":3,"prompt_content":"Org text v1"})"},

      // Switching on and off.
      {"POST", "/admin/api/prompts/toggle", "", 400, invalidJSON},
      {"POST", "/admin/api/prompts/toggle", R"({"active":true})", 400, R"({"error":"missing override_id"})"},
      {"POST", "/admin/api/prompts/toggle", R"({"override_id":99})", 404, notFound},
      {"POST", "/admin/api/prompts/toggle", R"({"override_id":1})", 400, R"({"error":"invalid override"})"},
      {"POST", "/admin/api/prompts/toggle", R"({"override_id":2,"active":true})", 403, denied},
      // Without "active" the override is switched off.
      {"POST", "/admin/api/prompts/toggle", R"({"override_id":4})", 200, R"({"status":"toggled"})"},
      {"GET", "/admin/api/prompts?org_id=1", "", 200,
       R"({"defaults":)" + defaults +
           R"(,"overrides":[{"id":3,"org_id":1,"prompt_type":"formatting","prompt_content":"Org text v2","is_active":true},)"
           R"({"id":4,"org_id":1,"pdf_id":1,"prompt_type":"formatting","prompt_content":"Doc text","is_active":false}]})"},

      // Deleting.
      {"POST", "/admin/api/prompts/delete", "[]", 400, invalidJSON},
      {"POST", "/admin/api/prompts/delete", "{}", 400, R"({"error":"missing id"})"},
      {"POST", "/admin/api/prompts/delete", R"({"id":99})", 404, notFound},
      {"POST", "/admin/api/prompts/delete", R"({"id":1})", 400, R"({"error":"invalid override"})"},
      {"POST", "/admin/api/prompts/delete", R"({"id":2})", 403, denied},
      {"POST", "/admin/api/prompts/delete", R"({"id":3})", 200, R"({"status":"deleted"})"},
      {"GET", "/admin/api/prompt-versions/get?version_id=2", "", 404, R"({"error":"version not found"})"},
      {"GET", "/admin/api/prompts?org_id=1", "", 200,
       R"({"defaults":)" + defaults +
           R"(,"overrides":[{"id":4,"org_id":1,"pdf_id":1,"prompt_type":"formatting","prompt_content":"Doc text","is_active":false}]})"},
  };

  auto c = svc.client();
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.target + " " + s.body);
    httplib::Headers h{{"Origin", svc.origin()}};
    if (s.signedIn) h.emplace("Cookie", testutil::SessionCookieValue(token));
    auto res = std::string(s.method) == "GET" ? c.Get(s.target, h) : c.Post(s.target, h, s.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, s.wantStatus);
    if (s.wantStatus == 405) {
      EXPECT_EQ(res->body, s.wantBody);
      continue;
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    base::JSON got = withoutTimes(base::JSON::parse(res->body, nullptr, false));
    if (s.anyOrder && got.is_array()) {
      std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
    }
    EXPECT_EQ(got, base::JSON::parse(s.wantBody)) << res->body;
  }

  // With the prompt file gone the defaults are an empty object.
  fs::remove(svc.dir() / "prompts" / "formatting.txt");
  auto res = c.Get("/admin/api/prompts?org_id=1", {{"Cookie", testutil::SessionCookieValue(token)}});
  ASSERT_TRUE(res);
  EXPECT_EQ(base::JSON::parse(res->body)["defaults"], base::JSON::object());
}

}  // namespace
