// Reading order, block merging and column splitting on small item lists.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/layout.h"

namespace pdfcontent {
namespace {

constexpr double kPageWidth = 600;

// An item in page coordinates with a 10-point box.
TextItem T(std::string text, double x, double xMax, double y) {
  TextItem it;
  it.Text = std::move(text);
  it.X = it.OrigX = x;
  it.XMax = xMax;
  it.Y = it.OrigY = y;
  it.YMax = y + 10;
  it.FontSize = 10;
  it.Page = 1;
  it.PageHeight = 792;
  return it;
}

BlockLines B(double xMin, std::vector<ItemLine> lines) { return BlockLines{xMin, std::move(lines)}; }

// "text@Y" for items, "|" for separators: the reading order in one string.
std::string order(const std::vector<TextItem>& items) {
  std::string s;
  for (const TextItem& it : items) {
    if (!s.empty()) s += ' ';
    s += it.IsSeparator() ? std::string("|") : it.Text + "@" + std::to_string(static_cast<int>(it.Y));
  }
  return s;
}

std::string lineTexts(const ItemLine& line) {
  std::string s;
  for (const TextItem& it : line) s += it.Text;
  return s;
}

std::string blockTexts(const std::vector<ItemLine>& lines) {
  std::string s;
  for (const ItemLine& l : lines) {
    if (!s.empty()) s += '/';
    s += lineTexts(l);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Line positions and baseline joining

TEST(AssignLinePositions, OffsetsFromLineStartAreFloored) {
  ItemLine line{T("b", 180.5, 230.7, 101), T("a", 100, 150.2, 100)};
  line[0].YMax = 113.5;
  std::vector<TextItem> out = assignLinePositions(line, 42);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text, "b");  // order kept
  EXPECT_EQ(out[0].X, 80);
  EXPECT_EQ(out[0].XMax, 130);
  EXPECT_EQ(out[0].Y, 42);
  EXPECT_EQ(out[0].YMax, 113.5 - 101 + 42);
  EXPECT_EQ(out[0].OrigX, 180.5);
  EXPECT_EQ(out[0].OrigY, 101);
  EXPECT_EQ(out[1].X, 0);
  EXPECT_EQ(out[1].XMax, 50);
  EXPECT_TRUE(assignLinePositions({}, 10).empty());
}

TEST(FlattenLines, ShortBlocksJoinLinesOnOneBaseline) {
  struct Case {
    const char* name;
    std::vector<ItemLine> lines;
    std::string want;
  };
  // fontSize 10: yTol 5, lineHeight 14.
  std::vector<Case> cases = {
      {"within half the font size: one line sorted by X",
       {{T("right", 300, 350, 100)}, {T("left", 50, 100, 105)}},
       "left@0 right@0"},
      {"just over: two lines", {{T("right", 300, 350, 100)}, {T("left", 50, 100, 105.5)}}, "right@0 left@14"},
      {"a wide gap in a two-line block is no column",
       {{T("a", 50, 100, 100), T("b", 400, 450, 100)}, {T("c", 50, 100, 120), T("d", 400, 450, 120)}},
       "a@0 b@0 c@14 d@14"},
      {"compared with the line opening the group",
       {{T("a", 50, 60, 100)}, {T("b", 70, 80, 104)}, {T("c", 90, 100, 108)}},
       "a@0 b@0 c@14"},
      {"equal X keeps input order",
       {{T("x1", 50, 60, 100)}, {T("x2", 50, 60, 101)}, {T("x0", 10, 20, 102)}},
       "x0@0 x1@0 x2@0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order(FlattenLines(c.lines, kPageWidth, 10)), c.want) << c.name;
  }
  EXPECT_TRUE(FlattenLines({}, kPageWidth, 10).empty());
}

// ---------------------------------------------------------------------------
// Gaps

TEST(FindLineGaps, Cases) {
  struct Case {
    const char* name;
    ItemLine line;
    double minGap;
    std::vector<std::pair<double, double>> want;
  };
  std::vector<Case> cases = {
      {"one item", {T("a", 0, 50, 0)}, 90, {}},
      {"gap of exactly minGap", {T("a", 0, 50, 0), T("b", 140, 200, 0)}, 90, {{50, 140}}},
      {"just under minGap", {T("a", 0, 50, 0), T("b", 139.9, 200, 0)}, 90, {}},
      {"bridged by an underscore run crossing it",
       {T("a", 0, 50, 0), T(".", 200, 200, 0), T("______", 40, 260, 0)},
       90,
       {}},
      {"an ordinary word crossing it does not bridge",
       {T("a", 0, 50, 0), T(".", 200, 200, 0), T("hello", 40, 260, 0)},
       90,
       {{50, 200}}},
      {"the walk stops at the first item reaching past the gap",
       {T("a", 0, 50, 0), T("b", 200, 250, 0), T("______", 40, 260, 0)},
       90,
       {{50, 200}}},
      {"gaps closer than minGap merge across the narrow item",
       {T("a", 0, 10, 0), T("b", 100, 140, 0), T("c", 200, 210, 0)},
       60,
       {{10, 200}}},
      {"gaps exactly minGap apart stay apart",
       {T("a", 0, 10, 0), T("b", 100, 160, 0), T("c", 250, 260, 0)},
       60,
       {{10, 100}, {160, 250}}},
  };
  for (const Case& c : cases) {
    std::vector<Gap> got = findLineGaps(c.line, c.minGap);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].end, c.want[i].second) << c.name;
      EXPECT_EQ(got[i].width, c.want[i].second - c.want[i].first) << c.name;
    }
  }
}

TEST(IsUnderscoreText, CountsUnderscoresAgainstBytes) {
  struct Case {
    std::string text;
    bool want;
  };
  std::vector<Case> cases = {
      {"___", true},     {"__", false},    {"___ab", true},
      {"___abc", false}, {"___éé", false},  // 3 of 7 bytes, though 3 of 5 characters
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUnderscoreText(c.text), c.want) << c.text;
}

TEST(ConsecutiveCountAndStartLineRange, Cases) {
  struct Case {
    std::vector<int> lines;
    int count;
    std::pair<int, int> range;
  };
  std::vector<Case> cases = {
      {{}, 0, {0, 0}},
      {{3}, 1, {3, 3}},
      {{2, 4}, 1, {2, 2}},
      {{1, 2, 2, 3, 7}, 3, {1, 2}},  // a repeat restarts the range's run but not the count
      {{7, 6, 5, 1, 2}, 3, {5, 7}},
      {{1, 2, 4, 5}, 2, {1, 2}},  // equally long runs: the first wins
      {{3, 3, 4}, 2, {3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consecutiveCount(c.lines), c.count) << ::testing::PrintToString(c.lines);
    EXPECT_EQ(startLineRange(c.lines), c.range) << ::testing::PrintToString(c.lines);
  }
}

TEST(FindBreakRegions, GroupsGapsAndMeasuresTheGutter) {
  std::vector<ItemLine> lines = {
      {T("a", 50, 150, 100), T("b", 350, 450, 100)},
      {T("c", 60, 140, 120), T("d", 360, 460, 120)},
      {T("e", 50, 500, 140)},
      {T("f", 420, 430, 160), T("g", 550, 590, 160)},  // a lone gap elsewhere
  };
  std::vector<LineGap> gaps = {
      {0, 150, 350},
      {1, 140, 360},
      {3, 430, 550},
  };
  std::vector<BreakRegion> regions = findBreakRegions(gaps, lines, kPageWidth);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].xMin, 140);
  EXPECT_EQ(regions[0].xMax, 360);
  EXPECT_EQ(regions[0].lineIndices, (std::vector<int>{0, 1}));
  EXPECT_TRUE(findBreakRegions({}, lines, kPageWidth).empty());

  // Centres 89.9 apart share a group (strict limit 90); its gutter keeps the
  // opener's centre, so only the first line's finer gap measures it.
  std::vector<ItemLine> near = {{T("a", 0, 100, 0), T("b", 200, 250, 0)},
                                {T("c", 0, 189.9, 20), T("d", 289.9, 300, 20)}};
  std::vector<LineGap> nearGaps = {{0, 100, 200}, {1, 189.9, 289.9}};
  regions = findBreakRegions(nearGaps, near, kPageWidth);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].xMin, 100);
  EXPECT_EQ(regions[0].xMax, 200);
  nearGaps[1] = {1, 190, 290};
  EXPECT_TRUE(findBreakRegions(nearGaps, near, kPageWidth).empty());
}

// ---------------------------------------------------------------------------
// Two-column regions

TEST(FlattenLines, RegionGrowsAndReadsLeftThenRight) {
  // fontSize 10: lineHeight 14. Lines 2 and 3 share a gutter 140..360;
  // lines 1 and 4 are short lines on one side and join; 0 and 5 span it.
  std::vector<ItemLine> lines = {
      {T("intro", 50, 550, 80)},
      {T("top", 50, 150, 100)},
      {T("A", 50, 150, 120), T("B", 350, 450, 120)},
      {T("C", 60, 140, 140), T("D", 360, 460, 140)},
      {T("bot", 350, 450, 160)},
      {T("outro", 50, 550, 180)},
  };
  EXPECT_EQ(order(FlattenLines(lines, kPageWidth, 10)), "intro@0 | top@14 A@28 C@42 | B@56 D@70 bot@84 | outro@112");
}

TEST(FlattenLines, OneLineWithAGapIsNoRegion) {
  std::vector<ItemLine> lines = {
      {T("a", 50, 100, 100)},
      {T("b", 50, 100, 120), T("c", 400, 450, 120)},
      {T("d", 50, 100, 140)},
  };
  EXPECT_EQ(order(FlattenLines(lines, kPageWidth, 10)), "a@0 b@14 c@14 d@28");
}

TEST(FlattenLines, EveryRegionSplitsAtTheFirstRegionsMiddle) {
  // Region 0: gutter 100..300 (middle 200); region 1: gutter 370..520.
  // Lines 3 and 4 start right of 200, so they land wholly in the right part.
  std::vector<ItemLine> lines = {
      {T("A", 50, 100, 100), T("B", 300, 350, 100)},
      {T("C", 50, 100, 120), T("D", 300, 350, 120)},
      {T("middle", 50, 550, 140)},
      {T("E", 210, 370, 160), T("F", 520, 580, 160)},
      {T("G", 210, 370, 180), T("H", 520, 580, 180)},
  };
  EXPECT_EQ(order(FlattenLines(lines, kPageWidth, 10)), "| A@0 C@14 | B@28 D@42 | middle@70 | E@84 F@84 G@98 H@98 |");
}

TEST(SpansBreak, Cases) {
  BreakRegion r{200, 300, {}};  // middle 250, gap needed 30
  struct Case {
    const char* name;
    ItemLine line;
    bool want;
  };
  std::vector<Case> cases = {
      {"gap across the gutter", {T("a", 50, 190, 0), T("b", 220, 400, 0)}, true},
      {"gap too small", {T("a", 50, 195, 0), T("b", 224, 400, 0)}, false},
      {"short line on the left", {T("a", 50, 200, 0)}, true},
      {"short line on the right", {T("a", 300, 500, 0)}, true},
      {"short line straddling the middle", {T("a", 240, 260, 0)}, false},
      {"one side, just under 40% of the page", {T("a", 260, 499.9, 0)}, true},
      {"one side, exactly 40% of the page", {T("a", 260, 400, 0), T("b", 300, 500, 0)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(spansBreak(c.line, r, kPageWidth), c.want) << c.name;
}

// ---------------------------------------------------------------------------
// Block merging

TEST(MedianGapAndClusterFloats, Cases) {
  EXPECT_EQ(medianGap({}), 0);
  EXPECT_EQ(medianGap({5}), 0);
  EXPECT_EQ(medianGap({0, 10, 30}), 15);
  EXPECT_EQ(medianGap({0, 10, 40, 100}), 30);
  EXPECT_EQ(medianGap({0, 60, 70}), 35);

  EXPECT_TRUE(clusterFloats({}, 20).empty());
  EXPECT_EQ(clusterFloats({72, 80, 300}, 20), (std::vector<double>{76, 300}));
  EXPECT_EQ(clusterFloats({0, 15, 30, 45}, 20), (std::vector<double>{22.5}));  // chains from the last value
  EXPECT_EQ(clusterFloats({0, 20}, 20), (std::vector<double>{10}));
  EXPECT_EQ(clusterFloats({0, 20.5}, 20), (std::vector<double>{0, 20.5}));
}

TEST(MergeSameColumnBlocks, WideBlocksComeBackSorted) {
  std::vector<BlockLines> blocks = {
      B(300, {{T("c", 300, 600, 200)}}),
      B(72, {{T("b", 72, 400, 100)}}),
      B(50, {{T("a", 50, 400, 100)}}),
  };
  std::vector<BlockLines> got = mergeSameColumnBlocks(blocks, kPageWidth);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(blockTexts(got[0].Lines) + blockTexts(got[1].Lines) + blockTexts(got[2].Lines), "abc");
  EXPECT_TRUE(mergeSameColumnBlocks({}, kPageWidth).empty());
}

TEST(MergeSameColumnBlocks, SideBySideNarrowBlocks) {
  struct Case {
    const char* name;
    std::vector<BlockLines> blocks;
    std::vector<double> wantXMins;
    std::vector<std::string> wantTexts;
  };
  std::vector<Case> cases = {
      {"label and answer columns merge row by row",
       {B(300, {{T("A1", 300, 350, 103)}, {T("A2", 300, 350, 121)}, {T("A3", 300, 350, 139)}}),
        B(72, {{T("L1", 72, 120, 100)}, {T("L2", 72, 120, 120)}, {T("L3", 72, 120, 140)}})},
       {72},
       {"L1/A1/L2/A2/L3/A3"}},
      {"left edges 30 apart stay separate",
       {B(102, {{T("b", 102, 150, 100)}}), B(72, {{T("a", 72, 100, 100)}})},
       {72, 102},
       {"a", "b"}},
      {"edges 72 and 80 cluster at 76",
       {B(72, {{T("a", 72, 100, 100)}}), B(80, {{T("b", 80, 100, 120)}}), B(300, {{T("c", 300, 350, 110)}})},
       {76},
       {"a/c/b"}},
      {"median gap exactly 60 merges",
       {B(72, {{T("a", 72, 100, 100)}}), B(132, {{T("b", 132, 150, 100)}})},
       {72},
       {"a/b"}},
      {"median gap 59 does not",
       {B(72, {{T("a", 72, 100, 100)}}), B(131, {{T("b", 131, 150, 100)}})},
       {72, 131},
       {"a", "b"}},
      {"a block 30 below the cluster joins it",
       {B(72, {{T("a1", 72, 100, 100)}, {T("a2", 72, 100, 120)}}), B(300, {{T("b", 300, 350, 150)}})},
       {72},
       {"a1/a2/b"}},
      {"a block 31 below opens its own cluster",
       {B(72, {{T("a1", 72, 100, 100)}, {T("a2", 72, 100, 120)}}), B(300, {{T("b", 300, 350, 151)}})},
       {72, 300},
       {"a1/a2", "b"}},
      {"a wide block with an equal top follows the merged block",
       {B(50, {{T("wide", 50, 500, 100)}}), B(300, {{T("b", 300, 350, 100)}}), B(72, {{T("a", 72, 100, 100)}}),
        B(40, {{T("first", 40, 500, 90)}})},
       {40, 72, 50},
       {"first", "a/b", "wide"}},
  };
  for (const Case& c : cases) {
    std::vector<BlockLines> got = mergeSameColumnBlocks(c.blocks, kPageWidth);
    std::vector<double> xMins;
    std::vector<std::string> texts;
    for (const BlockLines& bl : got) {
      xMins.push_back(bl.XMin);
      texts.push_back(blockTexts(bl.Lines));
    }
    EXPECT_EQ(xMins, c.wantXMins) << c.name;
    EXPECT_EQ(texts, c.wantTexts) << c.name;
  }
}

TEST(MergeSameYLines, GroupsWithTheOpenerAndOrdersByLeftEdge) {
  std::vector<ItemLine> lines = {
      {T("r1", 300, 350, 100)}, {T("l1", 72, 100, 108)}, {T("x", 200, 220, 116)}, {T("y", 10, 20, 108.5)}};
  // y is 0.5 from l1 but 8.5 from the opener r1: it joins the next group, x's.
  EXPECT_EQ(blockTexts(mergeSameYLines(lines, 8)), "l1/r1/y/x");
}

// ---------------------------------------------------------------------------
// Two-column blocks

TEST(IsMultiColumnBlock, Cases) {
  auto starts = [](std::vector<double> xs) {
    BlockLines bl;
    double y = 100;
    for (double x : xs) bl.Lines.push_back({T("w", x, x + 30, y += 20)});
    return bl;
  };
  struct Case {
    const char* name;
    BlockLines bl;
    bool want;
  };
  std::vector<Case> cases = {
      {"two columns 248 apart", starts({72, 74, 320, 322}), true},
      {"99 apart", starts({72, 72, 171, 171}), false},
      {"100 apart", starts({72, 72, 172, 172}), true},
      {"one line on one side", starts({72, 74, 90, 320}), false},
      {"three positions", starts({72, 74, 220, 222, 400, 402}), false},
      {"an empty line is skipped",
       [&] {
         BlockLines bl = starts({72, 74, 320, 322});
         bl.Lines.insert(bl.Lines.begin(), ItemLine{});
         return bl;
       }(),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(isMultiColumnBlock(c.bl), c.want) << c.name;
}

TEST(SplitBlockColumns, CutsWideGapsAndSortsColumnsByY) {
  BlockLines bl{72,
                {
                    {T("a", 72, 200, 200), T("b", 330, 500, 200)},  // gap 130: cut
                    {T("c", 74, 290, 220), T("d", 330, 400, 220)},  // gap 40: stays left
                    {T("e", 320, 400, 100)},
                    {T("f", 322, 400, 120)},
                }};
  std::vector<std::vector<ItemLine>> cols = splitBlockColumns(bl);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(blockTexts(cols[0]), "a/cd");
  EXPECT_EQ(blockTexts(cols[1]), "e/f/b");

  BlockLines single{72, {{T("a", 72, 100, 100)}, {T("b", 72, 100, 120)}, {T("c", 320, 400, 90)}}};
  cols = splitBlockColumns(single);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(blockTexts(cols[0]), "a/b/c");  // not multi-column: lines as they were
}

}  // namespace
}  // namespace pdfcontent
