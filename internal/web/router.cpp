#include <vector>

#include "base/strings.h"
#include "web/web.h"

namespace web {

std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

std::string rawQuery(const Request& r) {
  auto q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

void redirectKeepingQuery(const Request& r, Response& w, const std::string& path) {
  std::string loc = EscapePath(path);
  std::string q = rawQuery(r);
  if (!q.empty()) loc += "?" + q;
  Redirect(w, 301, loc);
}

}  // namespace

void Router::Handle(const std::string& path, HandlerFunc h) {
  exact_[path] = std::move(h);
  lanes_.erase(path);
  quick_.erase(path);
}

void Router::Handle(const std::string& path, HandlerFunc h, Lane lane) {
  Handle(path, std::move(h), [lane](const Request&) { return lane; });
}

void Router::Handle(const std::string& path, HandlerFunc h, LaneFunc lane) {
  exact_[path] = std::move(h);
  lanes_[path] = std::move(lane);
  quick_.erase(path);
}

void Router::Handle(const std::string& path, HandlerFunc h, Lane lane, QuickFunc quick) {
  Handle(path, std::move(h), lane);
  quick_[path] = std::move(quick);
}

void Router::AnswerAtOnce(const std::string& path, QuickFunc now) { atOnce_[path] = std::move(now); }

const QuickFunc* Router::AtOnceFor(const Request& r) const {
  auto it = atOnce_.find(r.path);
  if (it == atOnce_.end() || CleanPath(r.path) != r.path) return nullptr;
  return &it->second;
}

Lane Router::LaneFor(const Request& r) const {
  auto it = lanes_.find(r.path);
  // An unclean path is only redirected, which is quick.
  if (it == lanes_.end() || CleanPath(r.path) != r.path) return Lane::Default;
  return it->second(r);
}

const QuickFunc* Router::QuickFor(const Request& r) const {
  auto it = quick_.find(r.path);
  if (it == quick_.end() || CleanPath(r.path) != r.path) return nullptr;
  return &it->second;
}

void Router::LimitBodies(const std::string& prefix, BodyLimit limit) { bodyLimits_.emplace_back(prefix, limit); }

std::optional<BodyLimit> Router::BodyLimitFor(const Request& r) const {
  if (bodyLimits_.empty()) return std::nullopt;
  std::string clean = CleanPath(r.path);
  for (const auto& [prefix, limit] : bodyLimits_) {
    if (base::StartsWith(clean, prefix)) return limit;
  }
  return std::nullopt;
}

void Router::HandleTree(const std::string& prefix, HandlerFunc h) { trees_.emplace_back(prefix, std::move(h)); }

void Router::HandleDefault(HandlerFunc h) { fallback_ = std::move(h); }

void Router::Dispatch(const Request& r, Response& w) const {
  const std::string& path = r.path;
  // Unclean paths are answered with a redirect to their clean form.
  std::string clean = CleanPath(path);
  if (clean != path) {
    redirectKeepingQuery(r, w, clean);
    return;
  }
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(r, w);
    return;
  }
  for (const auto& [prefix, h] : trees_) {
    if (path.size() + 1 == prefix.size() && base::StartsWith(prefix, path)) {
      redirectKeepingQuery(r, w, prefix);
      return;
    }
  }
  for (const auto& [prefix, h] : trees_) {
    if (base::StartsWith(path, prefix)) {
      h(r, w);
      return;
    }
  }
  if (fallback_) {
    fallback_(r, w);
  } else {
    WriteError(w, 404, kPageNotFound);
  }
}

}  // namespace web
