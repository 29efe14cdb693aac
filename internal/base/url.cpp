#include "base/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>

namespace base {

namespace {

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
// A stand-in scheme for reading a network-path reference ("//host/path").
constexpr std::string_view kNetworkPathScheme = "http:";

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Error fail(std::string_view raw, std::string_view reason) { return Error(fmt::format("parse \"{}\": {}", raw, reason)); }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

// The authority as written: after the "//", up to the path, query or fragment.
std::string_view writtenAuthority(std::string_view raw) {
  size_t slashes = raw.find("//");
  if (slashes == std::string_view::npos) return {};
  std::string_view rest = raw.substr(slashes + 2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// What follows the host in an authority as written (":port"), user information dropped.
std::string_view afterHost(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(close + 1);
  }
  size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
}

// The parts of text as curl read it (rc: what curl_url_set said), or the
// reason it refused it.
Result<ParsedURL> partsOf(std::string_view raw, CURLU* u, CURLUcode rc, const std::string& text) {
  std::string_view authority = writtenAuthority(text);
  switch (rc) {
    case CURLUE_OK:
      break;
    case CURLUE_BAD_PORT_NUMBER:
      return std::unexpected(fail(raw, fmt::format("invalid port \"{}\" after host", afterHost(authority))));
    case CURLUE_BAD_IPV6:
      if (authority.find(']') == std::string_view::npos) return std::unexpected(fail(raw, "missing ']' in host"));
      return std::unexpected(fail(raw, "invalid IPv6 address in host"));
    default: {
      std::string reason = curl_url_strerror(rc);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return std::unexpected(fail(raw, reason));
    }
  }
  ParsedURL out;
  out.Path = part(u, CURLUPART_PATH);
  // Host and port as written: curl writes numeric IPv4 hosts in their usual
  // form, and hosts are compared with what organisations registered.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.HasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view after = afterHost(authority);
  std::string_view host = authority.substr(0, authority.size() - after.size());
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  out.Host = std::string(host);
  if (after.starts_with(':')) out.Port = std::string(after.substr(1));
  return out;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::unexpected(fail(raw, "invalid control character in URL"));
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2]))) {
      return std::unexpected(
          fail(raw, fmt::format("invalid URL escape \"{}\"", raw.substr(i, std::min<size_t>(3, raw.size() - i)))));
    }
  }
  if (raw.starts_with(':')) return std::unexpected(fail(raw, "missing protocol scheme"));

  std::string text(raw);
  URLHandle u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected(fail(raw, "out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kParseFlags);
  // A scheme starts with a letter (RFC 3986, section 3.1); curl is laxer.
  if (rc == CURLUE_BAD_SCHEME || (rc == CURLUE_BAD_SLASHES && !std::isalpha(static_cast<unsigned char>(raw[0])))) {
    // No scheme: a reference. Only one starting with "//" names a host.
    if (raw.starts_with("//")) {
      text = std::string(kNetworkPathScheme) + text;
      return partsOf(raw, u.get(), curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kParseFlags), text);
    }
    std::string_view rest = raw.substr(0, raw.find_first_of("?#"));
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(fail(raw, "first path segment in URL cannot contain colon"));
    }
    return ParsedURL{};
  }
  std::string scheme(raw.substr(0, raw.find(':')));
  // A scheme without "//" ("mailto:x"): an opaque URL, naming no host.
  if (rc == CURLUE_BAD_SLASHES) {
    ParsedURL opaque;
    opaque.Scheme = std::move(scheme);
    return opaque;
  }
  auto parsed = partsOf(raw, u.get(), rc, text);
  if (parsed) parsed->Scheme = std::move(scheme);
  return parsed;
}

std::string OriginOf(const ParsedURL& u) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  if (u.HasUserInfo || u.Host.empty()) return {};
  std::string scheme = lower(u.Scheme);
  if (scheme != "http" && scheme != "https") return {};
  std::string host = lower(u.Host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string_view defaultPort = scheme == "https" ? "443" : "80";
  if (!u.Port.empty() && u.Port != defaultPort) host += ":" + u.Port;
  return scheme + "://" + host;
}

std::string OriginOf(std::string_view url) {
  auto u = ParseURL(url);
  return u ? OriginOf(*u) : std::string();
}

}  // namespace base
