/*
 * Works out a request's client address, scheme and origin, counting forwarded headers only when
 * the peer lies in a configured proxy block. ConfigureClients fills trustedBlocks and
 * publicOrigin, which have no lock, so it must finish before requests are served. ClientAddress,
 * OverHTTPS and OwnOrigin ask FromTrustedProxy before they read a forwarded header and otherwise
 * use what the connection itself tells. FromOwnPage builds on OwnOrigin and compares it with the
 * origin in the request's own headers.
 */
#include "web/client.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"

namespace web {

namespace {

constexpr std::string_view kJSONType = "application/json";

// One address, IPv4 written as its IPv4-mapped IPv6 form so both compare alike.
std::optional<std::array<unsigned char, 16>> parseAddress(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// An address range over the 16-byte form; bits counts from the front of all 16 bytes, for IPv4
// too.
struct Block {
  std::array<unsigned char, 16> addr{};
  int bits = 128;
  bool contains(const std::array<unsigned char, 16>& a) const {
    // Whole bytes are compared first, then the leading bits of the next one. An IPv4 /20 is kept
    // as 116 bits: 14 full bytes, then 4 bits under the mask 0xf0. With 128 bits rest is 0, and
    // the return below keeps addr[16] from being read.
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(addr.data(), a.data(), full) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (addr[full] & mask) == (a[full] & mask);
  }
};

std::vector<Block> readTrustedProxies(const std::string& setting) {
  std::vector<Block> blocks;
  std::string list(setting);
  for (char& c : list) {
    if (c == ',') c = ' ';
  }
  for (const auto& item : base::Split(list, ' ')) {
    if (item.empty()) continue;
    std::string_view addr = item;
    int bits = -1;
    if (auto slash = addr.find('/'); slash != std::string_view::npos) {
      bits = std::atoi(std::string(addr.substr(slash + 1)).c_str());
      addr = addr.substr(0, slash);
    }
    auto parsed = parseAddress(addr);
    bool v4 = addr.find(':') == std::string_view::npos;
    int max = v4 ? 32 : 128;
    // A length of 0 is refused, which also drops a suffix that is not a number, since atoi gives 0
    // for it.
    if (!parsed || bits > max || bits == 0 || (bits < 0 && bits != -1)) {
      base::Logf("ignoring invalid entry {:?} of the trusted proxies", item);
      continue;
    }
    Block b;
    b.addr = *parsed;
    // IPv4 lengths move past the 96 bits of the mapped prefix, so /8 becomes 104; an entry without
    // a length matches one address exactly.
    b.bits = bits < 0 ? 128 : (v4 ? 96 + bits : bits);
    blocks.push_back(b);
  }
  return blocks;
}

// Written once at start, before any request; only read after.
std::vector<Block> trustedBlocks;
std::string publicOrigin;

const std::vector<Block>& trustedProxies() { return trustedBlocks; }

bool isTrusted(std::string_view address) {
  auto a = parseAddress(address);
  if (!a) return false;
  for (const auto& b : trustedProxies()) {
    if (b.contains(*a)) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) { return std::string(base::TrimLeftChars(base::TrimRightChars(s, " \t"), " \t")); }

// The last value of a comma-separated header list (proxies append).
std::vector<std::string> headerList(const web::Request& r, std::string_view name) {
  std::vector<std::string> out;
  // Values of a header sent on several lines join one list; empty parts are kept.
  for (auto [it, end] = r.headers.equal_range(std::string(name)); it != end; ++it) {
    for (const auto& part : base::Split(it->second, ',')) out.push_back(trim(part));
  }
  return out;
}

// "host[:port]" for scheme, without the scheme's default port.
std::string hostPort(std::string_view scheme, std::string_view authority) {
  std::string_view def = scheme == "https" ? ":443" : ":80";
  // For https "Host:443" becomes "host", while "Host:80" keeps its port, so the result compares
  // equal to an origin written without the default port.
  if (authority.ends_with(def)) authority.remove_suffix(def.size());
  return lower(authority);
}

}  // namespace

void ConfigureClients(const ClientSettings& settings) {
  trustedBlocks = readTrustedProxies(settings.TrustedProxies);
  publicOrigin = base::OriginOf(std::string_view(settings.PublicOrigin));
  if (!settings.PublicOrigin.empty() && publicOrigin.empty()) {
    base::Logf("ignoring invalid public origin {:?}", settings.PublicOrigin);
  }
}

bool FromTrustedProxy(const web::Request& r) { return isTrusted(r.remote_addr); }

bool IsTrustedProxy(std::string_view address) { return isTrusted(address); }

std::string ClientAddress(const web::Request& r) {
  if (!FromTrustedProxy(r)) return r.remote_addr;
  auto hops = headerList(r, "X-Forwarded-For");
  // Read from the end, where the nearest proxy wrote. With hops "A, B, P" and only P trusted, P is
  // passed over and B is returned; A is just what B claimed. An entry that is no address ends the
  // walk, and the peer's address is used.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!parseAddress(*it)) break;
    if (!isTrusted(*it)) return *it;
  }
  return r.remote_addr;
}

bool OverHTTPS(const web::Request& r) {
  if (!FromTrustedProxy(r)) return false;
  auto protos = headerList(r, "X-Forwarded-Proto");
  return !protos.empty() && lower(protos.back()) == "https";
}

std::string OwnOrigin(const web::Request& r) {
  // The configured origin wins over whatever the request says; a trusted X-Forwarded-Host comes
  // next, then Host.
  if (!publicOrigin.empty()) return publicOrigin;
  std::string scheme = OverHTTPS(r) ? "https" : "http";
  std::string host = r.HeaderValue("Host");
  if (FromTrustedProxy(r)) {
    if (auto hosts = headerList(r, "X-Forwarded-Host"); !hosts.empty() && !hosts.back().empty()) host = hosts.back();
  }
  if (host.empty()) return {};
  return scheme + "://" + hostPort(scheme, host);
}

bool FromOwnPage(const web::Request& r) {
  std::string type = lower(r.HeaderValue("Content-Type"));
  // Parameters are cut off, so "application/json; charset=utf-8" passes; without a semicolon find
  // gives npos and the whole value is kept.
  std::string_view media = base::TrimRightChars(std::string_view(type).substr(0, type.find(';')), " \t");
  if (media != kJSONType) return false;
  std::string own = OwnOrigin(r);
  // Without this, an unknown own origin would equal a header whose origin also comes out empty.
  if (own.empty()) return false;
  // An Origin header decides alone: when it does not match, Referer is not consulted.
  if (r.HasHeader("Origin")) return base::OriginOf(std::string_view(r.HeaderValue("Origin"))) == own;
  if (r.HasHeader("Referer")) return base::OriginOf(std::string_view(r.HeaderValue("Referer"))) == own;
  return false;
}

}  // namespace web
