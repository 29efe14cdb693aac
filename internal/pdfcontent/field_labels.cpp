// Field labels from page geometry: the words a person reads as the name of a box. Forms put them
// in a few places: just left of the box on its line, just above it in the same column, printed
// small inside the top of a tall box (tax forms), or right of a check box.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {

// A label runs on while the gap to the next word is at most this many word heights.
constexpr double kWordGapHeights = 1.6;
// The nearest word of a label left or right of a box is at most this many word heights away.
constexpr double kSideGapHeights = 12;
// A label above a box ends at most this many of its word heights above the box.
constexpr double kAboveGapHeights = 1.5;
// A label above counts as this many word heights farther than it is: on equal terms the words
// on the box's own line win.
constexpr double kAbovePenalty = 0.5;
// Words above a box taller than this many box heights are a heading.
constexpr double kHeadingHeights = 1.6;
constexpr double kSmallestBox = 8;
// Words printed inside a box are a label when they are at most this part of the box's height
// and sit in its upper part.
constexpr double kInsideWordShare = 0.55;
constexpr double kInsideUpperShare = 0.65;
// Slack for rounding of the positions, in points.
constexpr double kSlack = 1.5;
constexpr size_t kMaxLabelWords = 14;
constexpr size_t kMaxLabelCharacters = 120;
// Characters of dot leaders and fill-in lines, which belong to no label; the same and spaces
// end no label.
constexpr std::string_view kLeaderASCII = "._-:*()[]";
constexpr std::string_view kLeaderOther[] = {"…", "–", "—"};
// Arrows, bullets and check marks printed before or after a label are no part of it.
constexpr std::string_view kEndOther[] = {"…", "▲", "▶", "►", "▸", "•", "✔", "✓", "☐", "❑", "□"};
constexpr std::string_view kEndASCII = " ._:*,;";

struct Rect {
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // top-left origin, y downward
  double height() const { return Y1 - Y0; }
  double centerY() const { return (Y0 + Y1) / 2; }
};

struct PageWord {
  Rect Box;
  std::string Text;
  bool Leader = false;  // only leader characters
  size_t Line = 0;      // the pdftotext line it belongs to, counted over the page
};

// text without leading (front) or trailing leader characters of ascii and the other ones; whole
// UTF-8 sequences only.
std::string_view trimLeaders(std::string_view text, std::string_view ascii, bool front,
                             std::span<const std::string_view> others = kLeaderOther) {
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

bool isLeader(std::string_view text) { return trimLeaders(base::TrimSpace(text), kLeaderASCII, true).empty(); }

// Every word of a page, without the lone letters of text set vertically (each one a line of its
// own, as "P R I N T" down a margin), which belong to no line of the form.
std::vector<PageWord> wordsOf(const Page& page) {
  std::vector<PageWord> out;
  size_t lineNo = 0;
  for (const auto& flow : page.Flows) {
    for (const auto& block : flow.Blocks) {
      for (const auto& line : block.Lines) {
        ++lineNo;
        if (line.Words.size() == 1 && base::RuneCount(line.Words[0].Text) == 1 &&
            line.YMax - line.YMin > 1.5 * (line.XMax - line.XMin) && !isLeader(line.Words[0].Text)) {
          continue;
        }
        for (const auto& w : line.Words) {
          if (base::TrimSpace(w.Text).empty()) continue;
          out.push_back({{w.XMin, w.YMin, w.XMax, w.YMax}, w.Text, isLeader(w.Text), lineNo});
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

// The words in reading order as one text, leaders and trailing colons left out, cut at a word
// boundary when long.
std::string joinWords(std::vector<const PageWord*> words) {
  std::stable_sort(words.begin(), words.end(), [](const PageWord* a, const PageWord* b) {
    double h = std::min(a->Box.height(), b->Box.height());
    if (std::abs(a->Box.centerY() - b->Box.centerY()) > h / 2) return a->Box.centerY() < b->Box.centerY();
    return a->Box.X0 < b->Box.X0;
  });
  std::string out;
  size_t n = 0;
  for (const auto* w : words) {
    if (w->Leader) continue;
    std::string_view t = base::TrimSpace(w->Text);
    if (n == kMaxLabelWords || base::RuneCount(out) + base::RuneCount(t) + 1 > kMaxLabelCharacters) break;
    if (!out.empty()) out += ' ';
    out += t;
    ++n;
  }
  std::string_view trimmed = trimLeaders(base::TrimSpace(out), kEndASCII, false, kEndOther);
  return std::string(trimLeaders(trimmed, kEndASCII, true, kEndOther));
}

// Words of a run that goes sideways from a box: the nearest word within reach, then each next
// one while the gap stays a word gap. leftward: toward smaller x.
std::vector<const PageWord*> sideRun(const std::vector<const PageWord*>& candidates, const Rect& box, bool leftward) {
  std::vector<const PageWord*> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const PageWord* a, const PageWord* b) {
    return leftward ? a->Box.X1 > b->Box.X1 : a->Box.X0 < b->Box.X0;
  });
  std::vector<const PageWord*> run;
  double edge = leftward ? box.X0 : box.X1;
  bool first = true;
  for (const auto* w : sorted) {
    double h = std::max(w->Box.height(), 1.0);
    double gap = leftward ? edge - w->Box.X1 : w->Box.X0 - edge;
    double reach = first ? kSideGapHeights * h : kWordGapHeights * h;
    // Leaders bridge a label and its box at any length.
    if (gap > reach && !(first && w->Leader)) break;
    run.push_back(w);
    edge = leftward ? w->Box.X0 : w->Box.X1;
    if (!w->Leader) first = false;
    if (run.size() >= 3 * kMaxLabelWords) break;
  }
  return run;
}

struct PageTargets {
  std::vector<PageWord> words;
  std::vector<Rect> boxes;  // every target's box on the page
};

// A label candidate and how far it sits from its box, in heights of its own words.
struct Candidate {
  std::string text;
  double distance = 0;
};

// The words just above the box in its column: the nearest line above starting over the box,
// run on to the right up to the next box of the row.
std::optional<Candidate> aboveLabel(const PageTargets& page, const Rect& box, double rightLimit) {
  const PageWord* nearest = nullptr;
  for (const auto& w : page.words) {
    if (w.Leader || w.Box.Y1 > box.Y0 + kSlack) continue;
    double wh = std::max(w.Box.height(), 1.0);
    if (box.Y0 - w.Box.Y1 > kAboveGapHeights * wh + kSlack) continue;
    // Print much larger than the box is a heading, not its label.
    if (wh > kHeadingHeights * std::max(box.height(), kSmallestBox)) continue;
    if (w.Box.X0 < box.X0 - kSlack - wh || w.Box.X0 >= box.X1) continue;
    if (!nearest || w.Box.Y1 > nearest->Box.Y1) nearest = &w;
  }
  if (!nearest) return std::nullopt;
  // The words of that line as the text tool read it: a column beside it is another line.
  auto onLine = [&](const PageWord& w) { return w.Line == nearest->Line; };
  std::vector<const PageWord*> line, rest;
  double lineRight = 0;
  for (const auto& w : page.words) {
    if (!onLine(w) || w.Box.X0 < box.X0 - kSlack - w.Box.height()) continue;
    if (w.Box.X0 < box.X1) {
      line.push_back(&w);
      lineRight = std::max(lineRight, w.Box.X1);
    } else if (w.Box.X1 <= rightLimit + kSlack) {
      rest.push_back(&w);
    }
  }
  for (const auto* w : sideRun(rest, Rect{box.X0, box.Y0, lineRight, box.Y1}, false)) line.push_back(w);
  std::string t = joinWords(line);
  if (t.empty()) return std::nullopt;
  double wh = std::max(nearest->Box.height(), 1.0);
  return Candidate{t, std::max(0.0, box.Y0 - nearest->Box.Y1) / wh};
}

// The words beside the box on its line, up to the next box on that side.
std::optional<Candidate> sideLabel(const std::vector<const PageWord*>& words, const Rect& box, bool leftward) {
  auto run = sideRun(words, box, leftward);
  std::string t = joinWords(run);
  if (t.empty()) return std::nullopt;
  // Leaders join a label to its box: measured from the first word of the run, leader or not.
  const PageWord* first = run.front();
  double gap = leftward ? box.X0 - first->Box.X1 : first->Box.X0 - box.X1;
  return Candidate{t, std::max(0.0, gap) / std::max(first->Box.height(), 1.0)};
}

std::string labelFor(const PageTargets& page, const Rect& box, bool checkBox, bool option) {
  const double h = box.height();
  // Printed inside the top of a tall box.
  std::vector<const PageWord*> inside;
  for (const auto& w : page.words) {
    if (w.Box.X0 >= box.X0 - kSlack && w.Box.X1 <= box.X1 + kSlack && w.Box.Y0 >= box.Y0 - kSlack &&
        w.Box.Y1 <= box.Y0 + kInsideUpperShare * h + kSlack && w.Box.height() <= kInsideWordShare * h) {
      inside.push_back(&w);
    }
  }
  if (!checkBox) {
    std::string t = joinWords(inside);
    if (!t.empty()) return t;
  }

  // On the line, up to the nearest other box on that side.
  double leftLimit = -1e9, rightLimit = 1e9;
  for (const auto& other : page.boxes) {
    if (&other == &box || !(other.Y0 < box.Y1 && box.Y0 < other.Y1)) continue;
    if (other.X1 <= box.X0 + kSlack) leftLimit = std::max(leftLimit, other.X1);
    if (other.X0 >= box.X1 - kSlack) rightLimit = std::min(rightLimit, other.X0);
  }
  std::vector<const PageWord*> left, right;
  for (const auto& w : page.words) {
    if (!sameLine(w.Box, box) || overlaps(w.Box, box)) continue;
    if (w.Box.X1 <= box.X0 + kSlack && w.Box.X0 >= leftLimit - kSlack) left.push_back(&w);
    if (w.Box.X0 >= box.X1 - kSlack && w.Box.X1 <= rightLimit + kSlack) right.push_back(&w);
  }
  // A check box is named by the words after it; a text box by those before it, or above it
  // when those are closer (a label on the line is preferred at equal distance).
  if (checkBox) {
    if (auto c = sideLabel(right, box, false)) return c->text;
    if (auto c = sideLabel(left, box, true)) return c->text;
    if (option) return "";
  }
  auto side = checkBox ? std::nullopt : sideLabel(left, box, true);
  auto above = aboveLabel(page, box, rightLimit);
  if (side && (!above || side->distance <= above->distance + kAbovePenalty)) return side->text;
  if (above) return above->text;
  return checkBox ? joinWords(inside) : "";
}

}  // namespace

std::vector<std::string> InferFieldLabels(const std::vector<Page>& pages, const std::vector<LabelTarget>& targets) {
  std::vector<std::string> out(targets.size());
  std::vector<PageTargets> byPage(pages.size());
  std::vector<std::pair<size_t, size_t>> where(targets.size(), {SIZE_MAX, 0});  // page index, box index
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    if (t.Page < 1 || t.Page > static_cast<int>(pages.size())) continue;
    size_t p = static_cast<size_t>(t.Page - 1);
    const double pageHeight = pages[p].Height;
    Rect r{std::min(t.X0, t.X1), pageHeight - std::max(t.Y0, t.Y1), std::max(t.X0, t.X1),
           pageHeight - std::min(t.Y0, t.Y1)};
    where[i] = {p, byPage[p].boxes.size()};
    byPage[p].boxes.push_back(r);
  }
  for (size_t p = 0; p < pages.size(); ++p) {
    if (!byPage[p].boxes.empty()) byPage[p].words = wordsOf(pages[p]);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    auto [p, b] = where[i];
    if (p == SIZE_MAX) continue;
    out[i] = labelFor(byPage[p], byPage[p].boxes[b], targets[i].CheckBox, targets[i].Option);
  }
  return out;
}

base::Result<std::vector<std::string>> ExtractFieldLabels(const std::string& pdfPath,
                                                          const std::vector<LabelTarget>& targets) {
  auto pages = ExtractText(pdfPath);
  if (!pages) return base::Wrap("extracting text", pages.error());
  return InferFieldLabels(*pages, targets);
}

}  // namespace pdfcontent

namespace pdfcontent {

namespace {

bool isASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isASCIILower(char c) { return c >= 'a' && c <= 'z'; }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIILetter(char c) { return isASCIIUpper(c) || isASCIILower(c); }

// Letters here: ASCII letters and every character beyond ASCII (the scripts of the forms, whose
// words are letters; punctuation beyond ASCII is rare in names).
size_t letterCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (isASCIILetter(static_cast<char>(c)) || c >= 0xC0) ++n;
  }
  return n;
}

bool hasDigit(std::string_view s) { return std::any_of(s.begin(), s.end(), isASCIIDigit); }

std::vector<std::string_view> spaceSplit(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// camelCase or a letter run glued to digits: how names are written, not words.
bool looksCoded(std::string_view token) {
  for (size_t i = 1; i < token.size(); ++i) {
    if (isASCIILower(token[i - 1]) && isASCIIUpper(token[i])) return true;
  }
  return token.find_first_of("_[]#=/\\") != std::string_view::npos;
}

}  // namespace

bool IsHumanText(std::string_view text, std::string_view fieldName) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "undefined" || t == base::TrimSpace(fieldName)) return false;
  auto tokens = spaceSplit(t);
  size_t words = 0;
  for (auto tok : tokens) {
    std::string_view core = trimLeaders(trimLeaders(tok, ".,;:!?()\"'", true), ".,;:!?()\"'", false);
    if (letterCount(core) >= 2 && !hasDigit(core) && !looksCoded(core)) ++words;
  }
  // Most of it words: "Line 1a" is, "C1 04: S" and "f1_01[0]" are not.
  return words > 0 && 2 * words >= tokens.size();
}

std::string ReadableTitle(std::string_view title) {
  std::string_view t = base::TrimSpace(title);
  for (std::string_view prefix : {"Microsoft Word - ", "Microsoft Excel - ", "Microsoft PowerPoint - "}) {
    if (t.starts_with(prefix)) t = base::TrimSpace(t.substr(prefix.size()));
  }
  std::string lower;
  for (char c : t) lower += isASCIIUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "untitled" || lower == "title" || lower.starts_with("untitled ")) return "";
  // A file's name or path.
  if (t.find_first_of("/\\") != std::string_view::npos) return "";
  for (std::string_view ext :
       {".pdf", ".doc", ".docx", ".dot", ".odt", ".rtf", ".xls", ".xlsx", ".indd", ".qxd", ".tif"}) {
    if (lower.ends_with(ext)) return "";
  }
  // At least one word, and no token written as code.
  size_t words = 0;
  for (auto tok : spaceSplit(t)) {
    if (tok.find('_') != std::string_view::npos) return "";
    std::string_view core = trimLeaders(trimLeaders(tok, ".,;:!?()\"'", true), ".,;:!?()\"'", false);
    if (letterCount(core) >= 2 && !hasDigit(core) && !looksCoded(core)) ++words;
  }
  return words > 0 ? std::string(t) : "";
}

std::string ReadableFieldName(std::string_view name) {
  // The last part of a dotted name that holds a letter, without its [n] indexes.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string clean;
    for (size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (c == '[') {
        size_t close = part.find(']', i);
        if (close != std::string_view::npos) {
          clean += ' ';
          i = close;
          continue;
        }
      }
      if (c == '#' && clean.empty()) continue;
      clean += (c == '_') ? ' ' : c;
    }
    // Words apart: camelCase, an initialism before a word, and a hyphen before a capital.
    std::string spaced;
    for (size_t i = 0; i < clean.size(); ++i) {
      char c = clean[i];
      if (i > 0) {
        char p = clean[i - 1];
        bool next = i + 1 < clean.size();
        if ((isASCIILower(p) && isASCIIUpper(c)) ||
            (isASCIIUpper(p) && isASCIIUpper(c) && next && isASCIILower(clean[i + 1]))) {
          spaced += ' ';
        }
      }
      if (c == '-' && i > 0 && isASCIILetter(clean[i - 1]) && i + 1 < clean.size() && isASCIIUpper(clean[i + 1])) {
        spaced += ' ';
        continue;
      }
      spaced += c;
    }
    std::string joined;
    for (auto tok : spaceSplit(spaced)) {
      if (!joined.empty()) joined += ' ';
      joined += tok;
    }
    if (letterCount(joined) > 0) parts.push_back(joined);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty()) return "";
  std::string last = parts.back();
  if (isASCIILower(last[0])) last[0] = static_cast<char>(last[0] - 'a' + 'A');
  return last;
}

std::string ChooseFieldLabel(std::string_view tooltip, std::string_view found, std::string_view fieldName, size_t index,
                             bool option, std::string_view onState) {
  std::string_view tip = base::TrimSpace(tooltip);
  if (option && !base::TrimSpace(found).empty()) return std::string(base::TrimSpace(found));
  // Nothing printed beside an option: its on-state is the value it stands for.
  if (option && !base::TrimSpace(onState).empty()) return std::string(base::TrimSpace(onState));
  if (IsHumanText(tip, fieldName)) {
    std::string out;
    for (auto tok : spaceSplit(tip)) {
      if (!out.empty()) out += ' ';
      out += tok;
    }
    return out;
  }
  if (!base::TrimSpace(found).empty()) return std::string(base::TrimSpace(found));
  std::string readable = ReadableFieldName(fieldName);
  // A name that still reads as code ("F1 01", "P1-t1") tells a visitor nothing.
  if (IsHumanText(readable, "")) return readable;
  return "Field " + std::to_string(index + 1);
}

}  // namespace pdfcontent
