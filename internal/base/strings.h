// Small text helpers shared by every package. "Characters" are Unicode code
// points; "bytes" are bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes one UTF-8 code point at s[i], advancing i. Invalid bytes decode as
// U+FFFD and consume one byte, so every byte string has a defined length.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view r);

// Unicode white space: ASCII space, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Trims Unicode white space at both ends / at one end.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Removes any trailing run of the given ASCII characters.
std::string_view TrimRightChars(std::string_view s, std::string_view chars);
std::string_view TrimLeftChars(std::string_view s, std::string_view chars);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Replaces every occurrence of from (non-empty) with to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Escapes & < > " ' as &amp; &lt; &gt; &quot; &#39;: safe inside an attribute
// value and inside element text.
std::string EscapeHTML(std::string_view s);

// Outside text quoted in errors and logs is kept to this many bytes.
inline constexpr size_t kMaxQuotedBytes = 4096;
// s when it fits in maxBytes; else its first bytes, cut at a character
// boundary, and a note of the whole length.
std::string CapText(std::string_view s, size_t maxBytes = kMaxQuotedBytes);

}  // namespace base
