// URLs, read by libcurl's URL parser: the one reader of URLs in the service.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct ParsedURL {
  std::string Scheme;  // as written; empty in a reference without one
  // As written, without user information, port and the brackets of an IPv6
  // literal; empty when the URL names no host.
  std::string Host;
  std::string Port;  // as written; empty when none is given
  std::string Path;  // without the query and the fragment
  bool HasUserInfo = false;
};

// Parses an absolute URL, or a reference without a scheme (which names a host
// only when it starts with "//"). A scheme without "//" ("mailto:x") names no
// host. The error text reads `parse "<url>": <reason>`.
Result<ParsedURL> ParseURL(std::string_view raw);

// The origin of an http or https URL as browsers write it, so that one origin has one name:
// "scheme://host[:port]" in lower case, an IPv6 host in brackets, the scheme's default port left
// out. Empty for any other scheme, a URL without a host or one with user information.
std::string OriginOf(const ParsedURL& u);
// The same of a URL's text; empty when it does not parse.
std::string OriginOf(std::string_view url);

}  // namespace base
