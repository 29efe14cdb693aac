// Text extraction: the pdftotext run, its XHTML output, words to items and
// grouping a page into blocks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/children.h"
#include "base/strings.h"
#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/layout.h"
#include "pdfcontent/markdown_internal.h"
#include "pdfprocessor/pdfprocessor.h"
#include "support/fake_tool.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace pdfcontent {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Helpers

std::string xhtml(const std::string& pages) {
  // The markup passed in goes inside the doc element, because the parser finds pages only there:
  // the svg document in the Failures test holds a page element too and yields none.
  return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n<title>t</title>\n</head>\n<body>\n<doc>\n" +
         pages + "</doc>\n</body>\n</html>\n";
}

// The argument is pasted in as raw markup with no escaping, so a caller can pass entities, bad
// attributes or even a wrong end tag such as the one in the Failures test.
std::string wordPage(const std::string& word) {
  return "<page width=\"612\" height=\"792\"><flow><block xMin=\"1\" yMin=\"2\" xMax=\"3\" yMax=\"4\">"
         "<line xMin=\"1\" yMin=\"2\" xMax=\"3\" yMax=\"4\">" +
         word + "</line></block></flow></page>\n";
}

// The text comes first here but last in Word. The four numbers keep the order of the struct's
// fields: left, top, right, bottom, with y growing downwards.
Word W(std::string text, double xMin, double yMin, double xMax, double yMax) {
  return Word{xMin, yMin, xMax, yMax, std::move(text)};
}

using testutil::ScopedEnv;

// The iterator's own descriptor on the directory is counted as well. That adds the same amount to
// each call, so two counts can be compared but a single one is too high.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A PDF with one line of Helvetica text on each page.
std::string tinyPDF(const std::vector<std::string>& pageTexts) {
  // Object numbers are fixed by the order of the pushes: 1 is the catalog, 2 the page tree, 3 the
  // font, then two objects for each page. Page i is object 4 + 2i and its content stream 5 + 2i,
  // so two pages give kids 4 and 6 with contents 5 and 7. Adding an object before the pages means
  // changing these sums and the references to 2 and 3.
  std::vector<std::string> objs;
  std::string kids;
  int n = static_cast<int>(pageTexts.size());
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (int i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    objs.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // The text is put between the parentheses of a PDF string unescaped, so it must hold no
    // backslash or unbalanced parenthesis. The position 72 600 is measured from the bottom left
    // corner of the page.
    std::string content = "BT /F1 12 Tf 72 600 Td (" + pageTexts[static_cast<size_t>(i)] + ") Tj ET";
    // Length counts the content alone. The newline before endstream is not part of the stream
    // data.
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of the
    // object's number, which is where a cross-reference entry has to point.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // One more than the number of objects, because the table starts with entry 0, the head of the
  // free list. With two pages there are 7 objects, so the section header reads 0 8.
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, and a two-byte line end, here a space and a newline. Readers find entries by
    // multiplying, so dropping the trailing space would shift the later ones.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// ---------------------------------------------------------------------------
// The XHTML output

TEST(ParseBBoxXHTML, ReadsPagesBlocksLinesAndWords) {
  std::string doc = xhtml(
      "<page width=\"612.5\" height=\"792\">\n"
      "<flow><block xMin=\"10.5\" yMin=\"20\" xMax=\"300\" yMax=\"40.25\">\n"
      "<line xMin=\"10.5\" yMin=\"20\" xMax=\"300\" yMax=\"40.25\">\n"
      "<word xMin=\"10.5\" yMin=\"20\" xMax=\"50\" yMax=\"32\">Tom&amp;Jerry&lt;&#233;&#x4E2D;</word>\n"
      "<word yMin=\"1e1\" xMax=\"+7\">x</word>\n"
      "</line></block></flow>\n"
      "<flow><block><line><word>second</word></line></block></flow>\n"
      "</page>\n"
      "<page><flow/></page>\n"
      "<page width=\"100\" height=\"200\"></page>\n");
  auto parsed = parseBBoxXHTML(doc);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The second page has neither attributes nor blocks and the third has no flow, yet both must be
  // counted, since a page's place in the list gives its number.
  ASSERT_EQ(parsed->Pages.size(), 3u);
  const Page& p = parsed->Pages[0];
  EXPECT_EQ(p.Width, 612.5);
  EXPECT_EQ(p.Height, 792);
  ASSERT_EQ(p.Flows.size(), 2u);
  const Block& b = p.Flows[0].Blocks.at(0);
  EXPECT_EQ(b.XMin, 10.5);
  EXPECT_EQ(b.YMax, 40.25);
  const Line& l = b.Lines.at(0);
  EXPECT_EQ(l.XMax, 300);
  ASSERT_EQ(l.Words.size(), 2u);
  // Named, decimal and hexadecimal references are decoded in one word: 233 is é and hexadecimal
  // 4E2D is 中, both stored as UTF-8.
  EXPECT_EQ(l.Words[0].Text, "Tom&Jerry<é中");
  EXPECT_EQ(l.Words[0].XMax, 50);
  EXPECT_EQ(l.Words[1].XMin, 0);  // absent attribute
  // Exponents and a leading plus sign are accepted as numbers: 1e1 reads as 10 and +7 as 7.
  EXPECT_EQ(l.Words[1].YMin, 10);
  EXPECT_EQ(l.Words[1].XMax, 7);
  EXPECT_EQ(p.Flows[1].Blocks.at(0).Lines.at(0).Words.at(0).Text, "second");
  EXPECT_EQ(parsed->Pages[1].Width, 0);
  EXPECT_EQ(parsed->Pages[2].Height, 200);
}

TEST(ParseBBoxXHTML, ControlCharactersAreDropped) {
  struct Case {
    std::string word;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Q\x03R\x01", "QR"},  {"a&#1;b&#x1F;c&#0;d", "abcd"},  // &#0; would otherwise cut the text
      {"&#3;", ""},          {"tab&#9;kept", "tab\tkept"},
      {"&amp;#1;", "&#1;"},  // an escaped ampersand is text
      {"&#65;&#x42;", "AB"}, {"x&#00000000000000000000001;y", "xy"},
  };
  // XML 1.0 forbids these characters both raw and as references, so a strict parser would reject
  // the whole document for one odd glyph. The cases require them to vanish while the text around
  // them stays. Tab is allowed and survives, and the long row of zeros shows that a reference is
  // judged by its value, not its length.
  for (const Case& c : cases) {
    auto parsed = parseBBoxXHTML(xhtml(wordPage("<word>" + c.word + "</word>")));
    ASSERT_TRUE(parsed) << c.word << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->Pages.at(0).Flows.at(0).Blocks.at(0).Lines.at(0).Words.at(0).Text, c.want) << c.word;
  }
}

TEST(ParseBBoxXHTML, Failures) {
  std::vector<std::string> bad = {
      xhtml(wordPage("<word xMin=\"abc\">w</word>")),
      xhtml(wordPage("<word xMin=\"\">w</word>")),
      xhtml(wordPage("<word xMin=\"1.5x\">w</word>")),
      xhtml(wordPage("<word xMin=\" 1\">w</word>")),
      xhtml(wordPage("<word xMin=\"+-1\">w</word>")),
      xhtml("<page width=\"1,5\" height=\"2\"></page>"),
      xhtml(wordPage("<word>a</line>")),
      "Syntax Error: trailing noise <html>",
  };
  // An attribute that is present must be a number from its first character to its last, so empty
  // text, a leading space, a trailing letter, a double sign and a decimal comma each fail the
  // document. An absent attribute is different: it reads as 0, as the first test shows.
  for (const std::string& doc : bad) EXPECT_FALSE(parseBBoxXHTML(doc)) << doc;

  // Something that is XML but not the tool's document has no pages.
  auto other = parseBBoxXHTML("<svg><page width=\"1\"/></svg>");
  // The parse itself succeeds here. A caller that needs pages has to check for an empty list as
  // well as for an error.
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Pages.empty());
}

// Reading pages while the tool writes: the result is the whole document's,
// whatever the reads the output arrives in.

// The output fed to a PageStream in pieces of `step` bytes, then finished;
// with `layouts`, the pages are laid out as they are read and their layouts go there.
std::optional<base::Result<std::vector<Page>>> streamed(const std::string& out, size_t step,
                                                        std::vector<PageLayout>* layouts = nullptr) {
  // The flag asks the stream to lay pages out while it reads them. It follows from whether the
  // caller passed somewhere to put the layouts.
  PageStream stream(layouts != nullptr);
  // Feed gets the whole output so far, not just the new piece. With 10 bytes and a step of 4 it
  // sees 4 and then 8 bytes, and Finish gets all 10. When the step is the full length the loop
  // body does not run, so Finish has to manage alone.
  for (size_t n = step; n < out.size(); n += step) stream.Feed(std::string_view(out).substr(0, n));
  auto pages = stream.Finish(out);
  // The layouts are fetched after Finish, since Finish may still read pages from the last stretch
  // of output.
  if (layouts) *layouts = stream.TakeLayouts();
  return pages;
}

TEST(PageStream, GivesTheWholeDocumentsPagesOrLeavesItToTheWholeRead) {
  // The word holds an escaped page end tag. It is text, so a search for the end of the page must
  // not stop at it.
  const std::string page1 =
      "<page width=\"612\" height=\"792\"><flow><block xMin=\"1\" yMin=\"2\" xMax=\"3\" yMax=\"4\">"
      "<line><word xMin=\"1\">Tom&amp;Jerry &lt;/page&gt;</word></line></block></flow></page>\n";
  // A newline follows the tag name instead of a space, so the start of a page cannot be found by
  // looking for the name and a space.
  const std::string page2 = "<page\nwidth=\"100\" height=\"200\"><flow/></page>\n";
  const std::string badNumber = xhtml(wordPage("<word xMin=\"abc\">w</word>"));
  struct Case {
    std::string name, doc;
    bool read;  // read page by page, not left to the whole read
  };
  std::vector<Case> cases = {
      {"two pages", xhtml(page1 + page2), true},
      {"no pages", xhtml(""), true},
      {"a bad number fails as a whole", badNumber, true},
      {"a page outside doc", "<html><head><page width=\"x\"></page></head><body><doc>" + page2 + "</doc></body></html>",
       false},
      {"elements named like a page", xhtml("<pages></pages><page-x/>" + page2), true},
      {"a page in a comment", xhtml("<!-- " + page1 + " -->" + page2), false},
      {"a self-closing page", xhtml("<page width=\"1\" height=\"2\"/>\n" + page2), false},
      {"a page in a page", xhtml("<page>" + page1 + "</page>"), false},
      {"a page never closed", xhtml(page1 + "<page width=\"1\">"), false},
      {"control characters", xhtml(wordPage("<word>Q\x03R&#65;&#1;</word>") + "\x02" + page2), true},
      {"a control character in a page tag", xhtml(wordPage("<word>w</word>") + "<\x01page></pa\x01ge>" + page2), false},
      {"a control character in an end tag", xhtml("<page></pa\x01ge>" + page2), false},
      {"a malformed tail", xhtml(page1) + "<", false},
      {"not XML", "Syntax Error: trailing noise <html>", false},
  };
  for (const Case& c : cases) {
    // The whole read is the reference: whatever the stream gives, pages or an error, must equal
    // it.
    auto whole = parseBBoxXHTML(c.doc);
    // A step of 1 cuts inside each tag, entity and attribute, 5 and 64 cut at other places, and
    // the full length delivers the document in one go.
    for (size_t step : {size_t{1}, size_t{5}, size_t{64}, c.doc.size()}) {
      std::vector<PageLayout> layouts;
      auto got = streamed(c.doc, step, &layouts);
      // There are three outcomes. An empty optional means the stream declined and the whole read
      // must decide; a held error means it did read the document and found it bad; a held list is
      // the pages. The bad number case expects the second, so read is true there although parsing
      // fails.
      ASSERT_EQ(got.has_value(), c.read) << c.name << ", step " << step;
      // Layouts only of pages given, one for each.
      EXPECT_EQ(layouts.size(), got && *got ? (*got)->size() : 0) << c.name << ", step " << step;
      // The stream declined, so there is nothing to compare. The document may still be good: the
      // one with a page inside a comment is left to the whole read.
      if (!got) continue;
      ASSERT_EQ(got->has_value(), whole.has_value()) << c.name << ", step " << step;
      if (whole) {
        EXPECT_EQ(**got, whole->Pages) << c.name << ", step " << step;
      } else {
        // Callers must not be able to tell which way the output was read, so even the wording of
        // the error has to match.
        EXPECT_EQ(got->error().Message(), whole.error().Message()) << c.name << ", step " << step;
      }
    }
  }
  // The stream's pages are the ones read: two, with their text.
  auto two = streamed(xhtml(page1 + page2), 7);
  // Two checks, because the optional and the result inside it can each be empty.
  ASSERT_TRUE(two && *two);
  ASSERT_EQ((*two)->size(), 2u);
  EXPECT_EQ((*two)->at(0).Flows.at(0).Blocks.at(0).Lines.at(0).Words.at(0).Text, "Tom&Jerry </page>");
  EXPECT_EQ((*two)->at(1).Height, 200);
}

// ---------------------------------------------------------------------------
// Words to items

TEST(StripUnderlineDecoration, Cases) {
  struct Case {
    std::string text;
    std::string want;
    int leading;
    bool wasWide;
  };
  std::vector<Case> cases = {
      {"Name:__________", "Name:", 0, true}, {"____Date", "Date", 4, true}, {"___x___", "x", 0, true},
      {"__________", "", 0, true},           {"a_b_c", "a_b_c", 0, false},  {"__", "__", 0, false},
      {"___ab_c___.,", "ab_c___", 3, true},  // underscores go before the punctuation
      {"_____________ x.", "x", 0, true},    // mostly underscores: trailing dot and space go
      {"___ Total ___", " Total ", 3, true},
  };
  // The leading count is not simply the underscores in front: ___x___ starts with three but
  // expects 0. Six of its seven characters are underscores, about 0.86, which is above the mark
  // isMostlyUnderscores uses. In ____Date they make up just half, so the 4 is reported and can be
  // used to shift the word.
  for (const Case& c : cases) {
    StrippedText got = stripUnderlineDecoration(c.text);
    EXPECT_EQ(got.text, c.want) << c.text;
    EXPECT_EQ(got.leadingUnderscores, c.leading) << c.text;
    EXPECT_EQ(got.wasWide, c.wasWide) << c.text;
  }
}

TEST(IsMostlyUnderscores, Cases) {
  struct Case {
    std::string s;
    bool want;
  };
  std::vector<Case> cases = {
      {"", false},      {"__", false},    {"___", true}, {"____a", false},  // exactly 0.8
      {"_____a", true}, {"_____é", true},                                   // 5 of 6 characters, though 5 of 7 bytes
      {"é", false},
  };
  // The text needs at least three characters, as __ fails and ___ passes, and a share strictly
  // above 0.8. ____a has 4 of 5, exactly 0.8, and fails. _____é has 5 of 6 characters, about 0.83,
  // and passes; counted in bytes it would be 5 of 7, about 0.71, and fail.
  for (const Case& c : cases) EXPECT_EQ(isMostlyUnderscores(c.s), c.want) << c.s;
}

TEST(WordsToItems, Cases) {
  struct Case {
    const char* name;
    Word word;
    bool kept;
    std::string text;
    // Expected edges of the item, not read when kept is false. A stripped word gets an estimated
    // right edge of 0.7 times the font size for each remaining character, so Name: ends at 72 + 5
    // * 7 = 107 rather than at 172, where its answer line ended.
    double x, xMax;
  };
  // Box height 10 (yMin 100.5, yMax 110.5).
  std::vector<Case> cases = {
      {"plain word, edges floored", W("  Hello ", 72.9, 100.5, 110.6, 110.5), true, "Hello", 72, 110},
      {"blank word", W(" \t ", 72, 100.5, 80, 110.5), false, "", 0, 0},
      {"full stop at 510", W(".", 510.2, 100.5, 513, 110.5), false, "", 0, 0},
      {"comma at 501", W(" , ", 501, 100.5, 503, 110.5), false, "", 0, 0},
      {"full stop at 500.9 (floors to 500)", W(".", 500.9, 100.5, 503, 110.5), true, ".", 500, 503},
      {"three full stops at 510", W("...", 510, 100.5, 520, 110.5), true, "...", 510, 520},
      {"label with its answer line", W("Name:__________", 72, 100.5, 172, 110.5), true, "Name:", 72,
       72 + 5 * 10.0 * 0.7},
      {"answer line before a word", W("____Date", 100, 100.5, 180, 110.5), true, "Date", 140, 140 + 4 * 10.0 * 0.7},
      {"shift counts characters of the text as read", W(" ____Été", 100, 100.5, 180, 110.5), true, "Été",
       100 + 80.0 / 8 * 4, 100 + 80.0 / 8 * 4 + 3 * 10.0 * 0.7},
      {"bare underscore run kept whole", W("__________", 72.5, 100.5, 300.5, 110.5), true, "__________", 72, 300},
      {"dotted answer line kept whole", W("____.,", 72, 100.5, 130, 110.5), true, "____.,", 72, 130},
  };
  // Stripped leading underscores move the left edge by their share of the box. ____Date spans 80
  // points over 8 characters, 10 each, so four underscores move it from 100 to 140 and its end
  // becomes 140 + 28 = 168. In the accented case the leading space counts among the 8 characters;
  // counting bytes would give 10 and too small a shift.
  for (const Case& c : cases) {
    std::vector<TextItem> items = wordsToItems({c.word}, 3, 792);
    ASSERT_EQ(items.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    const TextItem& it = items[0];
    EXPECT_EQ(it.Text, c.text) << c.name;
    EXPECT_DOUBLE_EQ(it.X, c.x) << c.name;
    // OrigX takes the position after the shift, so it is where the visible text starts, not where
    // the underscores did.
    EXPECT_EQ(it.OrigX, it.X) << c.name;
    EXPECT_DOUBLE_EQ(it.XMax, c.xMax) << c.name;
    // The vertical edges are floored like the horizontal ones: 100.5 becomes 100 and 110.5 becomes
    // 110.
    EXPECT_EQ(it.Y, 100) << c.name;
    EXPECT_EQ(it.OrigY, 100) << c.name;
    EXPECT_EQ(it.YMax, 110) << c.name;
    EXPECT_DOUBLE_EQ(it.FontSize, 10) << c.name;
    EXPECT_EQ(it.Page, 3) << c.name;
    EXPECT_EQ(it.PageHeight, 792) << c.name;
    EXPECT_FALSE(it.FormField) << c.name;
  }

  // Neighbouring words stay separate items, in order.
  std::vector<TextItem> two = wordsToItems({W("a", 10, 0, 20, 10), W("b", 22, 0, 30, 10)}, 1, 100);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Text + two[1].Text, "ab");
}

// ---------------------------------------------------------------------------
// Grouping a page

TEST(BlocksToGroupedLines, KeepsBlocksInsideTheBand) {
  // The block's one line has the same vertical extent as the block, so these cases test the band
  // limits without any line being judged differently from its block.
  auto block = [](double yMin, double yMax, std::string text) {
    Block b;
    b.XMin = 40;
    b.YMin = yMin;
    b.YMax = yMax;
    b.Lines.push_back(Line{40, yMin, 80, yMax, {W(std::move(text), 40, yMin, 80, yMax)}});
    return b;
  };
  struct Case {
    const char* name;
    Block block;
    bool kept;
  };
  // Page height 792: the band runs from 50 to 702.
  std::vector<Case> cases = {
      {"top at 49.9", block(49.9, 60, "a"), false},
      {"top at 50", block(50, 60, "b"), true},
      {"bottom at 702", block(690, 702, "c"), true},
      {"bottom at 702.1", block(690, 702.1, "d"), false},
  };
  for (const Case& c : cases) {
    Page page{612, 792, {Flow{{c.block}}}};
    // The last two arguments are the margins cut off at the top and bottom: 792 - 90 gives the
    // lower limit of 702. Both limits belong to the band.
    GroupedPage g = blocksToGroupedLines(page, 2, 50, 90);
    EXPECT_EQ(g.blocks.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(g.allItems.size(), c.kept ? 1u : 0u) << c.name;
  }
}

// A block that crosses a limit keeps the lines lying wholly inside the band,
// judged by each line's own box; the block keeps its XMin.
TEST(BlocksToGroupedLines, KeepsTheLinesOfACrossingBlockThatLieInsideTheBand) {
  auto line = [](double yMin, double yMax, std::string text) {
    return Line{40, yMin, 200, yMax, {W(std::move(text), 40, yMin, 80, yMax)}};
  };
  auto block = [](double xMin, std::vector<Line> lines) {
    // The lines must be given from top to bottom and there must be at least one, because the
    // block's vertical extent is taken from the first and the last.
    Block b;
    b.XMin = xMin;
    b.YMin = lines.front().YMin;
    b.YMax = lines.back().YMax;
    b.Lines = std::move(lines);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::vector<std::string> texts;  // kept lines' texts, in order, over all blocks
    size_t blockCount;
  };
  // Page height 792: the band runs from 50 to 702.
  std::vector<Case> cases = {
      {"column crossing the bottom limit",
       {block(36, {line(690, 702, "upper"), line(704, 714, "lower")})},
       {"upper"},
       1},
      {"header merged into the first body block",
       {block(30, {line(20, 30, "HEADER"), line(60, 70, "body1"), line(80, 90, "body2")})},
       {"body1", "body2"},
       1},
      {"line touching the limits exactly",
       {block(30, {line(40, 49, "out"), line(50, 60, "top"), line(695, 702, "bottom"), line(702, 712, "out2")})},
       {"top", "bottom"},
       1},
      {"block wholly in the footer band", {block(30, {line(720, 730, "page"), line(740, 750, "footer")})}, {}, 0},
      {"crossing block with no line inside",
       {block(30, {line(45, 55, "straddles"), line(700, 710, "straddles")})},
       {},
       0},
  };
  for (const Case& c : cases) {
    Page page{612, 792, {Flow{c.blocks}}};
    GroupedPage g = blocksToGroupedLines(page, 1, 50, 90);
    std::vector<std::string> texts;
    for (const BlockLines& bl : g.blocks) {
      // XMin stays that of the block as read, even when the line that reached furthest left was
      // dropped. Comparing with the first block is enough because no case has more than one.
      EXPECT_EQ(bl.XMin, c.blocks.front().XMin) << c.name;
      for (const auto& items : bl.Lines) texts.push_back(items.at(0).Text);
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(g.blocks.size(), c.blockCount) << c.name;
    // The page-wide item list must lose the same lines as the blocks; otherwise header or footer
    // text would come back through it.
    EXPECT_EQ(g.allItems.size(), c.texts.size()) << c.name;
  }
}

TEST(BlocksToGroupedLines, DropsEmptyLinesAndBlocksAndJoinsFlows) {
  Block first;
  first.XMin = 72.5;
  first.YMin = 100;
  first.YMax = 200;
  // These line boxes are all zero and so lie outside the band, yet the lines are kept. Their block
  // lies wholly inside, from 100 to 200, and then the lines' own boxes are not consulted.
  first.Lines = {
      Line{0, 0, 0, 0, {W("one", 72, 100, 90, 110), W("two", 95, 100, 120, 110)}},
      Line{0, 0, 0, 0, {W("  ", 72, 120, 90, 130)}},  // yields no item
      Line{0, 0, 0, 0, {W("three", 72, 140, 100, 150)}},
  };
  // This block is inside the band but its one word is empty, so no line remains and the block has
  // to go too.
  Block blank;
  blank.YMin = 300;
  blank.YMax = 310;
  blank.Lines = {Line{0, 0, 0, 0, {W("", 72, 300, 80, 310)}}};
  Block second;
  second.XMin = 300;
  second.YMin = 100;
  second.YMax = 110;
  second.Lines = {Line{0, 0, 0, 0, {W("four", 300, 100, 330, 110)}}};
  Page page{612, 792, {Flow{{first, blank}}, Flow{{second}}}};

  GroupedPage g = blocksToGroupedLines(page, 3, 50, 90);
  // The blocks of both flows end up in one list, in reading order, with no trace of which flow
  // they came from.
  ASSERT_EQ(g.blocks.size(), 2u);
  EXPECT_EQ(g.blocks[0].XMin, 72.5);
  ASSERT_EQ(g.blocks[0].Lines.size(), 2u);
  EXPECT_EQ(g.blocks[0].Lines[0].size(), 2u);
  EXPECT_EQ(g.blocks[0].Lines[1].at(0).Text, "three");
  EXPECT_EQ(g.blocks[1].XMin, 300);
  std::string all;
  for (const TextItem& it : g.allItems) all += it.Text + "/" + std::to_string(it.Page) + " ";
  EXPECT_EQ(all, "one/3 two/3 three/3 four/3 ");

  GroupedPage empty = blocksToGroupedLines(Page{612, 792, {}}, 1, 50, 90);
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_TRUE(empty.allItems.empty());
}

// ---------------------------------------------------------------------------
// Running pdftotext

TEST(PdftotextTimeout, FromTheEnvironment) {
  struct Case {
    const char* value;
    int want;
  };
  std::vector<Case> cases = {{"", 120}, {"5", 5}, {"0", 120}, {"-3", 120}, {"abc", 120}, {"7s", 120}};
  for (const Case& c : cases) {
    // The expected value changes from case to case within one process, so Tools must read the
    // environment again on each call. Keeping the first answer would fail at the second case.
    ScopedEnv env("VELMAR_PDFTOTEXT_TIMEOUT_S", c.value);
    // Zero, negative and non-numeric values fall back to 120 seconds, and so does a number with a
    // unit: 7s is not read as 7.
    EXPECT_EQ(pdfcontent::Tools().PdftotextTimeoutSeconds, c.want) << c.value;
  }
}

TEST(ExtractText, ReadsATinyPDF) {
  testutil::TempDir dir;
  fs::path pdf = dir.path() / "tiny.pdf";
  // This test needs the real pdftotext on the PATH, unlike the fake tool tests below.
  testutil::WriteFile(pdf, tinyPDF({"Hello World", "Second page"}));
  auto pages = ExtractText(pdf.string());
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].Width, 612);
  EXPECT_EQ((*pages)[0].Height, 792);
  std::vector<std::string> words;
  for (const Page& p : *pages) {
    for (const Flow& f : p.Flows) {
      for (const Block& b : f.Blocks) {
        for (const Line& l : b.Lines) {
          for (const Word& w : l.Words) words.push_back(w.Text);
        }
      }
    }
  }
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "World", "Second", "page"}));
  // Text drawn at y = 600 (PDF space) lies about 180 points below the top.
  const Word& hello = (*pages)[0].Flows.at(0).Blocks.at(0).Lines.at(0).Words.at(0);
  EXPECT_NEAR(hello.XMin, 72, 0.5);
  // The baseline is 792 - 600 = 192 points from the top, and a 12 point word sits around and
  // mostly above it. Bounds of 170 and 195 therefore show that y is measured downwards; the raw
  // PDF value of 600 would fail.
  EXPECT_GT(hello.YMin, 170);
  EXPECT_LT(hello.YMax, 195);
}

TEST(ExtractText, FakeTool) {
  std::string good = xhtml(wordPage("<word xMin=\"1\" yMin=\"2\" xMax=\"3\" yMax=\"4\">ok</word>"));
  testutil::TempDir work;
  testutil::WriteFile(work.path() / "good.xml", good);
  std::string args = (work.path() / "args").string();
  std::string noise;
  // About 199 KB in total, while a Linux pipe holds 64 KiB by default. A parent that read standard
  // output to its end before touching the error stream would leave the tool blocked on its
  // diagnostics, and both would hang.
  for (int i = 0; i < 4000; ++i) noise += "Syntax Error (" + std::to_string(i) + "): Warning: name token too long\n";
  testutil::WriteFile(work.path() / "noise.txt", noise);

  struct Case {
    const char* name;
    std::string script;
    std::string wantError;  // empty: success
  };
  std::vector<Case> cases = {
      // Much more noise than a pipe holds, written before and after the XML.
      {"diagnostics on the error stream",
       "printf '%s\\n' \"$@\" > " + args + "\ncat " + (work.path() / "noise.txt").string() + " >&2\ncat " +
           (work.path() / "good.xml").string() + "\ncat " + (work.path() / "noise.txt").string() + " >&2\n",
       ""},
      {"exit status", "echo partial\necho 'I/O Error: cannot open' >&2\nexit 3\n",
       "pdftotext: exit status 3: partial\nI/O Error: cannot open\n"},
      {"killed by a signal", "kill -9 $$\n", "pdftotext: signal: Killed: "},
      {"not XML", "echo 'not <xml'\n", "parsing pdftotext output: "},
  };
  for (const Case& c : cases) {
    testutil::FakeTool tool("pdftotext", c.script);
    ScopedEnv path("PATH", tool.SearchPath());
    // Counted once the fake tool is in place, so a difference afterwards comes from ExtractText.
    // The failing cases matter as much as the good one, since pipe ends are easily left open on an
    // early return.
    int fdsBefore = openDescriptors();
    // The space in the path shows that it reaches the tool as one argument, not split by a shell.
    auto pages = ExtractText("/some dir/form.pdf");
    EXPECT_EQ(openDescriptors(), fdsBefore) << c.name;
    if (c.wantError.empty()) {
      ASSERT_TRUE(pages) << c.name << ": " << pages.error().Message();
      ASSERT_EQ(pages->size(), 1u) << c.name;
      EXPECT_EQ(pages->at(0).Flows.at(0).Blocks.at(0).Lines.at(0).Words.at(0).Text, "ok");
      // The first script writes its arguments one to a line: the option, the path, and a dash that
      // sends the output to standard output.
      EXPECT_EQ(testutil::ReadFile(args), "-bbox-layout\n/some dir/form.pdf\n-\n");
    } else {
      ASSERT_FALSE(pages) << c.name;
      // Just the beginning is compared, because the text after the parsing prefix comes from the
      // XML parser.
      EXPECT_TRUE(base::StartsWith(pages.error().Message(), c.wantError)) << c.name << ": " << pages.error().Message();
    }
  }
}

// The Markdown is made as soon as the tool's document ends, while the tool
// exits; it stands only if the tool then ends well and writes nothing more.
TEST(ExtractDocumentContent, MarkdownMadeBeforeTheToolEndsIsTheWholeReadsMarkdown) {
  testutil::TempDir work;
  testutil::PDFFixture form;
  // The field's left edge, 120, is the right edge of the word in doc.xml, and the Markdown
  // expected below puts the field's mark straight after that word.
  form.AddTextField(form.AddPage(), "name", {120, 695, 300, 715});
  const std::string pdf = form.WriteTo(work.path() / "form.pdf");
  const std::string box = "xMin=\"72\" yMin=\"100\" xMax=\"120\" yMax=\"112\"";
  testutil::WriteFile(work.path() / "doc.xml",
                      xhtml("<page width=\"612\" height=\"792\"><flow><block " + box + "><line " + box + "><word " +
                            box + ">ok</word></line></block></flow></page>\n"));
  // The pause keeps the tool alive after its document is complete, which leaves time for the early
  // Markdown to be made before the exit status or any further output is known.
  const std::string writeDoc = "cat " + (work.path() / "doc.xml").string() + "\nsleep 0.3\n";
  struct Case {
    const char* name;
    std::string script;
    bool ok;
  };
  std::vector<Case> cases = {
      {"ends well", writeDoc, true},
      {"fails after its document", writeDoc + "exit 3\n", false},
      {"writes on after its document", writeDoc + "echo '<p>'\n", false},
      {"writes another document after it", writeDoc + "echo '<doc><page/></doc>'\n", true},
  };
  // Output after the document does not by itself mean failure. A stray start tag breaks the XML,
  // but a second doc element is accepted, and then the early Markdown has to give way to that of
  // the whole read.
  for (const Case& c : cases) {
    testutil::FakeTool tool("pdftotext", c.script);
    ScopedEnv path("PATH", tool.SearchPath());
    DocumentContent doc = ExtractDocumentContent(pdf);
    // The fields do not depend on the text tool, so they must be there even in the cases where it
    // fails. The whole read below also needs them.
    ASSERT_TRUE(doc.Fields) << c.name;
    // The same tool output read whole, after the tool has ended.
    auto whole = ExtractPDFContentWithFields(pdf, *doc.Fields);
    // The message is built only on a mismatch. It therefore reads the error where a value was
    // expected and the value where an error was, and neither access touches an empty result.
    ASSERT_EQ(doc.Markdown.has_value(), c.ok)
        << c.name << ": " << (c.ok ? doc.Markdown.error().Message() : *doc.Markdown);
    ASSERT_EQ(whole.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*doc.Markdown, *whole) << c.name;
      EXPECT_NE(doc.Markdown->find("ok [F0]"), std::string::npos) << c.name << ": " << *doc.Markdown;
    } else {
      EXPECT_EQ(doc.Markdown.error().Message(), whole.error().Message()) << c.name;
    }
  }
}

TEST(ExtractText, MissingTool) {
  testutil::TempDir empty;
  // The PATH holds nothing but an empty folder, so the tool cannot be found even on a machine that
  // has it installed.
  ScopedEnv path("PATH", empty.str());
  auto pages = ExtractText("x.pdf");
  ASSERT_FALSE(pages);
  EXPECT_TRUE(base::StartsWith(pages.error().Message(), "pdftotext: exec: \"pdftotext\": ")) << pages.error().Message();
}

TEST(ExtractText, TimeLimitHoldsAfterTheToolClosesItsOutput) {
  // The script closes both output streams and then lives on as sleep. The parent sees end of file
  // at once, so the time limit has to cover the wait for the exit too, not just the reading.
  testutil::FakeTool tool("pdftotext", "exec >&- 2>&-\nexec sleep 60\n");
  ScopedEnv path("PATH", tool.SearchPath());
  ScopedEnv limit("VELMAR_PDFTOTEXT_TIMEOUT_S", "1");
  auto pages = ExtractText("x.pdf");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Message(), "pdftotext: timed out after 1s: ");
  errno = 0;
  // With WNOHANG, 0 would mean a child still runs and a positive number that one had ended
  // unreaped. Only -1 with ECHILD shows that no child is left; errno is cleared first so that an
  // old value cannot pass for it.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ExtractText, TimeLimitKillsTheToolAndWhatItStarted) {
  testutil::TempDir work;
  fs::path pidFile = work.path() / "child.pid";
  // The shell starts sleep in the background, records its process id and waits. Killing the shell
  // alone would leave sleep running, so the limit has to reach the tool's children as well.
  testutil::FakeTool tool("pdftotext", "echo starting >&2\nsleep 60 &\necho $! > " + pidFile.string() + "\nwait\n");
  ScopedEnv path("PATH", tool.SearchPath());
  ScopedEnv limit("VELMAR_PDFTOTEXT_TIMEOUT_S", "1");
  int fdsBefore = openDescriptors();

  auto pages = ExtractText("x.pdf");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Message(), "pdftotext: timed out after 1s: starting\n");
  EXPECT_EQ(openDescriptors(), fdsBefore);
  // The tool itself was reaped: no child of ours is left.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Its own child (adopted elsewhere) received the kill too.
  pid_t sleeper = std::stoi(testutil::ReadFile(pidFile));
  bool dead = false;
  // The kill reaches the grandchild, and its new parent reaps it, at some later moment, so the
  // test looks up to 100 times at 50 ms, 5 seconds in all.
  for (int i = 0; i < 100 && !dead; ++i) {
    dead = testutil::ProcessDead(sleeper);
    if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(dead);
  // Clears up after a failed run, so that the sleep does not outlive the test.
  if (!dead) kill(sleeper, SIGKILL);
}

TEST(ExtractText, OutputIsCappedAndQuotedBriefly) {
  {
    // The inner block ends the low cap before the second half, whose tool writes more than 100000
    // bytes in all and must fail by its exit status instead.
    ScopedEnv limit("VELMAR_PDFTOTEXT_MAX_BYTES", "100000");
    // The tool would write without end, so it has to be stopped at the cap; waiting for it to
    // finish would last until the time limit.
    testutil::FakeTool tool("pdftotext", "exec yes velmar\n");
    ScopedEnv path("PATH", tool.SearchPath());
    auto pages = ExtractText("x.pdf");
    ASSERT_FALSE(pages);
    EXPECT_TRUE(base::StartsWith(pages.error().Message(), "pdftotext: output exceeds 100000 bytes: velmar\n"))
        << pages.error().Message().substr(0, 100);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // An error quotes the first 4 KiB of what the tool wrote, output first,
  // never cutting a UTF-8 character.
  testutil::FakeTool tool("pdftotext",
                          "printf 'x%.0s' $(seq 4095); printf '\\303\\244'; yes noise | head -c 100000 >&2; exit 1\n");
  ScopedEnv path("PATH", tool.SearchPath());
  auto pages = ExtractText("x.pdf");
  ASSERT_FALSE(pages);
  // The 4095 letters leave room for one byte of the 4096, but the character after them takes two.
  // It is left out whole, and the noise on the error stream does not move up into the free byte.
  EXPECT_EQ(pages.error().Message(), "pdftotext: exit status 1: " + std::string(4095, 'x'));
  EXPECT_EQ(quoteOfOutput("out ", "err"), "out err");
  // The output is quoted first and the error stream gets what is left: 4096 - 4000 = 96 of its 200
  // bytes.
  EXPECT_EQ(quoteOfOutput(std::string(4000, 'o'), std::string(200, 'e')),
            std::string(4000, 'o') + std::string(96, 'e'));
}

TEST(PdftotextMaxOutput, FromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"", int64_t{256} << 20}, {"1000", 1000}, {"0", int64_t{256} << 20}, {"1k", int64_t{256} << 20}};
  for (const Case& c : cases) {
    ScopedEnv env("VELMAR_PDFTOTEXT_MAX_BYTES", c.value);
    // The default is 256 << 20, or 268435456 bytes. Zero falls back to it rather than meaning no
    // limit, and 1k is refused as a whole rather than read as 1.
    EXPECT_EQ(pdfcontent::Tools().PdftotextMaxOutputBytes, c.want) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Real forms

TEST(ExtractText, CorpusSweep) {
  std::vector<fs::path> pdfs = testutil::CorpusPDFs();
  if (pdfs.empty()) GTEST_SKIP() << "no corpus folder (set VELMAR_CORPUS_DIR)";
  for (const fs::path& pdf : pdfs) {
    auto pages = ExtractText(pdf.string());
    ASSERT_TRUE(pages) << pdf.filename() << ": " << pages.error().Message();
    EXPECT_FALSE(pages->empty()) << pdf.filename();
    // The tool's real output is read page by page, to the same pages as a whole read.
    base::ChildRun run =
        base::RunChild({.Argv = {"pdftotext", "-bbox-layout", pdf.string(), "-"}, .TimeoutSeconds = 60});
    // The tool is run a second time, directly, because ExtractText returns parsed pages and the
    // stream needs the raw output.
    ASSERT_TRUE(run.Outcome) << pdf.filename();
    std::vector<PageLayout> layouts;
    // Reads of 4096 bytes cut real documents at arbitrary places, inside tags and words.
    auto byPage = streamed(run.Stdout, 4096, &layouts);
    ASSERT_TRUE(byPage && *byPage) << pdf.filename() << ": not read page by page";
    EXPECT_EQ(**byPage, *pages) << pdf.filename();
    // Pages laid out as they are read make the Markdown of the whole read, fields and all.
    auto rawFields = pdfprocessor::ExtractFormFields(pdf.string());
    // A form whose fields cannot be read is not a failure here. It goes on with an empty list, so
    // its text is still compared.
    std::vector<FormFieldPos> fields =
        rawFields ? buildFieldPositions(*rawFields, *pages) : std::vector<FormFieldPos>{};
    ASSERT_EQ(layouts.size(), pages->size()) << pdf.filename();
    // Placed on one thread, or on two wherever the pages split.
    const std::string oneThread = markdownOfLayouts(*pages, layouts, fields, SIZE_MAX);
    // The last argument decides whether the work is split: SIZE_MAX keeps it on one thread and 0
    // splits it wherever possible. The Markdown must not depend on the choice.
    EXPECT_EQ(markdownOfLayouts(*pages, layouts, fields, 0), oneThread) << pdf.filename();
    // The layouts are moved from here, so this call must stay after the two that read them.
    EXPECT_EQ(markdownOfLayouts(*pages, std::move(layouts), fields), ToMarkdown(*pages, fields)) << pdf.filename();
    EXPECT_EQ(ToMarkdown(*pages, fields), oneThread) << pdf.filename();
    size_t words = 0;
    // An index is used because the layout needs the page number, which counts from 1.
    for (size_t pi = 0; pi < pages->size(); ++pi) {
      const Page& page = (*pages)[pi];
      for (const Flow& f : page.Flows) {
        for (const Block& b : f.Blocks) {
          for (const Line& l : b.Lines) {
            for (const Word& w : l.Words) {
              ++words;
              for (unsigned char ch : w.Text) {
                // Tab, line feed and carriage return are the three characters below 0x20 that XML
                // 1.0 allows, so they may appear in a word.
                ASSERT_FALSE(ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
                    << pdf.filename() << ": control character in a word";
              }
            }
          }
        }
      }
      // The layout stages run on every page without tripping.
      GroupedPage g = blocksToGroupedLines(page, static_cast<int>(pi) + 1, 50, 90);
      // The stages run in this order: blocks of one column are merged first, and the merged block
      // is then tested for several columns. One that has them must split into exactly two; the
      // others are flattened.
      for (const BlockLines& bl : mergeSameColumnBlocks(g.blocks, page.Width)) {
        if (isMultiColumnBlock(bl)) {
          EXPECT_EQ(splitBlockColumns(bl).size(), 2u) << pdf.filename();
        } else {
          for (const TextItem& it : FlattenLines(bl.Lines, page.Width, 10)) {
            // Separators are exempt because they stand for a gap and not for text with a place on
            // the page.
            EXPECT_TRUE(it.IsSeparator() || it.X >= 0) << pdf.filename();
          }
        }
      }
    }
    if (pdf.filename() == "cms-patient-request-medical-payment-filled.pdf" ||
        pdf.filename() == "fr-cerfa-rattachement-assure.pdf") {
      // These two forms are known to hold plenty of text, so a low count means that words were
      // lost even though the run succeeded.
      EXPECT_GT(words, 100u) << pdf.filename();
    }
  }
}

}  // namespace
}  // namespace pdfcontent
