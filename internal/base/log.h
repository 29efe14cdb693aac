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
// standard error: for the many lines of the access log. The writer gathers
// lines for a moment and writes them with one system call. At most
// kLaterLines lines or kLaterBytes bytes wait at once; beyond that lines are
// dropped, and a later line says how many.
inline constexpr size_t kLaterLines = 65536;
inline constexpr size_t kLaterBytes = size_t{16} << 20;
void LogLater(std::string_view message);
// LogLater of a formatted message, formatted into the calling thread's own
// buffer: no allocation per line once the buffer has grown.
void VLogLater(fmt::string_view f, fmt::format_args args);
template <typename... Args>
void LogLaterf(fmt::format_string<Args...> f, const Args&... args) {
  VLogLater(f, fmt::make_format_args(args...));
}
// Writes every line handed to LogLater so far (waiting at most timeoutMs).
void FlushLog(int timeoutMs = 2000);

// The prefix of a log line for the given local time, e.g. "2025/03/01 09:30:00 ".
std::string LogPrefix();

// Text from a request for a log line: formatted with control characters
// (bytes below 0x20 and 0x7f) as %XX, so that it stays on one line.
struct Printable {
  std::string_view text;
};

}  // namespace base

template <>
struct fmt::formatter<base::Printable> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const base::Printable& p, FormatContext& ctx) const {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    auto out = ctx.out();
    std::string_view s = p.text;
    size_t run = 0;  // start of the printable run not yet written
    for (size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != 0x7f) continue;
      out = fmt::format_to(out, "{}%{}{}", s.substr(run, i - run), hex[c >> 4], hex[c & 15]);
      run = i + 1;
    }
    return fmt::format_to(out, "{}", s.substr(run));
  }
};
