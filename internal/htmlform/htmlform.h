// The HTML form of a document: its Markdown rendered as HTML, with every field
// place ("[F%d]" or a field shortcode) turned into a control named field_%d.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace htmlform {

// Field index -> field type read from the PDF ("text", "button", "choice", "signature").
using DefaultFieldTypes = std::map<int64_t, std::string>;

// Renders the form. defaultTypes may be null: fields without a declared type
// are then text inputs. Never fails.
std::string Render(std::string_view markdown, const DefaultFieldTypes* defaultTypes);

// The words of the first heading of the text ("# Volunteer sign-up"), as the
// form shows them: field places, emphasis marks and escapes left out. Only the
// first maxChars characters are read: a heading further down is no name for the
// document. Empty when that part holds no heading with words.
inline constexpr size_t kHeadingSearchChars = 8000;
std::string FirstHeading(std::string_view markdown, size_t maxChars = kHeadingSearchChars);

}  // namespace htmlform
