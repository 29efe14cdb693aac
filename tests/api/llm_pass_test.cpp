// The formatting pass through the real binary, against a fake model service
// on loopback: its statuses, what it stores, the re-run and the queue bound.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "llm/llm.h"
#include "support/console_user.h"
#include "support/fake_chat.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using testutil::FakeChat;
using testutil::Service;

constexpr const char* kKey = "sk-test-pass-key";

// Two fields: [F0] after the label, [F1] for the check box.
std::string formBytes(const std::string& label = "Name:") {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, label);
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  pdf.AddText(p, 72, 650, "I agree");
  pdf.AddCheckBox(p, "agree", {150, 648, 162, 660}, "On");
  return pdf.Bytes();
}

std::string trimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(90)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class LLMPass : public ::testing::Test {
 protected:
  // Starts the service against the fake model; the default prompt file is
  // copied into its working folder unless withPrompt is false.
  void start(std::map<std::string, std::string> env = {}, bool withPrompt = true) {
    svc_ = std::make_unique<Service>();
    if (withPrompt) {
      fs::create_directories(svc_->dir() / "prompts");
      fs::copy_file(fs::path(VELMAR_SOURCE_DIR) / "prompts" / "formatting.txt",
                    svc_->dir() / "prompts" / "formatting.txt");
    }
    env.try_emplace("OPENAI_API_KEY", kKey);
    env["OPENAI_BASE_URL"] = fake_.baseURL();
    env["no_proxy"] = "*";
    for (auto it = env.begin(); it != env.end();) it = it->second.empty() ? env.erase(it) : std::next(it);
    ASSERT_TRUE(svc_->start(env)) << svc_->log();
    svc_->sql(
        "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'), (2, 'Other'); "
        "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1');");
  }

  // Adds a document by URL from the fake's file server; returns its id.
  int64_t add(const std::string& name, const std::string& label = "Name:") {
    fake_.addFile(name, formBytes(label));
    auto c = svc_->client();
    auto res = c.Post("/api/pdf?url=" + httplib::detail::encode_query_param(fake_.fileURL(name)), "", "text/plain");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "adding " << name << " failed: " << (res ? res->body : "no answer");
      return 0;
    }
    return base::JSON::parse(res->body).value("id", int64_t{0});
  }

  std::string llmStatus(int64_t id) {
    return trimNewline(svc_->sql("SELECT llm_status FROM pdfs WHERE id = " + std::to_string(id) + ";"));
  }
  // A nullable text column of a document: nullopt for NULL.
  std::optional<std::string> column(int64_t id, const std::string& col) {
    std::string v = trimNewline(svc_->sql("SELECT CASE WHEN " + col + " IS NULL THEN 'N' ELSE 'V' || hex(" + col +
                                          ") END FROM pdfs WHERE id = " + std::to_string(id) + ";"));
    if (v == "N") return std::nullopt;
    return fromHex(v.substr(1));
  }
  std::vector<std::string> versions(int64_t id) {
    std::string out =
        svc_->sql("SELECT hex(markdown) FROM markdown_versions WHERE pdf_id = " + std::to_string(id) + " ORDER BY id;");
    std::vector<std::string> list;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      list.push_back(fromHex(out.substr(start, nl - start)));
    return list;
  }
  // Waits until the pass left "pending" (the column default and its running state).
  std::string waitLLM(int64_t id) {
    std::string s;
    waitFor([&] {
      s = llmStatus(id);
      return s != "pending";
    });
    return s;
  }
  std::string generatedMarkdown(int64_t id) {
    auto c = svc_->client();
    auto res = c.Get("/api/pdf/markdown?id=" + std::to_string(id));
    return res ? res->body : "";
  }

  FakeChat fake_;
  std::unique_ptr<Service> svc_;
};

TEST_F(LLMPass, StoresTheCleanedMarkdownOnce) {
  fake_.setHandler([](const base::JSON& req) {
    return FakeChat::Reply{200, FakeChat::Answer("```markdown\n# Cleaned\n\n" + FakeChat::SentMarkdown(req) + "```")};
  });
  start();
  int64_t id = add("form.pdf");
  ASSERT_EQ(waitLLM(id), "completed") << svc_->log();
  std::string generated = generatedMarkdown(id);
  ASSERT_NE(generated.find("[F0]"), std::string::npos) << generated;
  ASSERT_NE(generated.find("[F1]"), std::string::npos) << generated;
  EXPECT_EQ(column(id, "custom_markdown"), "# Cleaned\n\n" + generated);
  EXPECT_EQ(column(id, "llm_error"), std::nullopt);
  EXPECT_EQ(versions(id), std::vector<std::string>{"# Cleaned\n\n" + generated});

  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].body;
  EXPECT_EQ(reqs[0].authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  EXPECT_EQ(body["max_tokens"], 16000);
  EXPECT_FALSE(body.contains("max_completion_tokens"));
  EXPECT_EQ(body["temperature"].get<double>(), 0.1);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], testutil::ReadFile(svc_->dir() / "prompts" / "formatting.txt"));
  EXPECT_EQ(body["messages"][1]["content"], llm::BuildFormatMessage(generated, ""));

  // The form is now rendered from the stored text.
  auto c = svc_->client();
  auto form = c.Get("/api/pdf/form?id=" + std::to_string(id));
  ASSERT_TRUE(form);
  EXPECT_NE(form->body.find("<h1>Cleaned</h1>"), std::string::npos) << form->body;

  // An organisation's active override becomes the system message, and a
  // gpt-5 model takes its limit as max_completion_tokens.
  svc_->sql(
      "INSERT INTO prompt_overrides (org_id, prompt_type, prompt_content) VALUES (1, 'formatting', 'Org prompt');");
  int64_t second = add("second.pdf", "Other label:");
  ASSERT_EQ(waitLLM(second), "completed") << svc_->log();
  reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body["messages"][0]["content"], "Org prompt");

  std::string log = svc_->log();
  EXPECT_NE(log.find("PDF 1: running LLM formatting pass"), std::string::npos) << log;
  EXPECT_NE(log.find("PDF 1: saved LLM-formatted markdown"), std::string::npos) << log;
  EXPECT_NE(log.find("PDF 1: LLM processing complete"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

TEST_F(LLMPass, ShowsTheModelThePagesOnlyWhenAsked) {
  for (bool pages : {false, true}) {
    base::JSON seen;
    fake_.setHandler([&seen](const base::JSON& req) {
      seen = req;
      return FakeChat::Reply{200, FakeChat::Answer(FakeChat::SentMarkdown(req))};
    });
    start(pages ? std::map<std::string, std::string>{{"VELMAR_LLM_PAGES", "1"}} : std::map<std::string, std::string>{});
    int64_t id = add(pages ? "with-pages.pdf" : "text-only.pdf");
    ASSERT_EQ(waitLLM(id), "completed") << svc_->log();
    const auto& content = seen["messages"][1]["content"];
    if (!pages) {
      // Unset: the message is the text alone, as it always was.
      ASSERT_TRUE(content.is_string()) << content.dump();
      EXPECT_EQ(content.get<std::string>(), llm::BuildFormatMessage(generatedMarkdown(id), ""));
      continue;
    }
    ASSERT_TRUE(content.is_array()) << content.dump().substr(0, 400);
    ASSERT_EQ(content.size(), 2u);  // the text, then the one page
    std::string text = content[0].value("text", "");
    EXPECT_NE(text.find("[F0] label \"Name\" kind text, page 1 at left 20% top 10%"), std::string::npos) << text;
    EXPECT_NE(text.find("[F1] label \"I agree\" kind checkbox, page 1"), std::string::npos) << text;
    EXPECT_EQ(content[1]["type"], "image_url");
    EXPECT_EQ(content[1]["image_url"]["url"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    // The placeholder guard still holds: the stored text places the same fields.
    EXPECT_EQ(column(id, "custom_markdown"), generatedMarkdown(id));
  }
}

TEST_F(LLMPass, EndsEachWayWithItsStatus) {
  const std::string unauthorized =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool withPrompt;
    FakeChat::Handler reply;
    std::string wantStatus;
    std::optional<std::string> wantError;
    size_t wantRequests;
  };
  const std::vector<Case> cases = {
      {"model refuses the key",
       {},
       true,
       [&](const base::JSON&) {
         return FakeChat::Reply{401, unauthorized};
       },
       "failed",
       "OpenAI API error (status 401): " + unauthorized,
       1},
      {"no choices",
       {},
       true,
       [](const base::JSON&) {
         return FakeChat::Reply{200, R"({"choices":[]})"};
       },
       "failed",
       "empty LLM response",
       1},
      {"a field place dropped",
       {},
       true,
       [](const base::JSON& req) {
         std::string md = FakeChat::SentMarkdown(req);
         if (auto at = md.find("[F1]"); at != std::string::npos) md.erase(at, 4);
         return FakeChat::Reply{200, FakeChat::Answer(md)};
       },
       "failed",
       "LLM output changed the fields: missing [F1]",
       1},
      {"answer cut at the length limit",
       {},
       true,
       [](const base::JSON& req) {
         base::JSON choice = {{"index", 0},
                              {"message", {{"role", "assistant"}, {"content", FakeChat::SentMarkdown(req)}}},
                              {"finish_reason", "length"}};
         return FakeChat::Reply{200, base::JSON{{"choices", base::JSON::array({choice})}}.dump()};
       },
       "failed",
       "LLM answer incomplete (finish_reason \"length\")",
       1},
      {"fenced answer never closed",
       {},
       true,
       [](const base::JSON& req) {
         return FakeChat::Reply{200, FakeChat::Answer("```markdown\n" + FakeChat::SentMarkdown(req))};
       },
       "failed",
       "LLM answer is not one whole Markdown text (its code fence is not closed at the end)",
       1},
      {"the text lost, the fields kept",
       {},
       true,
       [](const base::JSON&) {
         return FakeChat::Reply{200, FakeChat::Answer("Name: [F0]\n\n[F1]\n")};
       },
       "failed",
       "LLM output lost 2 of the 3 words of the document",
       1},
      {"a 10 MB error body",
       {},
       true,
       [](const base::JSON&) {
         return FakeChat::Reply{500, std::string(10 << 20, 'x')};
       },
       "failed",
       // Quoted at most 4 KiB of it, and so is the whole error stored.
       base::CapText("OpenAI API error (status 500): " + std::string(4096, 'x') + "... (10485760 bytes in all)"),
       1},
      {"no key", {{"OPENAI_API_KEY", ""}}, true, nullptr, "skipped", std::nullopt, 0},
      {"no prompt file",
       {},
       false,
       nullptr,
       "failed",
       "reading default prompt prompts/formatting.txt: open prompts/formatting.txt: no such file or directory",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.setHandler(c.reply);
    size_t before = fake_.requests().size();
    start(c.env, c.withPrompt);
    int64_t id = add("form.pdf");
    EXPECT_EQ(waitLLM(id), c.wantStatus) << svc_->log();
    EXPECT_EQ(column(id, "llm_error"), c.wantError);
    EXPECT_EQ(column(id, "custom_markdown"), std::nullopt);
    EXPECT_TRUE(versions(id).empty());
    EXPECT_EQ(fake_.requests().size(), before + c.wantRequests);
    EXPECT_EQ(svc_->log().find(kKey), std::string::npos);
    svc_->stop();
  }
}

TEST_F(LLMPass, PassCutOffByAShutdownRunsAgainAtStart) {
  start();
  fake_.hold();
  int64_t id = add("form.pdf");
  ASSERT_TRUE(fake_.waitForRequests(1));
  EXPECT_EQ(llmStatus(id), "pending");
  ASSERT_EQ(svc_->stop(SIGKILL), -1);
  fake_.release();
  ASSERT_TRUE(svc_->start({{"OPENAI_API_KEY", kKey}, {"OPENAI_BASE_URL", fake_.baseURL()}, {"no_proxy", "*"}}));
  EXPECT_EQ(waitLLM(id), "completed") << svc_->log();
  EXPECT_NE(svc_->log().find(fmt::format("PDF {}: resuming the formatting pass interrupted by a shutdown", id)),
            std::string::npos);
  EXPECT_EQ(versions(id).size(), 1u);
}

TEST_F(LLMPass, ConsoleSaveDuringThePassSurvives) {
  fake_.hold();
  start();
  int64_t id = add("form.pdf");
  ASSERT_TRUE(fake_.waitForRequests(1));
  EXPECT_EQ(llmStatus(id), "pending");
  svc_->sql("UPDATE pdfs SET custom_markdown = 'Saved by hand [F0] [F1]' WHERE id = " + std::to_string(id) + ";");
  fake_.release();
  ASSERT_EQ(waitLLM(id), "completed") << svc_->log();
  EXPECT_EQ(column(id, "custom_markdown"), "Saved by hand [F0] [F1]");
  EXPECT_TRUE(versions(id).empty());
}

TEST_F(LLMPass, ReprocessFormsAFreshExtraction) {
  start();
  int64_t id = add("form.pdf");
  ASSERT_EQ(waitLLM(id), "completed") << svc_->log();
  std::string generated = generatedMarkdown(id);
  svc_->sql("UPDATE pdfs SET custom_markdown = 'Edited [F0] [F1]' WHERE id = " + std::to_string(id) + ";");
  svc_->sql(
      "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('u', 'ffffffffffffffffffffffffffffffff', 2, "
      "'completed');");
  std::string token = testutil::AddConsoleUser(*svc_, "alice", {1});
  httplib::Headers cookie = {{"Cookie", testutil::SessionCookieValue(token)}, {"Origin", svc_->origin()}};
  auto c = svc_->client();

  // The guard answers before anything starts.
  struct Guard {
    const char* method;
    std::string target;
    bool signedIn;
    int wantStatus;
    std::string wantBody;
  };
  const std::vector<Guard> guards = {
      {"GET", "/admin/api/llm/reprocess?id=1", true, 405, "method not allowed\n"},
      {"POST", "/admin/api/llm/reprocess?id=1", false, 401, "{\"error\":\"unauthorized\"}\n"},
      {"POST", "/admin/api/llm/reprocess", true, 403, "{\"error\":\"missing id\"}\n"},
      {"POST", "/admin/api/llm/reprocess?id=2", true, 403, "{\"error\":\"access denied\"}\n"},
      {"POST", "/admin/api/llm/reprocess?id=99", true, 403, "{\"error\":\"PDF not found\"}\n"},
  };
  for (const auto& g : guards) {
    httplib::Headers h = g.signedIn ? cookie : httplib::Headers{{"Origin", svc_->origin()}};
    auto res = std::string(g.method) == "GET" ? c.Get(g.target, h) : c.Post(g.target, h, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, g.wantStatus) << g.target;
    EXPECT_EQ(res->body, g.wantBody) << g.target;
  }
  EXPECT_EQ(column(id, "custom_markdown"), "Edited [F0] [F1]");

  fake_.setHandler([](const base::JSON& req) {
    return FakeChat::Reply{200, FakeChat::Answer("# Again\n\n" + FakeChat::SentMarkdown(req))};
  });
  fake_.hold();
  auto res = c.Post("/admin/api/llm/reprocess?id=1", cookie, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"status\":\"processing\"}\n");
  // The model is sent the fresh extraction, not the edit, and the edit stays
  // live until the answer is stored.
  ASSERT_TRUE(fake_.waitForRequests(2));
  EXPECT_EQ(FakeChat::SentMarkdown(fake_.requests()[1].body), generated);
  EXPECT_EQ(column(id, "custom_markdown"), "Edited [F0] [F1]");
  fake_.release();
  ASSERT_TRUE(waitFor([&] {
    return column(id, "custom_markdown") != "Edited [F0] [F1]" && llmStatus(id) == "completed";
  })) << svc_->log();
  EXPECT_EQ(column(id, "custom_markdown"), "# Again\n\n" + generated);
  EXPECT_EQ(versions(id), (std::vector<std::string>{generated, "# Again\n\n" + generated}));

  // A save while the model works wins over the pass's answer.
  fake_.hold();
  res = c.Post("/admin/api/llm/reprocess?id=1", cookie, "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(fake_.waitForRequests(3));
  svc_->sql("UPDATE pdfs SET custom_markdown = 'Saved meanwhile [F0] [F1]' WHERE id = 1;");
  fake_.release();
  ASSERT_TRUE(waitFor([&] { return llmStatus(id) == "completed"; })) << svc_->log();
  ASSERT_TRUE(waitFor([&] { return svc_->log().find("PDF 1: markdown changed during the pass") != std::string::npos; }))
      << svc_->log();
  EXPECT_EQ(column(id, "custom_markdown"), "Saved meanwhile [F0] [F1]");
  EXPECT_EQ(versions(id).size(), 2u);

  // A document whose file is gone is answered 404 and nothing starts.
  fs::remove(svc_->storedPath(id));
  res = c.Post("/admin/api/llm/reprocess?id=1", cookie, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"PDF file not found\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_EQ(column(id, "custom_markdown"), "Saved meanwhile [F0] [F1]");
}

TEST_F(LLMPass, ReprocessWithoutAKeyChangesNothing) {
  start({{"OPENAI_API_KEY", ""}});
  int64_t id = add("form.pdf");
  ASSERT_EQ(waitLLM(id), "skipped") << svc_->log();
  svc_->sql("UPDATE pdfs SET custom_markdown = 'Edited [F0] [F1]' WHERE id = 1;");
  std::string token = testutil::AddConsoleUser(*svc_, "alice", {1});
  httplib::Headers cookie = {{"Cookie", testutil::SessionCookieValue(token)}, {"Origin", svc_->origin()}};
  auto c = svc_->client();
  auto state = c.Get("/admin/api/llm", cookie);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "{\"enabled\":false}\n");

  auto res = c.Post("/admin/api/llm/reprocess?id=1", cookie, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "{\"error\":\"formatting pass is off\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(column(id, "custom_markdown"), "Edited [F0] [F1]");
  EXPECT_EQ(llmStatus(id), "skipped");
  EXPECT_TRUE(versions(id).empty());
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST_F(LLMPass, QueueBoundsRequestsAtTheModel) {
  constexpr int kDocs = 20;
  constexpr int kLimit = 3;
  fake_.setDelay(std::chrono::milliseconds(250));
  start({{"VELMAR_LLM_CONCURRENCY", std::to_string(kLimit)}});
  std::vector<int64_t> ids;
  for (int i = 0; i < kDocs; ++i) ids.push_back(add("form" + std::to_string(i) + ".pdf", "Label " + std::to_string(i)));
  ASSERT_TRUE(waitFor([&] {
    return trimNewline(svc_->sql("SELECT count(*) FROM pdfs WHERE llm_status = 'completed';")) == std::to_string(kDocs);
  })) << svc_->log();
  EXPECT_EQ(fake_.requests().size(), size_t{kDocs});
  EXPECT_LE(fake_.maxInFlight(), kLimit);
  // Queued passes still run side by side up to the bound.
  EXPECT_GE(fake_.maxInFlight(), 2);
}

}  // namespace
