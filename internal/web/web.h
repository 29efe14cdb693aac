// HTTP plumbing: the router with exact paths, subtrees and a catch-all, the
// static file server, and the reply helpers every endpoint uses.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace web {

using Request = httplib::Request;
using Response = httplib::Response;
using HandlerFunc = std::function<void(const Request&, Response&)>;

inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kPageNotFound = "404 page not found";

// Writes value as JSON with the HTML-safe escapes and a final line feed.
void writeJSON(Response& w, int status, const base::JSON& value);
// The JSON error body: {"error": message}.
void writeJSONError(Response& w, int status, std::string_view message);
// The plain-text error reply: the message and a line feed.
void writeError(Response& w, int status, std::string_view message);

// True when the method is exactly one of the allowed ones; otherwise answers
// the plain-text 405 and returns false.
bool requireMethod(const Request& r, Response& w, std::initializer_list<std::string_view> allowed);

enum class ParamState { Missing, Invalid, Ok };
struct IntParam {
  ParamState State = ParamState::Missing;
  int64_t Value = 0;
};
// Reads an integer from the start of text: white space other than a line
// break skipped, an optional sign, decimal digits; the rest ignored.
IntParam parseIntText(std::string_view text);
// The first value of the query parameter, read by parseIntText; absent or
// empty is missing.
IntParam readIntParam(const Request& r, const std::string& name);
// The first value of a query parameter, or empty.
std::string queryParam(const Request& r, const std::string& name);

// Percent-encodes what cannot stand in the path of a URL.
std::string escapePath(std::string_view p);

// Cleans a URL path: collapses doubled slashes, resolves "." and "..", keeps
// a trailing slash. "" becomes "/".
std::string cleanPath(std::string_view p);

class Router {
 public:
  // Exact path.
  void handle(const std::string& path, HandlerFunc h);
  // Every path below prefix (which ends with '/'); the prefix without its
  // slash is redirected to it.
  void handleTree(const std::string& prefix, HandlerFunc h);
  // Everything else.
  void handleDefault(HandlerFunc h);

  void dispatch(const Request& r, Response& w) const;

 private:
  std::map<std::string, HandlerFunc> exact_;
  std::vector<std::pair<std::string, HandlerFunc>> trees_;
  HandlerFunc fallback_;
};

// Serves the files below root for a request path relative to it (the prefix
// already removed): content types, Last-Modified with If-Modified-Since,
// byte ranges, directory index pages and listings. Nothing outside root is
// ever read: ".." segments, NUL bytes and symbolic links leading out of root
// answer 404.
void serveFileTree(const Request& r, Response& w, const std::string& root, std::string_view relPath);

// Serves one file with the same semantics (used for the front-end page).
// Answers the plain 404 when the file does not exist.
void serveFile(const Request& r, Response& w, const std::string& path);

// Redirect with the given status to location.
void redirect(Response& w, int status, const std::string& location);

}  // namespace web
