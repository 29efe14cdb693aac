// Package-internal stages of the layout, shared between the source files of
// pdfcontent (and its tests). Not for use outside the package.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

// parser.cpp
struct GroupedPage {
  std::vector<TextItem> allItems;
  std::vector<BlockLines> blocks;
};
// Parses the XHTML text of pdftotext into a document (cleaned and parsed in
// place: pass it by move when it is no longer needed).
base::Result<PDFDocument> parseBBoxXHTML(std::string xhtml);
GroupedPage blocksToGroupedLines(const Page& page, int pageNum, double marginTop, double marginBottom);
std::vector<TextItem> wordsToItems(const std::vector<Word>& words, int pageNum, double pageHeight);
struct StrippedText {
  std::string text;
  int leadingUnderscores = 0;
  bool wasWide = false;
};
StrippedText stripUnderlineDecoration(const std::string& text);
bool isMostlyUnderscores(const std::string& s);

// flatten.cpp: reading order within a block
std::vector<TextItem> FlattenLines(const std::vector<ItemLine>& lines, double pageWidth, double avgFontSize);
std::vector<TextItem> assignLinePositions(const ItemLine& line, double flattenedY);

// flatten.cpp: block merging and column splitting
std::vector<BlockLines> mergeSameColumnBlocks(const std::vector<BlockLines>& blocks, double pageWidth);
bool isMultiColumnBlock(const BlockLines& bl);
std::vector<std::vector<ItemLine>> splitBlockColumns(const BlockLines& bl);

// markdown.cpp
double averageFontSize(const std::vector<TextItem>& items);
std::vector<TextItem> buildPositionIndex(const std::vector<TextItem>& flattened);
double matchFormFieldToText(double fieldOrigX, double fieldOrigY, const std::vector<TextItem>& idx,
                            double bodyFontSize);
std::vector<TextItem> mergeFormFields(std::vector<TextItem> items, double fontSize);
std::vector<TextItem> mergeByY(std::vector<TextItem> texts, std::vector<TextItem> formFFs, double fontSize);
void writeMarkdownItems(std::string& sb, const std::vector<TextItem>& items, double bodyFontSize);

}  // namespace pdfcontent
