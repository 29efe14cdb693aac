// Text helpers shared by the label finder and the caption choice. Not for use outside the package.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pdfcontent/pdfcontent.h"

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

// The words of a Tesseract TSV answer as a page of the given size: its lines as read, each word's
// pixels times scale in points; words the reader is unsure of left out.
Page readOCRWords(std::string_view tsv, double scale, double width, double height);
// The words printed on one page (from 1) of the PDF, read off its image: for pages whose text is
// drawn as outlines or as a picture. width and height: the page's size as pdftotext gives it.
base::Result<Page> readPageByOCR(const std::string& pdfPath, int page, double width, double height);

}  // namespace pdfcontent
