// JSON text as the service writes it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

using JSON = nlohmann::ordered_json;

// Dumps compactly, never throwing on bad UTF-8 (replaced by U+FFFD), with
// '<', '>', '&', U+2028 and U+2029 escaped so the text is safe inside HTML.
std::string ToJSONText(const JSON& value);

// Applies the HTML-safe escapes to already dumped JSON text. The characters
// only occur inside strings there, so the replacement is exact.
std::string EscapeJSONForHTML(std::string_view dumped);

}  // namespace base
