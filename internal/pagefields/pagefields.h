// Fields found on the page itself: the places a printed form leaves for a person to write or
// tick (ruled and typed fill-in lines, empty boxes and table cells, combs, check squares and
// circles), read from the page's drawing and its words, for PDFs that carry no form fields.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// Declared only: this header is read by packages built without qpdf's headers (the fuzz targets).
class QPDF;
class QPDFPageObjectHelper;

namespace pagefields {

// One word of the page's text layer as pdftotext reports it: page coordinates from the top-left
// corner of the page's media box, y growing downward.
struct Word {
  std::string Text;
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
};

// The words of one page, in the tool's order.
struct PageWords {
  std::vector<Word> Words;
};

// A rectangle in PDF user space (y upward): X0 < X1, Y0 < Y1.
struct Rect {
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;

  double Width() const { return X1 - X0; }
  double Height() const { return Y1 - Y0; }
  bool operator==(const Rect&) const = default;
};

enum class Kind { Text, CheckBox, Radio, Signature };

// The text of a kind as the fields list names it: "text", "checkbox", "radio", "signature".
const char* KindName(Kind kind);

// One found field. A radio group holds one rectangle per option in Options and their union in
// Box; every other field has Box alone.
struct Field {
  Kind FieldKind = Kind::Text;
  int Page = 0;  // from 1
  Rect Box;
  bool Multiline = false;
  bool Comb = false;
  int MaxLen = 0;  // the cells of a comb; 0 for no limit
  std::vector<Rect> Options;

  bool operator==(const Field&) const = default;
};

// The fields of one page in reading order (top to bottom, then left to right). Reads the page's
// content streams and the form XObjects they draw; throws what qpdf throws on a damaged stream.
std::vector<Field> DetectPageFields(QPDFPageObjectHelper page, int pageNumber, const PageWords& words);

// The fields of every page of a document that has no widget annotation of its own (pages[i]
// holds the words of page i + 1; missing entries read as pages without text), in page order.
base::Result<std::vector<Field>> DetectFields(QPDF& pdf, const std::vector<PageWords>& pages);

// The same for the PDF file at pdfPath.
base::Result<std::vector<Field>> DetectFileFields(const std::string& pdfPath, const std::vector<PageWords>& pages);

// The media box of every page of the PDF file at pdfPath, in page order: the corner that page
// positions are told from in the printed form's own terms.
base::Result<std::vector<Rect>> FileMediaBoxes(const std::string& pdfPath);

}  // namespace pagefields
