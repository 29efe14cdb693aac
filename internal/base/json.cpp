#include "base/json.h"

namespace base {

std::string EscapeJSONForHTML(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' && (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
          out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ToJSONText(const JSON& value) {
  return EscapeJSONForHTML(value.dump(-1, ' ', false, JSON::error_handler_t::replace));
}

bool JSONDepthWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<JSON> ParseJSONDocument(std::string_view text) {
  // The parser would skip a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!JSONDepthWithin(text)) return std::nullopt;
  JSON doc = JSON::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace base
