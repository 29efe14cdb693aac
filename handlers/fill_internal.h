// The fill endpoint's reading of its request body and its group rule, declared
// for the tests and fuzz targets. Not for use elsewhere.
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
