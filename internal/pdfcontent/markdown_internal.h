// Internals of the Markdown writer, shared with its tests. Not for use outside
// the package.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"

namespace pdfcontent {

// A format rule looks at items[i], may append to out, and returns how many
// items it consumed (0: not consumed, ask the next rule).
using FormatRule = int (*)(const std::vector<TextItem>& items, int i, std::string& out);

int lineBreakFormatRule(const std::vector<TextItem>& items, int i, std::string& out);
int removeFieldLinesFormatRule(const std::vector<TextItem>& items, int i, std::string& out);
int bulletListFormatRule(const std::vector<TextItem>& items, int i, std::string& out);
int headingFormatRule(const std::vector<TextItem>& items, int i, std::string& out);
int boldFormatRule(const std::vector<TextItem>& items, int i, std::string& out);
int inlineTextFormatRule(const std::vector<TextItem>& items, int i, std::string& out);

// The rules in the order they are tried; the last one always consumes.
extern const std::array<FormatRule, 6> FormatRules;

// "1.", "a.", "B." (one ASCII letter or digit and a full stop).
bool isOrderedListMarker(std::string_view text);
// "(1)", "(12)".
bool isParenNumber(std::string_view text);

bool isList(std::string_view text);
bool isBulletChar(std::string_view s);
// Heading level from the font size: 1, 2, or 0 for none.
int getTextItemHeading(const TextItem& item);

std::vector<TextItem> repositionBullets(const std::vector<TextItem>& items, double bodyFontSize);
std::string fixOrphanedBullets(const std::string& md);

// Moves an insertion sort may make per number before it leaves the rest to std::stable_sort.
inline constexpr size_t kInsertionMovesPerItem = 4;

// std::stable_sort of item numbers by one coordinate of their items. Numbers
// that are nearly in order already (a block's reading order when it takes one
// more field, the few items of one line) are sorted in place by insertion,
// which neither allocates nor compares more than it must. A stable sort by a
// strict order has one result, so the two ways agree; past a budget of moves
// the numbers, still in the stable order of their part sorted so far, go to
// std::stable_sort. A coordinate that is not a number orders nothing strictly:
// then std::stable_sort alone decides, as it always did.
template <typename Key>
void stableSortBy(std::vector<uint32_t>& v, Key key) {
  auto less = [&key](uint32_t a, uint32_t b) { return key(a) < key(b); };
  if (std::any_of(v.begin(), v.end(), [&key](uint32_t i) { return std::isnan(key(i)); })) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  size_t budget = kInsertionMovesPerItem * v.size();
  for (size_t i = 1; i < v.size(); ++i) {
    const uint32_t x = v[i];
    const double kx = key(x);
    size_t j = i;
    while (j > 0 && kx < key(v[j - 1])) {
      if (budget-- == 0) {
        v[j] = x;
        std::stable_sort(v.begin(), v.end(), less);
        return;
      }
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// A page laid out without its fields: its items in reading order, and those
// the fields are matched against. It depends on that page alone, so each page
// is laid out as soon as it is read.
struct PageLayout {
  std::vector<TextItem> Flattened;
  std::vector<TextItem> PositionIndex;
};
PageLayout layOutPage(const Page& page, int pageNum);
// The smaller share of a document's field placing (fields times items, summed
// over pages) at which its pages are placed on two threads; below it a thread
// costs more than it saves.
inline constexpr size_t kSharedPlacingWork = 20000;
// ToMarkdown of pages whose layouts (one per page, in order) are made already.
std::string markdownOfLayouts(const std::vector<Page>& pages, std::vector<PageLayout> layouts,
                              const std::vector<FormFieldPos>& fields, size_t sharedPlacingWork = kSharedPlacingWork);

// Mean word-box height over every word the tool reported; 12 without words.
double bodyFontSizeOf(const std::vector<Page>& pages);

// The field item of one form field at the flattened Y chosen for it.
TextItem makeFieldItem(const FormFieldPos& f, double flattenedY, double bodyFontSize, double pageHeight);

// One FormFieldPos per extracted widget, labelled by its index, with PosY
// turned into the vertical centre in page coordinates.
std::vector<FormFieldPos> buildFieldPositions(const std::vector<pdfprocessor::FormFieldInfo>& rawFields,
                                              const std::vector<Page>& pages);

}  // namespace pdfcontent
