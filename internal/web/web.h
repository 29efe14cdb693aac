// HTTP plumbing: the router with exact paths, subtrees and a catch-all, the
// static file server, and the reply helpers every endpoint uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace web {

// Header names compare without regard to ASCII case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

// One request as the server read it. Handlers only read it.
struct Request {
  std::string method;   // the method token exactly as sent ("GET", "FOO")
  std::string target;   // the raw request target, query included
  std::string path;     // the target's path, percent-decoded and never cleaned
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;
  Params params;  // query parameters, percent-decoded, '+' read as a space
  // Mutable only so that ReleaseBody can free it early.
  mutable std::string body;
  std::string remote_addr;

  bool HasHeader(std::string_view name) const;
  // The id-th value of the header, or empty.
  std::string HeaderValue(std::string_view name, size_t id = 0) const;
  // Adds a header line (for requests built in tests).
  void SetHeader(std::string_view name, std::string_view value);
  bool HasParam(std::string_view name) const;
  // The id-th value of the query parameter, or empty.
  std::string ParamValue(std::string_view name, size_t id = 0) const;
  // Frees the body: a handler that has read what it needs from a large body lets it go before
  // the work that follows, so that the two are not held at once.
  void ReleaseBody() const;
};

// The reply a handler builds; the server adds Content-Length, Date and
// Connection. A status left at -1 is sent as 200.
struct Response {
  int status = -1;
  std::string reason;  // empty: the standard phrase of the status
  Headers headers;
  std::string body;

  bool HasHeader(std::string_view name) const;
  std::string HeaderValue(std::string_view name, size_t id = 0) const;
  // Adds a header line; a name or value holding CR or LF is dropped.
  void SetHeader(std::string_view name, std::string_view value);
  // Sets the body and replaces Content-Type.
  void SetContent(std::string body, std::string_view contentType);
};

using HandlerFunc = std::function<void(const Request&, Response&)>;

// Where a request's handler runs. The server keeps one bounded pool per lane,
// so work of one kind can only ever queue behind work of the same kind.
enum class Lane {
  Default,    // quick answers: document views, files, the console
  Heavy,      // extraction, rendering and filling: keeps a core busy for long
  Downloads,  // waits on other machines (fetching a document by URL)
  Logins,     // password checks: a bcrypt per core at most, so guessing never slows the rest
};
using LaneFunc = std::function<Lane(const Request&)>;
// A route's answer from what it holds at hand (results kept from earlier work),
// tried on the default lane before the request joins its own: true when it
// answered w, false when the request needs its lane's slow work after all.
using QuickFunc = std::function<bool(const Request&, Response&)>;

// A smaller body limit for the requests of a subtree, refused by the server
// (413) before the body is read; jsonErrors answers with the JSON error body.
struct BodyLimit {
  int64_t maxBytes = 0;
  bool jsonErrors = false;
};

// Percent-decodes s; with plusAsSpace '+' becomes ' ' (query text). Invalid
// escapes stay as they are.
std::string DecodeURL(std::string_view s, bool plusAsSpace);
// Splits "a=1&b=2" into decoded pairs; pieces with an empty name are skipped.
void ParseQuery(std::string_view query, Params& out);

inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kPageNotFound = "404 page not found";
inline constexpr std::string_view kBodyTooLarge = "request body too large";

// Writes value as JSON with the HTML-safe escapes and a final line feed.
void WriteJSON(Response& w, int status, const base::JSON& value);
// The JSON error body: {"error": message}.
void WriteJSONError(Response& w, int status, std::string_view message);
// The plain-text error reply: the message and a line feed.
void WriteError(Response& w, int status, std::string_view message);

inline constexpr std::string_view kRetryAfterSeconds = "5";
// The status that answers an error of its kind: 404 not found, 400 invalid, 409 conflict, 503
// unavailable, 500 internal. The one place where kinds become statuses.
int StatusOf(const base::Error& err);
// Answers err with its status, as the plain-text (WriteErrorOf) or JSON (WriteJSONErrorOf) error:
// its own text when it is not found, invalid or a conflict; for an outage kServiceUnavailable with
// Retry-After; for an internal fault `internalText`. Outages and faults name paths, sockets and
// tools, so their text is the log's, never the answer's.
void WriteErrorOf(Response& w, const base::Error& err, std::string_view internalText = base::kInternalError);
void WriteJSONErrorOf(Response& w, const base::Error& err, std::string_view internalText = base::kInternalError);

// True when the method is exactly one of the allowed ones; otherwise answers
// the plain-text 405 and returns false.
bool RequireMethod(const Request& r, Response& w, std::initializer_list<std::string_view> allowed);

enum class ParamState { Missing, Invalid, Ok };
struct IntParam {
  ParamState State = ParamState::Missing;
  int64_t Value = 0;
};
// Reads an integer from the start of text: white space other than a line
// break skipped, an optional sign, decimal digits; the rest ignored.
IntParam ParseIntText(std::string_view text);
// The first value of the query parameter, read by ParseIntText; absent or
// empty is missing.
IntParam ReadIntParam(const Request& r, const std::string& name);
// The first value of a query parameter, or empty.
std::string QueryParam(const Request& r, const std::string& name);

// Percent-encodes what cannot stand in the path of a URL.
std::string EscapePath(std::string_view p);

// Cleans a URL path: collapses doubled slashes, resolves "." and "..", keeps
// a trailing slash. "" becomes "/".
std::string CleanPath(std::string_view p);

class Router {
 public:
  // Exact path, run on the default lane, on the given one, or on the one the
  // function picks for each request.
  void Handle(const std::string& path, HandlerFunc h);
  void Handle(const std::string& path, HandlerFunc h, Lane lane);
  void Handle(const std::string& path, HandlerFunc h, LaneFunc lane);
  // An exact path on a slow lane whose requests quick may answer first.
  void Handle(const std::string& path, HandlerFunc h, Lane lane, QuickFunc quick);
  // A route's answer that takes no time (a lookup in memory, no file, database
  // or other lock held for long): tried on the connection's own thread before
  // the request goes to a lane; false leaves the request to its handler.
  void AnswerAtOnce(const std::string& path, QuickFunc now);
  // Every path below prefix (which ends with '/'); the prefix without its
  // slash is redirected to it.
  void HandleTree(const std::string& prefix, HandlerFunc h);
  // Everything else.
  void HandleDefault(HandlerFunc h);

  void Dispatch(const Request& r, Response& w) const;
  // The lane the request's handler runs on (trees and the catch-all: Default).
  Lane LaneFor(const Request& r) const;
  // The quick answer of the request's route, or null when it has none.
  const QuickFunc* QuickFor(const Request& r) const;
  // The at-once answer of the request's route, or null when it has none.
  const QuickFunc* AtOnceFor(const Request& r) const;
  // Bodies of requests below prefix (which ends with '/') hold at most maxBytes.
  void LimitBodies(const std::string& prefix, BodyLimit limit);
  // The limit of the request's path, if one was set.
  std::optional<BodyLimit> BodyLimitFor(const Request& r) const;

 private:
  std::map<std::string, HandlerFunc> exact_;
  std::map<std::string, LaneFunc> lanes_;
  std::map<std::string, QuickFunc> quick_;
  std::map<std::string, QuickFunc> atOnce_;
  std::vector<std::pair<std::string, HandlerFunc>> trees_;
  HandlerFunc fallback_;
  std::vector<std::pair<std::string, BodyLimit>> bodyLimits_;
};

// Serves the files below root for a request path relative to it (the prefix
// already removed): content types, Last-Modified with If-Modified-Since,
// byte ranges, directory index pages and listings. Nothing outside root is
// ever read: ".." segments, NUL bytes and symbolic links leading out of root
// answer 404.
void ServeFileTree(const Request& r, Response& w, const std::string& root, std::string_view relPath);

// Serves one file with the same semantics (used for the front-end page).
// Answers the plain 404 when the file does not exist.
void ServeFile(const Request& r, Response& w, const std::string& path);

// Redirect with the given status to location.
void Redirect(Response& w, int status, const std::string& location);

}  // namespace web
