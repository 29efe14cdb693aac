// The steps of Render, visible to the tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "htmlform/htmlform.h"
#include "shortcode/shortcode.h"

namespace htmlform {

// A field as the renderer sees it; GroupType is "multiline", "checkbox_group",
// "radio_group" or empty.
struct Field {
  int64_t Idx = 0;
  std::string Type;
  std::string Label;
  std::string GroupName;
  std::string GroupType;

  bool operator==(const Field&) const = default;
};

// Group name -> copies of its members, in field order, each carrying the group type.
using GroupMap = std::map<std::string, std::vector<Field>>;

// One field place in the Markdown: [start, end) bytes and the index it stands for.
struct Marker {
  size_t start = 0;
  size_t end = 0;
  int64_t idx = 0;
};

// Replaces every field place with the internal placeholder "\x01FIELD_%d\x01".
// A placeholder written inside a shortcode's own text is left as it is: the
// shortcode around it is the place.
std::string replaceWithPlaceholders(std::string_view markdown, const std::map<int64_t, shortcode::Field>& fieldsByIdx);

// CommonMark to HTML with the renderer's safe defaults and HTML void elements.
std::string convertToHTML(std::string_view md);

std::vector<Field> buildHTMLFields(const std::vector<shortcode::Field>& scFields);
GroupMap buildGroupMap(const std::vector<Field>& fields);
std::string inferGroupTypeFromMembers(const std::vector<Field>& members);
void sortFieldsByIdx(std::vector<Field>& fields);

// Replaces every internal placeholder in htmlStr with its field's control.
std::string replacePlaceholders(std::string_view htmlStr, const std::vector<Field>& fields, const GroupMap& groupMap);

// Controls; label and extra must already be escaped.
std::string renderTextInput(int64_t idx, std::string_view typ, std::string_view label);
std::string renderTextarea(int64_t idx, std::string_view label);
std::string renderCheckbox(int64_t idx, std::string_view label, std::string_view extra);

std::string htmlEscapeAttr(std::string_view s);

}  // namespace htmlform
