#include <climits>

#include "base/strings.h"
#include "web/web.h"

namespace web {

void WriteJSON(Response& w, int status, const base::JSON& value) {
  w.status = status;
  std::string body = base::ToJSONText(value);
  body.push_back('\n');
  w.SetContent(std::move(body), "application/json");
}

void WriteJSONError(Response& w, int status, std::string_view message) {
  base::JSON body = base::JSON::object();
  body["error"] = std::string(message);
  WriteJSON(w, status, body);
}

void WriteError(Response& w, int status, std::string_view message) {
  w.status = status;
  w.headers.erase(std::string("Content-Length"));
  w.SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  w.SetContent(std::move(body), "text/plain; charset=utf-8");
}

int StatusOf(const base::Error& err) {
  switch (err.Kind()) {
    case base::ErrorKind::NotFound:
      return 404;
    case base::ErrorKind::Invalid:
      return 400;
    case base::ErrorKind::Conflict:
      return 409;
    case base::ErrorKind::Unavailable:
      return 503;
    case base::ErrorKind::Internal:
      break;
  }
  return 500;
}

namespace {

std::string_view answerText(const base::Error& err, std::string_view internalText) {
  switch (err.Kind()) {
    case base::ErrorKind::Unavailable:
      return base::kServiceUnavailable;
    case base::ErrorKind::Internal:
      return internalText;
    default:
      return err.Message();
  }
}

}  // namespace

void WriteErrorOf(Response& w, const base::Error& err, std::string_view internalText) {
  WriteError(w, StatusOf(err), answerText(err, internalText));
  if (err.Is(base::ErrorKind::Unavailable)) w.SetHeader("Retry-After", std::string(kRetryAfterSeconds));
}

void WriteJSONErrorOf(Response& w, const base::Error& err, std::string_view internalText) {
  WriteJSONError(w, StatusOf(err), answerText(err, internalText));
  if (err.Is(base::ErrorKind::Unavailable)) w.SetHeader("Retry-After", std::string(kRetryAfterSeconds));
}

bool RequireMethod(const Request& r, Response& w, std::initializer_list<std::string_view> allowed) {
  for (auto m : allowed) {
    if (r.method == m) return true;
  }
  WriteError(w, 405, kMethodNotAllowed);
  return false;
}

IntParam ParseIntText(std::string_view text) {
  IntParam out;
  size_t i = 0;
  // Blanks before the number are skipped; a line break there is an error.
  while (i < text.size()) {
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      out.State = ParamState::Invalid;
      return out;
    }
    size_t j = i;
    char32_t r = base::DecodeRune(text, j);
    if (!base::IsSpace(r)) break;
    i = j;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') {
    out.State = ParamState::Invalid;
    return out;
  }
  // Accumulate as a negative number so that INT64_MIN reads exactly.
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    if (v < (INT64_MIN + d) / 10) {
      out.State = ParamState::Invalid;
      return out;
    }
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == INT64_MIN) {
      out.State = ParamState::Invalid;
      return out;
    }
    v = -v;
  }
  out.State = ParamState::Ok;
  out.Value = v;
  return out;
}

std::string QueryParam(const Request& r, const std::string& name) { return r.ParamValue(name, 0); }

IntParam ReadIntParam(const Request& r, const std::string& name) {
  std::string v = QueryParam(r, name);
  if (v.empty()) return {};
  return ParseIntText(v);
}

void Redirect(Response& w, int status, const std::string& location) {
  w.status = status;
  w.SetHeader("Location", location);
  w.SetContent("<a href=\"" + base::EscapeHTML(location) + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
}

}  // namespace web
