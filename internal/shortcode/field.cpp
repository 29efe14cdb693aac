#include <charconv>

#include "shortcode/shortcode.h"

namespace shortcode {

namespace {

constexpr const char* kFieldTag = "field";

// An optional sign followed by decimal digits and nothing else, within the
// 64-bit range. Anything looser would let "3rd" or "" name a field.
std::optional<int64_t> parseIdx(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view num = s[0] == '+' ? digits : s;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

std::string attr(const Attrs& attrs, const char* key) {
  auto it = attrs.find(key);
  return it == attrs.end() ? std::string() : it->second;
}

}  // namespace

std::string FieldHandler::Tag() const { return kFieldTag; }

std::optional<Value> FieldHandler::Parse(const Attrs& attrs) const {
  auto idx = parseIdx(attr(attrs, "idx"));
  if (!idx) return std::nullopt;
  return Field{*idx, attr(attrs, "type"), attr(attrs, "label"), attr(attrs, "group")};
}

}  // namespace shortcode
