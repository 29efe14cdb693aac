#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/children.h"
#include "base/error.h"
#include "base/foreign.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_pool.h"
#include "base/url.h"
#include "config/env.h"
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
      {nullptr, 1, 7},
      {"", 1, 7},
      {"42", 1, 42},
      {"0", 0, 0},
      {"0", 1, 7},
      {"-3", 1, 7},
      {"12x", 1, 7},
      {" 12", 1, 7},
      {"+12", 1, 7},
      {"1e3", 1, 7},
      {"99999999999999999999", 1, 7},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(kName, c.value, 1);
    } else {
      unsetenv(kName);
    }
    EXPECT_EQ(config::EnvInt(kName, 7, c.min), c.want) << (c.value ? c.value : "(unset)") << " min " << c.min;
  }
  setenv(kName, "70000", 1);
  EXPECT_EQ(config::LookupEnvInt(kName, 1, 65535).error().Message(), "invalid VELMAR_TEST_INT_SETTING=\"70000\"");
  unsetenv(kName);
}

TEST(JSON, DocumentIsOneValueWithinTheNestingBound) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,2]})", true},
      {" 1 \n", true},
      {"null", true},
      {nested(base::kMaxJSONDepth), true},
      {nested(base::kMaxJSONDepth + 1), false},
      {"", false},
      {"{} {}", false},
      {"1 x", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"a\":", false},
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

// Shares take turns: a share's newest waiting task gives way to a share with
// fewer waiting when the queue is full, and the next worker takes the share
// served longest ago.
TEST(TaskPool, SharesTakeTurnsAndAFullQueuePushesOutTheLargestShare) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::mutex mu;
  std::vector<std::string> order, dropped;
  {
    base::TaskPool pool({.threads = 1, .queue = 3});
    ASSERT_TRUE(pool.Submit("a", [&] {
      started.set_value();
      released.wait();
    }));
    started.get_future().wait();
    auto task = [&](std::string name) {
      return [&, name] {
        std::lock_guard lock(mu);
        order.push_back(name);
      };
    };
    auto drop = [&](std::string name) {
      return [&, name] {
        std::lock_guard lock(mu);
        dropped.push_back(name);
      };
    };
    for (const char* name : {"a1", "a2", "a3"}) EXPECT_TRUE(pool.Submit("a", task(name), drop(name))) << name;
    // Full: the largest share refuses its own next task, and gives way to others.
    EXPECT_FALSE(pool.Submit("a", task("a4"), drop("a4")));
    EXPECT_TRUE(pool.Submit("b", task("b1"), drop("b1")));
    EXPECT_TRUE(pool.Submit("c", task("c1"), drop("c1")));
    // Now a holds one, b and c one each: nobody holds more than c, which is refused.
    EXPECT_FALSE(pool.Submit("c", task("c2"), drop("c2")));
    release.set_value();
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu);
        if (order.size() == 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"a3", "a2"}));
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "c1", "a1"}));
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

TEST(URL, OneOriginHasOneName) {
  struct Case {
    std::string url, origin;
  };
  for (const auto& c : std::vector<Case>{
           {"http://Example.ORG/form.pdf", "http://example.org"},
           {"http://example.org:80/a", "http://example.org"},
           {"https://example.org:443", "https://example.org"},
           {"https://example.org:8443/x?y", "https://example.org:8443"},
           {"http://example.org:443/", "http://example.org:443"},
           {"http://[::1]:8080/static/a.pdf", "http://[::1]:8080"},
           {"HTTP://[::1]/", "http://[::1]"},
           {"ftp://example.org/a", ""},
           {"http://user:pw@example.org/", ""},
           {"/relative/path", ""},
           {"not a url", ""},
       }) {
    EXPECT_EQ(base::OriginOf(std::string_view(c.url)), c.origin) << c.url;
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

TEST(Errors, KindIsKeptThroughWrapping) {
  base::Result<int> missing = base::NotFound("pdf not found: 7");
  base::Error wrapped("reading the view", base::Error("querying pdf", missing.error()));
  EXPECT_EQ(wrapped.Kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(wrapped.Message(), "reading the view: querying pdf: pdf not found: 7");
  EXPECT_EQ(base::Error("plain").Kind(), base::ErrorKind::Internal);
  base::Result<int> out = base::Unavailable("database is locked");
  EXPECT_TRUE(base::Error("saving", out.error()).Is(base::ErrorKind::Unavailable));
}

TEST(JSONText, EscapesHTMLCharactersAndSurvivesBadUTF8) {
  base::JSON v = {{"t", "<a href='x'>&</a>\u2029"}, {"bad", std::string("x\xff")}};
  std::string text = base::ToJSONText(v);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find("\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\\u2029"), std::string::npos);
  EXPECT_EQ(base::JSON::parse(text)["t"], "<a href='x'>&</a>\u2029");
}

TEST(Log, PrintableKeepsRequestTextOnOneLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/pdf", "/api/pdf"},
      {"", ""},
      {"a\r\nb", "a%0D%0Ab"},
      {std::string_view("\0\x1f\x7f", 3), "%00%1F%7F"},
      {"/caf\xC3\xA9 x%41", "/caf\xC3\xA9 x%41"},  // other bytes and percent signs pass as they are
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fmt::format("{}", base::Printable{in}), want) << in;
}

// With standard error stuck, the lines beyond the writer's bound are dropped and
// counted; once it drains, every line handed over is either written whole, in
// the order of its thread, or counted in a "dropped" line.
TEST(Log, LinesWaitingAreBoundedAndNeverInterleaved) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  close(p[1]);

  constexpr int kThreads = 3;
  constexpr int kPerThread = static_cast<int>(base::kLaterLines);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) base::LogLaterf("t{} {}", t, i);
    });
  }
  for (auto& w : writers) w.join();
  // Read while lines written at once wait for the same standard error.
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  std::thread synchronous([] {
    for (int i = 0; i < 50; ++i) base::LogLine(fmt::format("direct {}", i));
  });
  synchronous.join();
  base::FlushLog(60000);
  // Once the waiting lines are written, new ones are taken again.
  base::LogLater("after");
  base::FlushLog(60000);
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(p[0]);

  auto prefixed = [](std::string_view l) {
    if (l.size() < 20) return false;
    for (size_t i = 0; i < 20; ++i) {
      char want = std::string_view("0000/00/00 00:00:00 ")[i];
      if (want == '0' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != want) return false;
    }
    return true;
  };
  auto number = [](std::string_view s) {
    int64_t n = -1;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && end == s.data() + s.size() ? n : -1;
  };
  std::vector<int64_t> last(kThreads, -1);
  int64_t written = 0, dropped = 0, direct = 0, after = 0;
  constexpr std::string_view kDropped = " log lines dropped: writer behind";
  std::string_view rest(out);
  ASSERT_TRUE(rest.empty() || rest.back() == '\n');
  while (!rest.empty()) {
    std::string_view l = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(l.size() + 1);
    ASSERT_TRUE(prefixed(l)) << l;
    l.remove_prefix(20);
    if (l.size() > kDropped.size() && l.substr(l.size() - kDropped.size()) == kDropped) {
      int64_t n = number(l.substr(0, l.size() - kDropped.size()));
      ASSERT_GT(n, 0) << l;
      dropped += n;
    } else if (l == "after") {
      EXPECT_TRUE(rest.empty()) << "more after the last line: " << rest;
      ++after;
    } else if (l.substr(0, 7) == "direct ") {
      ASSERT_EQ(number(l.substr(7)), direct++) << l;
    } else {
      ASSERT_TRUE(l.size() > 3 && l[0] == 't' && l[2] == ' ') << l;
      int t = l[1] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << l;
      int64_t i = number(l.substr(3));
      ASSERT_GT(i, last[t]) << l;
      last[t] = i;
      ++written;
    }
  }
  EXPECT_EQ(direct, 50);
  EXPECT_EQ(after, 1);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, int64_t{kThreads} * kPerThread);
}

TEST(Children, StartCleanInTheirOwnGroup) {
  // What a server thread looks like: signals blocked, SIGPIPE ignored, a
  // descriptor open without close-on-exec.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(devNull, 100), 100);  // dup2 drops close-on-exec
  ::close(devNull);

  base::ChildRun status = base::RunChild({.Argv = {"cat", "/proc/self/status"}, .TimeoutSeconds = 10});
  base::ChildRun stat = base::RunChild({.Argv = {"cat", "/proc/self/stat"}, .TimeoutSeconds = 10});
  // Standard input from memory, too, leaves only the three standard descriptors.
  base::ChildRun fds = base::RunChild({.Argv = {"ls", "/proc/self/fd"}, .Stdin = "x", .TimeoutSeconds = 10});
  ::close(100);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status.Outcome && stat.Outcome && fds.Outcome);
  EXPECT_NE(status.Stdout.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status.Stdout;
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored; no
  // ordinary signal may be.
  size_t at = status.Stdout.find("\nSigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  uint64_t ignored = std::stoull(status.Stdout.substr(at + 9, 16), nullptr, 16);
  EXPECT_EQ(ignored & ((uint64_t{1} << 31) - 1), 0u) << status.Stdout.substr(at, 26);
  // ls itself holds 3, the folder it lists.
  EXPECT_EQ(fds.Stdout, "0\n1\n2\n3\n");
  // /proc/self/stat: pid (comm) state ppid pgrp ...
  std::vector<std::string> f = base::Split(stat.Stdout.substr(stat.Stdout.rfind(')') + 2), ' ');
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[2], stat.Stdout.substr(0, stat.Stdout.find(' '))) << "not the leader of its own group";
}

TEST(Children, RunToCompletion) {
  struct Case {
    const char* name;
    base::ChildOptions options;
    std::string wantError;  // empty: the run succeeds
    int wantExit;
    // nullopt: not compared (the part kept of output over the bound depends on timing)
    std::optional<std::string> wantStdout;
    std::optional<std::string> wantStderr;
  };
  const std::string binary("in\0out\xff", 7);
  const std::string large(3 << 20, 'x');  // more than a pipe holds
  const Case cases[] = {
      {"exit status", {.Argv = {"sh", "-c", "exit 3"}}, "exit status 3", 3, "", ""},
      {"both streams apart", {.Argv = {"sh", "-c", "printf out; printf err >&2"}}, "", 0, "out", "err"},
      {"failure keeps output", {.Argv = {"sh", "-c", "echo half; exit 1"}}, "exit status 1", 1, "half\n", ""},
      {"standard input", {.Argv = {"cat"}, .Stdin = binary}, "", 0, binary, ""},
      {"large standard input", {.Argv = {"wc", "-c"}, .Stdin = large}, "", 0, "3145728\n", ""},
      {"no standard input", {.Argv = {"cat"}}, "", 0, "", ""},
      {"working directory", {.Argv = {"pwd"}, .Dir = "/"}, "", 0, "/\n", ""},
      {"environment",
       {.Argv = {"sh", "-c", "echo \"$VELMAR_A:$HOME\""}, .Env = std::vector<std::string>{"VELMAR_A=1"}},
       "",
       0,
       "1:\n",
       ""},
      {"output bound",
       {.Argv = {"yes", "velmar"}, .MaxOutputBytes = 100000},
       "output exceeds 100000 bytes",
       -1,
       std::nullopt,
       std::nullopt},
      {"bound counts both streams",
       {.Argv = {"sh", "-c", "printf 1234567; printf 89 >&2; exec sleep 60"}, .MaxOutputBytes = 8},
       "output exceeds 8 bytes",
       -1,
       std::nullopt,
       std::nullopt},
      {"time limit", {.Argv = {"sleep", "60"}, .TimeoutSeconds = 1}, "timed out after 1s", -1, "", ""},
      {"time limit after output closes",
       {.Argv = {"sh", "-c", "exec >&- 2>&-; exec sleep 60"}, .TimeoutSeconds = 1},
       "timed out after 1s",
       -1,
       "",
       ""},
      {"signal", {.Argv = {"sh", "-c", "kill -TERM $$"}}, "signal: Terminated", -1, "", ""},
      {"missing program",
       {.Argv = {"velmar-no-such-program"}},
       "exec: \"velmar-no-such-program\": No such file or directory",
       -1,
       "",
       ""},
      {"missing directory",
       {.Argv = {"true"}, .Dir = "/velmar-no-such-folder"},
       "exec: \"true\": No such file or directory",
       -1,
       "",
       ""},
      {"no program", {}, "exec: no program", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ChildRun run = base::RunChild(c.options);
    if (c.wantError.empty()) {
      EXPECT_TRUE(run.Outcome) << run.Outcome.error().Message();
    } else {
      ASSERT_FALSE(run.Outcome);
      EXPECT_EQ(run.Outcome.error().Message(), c.wantError);
    }
    EXPECT_EQ(run.ExitCode, c.wantExit);
    if (c.wantStdout) {
      EXPECT_EQ(run.Stdout, *c.wantStdout);
    }
    if (c.wantStderr) {
      EXPECT_EQ(run.Stderr, *c.wantStderr);
    }
    EXPECT_LE(static_cast<int64_t>(run.Stdout.size() + run.Stderr.size()), c.options.MaxOutputBytes);
    // Every child is reaped, however its run ended.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(Children, TimeLimitKillsWhatTheChildStarted) {
  base::ChildRun run = base::RunChild({.Argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .TimeoutSeconds = 1});
  ASSERT_FALSE(run.Outcome);
  EXPECT_EQ(run.Outcome.error().Message(), "timed out after 1s");
  pid_t sleeper = std::stoi(run.Stdout);
  bool dead = false;
  for (int i = 0; i < 100 && !dead; ++i) {
    dead = testutil::ProcessDead(sleeper);
    if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!dead) kill(sleeper, SIGKILL);
  EXPECT_TRUE(dead);
}

TEST(Children, FinishedLaterWithOutputSeenAsItArrives) {
  base::StartedChild child =
      base::StartChild({.Argv = {"sh", "-c", "printf one; sleep 0.2; printf two"}, .TimeoutSeconds = 10});
  std::vector<std::string> seen;
  base::ChildRun run = base::FinishChild(child, [&](std::string_view sofar) { seen.emplace_back(sofar); });
  ASSERT_TRUE(run.Outcome);
  EXPECT_EQ(run.Stdout, "onetwo");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "onetwo");
  EXPECT_TRUE(
      std::is_sorted(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); }));
}

TEST(Children, OneNeverCollectedIsKilledAndReaped) {
  { base::StartedChild child = base::StartChild({.Argv = {"sleep", "60"}, .TimeoutSeconds = 60}); }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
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

namespace {

// Outside text stays in the full message and out of the public one.
TEST(Foreign, PublicTextKeepsOnlyTheServicesOwnWords) {
  base::Error tool("extracting text", base::Error("pdftotext", base::Foreign("exit status 99: Syntax Error")));
  EXPECT_EQ(tool.Message(), "extracting text: pdftotext: exit status 99: Syntax Error");
  EXPECT_EQ(base::PublicText(tool), "extracting text: pdftotext");
  base::Error own("getting form fields array", base::Error("no AcroForm in PDF catalog"));
  EXPECT_EQ(base::PublicText(own), own.Message());
  EXPECT_EQ(base::PublicText(base::Foreign("qpdf: bad xref")), "failed");
  EXPECT_EQ(base::PublicText(base::Error("plain")), "plain");
}

}  // namespace

namespace {

// A child's address space is bounded when asked (0: not at all): past the bound its allocations fail.
TEST(Children, MemoryIsBoundedPerChild) {
  const struct {
    int64_t maxMemory;
    bool ok;
  } cases[] = {{int64_t{128} << 20, false}, {int64_t{1} << 30, true}, {0, true}};
  for (const auto& c : cases) {
    auto run = base::RunChild({.Argv = {"python3", "-c", "bytearray(300 << 20)"}, .MaxMemoryBytes = c.maxMemory});
    EXPECT_EQ(run.Outcome.has_value(), c.ok) << c.maxMemory << ": " << run.Stderr;
    if (!c.ok) {
      EXPECT_NE(run.Stderr.find("MemoryError"), std::string::npos) << run.Stderr;
    }
  }
}

}  // namespace
