// What a page draws, reduced to what marks a place for a person: straight horizontal and
// vertical strokes, small closed squares and circles, and filled areas. PDF user space.
#pragma once

#include <qpdf/QPDFPageObjectHelper.hh>
#include <vector>

#include "pagefields/pagefields.h"

namespace pagefields {

// A horizontal stroke from A0 to A1 (x) at At (y), or a vertical one from A0 to A1 (y) at At (x).
struct Segment {
  double A0 = 0, A1 = 0, At = 0;
  double Thickness = 0;
  bool Dashed = false;
  // Typed with the keyboard (an underscore run or dot leader in the words), not drawn.
  bool Typed = false;
  // How dark it shows against what lies around it: 0 black .. 1 the paper's own white. The edge
  // of a fill shows as dark as the fill, the edge of a white box on a tint as dark as the tint.
  double Gray = 0;
};

// A small closed shape drawn on its own: a check square or circle.
struct Mark {
  Rect Box;
  bool Round = false;
  double Gray = 0;  // of its outline
};

struct Fill {
  Rect Box;
  bool Tinted = false;
  double Gray = 1;
};

struct Drawing {
  std::vector<Segment> Horizontal;
  std::vector<Segment> Vertical;
  std::vector<Mark> Marks;
  // Filled rectangles in the order painted, tinted (any colour but the paper's) or not: forms
  // shade what is not to be written on.
  std::vector<Fill> Fills;
};

// An affine map [A B C D E F]: x' = A x + C y + E, y' = B x + D y + F.
struct Transform {
  double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;
};

// Reads the page's content streams (and the form XObjects they draw) with their graphics state,
// in the space `base` maps user space to.
Drawing ReadDrawing(QPDFPageObjectHelper page, const Transform& base = {});

// The bounds of a closed shape that reads as a check square or circle.
inline constexpr double kMarkMin = 4.5;
inline constexpr double kMarkMax = 16.5;

// Marking lighter than this does not print as a line a person reads as a place to write: the
// hairline guides of a layout, a white box on a pale tint.
inline constexpr double kDarkest = 0.55;

// Whether a shape of this size reads as a check square or circle: small and about as wide as tall.
inline bool MarkSized(double width, double height) {
  if (width < kMarkMin || height < kMarkMin || width > kMarkMax || height > kMarkMax) return false;
  double ratio = width / height;
  return ratio >= 0.75 && ratio <= 1.33;
}

}  // namespace pagefields
