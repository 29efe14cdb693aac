/*
 * Exercises request parsing, routing, reply writing and static file serving by calling the web
 * functions directly on in-memory requests and responses, with no socket or server. makeRequest
 * supplies most requests, and tests that need query parameters or headers add them before the
 * call. Most tests walk a table of cases and print the failing input. The static file tests share
 * a fixture that builds a small folder tree and hands each request straight to ServeFileTree,
 * bypassing the router.
 */
#include "web/web.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Without a '?', find gives npos and substr takes the whole target, so path equals target. The
// params stay empty even when the target has a query, and path is neither decoded nor normalized.
web::Request makeRequest(const std::string& method, const std::string& target) {
  web::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  return r;
}

// Leading spaces and tabs are skipped, but a carriage return or newline is not, and a sign must be
// followed directly by a digit. Text after the digits is ignored, so "12abc" reads as 12. A number
// one past INT64_MAX is Invalid instead of being clamped.
TEST(IntParam, ReadsLeadingInteger) {
  struct Case {
    std::string text;
    web::ParamState state;
    int64_t value;
  };
  const Case cases[] = {
      {"12", web::ParamState::Ok, 12},
      {"12abc", web::ParamState::Ok, 12},
      {"  7", web::ParamState::Ok, 7},
      {"\t+5x", web::ParamState::Ok, 5},
      {"-3", web::ParamState::Ok, -3},
      {"9223372036854775807", web::ParamState::Ok, INT64_MAX},
      {"-9223372036854775808", web::ParamState::Ok, INT64_MIN},
      {"99999999999999999999", web::ParamState::Invalid, 0},
      {"9223372036854775808", web::ParamState::Invalid, 0},
      {"abc", web::ParamState::Invalid, 0},
      {"\n12", web::ParamState::Invalid, 0},
      {" \r\n12", web::ParamState::Invalid, 0},
      {"+", web::ParamState::Invalid, 0},
      {"- 1", web::ParamState::Invalid, 0},
  };
  for (const auto& c : cases) {
    auto p = web::ParseIntText(c.text);
    EXPECT_EQ(p.State, c.state) << c.text;
    // The 0 in the Invalid rows is filler, so Value is compared only when parsing succeeded.
    if (c.state == web::ParamState::Ok) {
      EXPECT_EQ(p.Value, c.value) << c.text;
    }
  }
}

// An empty value counts as Missing, the same as an absent parameter, and not as Invalid. With a
// repeated name the first entry wins, here 4.
TEST(IntParam, EmptyValueIsMissing) {
  web::Request r = makeRequest("GET", "/x?id=");
  r.params.emplace("id", "");
  EXPECT_EQ(web::ReadIntParam(r, "id").State, web::ParamState::Missing);
  web::Request none = makeRequest("GET", "/x");
  EXPECT_EQ(web::ReadIntParam(none, "id").State, web::ParamState::Missing);
  web::Request first = makeRequest("GET", "/x?id=4&id=5");
  first.params.emplace("id", "4");
  first.params.emplace("id", "5");
  EXPECT_EQ(web::ReadIntParam(first, "id").Value, 4);
}

TEST(Router, RoutesAndRedirects) {
  web::Router router;
  std::string hit;
  // The returned handler copies name, because the parameter is gone once mark returns, but refers
  // to hit, which outlives the router's calls.
  auto mark = [&hit](std::string name) {
    return [&hit, name](const web::Request&, web::Response& w) {
      hit = name;
      w.status = 200;
    };
  };
  router.Handle("/api/pdf", mark("pdf"));
  router.Handle("/admin", mark("admin"));
  router.HandleTree("/assets/", mark("assets"));
  router.HandleTree("/static/", mark("static"));
  router.HandleDefault(mark("default"));

  struct Case {
    std::string target;
    int status;
    std::string handler;   // when status is 200
    std::string location;  // when status is 301
  };
  // Exact routes do not match with a trailing slash, so "/api/pdf/" falls to the default handler.
  // A tree asked for without its slash redirects and keeps the query: "/static?v=1" has path
  // "/static" and goes to "/static/?v=1". Paths with dot segments or doubled slashes are
  // redirected to their cleaned form before any handler runs, and ".." cannot climb above "/".
  const Case cases[] = {
      {"/api/pdf", 200, "pdf", ""},
      {"/api/pdf/", 200, "default", ""},
      {"/admin", 200, "admin", ""},
      {"/assets/app.js", 200, "assets", ""},
      {"/static/x/y.css", 200, "static", ""},
      {"/", 200, "default", ""},
      {"/assets", 301, "", "/assets/"},
      {"/static?v=1", 301, "", "/static/?v=1"},
      {"/x/../static/", 301, "", "/static/"},
      {"/api//pdf", 301, "", "/api/pdf"},
      {"/./api/pdf?id=1", 301, "", "/api/pdf?id=1"},
      {"/static/../../etc/passwd", 301, "", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    // Without this, a name left by the previous case could satisfy the check when no handler ran.
    hit.clear();
    web::Request r = makeRequest("GET", c.target);
    web::Response w;
    router.Dispatch(r, w);
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(hit, c.handler) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(w.HeaderValue("Location"), c.location) << c.target;
    }
  }
}

TEST(Requests, TargetDecoding) {
  struct Case {
    std::string text;
    bool plusAsSpace;
    std::string want;
  };
  // Malformed escapes stay as written. An escaped plus survives even when plain ones become
  // spaces, so "a%2Bb+c" gives "a+b c". The explicit length 2 keeps the leading NUL, which would
  // otherwise end the expected string at once.
  const Case cases[] = {
      {"/a%20b+c", false, "/a b+c"}, {"a%2Bb+c", true, "a+b c"}, {"%2e%2E/%2f", false, "..//"},
      {"100%", false, "100%"},       {"%zz%4", false, "%zz%4"},  {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(web::DecodeURL(c.text, c.plusAsSpace), c.want) << c.text;

  web::Request r;
  // Six pieces yield five entries, since the one with an empty name is dropped while "flag" is
  // kept without a value. Splitting comes before decoding, so the escaped '?' and '=' remain part
  // of the url value.
  web::ParseQuery("id=1&url=http%3A%2F%2Fa.b%2Fx.pdf%3Fq%3D1&id=2&flag&=skipped&name=a+b", r.params);
  EXPECT_EQ(r.ParamValue("id"), "1");
  EXPECT_EQ(r.ParamValue("id", 1), "2");
  EXPECT_EQ(r.ParamValue("url"), "http://a.b/x.pdf?q=1");
  EXPECT_TRUE(r.HasParam("flag"));
  EXPECT_EQ(r.ParamValue("name"), "a b");
  EXPECT_EQ(r.params.size(), 5u);

  r.headers.emplace("content-TYPE", "text/plain");
  EXPECT_TRUE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.HeaderValue("CONTENT-type"), "text/plain");
  EXPECT_EQ(r.HeaderValue("Content-Length"), "");

  web::Response w;
  w.SetHeader("X-Ok", "1");
  // A line break in the value would begin another header line in the reply, so the whole header is
  // left out.
  w.SetHeader("X-Bad", "1\r\nSet-Cookie: a=b");
  EXPECT_TRUE(w.HasHeader("x-ok"));
  EXPECT_FALSE(w.HasHeader("X-Bad"));
  w.SetContent("a", "text/plain");
  w.SetContent("b", "text/html");
  EXPECT_EQ(w.headers.count("Content-Type"), 1u);
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/html");
}

TEST(Router, LanesPerRouteAndRequest) {
  web::Router router;
  auto none = [](const web::Request&, web::Response&) {};
  router.Handle("/quick", none);
  router.Handle("/heavy", none, web::Lane::Heavy);
  // A route's lane may be fixed or, as here, computed from each request.
  router.Handle("/add", none, [](const web::Request& r) {
    return web::QueryParam(r, "url").empty() ? web::Lane::Default : web::Lane::Downloads;
  });
  router.HandleTree("/static/", none);
  struct Case {
    std::string target;
    web::Lane lane;
  };
  // The lane is looked up on the path as sent: "/x/../heavy" matches no route yet and gets the
  // default lane.
  const Case cases[] = {
      {"/quick", web::Lane::Default},      {"/heavy", web::Lane::Heavy},         {"/add?url=x", web::Lane::Downloads},
      {"/add?id=1", web::Lane::Default},   {"/static/a.js", web::Lane::Default}, {"/nothing", web::Lane::Default},
      {"/x/../heavy", web::Lane::Default},
  };
  for (const auto& c : cases) {
    web::Request r = makeRequest("GET", c.target);
    auto q = c.target.find('?');
    // The lane function of "/add" reads params, which makeRequest leaves empty.
    if (q != std::string::npos) web::ParseQuery(c.target.substr(q + 1), r.params);
    EXPECT_EQ(router.LaneFor(r), c.lane) << c.target;
  }
}

TEST(Replies, PlainTextErrorAndJSON) {
  web::Response w;
  web::WriteError(w, 405, web::kMethodNotAllowed);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderValue("X-Content-Type-Options"), "nosniff");

  web::Response j;
  base::JSON v = base::JSON::object();
  v["text"] = "<b>a & b</b>\u2028";
  v["list"] = base::JSON::array();
  v["none"] = nullptr;
  web::WriteJSON(j, 201, v);
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(j.body, "{\"text\":\"\\u003cb\\u003ea \\u0026 b\\u003c/b\\u003e\\u2028\",\"list\":[],\"none\":null}\n");
  EXPECT_EQ(base::JSON::parse(j.body)["text"], "<b>a & b</b>\u2028");
}

// The test framework constructs a new fixture for each test, so every one starts with its own
// temporary tree.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "withindex");
    testutil::WriteFile(root_ / "app.js", "console.log(1)\n");
    testutil::WriteFile(root_ / "data.bin", std::string("0123456789"));
    testutil::WriteFile(root_ / "sub" / "a.txt", "a");
    testutil::WriteFile(root_ / "sub" / "javascript:alert(1)", "x");
    testutil::WriteFile(root_ / "withindex" / "index.html", "<html>index</html>");
    // This file lies beside root_, not under it, and the link inside root_ points to it, giving a
    // path that looks internal but resolves outside.
    testutil::WriteFile(dir_.path() / "secret.txt", "secret");
    fs::create_symlink(dir_.path() / "secret.txt", root_ / "link.txt");
  }

  // rel reaches ServeFileTree exactly as given, with no decoding or path cleaning on the way.
  web::Response get(const std::string& rel, const std::map<std::string, std::string>& headers = {}) {
    web::Request r = makeRequest("GET", "/static/" + rel);
    for (const auto& [k, v] : headers) r.headers.emplace(k, v);
    web::Response w;
    web::ServeFileTree(r, w, root_.string(), rel);
    return w;
  }

  testutil::TempDir dir_;
  fs::path root_;
};

TEST_F(StaticFiles, ServesFilesWithTypeAndDate) {
  auto w = get("app.js");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "console.log(1)\n");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/javascript; charset=utf-8");
  std::string lm = w.HeaderValue("Last-Modified");
  ASSERT_FALSE(lm.empty());
  // HTTP dates hold whole seconds, so sending the date back must match even if the file's time has
  // a fraction.
  EXPECT_EQ(get("app.js", {{"If-Modified-Since", lm}}).status, 304);
  EXPECT_EQ(get("app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
}

// Each byte of data.bin is the digit of its own offset, so a body shows which bytes were sent.
// Both ends are inclusive: 2-4 gives "234", while -3 means the last three bytes. A start of 20
// lies past the 10 bytes and gives 416.
TEST_F(StaticFiles, ByteRanges) {
  auto one = get("data.bin", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(one.HeaderValue("Content-Range"), "bytes 2-4/10");
  auto suffix = get("data.bin", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.body, "789");
  auto multi = get("data.bin", {{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.HeaderValue("Content-Type").find("multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\n\r\n01"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 8-9/10\r\n\r\n89"), std::string::npos);
  EXPECT_EQ(get("data.bin", {{"Range", "bytes=20-"}}).status, 416);
}

TEST_F(StaticFiles, DirectoriesIndexAndListing) {
  auto index = get("withindex/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>index</html>");
  auto listing = get("sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"./a.txt\">a.txt</a>"), std::string::npos);
  // A name that reads as a scheme stays a relative link.
  EXPECT_NE(listing.body.find("<a href=\"./javascript:alert(1)\">javascript:alert(1)</a>"), std::string::npos);
  EXPECT_EQ(listing.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  // The slash matters because listing links are relative: from "/static/sub" the link "./a.txt"
  // would resolve to "/static/a.txt".
  auto noSlash = get("sub");
  EXPECT_EQ(noSlash.status, 301);
  EXPECT_EQ(noSlash.HeaderValue("Location"), "sub/");
}

// Paths that leave the root, directly or through a link, get the same status and body as a missing
// file. The length 11 keeps the NUL inside the name, where a C string would stop at "app.js", an
// existing file.
TEST_F(StaticFiles, NeverLeavesTheRoot) {
  for (const std::string& rel :
       std::vector<std::string>{"../secret.txt", "sub/../../secret.txt", "link.txt", "missing.txt",
                                std::string("app.js\0.txt", 11), "..%2fsecret.txt"}) {
    auto w = get(rel);
    EXPECT_EQ(w.status, 404) << rel;
    EXPECT_EQ(w.body, "404 page not found\n") << rel;
  }
}

}  // namespace
