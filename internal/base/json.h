// JSON text as the service writes it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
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

// The deepest nesting of arrays and objects accepted in JSON the service reads.
inline constexpr size_t kMaxJSONDepth = 64;
inline constexpr std::string_view kJSONTooDeep = "JSON nested more than 64 levels deep";

// True when no array or object in text (JSON or not) is nested deeper than
// maxDepth. One pass, no allocation: run before parsing, so that a deeply
// nested body is refused before it costs memory.
bool JSONDepthWithin(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// One JSON value as the service reads it from a client: nested at most
// kMaxJSONDepth deep, with no byte-order mark and nothing but white space
// after the value. Nothing when the text is anything else (empty included).
std::optional<JSON> ParseJSONDocument(std::string_view text);

}  // namespace base
