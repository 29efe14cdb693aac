#include <algorithm>
#include <cmath>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "pagefields/drawing.h"
#include "pagefields/pagefields.h"

namespace pagefields {

namespace {

constexpr const char* kErrReading = "reading PDF";
constexpr const char* kErrDetecting = "finding fields on page {}";

// Lines times what each is compared with beyond which a page is a drawing, not a form (the
// densest forms reach a tenth of it).
constexpr double kMostWork = 5e7;
// Strokes closer than this to one another are one line.
constexpr double kJoin = 1.2;
// A horizontal stroke this short standing alone is a dash.
constexpr double kDrawnDash = 10;
// Rules heavier than this part sections; nobody writes on them.
constexpr double kHeaviestFloor = 3.2;
// A vertical stroke that parts two places on a line rises at least this far from it.
constexpr double kWallRise = 3;
// A line further above than this closes nothing.
constexpr double kCeilingReach = 400;
// Above a line with nothing drawn over it, this far up is looked at for a caption or a line above.
constexpr double kOpenSearch = 40;
// The tallest place kept above a line that nothing closes from above.
constexpr double kOpenCap = 22;
// The smallest place to write in: height under a ceiling, height above an open line, width.
constexpr double kMinClosedHeight = 10;
constexpr double kMinOpenHeight = 10;
constexpr double kMinWidth = 12;
// Words whose bottom lies this close to a line sit on it: they part the line into places.
constexpr double kOnLine = 3;
// Comb cells are at most this wide.
constexpr double kMaxCombCell = 30;
// A place beside words sitting on its line is at least this many times their height.
constexpr double kBesideLabel = 1.4;
// A rule this long with words only under it closes a page or a section (a footer), while a
// signature line carries its caption under it.
constexpr double kLongRule = 300;
// The end cells of a comb may differ in width from the others by this share.
constexpr double kCombEnd = 0.3;
// Comb cells drawn as boxes of their own stand at most this far apart.
constexpr double kCombGap = 3.5;
// Boxes this tall take several lines of text; a line written by hand is at most kOneLine tall.
constexpr double kMultilineHeight = 30;
constexpr double kOneLine = 22;
// A page with this many places is a form page; a page of at least kProseWords words with no more
// than kInstructionPlaces places, or with kProseWordsPerPlace words for each place, beside one is
// a page of instructions.
constexpr size_t kFormPage = 10;
constexpr size_t kInstructionPlaces = 4;
constexpr size_t kProseWords = 200;
constexpr size_t kProseWordsPerPlace = 120;
// The distance within which words left of, under or over a place count as its label.
constexpr double kLabelReach = 150;
// Under printed words a place is at least this many times their height.
constexpr double kUnderWords = 1.0;
// A rule across this share of the page's width, this close to its top or foot, with nothing
// drawn beyond it, is a running head's or foot's.
constexpr double kRunningWidth = 0.75;
constexpr double kRunningMargin = 60;
// A blank cell this many times as tall as the cells of its column, beside this many rows of
// places, is the column's unused stretch.
constexpr double kStretch = 2.5;
constexpr size_t kStretchRows = 2;
// The lines of lined paper are as far apart as one another within this share.
constexpr double kLinedSlack = 0.2;
// Footnotes under their rule begin within this distance of its left end.
constexpr double kFootnoteIndent = 6;
// A heading set over at most this many stacked lines is read as one.
constexpr size_t kStackedLines = 4;
// A caption whose cell rises over it by this share of the space under it stands in the middle.
constexpr double kMiddle = 0.5;

bool near(double a, double b, double tol) { return std::fabs(a - b) <= tol; }

double overlap(double a0, double a1, double b0, double b1) { return std::min(a1, b1) - std::max(a0, b0); }

double iou(const Rect& a, const Rect& b) {
  double ix = std::max(0.0, overlap(a.X0, a.X1, b.X0, b.X1)), iy = std::max(0.0, overlap(a.Y0, a.Y1, b.Y0, b.Y1));
  double inter = ix * iy, uni = a.Width() * a.Height() + b.Width() * b.Height() - inter;
  return uni > 0 ? inter / uni : 0;
}

bool inside(const Rect& r, double x, double y) { return x >= r.X0 && x <= r.X1 && y >= r.Y0 && y <= r.Y1; }

// A word, or the printed part of one, in user space.
struct Ink {
  Rect Box;
  std::string Text;  // lower case
};

bool isCheckGlyph(char32_t c) {
  return c == U'\u2610' || c == U'\u25A1' || c == U'\u2751' || c == U'\u274F' || c == U'\u2752' || c == U'\u25A2' ||
         c == U'\u25FB' || c == U'\u25FD';
}
bool isRoundGlyph(char32_t c) { return c == U'\u25CB' || c == U'\u25EF' || c == U'\u26AA' || c == U'\u274D'; }
bool isNarrow(char32_t c) {
  return c == U',' || c == U'.' || c == U';' || c == U':' || c == U'\'' || c == U'!' || c == U'|' || c == U'i' ||
         c == U'l';
}
bool isLeaderDot(char32_t c) { return c == U'.' || c == U'\u2026' || c == U'\u00B7'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The page's words in user space, split into printed ink, typed fill-in lines and glyph boxes.
struct PageText {
  std::vector<Ink> Inks;
  std::vector<Segment> Typed;
  std::vector<Mark> Glyphs;
};

PageText readWords(const PageWords& words, double left, double top) {
  PageText out;
  // Dot leaders count only when nothing follows them on their line: a leader that runs up to an
  // amount or a box only guides the eye.
  auto followed = [&](size_t i, double x1, double y0, double y1) {
    for (size_t j = 0; j < words.Words.size(); ++j) {
      if (j == i) continue;
      const auto& w = words.Words[j];
      double wy0 = top - w.YMax, wy1 = top - w.YMin;
      if (overlap(y0, y1, wy0, wy1) <= 0.3 * (y1 - y0)) continue;
      double wx0 = left + w.XMin;
      if (wx0 >= x1 - 0.5 && wx0 - x1 < 12) return true;
    }
    return false;
  };
  for (size_t i = 0; i < words.Words.size(); ++i) {
    const auto& w = words.Words[i];
    std::u32string runes = base::ToRunes(w.Text);
    if (runes.empty()) continue;
    Rect box{left + w.XMin, top - w.YMax, left + w.XMax, top - w.YMin};
    double h = box.Height();
    // Where each character starts, narrow punctuation counted at half a character's width.
    std::vector<double> at(runes.size() + 1, 0);
    for (size_t k = 0; k < runes.size(); ++k) at[k + 1] = at[k] + (isNarrow(runes[k]) ? 0.5 : 1.0);
    double cw = box.Width() / at.back();
    auto xAt = [&](size_t k) { return box.X0 + cw * at[k]; };
    size_t printedFrom = 0;
    auto flushInk = [&](size_t end) {
      if (end > printedFrom) {
        std::string text = base::FromRunes(std::u32string_view(runes).substr(printedFrom, end - printedFrom));
        if (!base::TrimSpace(text).empty())
          out.Inks.push_back({{xAt(printedFrom), box.Y0, xAt(end), box.Y1}, lower(text)});
      }
    };
    for (size_t k = 0; k < runes.size();) {
      char32_t c = runes[k];
      if (isCheckGlyph(c) || isRoundGlyph(c)) {
        flushInk(k);
        double cx = (xAt(k) + xAt(k + 1)) / 2, cy = box.Y0 + 0.42 * h;
        double side = std::min(xAt(k + 1) - xAt(k), 0.72 * h);
        out.Glyphs.push_back({{cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2}, isRoundGlyph(c)});
        printedFrom = ++k;
        continue;
      }
      size_t run = k;
      bool underscores = c == U'_';
      while (run < runes.size() && (underscores ? runes[run] == U'_' : isLeaderDot(runes[run]))) ++run;
      size_t weight = 0;
      for (size_t r = k; r < run; ++r) weight += runes[r] == U'\u2026' ? 3 : 1;
      bool typedLine = underscores ? run - k >= 3 : weight >= 5;
      if (typedLine) {
        double x0 = xAt(k), x1 = xAt(run);
        if (underscores || (run == runes.size() && !followed(i, box.X1, box.Y0, box.Y1))) {
          flushInk(k);
          // An underscore sits on the font's descent, a leader's dots on the baseline.
          double at = underscores ? box.Y0 + 0.05 * h : box.Y0 + 0.2 * h;
          out.Typed.push_back({x0, x1, at, 0.5, false, true});
          printedFrom = run;
        }
        k = run;
        continue;
      }
      k = run > k ? run : k + 1;
    }
    flushInk(runes.size());
  }
  return out;
}

// Joins strokes on one line that touch or overlap.
std::vector<Segment> join(std::vector<Segment> segs) {
  std::stable_sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) {
    if (a.Typed != b.Typed) return a.Typed < b.Typed;
    if (a.At != b.At) return a.At < b.At;
    return a.A0 < b.A0;
  });
  std::vector<Segment> out;
  std::vector<bool> used(segs.size(), false);
  for (size_t i = 0; i < segs.size(); ++i) {
    if (used[i]) continue;
    Segment s = segs[i];
    used[i] = true;
    bool grew = true;
    while (grew) {
      grew = false;
      for (size_t j = i + 1; j < segs.size(); ++j) {
        if (used[j]) continue;
        const auto& t = segs[j];
        if (t.Typed != s.Typed) continue;
        if (t.At - s.At > kJoin) break;
        if (t.A0 > s.A1 + kJoin || t.A1 < s.A0 - kJoin) continue;
        s.A0 = std::min(s.A0, t.A0);
        s.A1 = std::max(s.A1, t.A1);
        s.Thickness = std::max(s.Thickness, t.Thickness);
        s.Dashed = s.Dashed && t.Dashed;
        s.Gray = std::min(s.Gray, t.Gray);
        used[j] = true;
        grew = true;
      }
    }
    out.push_back(s);
  }
  return out;
}

// A place found above a line, before it is told apart as text, comb or check box.
struct Place {
  Rect Box;
  bool Closed = false;          // walls on both sides and a line above
  bool Walled = false;          // strokes standing on its line at both sides, however short (a comb's ticks)
  bool Empty = false;           // the whole cell, nothing printed in it
  bool Whole = false;           // the cell's whole width, nothing printed on its line (words over it at most)
  double Floor = 0;             // the line's y, telling places on one line apart
  double Ceiling = 0;           // the line over its cell (far above when none)
  double CellA = 0, CellB = 0;  // the sides of its cell
  int Cell = 0;                 // the cell's position along its line
  bool Taken = false;           // become part of a comb or a check box
  bool Captioned = false;       // words printed in its cell beside or over it
  bool Alone = false;           // its cell spans its whole line
};

class Finder {
 public:
  Finder(const Drawing& d, const PageText& t, const Rect& page) : drawing_(d), text_(t), page_(page) {
    vertical_ = join(drawing_.Vertical);
    horizontal_ = join(drawing_.Horizontal);
    // A short dash drawn on its own (between the parts of a date or a number) parts a box like a
    // printed one; nobody writes on it.
    std::vector<Segment> lines;
    for (const auto& h : horizontal_) {
      if (h.A1 - h.A0 <= kDrawnDash && !touchesWall(h)) {
        obstacles_.push_back({{h.A0, h.At - 0.5, h.A1, h.At + 0.5}, "-"});
        continue;
      }
      lines.push_back(h);
    }
    horizontal_ = std::move(lines);
    for (const auto& s : text_.Typed) horizontal_.push_back(s);
    horizontal_ = join(horizontal_);
    marks_ = drawing_.Marks;
    marks_.insert(marks_.end(), text_.Glyphs.begin(), text_.Glyphs.end());
    for (const auto& m : marks_) obstacles_.push_back({m.Box, ""});
    obstacles_.insert(obstacles_.end(), text_.Inks.begin(), text_.Inks.end());
  }

  std::vector<Field> run(int page) {
    // Each line is looked at against every other line and word: a page drawn with far more lines
    // than any form has (a map, a chart, text drawn as outlines) is no form to fill in.
    double work = static_cast<double>(horizontal_.size()) *
                  static_cast<double>(horizontal_.size() + vertical_.size() + obstacles_.size());
    if (work > kMostWork) return {};
    std::vector<Place> places;
    for (const auto& floor : horizontal_) placesAbove(floor, places);
    // Beside a cell that holds a paragraph in a row of a table, what a caption leaves free is margin.
    for (auto& p : places)
      for (const auto& row : dataRows_)
        if (p.Captioned && p.Floor == row.Floor && near(p.Ceiling, row.Ceiling, kJoin) &&
            (near(p.CellA, row.B, kJoin) || near(p.CellB, row.A, kJoin)))
          p.Taken = true;
    columnStretches(places);
    std::vector<Field> fields;
    choiceRows(places, page, fields);
    linedBoxes(places, page, fields);
    combsAndBoxes(places, page, fields);
    markFields(page, fields);
    for (const auto& p : places) {
      if (p.Taken) continue;
      Field f;
      f.Page = page;
      f.Box = p.Box;
      f.Multiline = p.Closed && p.Box.Height() >= kMultilineHeight;
      // In an empty box too low for two lines a hand writes one line on its foot.
      if (p.Closed && p.Empty && !f.Multiline) f.Box.Y1 = std::min(f.Box.Y1, f.Box.Y0 + kOneLine);
      f.FieldKind = signatureLabel(p.Box) ? Kind::Signature : Kind::Text;
      fields.push_back(f);
    }
    auto kept = dedupe(std::move(fields));
    auto reserved = reservedAreas();
    std::erase_if(kept, [&](const Field& f) {
      double cx = (f.Box.X0 + f.Box.X1) / 2, cy = (f.Box.Y0 + f.Box.Y1) / 2;
      return std::any_of(reserved.begin(), reserved.end(), [&](const Rect& r) { return inside(r, cx, cy); });
    });
    return kept;
  }

 private:
  // The areas a heading keeps for the office ("for official use only", "do not write below this
  // line"): from the heading down to the foot of the frame it stands in, between the frame's
  // sides, or the whole page below a heading that says "below". A person leaves them blank.
  std::vector<Rect> reservedAreas() const {
    static const char* const kPhrases[] = {
        "official use",        "office use",         "do not write", "office only",
        "agency use",          "staff use",          "use only",     "reserved for",
        "internal use",        "administrative use", "réservé à",    "cadre réservé",
        "vom amt auszufüllen", "nicht ausfüllen",    "uso oficial",  "uso exclusivo"};
    // The page's printed lines, each a run of words on one band read left to right.
    std::vector<const Ink*> words;
    for (const auto& ink : text_.Inks)
      if (ink.Box.Height() > 2) words.push_back(&ink);
    std::stable_sort(words.begin(), words.end(), [](const Ink* a, const Ink* b) { return a->Box.X0 < b->Box.X0; });
    std::vector<bool> used(words.size(), false);
    struct Line {
      Rect Box;
      std::string Text;
    };
    std::vector<Line> lines;
    for (size_t i = 0; i < words.size(); ++i) {
      if (used[i]) continue;
      Line line{words[i]->Box, words[i]->Text};
      for (size_t j = i + 1; j < words.size(); ++j) {
        const Rect& r = words[j]->Box;
        if (used[j] || !near((r.Y0 + r.Y1) / 2, (line.Box.Y0 + line.Box.Y1) / 2, 0.3 * line.Box.Height())) continue;
        if (r.X0 - line.Box.X1 > line.Box.Height()) continue;
        used[j] = true;
        line.Text += " " + words[j]->Text;
        line.Box.X1 = std::max(line.Box.X1, r.X1);
      }
      lines.push_back(std::move(line));
    }
    // A heading may be set over several short lines in a narrow cell ("For / office / use /
    // only"): each line is read with the lines stacked right under it.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.Box.Y1 > b.Box.Y1; });
    std::vector<Line> headings;
    for (size_t i = 0; i < lines.size(); ++i) {
      Line block = lines[i];
      for (size_t k = 0; k < kStackedLines; ++k) {
        bool heading = false;
        for (const char* phrase : kPhrases) heading = heading || block.Text.find(phrase) != std::string::npos;
        if (heading) {
          headings.push_back(block);
          break;
        }
        const Line* next = nullptr;
        for (size_t j = i + 1; j < lines.size() && !next; ++j) {
          const Rect& r = lines[j].Box;
          double gap = block.Box.Y0 - r.Y1;
          if (gap > 0.8 * r.Height()) break;
          if (gap >= -0.3 * r.Height() && overlap(r.X0, r.X1, block.Box.X0, block.Box.X1) > 0) next = &lines[j];
        }
        if (!next) break;
        block.Text += " " + next->Text;
        block.Box = {std::min(block.Box.X0, next->Box.X0), next->Box.Y0, std::max(block.Box.X1, next->Box.X1),
                     block.Box.Y1};
      }
    }
    std::vector<Rect> out;
    for (const auto& [line, text] : headings) {
      double lineHeight = std::min(line.Height(), 14.0);
      if (text.find("below") == std::string::npos) {
        // A heading in a cell fitted to it, at the side of a frame, names the frame: the area
        // runs along the frame's top edge from the cell to its far end, down the frame's side.
        const Segment *cellLeft = nullptr, *cellRight = nullptr;
        for (const auto& v : vertical_) {
          if (v.Gray >= kDarkest || v.A0 > line.Y0 + 1 || v.A1 < line.Y1 - 1) continue;
          if (v.At <= line.X0 + 1 && (!cellLeft || v.At > cellLeft->At)) cellLeft = &v;
          if (v.At >= line.X1 - 1 && (!cellRight || v.At < cellRight->At)) cellRight = &v;
        }
        if (cellLeft && cellRight && line.X0 - cellLeft->At < 2 * lineHeight &&
            cellRight->At - line.X1 < 2 * lineHeight) {
          const Segment* edge = nullptr;
          for (const auto& h : horizontal_)
            if (h.Gray < kDarkest && near(h.At, cellLeft->A1, 1.5) && h.A0 <= cellLeft->At + 1.5 &&
                h.A1 > cellRight->At + 1 && (!edge || h.A1 > edge->A1))
              edge = &h;
          if (edge) {
            out.push_back({cellLeft->At, cellLeft->A0, edge->A1, edge->At});
            continue;
          }
        }
      }
      double cy = (line.Y0 + line.Y1) / 2, left = -1e9, right = 1e9, foot = -1e9;
      double leftFoot = -1e9, rightFoot = -1e9;
      for (const auto& v : vertical_) {
        // Sides that reach down from the heading's band, not the band's own ends.
        if (v.Gray >= kDarkest || v.A0 > line.Y0 - lineHeight || v.A1 < cy) continue;
        if (v.At <= line.X0 + 1 && v.At > left) {
          left = v.At;
          leftFoot = v.A0;
        }
        if (v.At >= line.X1 - 1 && v.At < right) {
          right = v.At;
          rightFoot = v.A0;
        }
      }
      if (text.find("below") != std::string::npos) {
        foot = -1e9;
      } else if (left > -1e9 && right < 1e9) {
        foot = std::max(leftFoot, rightFoot);
      } else {
        // A note standing free ("IRS use only, do not staple") keeps no area of the page.
        continue;
      }
      out.push_back({left, foot, right, line.Y1 + 2});
    }
    return out;
  }

  // Whether a vertical stroke meets the horizontal one at either end.
  bool touchesWall(const Segment& h) const {
    for (const auto& v : vertical_)
      if ((near(v.At, h.A0, 1.5) || near(v.At, h.A1, 1.5)) && v.A0 <= h.At + 1.5 && v.A1 >= h.At - 1.5) return true;
    return false;
  }

  bool tinted(const Rect& r) const {
    double cx = (r.X0 + r.X1) / 2, cy = (r.Y0 + r.Y1) / 2;
    for (auto f = drawing_.Fills.rbegin(); f != drawing_.Fills.rend(); ++f)
      if (inside(f->Box, cx, cy)) return f->Tinted;
    return false;
  }

  // A vertical stroke at x rising from the line at y to at least y + rise (one that prints dark
  // when dark is asked for).
  bool wallAt(double x, double y, double rise, bool dark = false) const {
    for (const auto& v : vertical_)
      if (!v.Dashed && near(v.At, x, 1.5) && v.A0 <= y + 1.5 && v.A1 >= y + rise && (!dark || v.Gray < kDarkest))
        return true;
    return false;
  }

  // Whether a rule runs across the page near its top or foot, meeting no upright, with nothing
  // drawn between it and the edge: the rule of a running head or foot over the form's name and
  // page number.
  bool runningRule(const Segment& floor) const {
    if (floor.A1 - floor.A0 < kRunningWidth * page_.Width()) return false;
    bool foot = floor.At - page_.Y0 <= kRunningMargin, head = page_.Y1 - floor.At <= kRunningMargin;
    if (!foot && !head) return false;
    double lo = foot ? page_.Y0 : floor.At + kJoin, hi = foot ? floor.At - kJoin : page_.Y1;
    for (const auto& h : horizontal_)
      if (h.At > lo && h.At < hi && !h.Typed) return false;
    for (const auto& m : marks_)
      if (m.Box.Y1 > lo && m.Box.Y0 < hi) return false;
    // The foot of a frame or of a row of cells is the form's own.
    for (const auto& v : vertical_)
      if (v.At >= floor.A0 - 1.5 && v.At <= floor.A1 + 1.5 && v.A0 <= floor.At + 1.5 && v.A1 >= floor.At - 1.5)
        return false;
    return true;
  }

  void placesAbove(const Segment& floor, std::vector<Place>& out) {
    if (floor.Thickness > kHeaviestFloor) return;
    if (runningRule(floor)) return;
    double y = floor.At;
    // The walls standing on this line part it into cells.
    std::vector<double> cuts{floor.A0};
    for (const auto& v : vertical_) {
      if (v.Dashed || v.At <= floor.A0 + 1 || v.At >= floor.A1 - 1) continue;
      if (v.A0 <= y + 1.5 && v.A1 >= y + kWallRise) cuts.push_back(v.At);
    }
    cuts.push_back(floor.A1);
    std::sort(cuts.begin(), cuts.end());
    std::vector<double> edges;
    for (double c : cuts)
      if (edges.empty() || c - edges.back() > kJoin)
        edges.push_back(c);
      else
        edges.back() = std::max(edges.back(), c);
    if (edges.size() < 2) return;
    for (size_t i = 0; i + 1 < edges.size(); ++i) cellAbove(floor, edges[i], edges[i + 1], static_cast<int>(i), out);
    if (edges.size() == 2)
      for (auto& p : out)
        if (p.Floor == y && near(p.CellA, edges[0], kJoin) && near(p.CellB, edges[1], kJoin)) p.Alone = true;
  }

  void cellAbove(const Segment& floor, double a, double b, int cell, std::vector<Place>& out) {
    double y = floor.At, width = b - a;
    if (width < kMarkMin) return;
    // The nearest line over the cell covering half of it, if any lies within reach.
    double ceilingAt = y + kCeilingReach, ceilingGray = 1;
    for (const auto& h : horizontal_)
      // The unmarked edge of a white box standing on the line is the box's own foot, no ceiling.
      if (h.At > y + 2 && h.At < ceilingAt && overlap(h.A0, h.A1, a, b) >= 0.5 * width &&
          !(h.Gray >= kDarkest && h.At - y < kMinClosedHeight)) {
        ceilingAt = h.At;
        ceilingGray = h.Gray;
      }
    bool ceiling = ceilingAt < y + kCeilingReach;
    double top = ceiling ? ceilingAt : y + kOpenSearch;
    bool closed = ceiling && wallAt(a, y, ceilingAt - y - 2) && wallAt(b, y, ceilingAt - y - 2);
    // A person sees a place where it is marked in print: a dark line under it, or dark lines
    // around it on three sides. Lighter marking is the layout's own (guides, white boxes on a
    // pale tint) and leaves the place to the words around it.
    bool marked = floor.Gray < kDarkest || (closed && ceilingGray < kDarkest && wallAt(a, y, ceilingAt - y - 2, true) &&
                                            wallAt(b, y, ceilingAt - y - 2, true));
    if (!marked) return;
    // What is printed in the cell: words sitting on the line part it, words above lower it.
    std::vector<std::pair<double, double>> parts;
    std::vector<const Ink*> above, lows;
    for (const auto& ink : obstacles_) {
      const Rect& r = ink.Box;
      if (overlap(r.X0, r.X1, a, b) <= std::min(1.0, 0.3 * r.Width())) continue;
      // Words under the line whose boxes reach a little over it stay under it.
      if ((r.Y0 + r.Y1) / 2 <= y || r.Y0 >= top - 0.5) continue;
      // A dash or slash printed inside a box parts it (the pieces of a number or a date).
      bool parting = ink.Text == "-" || ink.Text == "\u2013" || ink.Text == "\u2014" || ink.Text == "/";
      if (r.Y0 < y + kOnLine || parting) {
        parts.emplace_back(r.X0 - 1.5, r.X1 + 1.5);
        lows.push_back(&ink);
      } else {
        above.push_back(&ink);
      }
    }
    // A box holding one short number or letter alone may be an option to tick (told by its row).
    if (closed && lows.size() + above.size() == 1 && ceilingAt - y <= kMultilineHeight) {
      const Ink* only = lows.empty() ? above[0] : lows[0];
      std::u32string runes = base::ToRunes(only->Text);
      bool token = !runes.empty() && runes.size() <= 2;
      for (char32_t c : runes) token = token && ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z'));
      if (token) choices_.push_back({{a, y, b, ceilingAt}, y, cell, only->Text});
    }
    // A cell whose words sitting on the line have more words right over them holds a paragraph:
    // what is left of it beside the last line is no place to write.
    bool paragraph = false;
    for (const Ink* low : lows) {
      if (low->Text.empty() || low->Box.Height() < 2) continue;
      for (const Ink* up : above) {
        double gap = up->Box.Y0 - low->Box.Y1;
        if (gap < 1.5 * low->Box.Height() && overlap(up->Box.X0, up->Box.X1, low->Box.X0, low->Box.X1) > 0) {
          paragraph = true;
          break;
        }
      }
      if (paragraph) break;
    }
    if (paragraph) {
      dataRows_.push_back({y, ceilingAt, a, b});
      return;
    }
    double lineHeight = 0;
    for (const Ink* low : lows)
      if (!low->Text.empty()) lineHeight = std::max(lineHeight, low->Box.Height());
    std::sort(parts.begin(), parts.end());
    std::vector<std::pair<double, double>> free;
    double from = a;
    for (const auto& [p0, p1] : parts) {
      if (p0 > from) free.emplace_back(from, p0);
      from = std::max(from, p1);
    }
    if (b > from) free.emplace_back(from, b);
    for (const auto& [p, q] : free) {
      bool whole = parts.empty() && above.empty();
      // A check square is narrower than any text place.
      if (q - p < (whole && closed ? kMarkMin : kMinWidth)) continue;
      double t = top;
      const Ink* cap = nullptr;  // the words right over the place
      for (const Ink* ink : above) {
        if (overlap(ink->Box.X0, ink->Box.X1, p, q) <= 0) continue;
        if (ink->Box.Y0 < t) {
          t = ink->Box.Y0;
          cap = ink;
        }
      }
      double h = t - y;
      // Words reaching over the cell's top are a caption outside it, however low they hang.
      if (cap && !cap->Text.empty() && (cap->Box.Y0 + cap->Box.Y1) / 2 < top) {
        double line = cap->Box.Height();
        // Under printed words, a strip no taller than they are is the padding of a table's
        // cell or the gap over a rule that ends a paragraph: nothing a hand fits in. Inside a
        // closed cell the words are its own, and a place under them is as tall as one beside
        // words on its line.
        if (h < (closed ? kBesideLabel : kUnderWords) * line) continue;
        // Words standing in the middle of their cell, as far from its top as from its foot,
        // are the caption of a row or column: the cell is theirs. The caption is the stack of
        // lines over the place; an item's number in the cell's corner is not part of it.
        double captionTop = cap->Box.Y1;
        for (bool grew = true; grew;) {
          grew = false;
          for (const Ink* ink : above)
            if (!ink->Text.empty() && ink->Box.Y1 > captionTop && ink->Box.Y0 - captionTop < line &&
                overlap(ink->Box.X0, ink->Box.X1, p, q) > 0) {
              captionTop = ink->Box.Y1;
              grew = true;
            }
        }
        if (closed && ceilingAt - captionTop >= std::max(line, kMiddle * h)) continue;
      }
      // A cell that holds a check square and no words is the square's own.
      if (closed && markIn(a, b, y, ceilingAt) && wordsIn(a, b, y, ceilingAt) == 0) continue;
      // Without walls on both sides the line above may belong to something else.
      if (!closed) h = std::min(h, kOpenCap);
      // A line far under the nearest one over it is as open as one with nothing over it: only
      // its label makes it a place (a rule ending a paragraph has none).
      if (!ceiling || (!closed && ceilingAt - y > kOpenSearch)) {
        if (h < kMinOpenHeight) continue;
        // Under a line far over it the place may be captioned right over its top.
        double over = ceiling ? std::max(14.0, t - y + 8) : 14.0;
        if (!floor.Typed && (!labelled(p, q, y, over) || boxTop(a, b, y) || footnoteRule(p, q, y))) continue;
      } else if ((h < kMinClosedHeight && !(whole && closed && MarkSized(q - p, h))) || (!closed && boxTop(a, b, y))) {
        continue;
      } else if (lineHeight > 0 && h < kBesideLabel * lineHeight) {
        // Beside words that fill the band from line to line (a heading, a caption in its own
        // box) there is only margin.
        continue;
      }
      Place place;
      place.Box = {p, y, q, y + h};
      if (tinted(place.Box)) continue;
      // A tall narrow strip is the space between two frames, not a place to write.
      if (h > 3 * (q - p) && q - p < kMaxCombCell) continue;
      // Beside words on its line, a strip narrower than it is tall and than two of the
      // narrowest places is the gap between a label and what it labels.
      if (!parts.empty() && q - p < std::min(h, 2 * kMinWidth)) continue;
      place.Closed = closed;
      place.Walled = wallAt(a, y, kWallRise) && wallAt(b, y, kWallRise);
      place.Empty = whole;
      place.Whole = parts.empty();
      place.Floor = y;
      place.Ceiling = ceilingAt;
      place.CellA = a;
      place.CellB = b;
      place.Cell = cell;
      place.Captioned = !above.empty() || !parts.empty();
      out.push_back(place);
    }
  }

  // Whether a check square or circle lies inside a cell.
  bool markIn(double a, double b, double y0, double y1) const {
    return std::any_of(marks_.begin(), marks_.end(), [&](const Mark& m) {
      return m.Box.X0 >= a - 1 && m.Box.X1 <= b + 1 && m.Box.Y0 >= y0 - 1 && m.Box.Y1 <= y1 + 1;
    });
  }

  // How many printed words have their centre inside a cell.
  size_t wordsIn(double a, double b, double y0, double y1) const {
    size_t n = 0;
    for (const auto& ink : text_.Inks)
      n += inside({a, y0, b, y1}, (ink.Box.X0 + ink.Box.X1) / 2, (ink.Box.Y0 + ink.Box.Y1) / 2);
    return n;
  }

  // A column of one-line cells (the amounts of a tax form) may run on as one tall blank cell
  // past rows whose amounts go elsewhere: taller than its column's cells several times, beside
  // rows of places of their own, it is the column's unused stretch, not a box to write in.
  static void columnStretches(std::vector<Place>& places) {
    for (auto& p : places) {
      if (!p.Closed || !p.Empty || p.Taken) continue;
      double height = p.Box.Height();
      bool column = false;
      for (const auto& q : places) {
        if (&q == &p || !near(q.CellA, p.CellA, kJoin) || !near(q.CellB, p.CellB, kJoin)) continue;
        bool adjoining = near(q.Floor, p.Ceiling, kJoin) || near(q.Ceiling, p.Floor, kJoin);
        if (adjoining && q.Box.Height() * kStretch <= height) column = true;
      }
      if (!column) continue;
      size_t rows = 0;
      for (const auto& q : places) {
        double cy = (q.Box.Y0 + q.Box.Y1) / 2;
        if (&q == &p || cy <= p.Floor || cy >= p.Ceiling || q.Box.Height() * kStretch > height) continue;
        if (q.Box.X1 <= p.Box.X0 + kJoin || q.Box.X0 >= p.Box.X1 - kJoin) ++rows;
      }
      if (rows >= kStretchRows) p.Taken = true;
    }
  }

  // Whether words stand before the place on its band, as a label on the same line does.
  bool labelBefore(const Rect& box) const {
    for (const auto& ink : text_.Inks) {
      const Rect& r = ink.Box;
      double cy = (r.Y0 + r.Y1) / 2;
      if (r.X1 <= box.X0 + 1 && r.X1 >= box.X0 - kLabelReach && cy >= box.Y0 - 2 && cy <= box.Y1) return true;
    }
    return false;
  }

  // Whether the line is the top of a box drawn under it: the place is in the box, not over it.
  bool boxTop(double a, double b, double y) const {
    auto down = [&](double x) {
      for (const auto& v : vertical_)
        if (near(v.At, x, 1.5) && v.A1 >= y - 1.5 && v.A1 <= y + 1.5 && v.A0 <= y - kWallRise) return true;
      return false;
    };
    return down(a) || down(b);
  }

  // Whether any word lies beside or under a line that nothing closes: a rule alone parts
  // sections, a rule with its label beside or under it is there to be written on. Words up to
  // `over` points above the line count too.
  bool labelled(double p, double q, double y, double over = 14) const {
    for (const auto& ink : text_.Inks) {
      const Rect& r = ink.Box;
      double cx = (r.X0 + r.X1) / 2, cy = (r.Y0 + r.Y1) / 2;
      bool under = r.Y1 < y;
      if (under && q - p > kLongRule) continue;
      if (cx >= p - kLabelReach && cx <= q && cy >= y - 14 && cy <= y + over) return true;
    }
    return false;
  }

  // Whether a short rule with nothing beside or over it stands over notes numbered from its
  // left end ("1 See the statutes", "* where it applies"): the rule that sets footnotes apart.
  bool footnoteRule(double p, double q, double y) const {
    bool marked = false;
    for (const auto& ink : text_.Inks) {
      const Rect& r = ink.Box;
      double cx = (r.X0 + r.X1) / 2, cy = (r.Y0 + r.Y1) / 2;
      if (cx < p - kLabelReach || cx > q || cy < y - 14 || cy > y + 14) continue;
      if (cy >= y) return false;  // a caption beside or over the rule
      std::u32string runes = base::ToRunes(ink.Text);
      bool mark = !runes.empty() && runes.size() <= 3 &&
                  ((runes[0] >= U'0' && runes[0] <= U'9') || runes[0] == U'*' || runes[0] == U'\u2020');
      if (mark && near(r.X0, p, kFootnoteIndent)) marked = true;
    }
    return marked;
  }

  bool signatureLabel(const Rect& box) const {
    for (const auto& ink : text_.Inks) {
      const Rect& r = ink.Box;
      double cx = (r.X0 + r.X1) / 2, cy = (r.Y0 + r.Y1) / 2;
      if (cx < box.X0 - kLabelReach || cx > box.X1 || cy < box.Y0 - 14 || cy > box.Y1 + 12) continue;
      if (ink.Text.find("signature") != std::string::npos || ink.Text.find("sign here") != std::string::npos ||
          ink.Text.find("unterschrift") != std::string::npos)
        return true;
    }
    return false;
  }

  // Three or more boxes on one line each holding a single number or letter are options to tick:
  // the whole box is the place (a person circles or crosses the number). Boxes side by side must
  // count up (1 2 3, a b c): other characters in touching boxes spell a number already printed.
  void choiceRows(std::vector<Place>& places, int page, std::vector<Field>& fields) {
    std::stable_sort(choices_.begin(), choices_.end(), [](const Choice& a, const Choice& b) {
      if (a.Floor != b.Floor) return a.Floor < b.Floor;
      return a.Box.X0 < b.Box.X0;
    });
    std::vector<bool> spelled(choices_.size(), false);
    for (size_t i = 0; i < choices_.size();) {
      size_t j = i + 1;
      bool counting = true;
      while (j < choices_.size() && choices_[j].Floor == choices_[i].Floor &&
             near(choices_[j].Box.X0, choices_[j - 1].Box.X1, kCombGap)) {
        std::u32string a = base::ToRunes(choices_[j - 1].Token), b = base::ToRunes(choices_[j].Token);
        counting = counting && a.size() == 1 && b.size() == 1 && b[0] == a[0] + 1;
        ++j;
      }
      if (j - i >= 3 && !counting)
        for (size_t k = i; k < j; ++k) spelled[k] = true;
      i = j;
    }
    for (size_t i = 0; i < choices_.size(); ++i) {
      if (spelled[i]) continue;
      size_t n = 0;
      for (size_t j = 0; j < choices_.size(); ++j) n += choices_[j].Floor == choices_[i].Floor && !spelled[j];
      if (n < 3) continue;
      fields.push_back({Kind::CheckBox, page, choices_[i].Box, false, false, 0, {}});
      for (auto& p : places)
        if (p.Floor == choices_[i].Floor && p.Cell == choices_[i].Cell) p.Taken = true;
    }
  }

  // Three or more equal empty lines stacked, each from side to side of its box or page column,
  // are one place for several lines of text (lined paper), not a field per line.
  void linedBoxes(std::vector<Place>& places, int page, std::vector<Field>& fields) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < places.size(); ++i)
      // The first line may have its caption over it; the others are empty.
      if (!places[i].Taken && places[i].Whole && places[i].Alone) rows.push_back(i);
    // From the top down: a stack's lines come in order whatever their sides' last decimals.
    std::stable_sort(rows.begin(), rows.end(), [&](size_t x, size_t y) {
      const Rect &a = places[x].Box, &b = places[y].Box;
      if (a.Y0 != b.Y0) return a.Y0 > b.Y0;
      return a.X0 < b.X0;
    });
    std::vector<bool> used(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (used[i]) continue;
      std::vector<size_t> stack{i};
      for (size_t j = i + 1; j < rows.size(); ++j) {
        const Rect& last = places[rows[stack.back()]].Box;
        const Rect& r = places[rows[j]].Box;
        if (used[j] || !near(r.X0, last.X0, kJoin) || !near(r.X1, last.X1, kJoin)) continue;
        if (!places[rows[j]].Empty || !near(r.Y1, last.Y0, kJoin)) continue;
        // Lines about evenly spaced; the first may be lower, its caption standing over it.
        double slack = std::max(kJoin, kLinedSlack * r.Height());
        if (near(r.Height(), last.Height(), slack) || (stack.size() == 1 && last.Height() <= r.Height() + slack))
          stack.push_back(j);
      }
      if (stack.size() < 3) continue;
      // Lines each with a label of its own before it are fields of their own (a column of
      // questions); only the first line of lined paper may have one.
      bool labelled = false;
      for (size_t k = 1; k < stack.size(); ++k) labelled = labelled || labelBefore(places[rows[stack[k]]].Box);
      if (labelled) continue;
      const Rect& top = places[rows[stack.front()]].Box;
      const Rect& bottom = places[rows[stack.back()]].Box;
      Field f;
      f.Page = page;
      f.Box = {top.X0, bottom.Y0, top.X1, top.Y1};
      f.Multiline = true;
      fields.push_back(f);
      for (size_t k : stack) {
        used[k] = true;
        places[rows[k]].Taken = true;
      }
    }
  }

  // Rows of equal empty cells side by side become one comb (boxes, or a line parted by ticks);
  // small empty square boxes check boxes.
  void combsAndBoxes(std::vector<Place>& places, int page, std::vector<Field>& fields) {
    std::vector<size_t> order;
    for (size_t i = 0; i < places.size(); ++i)
      if ((places[i].Empty && places[i].Closed) || (places[i].Whole && places[i].Walled)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      if (places[x].Floor != places[y].Floor) return places[x].Floor < places[y].Floor;
      return places[x].Box.X0 < places[y].Box.X0;
    });
    auto sideBySide = [&](size_t x, size_t y) {
      const Place& a = places[order[x]];
      const Place& b = places[order[y]];
      // Sharing a wall, or drawn as separate boxes a little apart, and as tall.
      return a.Floor == b.Floor && b.Box.X0 >= a.Box.X1 - kJoin && b.Box.X0 - a.Box.X1 <= kCombGap &&
             near(a.Box.Height(), b.Box.Height(), 1.0);
    };
    auto width = [&](size_t x) { return places[order[x]].Box.Width(); };
    for (size_t i = 0; i < order.size();) {
      // Cells of one width side by side; the first and the last may be somewhat wider or narrower
      // (the comb's frame drawn over them).
      size_t j = i + 1;
      while (j < order.size() && sideBySide(j - 1, j) && near(width(j), width(j - 1), 1.0)) ++j;
      if (j - i == 1 && j + 1 < order.size() && sideBySide(i, j) && sideBySide(j, j + 1) &&
          near(width(j), width(j + 1), 1.0) && std::fabs(width(i) - width(j)) <= kCombEnd * width(j)) {
        // The first cell is the odd one: the run starts with it and goes on from the next.
        j = j + 1;
        while (j < order.size() && sideBySide(j - 1, j) && near(width(j), width(j - 1), 1.0)) ++j;
      }
      if (j - i >= 2 && j < order.size() && sideBySide(j - 1, j) &&
          std::fabs(width(j) - width(j - 1)) <= kCombEnd * width(j - 1))
        ++j;
      const Rect& first = places[order[std::min(i + 1, j - 1)]].Box;
      size_t n = j - i;
      bool cellSized = first.Width() <= kMaxCombCell;
      if (cellSized && (n >= 3 || (n == 2 && first.Height() > 1.25 * first.Width()))) {
        Field f;
        f.Page = page;
        f.Box = {places[order[i]].Box.X0, first.Y0, places[order[j - 1]].Box.X1, first.Y1};
        f.Comb = true;
        f.MaxLen = static_cast<int>(n);
        fields.push_back(f);
        for (size_t k = i; k < j; ++k) places[order[k]].Taken = true;
      } else {
        for (size_t k = i; k < j; ++k) {
          Place& p = places[order[k]];
          if (!p.Closed || !MarkSized(p.Box.Width(), p.Box.Height())) continue;
          fields.push_back({Kind::CheckBox, page, p.Box, false, false, 0, {}});
          p.Taken = true;
        }
      }
      i = j;
    }
  }

  // Drawn squares and circles, and the glyphs of both: check boxes, a comb where squares touch
  // in a row, and a radio group where circles answer one question together.
  void markFields(int page, std::vector<Field>& fields) {
    std::vector<Mark> marks;
    for (const auto& m : marks_)
      if (!tinted(m.Box) && m.Gray < kDarkest) marks.push_back(m);
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
      if (a.Box.Y0 != b.Box.Y0) return a.Box.Y0 < b.Box.Y0;
      return a.Box.X0 < b.Box.X0;
    });
    std::vector<bool> used(marks.size(), false);
    for (size_t i = 0; i < marks.size(); ++i) {
      if (used[i] || marks[i].Round) continue;
      std::vector<size_t> row{i};
      for (size_t j = i + 1; j < marks.size(); ++j) {
        const Rect& last = marks[row.back()].Box;
        const Rect& r = marks[j].Box;
        if (used[j] || marks[j].Round || !near(r.Y0, last.Y0, 1.0) || !near(r.Height(), last.Height(), 1.0)) continue;
        if (r.X0 - last.X1 > 1.5 || r.X0 < last.X1 - 1.5) continue;
        row.push_back(j);
      }
      if (row.size() >= 3) {
        Field f;
        f.Page = page;
        f.Box = {marks[row.front()].Box.X0, marks[row.front()].Box.Y0, marks[row.back()].Box.X1,
                 marks[row.front()].Box.Y1};
        f.Comb = true;
        f.MaxLen = static_cast<int>(row.size());
        fields.push_back(f);
        for (size_t k : row) used[k] = true;
      }
    }
    // Circles on one row, or stacked in one column, answer one question.
    std::vector<size_t> circles;
    for (size_t i = 0; i < marks.size(); ++i)
      if (!used[i] && marks[i].Round) circles.push_back(i);
    std::vector<int> group(marks.size(), -1);
    int groups = 0;
    auto centre = [&](size_t i, bool x) {
      const Rect& r = marks[i].Box;
      return x ? (r.X0 + r.X1) / 2 : (r.Y0 + r.Y1) / 2;
    };
    for (size_t a = 0; a < circles.size(); ++a) {
      size_t i = circles[a];
      if (group[i] < 0) group[i] = groups++;
      for (size_t b = a + 1; b < circles.size(); ++b) {
        size_t j = circles[b];
        if (group[j] >= 0) continue;
        bool row = near(centre(i, false), centre(j, false), 2) && std::fabs(centre(i, true) - centre(j, true)) < 200;
        bool column = near(centre(i, true), centre(j, true), 2) && std::fabs(centre(i, false) - centre(j, false)) < 30;
        if (row || column) group[j] = group[i];
      }
    }
    for (int g = 0; g < groups; ++g) {
      std::vector<size_t> members;
      for (size_t i : circles)
        if (group[i] == g) members.push_back(i);
      if (members.size() < 2) continue;
      Field f;
      f.Page = page;
      f.FieldKind = Kind::Radio;
      f.Box = marks[members[0]].Box;
      for (size_t i : members) {
        const Rect& r = marks[i].Box;
        f.Options.push_back(r);
        f.Box = {std::min(f.Box.X0, r.X0), std::min(f.Box.Y0, r.Y0), std::max(f.Box.X1, r.X1),
                 std::max(f.Box.Y1, r.Y1)};
        used[i] = true;
      }
      fields.push_back(f);
    }
    for (size_t i = 0; i < marks.size(); ++i)
      if (!used[i]) fields.push_back({Kind::CheckBox, page, marks[i].Box, false, false, 0, {}});
  }

  // One field per place: where two found places cover the same ground (a box drawn with a double
  // line, a typed line over a ruled one) the first found stays.
  static std::vector<Field> dedupe(std::vector<Field> fields) {
    std::vector<Field> out;
    for (auto& f : fields) {
      bool dup = false;
      for (const auto& g : out) {
        double cover = std::max(0.0, overlap(f.Box.X0, f.Box.X1, g.Box.X0, g.Box.X1)) *
                       std::max(0.0, overlap(f.Box.Y0, f.Box.Y1, g.Box.Y0, g.Box.Y1));
        if (iou(f.Box, g.Box) > 0.5 || cover > 0.8 * f.Box.Width() * f.Box.Height()) {
          dup = true;
          break;
        }
      }
      if (!dup) out.push_back(std::move(f));
    }
    return out;
  }

  const Drawing& drawing_;
  const PageText& text_;
  Rect page_;  // the visible page
  std::vector<Segment> horizontal_, vertical_;
  std::vector<Mark> marks_;
  std::vector<Ink> obstacles_;
  // Cells that hold paragraphs: the cells beside them in their row are data too.
  struct DataCell {
    double Floor = 0, Ceiling = 0, A = 0, B = 0;
  };
  std::vector<DataCell> dataRows_;
  struct Choice {
    Rect Box;
    double Floor = 0;
    int Cell = 0;
    std::string Token;
  };
  std::vector<Choice> choices_;  // boxes holding a single number or letter
};

// Reading order: rows from the top (places whose tops lie within a few points of one another
// share a row), left to right within a row.
void readingOrder(std::vector<Field>& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.Box.Y1 > b.Box.Y1; });
  for (size_t i = 0; i < fields.size();) {
    size_t j = i + 1;
    while (j < fields.size() && fields[i].Box.Y1 - fields[j].Box.Y1 <= 4) ++j;
    std::stable_sort(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.begin() + static_cast<std::ptrdiff_t>(j),
                     [](const Field& a, const Field& b) { return a.Box.X0 < b.Box.X0; });
    i = j;
  }
}

Rect rectOf(const QPDFObjectHandle::Rectangle& r) {
  return {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
}

// User space to the page as shown: turned clockwise by turn degrees, the shown page's
// bottom-left corner at the origin.
Transform showing(const Rect& m, int turn) {
  switch (turn) {
    case 90:
      return {0, -1, 1, 0, -m.Y0, m.X1};
    case 180:
      return {-1, 0, 0, -1, m.X1, m.Y1};
    case 270:
      return {0, 1, -1, 0, m.Y1, -m.X0};
    default:
      return {1, 0, 0, 1, -m.X0, -m.Y0};
  }
}

Transform inverse(const Transform& t) {
  double det = t.A * t.D - t.B * t.C;
  double a = t.D / det, b = -t.B / det, c = -t.C / det, d = t.A / det;
  return {a, b, c, d, -(a * t.E + c * t.F), -(b * t.E + d * t.F)};
}

Rect mapRect(const Transform& t, const Rect& r) {
  double xs[4], ys[4];
  double px[4] = {r.X0, r.X1, r.X0, r.X1}, py[4] = {r.Y0, r.Y0, r.Y1, r.Y1};
  for (int i = 0; i < 4; ++i) {
    xs[i] = t.A * px[i] + t.C * py[i] + t.E;
    ys[i] = t.B * px[i] + t.D * py[i] + t.F;
  }
  return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
          *std::max_element(ys, ys + 4)};
}

bool hasWidgets(QPDFPageObjectHelper page) {
  auto annots = page.getObjectHandle().getKey("/Annots");
  if (!annots.isArray()) return false;
  for (int i = 0; i < annots.getArrayNItems(); ++i) {
    auto a = annots.getArrayItem(i);
    if (a.isDictionary() && a.getKey("/Subtype").isName() && a.getKey("/Subtype").getName() == "/Widget") return true;
  }
  return false;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::CheckBox:
      return "checkbox";
    case Kind::Radio:
      return "radio";
    case Kind::Signature:
      return "signature";
  }
  return "text";
}

std::vector<Field> DetectPageFields(QPDFPageObjectHelper page, int pageNumber, const PageWords& words) {
  // The page is read as it is shown: turned by its /Rotate, with the origin at the bottom-left
  // corner of its media box, which is where pdftotext measures from (without -cropbox).
  Rect media{0, 0, 612, 792};
  auto mediaBox = page.getMediaBox(false);
  if (mediaBox.isRectangle()) media = rectOf(mediaBox.getArrayAsRectangle());
  int turn = 0;
  auto rotate = page.getAttribute("/Rotate", false);
  if (rotate.isInteger()) turn = static_cast<int>(((rotate.getIntValue() % 360) + 360) % 360);
  Transform shown = showing(media, turn);
  Transform back = inverse(shown);
  double shownHeight = turn == 90 || turn == 270 ? media.Width() : media.Height();

  Rect visible = media;
  auto cropBox = page.getCropBox(false, false);
  if (cropBox.isRectangle()) visible = rectOf(cropBox.getArrayAsRectangle());
  visible = mapRect(shown, visible);

  Drawing drawing = ReadDrawing(page, shown);
  PageText text = readWords(words, 0, shownHeight);
  Finder finder(drawing, text, visible);
  auto found = finder.run(pageNumber);
  // Drawing beyond the visible page (printer's marks, what a crop hides) holds no place; a
  // place reaching past the edge ends there.
  std::vector<Field> fields;
  for (auto& f : found) {
    double cx = (f.Box.X0 + f.Box.X1) / 2, cy = (f.Box.Y0 + f.Box.Y1) / 2;
    if (!inside(visible, cx, cy)) continue;
    f.Box = {std::max(f.Box.X0, visible.X0), std::max(f.Box.Y0, visible.Y0), std::min(f.Box.X1, visible.X1),
             std::min(f.Box.Y1, visible.Y1)};
    fields.push_back(std::move(f));
  }
  readingOrder(fields);
  // Back to user space, where widgets are placed.
  for (auto& f : fields) {
    f.Box = mapRect(back, f.Box);
    for (auto& o : f.Options) o = mapRect(back, o);
  }
  return fields;
}

base::Result<std::vector<Field>> DetectFields(QPDF& pdf, const std::vector<PageWords>& pages) {
  std::vector<std::vector<Field>> perPage;
  std::vector<size_t> wordCounts;
  static const PageWords kNoWords;
  int n = 0;
  try {
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      ++n;
      perPage.emplace_back();
      const PageWords& words = static_cast<size_t>(n) <= pages.size() ? pages[n - 1] : kNoWords;
      wordCounts.push_back(words.Words.size());
      if (hasWidgets(page)) continue;
      perPage.back() = DetectPageFields(page, n, words);
    }
  } catch (const std::exception& e) {
    return base::Wrap(fmt::format(kErrDetecting, n), base::Error(e.what()));
  }
  // In a packet whose form is on other pages, a page of prose with a few boxes is its
  // instructions: the boxes frame notes and examples (a table of codes), not answers.
  size_t most = 0;
  for (const auto& found : perPage) most = std::max(most, found.size());
  std::vector<Field> out;
  for (size_t i = 0; i < perPage.size(); ++i) {
    auto& found = perPage[i];
    bool prose = wordCounts[i] >= kProseWords &&
                 (found.size() <= kInstructionPlaces || wordCounts[i] >= kProseWordsPerPlace * found.size());
    if (most >= kFormPage && prose) continue;
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

namespace {

// Runs fn on the document read from pdfPath, with qpdf's errors as errors.
template <typename Fn>
auto withDocument(const std::string& pdfPath, Fn fn) -> decltype(fn(std::declval<QPDF&>())) {
  auto bytes = base::ReadFileContent(pdfPath, false);
  if (!bytes) return base::Wrap(kErrReading, bytes.error());
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processMemoryFile(pdfPath.c_str(), bytes->View().data(), bytes->View().size());
  } catch (const std::exception& e) {
    return base::Wrap(kErrReading, base::Error(e.what()));
  }
  return fn(pdf);
}

}  // namespace

base::Result<std::vector<Rect>> FileMediaBoxes(const std::string& pdfPath) {
  return withDocument(pdfPath, [](QPDF& pdf) -> base::Result<std::vector<Rect>> {
    std::vector<Rect> out;
    try {
      for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        auto r = page.getMediaBox(false).getArrayAsRectangle();
        out.push_back({std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)});
      }
    } catch (const std::exception& e) {
      return base::Wrap(kErrReading, base::Error(e.what()));
    }
    return out;
  });
}

base::Result<std::vector<Field>> DetectFileFields(const std::string& pdfPath, const std::vector<PageWords>& pages) {
  return withDocument(pdfPath, [&](QPDF& pdf) { return DetectFields(pdf, pages); });
}

}  // namespace pagefields
