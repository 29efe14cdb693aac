// The parts of a URL reference the intake needs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace handlers {

struct ParsedURL {
  std::string Scheme;
  std::string Host;  // without port and without the brackets of an IPv6 literal, as written
  std::string Port;
};

// Parses a URL reference; the error text reads `parse "<url>": <reason>`.
base::Result<ParsedURL> ParseURL(std::string_view raw);

}  // namespace handlers
