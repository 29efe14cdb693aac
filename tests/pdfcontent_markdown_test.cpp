// Field placement and Markdown writing on hand-built item lists, and the whole
// layout on hand-built pages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pdfcontent/layout.h"
#include "pdfcontent/markdown_internal.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {
namespace {

// A text item whose flattened and page positions are given separately.
TextItem Txt(std::string text, double y, double origX, double origY, double fontSize = 10, int page = 1) {
  TextItem it;
  it.Text = std::move(text);
  it.X = 0;
  it.Y = y;
  it.XMax = 40;
  it.YMax = y + fontSize;
  it.OrigX = origX;
  it.OrigY = origY;
  it.FontSize = fontSize;
  it.Page = page;
  it.PageHeight = 792;
  return it;
}

TextItem Field(std::string label, double y, double origX, double origY, double width = 10, int page = 1) {
  TextItem it;
  it.Text = std::move(label);
  it.X = origX;
  it.XMax = origX + width;
  it.Y = y;
  it.OrigX = origX;
  it.OrigY = origY;
  it.FontSize = 10;
  it.Page = page;
  it.PageHeight = 792;
  it.FormField = true;
  return it;
}

TextItem Sep(int page = 0, double pageHeight = 0) {
  TextItem it;
  it.Y = -1;
  it.Page = page;
  it.PageHeight = pageHeight;
  return it;
}

std::vector<std::string> Texts(const std::vector<TextItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.IsSeparator() ? "|" : it.Text);
  return out;
}

std::string Write(const std::vector<TextItem>& items, double bodyFontSize = 10) {
  std::string sb;
  writeMarkdownItems(sb, items, bodyFontSize);
  return sb;
}

// ---------------------------------------------------------------------------
// matchFormFieldToText (body font 10: line height 14)

struct MatchCase {
  const char* name;
  std::vector<TextItem> idx;
  double fieldX, fieldY;
  double want;
};

TEST(MatchFormFieldToText, ChoosesLineSlot) {
  // One word "Name" at page (72, 100), 10 points high (centre 105), flattened Y 32.
  const std::vector<TextItem> one = {Txt("Name", 32, 72, 100)};
  const std::vector<MatchCase> cases = {
      {"no text: floor of the centre", {}, 72, 130.7, 130},
      {"on the line", one, 72, 105, 32},
      {"40 to the right: same line", one, 112, 105, 32},
      {"exactly 100 to the right: same line", one, 172, 105, 32},
      {"120 to the right: next slot", one, 192, 105, 46},
      {"centre 15 below: same line", one, 72, 120, 32},
      {"centre 16 below, below the top: next slot", one, 72, 121, 46},
      {"centre 20 above, above the top: same line", one, 72, 85, 32},
      {"30 below the top: still counted", one, 72, 130, 46},
      {"31 below the top: not counted", one, 72, 131, 131},
      {"30 above the top: counted, too far, takes the line", one, 72, 70, 32},
      {"31 above the top: not counted", one, 72, 69, 69},
      // Two words 3 points apart in centre distance compete on x.
      {"within +3: nearer in x wins", {Txt("A", 0, 72, 100), Txt("B", 16, 300, 103)}, 300, 105, 16},
      {"beyond +3: best centre only, far in x", {Txt("A", 0, 72, 100), Txt("B", 16, 300, 103.5)}, 300, 105, 14},
      {"equal x distance: earlier wins", {Txt("A", 0, 60, 100), Txt("B", 16, 80, 100)}, 70, 105, 0},
      // A label fused with its answer line is no candidate; a bare line is.
      {"fused label skipped", {Txt("Name:____", 0, 72, 100), Txt("Other", 16, 72, 120)}, 72, 105, 16},
      {"bare underscores count", {Txt("_____", 0, 72, 100), Txt("Other", 16, 72, 120)}, 72, 105, 0},
      // Centre 20 below "Name" (top 100); the fused label before it has a centre
      // just as far away, and its top (135) lies below the field: it is the
      // baseline, so the field keeps the line.
      {"baseline from a non-candidate", {Txt("ab___", 0, 72, 135, 20), Txt("Name", 16, 72, 100)}, 72, 125, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchFormFieldToText(c.fieldX, c.fieldY, c.idx, 10), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// mergeFormFields

TEST(MergeFormFields, WithoutFieldsReturnsInputUnchanged) {
  const std::vector<TextItem> items = {Txt("a", 0, 72, 100), Sep(3, 842), Txt("b", 16, 72, 120)};
  auto got = mergeFormFields(items, 10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Page, 3);
  EXPECT_EQ(got[1].PageHeight, 842);
}

struct PlaceCase {
  const char* name;
  std::vector<TextItem> items;
  std::vector<std::string> want;
};

TEST(MergeFormFields, PlacesOrDropsFields) {
  const std::vector<PlaceCase> cases = {
      {"field 30 above the block: placed", {Txt("a", 0, 72, 100), Field("[F0]", 0, 72, 70)}, {"a", "[F0]"}},
      {"field 31 above the block: dropped", {Txt("a", 0, 72, 100), Field("[F0]", 0, 72, 69)}, {"a"}},
      {"equal scores: the first block wins",
       {Txt("a", 0, 100, 100), Sep(), Txt("b", 32, 100, 120), Field("[F0]", 0, 100, 110)},
       {"a", "[F0]", "|", "b"}},
      {"equal scores, blocks swapped: still the first",
       {Txt("b", 32, 100, 120), Sep(), Txt("a", 0, 100, 100), Field("[F0]", 0, 100, 110)},
       {"b", "[F0]", "|", "a"}},
      // Left column words start at 72 and 250; the right column starts at 300,
      // too far below to take the field itself.
      {"left of the right column: placed in the left block",
       {Txt("l1", 0, 72, 100), Txt("l2", 0, 250, 100), Sep(), Txt("r", 16, 300, 140), Field("[F0]", 0, 299, 100)},
       {"l1", "l2", "[F0]", "|", "r"}},
      {"at the right column's edge: never in the left block",
       {Txt("l1", 0, 72, 100), Txt("l2", 0, 250, 100), Sep(), Txt("r", 16, 300, 140), Field("[F0]", 0, 300, 100)},
       {"l1", "l2", "|", "r"}},
      {"no text at all: every field dropped", {Sep(), Field("[F0]", 0, 72, 100)}, {"|"}},
      // A field far from every line snaps to the line whose page top is nearest.
      {"Y snaps to the nearest line",
       {Txt("a", 0, 72, 100), Txt("b", 16, 72, 115), Field("[F0]", 500, 60, 114)},
       {"a", "[F0]", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(mergeFormFields(c.items, 10)), c.want) << c.name;
  }
}

TEST(MergeFormFields, ReEmittedSeparatorsCarryPageOfBlockBefore) {
  auto got = mergeFormFields(
      {Sep(2, 842), Txt("a", 0, 72, 100, 10, 3), Sep(7, 842), Txt("b", 16, 72, 120, 10, 3), Field("[F0]", 0, 72, 100)},
      10);
  ASSERT_EQ(Texts(got), (std::vector<std::string>{"|", "a", "[F0]", "|", "b"}));
  EXPECT_EQ(got[0].Page, 0);  // nothing before it
  EXPECT_EQ(got[3].Page, 3);
  EXPECT_EQ(got[3].PageHeight, 0);
  EXPECT_EQ(got[3].Y, -1);
}

// ---------------------------------------------------------------------------
// mergeByY (font 10: tolerance 5)

struct MergeByYCase {
  const char* name;
  std::vector<TextItem> texts, fields;
  std::vector<std::string> want;
};

TEST(MergeByY, GroupsLinesAndOrdersByPageX) {
  auto wide = [](const char* label, double x, double width) {
    TextItem f = Field(label, 0, x, 100, width);
    return f;
  };
  TextItem t0 = Txt("t0", 0, 72, 100);
  t0.XMax = 100;
  const TextItem t16 = Txt("t16", 16, 72, 116);
  const TextItem t32 = Txt("t32", 32, 72, 132);
  const std::vector<MergeByYCase> cases = {
      {"text-led: field joins the line, left of the text", {t0, t16}, {Field("F", 2, 60, 100)}, {"F", "t0", "t16"}},
      {"field-led: a little above the second line", {t0, t16}, {Field("F", 13, 80, 114)}, {"t0", "t16", "F"}},
      {"field-led: left of the line's text", {t0, t16}, {Field("F", 13, 60, 114)}, {"t0", "F", "t16"}},
      {"above every line: own group first", {t16, t32}, {Field("F", 0, 200, 100)}, {"F", "t16", "t32"}},
      {"below every line: appended", {t0, t16}, {Field("F", 50, 60, 150)}, {"t0", "t16", "F"}},
      {"texts sorted by Y first", {t16, t0}, {}, {"t0", "t16"}},
      {"wide box after a narrower check box further right",
       {t0},
       {wide("W", 200, 120), wide("C", 400, 12)},
       {"t0", "C", "W"}},
      {"width exactly 50 is inline", {t0}, {wide("W", 200, 50), wide("C", 150, 12)}, {"t0", "C", "W"}},
      {"wide box not right of the text is inline", {t0}, {wide("W", 90, 120), wide("C", 95, 12)}, {"t0", "W", "C"}},
      {"check box at a word's x goes after it", {t0}, {wide("C", 72, 12)}, {"t0", "C"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(mergeByY(c.texts, c.fields, 10)), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Markdown writing

struct WriteCase {
  const char* name;
  std::vector<TextItem> items;
  std::string want;
};

void RunWriteCases(const std::vector<WriteCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(Write(c.items), c.want) << c.name;
}

// The sort of item numbers in the merges gives std::stable_sort's order
// whether it finishes by insertion or hands over to std::stable_sort.
TEST(StableSortBy, GivesTheStableSortsOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> reversed, fewKeys;
  for (int i = 0; i < 200; ++i) reversed.push_back(200 - i / 2);  // past the insertion budget, with ties
  for (int i = 0; i < 300; ++i) fewKeys.push_back((i * 37) % 7);  // many ties in no order
  std::vector<double> nearly = reversed;
  std::reverse(nearly.begin(), nearly.end());
  std::swap(nearly[10], nearly[11]);
  std::swap(nearly[150], nearly[120]);
  struct Case {
    const char* name;
    std::vector<double> keys;
  };
  std::vector<Case> cases = {
      {"none", {}},
      {"one", {3}},
      {"sorted with ties", {1, 1, 2, 2, 2, 5}},
      {"one line out of order", {14, 14, 28, 27.5, 28, 42}},
      {"nearly sorted", nearly},
      {"reversed", reversed},
      {"few keys", fewKeys},
      {"infinities", {inf, 1, -inf, 1, inf, 0}},
      {"not a number", {3, nan, 1, 2, nan, 0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want(c.keys.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint32_t>(i);
    std::vector<uint32_t> got = want;
    std::stable_sort(want.begin(), want.end(), [&c](uint32_t a, uint32_t b) { return c.keys[a] < c.keys[b]; });
    stableSortBy(got, [&c](uint32_t i) { return c.keys[i]; });
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(WriteMarkdown, EmptyListWritesNothing) {
  std::string sb = "kept";
  writeMarkdownItems(sb, {}, 10);
  EXPECT_EQ(sb, "kept");
}

TEST(WriteMarkdown, BulletIndents) {
  auto bullet = [](const char* text, double x) {
    return std::vector<TextItem>{Txt(text, 0, x, 100), Txt("Item", 0, x + 20, 100)};
  };
  RunWriteCases({
      {"bullet at 72", bullet("\u2022", 72), "- Item "},
      {"bullet at 80.9: 0 spaces", bullet("\u2022", 80.9), "- Item "},
      {"bullet at 81: 9/18 rounds up", bullet("\u2022", 81), "  - Item "},
      {"bullet at 300: capped at 12", bullet("\u2022", 300), "            - Item "},
      {"private use glyph", bullet("\uF0B7", 72), "- Item "},
      {"two characters are no bullet", bullet("--", 72), "-- Item "},
      {"3. becomes a bullet", bullet("3.", 72), "- Item "},
      {"b. becomes a bullet", bullet("b.", 72), "- Item "},
      {"10. is text", bullet("10.", 72), "10. Item "},
      {"(3) at 108 keeps its text, indented", bullet("(3)", 108), "    (3) Item "},
      {"(3) at 72 is plain text", bullet("(3)", 72), "(3) Item "},
  });
}

TEST(WriteMarkdown, Breaks) {
  // Page 1 ends with a word top at 500 or 700 on an 842-point page.
  auto pages = [](double lastTop, double pageHeight) {
    TextItem a = Txt("A", 0, 72, lastTop - 16, 10, 1);
    TextItem b = Txt("B", 16, 72, lastTop, 10, 1);
    TextItem c = Txt("C", 0, 72, 100, 10, 2);
    a.PageHeight = b.PageHeight = c.PageHeight = pageHeight;
    return std::vector<TextItem>{a, b, c};
  };
  RunWriteCases({
      {"page ends at 500 of 842: rule", pages(500, 842), "A \nB \n\n---\n\nC "},
      {"page ends at 700 of 842: blank line", pages(700, 842), "A \nB \n\nC "},
      {"no page height: blank line", pages(500, 0), "A \nB \n\nC "},
      // The lowest top of the page decides, not the last item's.
      {"page's lowest word before the last one: blank line",
       {Txt("A", 0, 72, 700, 10, 1), Txt("B", 16, 72, 100, 10, 1), Txt("C", 0, 72, 100, 10, 2)},
       "A B \n\nC "},
      // The walk back stops at the previous page.
      {"earlier page's words do not count",
       {Txt("X", 0, 72, 780, 10, 1), Txt("A", 0, 72, 100, 10, 2), Txt("B", 0, 80, 102, 10, 2),
        Txt("C", 0, 72, 100, 10, 3)},
       "X \n\nA B \n\n---\n\nC "},
      {"separator", {Txt("A", 0, 72, 100), Sep(), Txt("B", 0, 72, 100)}, "A \n\nB "},
      {"two separators", {Txt("A", 0, 72, 100), Sep(), Sep(), Txt("B", 0, 72, 100)}, "A \n\n\n\nB "},
      {"slot three lines down: paragraph", {Txt("A", 0, 72, 100), Txt("B", 21, 72, 105)}, "A \n\nB "},
      {"far lower on the page: paragraph", {Txt("A", 0, 72, 100), Txt("B", 0, 72, 121)}, "A \n\nB "},
      {"next slot: line", {Txt("A", 0, 72, 100), Txt("B", 16, 72, 116)}, "A \nB "},
      {"next slot, field involved: line", {Txt("A", 0, 72, 100), Field("[F0]", 16, 72, 100)}, "A \n[F0] "},
      {"same slot, lower, long text: line",
       {Txt("A", 0, 72, 100), Txt("Longer than ten", 0, 72, 105)},
       "A \nLonger than ten "},
      {"same slot, lower, short texts: no break", {Txt("A", 0, 72, 100), Txt("B", 0, 72, 105)}, "A B "},
      {"same slot, lower, 100 apart: line", {Txt("A", 0, 72, 100), Txt("B", 0, 172, 105)}, "A \nB "},
      {"same slot, lower, 10 bytes in 5 characters: no break",
       {Txt("A", 0, 72, 100), Txt("\u00e9\u00e9\u00e9\u00e9\u00e9", 0, 72, 105)},
       "A \u00e9\u00e9\u00e9\u00e9\u00e9 "},
      {"same slot, lower, 12 bytes in 6 characters: line",
       {Txt("A", 0, 72, 100), Txt("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 0, 72, 105)},
       "A \n\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "},
      {"same slot, far lower, field involved: no break", {Txt("A", 0, 72, 100), Field("[F0]", 0, 72, 130)}, "A [F0] "},
      {"same slot, lower, bullet: no break",
       {Txt("Longer than ten", 0, 72, 100), Txt("\u2022", 0, 72, 105), Txt("B", 0, 90, 105)},
       "Longer than ten - B "},
  });
}

TEST(WriteMarkdown, HeadingsAndBold) {
  auto sized = [](double fs) { return std::vector<TextItem>{Txt("W", 0, 72, 100, fs)}; };
  auto line = [](double fs, double dy) {
    return std::vector<TextItem>{Txt("A", 0, 72, 100, fs), Txt("B", dy, 72, 100 + dy, fs),
                                 Txt("C", 2 * dy, 72, 100 + 2 * dy, fs)};
  };
  std::vector<TextItem> mixed = {Txt("A", 0, 72, 100, 16), Txt("B", 0, 90, 100, 16), Txt("c", 0, 110, 100, 10),
                                 Txt("D", 0, 130, 100, 16)};
  std::vector<TextItem> pageChange = {Txt("A", 0, 72, 100, 16, 1), Txt("B", 0, 90, 100, 16, 2)};
  pageChange[0].PageHeight = 0;
  RunWriteCases({
      {"15: plain", sized(15), "W "},
      {"16: bold", sized(16), "**W** "},
      {"just above 16: level 2", sized(16.01), "## W "},
      {"18: level 2", sized(18), "## W "},
      {"just above 18: level 1", sized(18.01), "# W "},
      {"three 20-point words on one line", line(20, 0), "# A B C "},
      {"three 20-point words on three lines", line(20, 30), "# A \n# B \n# C "},
      {"bold run on one line", line(16, 0), "**A B C** "},
      {"bold run stops at another line", line(16, 20), "**A** \n**B** \n**C** "},
      {"bold run stops at a small word", mixed, "**A B** c **D** "},
      {"bold run stops at a page change", pageChange, "**A** \n\n**B** "},
      {"heading on the same Y of the next page opens anew",
       {Txt("A", 0, 72, 100, 20, 1), Txt("B", 0, 72, 100, 20, 2)},
       "# A \n\n---\n\n# B "},
      {"heading level changes on one line", {Txt("A", 0, 72, 100, 20), Txt("B", 0, 90, 100, 17)}, "# A ## B "},
      // Underscore runs and bullets are handled before the size rules.
      {"large bullet is a bullet", {Txt("\u2022", 0, 72, 100, 20), Txt("Item", 0, 90, 100, 10)}, "- Item "},
      {"large underscore run is dropped", {Txt("A", 0, 72, 100), Txt("x___", 0, 90, 100, 20)}, "A "},
      {"large (3) is indented, then a heading",
       {Txt("(3)", 0, 108, 100, 20), Txt("Item", 0, 128, 100, 20)},
       "    # (3) Item "},
  });
}

TEST(WriteMarkdown, BoldRunHoldsAtMost101Items) {
  std::vector<TextItem> items;
  std::string want = "**";
  for (int i = 0; i < 102; ++i) {
    const std::string word = fmt::format("w{}", i);
    items.push_back(Txt(word, 0, 72 + i, 100, 16));
    if (i > 0 && i < 101) want += " ";
    if (i == 101) want += "** **";
    want += word;
  }
  want += "** ";
  EXPECT_EQ(Write(items), want);
}

TEST(WriteMarkdown, UnderscoreRunsAndFields) {
  RunWriteCases({
      {"three underscores dropped", {Txt("a", 0, 72, 100), Txt("x___", 0, 90, 100), Txt("b", 0, 150, 100)}, "a b "},
      {"underscore and full stop dropped", {Txt("a", 0, 72, 100), Txt("_.", 0, 90, 100)}, "a "},
      {"underscore and full stop inside a word dropped", {Txt("a", 0, 72, 100), Txt("x_.y", 0, 90, 100)}, "a "},
      {"two underscores kept", {Txt("a__b", 0, 72, 100)}, "a__b "},
      {"field written as placeholder", {Txt("Name", 0, 72, 100), Field("[F3]", 0, 120, 100)}, "Name [F3] "},
  });
}

TEST(WriteMarkdown, RepositionsBulletOntoItsLine) {
  // The bullet came out on the line of "Intro" but belongs before "Item".
  const std::vector<TextItem> items = {Txt("Intro", 0, 72, 100), Txt("\u2022", 0, 72, 112), Sep(),
                                       Txt("Item", 16, 90, 114)};
  auto got = repositionBullets(items, 10);
  ASSERT_EQ(Texts(got), (std::vector<std::string>{"Intro", "|", "\u2022", "Item"}));
  EXPECT_EQ(got[2].Y, 16);
  EXPECT_EQ(items[1].Y, 0);  // input untouched

  // Too far apart on the page (more than 2 x body font): left alone.
  const std::vector<TextItem> far = {Txt("Intro", 0, 72, 100), Txt("\u2022", 0, 72, 100), Txt("Item", 16, 90, 121)};
  EXPECT_EQ(Texts(repositionBullets(far, 10)), Texts(far));
}

TEST(ListMarkers, OrderedAndNumberedInParentheses) {
  struct Case {
    std::string text;
    bool ordered, paren;
  };
  std::vector<Case> cases = {
      {"1.", true, false},     {"a.", true, false},    {"Z.", true, false},    {"12.", false, false},
      {"é.", false, false},    {".", false, false},    {"1.\n", false, false}, {"a)", false, false},
      {"(1)", false, true},    {"(123)", false, true}, {"()", false, false},   {"(1a)", false, false},
      {"(1)\n", false, false}, {" (1)", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOrderedListMarker(c.text), c.ordered) << c.text;
    EXPECT_EQ(isParenNumber(c.text), c.paren) << c.text;
    EXPECT_EQ(isList(c.text), c.ordered || c.paren) << c.text;
  }
}

TEST(FixOrphanedBullets, ReattachesLostBullets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Intro\n-\nFirst item text that is long", "Intro\nFirst item text that is long"},
      {"- one\n-\nsecond entry of the list here", "- one\n- second entry of the list here"},
      {"- one\nshort\n-", "- one\nshort"},
      // A bullet stuck at the end of a short continuation goes to the next long line.
      {"- one\nshort text  -\n  next entry that is long enough",
       "- one\nshort text\n  - next entry that is long enough"},
      // A continuation of 20 bytes or more takes the bullet itself.
      {"- one\nsome text at the end  -\n  next entry that is long enough",
       "- one\n- some text at the end\n  next entry that is long enough"},
      {"no orphan here \n- a  \n\n", "no orphan here \n- a  \n\n"},
      {"a  -", "a  -"},  // four bytes: too short to be a stuck bullet
      {"ab  -", "ab"},
      {"ab  - \r", "ab"},
      {"abc \t-", "abc \t-"},  // a tab is not one of the two spaces
      // 20 bytes (10 characters) is no short continuation.
      {"- one\n\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n-",
       "- one\n- \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"- one\n12345678901234567890\n-", "- one\n- 12345678901234567890"},
      // Only leading U+0020 spaces are kept in front of the new bullet.
      {"- one\n-\n\t  second entry of the list here", "- one\n- second entry of the list here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fixOrphanedBullets(in), want) << in;
}

// ---------------------------------------------------------------------------
// Body font size

TEST(BodyFontSize, MeanOverEveryReportedWord) {
  // A running header above the top margin, a blank word and stray punctuation
  // at the right all count, as does a word on a later page.
  Page p1;
  p1.Flows.push_back(
      Flow{{Block{0, 0, 0, 0, {Line{0, 0, 0, 0, {Word{72, 10, 100, 40, "Top"}}}}},
            Block{0, 0, 0, 0, {Line{0, 0, 0, 0, {Word{72, 100, 80, 112, " "}, Word{510, 100, 514, 114, "."}}}}}}});
  Page p2;
  Page p3;
  p3.Flows.push_back(Flow{{Block{0, 0, 0, 0, {Line{0, 0, 0, 0, {Word{72, 300, 90, 308, "end"}}}}}}});
  EXPECT_EQ(bodyFontSizeOf({p1, p2, p3}), (30.0 + 12 + 14 + 8) / 4);
  EXPECT_EQ(bodyFontSizeOf({p2}), 12);
  EXPECT_EQ(bodyFontSizeOf({}), 12);
}

// ---------------------------------------------------------------------------
// Field items

TEST(FieldItem, SmallBoxesShiftRight) {
  FormFieldPos box{"cb", 100, 82, 12, 12, 1, "[F0]"};
  TextItem it = makeFieldItem(box, 16, 10, 792);
  EXPECT_EQ(it.OrigX, 102);
  EXPECT_EQ(it.X, 100);
  EXPECT_EQ(it.XMax, 112);
  EXPECT_EQ(it.YMax, 22);
  EXPECT_TRUE(it.FormField);

  FormFieldPos wide{"t", 100.5, 82, 26, 12, 1, "[F1]"};
  it = makeFieldItem(wide, 16, 10, 792);
  EXPECT_EQ(it.OrigX, 100.5);
  EXPECT_EQ(it.X, 100);
  EXPECT_EQ(it.XMax, 126);
}

// ---------------------------------------------------------------------------
// The whole layout on hand-built pages

Word W(std::string text, double x, double y, double w = 30, double h = 10) {
  return Word{x, y, x + w, y + h, std::move(text)};
}

Block B(std::vector<std::vector<Word>> lines) {
  Block b;
  b.XMin = 1e9;
  b.YMin = 1e9;
  for (auto& ws : lines) {
    Line l;
    for (auto& w : ws) {
      b.XMin = std::min(b.XMin, w.XMin);
      b.YMin = std::min(b.YMin, w.YMin);
      b.XMax = std::max(b.XMax, w.XMax);
      b.YMax = std::max(b.YMax, w.YMax);
      l.Words.push_back(w);
    }
    b.Lines.push_back(std::move(l));
  }
  return b;
}

Page P(std::vector<Block> blocks) {
  Page p;
  p.Width = 612;
  p.Height = 792;
  p.Flows.push_back(Flow{std::move(blocks)});
  return p;
}

TEST(ToMarkdown, EmptyDocumentWritesNothing) {
  EXPECT_EQ(ToMarkdown({}, {}), "");
  EXPECT_EQ(ToMarkdown({P({})}, {FormFieldPos{"f", 72, 100, 100, 12, 1, "[F0]"}}), "");
}

TEST(ToMarkdown, PlacesFieldsBesideTheirLabels) {
  // Two label lines; each answer box sits right of its label on the same line,
  // a third field lies on no page.
  Page p = P({B({{W("Name", 72, 100)}, {W("Phone", 72, 116)}})});
  std::vector<FormFieldPos> fields = {
      {"name", 150, 105, 200, 12, 1, "[F0]"},
      {"phone", 150, 121, 200, 12, 1, "[F1]"},
      {"ghost", 150, 121, 200, 12, 2, "[F2]"},
  };
  EXPECT_EQ(ToMarkdown({p}, fields), "Name [F0] \nPhone [F1] ");
}

TEST(ToMarkdown, FieldItemsTakeTheBodyFontOfEveryWord) {
  // The running header is dropped from the layout but still counts: body font
  // (40 + 10) / 2 = 25, so the field item is written as a heading.
  Page p = P({B({{W("Top", 72, 10, 30, 40)}}), B({{W("Name", 72, 100)}})});
  std::vector<FormFieldPos> fields = {{"name", 150, 105, 200, 12, 1, "[F0]"}};
  EXPECT_EQ(ToMarkdown({p}, fields), "Name # [F0] ");
}

TEST(ToMarkdown, BlockSlotsAndColumnSeparators) {
  // Lines start at 72 and 320: a two-column block, split into its columns.
  const Block columns = B({{W("L1", 72, 100)}, {W("R1", 320, 100)}, {W("L2", 74, 116)}, {W("R2", 322, 116)}});
  const struct {
    const char* name;
    std::vector<Block> blocks;
    std::string want;
  } cases[] = {
      // Body font 10: line height 14. A gap of 15 between block tops leaves an
      // empty slot (a paragraph); 12 leaves none (same paragraph, no break).
      {"gap above line height: empty slot", {B({{W("A", 72, 100)}}), B({{W("B", 72, 115)}})}, "A \n\nB "},
      {"gap within line height: next slot", {B({{W("A", 72, 100)}}), B({{W("B", 72, 112)}})}, "A B "},
      {"columns first on the page: no leading separator", {columns}, "L1 \nL2 \n\nR1 \nR2 \n\n"},
      {"columns after text", {B({{W("Intro", 72, 60)}}), columns}, "Intro \n\nL1 \nL2 \n\nR1 \nR2 \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToMarkdown({P(c.blocks)}, {}), c.want) << c.name;
}

TEST(ToMarkdown, SeparatorsOfFlattenedColumnsStaySeparators) {
  // A heading line, then a block whose three lines show a wide gap at the same
  // place: a two-column region that flattening reads left then right, with
  // separators between the parts. The block starts below slot 0, so shifting
  // its separators would turn them into empty words of page 0.
  Page p = P({B({{W("Intro", 72, 100)}}), B({{W("Left1", 72, 130), W("Right1", 400, 130)},
                                             {W("Left2", 72, 146), W("Right2", 400, 146)},
                                             {W("Left3", 72, 162), W("Right3", 400, 162)}})});
  EXPECT_EQ(ToMarkdown({p}, {}), "Intro \n\nLeft1 \nLeft2 \nLeft3 \n\nRight1 \nRight2 \nRight3 \n\n");
}

}  // namespace
}  // namespace pdfcontent
