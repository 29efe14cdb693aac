// The one logger: standard error, "2025/03/01 09:30:00 message", local time.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Writes one line; a line feed is added when the message lacks one.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Hands the line to a background writer, so that the caller never waits for
// standard error: for the many lines of the access log. At most
// kLaterLines wait at once; beyond that lines are dropped, and a later line
// says how many.
inline constexpr size_t kLaterLines = 65536;
void LogLater(std::string_view message);
// Writes every line handed to LogLater so far (waiting at most timeoutMs).
void FlushLog(int timeoutMs = 2000);

// The prefix of a log line for the given local time, e.g. "2025/03/01 09:30:00 ".
std::string LogPrefix();

}  // namespace base
