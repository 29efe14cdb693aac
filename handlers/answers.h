// The answers a browser or a script posts to the fill endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace handlers {

struct Answer {
  int64_t ID = 0;
  std::string Value;
};

// Decodes a JSON array of {"id": integer, "value": string}. Keys match without
// regard to case; unknown keys are ignored; null leaves a zero value. An id must
// be written as an integer that fits 64 bits: 1.0, 1e2 or "1" are refused.
std::optional<std::vector<Answer>> decodeAnswers(const std::string& body);

}  // namespace handlers
