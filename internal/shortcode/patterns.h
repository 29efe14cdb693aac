// The patterns shared by the shortcode parser and the form renderer, and the
// way both walk their matches.
#pragma once

#include <re2/re2.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace shortcode {

// Latin-1 makes every pattern work on bytes: the classes are ASCII or negated,
// so valid UTF-8 matches as it would by code point, and a stray invalid byte is
// simply one more character instead of a match breaker.
inline RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The placeholder "[F%d]": group 1 is the index.
const RE2& LegacyMarkerRe();

// Calls fn(groups) for every non-overlapping match, left to right. None of the
// patterns can match the empty text, so each search starts at the last end.
template <size_t N, typename Fn>
void ForEachMatch(const RE2& re, std::string_view text, Fn fn) {
  re2::StringPiece pieces[N + 1];
  std::string_view groups[N + 1];
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, pieces, N + 1)) {
    for (size_t i = 0; i <= N; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
    fn(static_cast<const std::string_view*>(groups));
    pos = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
  }
}

// A decimal integer that is the whole text (optional '-'), within 64 bits.
inline std::optional<int64_t> ParseDigits(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace shortcode
