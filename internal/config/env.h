// Integer settings read from the environment.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

// The value of an integer setting: nothing when unset or empty; an error when
// it is not written as a plain decimal integer (an optional minus, digits,
// nothing else) within [min, max].
base::Result<std::optional<int64_t>> LookupEnvInt(std::string_view name, int64_t min,
                                            int64_t max = std::numeric_limits<int64_t>::max());

// The same, with a fallback for an unset setting; a bad value is logged and
// the fallback used.
int64_t EnvInt(std::string_view name, int64_t fallback, int64_t min = 1,
               int64_t max = std::numeric_limits<int64_t>::max());

// A text setting: empty when unset.
std::string EnvText(std::string_view name);

}  // namespace config
