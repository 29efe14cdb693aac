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

}  // namespace htmlform
