// Page layout to Markdown: drives the layout stages per page, places the form
// fields among the text, and writes the Markdown with its format rules.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "pdfcontent/layout.h"
#include "pdfcontent/markdown_internal.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {

// Layout constants.
constexpr double kDefaultFontSize = 12;     // when there are no words at all
constexpr double kMarginTop = 50;           // running headers above this are dropped
constexpr double kMarginBottom = 90;        // footers and page numbers below this are dropped
constexpr double kSmallBoxSize = 25;        // check boxes and the like
constexpr double kSmallBoxShift = 2;        // puts a small box after a word starting at the same x
constexpr double kMatchYRange = 30;         // a field only matches text this close vertically
constexpr double kMatchYTolerance = 3;      // texts this close to the best distance compete on x
constexpr double kNextLineDistance = 15;    // half a line or more below: next slot
constexpr double kMatchSideDistance = 100;  // this far to the side: next slot
constexpr double kBlockYRange = 30;         // a field only joins a block this close vertically
constexpr double kNarrowBlockWidth = 300;   // blocks narrower than this earn the bonus
// In bestBlock's score this outweighs 100 points of sideways distance, or 10 points of vertical
// distance, which counts tenfold.
constexpr double kNarrowBonus = 100;        // for a field inside a narrow block's x range
constexpr double kTrailingFieldWidth = 50;  // wider answer boxes go after the line's text
constexpr double kInch = 72;                // list indents count from one inch
constexpr double kIndentStep = 18;          // points per indent level
constexpr int kMaxIndentSpaces = 12;        // deepest list indent written
constexpr double kHeading1Size = 18;        // font sizes strictly above these are headings
constexpr double kHeading2Size = 16;
constexpr double kBoldSize = 15;                 // strictly above: bold
constexpr int kMaxBoldExtra = 100;               // a bold run holds at most 101 items
constexpr double kRuleAbovePageFraction = 0.75;  // text ending above this fraction: horizontal rule
constexpr int kOrphanContinuationBytes = 20;     // shorter lines after a bullet continue it

constexpr const char* kParagraphBreak = "\n\n";
constexpr const char* kLineBreak = "\n";
constexpr const char* kPageRule = "\n\n---\n\n";
constexpr const char* kBullet = "- ";

// The height of one line slot in flattened coordinates: a font size of 11.2 gives 12 + 4 = 16.
// Layout passes the page's average size, field matching the document's body size.
double lineHeightFor(double fontSize) { return std::ceil(fontSize) + 4; }

TextItem makeSeparator(int page, double pageHeight) {
  TextItem sep;
  // A separator has no slot of its own, so its Y stays outside the range of laid-out lines and
  // must not be shifted with them.
  sep.Y = -1;
  sep.Page = page;
  sep.PageHeight = pageHeight;
  return sep;
}

size_t countUnderscores(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '_')); }

// A label fused with its answer line ("Name:______") says little about where
// the answer box sits; a bare underscore run still does.
bool isFusedUnderscoreLabel(std::string_view s) {
  // "Name:______" has 6 underscores in 11 bytes and counts as fused; "______" has 6 in 6 and does
  // not. Fewer than three underscores never count.
  size_t uc = countUnderscores(s);
  return uc >= 3 && s.size() > uc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics and the position index

double averageFontSize(const std::vector<TextItem>& items) {
  if (items.empty()) return kDefaultFontSize;
  double sum = 0;
  for (const auto& it : items) sum += it.FontSize;
  return sum / static_cast<double>(items.size());
}

// The mean height of the word boxes over the whole document, each word weighing the same however
// long it is. One size for all pages keeps field placement and the heading and break rules
// consistent from page to page.
double bodyFontSizeOf(const std::vector<Page>& pages) {
  double sum = 0;
  size_t n = 0;
  for (const auto& page : pages) {
    for (const auto& flow : page.Flows) {
      for (const auto& block : flow.Blocks) {
        for (const auto& line : block.Lines) {
          for (const auto& w : line.Words) {
            sum += w.YMax - w.YMin;
            ++n;
          }
        }
      }
    }
  }
  if (n == 0) return kDefaultFontSize;
  return sum / static_cast<double>(n);
}

std::vector<TextItem> buildPositionIndex(const std::vector<TextItem>& flattened) {
  std::vector<TextItem> idx;
  for (const auto& it : flattened) {
    // Separators carry no text, so they drop out here along with fields and a field can match real
    // text only.
    if (!it.FormField && !it.Text.empty()) idx.push_back(it);
  }
  return idx;
}

// ---------------------------------------------------------------------------
// Field placement

double matchFormFieldToText(double fieldOrigX, double fieldOrigY, const std::vector<TextItem>& idx,
                            double bodyFontSize) {
  if (idx.empty()) return std::floor(fieldOrigY);
  const double lineHeight = lineHeightFor(bodyFontSize);

  auto centreDist = [&](const TextItem& it) { return std::abs(fieldOrigY - (it.OrigY + it.FontSize * 0.5)); };
  auto counts = [&](const TextItem& it) {
    // The distance first: it is cheap and rules out most of the page.
    return std::abs(fieldOrigY - it.OrigY) <= kMatchYRange && !isFusedUnderscoreLabel(it.Text);
  };

  double bestDist = DBL_MAX;
  for (const auto& it : idx) {
    if (counts(it)) bestDist = std::min(bestDist, centreDist(it));
  }

  double closestY = std::floor(fieldOrigY);
  double closestOrigX = DBL_MAX;
  for (const auto& it : idx) {
    if (!counts(it) || centreDist(it) > bestDist + kMatchYTolerance) continue;
    if (std::abs(fieldOrigX - it.OrigX) < std::abs(fieldOrigX - closestOrigX)) {
      closestY = it.Y;
      closestOrigX = it.OrigX;
    }
  }

  if (bestDist > kMatchYRange) return closestY;
  if (bestDist > kNextLineDistance) {
    double closestBaseline = DBL_MAX;
    for (const auto& it : idx) {
      if (centreDist(it) == bestDist) {
        closestBaseline = it.OrigY;
        break;
      }
    }
    if (fieldOrigY > closestBaseline) return closestY + lineHeight;
  }
  if (std::abs(fieldOrigX - closestOrigX) > kMatchSideDistance) return closestY + lineHeight;
  return closestY;
}

namespace {

// mergeByY over item numbers: `texts` and `fields` name items of `pool`, which
// stay where they are. Sorting and regrouping numbers instead of the items
// themselves keeps the many merges of a dense form cheap.
std::vector<uint32_t> mergeByYOrder(const std::vector<TextItem>& pool, std::vector<uint32_t> texts,
                                    std::vector<uint32_t> fields, double fontSize) {
  const double threshold = fontSize * 0.5;
  auto y = [&pool](uint32_t i) { return pool[i].Y; };
  stableSortBy(texts, y);
  stableSortBy(fields, y);

  std::vector<uint32_t> result;
  result.reserve(texts.size() + fields.size());
  std::vector<uint32_t> lineItems, ffTrailing;
  size_t tIdx = 0, fIdx = 0;
  while (tIdx < texts.size() && fIdx < fields.size()) {
    const bool textLed = pool[texts[tIdx]].Y <= pool[fields[fIdx]].Y;
    const double headY = textLed ? pool[texts[tIdx]].Y : pool[fields[fIdx]].Y;
    auto within = [&](uint32_t i) { return std::abs(pool[i].Y - headY) < threshold; };

    lineItems.clear();
    ffTrailing.clear();
    if (textLed) lineItems.push_back(texts[tIdx++]);
    while (tIdx < texts.size() && within(texts[tIdx])) lineItems.push_back(texts[tIdx++]);
    double maxTextX = 0;
    if (!lineItems.empty()) {
      maxTextX = pool[lineItems.front()].XMax;
      for (uint32_t t : lineItems) maxTextX = std::max(maxTextX, pool[t].XMax);
    }

    // Field X is a page coordinate and maxTextX a line offset; they are
    // compared as they are.
    auto place = [&](uint32_t f) {
      const TextItem& it = pool[f];
      (it.XMax - it.X > kTrailingFieldWidth && it.X > maxTextX ? ffTrailing : lineItems).push_back(f);
    };
    if (!textLed) place(fields[fIdx++]);
    while (fIdx < fields.size() && within(fields[fIdx])) place(fields[fIdx++]);

    stableSortBy(lineItems, [&pool](uint32_t i) { return pool[i].OrigX; });
    result.insert(result.end(), lineItems.begin(), lineItems.end());
    result.insert(result.end(), ffTrailing.begin(), ffTrailing.end());
  }
  result.insert(result.end(), texts.begin() + static_cast<std::ptrdiff_t>(tIdx), texts.end());
  result.insert(result.end(), fields.begin() + static_cast<std::ptrdiff_t>(fIdx), fields.end());
  return result;
}

std::vector<uint32_t> iota(uint32_t from, size_t n) {
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<uint32_t>(i);
  return v;
}

}  // namespace

std::vector<TextItem> mergeByY(std::vector<TextItem> texts, std::vector<TextItem> formFFs, double fontSize) {
  // Must be read before the move empties texts; it is also the number of the first field in the
  // pool.
  const size_t nTexts = texts.size();
  std::vector<TextItem> pool = std::move(texts);
  pool.insert(pool.end(), std::make_move_iterator(formFFs.begin()), std::make_move_iterator(formFFs.end()));
  std::vector<uint32_t> order =
      mergeByYOrder(pool, iota(0, nTexts), iota(static_cast<uint32_t>(nTexts), pool.size() - nTexts), fontSize);
  std::vector<TextItem> result;
  result.reserve(order.size());
  // Moving out of the pool works because the order names each item exactly once.
  for (uint32_t i : order) result.push_back(std::move(pool[i]));
  return result;
}

namespace {

struct BlockInfo {
  std::vector<TextItem> items;
  bool isSep = false;
};

// The extent of a block's text by where its items start, not where they end. The default Y range
// is inverted, which puts an empty block out of reach of every field; a rightSplitX of 0 means no
// limit on the right.
struct BlockMeta {
  double origYMin = DBL_MAX;
  double origYMax = -DBL_MAX;
  double xMin = 0;
  double xMax = 0;
  double rightSplitX = 0;
};

BlockMeta computeMeta(const std::vector<TextItem>& items) {
  BlockMeta m;
  if (items.empty()) return m;
  m.xMin = items.front().OrigX;
  m.xMax = items.front().OrigX;
  for (const auto& it : items) {
    m.origYMin = std::min(m.origYMin, it.OrigY);
    m.origYMax = std::max(m.origYMax, it.OrigY);
    m.xMin = std::min(m.xMin, it.OrigX);
    m.xMax = std::max(m.xMax, it.OrigX);
  }
  return m;
}

// Distance from v to the range [lo, hi], 0 inside it.
double rangeDist(double v, double lo, double hi) {
  if (lo <= v && v <= hi) return 0;
  return std::min(std::abs(v - lo), std::abs(v - hi));
}

// The items between separators as blocks, with an entry for each separator between them.
std::vector<BlockInfo> splitAtSeparators(std::vector<TextItem>& others) {
  std::vector<BlockInfo> entries;
  BlockInfo current;
  for (auto& it : others) {
    if (it.IsSeparator()) {
      // A block is stored even when it is empty, so blocks and separators strictly alternate: n
      // separators give 2n + 1 entries, with the blocks at even positions.
      entries.push_back(std::move(current));
      entries.push_back(BlockInfo{{}, true});
      current = BlockInfo{};
    } else {
      current.items.push_back(std::move(it));
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

std::vector<BlockMeta> blockMetas(const std::vector<BlockInfo>& entries) {
  std::vector<BlockMeta> metas(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isSep) metas[i] = computeMeta(entries[i].items);
  }
  // A column to the right of a block starts where the block after the next
  // separator starts.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isSep) continue;
    // If a block's items start between x 72 and 250 and the next block's leftmost item starts at
    // 320, the split is 320, and a field at x 330 cannot join the first block. A next block that
    // starts within or left of this one sets no split.
    if (i + 2 < entries.size() && entries[i + 1].isSep && !entries[i + 2].isSep && !entries[i + 2].items.empty()) {
      double nextXMin = entries[i + 2].items.front().OrigX;
      for (const auto& it : entries[i + 2].items) nextXMin = std::min(nextXMin, it.OrigX);
      if (nextXMin > metas[i].xMax) metas[i].rightSplitX = nextXMin;
    }
  }
  return metas;
}

// The block a form field belongs to: the best scored of those near it, or -1 for none.
int bestBlock(const TextItem& ff, const std::vector<BlockInfo>& entries, const std::vector<BlockMeta>& metas) {
  int best = -1;
  double bestScore = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isSep) continue;
    const BlockMeta& m = metas[i];
    // An empty block gives a huge distance here and is skipped by the range test.
    double yDist = rangeDist(ff.OrigY, m.origYMin, m.origYMax);
    if (yDist > kBlockYRange) continue;
    if (m.rightSplitX > 0 && ff.OrigX >= m.rightSplitX) continue;
    double xDist = rangeDist(ff.OrigX, m.xMin, m.xMax);
    double xMinDist = std::abs(ff.OrigX - m.xMin);
    double blockWidth = m.xMax - m.xMin;
    double narrowBonus = (xDist == 0 && blockWidth < kNarrowBlockWidth) ? kNarrowBonus : 0;
    // A field at x 100 level with a block spanning 72 to 250 scores 100 - 28 = 72. A block
    // starting at 90 and 5 points away vertically scores 100 - 10 - 50 = 40, so the first one
    // wins.
    double score = narrowBonus - xMinDist - 10 * yDist - xDist;
    // Scores can be negative, so the first candidate is recognised by best and not by its score.
    // On a tie the earlier block stays.
    if (best < 0 || score > bestScore) {
      best = static_cast<int>(i);
      bestScore = score;
    }
  }
  return best;
}

// Adds a form field to a block's items and puts it in the block's reading order; a field on no
// line of the block takes the line of the first item nearest to it.
void placeField(TextItem ff, std::vector<TextItem>& blockItems, std::vector<uint32_t>& order, double fontSize) {
  // Must be the same tolerance as in mergeByYOrder, so that a field found to be on a line here is
  // also grouped with that line there.
  const double tol = fontSize * 0.5;
  bool onALine = std::any_of(blockItems.begin(), blockItems.end(),
                             [&](const TextItem& it) { return std::abs(it.Y - ff.Y) < tol; });
  if (!onALine) {
    // The first nearest in reading order.
    double nearest = DBL_MAX;
    double y = ff.Y;
    for (uint32_t i : order) {
      // The search uses page positions because the flattened Y did not land on any line of this
      // block, for instance when it was matched to text in another one.
      double d = std::abs(blockItems[i].OrigY - ff.OrigY);
      if (d < nearest) {
        nearest = d;
        y = blockItems[i].Y;
      }
    }
    ff.Y = y;
  }
  // Items are only ever appended, so the numbers already held in the order stay valid.
  const auto added = static_cast<uint32_t>(blockItems.size());
  blockItems.push_back(std::move(ff));
  // The current order goes in as the text side, so fields placed earlier count as text in this
  // merge and can move by x within their line.
  order = mergeByYOrder(blockItems, std::move(order), {added}, fontSize);
}

// The blocks' items in their reading orders, one after the other, with the separators between.
std::vector<TextItem> joinBlocks(std::vector<BlockInfo>& entries, const std::vector<std::vector<uint32_t>>& orders) {
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<TextItem> ordered;
    ordered.reserve(orders[i].size());
    // Each order holds every item number of its entry once, so nothing is lost or moved twice.
    // Separators have empty orders.
    for (uint32_t k : orders[i]) ordered.push_back(std::move(entries[i].items[k]));
    entries[i].items = std::move(ordered);
  }

  std::vector<TextItem> result;
  // A separator takes the page of the entry before it (0 when that has no items).
  int prevPage = 0;
  for (auto& entry : entries) {
    if (!entry.isSep) {
      prevPage = entry.items.empty() ? 0 : entry.items.front().Page;
      result.insert(result.end(), std::make_move_iterator(entry.items.begin()),
                    std::make_move_iterator(entry.items.end()));
      continue;
    }
    result.push_back(makeSeparator(prevPage, 0));
    prevPage = 0;
  }
  return result;
}

}  // namespace

std::vector<TextItem> mergeFormFields(std::vector<TextItem> items, double fontSize) {
  if (std::none_of(items.begin(), items.end(), [](const TextItem& it) { return it.FormField; })) return items;
  // The items are this call's own: they are moved, not copied.
  std::vector<TextItem> fields;
  std::vector<TextItem> others;
  others.reserve(items.size());
  for (auto& it : items) (it.FormField ? fields : others).push_back(std::move(it));

  std::vector<BlockInfo> entries = splitAtSeparators(others);
  std::vector<BlockMeta> metas = blockMetas(entries);
  // Each block's items stay in place; the order they are read in is kept beside them.
  std::vector<std::vector<uint32_t>> orders(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) orders[i] = iota(0, entries[i].items.size());

  for (TextItem ff : fields) {
    int best = bestBlock(ff, entries, metas);
    if (best < 0) continue;  // fits no block: left out
    placeField(std::move(ff), entries[static_cast<size_t>(best)].items, orders[static_cast<size_t>(best)], fontSize);
  }
  return joinBlocks(entries, orders);
}

// ---------------------------------------------------------------------------
// Assembly

TextItem makeFieldItem(const FormFieldPos& f, double flattenedY, double bodyFontSize, double pageHeight) {
  TextItem item;
  item.Text = f.Label;
  item.X = std::floor(f.PosX);
  item.Y = flattenedY;
  item.XMax = std::floor(f.PosX + f.Width);
  item.YMax = flattenedY + 0.5 * f.Height;
  item.OrigY = f.PosY;
  // With the body size, the heading and bold rules treat a field like ordinary text.
  item.FontSize = bodyFontSize;
  item.Page = f.Page;
  item.PageHeight = pageHeight;
  // A check box at x 72 beside a word that also starts at 72 sorts as 74 and so comes after the
  // word. X keeps the unshifted position.
  item.OrigX = (f.Width <= kSmallBoxSize && f.Height <= kSmallBoxSize) ? f.PosX + kSmallBoxShift : f.PosX;
  item.FormField = true;
  return item;
}

PageLayout layOutPage(const Page& page, int pageNum) {
  GroupedPage grouped = blocksToGroupedLines(page, pageNum, kMarginTop, kMarginBottom);
  const double avgFontSize = averageFontSize(grouped.allItems);
  std::vector<BlockLines> merged = mergeSameColumnBlocks(grouped.blocks, page.Width);
  const double lineHeight = lineHeightFor(avgFontSize);

  std::vector<double> lastOrigYs(merged.size());
  std::vector<double> firstOrigYs(merged.size());
  for (size_t bi = 0; bi < merged.size(); ++bi) {
    const auto& lines = merged[bi].Lines;
    if (lines.empty() || lines.front().empty() || lines.back().empty()) continue;  // never made by the stages
    lastOrigYs[bi] = lines.back().back().OrigY;
    firstOrigYs[bi] = lines.front().front().OrigY;
  }

  PageLayout out;
  std::vector<TextItem>& flattened = out.Flattened;
  int flatLine = 0;
  for (size_t bi = 0; bi < merged.size(); ++bi) {
    const BlockLines& block = merged[bi];
    if (isMultiColumnBlock(block)) {
      if (!flattened.empty()) flattened.push_back(makeSeparator(pageNum, page.Height));
      auto columns = splitBlockColumns(block);
      for (size_t ci = 0; ci < columns.size(); ++ci) {
        if (ci > 0) flattened.push_back(makeSeparator(pageNum, page.Height));
        for (const auto& line : columns[ci]) {
          auto placed = assignLinePositions(line, lineHeight * flatLine);
          flattened.insert(flattened.end(), placed.begin(), placed.end());
          ++flatLine;
        }
      }
      flattened.push_back(makeSeparator(pageNum, page.Height));
      ++flatLine;
      continue;
    }
    // Separators inside a flattened block must stay separators: only the
    // text items move down to the block's slot.
    auto f = FlattenLines(block.Lines, page.Width, avgFontSize);
    const double shift = flatLine * lineHeight;
    for (auto& it : f) {
      if (!it.IsSeparator()) it.Y += shift;
      flattened.push_back(std::move(it));
    }
    flatLine += static_cast<int>(block.Lines.size());
    const bool last = bi + 1 == merged.size();
    if (last || firstOrigYs[bi + 1] - lastOrigYs[bi] > lineHeight) ++flatLine;
  }
  out.PositionIndex = buildPositionIndex(flattened);
  return out;
}

namespace {

// A page's items with its fields placed among them.
std::vector<TextItem> placePageFields(const Page& page, PageLayout& layout, const std::vector<FormFieldPos>* pageFields,
                                      double bodyFontSize) {
  std::vector<TextItem> flattened = std::move(layout.Flattened);
  if (pageFields) {
    for (const auto& f : *pageFields) {
      const double flattenedY = matchFormFieldToText(f.PosX, f.PosY, layout.PositionIndex, bodyFontSize);
      flattened.push_back(makeFieldItem(f, flattenedY, bodyFontSize, page.Height));
    }
  }
  layout.PositionIndex = {};  // not needed again; freed before the merge
  return mergeFormFields(std::move(flattened), bodyFontSize);
}

}  // namespace

std::string markdownOfLayouts(const std::vector<Page>& pages, std::vector<PageLayout> layouts,
                              const std::vector<FormFieldPos>& fields, size_t sharedPlacingWork) {
  std::map<int, std::vector<FormFieldPos>> fieldsByPage;
  for (const auto& f : fields) fieldsByPage[f.Page].push_back(f);

  const double bodyFontSize = bodyFontSizeOf(pages);

  // Each page's placing depends on that page alone: a dense document's pages
  // are shared between this thread and another, split where the work halves.
  const size_t n = pages.size();
  std::vector<const std::vector<FormFieldPos>*> pageFields(n, nullptr);
  std::vector<size_t> work(n, 0);
  size_t total = 0;
  for (size_t pi = 0; pi < n; ++pi) {
    auto it = fieldsByPage.find(static_cast<int>(pi) + 1);
    if (it == fieldsByPage.end()) continue;
    pageFields[pi] = &it->second;
    work[pi] = it->second.size() * (layouts[pi].Flattened.size() + layouts[pi].PositionIndex.size());
    total += work[pi];
  }
  size_t split = 0, before = 0;
  while (split < n && 2 * (before + work[split]) <= total) before += work[split++];
  if (split < n && total - before - work[split] > before) before += work[split++];
  std::vector<std::vector<TextItem>> placed(n);
  auto place = [&](size_t from, size_t to) {
    for (size_t pi = from; pi < to; ++pi) {
      placed[pi] = placePageFields(pages[pi], layouts[pi], pageFields[pi], bodyFontSize);
    }
  };
  if (std::min(before, total - before) >= sharedPlacingWork) {
    std::exception_ptr failure;
    {
      std::jthread helper([&] {
        try {
          place(split, n);
        } catch (...) {
          failure = std::current_exception();
        }
      });
      place(0, split);
    }
    if (failure) std::rethrow_exception(failure);
  } else {
    place(0, n);
  }

  std::vector<TextItem> allItems;
  for (auto& p : placed) {
    allItems.insert(allItems.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
    p = {};
  }

  std::string sb;
  writeMarkdownItems(sb, allItems, bodyFontSize);
  return sb;
}

std::string ToMarkdown(const std::vector<Page>& pages, const std::vector<FormFieldPos>& fields) {
  std::vector<PageLayout> layouts;
  layouts.reserve(pages.size());
  for (size_t pi = 0; pi < pages.size(); ++pi) layouts.push_back(layOutPage(pages[pi], static_cast<int>(pi) + 1));
  return markdownOfLayouts(pages, std::move(layouts), fields);
}

// ---------------------------------------------------------------------------
// Markdown writing

bool isOrderedListMarker(std::string_view text) {
  // Exactly two bytes: "1." and "a." are markers, "10." and "iv." are not.
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return text.size() == 2 && alnum(text[0]) && text[1] == '.';
}

bool isParenNumber(std::string_view text) {
  // The length test matters because "()" would otherwise pass: the digit test is true for an empty
  // range.
  if (text.size() < 3 || text.front() != '(' || text.back() != ')') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

bool isList(std::string_view text) { return isOrderedListMarker(text) || isParenNumber(text); }

bool isBulletChar(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  char32_t r = base::DecodeRune(s, i);
  // The whole text must be a single code point, so "-" is a bullet but "-5" and "--" are not.
  if (i != s.size()) return false;
  switch (r) {
    case U'\u2022':
    case U'\u2023':
    case U'\u2043':
    case U'\u25E6':
    case U'\u25CF':
    case U'\u25AA':
    case U'\u25AB':
    case U'-':
    case U'\u2013':
    case U'\u2014':
    case U'\u2726':
    case U'\u2727':
    case U'\u2729':
    case U'\u272A':
    case U'\u2605':
    case U'\u2606':
    case U'\u00A4':
    case U'\u00A7':
    case U'\u00B6':
      return true;
    default:
      break;
  }
  // Symbol fonts map their bullet glyphs into the private use areas.
  return (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD);
}

int getTextItemHeading(const TextItem& item) {
  // Both limits are strict: size 18.5 gives level 1, and 17 or exactly 18 gives level 2. Exactly
  // 16 is no heading but is still bold.
  if (item.FontSize > kHeading1Size) return 1;
  if (item.FontSize > kHeading2Size) return 2;
  return 0;
}

// Moves a list marker that ended up on the line of the text before it down to the line of the text
// it introduces. With a body size of 12, a marker and its predecessor at Y 32 and the next text at
// 48 give the marker Y 48, provided that text lies at most 24 points away on the page.
std::vector<TextItem> repositionBullets(const std::vector<TextItem>& items, double bodyFontSize) {
  const double threshold = bodyFontSize;
  std::vector<TextItem> out = items;
  const int n = static_cast<int>(out.size());
  for (int i = 0; i < n; ++i) {
    if (!isBulletChar(out[i].Text) && !isList(out[i].Text)) continue;
    int p = i - 1;
    while (p >= 0 && out[p].IsSeparator()) --p;
    int q = i + 1;
    while (q < n && out[q].IsSeparator()) ++q;
    // The marker's line can only be judged between two neighbours, so the first and last texts
    // stay where they are.
    if (p < 0 || q >= n) continue;
    const TextItem& cur = out[i];
    const TextItem& prev = out[p];
    const TextItem& next = out[q];
    if (std::abs(cur.Y - prev.Y) < threshold && std::abs(cur.Y - next.Y) >= threshold &&
        std::abs(next.OrigY - cur.OrigY) <= 2 * threshold) {
      // A copy, with its new Y set before the erase, because cur, prev and next refer to elements
      // that the erase shifts.
      TextItem moved = cur;
      moved.Y = next.Y;
      out.erase(out.begin() + i);
      // After the erase the next text sits at q - 1, so the marker lands directly before it and
      // past any separators. When the loop reaches the marker again it shares that text's Y and is
      // not moved a second time.
      out.insert(out.begin() + (q - 1), std::move(moved));
    }
  }
  return out;
}

// Every rule returns how many items it used up. Returning 0 leaves the item to the rules after it,
// so a break can be written here and the item's text by a later rule.
int lineBreakFormatRule(const std::vector<TextItem>& items, int i, std::string& out) {
  const TextItem& item = items[i];
  if (item.IsSeparator()) {
    out += kParagraphBreak;
    return 1;
  }
  // The first item needs no break, and a separator has already written one.
  if (i == 0 || items[i - 1].IsSeparator()) return 0;
  const TextItem& prev = items[i - 1];

  if (item.Page != prev.Page) {
    double lastOrigY = prev.OrigY;
    // The last item in reading order may stand high in a right-hand column, so the lowest item of
    // the page's final run decides. On a page 800 high, text ending at 500 is above 600 and gives
    // a rule; text ending at 700 gives a plain paragraph break.
    for (int j = i - 1; j >= 0 && items[j].Page == prev.Page; --j) lastOrigY = std::max(lastOrigY, items[j].OrigY);
    if (prev.PageHeight > 0 && lastOrigY < kRuleAbovePageFraction * prev.PageHeight) {
      out += kPageRule;
    } else {
      out += kParagraphBreak;
    }
    return 0;
  }

  const double flatYDiff = std::abs(item.Y - prev.Y);
  // Signed, unlike the flattened distance: it is negative when reading goes back up the page, and
  // then no break can come from it.
  const double origYDiff = item.OrigY - prev.OrigY;
  const double fs = item.FontSize;
  // A field's page position is that of its box and not of a text line, so next to a field only the
  // flattened distance decides.
  const bool field = item.FormField || prev.FormField;
  // For text of size 12 in slots of 16, two slots are 32, over 24, and start a paragraph. One slot
  // is 16, over 12, and gives at most a line break unless the page distance asks for more.
  if (flatYDiff > 2 * fs) {
    out += kParagraphBreak;
  } else if (origYDiff > 2 * fs && !field) {
    out += kParagraphBreak;
  } else if (flatYDiff > fs && (field || origYDiff > 12)) {
    out += kLineBreak;
  } else if (flatYDiff < fs && origYDiff > std::max(0.4 * fs, 3.0) && !field && !isBulletChar(item.Text) &&
             !isList(item.Text) &&
             (item.Text.size() > 10 || prev.Text.size() > 10 || std::abs(item.OrigX - prev.OrigX) >= 100)) {
    // Both items share a slot, yet this one lies clearly lower on the page: more than 4 points at
    // size 10. Two short texts close together, such as a raised or lowered mark, stay on one line,
    // as do list markers.
    out += kLineBreak;
  }
  return 0;
}

int removeFieldLinesFormatRule(const std::vector<TextItem>& items, int i, std::string& out) {
  std::string_view itemText = base::TrimSpace(items[i].Text);
  // The item is used up without writing anything, label included: "Name:______" disappears as a
  // whole. A break already written before it stays.
  if (countUnderscores(itemText) > 2 || itemText.find("_.") != std::string_view::npos) return 1;
  return 0;
}

int bulletListFormatRule(const std::vector<TextItem>& items, int i, std::string& out) {
  const TextItem& item = items[i];
  std::string_view cItemText = base::TrimSpace(item.Text);
  const double indentX = std::floor(item.OrigX - kInch);
  auto indentSpaces = [&]() {
    // An item at x 108 is 36 points in, two steps, and gets 4 spaces. The callers check that
    // indentX is positive, since a negative count could not be converted to size_t.
    double spaces = 2 * std::round(indentX / kIndentStep);
    return static_cast<size_t>(std::min(spaces, static_cast<double>(kMaxIndentSpaces)));
  };
  if (isBulletChar(cItemText) || isOrderedListMarker(cItemText)) {
    if (indentX > 0) out.append(indentSpaces(), ' ');
    // The dash replaces the marker's own text, so "1." and a bullet glyph both come out as a dash.
    out += kBullet;
    return 1;
  }
  if (isParenNumber(cItemText)) {
    // Only the indent is written; "(1)" itself stays visible because returning 0 passes it on to
    // the later rules.
    if (indentX > 0) out.append(indentSpaces(), ' ');
  }
  return 0;
}

int headingFormatRule(const std::vector<TextItem>& items, int i, std::string& out) {
  const TextItem& item = items[i];
  const int level = getTextItemHeading(item);
  if (level == 0) return 0;
  if (i > 0) {
    const TextItem& prev = items[i - 1];
    // Words of one heading share the same slot, so an equal Y on the same page means the heading
    // goes on, and its text is added without new number signs.
    if (getTextItemHeading(prev) == level && prev.Y == item.Y && prev.Page == item.Page) {
      out += item.Text;
      out += ' ';
      return 1;
    }
  }
  out.append(static_cast<size_t>(level), '#');
  out += ' ';
  out += item.Text;
  out += ' ';
  return 1;
}

int boldFormatRule(const std::vector<TextItem>& items, int i, std::string& out) {
  const TextItem& item = items[i];
  // Larger headings were taken by the rule before, so in practice this handles sizes above 15 up
  // to 16.
  if (item.FontSize <= kBoldSize) return 0;
  const int n = static_cast<int>(items.size());
  int end = i + 1;
  // Neighbours on the same line share one pair of asterisks. The other rules see only the first
  // item of the run, so nothing can be inserted between its words.
  while (end < n && end <= i + kMaxBoldExtra && items[end].FontSize > kBoldSize && items[end].Page == item.Page &&
         items[end].Y == item.Y) {
    ++end;
  }
  out += "**";
  for (int j = i; j < end; ++j) {
    if (j > i) out += ' ';
    out += items[j].Text;
  }
  out += "** ";
  return end - i;
}

int inlineTextFormatRule(const std::vector<TextItem>& items, int i, std::string& out) {
  out += items[i].Text;
  out += ' ';
  return 1;
}

// The order matters. Breaks come first because they precede the text; answer lines are dropped
// before anything can write them; markers are taken before the size rules, so a large bullet is
// not turned into a heading. The last rule accepts any item, which guarantees that writing moves
// on.
const std::array<FormatRule, 6> FormatRules = {
    lineBreakFormatRule, removeFieldLinesFormatRule, bulletListFormatRule, headingFormatRule,
    boldFormatRule,      inlineTextFormatRule,
};

std::string fixOrphanedBullets(const std::string& md) {
  std::vector<std::string> lines = base::Split(md, '\n');

  // Pass 1: drop bare "-" lines and bullets stuck at the end of the line above.
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  int orphanCount = 0;
  for (auto& line : lines) {
    std::string_view t = base::TrimSpace(line);
    if (t == "-") {
      ++orphanCount;
      continue;
    }
    std::string_view stripped = base::TrimRightChars(line, " \t\r");
    const size_t n = stripped.size();
    // Inline text ends in one space and an indented bullet adds its own, so a stray bullet has at
    // least two spaces before it: "Total    -" loses its dash. A dash after a single space is
    // taken as part of the sentence and kept.
    if (n > 4 && stripped[n - 1] == '-' && stripped[n - 2] == ' ' && stripped[n - 3] == ' ') {
      std::string_view before = base::TrimRightChars(stripped.substr(0, n - 1), " \t");
      if (!before.empty() && before.back() != '-') {
        kept.emplace_back(before);
        ++orphanCount;
        continue;
      }
    }
    kept.push_back(std::move(line));
  }
  // Without a lost bullet the text is returned exactly as it came.
  if (orphanCount == 0) return md;

  // Pass 2: give the lost bullets back to the lines after the first list.
  bool seenFirstBullet = false;
  bool lastNonEmptyWasBullet = false;
  int orphanIdx = 0;
  for (auto& line : kept) {
    std::string_view t = base::TrimSpace(line);
    // Empty lines do not clear the flag, so a continuation may follow its bullet after a blank
    // line.
    if (t.empty()) continue;
    if (base::StartsWith(t, "- ") || t == "-") {
      seenFirstBullet = true;
      lastNonEmptyWasBullet = true;
      continue;
    }
    // Text before the first list is never given a bullet.
    if (!seenFirstBullet) continue;
    if (lastNonEmptyWasBullet && t.size() < kOrphanContinuationBytes) {
      // Only one short line is let through after a bullet; a second one in a row is treated as a
      // list item of its own.
      lastNonEmptyWasBullet = false;
      continue;
    }
    // No more bullets are handed out than were removed in the first pass.
    if (orphanIdx < orphanCount) {
      size_t lead = line.find_first_not_of(' ');
      if (lead == std::string::npos) lead = line.size();
      // The dash goes behind the line's leading spaces, so the item keeps its indent: "  Return
      // the form by post" becomes "  - Return the form by post".
      std::string repl(lead, ' ');
      repl += kBullet;
      repl += t;
      line = std::move(repl);
      ++orphanIdx;
      lastNonEmptyWasBullet = true;
    }
  }
  return base::Join(kept, "\n");
}

void writeMarkdownItems(std::string& sb, const std::vector<TextItem>& input, double bodyFontSize) {
  if (input.empty()) return;
  // Markers are moved before any rule runs, because the rules compare each item with the one
  // before it and write breaks straight away.
  const std::vector<TextItem> items = repositionBullets(input, bodyFontSize);
  const int n = static_cast<int>(items.size());
  int i = 0;
  while (i < n) {
    for (FormatRule rule : FormatRules) {
      int used = rule(items, i, sb);
      // The first rule that uses up items ends the round; rules returning 0 may already have added
      // a break or an indent in front of them.
      if (used > 0) {
        i += used;
        break;
      }
    }
  }
  // Stray bullets show only in finished lines, so this runs last, over the whole of sb.
  sb = fixOrphanedBullets(sb);
}

}  // namespace pdfcontent
