#include "handlers/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace handlers {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

base::Result<void> fail(std::string_view raw, const std::string& reason) {
  return base::Failf("parse \"{}\": {}", raw, reason);
}

}  // namespace

base::Result<ParsedURL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return std::unexpected(fail(raw, "net/url: invalid control character in URL").error());
    }
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) {
        std::string_view bad = raw.substr(i, std::min<size_t>(3, raw.size() - i));
        return std::unexpected(fail(raw, fmt::format("invalid URL escape \"{}\"", bad)).error());
      }
    }
  }
  ParsedURL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: letters first, up to the first ':' before any '/', '?'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return std::unexpected(fail(raw, "missing protocol scheme").error());
      u.Scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return std::unexpected(fail(raw, "missing ']' in host").error());
      }
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return std::unexpected(fail(raw, fmt::format("invalid port \"{}\" after host", after)).error());
        }
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9') {
          return std::unexpected(
              fail(raw, fmt::format("invalid port \"{}\" after host", authority.substr(colon))).error());
        }
      }
    }
    u.Host = std::string(host);
    u.Port = std::string(port);
    if (slash != std::string_view::npos) u.Path = std::string(rest.substr(2 + slash));
  } else if (!u.Scheme.empty() && rest.empty() == false && rest[0] != '/') {
    // An opaque URL such as "mailto:x": no host.
  } else if (u.Scheme.empty()) {
    // A relative reference whose first segment holds a colon is ambiguous.
    size_t slash = rest.find('/');
    std::string_view first = rest.substr(0, slash);
    if (first.find(':') != std::string_view::npos) {
      return std::unexpected(fail(raw, "first path segment in URL cannot contain colon").error());
    }
  }
  return u;
}

std::string OriginOf(const ParsedURL& u) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string scheme = lower(u.Scheme);
  std::string port = u.Port;
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return fmt::format("{}://{}:{}", scheme, lower(u.Host), port);
}

bool IsOwnAddress(const std::string& ip) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
      char v4[INET_ADDRSTRLEN] = {};
      return inet_ntop(AF_INET, &a4, v4, sizeof v4) != nullptr && IsOwnAddress(v4);
    }
  } else if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    uint32_t h = ntohl(a4.s_addr);
    if ((h >> 24) == 127 || h == 0) return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    own = ip == text;
  }
  freeifaddrs(list);
  return own;
}

std::shared_ptr<void> OriginSlots::TryTake(const std::string& origin) {
  {
    std::lock_guard lock(m_);
    int64_t& n = running_[origin];
    if (n >= perOrigin_) return nullptr;
    ++n;
  }
  // The handle points at the counter's owner only to be non-null; dropping it gives the slot back.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, origin](void*) {
    std::lock_guard lock(m_);
    if (--running_[origin] == 0) running_.erase(origin);
  });
}

}  // namespace handlers
