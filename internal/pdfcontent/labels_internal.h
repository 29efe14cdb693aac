// Text helpers shared by the label finder and the caption choice. Not for use outside the package.
#pragma once

#include <span>
#include <string_view>

namespace pdfcontent {

// Characters of dot leaders and fill-in lines, and arrows pointing at a box, which belong to no
// label.
inline constexpr std::string_view kLeaderASCII = "._-:*()[]";
inline constexpr std::string_view kLeaderOther[] = {"…", "–", "—", "▶", "►", "▸", "→"};

// text without leading (front) or trailing leader characters of ascii and the other ones; whole
// UTF-8 sequences only.
std::string_view trimLeaders(std::string_view text, std::string_view ascii, bool front,
                             std::span<const std::string_view> others = kLeaderOther);

// A printed line or item number standing before a caption: "7", "15a", "(4)", "12.", "b".
bool isLineNumber(std::string_view word);

}  // namespace pdfcontent
