#include "pagefields/drawing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <string>
#include <vector>

namespace pagefields {

namespace {

// Form XObjects drawn inside one another deeper than this are not followed (real forms nest two
// or three; a loop would nest forever).
constexpr int kMaxFormDepth = 12;
// A stroke this far off the axis still reads as horizontal or vertical.
constexpr double kAxisSlack = 0.3;
// White boxes smaller than this each way are the form's own boxes: their edges part one place from
// the next even where no line is drawn between them (a page-sized white sheet is background).
constexpr double kPaperBoxMax = 200;
// Filled rectangles this thin are rules drawn as fills.
constexpr double kThinFill = 2.5;
// Fills lighter than this are the page's own paper; forms tint what is not to be written on.
constexpr double kPaper = 0.97;

struct Point {
  double x = 0, y = 0;
};

// An affine map [a b c d e f]: x' = a x + c y + e, y' = b x + d y + f.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  Point apply(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }
  // This map first, then outer.
  Matrix then(const Matrix& o) const {
    return {a * o.a + b * o.c, a * o.b + b * o.d,       c * o.a + d * o.c,
            c * o.b + d * o.d, e * o.a + f * o.c + o.e, e * o.b + f * o.d + o.f};
  }
  double scale() const { return std::sqrt(std::fabs(a * d - b * c)); }
};

// How a colour is given by sc/scn operands.
enum class ColourModel { Components, Tint, Unknown };

struct Paint {
  double gray = 0;  // 0 black .. 1 white
  ColourModel model = ColourModel::Components;
  // For one ink given by its tint: the gray of no ink and of full ink as the ink's alternate
  // colour shows them, and the curve between (a pale spot colour at full tint stays pale).
  double noInk = 1, fullInk = 0, curve = 1;
};

struct GraphicsState {
  Matrix ctm;
  double lineWidth = 1;
  bool dashed = false;
  Paint stroke, fill;
};

struct Edge {
  Point p0, p1;
  bool curve = false;
};

struct Subpath {
  std::vector<Edge> edges;
  Point start, current;
  bool closed = false;
  bool fromRect = false;
  bool hasCurve = false;
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;

  void extend(Point p) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  double width() const { return maxX - minX; }
  double height() const { return maxY - minY; }
};

double grayOf(const std::vector<double>& v) {
  if (v.size() == 1) return std::clamp(v[0], 0.0, 1.0);
  if (v.size() == 3) return std::clamp(0.3 * v[0] + 0.59 * v[1] + 0.11 * v[2], 0.0, 1.0);
  if (v.size() == 4) return std::clamp(1.0 - (0.3 * v[0] + 0.59 * v[1] + 0.11 * v[2] + v[3]), 0.0, 1.0);
  return 0.5;
}

bool isAxisRectangle(const Subpath& s) {
  if (s.fromRect) return true;
  if (s.hasCurve || s.edges.size() < 3 || s.edges.size() > 5) return false;
  for (const auto& e : s.edges) {
    bool h = std::fabs(e.p0.y - e.p1.y) <= kAxisSlack, v = std::fabs(e.p0.x - e.p1.x) <= kAxisSlack;
    if (!h && !v) return false;
    // Every corner lies on the bounding box.
    for (Point p : {e.p0, e.p1}) {
      bool onX = std::fabs(p.x - s.minX) <= kAxisSlack || std::fabs(p.x - s.maxX) <= kAxisSlack;
      bool onY = std::fabs(p.y - s.minY) <= kAxisSlack || std::fabs(p.y - s.maxY) <= kAxisSlack;
      if (!onX || !onY) return false;
    }
  }
  return true;
}

// One operand of a content-stream operator, as far as the drawing needs it.
struct Operand {
  enum class Type { Number, Name, Array, Other } type = Type::Other;
  double number = 0;
  std::string name;  // with its slash, #xx escapes decoded
  size_t items = 0;  // of an array
};

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool isDelimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the tokens of a content stream and hands each operator with its operands to a callback.
// Only what the drawing reads is kept of an operand; strings, dictionaries and inline images are
// passed over whole. Far cheaper than making an object of every token.
class Tokens {
 public:
  explicit Tokens(std::string_view data) : d_(data) {}

  template <typename Fn>
  void each(Fn onOperator) {
    std::vector<Operand> operands;
    int arrays = 0, dicts = 0;
    size_t arrayItems = 0;
    auto push = [&](Operand o) {
      if (dicts > 0) return;
      if (arrays > 0) {
        if (arrays == 1) ++arrayItems;
        return;
      }
      operands.push_back(std::move(o));
    };
    while (i_ < d_.size()) {
      char c = d_[i_];
      if (isSpace(c)) {
        ++i_;
      } else if (c == '%') {
        while (i_ < d_.size() && d_[i_] != '\n' && d_[i_] != '\r') ++i_;
      } else if (c == '/') {
        push({Operand::Type::Name, 0, name(), 0});
      } else if (c == '(') {
        skipString();
        push({});
      } else if (c == '<') {
        if (i_ + 1 < d_.size() && d_[i_ + 1] == '<') {
          i_ += 2;
          ++dicts;
        } else {
          while (i_ < d_.size() && d_[i_] != '>') ++i_;
          ++i_;
          push({});
        }
      } else if (c == '>') {
        i_ += i_ + 1 < d_.size() && d_[i_ + 1] == '>' ? 2 : 1;
        if (dicts > 0 && --dicts == 0) push({});
      } else if (c == '[') {
        ++i_;
        if (dicts == 0 && arrays++ == 0)
          arrayItems = 0;
        else if (dicts == 0 && arrays == 2)
          ++arrayItems;
      } else if (c == ']') {
        ++i_;
        if (dicts == 0 && arrays > 0 && --arrays == 0) operands.push_back({Operand::Type::Array, 0, {}, arrayItems});
      } else if (c == '{' || c == '}' || c == ')') {
        ++i_;
      } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
        push({Operand::Type::Number, number(), {}, 0});
      } else {
        size_t start = i_;
        while (i_ < d_.size() && !isSpace(d_[i_]) && !isDelimiter(d_[i_])) ++i_;
        std::string_view word = d_.substr(start, i_ - start);
        if (word.empty()) {
          ++i_;
        } else if (word == "true" || word == "false" || word == "null") {
          push({});
        } else if (dicts == 0 && arrays == 0) {
          if (word == "BI")
            skipInlineImage();
          else
            onOperator(word, operands);
          operands.clear();
        }
      }
    }
  }

 private:
  std::string name() {
    std::string out(1, '/');
    ++i_;
    while (i_ < d_.size() && !isSpace(d_[i_]) && !isDelimiter(d_[i_])) {
      char c = d_[i_];
      if (c == '#' && i_ + 2 < d_.size() && hexValue(d_[i_ + 1]) >= 0 && hexValue(d_[i_ + 2]) >= 0) {
        out.push_back(static_cast<char>(hexValue(d_[i_ + 1]) * 16 + hexValue(d_[i_ + 2])));
        i_ += 3;
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    return out;
  }

  double number() {
    size_t start = i_;
    while (i_ < d_.size() && !isSpace(d_[i_]) && !isDelimiter(d_[i_])) ++i_;
    std::string_view text = d_.substr(start, i_ - start);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A malformed number reads as 0, as viewers take it.
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
  }

  void skipString() {
    int depth = 0;
    while (i_ < d_.size()) {
      char c = d_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return;
      }
    }
  }

  // BI ... ID <data> EI: the data ends at an EI standing alone between white space.
  void skipInlineImage() {
    while (i_ + 1 < d_.size()) {
      if (d_[i_] == 'I' && d_[i_ + 1] == 'D' && isSpace(d_[i_ - 1]) && (i_ + 2 >= d_.size() || isSpace(d_[i_ + 2])))
        break;
      ++i_;
    }
    i_ += 3;
    while (i_ + 1 < d_.size()) {
      if (d_[i_] == 'E' && d_[i_ + 1] == 'I' && isSpace(d_[i_ - 1]) && (i_ + 2 >= d_.size() || isSpace(d_[i_ + 2]))) {
        i_ += 2;
        return;
      }
      ++i_;
    }
    i_ = d_.size();
  }

  std::string_view d_;
  size_t i_ = 0;
};

class Reader {
 public:
  Reader(Drawing& out, QPDFObjectHandle resources, GraphicsState start, std::vector<QPDFObjGen>& forms)
      : out_(out), resources_(resources), gs_(start), forms_(forms) {}

  void read(std::string_view data) {
    Tokens(data).each([&](std::string_view o, std::vector<Operand>& operands) {
      operands_ = &operands;
      op(o);
    });
  }

  // Small filled squares seen so far: dark ones and paper-coloured ones, paired afterwards.
  std::vector<Rect> darkSquares, paperSquares;
  // Small dark filled shapes that are not rectangles: the bevelled sides of a drawn box.
  std::vector<Rect> framePieces;

 private:
  std::vector<Operand>& operands() { return *operands_; }
  double num(size_t i) {
    if (i >= operands().size() || operands()[i].type != Operand::Type::Number) return 0;
    return operands()[i].number;
  }
  bool numbers(size_t n) {
    if (operands().size() < n) return false;
    for (size_t i = operands().size() - n; i < operands().size(); ++i)
      if (operands()[i].type != Operand::Type::Number) return false;
    return true;
  }
  std::vector<double> allNumbers() {
    std::vector<double> v;
    for (auto& o : operands())
      if (o.type == Operand::Type::Number) v.push_back(o.number);
    return v;
  }
  bool nameFirst() { return !operands().empty() && operands()[0].type == Operand::Type::Name; }

  void op(std::string_view o) {
    if (o.empty()) return;
    switch (o[0]) {
      case 'q':
        if (o == "q") stack_.push_back(gs_);
        return;
      case 'Q':
        if (o == "Q" && !stack_.empty()) {
          gs_ = stack_.back();
          stack_.pop_back();
        }
        return;
      default:
        break;
    }
    if (o == "cm" && numbers(6)) {
      Matrix m{num(0), num(1), num(2), num(3), num(4), num(5)};
      gs_.ctm = m.then(gs_.ctm);
    } else if (o == "w" && numbers(1)) {
      gs_.lineWidth = num(0);
    } else if (o == "d") {
      gs_.dashed = !operands().empty() && operands()[0].type == Operand::Type::Array && operands()[0].items > 0;
    } else if (o == "gs") {
      extGState();
    } else if (o == "m" && numbers(2)) {
      moveTo(gs_.ctm.apply(num(0), num(1)));
    } else if (o == "l" && numbers(2)) {
      lineTo(gs_.ctm.apply(num(0), num(1)), false);
    } else if ((o == "c" && numbers(6)) || ((o == "v" || o == "y") && numbers(4))) {
      size_t n = o == "c" ? 6 : 4;
      for (size_t i = 0; i + 2 < n; i += 2) current().extend(gs_.ctm.apply(num(i), num(i + 1)));
      lineTo(gs_.ctm.apply(num(n - 2), num(n - 1)), true);
    } else if (o == "h") {
      closePath();
    } else if (o == "re" && numbers(4)) {
      rect(num(0), num(1), num(2), num(3));
    } else if (o == "S" || o == "s") {
      if (o == "s") closePath();
      paint(true, false);
    } else if (o == "f" || o == "F" || o == "f*") {
      paint(false, true);
    } else if (o == "B" || o == "B*" || o == "b" || o == "b*") {
      if (o[0] == 'b') closePath();
      paint(true, true);
    } else if (o == "n") {
      path_.clear();
    } else if (o == "G" || o == "g" || o == "RG" || o == "rg" || o == "K" || o == "k") {
      Paint p{grayOf(allNumbers()), ColourModel::Components};
      (std::isupper(static_cast<unsigned char>(o[0])) ? gs_.stroke : gs_.fill) = p;
    } else if (o == "CS" || o == "cs") {
      Paint& p = o == "CS" ? gs_.stroke : gs_.fill;
      p = Paint{0, colourModel()};
      if (p.model == ColourModel::Tint) inkShades(p);
    } else if (o == "SC" || o == "SCN" || o == "sc" || o == "scn") {
      Paint& p = o[0] == 'S' ? gs_.stroke : gs_.fill;
      auto v = allNumbers();
      if (p.model == ColourModel::Tint && !v.empty()) {
        double t = std::clamp(*std::max_element(v.begin(), v.end()), 0.0, 1.0);
        p.gray = std::clamp(p.noInk + std::pow(t, p.curve) * (p.fullInk - p.noInk), 0.0, 1.0);
      } else if (p.model == ColourModel::Components && !v.empty()) {
        p.gray = grayOf(v);
      } else {
        p.gray = 0.5;
      }
    } else if (o == "Do" && nameFirst()) {
      drawXObject(operands()[0].name);
    }
  }

  ColourModel colourModel() {
    if (!nameFirst()) return ColourModel::Unknown;
    const std::string& name = operands()[0].name;
    if (name == "/DeviceGray" || name == "/DeviceRGB" || name == "/DeviceCMYK") return ColourModel::Components;
    if (name == "/Pattern") return ColourModel::Unknown;
    auto spaces = resources_.isDictionary() ? resources_.getKey("/ColorSpace") : QPDFObjectHandle::newNull();
    auto cs = spaces.isDictionary() ? spaces.getKey(name) : QPDFObjectHandle::newNull();
    if (cs.isName()) return ColourModel::Components;
    if (!cs.isArray() || cs.getArrayNItems() == 0 || !cs.getArrayItem(0).isName()) return ColourModel::Unknown;
    std::string family = cs.getArrayItem(0).getName();
    if (family == "/Separation" || family == "/DeviceN") return ColourModel::Tint;
    if (family == "/ICCBased" || family == "/CalGray" || family == "/CalRGB") return ColourModel::Components;
    return ColourModel::Unknown;
  }

  // The grays of a separation's ink from its alternate colour space and an exponential tint
  // function (the form spot colours are given in); other inks keep full ink black.
  void inkShades(Paint& p) {
    auto spaces = resources_.isDictionary() ? resources_.getKey("/ColorSpace") : QPDFObjectHandle::newNull();
    auto cs = spaces.isDictionary() ? spaces.getKey(operands()[0].name) : QPDFObjectHandle::newNull();
    if (!cs.isArray() || cs.getArrayNItems() != 4 || cs.getArrayItem(0).getName() != "/Separation") return;
    auto alt = cs.getArrayItem(2);
    if (alt.isArray() && alt.getArrayNItems() > 0) alt = alt.getArrayItem(0);
    if (!alt.isName()) return;
    auto fn = cs.getArrayItem(3);
    auto dict = fn.isStream() ? fn.getDict() : fn;
    if (!dict.isDictionary() || !dict.getKey("/FunctionType").isInteger() ||
        dict.getKey("/FunctionType").getIntValue() != 2)
      return;
    auto numbers = [](QPDFObjectHandle a, std::vector<double> fallback) {
      if (!a.isArray()) return fallback;
      std::vector<double> out;
      for (int i = 0; i < a.getArrayNItems(); ++i) {
        double v = 0;
        if (!a.getArrayItem(i).getValueAsNumber(v)) return fallback;
        out.push_back(v);
      }
      return out;
    };
    std::vector<double> c0 = numbers(dict.getKey("/C0"), {0}), c1 = numbers(dict.getKey("/C1"), {1});
    const std::string& space = alt.getName();
    auto gray = [&](const std::vector<double>& c) -> double {
      if (space == "/Lab") return c.empty() ? -1 : std::clamp(c[0] / 100, 0.0, 1.0);
      if (space == "/DeviceGray" || space == "/DeviceRGB" || space == "/DeviceCMYK" || space == "/CalGray" ||
          space == "/CalRGB")
        return c.size() == 1 || c.size() == 3 || c.size() == 4 ? grayOf(c) : -1;
      return -1;
    };
    double g0 = gray(c0), g1 = gray(c1), n = 1;
    if (g0 < 0 || g1 < 0 || c0.size() != c1.size()) return;
    if (!dict.getKey("/N").getValueAsNumber(n) || n <= 0) n = 1;
    p.noInk = g0;
    p.fullInk = g1;
    p.curve = n;
  }

  void extGState() {
    if (!nameFirst() || !resources_.isDictionary()) return;
    auto states = resources_.getKey("/ExtGState");
    if (!states.isDictionary()) return;
    auto st = states.getKey(operands()[0].name);
    if (!st.isDictionary()) return;
    auto lw = st.getKey("/LW");
    if (lw.isNumber()) gs_.lineWidth = lw.getNumericValue();
    auto dash = st.getKey("/D");
    if (dash.isArray() && dash.getArrayNItems() > 0) {
      auto pattern = dash.getArrayItem(0);
      gs_.dashed = pattern.isArray() && pattern.getArrayNItems() > 0;
    }
  }

  Subpath& current() {
    if (path_.empty()) path_.emplace_back();
    return path_.back();
  }
  void moveTo(Point p) {
    if (!path_.empty() && path_.back().edges.empty()) path_.pop_back();
    path_.emplace_back();
    auto& s = path_.back();
    s.start = s.current = p;
    s.extend(p);
  }
  void lineTo(Point p, bool curve) {
    if (path_.empty()) moveTo(p);
    auto& s = path_.back();
    s.edges.push_back({s.current, p, curve});
    s.hasCurve = s.hasCurve || curve;
    s.current = p;
    s.extend(p);
  }
  void closePath() {
    if (path_.empty()) return;
    auto& s = path_.back();
    if (std::fabs(s.current.x - s.start.x) > 1e-9 || std::fabs(s.current.y - s.start.y) > 1e-9)
      s.edges.push_back({s.current, s.start, false});
    s.current = s.start;
    s.closed = true;
  }
  void rect(double x, double y, double w, double h) {
    moveTo(gs_.ctm.apply(x, y));
    lineTo(gs_.ctm.apply(x + w, y), false);
    lineTo(gs_.ctm.apply(x + w, y + h), false);
    lineTo(gs_.ctm.apply(x, y + h), false);
    closePath();
    // Only a map without skew, turned by right angles at most, keeps a rectangle one.
    path_.back().fromRect = (std::fabs(gs_.ctm.b) < 1e-9 && std::fabs(gs_.ctm.c) < 1e-9) ||
                            (std::fabs(gs_.ctm.a) < 1e-9 && std::fabs(gs_.ctm.d) < 1e-9);
  }

  void addEdge(const Edge& e, double thickness, bool dashed, double gray) {
    double dx = e.p1.x - e.p0.x, dy = e.p1.y - e.p0.y;
    if (std::fabs(dy) <= kAxisSlack && std::fabs(dx) >= 2) {
      out_.Horizontal.push_back(
          {std::min(e.p0.x, e.p1.x), std::max(e.p0.x, e.p1.x), (e.p0.y + e.p1.y) / 2, thickness, dashed, false, gray});
    } else if (std::fabs(dx) <= kAxisSlack && std::fabs(dy) >= 2) {
      out_.Vertical.push_back(
          {std::min(e.p0.y, e.p1.y), std::max(e.p0.y, e.p1.y), (e.p0.x + e.p1.x) / 2, thickness, dashed, false, gray});
    }
  }

  // Whether rectangle k of the path lies inside another of its rectangles: filled, it is a hole
  // (a frame drawn as two rectangles), not more paint.
  bool hole(size_t k) const {
    const Subpath& s = path_[k];
    for (size_t j = 0; j < path_.size(); ++j) {
      const Subpath& o = path_[j];
      if (j == k || !(isAxisRectangle(o) || o.closed) || o.width() <= s.width() || o.height() <= s.height()) continue;
      if (s.minX >= o.minX && s.maxX <= o.maxX && s.minY >= o.minY && s.maxY <= o.maxY) return true;
    }
    return false;
  }

  void paint(bool stroke, bool fill) {
    std::vector<size_t> holes;
    size_t before = out_.Fills.size();
    for (size_t k = 0; k < path_.size(); ++k) {
      auto& s = path_[k];
      if (s.edges.empty()) continue;
      if (fill && path_.size() > 1 && isAxisRectangle(s) && hole(k)) {
        holes.push_back(k);
        continue;
      }
      bool closedShape =
          s.closed || (std::fabs(s.current.x - s.start.x) <= 0.5 && std::fabs(s.current.y - s.start.y) <= 0.5);
      bool rectangle = isAxisRectangle(s);
      Rect box{s.minX, s.minY, s.maxX, s.maxY};
      if (stroke && gs_.stroke.gray < kPaper) {
        double thickness = gs_.lineWidth * gs_.ctm.scale();
        if (closedShape && MarkSized(s.width(), s.height()) && (rectangle || s.hasCurve)) {
          out_.Marks.push_back({box, !rectangle, gs_.stroke.gray});
        } else {
          for (const auto& e : s.edges)
            if (!e.curve) addEdge(e, thickness, gs_.dashed, gs_.stroke.gray);
        }
      }
      if (fill && !rectangle && gs_.fill.gray < kPaper && s.width() <= kMarkMax + 1 && s.height() <= kMarkMax + 1)
        framePieces.push_back(box);
      if (fill && rectangle) {
        bool paper = gs_.fill.gray >= kPaper;
        if (s.height() <= kThinFill && s.width() >= 2) {
          if (!paper)
            out_.Horizontal.push_back({s.minX, s.maxX, (s.minY + s.maxY) / 2, s.height(), false, false, gs_.fill.gray});
        } else if (s.width() <= kThinFill && s.height() >= 2) {
          if (!paper)
            out_.Vertical.push_back({s.minY, s.maxY, (s.minX + s.maxX) / 2, s.width(), false, false, gs_.fill.gray});
        } else if (MarkSized(s.width(), s.height())) {
          (paper ? paperSquares : darkSquares).push_back(box);
        } else {
          // A tinted area: its edges part it from the paper around it. Paper painted over a
          // tint makes a place white again, so both are kept in their order.
          // Paper over a tint shows its edges as well: white boxes on a shaded form.
          // A white box shows its edges only as dark as what it is painted on.
          double under = grayUnder(box);
          if (!paper || under < kPaper || (s.width() < kPaperBoxMax && s.height() < kPaperBoxMax))
            for (const auto& e : s.edges) addEdge(e, 0, false, paper ? under : std::min(gs_.fill.gray, under));
          out_.Fills.push_back({box, !paper, gs_.fill.gray});
        }
      }
    }
    // The paper showing through a frame, painted after the frame; its edges are the frame's inside.
    for (size_t k : holes) {
      const Subpath& s = path_[k];
      Rect box{s.minX, s.minY, s.maxX, s.maxY};
      for (const auto& e : s.edges) addEdge(e, 0, false, gs_.fill.gray);
      // What shows through is what lay there before the frame: the paper, or a tint.
      double under = grayUnder(box, before);
      out_.Fills.push_back({box, under < kPaper, under});
    }
    path_.clear();
  }

  // The gray of the last fill painted under the middle of box; the paper's white when none is.
  double grayUnder(const Rect& box, size_t painted = SIZE_MAX) const {
    double cx = (box.X0 + box.X1) / 2, cy = (box.Y0 + box.Y1) / 2;
    auto end =
        out_.Fills.rbegin() + static_cast<std::ptrdiff_t>(out_.Fills.size() - std::min(painted, out_.Fills.size()));
    for (auto f = end; f != out_.Fills.rend(); ++f)
      if (cx >= f->Box.X0 && cx <= f->Box.X1 && cy >= f->Box.Y0 && cy <= f->Box.Y1) return f->Gray;
    return 1;
  }

  void drawXObject(const std::string& name) {
    if (!resources_.isDictionary()) return;
    auto xobjects = resources_.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    auto x = xobjects.getKey(name);
    if (!x.isStream()) return;
    if (x.isImage()) {
      // A picture of a check square or circle, drawn where the unit square lands.
      Point corners[4] = {gs_.ctm.apply(0, 0), gs_.ctm.apply(1, 0), gs_.ctm.apply(0, 1), gs_.ctm.apply(1, 1)};
      Rect box{1e300, 1e300, -1e300, -1e300};
      for (const Point& c : corners)
        box = {std::min(box.X0, c.x), std::min(box.Y0, c.y), std::max(box.X1, c.x), std::max(box.Y1, c.y)};
      if (MarkSized(box.Width(), box.Height())) out_.Marks.push_back({box, false});
      return;
    }
    if (!x.isFormXObject()) return;
    QPDFObjGen og = x.getObjGen();
    if (static_cast<int>(forms_.size()) >= kMaxFormDepth) return;
    if (og.isIndirect() && std::find(forms_.begin(), forms_.end(), og) != forms_.end()) return;
    auto dict = x.getDict();
    GraphicsState inner = gs_;
    auto matrix = dict.getKey("/Matrix");
    if (matrix.isArray() && matrix.getArrayNItems() == 6) {
      double m[6];
      for (int i = 0; i < 6; ++i) {
        auto item = matrix.getArrayItem(i);
        m[i] = item.isNumber() ? item.getNumericValue() : (i == 0 || i == 3 ? 1 : 0);
      }
      inner.ctm = Matrix{m[0], m[1], m[2], m[3], m[4], m[5]}.then(gs_.ctm);
    }
    auto res = dict.getKey("/Resources");
    forms_.push_back(og);
    Reader nested(out_, res.isDictionary() ? res : resources_, inner, forms_);
    auto data = x.getStreamData(qpdf_dl_generalized);
    nested.read(std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()));
    forms_.pop_back();
    darkSquares.insert(darkSquares.end(), nested.darkSquares.begin(), nested.darkSquares.end());
    paperSquares.insert(paperSquares.end(), nested.paperSquares.begin(), nested.paperSquares.end());
    framePieces.insert(framePieces.end(), nested.framePieces.begin(), nested.framePieces.end());
  }

  Drawing& out_;
  QPDFObjectHandle resources_;
  GraphicsState gs_;
  std::vector<GraphicsState> stack_;
  std::vector<Operand>* operands_ = nullptr;
  std::vector<Subpath> path_;
  std::vector<QPDFObjGen>& forms_;
};

}  // namespace

Drawing ReadDrawing(QPDFPageObjectHelper page, const Transform& base) {
  Drawing out;
  std::vector<QPDFObjGen> forms;
  auto resources = page.getAttribute("/Resources", false);
  GraphicsState start;
  start.ctm = {base.A, base.B, base.C, base.D, base.E, base.F};
  Reader reader(out, resources, start, forms);
  std::string contents;
  Pl_String sink("page contents", nullptr, contents);
  page.pipeContents(&sink);
  reader.read(contents);
  // A check square drawn as a dark square with a paper-coloured one inside it.
  for (const auto& d : reader.darkSquares) {
    for (const auto& p : reader.paperSquares) {
      double inset = std::min({p.X0 - d.X0, p.Y0 - d.Y0, d.X1 - p.X1, d.Y1 - p.Y1});
      if (inset >= 0.1 && inset <= 3) {
        out.Marks.push_back({d, false});
        break;
      }
    }
  }
  // A paper-coloured square framed by dark pieces drawn over its sides.
  for (const auto& p : reader.paperSquares) {
    int sides = 0;
    for (const auto& f : reader.framePieces)
      if (f.X0 >= p.X0 - 1.5 && f.X1 <= p.X1 + 1.5 && f.Y0 >= p.Y0 - 1.5 && f.Y1 <= p.Y1 + 1.5) ++sides;
    if (sides >= 2) out.Marks.push_back({p, false});
  }
  return out;
}

}  // namespace pagefields
