#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task_pool.h"
#include "base/url.h"
#include "support/testutil.h"

namespace {

TEST(Env, IntSettingsFallBackOnBadValues) {
  constexpr const char* kName = "VELMAR_TEST_INT_SETTING";
  struct Case {
    const char* value;  // nullptr: unset
    int64_t min;
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, 1, 7}, {"", 1, 7},     {"42", 1, 42},    {"0", 0, 0},    {"0", 1, 7},     {"-3", 1, 7},
      {"12x", 1, 7},   {" 12", 1, 7},  {"+12", 1, 7},    {"1e3", 1, 7},  {"99999999999999999999", 1, 7},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(kName, c.value, 1);
    } else {
      unsetenv(kName);
    }
    EXPECT_EQ(base::EnvInt(kName, 7, c.min), c.want) << (c.value ? c.value : "(unset)") << " min " << c.min;
  }
  setenv(kName, "70000", 1);
  EXPECT_EQ(base::LookupEnvInt(kName, 1, 65535).error().Message(), "invalid VELMAR_TEST_INT_SETTING=\"70000\"");
  unsetenv(kName);
}

TEST(JSON, DocumentIsOneValueWithinTheNestingBound) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,2]})", true},  {" 1 \n", true},         {"null", true},
      {nested(base::kMaxJSONDepth), true},   {nested(base::kMaxJSONDepth + 1), false},
      {"", false},              {"{} {}", false},          {"1 x", false},
      {"\xEF\xBB\xBF{}", false}, {"{\"a\":", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(base::ParseJSONDocument(text).has_value(), ok) << text;
}

TEST(TaskPool, OnDemandRunsEveryTaskWithinItsBound) {
  base::TaskPool pool({.threads = 2, .onDemand = true});
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, done = 0;
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_TRUE(pool.Submit([&, i] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      --running;
      ++done;
      cv.notify_all();
      // A task that throws takes neither its worker nor the pool down.
      if (i % 3 == 0) throw std::runtime_error("boom");
    }));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kTasks; }));
  EXPECT_LE(most, 2);
}

TEST(TaskPool, BoundedQueueRefusesWhenFull) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  {
    base::TaskPool pool({.threads = 1, .queue = 1});
    ASSERT_TRUE(pool.Submit([&] {
      started.set_value();
      released.wait();
    }));
    started.get_future().wait();
    // The one worker is busy: one task may wait, the next is refused.
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));
    EXPECT_FALSE(pool.Submit([&] { ++ran; }));
    release.set_value();
    for (int i = 0; i < 2000 && ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ran, 1);
}

TEST(TaskPool, StopRunsOrDropsWhatIsQueued) {
  for (bool drain : {true, false}) {
    std::atomic<int> ran{0};
    std::promise<void> started;
    std::atomic<bool> release{false};
    std::thread releaser;
    {
      base::TaskPool pool({.threads = 1, .drainOnStop = drain});
      pool.Submit([&] {
        started.set_value();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      for (int i = 0; i < 3; ++i) pool.Submit([&] { ++ran; });
      started.get_future().wait();
      // Let the running task end only once the pool is being destroyed.
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release = true;
      });
    }
    releaser.join();
    EXPECT_EQ(ran, drain ? 3 : 0) << "drain " << drain;
  }
}

TEST(URL, PartsAsWritten) {
  struct Case {
    std::string raw;
    std::string scheme, host, port, path;
    bool userInfo = false;
  };
  const Case cases[] = {
      {"http://example.com/forms/a.pdf?x=1#top", "http", "example.com", "", "/forms/a.pdf"},
      // Hosts are compared with what organisations registered: never rewritten.
      {"HTTP://Example.COM:8080/A", "HTTP", "Example.COM", "8080", "/A"},
      {"http://127.0.0.01/form.pdf", "http", "127.0.0.01", "", "/form.pdf"},
      {"https://[::1]:8443/p", "https", "::1", "8443", "/p"},
      {"http://user:pw@host.example/p", "http", "host.example", "", "/p", true},
      {"//host.example/p", "", "host.example", "", "/p"},
      {"form", "", "", "", ""},
      {"mailto:someone@example.com", "mailto", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = base::ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->Host, c.host) << c.raw;
    EXPECT_EQ(u->Port, c.port) << c.raw;
    EXPECT_EQ(u->Path, c.path) << c.raw;
    EXPECT_EQ(u->HasUserInfo, c.userInfo) << c.raw;
  }
}

TEST(URL, RefusalsSayWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://a\x01.com/", "parse \"http://a\x01.com/\": invalid control character in URL"},
      {"http://127.0.0.1:80%zz/", "parse \"http://127.0.0.1:80%zz/\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://h:ab/", "parse \"http://h:ab/\": invalid port \":ab\" after host"},
      {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [raw, want] : cases) {
    auto u = base::ParseURL(raw);
    ASSERT_FALSE(u) << raw;
    EXPECT_EQ(u.error().Message(), want);
  }
}

TEST(Strings, TrimSpaceIsUnicodeAware) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},  {"\u00a0\u3000x\u2028", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xc2", "\xc2"},        // a truncated sequence is kept
      {" \u2009 ", ""},       {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::TrimSpace(in), want) << in;
}

TEST(Strings, CapTextCutsAtACharacterBoundary) {
  EXPECT_EQ(base::CapText("short", 5), "short");
  EXPECT_EQ(base::CapText("abcdef", 4), "abcd... (6 bytes in all)");
  // "é" is two bytes: a cut inside it keeps the whole character out.
  EXPECT_EQ(base::CapText("abc\xC3\xA9z", 4), "abc... (6 bytes in all)");
  std::string big(10 << 20, 'x');
  EXPECT_LE(base::CapText(big).size(), base::kMaxQuotedBytes + 32);
}

TEST(Strings, RunesCountCodePointsAndBadBytes) {
  EXPECT_EQ(base::RuneCount("abc"), 3u);
  EXPECT_EQ(base::RuneCount("é日本"), 3u);
  EXPECT_EQ(base::RuneCount("a\xff\xfe"), 3u);
  EXPECT_EQ(base::FromRunes(base::ToRunes("Ünïcode 😀")), "Ünïcode 😀");
}

// The one UTF-8 decoder: each malformed byte becomes U+FFFD on its own, including the starts of
// overlong forms, surrogates and code points beyond U+10FFFF.
TEST(Strings, DecodeRuneRejectsWhatRFC3629Forbids) {
  const std::pair<std::string, std::u32string> cases[] = {
      {"a\xC3\xA9", U"a\u00e9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xEF\xBF\xBD", U"\uFFFD"},                        // the replacement character itself
      {"\xC0\x80", U"\uFFFD\uFFFD"},                      // overlong NUL
      {"\xC1\xBF", U"\uFFFD\uFFFD"},                      // overlong U+007F
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong '/'
      {"\xF0\x80\x80\xAF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong '/' in four bytes
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE6\x97", U"\uFFFD\uFFFD"},                      // cut short
      {"\x80x", U"\uFFFDx"},                              // a lone continuation byte
  };
  for (const auto& [in, want] : cases) {
    std::u32string got;
    for (size_t i = 0; i < in.size();) got.push_back(base::DecodeRune(in, i));
    EXPECT_EQ(got, want) << testing::PrintToString(in);
  }
}

TEST(Errors, WrapKeepsTheCause) {
  base::Error root("database is locked");
  base::Error wrapped("querying pdf", root);
  EXPECT_EQ(wrapped.Message(), "querying pdf: database is locked");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Root().Message(), "database is locked");
}

TEST(JSONText, EscapesHTMLCharactersAndSurvivesBadUTF8) {
  base::JSON v = {{"t", "<a href='x'>&</a>\u2029"}, {"bad", std::string("x\xff")}};
  std::string text = base::ToJSONText(v);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find("\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\\u2029"), std::string::npos);
  EXPECT_EQ(base::JSON::parse(text)["t"], "<a href='x'>&</a>\u2029");
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
  testutil::TempDir dir;
  auto nested = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(base::MakeDirs(nested.string(), 0755));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(base::MakeDirs(nested.string(), 0755));
  testutil::WriteFile(dir.path() / "file", "x");
  auto blocked = base::MakeDirs((dir.path() / "file" / "sub").string(), 0755);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("mkdir "), std::string::npos);
}

}  // namespace
