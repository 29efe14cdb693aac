/*
 * Reads single environment variables as integers or text; EnvInt builds on LookupEnvInt and turns
 * its error into a logged fallback.
 */
#include "config/env.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"

namespace config {

base::Result<std::optional<int64_t>> LookupEnvInt(std::string_view name, int64_t min, int64_t max) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string_view s(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that does not fit, so the end check refuses `10s`; a
  // number too large for int64_t sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || n < min || n > max) {
    return base::Failf("invalid {}={:?}", name, s);
  }
  return n;
}

int64_t EnvInt(std::string_view name, int64_t fallback, int64_t min, int64_t max) {
  auto v = LookupEnvInt(name, min, max);
  if (!v) {
    base::Logf("ignoring {}, using {}", v.error(), fallback);
    return fallback;
  }
  return v->value_or(fallback);
}

std::string EnvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace config
