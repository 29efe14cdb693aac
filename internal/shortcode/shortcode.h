// Field places in a document's Markdown: the placeholder "[F%d]" written by
// Markdown assembly, and the field shortcode "[field idx=3 type=email ...]"
// that a person or the formatting pass may write instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace shortcode {

// One field found in the Markdown. Idx is the field's position in the PDF's
// extraction order, the same number as in "[F%d]".
struct Field {
  int64_t Idx = 0;
  std::string Type;
  std::string Label;
  std::string Group;

  bool operator==(const Field&) const = default;
};

// Attribute key -> value of one shortcode.
using Attrs = std::map<std::string, std::string>;

// What a tag handler makes of one shortcode. Each registered tag adds its
// result type here; the field handler is the only one today.
using Value = std::variant<Field>;

// A tag handler turns the attributes of one shortcode into a value; no value
// means the shortcode is not valid for that tag.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::string Tag() const = 0;
  virtual std::optional<Value> Parse(const Attrs& attrs) const = 0;
};

// The handler of the tag "field". Stateless.
class FieldHandler : public Handler {
 public:
  std::string Tag() const override;
  std::optional<Value> Parse(const Attrs& attrs) const override;
};

// "\[([a-z]+)[^]]*]": a shortcode with its tag in group 1. Compiled once.
const re2::RE2& ShortcodesRe();

// Tag -> values its handler returned, in text order. Under "field" the
// shortcode fields come first, then the placeholders; nothing is de-duplicated.
std::map<std::string, std::vector<Value>> Parse(std::string_view markdown);

// One field place as written in the Markdown: where it starts (byte offset),
// its text, and the field it names; a field shortcode whose idx is not a
// number names none.
struct Place {
  size_t Offset = 0;
  std::string_view Text;
  std::optional<Field> F;
};
// Every placeholder and field shortcode of the Markdown, in text order.
std::vector<Place> FindPlaces(std::string_view markdown);

// The attributes of one whole shortcode as ShortcodesRe matched it, brackets
// included. Outer double quotes are removed, escapes are kept as written, and a
// repeated key keeps its last value.
Attrs ParseAttrs(std::string_view s);

// Every field of the Markdown; an empty Type takes defaultTypes[Idx] when the
// table (which may be null) has that index, else "text".
std::vector<Field> GetFieldsWithDefaults(std::string_view markdown, const std::map<int64_t, std::string>* defaultTypes);

}  // namespace shortcode
