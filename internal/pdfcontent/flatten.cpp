// Reading order: two-column regions inside a block, baseline joining and line
// slots (flattened coordinates); and on the page level, merging narrow blocks
// that stand side by side and splitting two-column blocks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/layout.h"

namespace pdfcontent {

namespace {

// A gap at least this share of the page width may be a column gutter.
constexpr double kMinGapRatio = 0.15;
// Finer gaps used to measure a gutter's extent.
constexpr double kFineGapRatio = 0.05;
// A finer gap belongs to a gutter when its centre lies this close (page share).
constexpr double kFineGapDistanceRatio = 0.1;
// A neighbouring line joins a region when its gap covers this share of the gutter.
constexpr double kSpanGapRatio = 0.3;
// Narrow content: less than this share of the page width.
constexpr double kNarrowRatio = 0.4;
constexpr double kLineHeightPad = 4;

constexpr double kYClusterGap = 30;
constexpr double kBlockEdgeTol = 20;
constexpr double kMinColumnGap = 60;
constexpr double kRowYTol = 8;
constexpr double kColumnEdgeTol = 30;
constexpr double kMinColumnDistance = 100;
constexpr double kSplitGap = 50;

constexpr double kMaxDouble = std::numeric_limits<double>::max();

double lineHeightFor(double fontSize) { return std::ceil(fontSize) + kLineHeightPad; }

// Separators of the flattening stage carry nothing but Y = -1.
TextItem separator() {
  TextItem s;
  s.Y = -1;
  return s;
}

void appendAll(std::vector<TextItem>& dst, std::vector<TextItem>&& src) {
  dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading order within a block

std::vector<TextItem> FlattenLines(const std::vector<ItemLine>& lines, double pageWidth, double avgFontSize) {
  if (lines.empty()) return {};
  // One- and two-line blocks are never read as columns.
  if (lines.size() < 3) return assignFlattenedPositions(lines, avgFontSize);
  double minGap = kMinGapRatio * pageWidth;
  std::vector<LineGap> allGaps;
  for (size_t li = 0; li < lines.size(); ++li) {
    for (const Gap& g : findLineGaps(lines[li], minGap)) {
      allGaps.push_back({static_cast<int>(li), g.start, g.end});
    }
  }
  std::vector<BreakRegion> regions = findBreakRegions(allGaps, lines, pageWidth);
  if (regions.empty()) return assignFlattenedPositions(lines, avgFontSize);
  return reorderWithBreaks(lines, regions, avgFontSize, pageWidth);
}

bool isUnderscoreText(const std::string& text) {
  if (text.empty()) return false;
  size_t uc = static_cast<size_t>(std::count(text.begin(), text.end(), '_'));
  return uc > 2 && static_cast<double>(uc) / static_cast<double>(text.size()) > 0.5;
}

std::vector<Gap> findLineGaps(const ItemLine& line, double minGap) {
  if (line.size() < 2) return {};
  std::vector<Gap> raw;
  for (size_t i = 1; i < line.size(); ++i) {
    double gw = line[i].X - line[i - 1].XMax;
    if (!(gw >= minGap)) continue;
    double start = line[i - 1].XMax;
    double end = line[i].X;
    // A fill-in underscore run drawn across the gap cancels it.
    bool gapBridged = false;
    for (size_t k = i - 1; k < line.size(); ++k) {
      const TextItem& it = line[k];
      if (it.XMax > start && it.X < end && isUnderscoreText(it.Text)) {
        gapBridged = true;
        break;
      }
      if (it.XMax > end) break;
    }
    if (!gapBridged) raw.push_back({start, end, end - start});
  }
  if (raw.size() < 2) return raw;
  std::vector<Gap> merged{raw.front()};
  for (size_t i = 1; i < raw.size(); ++i) {
    Gap& last = merged.back();
    if (raw[i].start - last.end < minGap) {
      last.end = raw[i].end;
      last.width = last.end - last.start;
    } else {
      merged.push_back(raw[i]);
    }
  }
  return merged;
}

int consecutiveCount(const std::vector<int>& lineIndices) {
  if (lineIndices.empty()) return 0;
  std::vector<int> v = lineIndices;
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  int best = 1, run = 1;
  for (size_t i = 1; i < v.size(); ++i) {
    run = (v[i] == v[i - 1] + 1) ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

std::vector<BreakRegion> findBreakRegions(const std::vector<LineGap>& allGaps, const std::vector<ItemLine>& lines,
                                          double pageWidth) {
  if (allGaps.empty()) return {};
  double groupTol = kMinGapRatio * pageWidth;
  std::vector<GapInfo> groups;
  for (const LineGap& lg : allGaps) {
    double center = (lg.gapStart + lg.gapEnd) * 0.5;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const GapInfo& g) { return std::fabs(g.center - center) < groupTol; });
    if (it == groups.end()) {
      groups.push_back({center, {lg.lineIndex}});
    } else {
      it->lineIndices.push_back(lg.lineIndex);
    }
  }
  std::vector<BreakRegion> regions;
  double fineGap = kFineGapRatio * pageWidth;
  double fineDistance = kFineGapDistanceRatio * pageWidth;
  for (const GapInfo& g : groups) {
    // A single line with a wide gap is not a column break.
    if (consecutiveCount(g.lineIndices) < 2) continue;
    BreakRegion r{pageWidth, 0, g.lineIndices};
    for (int li : g.lineIndices) {
      for (const Gap& fg : findLineGaps(lines[static_cast<size_t>(li)], fineGap)) {
        double fc = (fg.start + fg.end) * 0.5;
        if (std::fabs(fc - g.center) < fineDistance) {
          if (fg.start < r.xMin) r.xMin = fg.start;
          if (fg.end > r.xMax) r.xMax = fg.end;
        }
      }
    }
    regions.push_back(std::move(r));
  }
  return regions;
}

std::pair<int, int> startLineRange(const std::vector<int>& lineIndices) {
  if (lineIndices.empty()) return {0, 0};
  std::vector<int> v = lineIndices;
  std::sort(v.begin(), v.end());
  int runStart = v[0], minLine = v[0], maxLine = v[0], bestLen = 1;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == v[i - 1] + 1) {
      int len = v[i] - runStart + 1;
      if (len > bestLen) {
        bestLen = len;
        minLine = runStart;
        maxLine = v[i];
      }
    } else {
      runStart = v[i];
    }
  }
  return {minLine, maxLine};
}

bool spansBreak(const ItemLine& line, const BreakRegion& r, double pageWidth) {
  double mid = 0.5 * (r.xMin + r.xMax);
  bool hasLeft = false, hasRight = false;
  double gapAtBreak = 0, prevXMax = 0;
  double lo = kMaxDouble, hi = 0;
  for (const TextItem& it : line) {
    if (it.XMax < mid) {
      hasLeft = true;
    } else {
      hasRight = true;
      if (it.X <= mid) hasLeft = true;  // straddles the middle
    }
    if (prevXMax > 0 && prevXMax < r.xMax && it.X > r.xMin) gapAtBreak = it.X - prevXMax;
    prevXMax = it.XMax;
    lo = std::min(lo, it.X);
    hi = std::max(hi, it.XMax);
  }
  double contentWidth = hi - lo;
  if (hasLeft && hasRight && gapAtBreak >= kSpanGapRatio * (r.xMax - r.xMin)) return true;
  // A short line wholly on one side reads with its column.
  return contentWidth < kNarrowRatio * pageWidth && hasLeft != hasRight;
}

void splitLine(const ItemLine& line, const std::vector<BreakRegion>& regions, ItemLine& left, ItemLine& right) {
  // Every marked stretch is cut at the first region's middle.
  double mid = (regions.front().xMin + regions.front().xMax) * 0.5;
  for (const TextItem& it : line) {
    if (it.X < mid) {
      left.push_back(it);
    } else {
      right.push_back(it);
    }
  }
}

std::vector<TextItem> reorderWithBreaks(const std::vector<ItemLine>& lines, const std::vector<BreakRegion>& regions,
                                        double fontSize, double pageWidth) {
  if (regions.empty()) return assignFlattenedPositions(lines, fontSize);
  const int n = static_cast<int>(lines.size());
  std::vector<bool> marked(lines.size(), false);
  for (const BreakRegion& r : regions) {
    for (int li : r.lineIndices) marked[static_cast<size_t>(li)] = true;
  }
  for (const BreakRegion& r : regions) {
    auto [start, end] = startLineRange(r.lineIndices);
    while (start > 0 && spansBreak(lines[static_cast<size_t>(start - 1)], r, pageWidth)) {
      marked[static_cast<size_t>(start - 1)] = true;
      --start;
    }
    while (end < n - 1 && spansBreak(lines[static_cast<size_t>(end + 1)], r, pageWidth)) {
      marked[static_cast<size_t>(end + 1)] = true;
      ++end;
    }
  }

  std::vector<Segment> segments;
  for (int i = 0; i < n; ++i) {
    bool m = marked[static_cast<size_t>(i)];
    if (!segments.empty() && segments.back().isBlock == m) {
      segments.back().endLine = i;
    } else {
      segments.push_back({i, i, m});
    }
  }

  double lineHeight = lineHeightFor(fontSize);
  int flattenedLine = 0;
  std::vector<TextItem> result;
  for (const Segment& seg : segments) {
    if (!seg.isBlock) {
      for (int i = seg.startLine; i <= seg.endLine; ++i) {
        appendAll(result, assignLinePositions(lines[static_cast<size_t>(i)], flattenedLine * lineHeight));
        ++flattenedLine;
      }
      continue;
    }
    result.push_back(separator());
    std::vector<ItemLine> leftLines, rightLines;
    for (int i = seg.startLine; i <= seg.endLine; ++i) {
      ItemLine left, right;
      splitLine(lines[static_cast<size_t>(i)], regions, left, right);
      if (!left.empty()) leftLines.push_back(std::move(left));
      if (!right.empty()) rightLines.push_back(std::move(right));
    }
    for (const ItemLine& l : leftLines) {
      appendAll(result, assignLinePositions(l, flattenedLine * lineHeight));
      ++flattenedLine;
    }
    if (!leftLines.empty() && !rightLines.empty()) result.push_back(separator());
    for (const ItemLine& l : rightLines) {
      appendAll(result, assignLinePositions(l, flattenedLine * lineHeight));
      ++flattenedLine;
    }
    result.push_back(separator());
    ++flattenedLine;  // one empty slot after the region
  }
  return result;
}

void sortByX(std::vector<TextItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const TextItem& a, const TextItem& b) { return a.X < b.X; });
}

std::vector<ItemLine> mergeSameYLinesForFlat(const std::vector<ItemLine>& lines, double yTol) {
  if (lines.size() < 2 || lines.front().empty()) return lines;
  double currentY = lines.front().front().Y;
  ItemLine current;
  std::vector<ItemLine> out;
  for (const ItemLine& line : lines) {
    if (line.empty()) continue;
    // Compared with the line that opened the group, not the previous one.
    if (std::fabs(line.front().Y - currentY) <= yTol) {
      current.insert(current.end(), line.begin(), line.end());
      continue;
    }
    if (!current.empty()) {
      sortByX(current);
      out.push_back(std::move(current));
    }
    current = line;
    currentY = line.front().Y;
  }
  if (!current.empty()) {
    sortByX(current);
    out.push_back(std::move(current));
  }
  return out;
}

std::vector<TextItem> assignFlattenedPositions(const std::vector<ItemLine>& lines, double fontSize) {
  double lineHeight = lineHeightFor(fontSize);
  std::vector<ItemLine> merged = mergeSameYLinesForFlat(lines, fontSize * 0.5);
  std::vector<TextItem> out;
  for (size_t li = 0; li < merged.size(); ++li) {
    appendAll(out, assignLinePositions(merged[li], static_cast<double>(li) * lineHeight));
  }
  return out;
}

std::vector<TextItem> assignLinePositions(const ItemLine& line, double flattenedY) {
  if (line.empty()) return {};
  double lo = line.front().X;
  for (const TextItem& it : line) lo = std::min(lo, it.X);
  std::vector<TextItem> out;
  out.reserve(line.size());
  for (const TextItem& it : line) {
    TextItem t = it;
    t.X = std::floor(it.X - lo);
    t.Y = flattenedY;
    t.XMax = std::floor(it.XMax - lo);
    t.YMax = it.YMax - it.Y + flattenedY;
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Block merging and column splitting

double blockMinY(const BlockLines& bl) {
  if (bl.Lines.empty() || bl.Lines.front().empty()) return kMaxDouble;
  return bl.Lines.front().front().Y;
}

double blockMaxY(const BlockLines& bl) {
  double m = 0;
  for (const ItemLine& line : bl.Lines) {
    for (const TextItem& it : line) m = std::max(m, it.Y);
  }
  return m;
}

double blockMaxWidth(const BlockLines& bl) {
  double m = 0;
  for (const ItemLine& line : bl.Lines) {
    if (line.empty()) continue;
    double lo = kMaxDouble, hi = -kMaxDouble;
    for (const TextItem& it : line) {
      lo = std::min(lo, it.X);
      hi = std::max(hi, it.XMax);
    }
    m = std::max(m, hi - lo);
  }
  return m;
}

double minX(const ItemLine& line) {
  if (line.empty()) return 0;
  double lo = line.front().X;
  for (const TextItem& it : line) lo = std::min(lo, it.X);
  return lo;
}

std::vector<double> clusterFloats(const std::vector<double>& sorted, double tol) {
  std::vector<double> centres;
  if (sorted.empty()) return centres;
  double first = sorted.front(), last = sorted.front();
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] - last <= tol) {
      last = sorted[i];
    } else {
      centres.push_back((first + last) * 0.5);
      first = last = sorted[i];
    }
  }
  centres.push_back((first + last) * 0.5);
  return centres;
}

double medianGap(const std::vector<double>& sorted) {
  if (sorted.size() < 2) return 0;
  std::vector<double> d;
  for (size_t i = 1; i < sorted.size(); ++i) d.push_back(sorted[i] - sorted[i - 1]);
  std::sort(d.begin(), d.end());
  size_t m = d.size() / 2;
  if (d.size() % 2 == 1) return d[m];
  return (d[m - 1] + d[m]) / 2;
}

namespace {

double firstY(const ItemLine& line) { return line.empty() ? 0 : line.front().Y; }

}  // namespace

void sortLinesByY(std::vector<ItemLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const ItemLine& a, const ItemLine& b) { return firstY(a) < firstY(b); });
}

std::vector<ItemLine> collectAllLines(const std::vector<BlockLines>& narrow) {
  std::vector<ItemLine> all;
  for (const BlockLines& bl : narrow) all.insert(all.end(), bl.Lines.begin(), bl.Lines.end());
  sortLinesByY(all);
  return all;
}

std::vector<ItemLine> mergeSameYLines(const std::vector<ItemLine>& lines, double yTol) {
  std::vector<ItemLine> out;
  std::vector<bool> grouped(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (grouped[i]) continue;
    grouped[i] = true;
    std::vector<ItemLine> group{lines[i]};
    double refY = firstY(lines[i]);
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (grouped[j] || std::fabs(firstY(lines[j]) - refY) > yTol) continue;
      grouped[j] = true;
      group.push_back(lines[j]);
    }
    if (group.size() > 1) {
      std::stable_sort(group.begin(), group.end(),
                       [](const ItemLine& a, const ItemLine& b) { return minX(a) < minX(b); });
    }
    for (ItemLine& l : group) out.push_back(std::move(l));
  }
  return out;
}

std::vector<BlockLines> mergeOneColumnCluster(const std::vector<BlockLines>& cluster) {
  std::vector<double> sorted;
  for (const BlockLines& bl : cluster) sorted.push_back(bl.XMin);
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> positions = clusterFloats(sorted, kBlockEdgeTol);
  // Left edges that do not stand clearly apart: separate blocks stay separate.
  if (positions.size() < 2 || medianGap(positions) < kMinColumnGap) return cluster;
  BlockLines merged;
  merged.XMin = positions.front();
  merged.Lines = mergeSameYLines(collectAllLines(cluster), kRowYTol);
  return {std::move(merged)};
}

std::vector<BlockLines> mergeSameColumnBlocks(const std::vector<BlockLines>& blocks, double pageWidth) {
  if (blocks.empty()) return {};
  std::vector<BlockLines> sorted = blocks;
  std::stable_sort(sorted.begin(), sorted.end(), [](const BlockLines& a, const BlockLines& b) {
    double ya = blockMinY(a), yb = blockMinY(b);
    if (ya != yb) return ya < yb;
    return a.XMin < b.XMin;
  });

  std::vector<const BlockLines*> narrow, wide;
  for (const BlockLines& bl : sorted) {
    (blockMaxWidth(bl) < kNarrowRatio * pageWidth ? narrow : wide).push_back(&bl);
  }
  if (narrow.empty()) return sorted;

  std::vector<ClusterRange> clusters;
  for (const BlockLines* bl : narrow) {
    double yMin = blockMinY(*bl), yMax = blockMaxY(*bl);
    auto it = std::find_if(clusters.begin(), clusters.end(), [&](const ClusterRange& c) {
      return yMin <= c.yMax + kYClusterGap && yMax >= c.yMin - kYClusterGap;
    });
    if (it == clusters.end()) {
      clusters.push_back({{*bl}, yMin, yMax});
    } else {
      it->blocks.push_back(*bl);
      it->yMin = std::min(it->yMin, yMin);
      it->yMax = std::max(it->yMax, yMax);
    }
  }

  std::vector<BlockLines> result;
  for (const ClusterRange& c : clusters) {
    for (BlockLines& bl : mergeOneColumnCluster(c.blocks)) result.push_back(std::move(bl));
  }
  // Wide blocks go back by their top; on equal tops they follow.
  for (const BlockLines* w : wide) {
    double y = blockMinY(*w);
    auto pos = std::find_if(result.begin(), result.end(), [&](const BlockLines& b) { return blockMinY(b) > y; });
    result.insert(pos, *w);
  }
  return result;
}

namespace {

// The left edge of every non-empty line, in line order.
std::vector<double> lineStarts(const BlockLines& bl) {
  std::vector<double> xs;
  for (const ItemLine& line : bl.Lines) {
    if (!line.empty()) xs.push_back(line.front().X);
  }
  return xs;
}

std::vector<double> lineStartClusters(const BlockLines& bl) {
  std::vector<double> sorted = lineStarts(bl);
  std::sort(sorted.begin(), sorted.end());
  return clusterFloats(sorted, kColumnEdgeTol);
}

}  // namespace

bool isMultiColumnBlock(const BlockLines& bl) {
  std::vector<double> centres = lineStartClusters(bl);
  if (centres.size() != 2 || !(centres[1] - centres[0] >= kMinColumnDistance)) return false;
  double mid = (centres[0] + centres[1]) / 2;
  int c0 = 0, c1 = 0;
  for (double x : lineStarts(bl)) {
    if (x <= mid) {
      ++c0;
    } else {
      ++c1;
    }
  }
  return c0 >= 2 && c1 >= 2;
}

std::vector<std::vector<ItemLine>> splitBlockColumns(const BlockLines& bl) {
  if (!isMultiColumnBlock(bl)) return {bl.Lines};
  std::vector<double> centres = lineStartClusters(bl);
  size_t splitIdx = 1;
  double maxGap = centres[1] - centres[0];
  for (size_t i = 2; i < centres.size(); ++i) {
    if (centres[i] - centres[i - 1] > maxGap) {
      maxGap = centres[i] - centres[i - 1];
      splitIdx = i;
    }
  }
  double splitX = (centres[splitIdx - 1] + centres[splitIdx]) / 2;

  std::vector<ItemLine> leftCol, rightCol;
  for (const ItemLine& line : bl.Lines) {
    if (line.empty()) continue;
    ItemLine left, right;
    double lastLeftXMax = 0, firstRightX = kMaxDouble;
    for (const TextItem& it : line) {
      if (it.X < splitX) {
        left.push_back(it);
        lastLeftXMax = std::max(lastLeftXMax, it.XMax);
      } else {
        right.push_back(it);
        firstRightX = std::min(firstRightX, it.X);
      }
    }
    if (!left.empty() && !right.empty()) {
      double gapAtSplit = firstRightX - lastLeftXMax;
      if (gapAtSplit > kSplitGap) {
        leftCol.push_back(std::move(left));
        rightCol.push_back(std::move(right));
      } else {
        leftCol.push_back(line);
      }
    } else if (!left.empty()) {
      leftCol.push_back(line);
    } else {
      rightCol.push_back(line);
    }
  }
  sortLinesByY(leftCol);
  sortLinesByY(rightCol);
  return {std::move(leftCol), std::move(rightCol)};
}

}  // namespace pdfcontent
