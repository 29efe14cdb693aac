// Field labels from page geometry: the words a person reads as the name of a box. Forms put them
// in a few places: left of the box on its line (across dot leaders and the line's number), just
// above it in the same column, printed small inside the top of a tall box (tax forms), right of a
// check box, under the line where a form prints its captions so, the words before a blank in a
// sentence, and for a table cell its column's header and its row. A box that is part of a larger
// answer (cents, a second address line, a digit group) takes the caption of the whole answer, and
// the options of one question take that question as their group's.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "pdfcontent/labels_internal.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {

// A label runs on while the gap to the next word is at most this many word heights.
constexpr double kWordGapHeights = 1.6;
// The nearest word of a label left or right of a box is at most this many word heights away.
constexpr double kSideGapHeights = 12;
// A label above a box ends at most this many of its word heights above the box.
constexpr double kAboveGapHeights = 1.5;
// A caption at the top of a cell may stand this far above the box at the cell's foot.
constexpr double kCellGapHeights = 4;
// A check box in a table keeps the caption after it when it stands at most this many word
// heights away; farther, the words are the next column's.
constexpr double kCellCaptionHeights = 3;
// A table's column header may stand this far above its first row (a header cell of its own).
constexpr double kHeaderGapHeights = 4;
// A group's question stands at most this many word heights above its first option.
constexpr double kQuestionGapHeights = 3;
// A caption under a line starts at most this many of its word heights below the box.
constexpr double kBelowGapHeights = 0.8;
// A label above counts as this many word heights farther than it is: on equal terms the words
// on the box's own line win.
constexpr double kAbovePenalty = 0.5;
// Words above a box that start further into it than this many word heights count this much
// farther.
constexpr double kAlignedHeights = 2;
constexpr double kUnalignedPenalty = 1.5;
// Words above a box taller than this many box heights are a heading.
constexpr double kHeadingHeights = 1.6;
constexpr double kSmallestBox = 8;
// Words printed inside a box are a label when they are at most this part of the box's height
// and sit in its upper part.
constexpr double kInsideWordShare = 0.55;
constexpr double kInsideUpperShare = 0.65;
// Text inside a box over this many lines, down to its foot, fills it.
constexpr size_t kFilledLines = 4;
// The advance of a character, in word heights, where a word's own start is not known.
constexpr double kAdvanceHeights = 0.45;
// Text this many times taller than wide runs up or down the page.
constexpr double kRotatedShare = 2.5;
// A check box is captioned before it when those words are closer than this part of the gap to
// the words after it.
constexpr double kBeforeShare = 0.5;
// A printed part of an answer ("20" of a year) stands at most this many box heights after the
// box before it.
constexpr double kPrintedPartHeights = 4;
// The parts of one answer stand at most this many box heights apart.
constexpr double kPartGapHeights = 1.0;
// How many parts of one answer are followed back to the first.
constexpr int kMaxPartDepth = 8;
// Slack for rounding of the positions, in points.
constexpr double kSlack = 1.5;
constexpr size_t kMaxLabelWords = 20;
// The caption of a kind of answer in a row of check boxes ("Apt.", "Ste.") is one word this short.
constexpr size_t kShortCaptionRunes = 5;
// A number set this much smaller than the caption's words and raised by this part of their height
// marks a footnote.
constexpr double kFootnoteShare = 0.8;
constexpr double kFootnoteRaise = 0.15;
constexpr size_t kMaxLabelCharacters = 160;
// Options of one question stand at most this many lines apart (a line at least this high), and
// sub-options are indented by at most this many lines.
constexpr double kOptionLine = 10;
constexpr double kOptionIndentLines = 4;
// Sub-options under an option stand at most this many lines apart, and from the next option,
// indented by at most this many lines.
constexpr double kSubOptionGapLines = 4.5;
constexpr double kSubOptionIndentLines = 6;
// Options that finish an answer box stand at most this many box heights after it.
constexpr double kFollowGapHeights = 3;
// The lines of one paragraph are at most this many word heights apart.
constexpr double kLineGapHeights = 0.8;
// A question's line reaches this far beside its options.
constexpr double kQuestionReach = 300;
// A box this many word heights tall is an answer area: the paragraph over it may ask its question.
constexpr double kAnswerAreaHeights = 3;
// How many lines of a paragraph above a box are read back for its question.
constexpr size_t kParagraphLines = 4;
// A question may run longer than a caption.
constexpr size_t kMaxQuestionWords = 30;
constexpr size_t kMaxQuestionCharacters = 240;
// The words before a blank in a sentence name it: as far back as the clause goes, at most these.
constexpr size_t kMaxBlankWords = 6;
// Rows a stack of equal boxes needs to be a table column.
constexpr size_t kTableRows = 3;
// Arrows, bullets and check marks printed before or after a label are no part of it.
constexpr std::string_view kEndOther[] = {"…", "▲", "▶", "►", "▸", "•", "✔", "✓", "☐",
                                          "❑", "□", "†", "‡", "¹", "²", "³", "："};
constexpr std::string_view kEndASCII = " ._:*,;";
constexpr const char* kTableJoin = " — ";
constexpr const char* kRowWord = "row ";
// The words read off a page's image replace its text layer when they are more than this many
// times as many.
constexpr size_t kOCRWordShare = 2;

struct Rect {
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // top-left origin, y downward
  double height() const { return Y1 - Y0; }
  double width() const { return X1 - X0; }
  double centerY() const { return (Y0 + Y1) / 2; }
};

struct PageWord {
  Rect Box;
  std::string Text;
  bool Leader = false;  // only leader characters
  bool Number = false;  // a line or item number
  size_t Line = 0;      // the pdftotext line it belongs to, counted over the page
};

struct Box {
  Rect r;
  bool checkBox = false;
  bool option = false;
  int field = -1;
  std::vector<std::string> valueWords;  // the answer the file holds, drawn in the box
};

bool isLeader(std::string_view text) { return trimLeaders(base::TrimSpace(text), kLeaderASCII, true).empty(); }

bool isVerticalLetter(const Line& line) {
  if (line.Words.size() != 1) return false;
  // A lone digit is a line number, which stands so too.
  const std::string& t = line.Words.front().Text;
  return base::RuneCount(t) == 1 && !(t[0] >= '0' && t[0] <= '9') &&
         line.YMax - line.YMin > 1.5 * (line.XMax - line.XMin) && !isLeader(t);
}

// Text set up or down the page (a margin's "Print or type"), which belongs to no line of the form:
// a run of several characters far taller than wide.
bool isRotated(double width, double height, size_t runes) { return runes >= 2 && height > kRotatedShare * width; }

// Every readable word of a page, without the lone letters of text set vertically (each one a
// line of its own, as "P R I N T" down a margin), which belong to no line of the form.
std::vector<PageWord> wordsOf(const Page& page) {
  std::vector<PageWord> out;
  size_t lineNo = 0;
  for (const auto& flow : page.Flows) {
    for (const auto& block : flow.Blocks) {
      for (const auto& line : block.Lines) {
        ++lineNo;
        size_t runes = 0;
        for (const auto& w : line.Words) runes += base::RuneCount(w.Text);
        if (isVerticalLetter(line) || isRotated(line.XMax - line.XMin, line.YMax - line.YMin, runes)) continue;
        for (const auto& w : line.Words) {
          auto text = ReadableText(w.Text);
          if (!text || text->empty() || isRotated(w.XMax - w.XMin, w.YMax - w.YMin, base::RuneCount(*text))) continue;
          // A word led by a tab starts where its letters do, not where the tab began.
          double x0 = w.XMin;
          if (!w.Text.empty() && (w.Text[0] == '\t' || w.Text[0] == ' ')) {
            x0 = std::max(x0,
                          w.XMax - kAdvanceHeights * (w.YMax - w.YMin) * static_cast<double>(base::RuneCount(*text)));
          }
          out.push_back({{x0, w.YMin, w.XMax, w.YMax}, *text, isLeader(*text), isLineNumber(*text), lineNo});
        }
      }
    }
  }
  return out;
}

bool sameLine(const Rect& word, const Rect& box) {
  double c = word.centerY();
  return c >= box.Y0 - kSlack && c <= box.Y1 + kSlack;
}

bool overlaps(const Rect& a, const Rect& b) { return a.X0 < b.X1 && b.X0 < a.X1 && a.Y0 < b.Y1 && b.Y0 < a.Y1; }
bool overlapsX(const Rect& a, const Rect& b) { return a.X0 < b.X1 && b.X0 < a.X1; }
bool overlapsY(const Rect& a, const Rect& b) { return a.Y0 < b.Y1 && b.Y0 < a.Y1; }

bool filler(const PageWord& w) { return w.Leader || w.Number; }

// A word that ends a sentence: a full stop after at least three letters of a word that holds no
// other stop ("Yourself.", "company.", not "e.g.", "U.S.", "No.", "1.").
bool endsSentenceWord(std::string_view w) {
  if (!w.ends_with(".") || w.substr(0, w.size() - 1).find('.') != std::string_view::npos) return false;
  size_t letters = 0;
  for (char32_t r : base::ToRunes(std::string(w))) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0xC0) ++letters;
  }
  return letters >= 3;
}

// Letters a broken font shifted within a word ("plusieuUVayanWs"): capitals set into lower case
// more than once, which no word of a language and hardly a name ("McDonald") has.
bool isGarbled(std::string_view w) {
  int changes = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i - 1] >= 'a' && w[i - 1] <= 'z' && w[i] >= 'A' && w[i] <= 'Z') ++changes;
  }
  return changes >= 2;
}

// A digit this close to the word before it, in its heights, is set against it.
constexpr double kAttachedHeights = 0.1;

// Combining marks with no letter to sit on (a stray accent of a font's drawing).
bool onlyMarks(std::string_view text) {
  auto runes = base::ToRunes(std::string(base::TrimSpace(text)));
  return !runes.empty() && std::all_of(runes.begin(), runes.end(), [](char32_t r) { return r >= 0x300 && r <= 0x36F; });
}

// The words in reading order as one text: leaders left out, and the line numbers before or
// after the caption; trailing colons and marks trimmed. Cut at a word boundary when long, keeping
// the words nearest the box (the last ones when keepLast).
std::string joinWords(std::vector<const PageWord*> words, bool keepLast = false, size_t maxWords = kMaxLabelWords,
                      size_t maxCharacters = kMaxLabelCharacters) {
  std::stable_sort(words.begin(), words.end(), [](const PageWord* a, const PageWord* b) {
    double h = std::min(a->Box.height(), b->Box.height());
    if (std::abs(a->Box.centerY() - b->Box.centerY()) > h / 2) return a->Box.centerY() < b->Box.centerY();
    return a->Box.X0 < b->Box.X0;
  });
  // The height and foot of most words: a footnote's number is set smaller and raised.
  std::vector<double> heights, feet;
  for (const auto* w : words) {
    if (!w->Leader) {
      heights.push_back(w->Box.height());
      feet.push_back(w->Box.Y1);
    }
  }
  std::sort(heights.begin(), heights.end());
  std::sort(feet.begin(), feet.end());
  auto footnoteMark = [&](const PageWord* w) {
    if (heights.size() < 2) return false;
    std::string_view t = base::TrimSpace(w->Text);
    bool digits =
        !t.empty() && t.size() <= 2 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    double h = heights[heights.size() / 2];
    return digits && w->Box.height() < kFootnoteShare * h && w->Box.Y1 < feet[feet.size() / 2] - kFootnoteRaise * h;
  };
  std::vector<std::string> texts;
  const PageWord* prev = nullptr;
  for (const auto* w : words) {
    if (w->Leader || footnoteMark(w) || onlyMarks(w->Text)) continue;
    // A digit set against the word before it ("O₂") is written with it.
    bool attached = prev && w->Number && std::abs(w->Box.X0 - prev->Box.X1) <= kAttachedHeights * w->Box.height() &&
                    overlapsY(w->Box, prev->Box);
    if (attached && !texts.empty()) {
      texts.back() += base::TrimSpace(w->Text);
    } else {
      texts.emplace_back(base::TrimSpace(w->Text));
    }
    prev = w;
  }
  // An item's letter before a capital ("b Taxable amount") is its number too.
  auto itemLetter = [&] {
    return texts.size() > 1 && texts[0].size() == 1 && texts[0][0] >= 'a' && texts[0][0] <= 'z' && !texts[1].empty() &&
           texts[1][0] >= 'A' && texts[1][0] <= 'Z';
  };
  auto stripNumbers = [&] {
    while (texts.size() > 1 && (isLineNumber(texts.front()) || itemLetter())) texts.erase(texts.begin());
    if (texts.size() == 1 && isLineNumber(texts.front())) texts.clear();
  };
  stripNumbers();
  // Text that is no text ends the caption, and the sentence it stands in goes with it.
  if (auto bad = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return isGarbled(t); });
      bad != texts.end()) {
    auto stop = std::find_if(std::make_reverse_iterator(bad), texts.rend(),
                             [](const std::string& t) { return endsSentenceWord(t); });
    texts.erase(stop == texts.rend() ? bad : stop.base(), texts.end());
  }
  if (keepLast) std::reverse(texts.begin(), texts.end());
  std::vector<std::string> kept;
  size_t chars = 0;
  for (const auto& t : texts) {
    if (kept.size() == maxWords || chars + base::RuneCount(t) + 1 > maxCharacters) break;
    kept.push_back(t);
    chars += base::RuneCount(t) + 1;
  }
  if (keepLast) std::reverse(kept.begin(), kept.end());
  // Cut off at the limit, a caption is its words before the remark in parentheses or the
  // sentence that follows it ("Address Line 2: (Include Apartment, Suite, etc. If ...").
  if (kept.size() < texts.size() && !keepLast) {
    for (size_t i = 1; i < kept.size(); ++i) {
      if ((i >= 2 && kept[i].starts_with("(")) || endsSentenceWord(kept[i - 1])) {
        if (endsSentenceWord(kept[i - 1])) kept[i - 1].pop_back();
        kept.resize(i);
        break;
      }
    }
  }
  texts = kept;
  stripNumbers();
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  std::string_view trimmed = trimLeaders(base::TrimSpace(out), kEndASCII, false, kEndOther);
  return std::string(trimLeaders(trimmed, kEndASCII, true, kEndOther));
}

bool isBullet(std::string_view text) {
  text = base::TrimSpace(text);
  return text == "•" || text == "●" || text == "▪" || text == "◦" || text == "‣";
}

// Words of a run that goes sideways from a box: the nearest word within reach, then each next
// one while the gap stays a word gap. Leaders and line numbers between a label and its box bridge
// any gap. leftward: toward smaller x.
std::vector<const PageWord*> sideRun(const std::vector<const PageWord*>& candidates, const Rect& box, bool leftward) {
  std::vector<const PageWord*> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const PageWord* a, const PageWord* b) {
    return leftward ? a->Box.X1 > b->Box.X1 : a->Box.X0 < b->Box.X0;
  });
  std::vector<const PageWord*> run;
  double edge = leftward ? box.X0 : box.X1;
  bool first = true;
  const PageWord* last = nullptr;
  for (const auto* w : sorted) {
    // Between two words, the gap of the smaller print: a heading beside a caption is apart from it.
    double h = std::max(last && !filler(*last) ? std::min(w->Box.height(), last->Box.height()) : w->Box.height(), 1.0);
    double gap = leftward ? edge - w->Box.X1 : w->Box.X0 - edge;
    double reach = first ? kSideGapHeights * h : kWordGapHeights * h;
    if (gap > reach && !(first && filler(*w))) break;
    run.push_back(w);
    last = w;
    edge = leftward ? w->Box.X0 : w->Box.X1;
    if (!filler(*w)) first = false;
    if (run.size() >= 3 * kMaxLabelWords) break;
  }
  // A box beside two items of a bulleted list ("• name and address / • NPI [____]"): each bullet
  // opens an item of its own; the box's is the one on the line of the word next to it.
  bool bullets = std::any_of(run.begin(), run.end(), [](const PageWord* w) { return isBullet(w->Text); });
  if (bullets && !run.empty()) {
    const PageWord* next = run.front();
    for (const auto* w : run) {
      if (!filler(*w)) {
        next = w;
        break;
      }
    }
    double h = std::max(next->Box.height(), 1.0);
    std::erase_if(run, [&](const PageWord* w) {
      return isBullet(w->Text) || std::abs(w->Box.centerY() - next->Box.centerY()) > 0.5 * h;
    });
  }
  return run;
}

// Whether the run holds a word that is more than leaders and numbers.
bool hasWords(const std::vector<const PageWord*>& run) {
  return std::any_of(run.begin(), run.end(), [](const PageWord* w) { return !filler(*w); });
}

struct PageTargets {
  std::vector<PageWord> words;
  std::vector<Box> boxes;  // every target's box on the page
  bool captionsBelow = false;
};

// Where a label was found.
enum class Source { None, Inside, Side, Blank, Above, Below, Inherited, Table };

struct Found {
  std::string text;
  Source source = Source::None;
  int from = -1;         // the box whose caption this one takes (Inherited)
  bool before = false;   // a check box's caption printed before it
  bool leaders = false;  // ... across dot leaders
};

// A label candidate and how far it sits from its box, in heights of its own words.
struct Candidate {
  std::string text;
  double distance = 0;
  // Above the box, starting over its left edge; words further in more likely name another box.
  bool aligned = true;
};

// Whether another box stands between the word and the box below or above it: the word is that
// box's.
bool boxBetween(const PageTargets& page, const Rect& word, const Rect& box, size_t self) {
  for (size_t i = 0; i < page.boxes.size(); ++i) {
    if (i == self) continue;
    const Rect& o = page.boxes[i].r;
    if (!overlapsX(o, box) || !overlapsX(o, word)) continue;
    bool above = word.Y1 <= box.Y0 + kSlack;
    if (above && o.Y0 >= word.Y1 - kSlack && o.Y1 <= box.Y0 + kSlack) return true;
    if (!above && o.Y0 >= box.Y1 - kSlack && o.Y1 <= word.Y0 + kSlack) return true;
  }
  return false;
}

// The words of one printed line: the nearest line as the text tool read it, from about the box's
std::vector<const PageWord*> wholeCaption(const PageTargets& page, std::vector<const PageWord*> words, double xLimit);

// left edge, run on to the right up to the next box of the row.
std::string lineText(const PageTargets& page, const PageWord& nearest, const Rect& box, double rightLimit,
                     double leftReach, size_t maxWords, size_t maxCharacters, double* startX = nullptr) {
  // A caption that starts left of the box ("Social security number" over three digit groups)
  // reaches back to its first word.
  std::vector<const PageWord*> before;
  for (const auto& w : page.words) {
    if (w.Line == nearest.Line && w.Box.X1 <= nearest.Box.X0 + kSlack) before.push_back(&w);
  }
  std::stable_sort(before.begin(), before.end(),
                   [](const PageWord* a, const PageWord* b) { return a->Box.X1 > b->Box.X1; });
  double start = nearest.Box.X0;
  // An item's number opens its caption: nothing before it belongs to it.
  if (nearest.Number) before.clear();
  // Over a row of check boxes each captioned over it ("Apt. Ste. Flr."), the word over the box
  // before is that box's caption.
  auto overOtherCheckBox = [&](const PageWord& w) {
    bool self =
        std::any_of(page.boxes.begin(), page.boxes.end(), [&](const Box& b) { return b.checkBox && &b.r == &box; });
    if (!self) return false;
    double cx = (w.Box.X0 + w.Box.X1) / 2, wh = std::max(w.Box.height(), 1.0);
    return std::any_of(page.boxes.begin(), page.boxes.end(), [&](const Box& b) {
      return b.checkBox && &b.r != &box && cx >= b.r.X0 - kSlack && cx <= b.r.X1 + kSlack &&
             b.r.Y0 - w.Box.Y1 >= -kSlack && b.r.Y0 - w.Box.Y1 <= kAboveGapHeights * wh + kSlack;
    });
  };
  for (const auto* w : before) {
    if (filler(*w) || start - w->Box.X1 > kWordGapHeights * nearest.Box.height() || overOtherCheckBox(*w)) break;
    start = w->Box.X0;
  }
  leftReach = std::max(leftReach, box.X0 - kSlack - start);
  if (startX) *startX = start;
  std::vector<const PageWord*> line, rest;
  double lineRight = 0;
  for (const auto& w : page.words) {
    if (w.Line != nearest.Line || w.Box.X0 < box.X0 - kSlack - leftReach) continue;
    if (w.Box.X0 < box.X1) {
      line.push_back(&w);
      lineRight = std::max(lineRight, w.Box.X1);
    } else if (w.Box.X1 <= rightLimit + kSlack) {
      rest.push_back(&w);
    }
  }
  // An item's number past the box's right edge starts the next item's caption ("6. Email ...
  // 7. Phone" over two boxes).
  double nextItem = 1e9;
  for (const auto* w : rest) {
    if (w->Number) nextItem = std::min(nextItem, w->Box.X0);
  }
  std::erase_if(rest, [&](const PageWord* w) { return w->Box.X0 >= nextItem; });
  for (const auto* w : sideRun(rest, Rect{box.X0, box.Y0, lineRight, box.Y1}, false)) line.push_back(w);
  return joinWords(wholeCaption(page, line, rightLimit), false, maxWords, maxCharacters);
}

// The words just above the box in its column: the nearest line above starting over the box,
// run on to the right up to the next box of the row. Words with another box between them and
// this one are that box's.
bool isOptionCaption(const PageTargets& page, const PageWord& w);
std::vector<const PageWord*> nextLine(const PageTargets& page, const std::vector<const PageWord*>& words, bool up,
                                      double xLimit, bool captions);

// The question a paragraph asks, whose last line is the one of the word given: its first sentence
// that ends in a question mark, up to that mark; empty when it asks none.
std::string paragraphQuestion(const PageTargets& page, const PageWord& last, double xLimit) {
  std::vector<const PageWord*> lines;
  for (const auto& w : page.words) {
    if (w.Line == last.Line && w.Box.X0 < xLimit) lines.push_back(&w);
  }
  std::vector<const PageWord*> current = lines;
  for (size_t i = 0; i < kParagraphLines && !current.empty(); ++i) {
    current = nextLine(page, current, true, xLimit, false);
    lines.insert(lines.begin(), current.begin(), current.end());
  }
  std::stable_sort(lines.begin(), lines.end(), [](const PageWord* a, const PageWord* b) {
    if (a->Line != b->Line) return a->Box.Y0 < b->Box.Y0;
    return a->Box.X0 < b->Box.X0;
  });
  // A numbered item, its lines hung under the text after its number: the paragraph is one
  // question's, not a caption that merely starts above another.
  if (lines.size() < 2 || !lines.front()->Number || lines[1]->Line != lines.front()->Line) return "";
  double hang = lines[1]->Box.X0;
  double lastStart = 1e9;
  for (const auto* w : lines) {
    if (w->Line == last.Line) lastStart = std::min(lastStart, w->Box.X0);
  }
  if (last.Line == lines.front()->Line || std::abs(lastStart - hang) > last.Box.height()) return "";
  std::vector<const PageWord*> asked;
  for (const auto* w : lines) {
    asked.push_back(w);
    if (w->Text.ends_with("?") || w->Text.ends_with("？")) {
      if (asked.size() > kMaxQuestionWords) return "";
      return joinWords(asked, false, kMaxQuestionWords, kMaxQuestionCharacters);
    }
  }
  return "";
}

// Whether the word's printed line runs on, in lower case and starting where it does, the caption
// printed after a check box on the line above ("☐ I agree to receive ... / to my claim").
bool continuesOptionCaption(const PageTargets& page, const PageWord& w) {
  const PageWord* first = nullptr;
  for (const auto& o : page.words) {
    if (o.Line == w.Line && (!first || o.Box.X0 < first->Box.X0)) first = &o;
  }
  if (!first || first->Text.empty() || !(first->Text[0] >= 'a' && first->Text[0] <= 'z')) return false;
  double h = std::max(first->Box.height(), 1.0);
  return std::any_of(page.words.begin(), page.words.end(), [&](const PageWord& o) {
    double gap = first->Box.Y0 - o.Box.Y1;
    return o.Line != w.Line && std::abs(o.Box.X0 - first->Box.X0) <= h && gap >= -kSlack &&
           gap <= kLineGapHeights * h && isOptionCaption(page, o);
  });
}

std::optional<Candidate> aboveLabel(const PageTargets& page, size_t self, double rightLimit,
                                    double reachHeights = kAboveGapHeights, bool skipOptionCaptions = false) {
  const Rect& box = page.boxes[self].r;
  const PageWord* nearest = nullptr;
  for (const auto& w : page.words) {
    if (w.Leader || w.Box.Y1 > box.Y0 + kSlack) continue;
    double wh = std::max(w.Box.height(), 1.0);
    if (box.Y0 - w.Box.Y1 > reachHeights * wh + kSlack) continue;
    // Print much larger than the box is a heading, not its label.
    if (wh > kHeadingHeights * std::max(box.height(), kSmallestBox)) continue;
    if (w.Box.X0 < box.X0 - kSlack - wh || w.Box.X0 >= box.X1) continue;
    if (boxBetween(page, w.Box, box, self)) continue;
    if (skipOptionCaptions && isOptionCaption(page, w)) continue;
    if (!page.boxes[self].checkBox && continuesOptionCaption(page, w)) continue;
    if (!nearest || w.Box.Y1 > nearest->Box.Y1) nearest = &w;
  }
  if (!nearest) return std::nullopt;
  double start = nearest->Box.X0;
  std::string t =
      lineText(page, *nearest, box, rightLimit, nearest->Box.height(), kMaxLabelWords, kMaxLabelCharacters, &start);
  // A tall box under a paragraph that asks a question ("14) What was the employee doing ...?
  // Describe the activity ... / ... computer key-entry."): the question names it, not the
  // paragraph's last line.
  if (box.height() >= kAnswerAreaHeights * nearest->Box.height()) {
    if (auto q = paragraphQuestion(page, *nearest, rightLimit); !q.empty()) t = q;
    // The question over an answer area ends at its mark; what follows tells how to answer.
    auto words = base::Split(t, ' ');
    for (size_t i = 2; i + 1 < words.size(); ++i) {
      if (words[i].ends_with("?") || words[i].ends_with("？")) {
        std::string asked;
        for (size_t k = 0; k <= i; ++k) asked += (k ? " " : "") + words[k];
        t = asked;
        break;
      }
    }
  }
  if (t.empty()) return std::nullopt;
  double wh = std::max(nearest->Box.height(), 1.0);
  // A caption over a box starts about where the box does; a line that starts far before it (a
  // sentence across the page, a heading) or well inside it names something else.
  bool aligned = nearest->Box.X0 <= box.X0 + kAlignedHeights * wh && start >= box.X0 - kAlignedHeights * wh;
  return Candidate{t, std::max(0.0, box.Y0 - nearest->Box.Y1) / wh + (aligned ? 0 : kUnalignedPenalty), aligned};
}

// Whether the printed line of w starts, at w or just before it, with an item number.
bool startsWithNumber(const PageTargets& page, const PageWord& w) {
  if (w.Number) return true;
  for (const auto& o : page.words) {
    if (o.Line == w.Line && o.Number && o.Box.X1 <= w.Box.X0 + kSlack &&
        w.Box.X0 - o.Box.X1 <= kWordGapHeights * w.Box.height()) {
      return true;
    }
  }
  return false;
}

// Whether the word is printed just under a box: that box's caption when the form prints them so.
bool underSomeBox(const PageTargets& page, const PageWord& w) {
  double h = std::max(w.Box.height(), 1.0), cx = (w.Box.X0 + w.Box.X1) / 2;
  return std::any_of(page.boxes.begin(), page.boxes.end(), [&](const Box& b) {
    double gap = w.Box.Y0 - b.r.Y1;
    return cx >= b.r.X0 && cx <= b.r.X1 && gap >= -kSlack - 0.5 * h && gap <= kBelowGapHeights * h + kSlack;
  });
}

// Whether the word opens its printed line: no word of that line ends just before it, other than
// the caption under the box beside ("STATE ZIP"). A word inside a sentence that runs under a box
// ("Note: File request ...") is no caption printed under it.
bool opensLine(const PageTargets& page, const PageWord& w) {
  double h = std::max(w.Box.height(), 1.0);
  return std::none_of(page.words.begin(), page.words.end(), [&](const PageWord& o) {
    return &o != &w && !o.Leader && std::abs(o.Box.centerY() - w.Box.centerY()) <= 0.3 * h &&
           o.Box.X1 <= w.Box.X0 + kSlack && w.Box.X0 - o.Box.X1 <= kWordGapHeights * h && !underSomeBox(page, o);
  });
}

// The caption printed under the line of the box, starting over its left part.
std::optional<Candidate> belowLabel(const PageTargets& page, size_t self, double rightLimit) {
  const Rect& box = page.boxes[self].r;
  const PageWord* nearest = nullptr;
  for (const auto& w : page.words) {
    if (w.Leader || w.Box.Y0 < box.Y1 - kSlack - 0.5 * w.Box.height()) continue;
    double wh = std::max(w.Box.height(), 1.0);
    if (w.Box.Y0 - box.Y1 > kBelowGapHeights * wh + kSlack) continue;
    if (w.Box.X0 < box.X0 - kSlack - wh || w.Box.X0 >= box.X0 + 0.5 * box.width()) continue;
    if (boxBetween(page, w.Box, box, self) || !opensLine(page, w)) continue;
    if (!nearest || w.Box.Y0 < nearest->Box.Y0 || (w.Box.Y0 == nearest->Box.Y0 && w.Box.X0 < nearest->Box.X0)) {
      nearest = &w;
    }
  }
  if (!nearest) return std::nullopt;
  // "7. MAILING ADDRESS": an item's number opens the caption of the box after it.
  if (startsWithNumber(page, *nearest)) return std::nullopt;
  std::string t = lineText(page, *nearest, box, std::min(rightLimit, box.X1), nearest->Box.height(), kMaxLabelWords,
                           kMaxLabelCharacters);
  if (t.empty()) return std::nullopt;
  return Candidate{t, std::max(0.0, nearest->Box.Y0 - box.Y1) / std::max(nearest->Box.height(), 1.0)};
}

std::vector<const PageWord*> nextLine(const PageTargets& page, const std::vector<const PageWord*>& words, bool up,
                                      double xLimit, bool captions = false);

bool hasLatin(const std::vector<const PageWord*>& words) {
  return std::any_of(words.begin(), words.end(), [](const PageWord* w) {
    return std::any_of(w->Text.begin(), w->Text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  });
}

// Whether the words (one printed line, or the first line of several) open with an item's letter:
// "b Short tax year ..." starts the next item of a numbered line, no run-on in lower case.
bool opensItem(std::vector<const PageWord*> words) {
  std::erase_if(words, [](const PageWord* w) { return w->Leader; });
  if (words.size() < 2) return false;
  std::stable_sort(words.begin(), words.end(), [](const PageWord* a, const PageWord* b) {
    if (std::abs(a->Box.centerY() - b->Box.centerY()) > 0.5 * std::min(a->Box.height(), b->Box.height())) {
      return a->Box.centerY() < b->Box.centerY();
    }
    return a->Box.X0 < b->Box.X0;
  });
  std::string_view mark = words[0]->Text;
  if (mark.ends_with(".") || mark.ends_with(")")) mark.remove_suffix(1);
  const std::string& next = words[1]->Text;
  return mark.size() == 1 && mark[0] >= 'a' && mark[0] <= 'z' && !next.empty() && next[0] >= 'A' && next[0] <= 'Z';
}

// Words that leave a phrase open: a caption ending on one goes on to the next line.
bool endsOpen(std::string_view word) {
  static constexpr std::string_view kOpen[] = {"if", "or", "and", "of", "the", "a", "an", "your"};
  std::string w(word);
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kOpen), std::end(kOpen), w) != std::end(kOpen);
}

// A caption with the lines it runs over: back while its first line starts in lower case, on while
// the next line does ("Individual/sole proprietor or / single-member LLC").
std::vector<const PageWord*> wholeCaption(const PageTargets& page, std::vector<const PageWord*> words, double xLimit) {
  auto first = [&](bool last) {
    const PageWord* pick = nullptr;
    for (const auto* w : words) {
      if (w->Leader) continue;
      bool before = !pick || (std::abs(w->Box.centerY() - pick->Box.centerY()) > 0.5 * w->Box.height()
                                  ? (w->Box.centerY() < pick->Box.centerY()) != last
                                  : (w->Box.X0 < pick->Box.X0) != last);
      if (before) pick = w;
    }
    return pick;
  };
  auto lower = [](const PageWord* w) { return w && !w->Text.empty() && w->Text[0] >= 'a' && w->Text[0] <= 'z'; };
  // "Attorney State Bar Number / (if applicable)": a remark in parentheses goes with the line over it.
  auto remark = [](const PageWord* w) { return w && w->Text.starts_with("("); };
  for (int i = 0; i < 2 && (lower(first(false)) || remark(first(false))) && !opensItem(words); ++i) {
    auto prev = nextLine(page, words, true, xLimit);
    if (prev.empty()) break;
    if (!lower(first(false))) {
      // Not after a sentence that ends there.
      const PageWord* end = nullptr;
      for (const auto* w : prev) {
        if (!w->Leader && (!end || w->Box.X0 > end->Box.X0)) end = w;
      }
      std::string_view t = end ? std::string_view(end->Text) : std::string_view();
      if (t.ends_with(".") || t.ends_with(":") || t.ends_with("?")) break;
    }
    words.insert(words.begin(), prev.begin(), prev.end());
  }
  for (int i = 0; i < 3; ++i) {
    auto next = nextLine(page, words, false, xLimit);
    const PageWord* start = nullptr;
    for (const auto* w : next) {
      if (!start || w->Box.X0 < start->Box.X0) start = w;
    }
    // A line in lower case goes on; a caption in an East Asian script goes on into its translation
    // printed under it ("名前 / Name").
    // A line that ends on a word no phrase ends with ("Select this box if / Form G-28 ...") goes on.
    const PageWord* end = first(true);
    if ((!lower(start) || opensItem(next)) && !(!hasLatin(words) && hasLatin(next)) &&
        !(end && endsOpen(end->Text) && start && !opensItem(next))) {
      break;
    }
    words.insert(words.end(), next.begin(), next.end());
  }
  return words;
}

// A line number printed between a caption and its box ("Wages . . . . 7 [box]"), set apart from
// the caption by leaders or a wide gap; "OPAS 7 [box]" keeps its number.
std::vector<const PageWord*> withoutBoxNumbers(std::vector<const PageWord*> run) {
  size_t k = 0;
  while (k < run.size() && run[k]->Number) {
    const PageWord* next = k + 1 < run.size() ? run[k + 1] : nullptr;
    if (!next) break;
    double gap = run[k]->Box.X0 - next->Box.X1;
    if (!next->Leader && !next->Number && gap <= kWordGapHeights * run[k]->Box.height()) break;
    ++k;
  }
  run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(k));
  return run;
}

bool isItemMark(const PageWord& w) { return w.Number || (w.Text.size() == 1 && w.Text[0] >= 'a' && w.Text[0] <= 'z'); }

// "☐ 2439  b ☐ 8839": the item letter or line number that ends a run after a box and stands nearer
// the next box than the caption belongs to that box, not to the caption ("Option 3 ☐" keeps its 3).
std::vector<const PageWord*> withoutNextItemMark(std::vector<const PageWord*> run, double nextBox) {
  while (run.size() > 1 && isItemMark(*run.back())) {
    const PageWord* mark = run.back();
    const PageWord* before = run[run.size() - 2];
    if (nextBox - mark->Box.X1 >= mark->Box.X0 - before->Box.X1) break;
    run.pop_back();
  }
  return run;
}

// The words beside the box on its line, up to the next box on that side.
std::optional<Candidate> sideLabel(const PageTargets& page, const std::vector<const PageWord*>& words, const Rect& box,
                                   bool leftward, double rightLimit) {
  auto run = sideRun(words, box, leftward);
  if (!hasWords(run)) return std::nullopt;
  std::string t = joinWords(wholeCaption(page, leftward ? withoutBoxNumbers(run) : withoutNextItemMark(run, rightLimit),
                                         leftward ? box.X0 : rightLimit),
                            leftward);
  if (t.empty()) return std::nullopt;
  // Measured from the first word of the run, leader or not (leaders join a label to its box), in
  // heights of the caption's words.
  const PageWord* first = run.front();
  double h = first->Box.height();
  for (const auto* w : run) {
    if (!filler(*w)) {
      h = w->Box.height();
      break;
    }
  }
  double gap = leftward ? box.X0 - first->Box.X1 : first->Box.X0 - box.X1;
  return Candidate{t, std::max(0.0, gap) / std::max(h, 1.0)};
}

bool endsClause(std::string_view word) {
  return word.ends_with(",") || word.ends_with(";") || word.ends_with(".") || word.ends_with(":") ||
         word.ends_with(")");
}

// A blank inside a sentence ("... hereby appoint ____ of ____"): the words just before it, back to
// the start of their clause.
std::string blankLabel(std::vector<const PageWord*> run) {
  std::vector<const PageWord*> kept;
  for (size_t i = 0; i < run.size(); ++i) {  // nearest first
    const PageWord* w = run[i];
    // A digit set against the word before it ("O₂") is part of that word, no item's number.
    bool attached = w->Number && !w->Leader && i + 1 < run.size() && !kept.empty() &&
                    w->Box.X0 - run[i + 1]->Box.X1 <= kAttachedHeights * w->Box.height();
    if (filler(*w) && !attached) {
      if (kept.empty()) continue;
      break;
    }
    if (!kept.empty() && endsClause(w->Text)) break;
    kept.push_back(w);
    if (kept.size() == kMaxBlankWords) break;
  }
  return joinWords(kept, true);
}

struct Limits {
  double left = -1e9, right = 1e9;
  int leftBox = -1;  // the nearest box on the left on the same row
};

Limits limitsOf(const PageTargets& page, size_t self) {
  const Rect& box = page.boxes[self].r;
  Limits out;
  for (size_t i = 0; i < page.boxes.size(); ++i) {
    const Rect& other = page.boxes[i].r;
    if (i == self || !overlapsY(other, box)) continue;
    if (other.X1 <= box.X0 + kSlack && other.X1 > out.left) {
      out.left = other.X1;
      out.leftBox = static_cast<int>(i);
    }
    if (other.X0 >= box.X1 - kSlack) out.right = std::min(out.right, other.X0);
  }
  return out;
}

// The words on the box's line, each side, up to the nearest other box on that side.
void sideWords(const PageTargets& page, const Rect& box, const Limits& lim, std::vector<const PageWord*>& left,
               std::vector<const PageWord*>& right) {
  for (const auto& w : page.words) {
    if (!sameLine(w.Box, box) || overlaps(w.Box, box)) continue;
    if (w.Box.X1 <= box.X0 + kSlack && w.Box.X0 >= lim.left - kSlack) left.push_back(&w);
    if (w.Box.X0 >= box.X1 - kSlack && w.Box.X1 <= lim.right + kSlack) right.push_back(&w);
  }
}

bool isValueWord(const Box& b, std::string_view text) {
  return std::find(b.valueWords.begin(), b.valueWords.end(), text) != b.valueWords.end();
}

bool hasLetterOrDigit(const std::string& text) {
  for (char32_t r : base::ToRunes(text)) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r >= 0xC0) {
      // Beyond Latin-1, letters of the scripts rather than the squares and marks of forms.
      if (r < 0x2000 || r >= 0x3000) return true;
    }
  }
  return false;
}

bool hasLetter(const std::string& text) {
  for (char32_t r : base::ToRunes(text)) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0xC0) return true;
  }
  return false;
}

// Whether the box on the left is the first part of the same answer: beside it at the same height,
// with nothing but leaders or a dash between.
bool partOf(const Rect& box, const Rect& left) {
  double gap = box.X0 - left.X1;
  double h = std::max(box.height(), 1.0);
  return gap <= std::max(3.0, 0.6 * h) && std::abs(box.height() - left.height()) <= 0.3 * h &&
         std::abs(box.centerY() - left.centerY()) <= 0.3 * h;
}

// Whether nothing but leaders, digits or marks stand between two boxes on one line.
bool nothingBetween(const PageTargets& page, const Rect& left, const Rect& right) {
  return std::none_of(page.words.begin(), page.words.end(), [&](const PageWord& w) {
    return sameLine(w.Box, right) && w.Box.X0 >= left.X1 - kSlack && w.Box.X1 <= right.X0 + kSlack && !w.Leader &&
           hasLetter(w.Text);
  });
}

// Whether the box right is the next part of the answer that left begins (a date's day after its
// month): beside it at its height, a separator's width away, nothing printed between.
bool nextPart(const PageTargets& page, const Rect& left, const Rect& right) {
  double h = std::max(left.height(), 1.0);
  double gap = right.X0 - left.X1;
  return gap >= -kSlack && gap <= kPartGapHeights * h && std::abs(right.height() - left.height()) <= 0.3 * h &&
         std::abs(right.centerY() - left.centerY()) <= 0.3 * h && nothingBetween(page, left, right);
}

// Where the next box after the parts of the answer that self begins stands on its line: a caption
// above the first part runs over all of them.
double answerRightLimit(const PageTargets& page, size_t self, double rightLimit) {
  size_t at = self;
  for (size_t hops = 0; hops < page.boxes.size(); ++hops) {
    const Rect& cur = page.boxes[at].r;
    int next = -1;
    for (size_t i = 0; i < page.boxes.size(); ++i) {
      const Rect& o = page.boxes[i].r;
      if (i == at || page.boxes[i].checkBox || !overlapsY(o, cur) || o.X0 < cur.X1 - kSlack) continue;
      if (next < 0 || o.X0 < page.boxes[static_cast<size_t>(next)].r.X0) next = static_cast<int>(i);
    }
    if (next < 0) return 1e9;
    if (!nextPart(page, cur, page.boxes[static_cast<size_t>(next)].r))
      return page.boxes[static_cast<size_t>(next)].r.X0;
    at = static_cast<size_t>(next);
  }
  return rightLimit;
}

// The box just above that this one continues (a second address line): the same column, close
// below it, nothing printed between.
int continuedBox(const PageTargets& page, size_t self) {
  const Rect& box = page.boxes[self].r;
  int best = -1;
  for (size_t i = 0; i < page.boxes.size(); ++i) {
    const Rect& o = page.boxes[i].r;
    if (i == self || page.boxes[i].checkBox || o.Y1 > box.Y0 + kSlack) continue;
    if (std::abs(o.X0 - box.X0) > 3 || std::abs(o.X1 - box.X1) > 0.1 * box.width() + 3) continue;
    if (box.Y0 - o.Y1 > 1.2 * std::max(box.height(), 1.0)) continue;
    if (best < 0 || o.Y1 > page.boxes[static_cast<size_t>(best)].r.Y1) best = static_cast<int>(i);
  }
  if (best < 0) return -1;
  const Rect& o = page.boxes[static_cast<size_t>(best)].r;
  for (const auto& w : page.words) {
    if (!w.Leader && overlapsX(w.Box, box) && w.Box.Y0 >= o.Y1 - kSlack && w.Box.Y1 <= box.Y0 + kSlack) return -1;
  }
  return best;
}

// The start of an answer printed before its box: a letter or two and a dash or number sign ("A-",
// "No.#"), no words.
bool isAnswerPrefix(std::string_view text) {
  text = base::TrimSpace(text);
  if (!(text.ends_with("-") || text.ends_with("#"))) return false;
  size_t letters = 0;
  for (char32_t r : base::ToRunes(std::string(text))) {
    if (r == ' ') return false;
    if (r != '-' && r != '#' && r != '.') ++letters;
  }
  return letters <= 2;
}

// "☐ Apt. ☐ Ste. ☐ Flr. [____]": a text box right after a row of check boxes, each with its caption,
// holds the number of the one chosen: the captions of the whole row name it, not the last one
// alone. Empty when the words just before the box are no check box's caption.
std::string optionRowBefore(const PageTargets& page, size_t self) {
  const Rect& box = page.boxes[self].r;
  std::vector<const Rect*> checks;
  for (const auto& b : page.boxes) {
    if (b.checkBox && sameLine(Rect{0, b.r.centerY(), 0, b.r.centerY()}, box) && b.r.X1 <= box.X0 + kSlack) {
      checks.push_back(&b.r);
    }
  }
  std::stable_sort(checks.begin(), checks.end(), [](const Rect* a, const Rect* b) { return a->X0 > b->X0; });
  double cur = box.X0, start = box.X0;
  size_t taken = 0;
  for (const Rect* c : checks) {
    // Only the caption of this check box between it and what follows it: one short word ("Apt.").
    size_t words = 0;
    bool shortWord = true;
    for (const auto& w : page.words) {
      if (w.Leader || !sameLine(w.Box, box) || w.Box.X0 < c->X1 - kSlack || w.Box.X1 > cur + kSlack) continue;
      ++words;
      if (!isOptionCaption(page, w) || !hasLetter(w.Text) || base::RuneCount(w.Text) > kShortCaptionRunes) {
        shortWord = false;
      }
    }
    if (words != 1 || !shortWord || cur - c->X1 > kSideGapHeights * std::max(c->height(), 1.0)) break;
    cur = start = c->X0;
    ++taken;
  }
  if (taken < 2) return "";
  std::vector<const PageWord*> words;
  for (const auto& w : page.words) {
    if (!w.Leader && sameLine(w.Box, box) && w.Box.X0 >= start - kSlack && w.Box.X1 <= box.X0 + kSlack) {
      words.push_back(&w);
    }
  }
  return joinWords(words);
}

Found labelFor(const PageTargets& page, size_t self, int depth = 0) {
  const Box& b = page.boxes[self];
  const Rect& box = b.r;
  const double h = box.height();
  // Printed inside the top of a tall box; the answer the file holds is no caption.
  std::vector<const PageWord*> inside;
  for (const auto& w : page.words) {
    if (w.Box.X0 >= box.X0 - kSlack && w.Box.X1 <= box.X1 + kSlack && w.Box.Y0 >= box.Y0 - kSlack &&
        w.Box.Y1 <= box.Y0 + kInsideUpperShare * h + kSlack && w.Box.height() <= kInsideWordShare * h &&
        !isValueWord(b, w.Text)) {
      inside.push_back(&w);
    }
  }
  if (!b.checkBox) {
    std::string t = joinWords(inside);
    if (!t.empty()) return {t, Source::Inside};
  }

  Limits lim = limitsOf(page, self);
  std::vector<const PageWord*> left, right;
  sideWords(page, box, lim, left, right);
  // A check box is named by the words after it; a text box by those before it, or above it
  // when those are closer (a label on the line is preferred at equal distance).
  if (b.checkBox) {
    auto after = sideLabel(page, right, box, false, lim.right);
    auto before = sideLabel(page, left, box, true, lim.right);
    // Words printed much closer before the box than after it are its caption ("Yes ☐ No ☐").
    if (before && (!after || before->distance < kBeforeShare * after->distance)) {
      auto run = sideRun(left, box, true);
      bool leaders = std::any_of(run.begin(), run.end(), [](const PageWord* w) { return w->Leader; });
      return {before->text, Source::Side, -1, true, leaders};
    }
    if (after) return {after->text, Source::Side};
    if (b.option) return {};
  }
  std::optional<Candidate> side;
  if (!b.checkBox) {
    auto leftRun = sideRun(left, box, true);
    auto rightRun = sideRun(right, box, false);
    // A blank in running text: words go on right after it, and stand right before it.
    bool blank = hasWords(leftRun) && !rightRun.empty() && !filler(*rightRun.front()) &&
                 rightRun.front()->Box.X0 - box.X1 <= kWordGapHeights * rightRun.front()->Box.height() &&
                 !filler(*leftRun.front()) &&
                 box.X0 - leftRun.front()->Box.X1 <= 2 * kWordGapHeights * leftRun.front()->Box.height();
    if (blank) {
      std::string t = blankLabel(leftRun);
      if (!t.empty()) return {t, Source::Blank};
    }
    side = sideLabel(page, left, box, true, lim.right);
    if (auto kinds = optionRowBefore(page, self); !kinds.empty()) return {kinds, Source::Side};
    // Only digits and marks between this box and the one before ("..., 20[__]"): a part of that
    // answer, printed in part.
    if (side && !hasLetter(side->text) && lim.leftBox >= 0 && !page.boxes[static_cast<size_t>(lim.leftBox)].checkBox &&
        box.X0 - lim.left <= kPrintedPartHeights * std::max(box.height(), 1.0)) {
      return {"", Source::Inherited, lim.leftBox};
    }
  }
  auto above = aboveLabel(page, self, b.checkBox ? lim.right : answerRightLimit(page, self, lim.right));
  auto below = b.checkBox ? std::nullopt : belowLabel(page, self, lim.right);
  if (page.captionsBelow && below && !side) return {below->text, Source::Below};
  // "► A-[________]": a prefix printed before the answer is part of it, not the caption over it.
  if (side && above && isAnswerPrefix(side->text)) return {above->text, Source::Above};
  if (side && (!above || !above->aligned || side->distance <= above->distance + kAbovePenalty)) {
    return {side->text, Source::Side};
  }
  // A later part of an answer (the day after the month) takes the caption of the whole unless a
  // caption of its own stands over it, as over each of its parts; words above a part whose first
  // part is captioned on its line are no caption of it.
  if (!b.checkBox && lim.leftBox >= 0 && !page.boxes[static_cast<size_t>(lim.leftBox)].checkBox) {
    const Rect& prev = page.boxes[static_cast<size_t>(lim.leftBox)].r;
    bool part = partOf(box, prev) || nextPart(page, prev, box);
    if (part && above && above->aligned && depth < kMaxPartDepth) {
      // The first part of the answer: the start of the chain of parts that take its caption.
      Found first = labelFor(page, static_cast<size_t>(lim.leftBox), depth + 1);
      for (int hops = depth + 1; first.source == Source::Inherited && first.from >= 0 && hops < kMaxPartDepth; ++hops) {
        first = labelFor(page, static_cast<size_t>(first.from), hops + 1);
      }
      if (first.source == Source::Side || first.source == Source::Inside || first.source == Source::Inherited) {
        above.reset();
      }
    }
    if (part && (!above || !above->aligned)) return {"", Source::Inherited, lim.leftBox};
  }
  if (above) return {above->text, Source::Above};
  if (!b.checkBox) {
    if (int up = continuedBox(page, self); up >= 0) return {"", Source::Inherited, up};
    if (below) return {below->text, Source::Below};
    // Nothing nearer: the caption printed at the top of a tall cell whose foot holds the box (not
    // the caption of a check box over it).
    auto top = aboveLabel(page, self, answerRightLimit(page, self, lim.right), kCellGapHeights, true);
    if (top && top->aligned) return {top->text, Source::Above};
  }
  if (b.checkBox) {
    std::string t = joinWords(inside);
    if (!t.empty()) return {t, Source::Inside};
  }
  return {};
}

// Whether the page prints its captions under the answer lines: more text boxes have a caption
// just under them, starting at their left edge, than just above.
bool printsCaptionsBelow(const PageTargets& page) {
  size_t below = 0, above = 0;
  for (size_t i = 0; i < page.boxes.size(); ++i) {
    const Box& b = page.boxes[i];
    if (b.checkBox) continue;
    bool hasBelow = false, hasAbove = false;
    for (const auto& w : page.words) {
      if (w.Leader || w.Box.X0 < b.r.X0 - kSlack - 2 || w.Box.X0 > b.r.X0 + 0.25 * b.r.width()) continue;
      double wh = std::max(w.Box.height(), 1.0);
      double gapBelow = w.Box.Y0 - b.r.Y1, gapAbove = b.r.Y0 - w.Box.Y1;
      if (gapBelow >= -kSlack - 0.5 * wh && gapBelow <= 0.5 * wh && !startsWithNumber(page, w) && opensLine(page, w))
        hasBelow = true;
      if (gapAbove >= -kSlack && gapAbove <= 0.5 * wh) hasAbove = true;
    }
    // Words inside the box's line on its left (a label on the line) decide nothing.
    below += hasBelow && !hasAbove;
    above += hasAbove && !hasBelow;
  }
  return below >= 3 && below > 2 * above;
}

// Table columns: stacks of at least kTableRows boxes of one width, one under the other, beside
// another such stack. Gives each box its column (boxes in top-down order), or none.
std::vector<std::vector<size_t>> tableColumns(const PageTargets& page) {
  const auto& boxes = page.boxes;
  std::vector<int> parent(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) parent[i] = static_cast<int>(i);
  auto find = [&](int x) {
    while (parent[static_cast<size_t>(x)] != x)
      x = parent[static_cast<size_t>(x)] = parent[static_cast<size_t>(parent[static_cast<size_t>(x)])];
    return x;
  };
  for (size_t i = 0; i < boxes.size(); ++i) {
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      const Rect &a = boxes[i].r, &c = boxes[j].r;
      if (boxes[i].checkBox != boxes[j].checkBox) continue;
      if (std::abs(a.X0 - c.X0) > 3 || std::abs(a.X1 - c.X1) > 3) continue;
      double gap = std::max(a.Y0, c.Y0) - std::min(a.Y1, c.Y1);
      if (gap > std::max(a.height(), c.height()) || gap < -0.5 * std::min(a.height(), c.height())) continue;
      parent[static_cast<size_t>(find(static_cast<int>(i)))] = find(static_cast<int>(j));
    }
  }
  std::map<int, std::vector<size_t>> stacks;
  for (size_t i = 0; i < boxes.size(); ++i) stacks[find(static_cast<int>(i))].push_back(i);
  std::vector<std::vector<size_t>> columns;
  for (auto& [root, members] : stacks) {
    if (members.size() < kTableRows) continue;
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t c) { return boxes[a].r.Y0 < boxes[c].r.Y0; });
    columns.push_back(members);
  }
  // A lone stack is a column of answers, not a table.
  std::vector<std::vector<size_t>> out;
  for (size_t i = 0; i < columns.size(); ++i) {
    bool beside = false;
    for (size_t j = 0; j < columns.size() && !beside; ++j) {
      if (i == j) continue;
      for (size_t a : columns[i]) {
        for (size_t c : columns[j]) {
          if (std::abs(boxes[a].r.centerY() - boxes[c].r.centerY()) <= 0.3 * boxes[a].r.height()) beside = true;
        }
      }
    }
    if (beside) out.push_back(columns[i]);
  }
  return out;
}

// Names table cells "COLUMN HEADER — ROW": the header above the column's first cell, and the row's
// header printed left of its first cell, else its printed number, else its place.
void labelTableCells(const PageTargets& page, std::vector<Found>& found) {
  struct Column {
    std::vector<size_t> cells;
    std::string header;
  };
  std::vector<Column> headed;
  for (auto& cells : tableColumns(page)) {
    size_t top = cells.front();
    if (auto header = aboveLabel(page, top, limitsOf(page, top).right, kHeaderGapHeights)) {
      headed.push_back({cells, header->text});
    }
  }
  for (const auto& column : headed) {
    // A grid: another headed column starts on the same row.
    const Rect& top = page.boxes[column.cells.front()].r;
    bool grid = std::any_of(headed.begin(), headed.end(), [&](const Column& o) {
      const Rect& t = page.boxes[o.cells.front()].r;
      return &o != &column && std::abs(t.centerY() - top.centerY()) <= 0.5 * top.height();
    });
    if (!grid) continue;
    // The words printed left of each row's first cell: its header. When some rows have none, the
    // words beside the others are a note in the margin, no row's header.
    std::vector<std::vector<const PageWord*>> runs;
    bool everyRowNamed = true;
    for (size_t self : column.cells) {
      const Rect& box = page.boxes[self].r;
      size_t first = self;
      for (size_t i = 0; i < page.boxes.size(); ++i) {
        const Rect& o = page.boxes[i].r;
        if (std::abs(o.centerY() - box.centerY()) <= 0.3 * box.height() && o.X0 < page.boxes[first].r.X0) first = i;
      }
      Limits lim = limitsOf(page, first);
      std::vector<const PageWord*> left, right;
      sideWords(page, page.boxes[first].r, lim, left, right);
      runs.push_back(sideRun(left, page.boxes[first].r, true));
      everyRowNamed = everyRowNamed && hasWords(runs.back());
    }
    for (size_t row = 0; row < column.cells.size(); ++row) {
      size_t self = column.cells[row];
      // A cell with a caption of its own inside it, or a check box captioned just beside it, keeps
      // it; the words of the next column are no caption of a check box.
      if (found[self].source == Source::Inside || found[self].source == Source::Blank) continue;
      if (page.boxes[self].checkBox && found[self].source == Source::Side) {
        const Rect& box = page.boxes[self].r;
        Limits lim = limitsOf(page, self);
        std::vector<const PageWord*> left, right;
        sideWords(page, box, lim, left, right);
        auto after = sideLabel(page, right, box, false, lim.right);
        if (!after || after->distance <= kCellCaptionHeights) continue;
      }
      const auto& run = runs[row];
      bool leaders = std::any_of(run.begin(), run.end(), [](const PageWord* w) { return w->Leader; });
      if (leaders && found[self].source == Source::Side) continue;
      std::string rowName = everyRowNamed && hasWords(run) ? joinWords(run, true) : "";
      if (rowName.empty()) {
        std::string number;
        for (auto it = run.begin(); it != run.end() && number.empty(); ++it) {
          if ((*it)->Number) number = std::string(trimLeaders(trimLeaders((*it)->Text, "(.)", true), "(.)", false));
        }
        rowName = kRowWord + (number.empty() ? std::to_string(row + 1) : number);
      }
      found[self] = {column.header + kTableJoin + rowName, Source::Table};
    }
  }
}

// Groups of option boxes: the boxes of one field, and check boxes of their own that stand
// together (in a column, perhaps indented under one another, or in a row, each with its caption
// after it, nothing printed between).
// The lines of the page that start with a note's mark ("NOTE:", "Important:"): a remark set
// between a question and its options, no question of its own.
std::vector<bool> noteLines(const PageTargets& page) {
  static constexpr std::string_view kMarks[] = {"note",      "notes",    "nota",    "nb",        "n.b",
                                                "important", "remarque", "hinweis", "attention", "caution"};
  std::map<size_t, const PageWord*> first;
  for (const auto& w : page.words) {
    auto& f = first[w.Line];
    if (!f || w.Box.X0 < f->Box.X0) f = &w;
  }
  size_t lines = 0;
  for (const auto& w : page.words) lines = std::max(lines, w.Line + 1);
  std::vector<bool> out(lines, false);
  for (const auto& [line, w] : first) {
    std::string t(base::TrimSpace(w->Text));
    if (!t.ends_with(":")) continue;
    t.pop_back();
    while (!t.empty() && t.back() == '.') t.pop_back();
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[line] = std::find(std::begin(kMarks), std::end(kMarks), t) != std::end(kMarks);
  }
  // The note runs on over the lines under it that start where it does, up to a line of options.
  std::vector<std::pair<size_t, Rect>> spans;  // each line and the box around its words
  std::map<size_t, Rect> around;
  for (const auto& w : page.words) {
    auto [at, fresh] = around.try_emplace(w.Line, w.Box);
    Rect& r = at->second;
    if (!fresh)
      r = {std::min(r.X0, w.Box.X0), std::min(r.Y0, w.Box.Y0), std::max(r.X1, w.Box.X1), std::max(r.Y1, w.Box.Y1)};
  }
  for (const auto& [line, r] : around) spans.emplace_back(line, r);
  // The rest of the note's own line, where it is set as a line of its own ("Note:" in bold).
  for (const auto& [line, r] : around) {
    if (out[line]) continue;
    double h = std::max(r.height(), 1.0);
    out[line] = std::any_of(around.begin(), around.end(), [&](const auto& other) {
      const Rect& o = other.second;
      return out[other.first] && std::abs(o.centerY() - r.centerY()) <= 0.3 * h && o.X1 <= r.X0 + kSlack &&
             r.X0 - o.X1 <= kWordGapHeights * h;
    });
  }
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.second.Y0 < b.second.Y0; });
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!out[spans[i].first]) continue;
    Rect last = spans[i].second;
    for (size_t j = i + 1; j < spans.size(); ++j) {
      const Rect& r = spans[j].second;
      double h = std::max(first[spans[j].first]->Box.height(), 1.0);
      if (r.Y0 < last.Y1 - 0.3 * h) continue;  // another column's line beside it
      if (r.Y0 - last.Y1 > kLineGapHeights * h || std::abs(r.X0 - last.X0) > 3 * h) break;
      bool options = std::any_of(page.boxes.begin(), page.boxes.end(),
                                 [&](const Box& b) { return b.checkBox && overlapsY(b.r, r); });
      if (options) break;
      out[spans[j].first] = true;
      last = r;
    }
  }
  return out;
}

// The boxes, in their order, gathered into rows: a box joins the first row whose first box is
// centred on its line.
std::vector<std::vector<size_t>> rowsOf(const PageTargets& page, const std::vector<size_t>& members) {
  std::vector<std::vector<size_t>> rows;
  for (size_t m : members) {
    const Rect& r = page.boxes[m].r;
    auto at = std::find_if(rows.begin(), rows.end(), [&](const std::vector<size_t>& row) {
      return std::abs(page.boxes[row.front()].r.centerY() - r.centerY()) <= 0.3 * r.height();
    });
    if (at == rows.end()) {
      rows.push_back({m});
    } else {
      at->push_back(m);
    }
  }
  return rows;
}

// The boxes of one field, parted where a form gave one name to the options of several questions:
// rows of boxes that stand side by side (not in one column) and each have words of their own
// before them on their line.
std::vector<std::vector<size_t>> fieldParts(const PageTargets& page, const std::vector<size_t>& members) {
  std::vector<std::vector<size_t>> rows = rowsOf(page, members);
  if (rows.size() < 2) return {members};
  std::vector<Rect> spans;
  for (const auto& row : rows) {
    Rect span = page.boxes[row.front()].r;
    size_t lead = row.front();
    for (size_t m : row) {
      const Rect& r = page.boxes[m].r;
      if (r.X0 < page.boxes[lead].r.X0) lead = m;
      span = {std::min(span.X0, r.X0), std::min(span.Y0, r.Y0), std::max(span.X1, r.X1), std::max(span.Y1, r.Y1)};
    }
    const Rect& box = page.boxes[lead].r;
    Limits lim = limitsOf(page, lead);
    std::vector<const PageWord*> left, right;
    sideWords(page, box, lim, left, right);
    if (!hasWords(sideRun(left, box, true))) return {members};
    double line = std::max(box.height(), kOptionLine);
    for (const Rect& other : spans) {
      if (span.X0 < other.X1 + kOptionIndentLines * line && other.X0 < span.X1 + kOptionIndentLines * line) {
        return {members};
      }
    }
    spans.push_back(span);
  }
  return rows;
}

// Whether check boxes stand between two options of a column, each indented under the upper one
// and close under the one before it.
bool subOptionsBetween(const PageTargets& page, const Rect& a, const Rect& c, double line) {
  const Rect& up = a.Y0 < c.Y0 ? a : c;
  const Rect& down = a.Y0 < c.Y0 ? c : a;
  std::vector<const Rect*> between;
  for (const auto& b : page.boxes) {
    const Rect& o = b.r;
    if (&o == &a || &o == &c || o.Y0 < up.Y1 - kSlack || o.Y1 > down.Y0 + kSlack) continue;
    if (!b.checkBox) continue;
    if (o.X0 <= up.X0 + kSlack || o.X0 - up.X0 > kSubOptionIndentLines * line) return false;
    between.push_back(&o);
  }
  if (between.empty()) return false;
  std::stable_sort(between.begin(), between.end(), [](const Rect* x, const Rect* y) { return x->Y0 < y->Y0; });
  double last = up.Y1;
  for (const Rect* o : between) {
    if (o->Y0 - last > kSubOptionGapLines * line) return false;
    last = o->Y1;
  }
  return down.Y0 - last <= kSubOptionGapLines * line;
}

// The foot of the caption after a check box with the lines it runs over, each starting where its
// first does; the box's own foot when nothing is printed after it.
double captionFoot(const PageTargets& page, const Rect& box, double line) {
  const PageWord* first = nullptr;
  for (const auto& w : page.words) {
    if (w.Leader || !sameLine(w.Box, box) || w.Box.X0 < box.X1 - kSlack || w.Box.X0 > box.X1 + 2 * line) continue;
    if (!first || w.Box.X0 < first->Box.X0) first = &w;
  }
  if (!first) return box.Y1;
  double foot = std::max(box.Y1, first->Box.Y1), h = std::max(first->Box.height(), 1.0);
  for (int lines = 0; lines < 6; ++lines) {
    const PageWord* next = nullptr;
    for (const auto& w : page.words) {
      if (w.Leader || std::abs(w.Box.X0 - first->Box.X0) > 3 || w.Box.Y0 < foot - kSlack ||
          w.Box.Y0 > foot + kLineGapHeights * h) {
        continue;
      }
      if (!next || w.Box.Y1 > next->Box.Y1) next = &w;
    }
    if (!next) break;
    foot = next->Box.Y1;
  }
  return foot;
}

std::vector<std::vector<size_t>> optionGroups(const PageTargets& page, const std::vector<Found>& found) {
  const auto& boxes = page.boxes;
  const auto notes = noteLines(page);
  std::map<int, std::vector<size_t>> byField;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].field >= 0) byField[boxes[i].field].push_back(i);
  }
  std::vector<std::vector<size_t>> out;
  std::vector<bool> taken(boxes.size(), false);
  for (auto& [field, members] : byField) {
    if (members.size() < 2) continue;
    for (auto& part : fieldParts(page, members)) {
      // A lone box of the field may still stand with boxes of their own.
      if (part.size() < 2) continue;
      for (size_t m : part) taken[m] = true;
      out.push_back(part);
    }
  }
  std::vector<size_t> loose;
  for (size_t i = 0; i < boxes.size(); ++i) {
    // A check box captioned before it by a question of its own ("Are you a boss? ☐") answers it
    // alone.
    const std::string& t = found[i].text;
    // So does one at the end of its own line across dot leaders ("If ..., check here . . . ▶ ☐").
    bool asks = found[i].before && (t.ends_with("?") || t.ends_with("？") || found[i].leaders);
    if (!taken[i] && boxes[i].checkBox && found[i].source == Source::Side && !t.empty() && !asks) loose.push_back(i);
  }
  std::vector<int> parent(loose.size());
  for (size_t i = 0; i < loose.size(); ++i) parent[i] = static_cast<int>(i);
  auto find = [&](int x) {
    while (parent[static_cast<size_t>(x)] != x) x = parent[static_cast<size_t>(x)];
    return x;
  };
  for (size_t i = 0; i < loose.size(); ++i) {
    for (size_t j = i + 1; j < loose.size(); ++j) {
      const Rect &a = boxes[loose[i]].r, &c = boxes[loose[j]].r;
      double h = std::max(a.height(), c.height());
      if (std::abs(a.height() - c.height()) > 0.3 * h) continue;
      double line = std::max(h, kOptionLine);
      double vgap = std::max(a.Y0, c.Y0) - std::min(a.Y1, c.Y1);
      // A note between them may part them by two lines more.
      bool column = std::abs(a.X0 - c.X0) <= kOptionIndentLines * line && vgap >= -kSlack && vgap <= 4.5 * line;
      bool row = std::abs(a.centerY() - c.centerY()) <= 0.3 * h;
      // Options of one column with the sub-options of the upper one indented between them.
      if (!row && std::abs(a.X0 - c.X0) <= kSlack && subOptionsBetween(page, a, c, line)) {
        parent[static_cast<size_t>(find(static_cast<int>(i)))] = find(static_cast<int>(j));
        continue;
      }
      if (!column && !row) continue;
      if (column && !row) {
        // A line printed between them over the boxes is another question; a note is none.
        Rect gap{std::min(a.X0, c.X0) - 2, std::min(a.Y1, c.Y1), std::max(a.X1, c.X1) + 2, std::max(a.Y0, c.Y0)};
        bool between = false, note = false;
        for (const auto& w : page.words) {
          if (!overlapsX(w.Box, gap) || w.Box.centerY() <= gap.Y0 || w.Box.centerY() >= gap.Y1) continue;
          (notes[w.Line] ? note : between) = true;
        }
        // The note may stand where the options' captions do.
        Rect captions{gap.X0, gap.Y0, gap.X1 + kSideGapHeights * line, gap.Y1};
        note = note || std::any_of(page.words.begin(), page.words.end(), [&](const PageWord& w) {
                 return notes[w.Line] && overlapsX(w.Box, captions) && w.Box.centerY() > gap.Y0 &&
                        w.Box.centerY() < gap.Y1;
               });
        // The caption of the upper option may fill the lines down to the next one.
        const Rect& upper = a.Y0 < c.Y0 ? a : c;
        const Rect& lower = a.Y0 < c.Y0 ? c : a;
        bool filled = lower.Y0 - captionFoot(page, upper, line) <= 1.5 * line;
        if (between || (vgap > 2.5 * line && !note && !filled)) continue;
      } else {
        // In a row: no answer box between them.
        const Rect& l = a.X0 < c.X0 ? a : c;
        const Rect& r = a.X0 < c.X0 ? c : a;
        bool boxBetweenThem = false;
        for (size_t k = 0; k < boxes.size(); ++k) {
          const Rect& o = boxes[k].r;
          if (k != loose[i] && k != loose[j] && overlapsY(o, l) && o.X0 >= l.X1 - kSlack && o.X1 <= r.X0 + kSlack &&
              !boxes[k].checkBox) {
            boxBetweenThem = true;
          }
        }
        if (boxBetweenThem) continue;
      }
      parent[static_cast<size_t>(find(static_cast<int>(i)))] = find(static_cast<int>(j));
    }
  }
  std::map<int, std::vector<size_t>> clusters;
  for (size_t i = 0; i < loose.size(); ++i) clusters[find(static_cast<int>(i))].push_back(loose[i]);
  for (auto& [root, members] : clusters) {
    // One option with the others indented under it: they answer it, it is no option among them.
    double left = 1e9, top = 1e9;
    for (size_t m : members) {
      left = std::min(left, boxes[m].r.X0);
      top = std::min(top, boxes[m].r.Y0);
    }
    std::vector<size_t> outer, inner;
    for (size_t m : members) (boxes[m].r.X0 <= left + 3 ? outer : inner).push_back(m);
    bool under = !inner.empty() && std::all_of(inner.begin(), inner.end(), [&](size_t m) {
      return outer.size() == 1 && boxes[m].r.Y0 >= boxes[outer.front()].r.Y1 - kSlack;
    });
    if (under && boxes[outer.front()].r.Y0 <= top + kSlack) members = inner;
    if (members.size() >= 2) out.push_back(members);
  }
  return out;
}

// Whether the word is the caption printed after some check box on its line.
bool isOptionCaption(const PageTargets& page, const PageWord& w) {
  return std::any_of(page.boxes.begin(), page.boxes.end(), [&](const Box& b) {
    return b.checkBox && sameLine(w.Box, b.r) && w.Box.X0 >= b.r.X1 - kSlack &&
           w.Box.X0 - b.r.X1 <= kSideGapHeights * std::max(w.Box.height(), 1.0);
  });
}

// The printed line next to the words given (above or below), starting near where they start and
// ending before xLimit: the rest of a question that runs over several lines. The captions of other
// check boxes are another's unless captions is set (the option that sub-options answer).
std::vector<const PageWord*> nextLine(const PageTargets& page, const std::vector<const PageWord*>& words, bool up,
                                      double xLimit, bool captions) {
  if (words.empty()) return {};
  Rect span = words.front()->Box;
  for (const auto* w : words) {
    span = {std::min(span.X0, w->Box.X0), std::min(span.Y0, w->Box.Y0), std::max(span.X1, w->Box.X1),
            std::max(span.Y1, w->Box.Y1)};
  }
  // The height of the words, not of the leaders or arrows among them.
  double h = std::max(words.front()->Box.height(), 1.0);
  for (const auto* w : words) {
    if (!filler(*w) && base::RuneCount(w->Text) > 1) {
      h = std::max(w->Box.height(), 1.0);
      break;
    }
  }
  const PageWord* nearest = nullptr;
  for (const auto& w : page.words) {
    if (w.Leader || w.Box.X0 >= xLimit || !overlapsX(w.Box, span)) continue;
    if (std::abs(w.Box.height() - h) > 0.3 * h) continue;
    double gap = up ? span.Y0 - w.Box.Y1 : w.Box.Y0 - span.Y1;
    if (gap < -0.3 * h || gap > kLineGapHeights * h) continue;
    if (!captions && isOptionCaption(page, w)) continue;
    if (!nearest || (up ? w.Box.Y1 > nearest->Box.Y1 : w.Box.Y0 < nearest->Box.Y0)) nearest = &w;
  }
  if (!nearest) return {};
  std::vector<const PageWord*> out;
  for (const auto& w : page.words) {
    if (w.Line == nearest->Line && w.Box.X0 < xLimit && w.Box.X1 > span.X0 - 3 * h) out.push_back(&w);
  }
  if (out.empty()) return out;
  double x0 = out.front()->Box.X0;
  for (const auto* w : out) x0 = std::min(x0, w->Box.X0);
  // A line of its own column, not the question's.
  if (std::abs(x0 - span.X0) > 3 * h) return {};
  return out;
}

bool startsLower(const std::string& t) { return !t.empty() && t[0] >= 'a' && t[0] <= 'z'; }
// A line that opens with a remark in parentheses ("(e.g., a-IPC, CIC)?") goes on from the line above.
bool continuesAbove(const std::string& t) { return startsLower(t) || t.starts_with("("); }
bool endsSentence(const std::string& t) {
  return t.ends_with("?") || t.ends_with(":") || t.ends_with(".") || t.ends_with("？") || t.ends_with("：");
}

// The words of a question with the lines it runs over: back while a line starts in lower case,
// on while it has not ended; the item letters and line numbers of the row's other answers that
// end it go.
std::string wholeQuestion(const PageTargets& page, std::vector<const PageWord*> words, double xLimit) {
  auto text = [&] {
    std::vector<const PageWord*> sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(), [](const PageWord* a, const PageWord* b) {
      if (std::abs(a->Box.centerY() - b->Box.centerY()) > 0.5 * std::min(a->Box.height(), b->Box.height())) {
        return a->Box.centerY() < b->Box.centerY();
      }
      return a->Box.X0 < b->Box.X0;
    });
    // Set apart from the question by more than a word gap.
    while (sorted.size() > 2 && (isItemMark(*sorted.back()) || sorted.back()->Leader) &&
           (sorted.back()->Leader ||
            sorted.back()->Box.X0 - sorted[sorted.size() - 2]->Box.X1 > kWordGapHeights * sorted.back()->Box.height() ||
            std::abs(sorted.back()->Box.centerY() - sorted[sorted.size() - 2]->Box.centerY()) >
                0.5 * sorted.back()->Box.height())) {
      sorted.pop_back();
    }
    return joinWords(sorted, false, kMaxQuestionWords, kMaxQuestionCharacters);
  };
  for (int i = 0; i < 2 && continuesAbove(text()) && !opensItem(words); ++i) {
    auto prev = nextLine(page, words, true, xLimit, true);
    if (prev.empty()) break;
    words.insert(words.begin(), prev.begin(), prev.end());
  }
  for (int i = 0; i < 2; ++i) {
    std::vector<const PageWord*> sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(), [](const PageWord* a, const PageWord* b) {
      if (std::abs(a->Box.centerY() - b->Box.centerY()) > 0.5 * std::min(a->Box.height(), b->Box.height())) {
        return a->Box.centerY() < b->Box.centerY();
      }
      return a->Box.X0 < b->Box.X0;
    });
    // A question asked is whole: what follows its question mark ("(select all that apply)") is no
    // reason to read on into the options.
    bool asked = std::any_of(sorted.begin(), sorted.end(), [](const PageWord* w) {
      return w->Text.find('?') != std::string::npos || w->Text.find("？") != std::string::npos;
    });
    if (sorted.empty() || asked || endsSentence(std::string(base::TrimSpace(sorted.back()->Text)))) break;
    auto next = nextLine(page, words, false, xLimit);
    if (next.empty()) break;
    words.insert(words.end(), next.begin(), next.end());
  }
  return text();
}

// The words on a row of options after the last one's caption: those that start past where the
// next option would stand, the options as far apart as the nearest two.
std::vector<const PageWord*> rowTextAfter(const PageTargets& page, std::vector<size_t> members,
                                          std::vector<const PageWord*>* lastCaption = nullptr) {
  if (members.size() < 2) return {};
  std::stable_sort(members.begin(), members.end(),
                   [&](size_t a, size_t b) { return page.boxes[a].r.X0 < page.boxes[b].r.X0; });
  double pitch = 1e9;
  for (size_t i = 1; i < members.size(); ++i) {
    pitch = std::min(pitch, page.boxes[members[i]].r.X0 - page.boxes[members[i - 1]].r.X0);
  }
  const Rect& last = page.boxes[members.back()].r;
  if (pitch <= last.width() || pitch >= 1e9) return {};
  Limits lim = limitsOf(page, members.back());
  std::vector<const PageWord*> left, right;
  sideWords(page, last, lim, left, right);
  std::vector<const PageWord*> caption, text;
  for (const auto* w : sideRun(right, last, false)) {
    if (w->Leader) continue;
    (w->Box.X0 > last.X0 + pitch + kSlack && !caption.empty() ? text : caption).push_back(w);
  }
  if (!hasWords(text)) return {};
  if (lastCaption) *lastCaption = caption;
  return text;
}

// The question a group of options answers: printed before its options on their line (or the
// caption of the answer box they follow), else the nearest line above them that is no option's
// caption, each with the lines it runs over.
std::string questionOf(const PageTargets& page, const std::vector<Found>& found, const std::vector<size_t>& members,
                       bool row, bool captionsLeft) {
  Rect g = page.boxes[members.front()].r;
  for (size_t m : members) {
    const Rect& r = page.boxes[m].r;
    g = {std::min(g.X0, r.X0), std::min(g.Y0, r.Y0), std::max(g.X1, r.X1), std::max(g.Y1, r.Y1)};
  }
  size_t firstInRow = members.front();
  for (size_t m : members) {
    const Rect& r = page.boxes[m].r;
    const Rect& f = page.boxes[firstInRow].r;
    if (r.Y0 < f.Y0 - 0.3 * f.height() || (std::abs(r.centerY() - f.centerY()) <= 0.3 * f.height() && r.X0 < f.X0)) {
      firstInRow = m;
    }
  }
  if (!captionsLeft) {
    const Rect& first = page.boxes[firstInRow].r;
    Limits lim = limitsOf(page, firstInRow);
    std::vector<const PageWord*> left, right;
    sideWords(page, first, lim, left, right);
    // The caption after another check box before them ("☐ M  ☐ Yes") is that box's, no question.
    std::erase_if(left, [&](const PageWord* w) { return isOptionCaption(page, *w); });
    auto run = withoutBoxNumbers(sideRun(left, first, true));
    if (hasWords(run)) {
      std::vector<const PageWord*> words;
      for (const auto* w : run) {
        if (!w->Leader) words.push_back(w);
      }
      std::string t = wholeQuestion(page, words, first.X0);
      if (!t.empty()) return t;
    } else if (row && lim.leftBox >= 0 && !page.boxes[static_cast<size_t>(lim.leftBox)].checkBox &&
               first.X0 - lim.left <= kFollowGapHeights * first.height()) {
      // "Time of event ____ ○ AM ○ PM": the options finish the answer before them.
      const std::string& t = found[static_cast<size_t>(lim.leftBox)].text;
      if (!t.empty()) return t;
    }
  }
  // Sub-options indented under an option answer that option: its caption is their question.
  const Rect& top = page.boxes[firstInRow].r;
  for (size_t i = 0; i < page.boxes.size(); ++i) {
    const Box& parent = page.boxes[i];
    if (!parent.checkBox || std::find(members.begin(), members.end(), i) != members.end()) continue;
    double h = std::max(top.height(), kOptionLine);
    if (parent.r.X0 > top.X0 - kSlack || top.X0 - parent.r.X0 > kOptionIndentLines * h) continue;
    if (parent.r.Y1 > top.Y0 + kSlack || top.Y0 - parent.r.Y1 > 2.5 * h) continue;
    if (found[i].source != Source::Side || found[i].text.empty()) continue;
    // Nothing printed between the option and its sub-options but the rest of its caption.
    Rect gap{top.X0 - 2, parent.r.Y1, top.X1 + 2, top.Y0};
    bool between = std::any_of(page.words.begin(), page.words.end(), [&](const PageWord& w) {
      return overlapsX(w.Box, gap) && w.Box.centerY() > gap.Y0 && w.Box.centerY() < gap.Y1 &&
             !(w.Box.X0 >= parent.r.X1 - kSlack);
    });
    if (!between) return found[i].text;
  }
  // The nearest line above; on it, the word starting nearest the options' left edge.
  const PageWord* nearest = nullptr;
  for (const auto& w : page.words) {
    if (w.Leader || w.Box.Y1 > g.Y0 + kSlack) continue;
    double wh = std::max(w.Box.height(), 1.0);
    if (g.Y0 - w.Box.Y1 > kQuestionGapHeights * wh + kSlack) continue;
    if (w.Box.X1 < g.X0 - 4 * wh || w.Box.X0 > g.X1) continue;
    if (isOptionCaption(page, w)) continue;
    if (!nearest || w.Box.Y1 > nearest->Box.Y1 + kSlack ||
        (std::abs(w.Box.Y1 - nearest->Box.Y1) <= kSlack &&
         std::abs(w.Box.X0 - g.X0) < std::abs(nearest->Box.X0 - g.X0))) {
      nearest = &w;
    }
  }
  if (!nearest) return "";
  // The printed row of that word, as far as its words run on, across the blanks in it ("... amount
  // of $ ____ to be paid on"), but not into the next item of the row.
  double h = std::max(nearest->Box.height(), 1.0);
  std::vector<const PageWord*> line;
  for (const auto& w : page.words) {
    bool same = w.Line == nearest->Line || (std::abs(w.Box.centerY() - nearest->Box.centerY()) <= 0.3 * h &&
                                            std::abs(w.Box.height() - h) <= 0.3 * h);
    if (same && !w.Leader && !isOptionCaption(page, w)) line.push_back(&w);
  }
  std::stable_sort(line.begin(), line.end(),
                   [](const PageWord* a, const PageWord* b) { return a->Box.X0 < b->Box.X0; });
  auto bridged = [&](const PageWord* a, const PageWord* b) {
    double gap = b->Box.X0 - a->Box.X1;
    if (gap <= kWordGapHeights * h) return true;
    // A blank to fill in between them.
    return std::any_of(page.boxes.begin(), page.boxes.end(), [&](const Box& x) {
      return !x.checkBox && x.r.X0 >= a->Box.X1 - kWordGapHeights * h && x.r.X1 <= b->Box.X0 + kWordGapHeights * h &&
             x.r.Y0 < b->Box.Y1 && b->Box.Y0 < x.r.Y1;
    });
  };
  size_t at = static_cast<size_t>(std::find(line.begin(), line.end(), nearest) - line.begin());
  size_t from = at, to = at;
  while (from > 0 && bridged(line[from - 1], line[from])) --from;
  while (to + 1 < line.size() && bridged(line[to], line[to + 1])) ++to;
  std::vector<const PageWord*> words(line.begin() + static_cast<std::ptrdiff_t>(from),
                                     line.begin() + static_cast<std::ptrdiff_t>(to) + 1);
  return wholeQuestion(page, words, 1e9);
}

// "Gender  Male ○  Female ○": in a row of options captioned before their boxes, the words before
// the first option's caption (as wide as the others stand apart) ask the question. Sets the first
// option's caption to its own words.
std::string splitRowQuestion(const PageTargets& page, std::vector<size_t> members, std::vector<Found>& found) {
  std::stable_sort(members.begin(), members.end(),
                   [&](size_t a, size_t b) { return page.boxes[a].r.X0 < page.boxes[b].r.X0; });
  double span = 1e9;
  for (size_t i = 1; i < members.size(); ++i) {
    span = std::min(span, page.boxes[members[i]].r.X0 - page.boxes[members[i - 1]].r.X1);
  }
  if (span <= 0 || span >= 1e9) return "";
  size_t first = members.front();
  const Rect& box = page.boxes[first].r;
  Limits lim = limitsOf(page, first);
  std::vector<const PageWord*> left, right;
  sideWords(page, box, lim, left, right);
  std::vector<const PageWord*> caption, question;
  for (const auto* w : sideRun(left, box, true)) {
    if (w->Leader) continue;
    (w->Box.X0 >= box.X0 - span - kSlack ? caption : question).push_back(w);
  }
  if (caption.empty() || !hasWords(question)) return "";
  found[first] = {joinWords(caption, true), Source::Side};
  return joinWords(question, true, kMaxQuestionWords, kMaxQuestionCharacters);
}

// "Fixe ☐ Concentrateur ☐ Gaz   Mobile ☐ Concentrateur ☐ Gaz": a row of options captioned after
// their boxes where words stand before a later option, apart from the caption before them, holds
// several questions: each run of options answers the words before its first. Sets their questions;
// false when the row is one question.
bool splitRow(const PageTargets& page, std::vector<size_t> members, const std::vector<Found>& found,
              std::vector<std::string>& questions) {
  std::stable_sort(members.begin(), members.end(),
                   [&](size_t a, size_t b) { return page.boxes[a].r.X0 < page.boxes[b].r.X0; });
  std::vector<std::string> leads(members.size());
  bool later = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const Rect& box = page.boxes[members[i]].r;
    Limits lim = limitsOf(page, members[i]);
    std::vector<const PageWord*> left, right;
    sideWords(page, box, lim, left, right);
    auto run = sideRun(left, box, true);
    if (!hasWords(run)) continue;
    if (i > 0) {
      // Not the caption of the option before it running on.
      const Rect& prev = page.boxes[members[i - 1]].r;
      Limits pl = limitsOf(page, members[i - 1]);
      std::vector<const PageWord*> pleft, pright;
      sideWords(page, prev, pl, pleft, pright);
      auto caption = sideRun(pright, prev, false);
      bool shared = std::any_of(run.begin(), run.end(), [&](const PageWord* w) {
        return std::find(caption.begin(), caption.end(), w) != caption.end();
      });
      if (shared) continue;
      later = true;
    }
    leads[i] = joinWords(run, true, kMaxQuestionWords, kMaxQuestionCharacters);
  }
  if (!later || leads.front().empty()) return false;
  std::string q;
  for (size_t i = 0; i < members.size(); ++i) {
    if (!leads[i].empty()) q = leads[i];
    if (q != found[members[i]].text) questions[members[i]] = q;
  }
  return true;
}

// Whether the question ends in a colon on the page: it leads into the words after it.
bool leadsIn(const PageTargets& page, const std::string& question, const Rect& under) {
  auto last = question.rfind(' ');
  std::string word = question.substr(last == std::string::npos ? 0 : last + 1) + ":";
  return !question.empty() && std::any_of(page.words.begin(), page.words.end(), [&](const PageWord& w) {
    return w.Box.Y1 <= under.Y0 + kSlack && base::TrimSpace(w.Text).ends_with(word);
  });
}

// "○ Yes ○ No  Treatment for chronic dialysis": rows of options, each with its own words after
// its last option, ask a question each: those words, led in by the question over them all when it
// ends in a colon ("Was the condition related to:"). The last option's caption is its own words
// only. Sets the rows' questions and captions; false when some row has no words of its own or is
// asked before its options.
bool rowQuestions(const PageTargets& page, const std::vector<size_t>& members, const std::string& over,
                  std::vector<Found>& found, std::vector<std::string>& questions) {
  std::vector<std::vector<size_t>> rows = rowsOf(page, members);
  std::vector<std::string> asked;
  std::vector<std::pair<size_t, std::string>> captions;
  for (const auto& row : rows) {
    if (row.size() < 2) return false;
    // A row asked before its options ("Time of event ____ ○ AM ○ PM") keeps that question.
    size_t lead = *std::min_element(row.begin(), row.end(),
                                    [&](size_t a, size_t b) { return page.boxes[a].r.X0 < page.boxes[b].r.X0; });
    const Rect& box = page.boxes[lead].r;
    Limits lim = limitsOf(page, lead);
    std::vector<const PageWord*> left, right;
    sideWords(page, box, lim, left, right);
    bool askedBefore = hasWords(sideRun(left, box, true)) ||
                       (lim.leftBox >= 0 && !page.boxes[static_cast<size_t>(lim.leftBox)].checkBox &&
                        box.X0 - lim.left <= kFollowGapHeights * box.height());
    if (askedBefore) return false;
    std::vector<const PageWord*> caption;
    auto text = rowTextAfter(page, row, &caption);
    if (text.empty()) return false;
    size_t last = *std::max_element(row.begin(), row.end(),
                                    [&](size_t a, size_t b) { return page.boxes[a].r.X0 < page.boxes[b].r.X0; });
    captions.emplace_back(last, joinWords(caption, true));
    std::string own = wholeQuestion(page, text, 1e9);
    if (own.empty()) return false;
    const Rect& first = page.boxes[row.front()].r;
    asked.push_back(leadsIn(page, over, first) ? over + ": " + own : own);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t m : rows[i]) questions[m] = asked[i];
  }
  // The last option's caption is its own words, not the row's.
  for (auto& [m, text] : captions) {
    if (!text.empty()) found[m] = {text, Source::Side};
  }
  return true;
}

void labelGroups(const PageTargets& page, std::vector<Found>& found, std::vector<std::string>& questions) {
  for (const auto& members : optionGroups(page, found)) {
    // Options captioned before their boxes ("Male ○ Female ○"): the last one has nothing after it.
    bool row = true;
    for (size_t m : members) {
      row = row && std::abs(page.boxes[m].r.centerY() - page.boxes[members.front()].r.centerY()) <=
                       0.3 * page.boxes[m].r.height();
    }
    bool captionsLeft = false;
    if (row) {
      size_t first = members.front(), last = members.front();
      for (size_t m : members) {
        if (page.boxes[m].r.X0 < page.boxes[first].r.X0) first = m;
        if (page.boxes[m].r.X0 > page.boxes[last].r.X0) last = m;
      }
      Limits lf = limitsOf(page, first), ll = limitsOf(page, last);
      std::vector<const PageWord*> fl, fr, ll2, lr;
      sideWords(page, page.boxes[first].r, lf, fl, fr);
      sideWords(page, page.boxes[last].r, ll, ll2, lr);
      captionsLeft =
          hasWords(sideRun(fl, page.boxes[first].r, true)) && !hasWords(sideRun(lr, page.boxes[last].r, false));
      // Or each caption stands nearer the box after it, taken over the row.
      double before = 0, after = 0;
      bool each = true;
      for (size_t m : members) {
        Limits lim = limitsOf(page, m);
        std::vector<const PageWord*> l, r;
        sideWords(page, page.boxes[m].r, lim, l, r);
        auto b = sideLabel(page, l, page.boxes[m].r, true, lim.right);
        auto a = sideLabel(page, r, page.boxes[m].r, false, lim.right);
        if (!b) each = false;
        before += b ? b->distance : kSideGapHeights;
        after += a ? a->distance : kSideGapHeights;
      }
      captionsLeft = captionsLeft || (each && before < after);
      if (captionsLeft) {
        for (size_t m : members) {
          Limits lim = limitsOf(page, m);
          std::vector<const PageWord*> l, r;
          sideWords(page, page.boxes[m].r, lim, l, r);
          if (auto c = sideLabel(page, l, page.boxes[m].r, true, lim.right)) found[m] = {c->text, Source::Side};
        }
      }
    }
    if (row && !captionsLeft && splitRow(page, members, found, questions)) continue;
    std::string q;
    if (row && captionsLeft) q = splitRowQuestion(page, members, found);
    if (q.empty()) q = questionOf(page, found, members, row, captionsLeft);
    if (!captionsLeft && rowQuestions(page, members, q, found, questions)) continue;
    if (q.empty()) continue;
    for (size_t m : members) {
      // A question that only repeats the option's own caption names nothing more.
      if (q != found[m].text) questions[m] = q;
    }
  }
}

size_t wordCount(const Page& page) {
  size_t n = 0;
  for (const auto& flow : page.Flows) {
    for (const auto& block : flow.Blocks) {
      for (const auto& line : block.Lines) n += line.Words.size();
    }
  }
  return n;
}

std::vector<std::string> valueWordsOf(std::string_view value) {
  // A multi-line value's lines are words apart too.
  std::string spaced(value);
  for (char& c : spaced) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  std::vector<std::string> out;
  for (auto& w : base::Split(std::string(base::TrimSpace(spaced)), ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

}  // namespace

std::string_view trimLeaders(std::string_view text, std::string_view ascii, bool front,
                             std::span<const std::string_view> others) {
  for (;;) {
    if (text.empty()) return text;
    char c = front ? text.front() : text.back();
    if (ascii.find(c) != std::string_view::npos) {
      text = front ? text.substr(1) : text.substr(0, text.size() - 1);
      continue;
    }
    bool cut = false;
    for (auto other : others) {
      if (front ? text.starts_with(other) : text.ends_with(other)) {
        text = front ? text.substr(other.size()) : text.substr(0, text.size() - other.size());
        cut = true;
        break;
      }
    }
    if (!cut) return text;
  }
}

bool isLineNumber(std::string_view word) {
  std::string_view w = base::TrimSpace(word);
  // Circled numbers: ① to ⑳, ㉑ to ㉟, ㊱ to ㊿.
  if (base::RuneCount(w) == 1) {
    size_t i = 0;
    char32_t r = base::DecodeRune(w, i);
    if ((r >= 0x2460 && r <= 0x2473) || (r >= 0x3251 && r <= 0x325F) || (r >= 0x32B1 && r <= 0x32BF)) return true;
  }
  if (w.starts_with("(") && w.ends_with(")") && w.size() > 2) w = w.substr(1, w.size() - 2);
  // "14)*": the mark of a required item after the number.
  while (!w.empty() && (w.back() == '.' || w.back() == ')' || w.back() == '*')) w.remove_suffix(1);
  size_t digits = 0;
  while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
  if (digits == 0 || digits > 2) return false;
  // "7", "15a", "1.a", "3.C".
  std::string_view rest = w.substr(digits);
  if (rest.size() == 2 && rest[0] == '.') rest = rest.substr(1);
  return rest.empty() ||
         (rest.size() == 1 && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')));
}

std::vector<FoundLabel> InferFieldLabels(const std::vector<Page>& pages, const std::vector<LabelTarget>& targets) {
  std::vector<FoundLabel> out(targets.size());
  std::vector<PageTargets> byPage(pages.size());
  std::vector<std::pair<size_t, size_t>> where(targets.size(), {SIZE_MAX, 0});  // page index, box index
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    if (t.Page < 1 || t.Page > static_cast<int>(pages.size())) continue;
    size_t p = static_cast<size_t>(t.Page - 1);
    const double pageHeight = pages[p].Height;
    Rect r{std::min(t.X0, t.X1), pageHeight - std::max(t.Y0, t.Y1), std::max(t.X0, t.X1),
           pageHeight - std::min(t.Y0, t.Y1)};
    if (t.View) {
      const auto& v = *t.View;
      r = {v[0] * pages[p].Width, v[1] * pageHeight, v[2] * pages[p].Width, v[3] * pageHeight};
    }
    where[i] = {p, byPage[p].boxes.size()};
    byPage[p].boxes.push_back({r, t.CheckBox, t.Option, t.Field, valueWordsOf(t.Value)});
  }
  for (size_t p = 0; p < pages.size(); ++p) {
    auto& page = byPage[p];
    if (page.boxes.empty()) continue;
    page.words = wordsOf(pages[p]);
    // The answers a filled form draws in its boxes are no captions, nor is the square printed
    // under a check box.
    std::erase_if(page.words, [&](const PageWord& w) {
      double cx = (w.Box.X0 + w.Box.X1) / 2, cy = w.Box.centerY();
      return std::any_of(page.boxes.begin(), page.boxes.end(), [&](const Box& b) {
        return cx >= b.r.X0 && cx <= b.r.X1 && cy >= b.r.Y0 && cy <= b.r.Y1 &&
               (isValueWord(b, w.Text) || (b.checkBox && !hasLetterOrDigit(w.Text)));
      });
    });
    // Text drawn over a whole box, line under line down to its foot, is what it holds (a value
    // the file keeps as rich text only), no caption of it or of a box around.
    std::vector<bool> filled(page.boxes.size(), false);
    for (size_t b = 0; b < page.boxes.size(); ++b) {
      const Rect& r = page.boxes[b].r;
      std::vector<size_t> lines;
      bool foot = false;
      for (const auto& w : page.words) {
        double cx = (w.Box.X0 + w.Box.X1) / 2, cy = w.Box.centerY();
        if (w.Leader || cx < r.X0 || cx > r.X1 || cy < r.Y0 || cy > r.Y1) continue;
        if (std::find(lines.begin(), lines.end(), w.Line) == lines.end()) lines.push_back(w.Line);
        if (cy > r.Y0 + kInsideUpperShare * r.height()) foot = true;
      }
      filled[b] = !page.boxes[b].checkBox && foot && lines.size() >= kFilledLines;
    }
    std::erase_if(page.words, [&](const PageWord& w) {
      double cx = (w.Box.X0 + w.Box.X1) / 2, cy = w.Box.centerY();
      for (size_t b = 0; b < page.boxes.size(); ++b) {
        const Rect& r = page.boxes[b].r;
        if (filled[b] && cx >= r.X0 && cx <= r.X1 && cy >= r.Y0 && cy <= r.Y1 + w.Box.height()) return true;
      }
      return false;
    });
    page.captionsBelow = printsCaptionsBelow(page);
  }
  std::vector<std::vector<Found>> found(pages.size());
  std::vector<std::vector<std::string>> questions(pages.size());
  for (size_t p = 0; p < pages.size(); ++p) {
    const auto& page = byPage[p];
    for (size_t b = 0; b < page.boxes.size(); ++b) found[p].push_back(labelFor(page, b));
    labelTableCells(page, found[p]);
    questions[p].resize(page.boxes.size());
    labelGroups(page, found[p], questions[p]);
    // Parts of one answer take the caption of its first part.
    for (size_t b = 0; b < page.boxes.size(); ++b) {
      size_t at = b;
      for (size_t hops = 0; found[p][at].source == Source::Inherited && hops < page.boxes.size(); ++hops) {
        at = static_cast<size_t>(found[p][at].from);
      }
      if (at != b) found[p][b].text = found[p][at].source == Source::Inherited ? "" : found[p][at].text;
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    auto [p, b] = where[i];
    if (p == SIZE_MAX) continue;
    out[i] = {found[p][b].text, questions[p][b]};
  }
  return out;
}

base::Result<std::vector<FoundLabel>> ExtractFieldLabels(const std::string& pdfPath,
                                                         const std::vector<LabelTarget>& targets) {
  auto pages = ExtractText(pdfPath);
  if (!pages) return base::Wrap("extracting text", pages.error());
  // A page with fewer words than boxes may draw its text as outlines: its captions are read off
  // its image, where that finds far more words than the text layer holds.
  std::vector<size_t> boxes(pages->size(), 0);
  for (const auto& t : targets) {
    if (t.Page >= 1 && t.Page <= static_cast<int>(pages->size())) ++boxes[static_cast<size_t>(t.Page - 1)];
  }
  for (size_t p = 0; p < pages->size(); ++p) {
    Page& page = (*pages)[p];
    size_t words = wordCount(page);
    if (boxes[p] == 0 || words >= boxes[p]) continue;
    auto read = readPageByOCR(pdfPath, static_cast<int>(p + 1), page.Width, page.Height);
    if (!read) {
      base::Logf("reading the words of page {} off its image: {}", p + 1, read.error());
      continue;
    }
    if (wordCount(*read) > kOCRWordShare * words) page = std::move(*read);
  }
  return InferFieldLabels(*pages, targets);
}

}  // namespace pdfcontent
