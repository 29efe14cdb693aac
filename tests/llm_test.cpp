// The chat-completions client against a fake service on loopback, the prompt
// helpers, and the formatting pass's check of the field places.
#include "llm/llm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "service/formatting.h"
#include "support/fake_chat.h"
#include "support/testutil.h"

namespace {

using testutil::FakeChat;

// Sent as the bearer token and then searched for in the error texts, so it must be a string that
// no reply or message contains by chance.
constexpr const char* kKey = "sk-test-secret-key";

using testutil::ScopedEnv;

// One reply of the fake service and what the client must make of it. With wantError and
// errorPrefix both empty the call has to succeed, so the null-content row expects an empty answer,
// not an error. The rows are filled by position, so a new member belongs at the end with a
// default.
struct ClientCase {
  const char* name;
  std::optional<std::string> model;  // VISION_MODEL; nullopt unsets it
  FakeChat::Reply reply;
  std::string want;         // the answer, when the call succeeds
  std::string wantError;    // the whole error text, when it fails
  std::string errorPrefix;  // or only its start
  // The defaults of the last two members serve the rows that leave VISION_MODEL unset or empty; a
  // row that sets a model names both.
  std::string wantModel = "gpt-4o-mini";
  const char* tokenKey = "max_tokens";
};

TEST(LLMClient, RequestAndAnswerHandling) {
  const std::string okBody = FakeChat::Answer("cleaned [F0]");
  const std::string errBody = R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})";
  const std::vector<ClientCase> cases = {
      {"default model", std::nullopt, {200, okBody}, "cleaned [F0]", "", ""},
      {"empty model name takes the default", "", {200, okBody}, "cleaned [F0]", "", ""},
      {"gpt-5 family", "gpt-5-mini", {200, okBody}, "cleaned [F0]", "", "", "gpt-5-mini", "max_completion_tokens"},
      {"exactly gpt-5", "gpt-5", {200, okBody}, "cleaned [F0]", "", "", "gpt-5", "max_completion_tokens"},
      {"gpt-4", "gpt-4", {200, okBody}, "cleaned [F0]", "", "", "gpt-4", "max_tokens"},
      {"401", std::nullopt, {401, errBody}, "", "OpenAI API error (status 401): " + errBody, ""},
      {"429", std::nullopt, {429, "slow down"}, "", "OpenAI API error (status 429): slow down", ""},
      {"error object beside choices",
       std::nullopt,
       {200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}],"error":{"message":"m","type":"t"}})"},
       "",
       "OpenAI error (t): m",
       ""},
      {"no choices", std::nullopt, {200, R"({"choices":[]})"}, "", "empty LLM response", ""},
      {"null choices", std::nullopt, {200, R"({"choices":null})"}, "", "empty LLM response", ""},
      {"body not JSON", std::nullopt, {200, "<html>oops"}, "", "", "parsing response: "},
      {"choices of the wrong kind", std::nullopt, {200, R"({"choices":"x"})"}, "", "", "parsing response: "},
      {"null content",
       std::nullopt,
       {200, R"({"choices":[{"message":{"role":"assistant","content":null},"finish_reason":"stop"}]})"},
       "",
       "",
       ""},
      // Only an answer the model ended itself is whole.
      {"cut at the length limit",
       std::nullopt,
       {200, R"({"choices":[{"message":{"role":"assistant","content":"x"},"finish_reason":"length"}]})"},
       "",
       "LLM answer incomplete (finish_reason \"length\")",
       ""},
      {"no finish_reason",
       std::nullopt,
       {200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}]})"},
       "",
       "LLM answer incomplete (finish_reason \"\")",
       ""},
  };
  // One service answers all the cases, and its list of requests grows through the loop, which is
  // why requests are counted from a starting point in each round.
  FakeChat fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be in place before NewClient, which looks for the key. The base URL ends in a slash
    // here and has none in TransportFailures; both forms have to work.
    ScopedEnv env({{"OPENAI_API_KEY", kKey}, {"VISION_MODEL", c.model}, {"OPENAI_BASE_URL", fake.baseURL() + "/"}});
    // The handler keeps a reference to an element of cases. That vector is declared before the
    // service and so outlives it.
    fake.setHandler([&c](const base::JSON&) { return c.reply; });
    size_t before = fake.requests().size();
    auto client = llm::NewClient();
    ASSERT_TRUE(client) << client.error().Message();
    // The first string is the system prompt, left empty on purpose; the Markdown follows, and the
    // last argument holds the extra instructions.
    auto got = client->FormatMarkdown(llm::Context::WithTimeout(std::chrono::seconds(30)), "", "# Form\n[F0]\n", "");

    if (c.wantError.empty() && c.errorPrefix.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      const std::string& msg = got.error().Message();
      if (!c.wantError.empty()) {
        EXPECT_EQ(msg, c.wantError);
      }
      if (!c.errorPrefix.empty()) {
        // rfind with position 0 looks only at the start, so this is a starts-with test.
        EXPECT_EQ(msg.rfind(c.errorPrefix, 0), 0u) << msg;
        // A body that cannot be read is quoted whole, so the message for the HTML row must contain
        // "(raw: <html>oops)".
        EXPECT_NE(msg.find("(raw: " + c.reply.body + ")"), std::string::npos) << msg;
      }
      // Whatever went wrong, the key must not reach an error text, since such texts may be shown
      // or logged.
      EXPECT_EQ(msg.find(kKey), std::string::npos);
    }

    auto reqs = fake.requests();
    // Exactly one request per call: a 429 or an unreadable body is reported at once and not tried
    // again.
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(r.contentType, "application/json");
    ASSERT_TRUE(r.body.is_object());
    std::vector<std::string> keys;
    // The keys are compared as a list, so their order counts too: "model" before "messages" is not
    // alphabetical and holds only while the JSON type keeps insertion order.
    for (const auto& [k, v] : r.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", c.tokenKey, "temperature"}));
    EXPECT_EQ(r.body["model"], c.wantModel);
    EXPECT_EQ(r.body[c.tokenKey], 16000);
    EXPECT_EQ(r.body["temperature"].get<double>(), 0.1);
    // The system message goes out even when the prompt is empty.
    base::JSON system = base::JSON::object({{"role", "system"}, {"content", ""}});
    // The expected text comes from the same helper the client should use; its exact wording is
    // pinned in the BuildFormatMessage test.
    base::JSON user =
        base::JSON::object({{"role", "user"}, {"content", llm::BuildFormatMessage("# Form\n[F0]\n", "")}});
    EXPECT_EQ(r.body["messages"], base::JSON::array({system, user}));
  }
}

// Cases that end without an HTTP answer. Each block sets its own environment, which ends with the
// block, so one setting does not leak into the next.
TEST(LLMClient, TransportFailures) {
  {
    // A missing key is refused when the client is made, not at the first call.
    ScopedEnv env({{"OPENAI_API_KEY", std::nullopt}});
    auto client = llm::NewClient();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), "OPENAI_API_KEY not set");
  }
  // The caller's deadline ends a slow call.
  FakeChat fake;
  // Five times the 200 ms deadline below, so that the deadline and not the answer ends the call
  // even on a slow machine.
  fake.setDelay(std::chrono::milliseconds(1000));
  {
    ScopedEnv env({{"OPENAI_API_KEY", kKey}, {"OPENAI_BASE_URL", fake.baseURL()}});
    auto client = llm::NewClient();
    ASSERT_TRUE(client);
    auto got = client->FormatMarkdown(llm::Context::WithTimeout(std::chrono::milliseconds(200)), "p", "m", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("HTTP request: ", 0), 0u) << got.error().Message();
    // A deadline already past fails before anything is sent.
    size_t sent = fake.requests().size();
    // The exact text can be compared here because the deadline is checked before any transfer; for
    // the slow call only the prefix is fixed.
    auto late = client->FormatMarkdown(llm::Context::WithTimeout(std::chrono::milliseconds(-1)), "p", "m", "");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "HTTP request: context deadline exceeded");
    EXPECT_EQ(fake.requests().size(), sent);
  }
  // Nothing listening.
  {
    // The ten seconds are only an upper bound; a loopback port without a listener normally refuses
    // the connection at once.
    ScopedEnv env({{"OPENAI_API_KEY", kKey}, {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}});
    auto client = llm::NewClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Endpoint(), "http://127.0.0.1:1/v1/chat/completions");
    auto got = client->FormatMarkdown(llm::Context::WithTimeout(std::chrono::seconds(10)), "p", "m", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("HTTP request: ", 0), 0u) << got.error().Message();
    EXPECT_EQ(got.error().Message().find(kKey), std::string::npos);
  }
  // The public service by default.
  {
    // Only the endpoint is read and no call is made, so the test never contacts the real service.
    ScopedEnv env({{"OPENAI_API_KEY", kKey}, {"OPENAI_BASE_URL", std::nullopt}});
    EXPECT_EQ(llm::NewClient()->Endpoint(), "https://api.openai.com/v1/chat/completions");
  }
}

// The whole message is compared, so any change of wording must be made here as well.
TEST(LLMPrompts, BuildFormatMessage) {
  EXPECT_EQ(llm::BuildFormatMessage("# T\n[F0]", ""),
            "Here is the markdown text from a PDF form. Clean up formatting anomalies only \u2014 return the ENTIRE "
            "document with no sections omitted. Do not summarize, rewrite, or answer the form.\n\n"
            "## Markdown to clean:\n# T\n[F0]");
  // The instruction block, markers included, appears only when there are instructions, and it
  // stands before the Markdown heading.
  EXPECT_EQ(llm::BuildFormatMessage("x", "keep tables"),
            "Here is the markdown text from a PDF form. Clean up formatting anomalies only \u2014 return the ENTIRE "
            "document with no sections omitted. Do not summarize, rewrite, or answer the form.\n\n"
            "<!-- PROMPT_INSTRUCTIONS -->\nkeep tables\n<!-- END_INSTRUCTIONS -->\n\n"
            "## Markdown to clean:\nx");
}

// Takes off a code fence that wraps the whole answer: the first line goes, and so does the closing
// fence with a line feed after it. The line feed before the closing fence stays, so "```md\n#
// Title\n[F0]\n```" gives "# Title\n[F0]\n". Text that does not start with a fence at its first
// byte, or whose fence line has no line feed, comes back unchanged.
TEST(LLMPrompts, FormatResponse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```md\n# Title\n[F0]\n```", "# Title\n[F0]\n"},
      {"```\nplain\n```\n", "plain\n"},
      {"```md\n```", ""},
      // Fences inside the answer belong to the Markdown.
      {"```md\nouter\n```py\ninner\n```\nmore\n```", "outer\n```py\ninner\n```\nmore\n"},
      {"```", "```"},
      {"````", "````"},  // longer than three bytes, but no line feed
      {"```md", "```md"},
      {" ```md\nx\n```", " ```md\nx\n```"},
      {"no fence", "no fence"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = llm::FormatResponse(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Cut answers and answers that go on after the document are refused.
  for (const std::string in :
       {"```markdown\nno closing fence", "```md\nouter\n```py\ninner", "```md\nx\n```\nand more"}) {
    // These start with a full fence line but do not end in a bare fence, so they are errors,
    // unlike the unfenced texts above, which pass through.
    auto got = llm::FormatResponse(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(),
              "LLM answer is not one whole Markdown text (its code fence is not closed at the end)");
  }
}

// The prompt is looked up relative to the working directory, so the test moves the whole process
// into a temporary one.
TEST(LLMPrompts, LoadDefaultPrompt) {
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.str().c_str()), 0);
  // Has to run before the prompts directory is made, as it wants the error for a file that is not
  // there.
  auto missing = llm::LoadDefaultPrompt("formatting");
  std::filesystem::create_directories(dir.path() / "prompts");
  // The spaces in front and the blank line at the end show that the file's text is returned
  // untrimmed.
  testutil::WriteFile(dir.path() / "prompts" / "formatting.txt", "  Be tidy.\n\n");
  auto present = llm::LoadDefaultPrompt("formatting");
  auto unknown = llm::LoadDefaultPrompt("summary");
  // The results are collected first and checked only after going back: a failing ASSERT leaves the
  // test at once and would strand later tests in a directory that is removed.
  ASSERT_EQ(chdir(old), 0);

  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "reading default prompt prompts/formatting.txt: open prompts/formatting.txt: no such file or directory");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, "  Be tidy.\n\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown prompt type: summary");
}

// Each field of the input must appear exactly once in the output, as [Fn] or as a shortcode with
// idx=n. The input holds fields 0 to 4, so an output with only 0, 2 and 4 is missing 1 and 3.
// Faults are listed in the order missing, duplicated, invented, and groups without entries are
// left out.
TEST(FormattingPass, FieldPlacesChanged) {
  const std::string in = "Name [F0]\n[field idx=1 type=email label=\"Mail\"]\n| a | [F2] |\n[F3] [F4]";
  struct Case {
    std::string out;
    // nullopt means that the places are unchanged.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"# Name [F0]\n\n[field idx=1 type=email label=\"Mail\"]\n\n| a | [F2] |\n\n[F3]\n[F4]", std::nullopt},
      // A shortcode standing for a placeholder of the same field keeps the place.
      {"[field idx=0] [F1] [F2] [F3] [F4]", std::nullopt},
      {"Name [F0] [F2] [F4]", "LLM output changed the fields: missing [F1], [F3]"},
      {"[F0] [F1] [F2] [F2] [F3] [F4] [F9]", "LLM output changed the fields: duplicated [F2]; invented [F9]"},
      {"[F1] [F2] [F3] [F4] [F4] [F5]", "LLM output changed the fields: missing [F0]; duplicated [F4]; invented [F5]"},
      {"", "LLM output changed the fields: missing [F0], [F1], [F2], [F3], [F4]"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::FieldPlacesChanged(in, c.out), c.want) << c.out;
}

// The count of 24 includes repeats ("the" and "of" occur twice each): 2 for the heading, 2 and 3
// for the captions, and 17 for the sentence. Dropping the heading loses 2 and passes; dropping
// "knowledge" as well loses 3 and is reported.
TEST(FormattingPass, WordsLost) {
  // Twenty-four words; markup, case, line breaks and field places do not count.
  const std::string in =
      "# Application form\n\nFull name: [F0]\nDate of birth: [F1]\n\nI confirm that the answers given above are "
      "true and complete to the best of my knowledge [F2]";
  struct Case {
    std::string out;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {in, std::nullopt},
      {"## APPLICATION FORM\n\n**Full name:** [field idx=0 type=text]\n\n**Date of birth:** [F1]\n\nI confirm that "
       "the answers given above are true and complete to the best of my knowledge [F2]",
       std::nullopt},
      // Two words of twenty-four may go (a header, a stray mark); three may not.
      {"Full name: [F0]\nDate of birth: [F1]\nI confirm that the answers given above are true and complete to the best "
       "of my knowledge [F2]",
       std::nullopt},
      {"Full name: [F0]\nDate of birth: [F1]\nI confirm that the answers given above are true and complete to the "
       "best of my [F2]",
       "LLM output lost 3 of the 24 words of the document"},
      {"[F0] [F1] [F2]", "LLM output lost 24 of the 24 words of the document"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::WordsLost(in, c.out), c.want) << c.out;
}

}  // namespace
