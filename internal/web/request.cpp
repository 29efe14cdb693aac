#include <algorithm>

#include "web/web.h"

namespace web {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

template <typename Map>
std::string nthValue(const Map& m, std::string_view key, size_t id) {
  auto [first, last] = m.equal_range(key);
  for (auto it = first; it != last; ++it, --id) {
    if (id == 0) return it->second;
  }
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerASCII(x) < lowerASCII(y); });
}

bool Request::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::HeaderValue(std::string_view name, size_t id) const { return nthValue(headers, name, id); }

void Request::SetHeader(std::string_view name, std::string_view value) {
  headers.emplace(std::string(name), std::string(value));
}

bool Request::HasParam(std::string_view name) const { return params.find(name) != params.end(); }

std::string Request::ParamValue(std::string_view name, size_t id) const { return nthValue(params, name, id); }

void Request::ReleaseBody() const { std::string().swap(body); }

bool Response::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Response::HeaderValue(std::string_view name, size_t id) const { return nthValue(headers, name, id); }

void Response::SetHeader(std::string_view name, std::string_view value) {
  // A line break would let a value forge further headers or a second reply.
  if (hasLineBreak(name) || hasLineBreak(value)) return;
  headers.emplace(std::string(name), std::string(value));
}

void Response::SetContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  auto [first, last] = headers.equal_range(std::string_view("Content-Type"));
  headers.erase(first, last);
  SetHeader("Content-Type", contentType);
}

std::string DecodeURL(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

void ParseQuery(std::string_view query, Params& out) {
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(i, amp - i);
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!key.empty()) out.emplace(DecodeURL(key, true), DecodeURL(value, true));
    i = amp + 1;
  }
}

}  // namespace web
