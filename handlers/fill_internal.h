// The fill endpoints' reading of their request body, and the Markdown fill's
// group rule (declared here for the tests and fuzz targets).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shortcode/shortcode.h"

namespace handlers {

struct Answer {
  int64_t ID = 0;
  std::string Value;
};

// A JSON array of {"id": integer, "value": string}; nothing when malformed.
std::optional<std::vector<Answer>> decodeAnswers(const std::string& body);
// "multiline", "radio_group", "checkbox_group" or "" for the members of one group.
std::string fillGroupType(const std::vector<int64_t>& members, const std::map<int64_t, shortcode::Field>& byIdx);

}  // namespace handlers
