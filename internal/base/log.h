// The one logger: standard error, "2025/03/01 09:30:00 message", local time.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace base {

// Writes one line; a line feed is added when the message lacks one.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix of a log line for the given local time, e.g. "2025/03/01 09:30:00 ".
std::string LogPrefix();

}  // namespace base
