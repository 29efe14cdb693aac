// Fields found on the page itself: what a printed form draws and prints for a person to fill in.
#include "pagefields/pagefields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "pdfcontent/pdfcontent.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace pagefields {
namespace {

using testutil::PDFFixture;

// One expected field: its kind and rectangle (within a point and a half), and for combs and
// radio groups their cells and options.
struct Want {
  // Compared for equality, unlike the box, which has a tolerance.
  Kind kind;
  // Corners in user space, in the order left, foot, right, top. For a shape drawn with `re`, add
  // its width and height to get the last two.
  Rect box;
  // 0 means the field is no comb. The table test also derives the expected Comb flag from this
  // value, so a comb case must give its number of cells here.
  int maxLen = 0;
  // Only the number of options is compared, not their labels.
  size_t options = 0;
  bool multiline = false;
};

// One drawing and the places it must yield. The places are matched by index, so `want` has to
// follow the order in which the detector reports them; an empty `want` says the page must yield
// nothing.
struct Case {
  const char* what;
  std::function<void(PDFFixture&, int)> draw;
  std::vector<Want> want;
};

// A circle of radius r around (x, y) drawn with four Bézier curves.
std::string circle(double x, double y, double r) {
  // The usual control point distance for a quarter circle, 4/3 * (sqrt(2) - 1) of the radius; for
  // r = 5 it is about 2.76.
  double k = 0.5523 * r;
  // Starts at the rightmost point and goes round counterclockwise through top, left and bottom,
  // ending where it began, so no closing operator is needed. The final S strokes each circle as a
  // path of its own.
  return fmt::format("{} {} m {} {} {} {} {} {} c {} {} {} {} {} {} c {} {} {} {} {} {} c {} {} {} {} {} {} c S", x + r,
                     y, x + r, y + k, x + k, y + r, x, y + r, x - k, y + r, x - r, y + k, x - r, y, x - r, y - k, x - k,
                     y - r, x, y - r, x + k, y - r, x + r, y - k, x + r, y);
}

// Helvetica 12: the widths the underscore case measures by.
constexpr double kNarrow = 0.278 * 12, kUnderscore = 0.556 * 12;
// "I, " before the run.
constexpr double kRunStart = 72 + 3 * kNarrow;

// Read by two tests: one draws each case on a page of its own and checks its fields, the other
// draws all of them on one page. A `draw` must therefore also run on a page that already holds
// other drawings and resources.
const Case kCases[] = {
    {"a ruled line beside its label: the place over the line",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 702, "Name:");
       // Nothing marks the top of this place. The expected 722 is 22 points over the rule, the
       // same height that is expected of a signature line and of a comb made of ticks.
       pdf.AddDrawing(p, "0.5 w 120 700 m 300 700 l S");
     },
     {{Kind::Text, {120, 700, 300, 722}}}},
    {"a media box reaching past the crop box: words and drawing meet in user space",
     [](PDFFixture& pdf, int p) {
       // With the media box starting at -34, measuring words from its corner but lines from the
       // origin would set them 34 points apart, and the label would no longer stand beside its
       // line.
       pdf.Page(p).replaceKey("/MediaBox", PDFFixture::RectObject({-34, -34, 646, 826}));
       pdf.Page(p).replaceKey("/CropBox", PDFFixture::RectObject({0, 0, 612, 792}));
       pdf.AddText(p, 72, 702, "Name:");
       // The second rule has no label and stands 20 points under the first, so its place stops at
       // that rule, at 700, instead of rising the full 22 points.
       pdf.AddDrawing(p, "0.5 w 120 700 m 300 700 l S 72 680 m 300 680 l S");
     },
     {{Kind::Text, {120, 700, 300, 722}}, {Kind::Text, {72, 680, 300, 700}}}},
    {"a page turned by /Rotate: read as shown, placed in user space",
     [](PDFFixture& pdf, int p) {
       // Together with the matrix below, this makes the label and its line read upright on the
       // shown page while their stored coordinates run sideways.
       pdf.Page(p).replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
       // Drawn in the shown page's space: 792 wide, 612 high.
       pdf.AddDrawing(p, "q 0 1 -1 0 612 0 cm");
       // The matrix takes (x, y) to (612 - y, x). The line at y = 400 lands on x = 212 and the 22
       // points above it reach x = 190, while its ends 120 and 300 become the y range; hence the
       // expected 190, 120, 212, 300.
       pdf.AddText(p, 72, 402, "Name:");
       // The Q here closes the q of the first drawing, so the label printed between the two is
       // turned as well. The three calls have to stay in this order.
       pdf.AddDrawing(p, "0.5 w 120 400 m 300 400 l S Q");
     },
     {{Kind::Text, {190, 120, 212, 300}}}},
    {"a box: its inside",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 703, "City");
       pdf.AddDrawing(p, "0.5 w 120 698 200 20 re S");
     },
     {{Kind::Text, {120, 698, 320, 718}}}},
    {"a box too low for two lines: one line on its foot",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 709, "Amount");
       // The box is 28 points high, but the expected place keeps only the lower 22, from 700 to
       // 722, and is not multiline.
       pdf.AddDrawing(p, "0.5 w 120 700 120 28 re S");
     },
     {{Kind::Text, {120, 700, 240, 722}}}},
    {"a tall box takes several lines",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 606, "Remarks");
       // At 100 points high, the box is expected whole and multiline, where the 28 point box of
       // the case before gives a single line.
       pdf.AddDrawing(p, "0.5 w 72 500 300 100 re S");
     },
     {{Kind::Text, {72, 500, 372, 600}, 0, 0, true}}},
    {"lined paper: one place for several lines",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 526, "Remarks");
       // Three rules at 460, 480 and 500 part the box into four rows of 20 points. They must come
       // back as one field from 440 to 520 and not as four.
       pdf.AddDrawing(p, "0.5 w 72 440 328 80 re S 72 460 m 400 460 l 72 480 m 400 480 l 72 500 m 400 500 l S");
     },
     {{Kind::Text, {72, 440, 400, 520}, 0, 0, true}}},
    {"lined paper under its caption in a section, the lines not quite evenly spaced: one place",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 514, "Describe what happened", 8);
       // The four lower lines are 20, 20 and 17 points apart. The rule at 560 closes the section
       // at the top, but the caption stands under it, so the place ends just below the caption's
       // baseline at 514.
       pdf.AddDrawing(p,
                      "0.5 w 72 560 m 400 560 l 72 500 m 400 500 l 72 480 m 400 480 l 72 460 m 400 460 l "
                      "72 443 m 400 443 l S");
     },
     {{Kind::Text, {72, 443, 400, 511.8}, 0, 0, true}}},
    {"lined paper whose lines start a fraction of a point apart: one place",
     [](PDFFixture& pdf, int p) {
       // The left ends differ by at most 0.3 points. The place spans from the lowest rule, 460, to
       // the highest, 520.
       pdf.AddDrawing(p, "0.5 w 72.3 520 m 400 520 l 72 500 m 400 500 l 72.2 480 m 400 480 l 72 460 m 400 460 l S");
     },
     {{Kind::Text, {72, 460, 400, 520}, 0, 0, true}}},
    {"stacked lines each with its own label stay fields of their own",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 501, "Street");
       pdf.AddText(p, 72, 481, "City");
       pdf.AddText(p, 72, 461, "Phone");
       // Each label sits one point over its own rule, at 460, 480 and 500. The rule at 520 has no
       // label and only bounds the first place from above, so four rules give three fields.
       pdf.AddDrawing(p, "0.5 w 130 460 m 400 460 l 130 480 m 400 480 l 130 500 m 400 500 l 130 520 m 400 520 l S");
     },
     {{Kind::Text, {130, 500, 400, 520}}, {Kind::Text, {130, 480, 400, 500}}, {Kind::Text, {130, 460, 400, 480}}}},
    {"a comb: one field of six cells",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 703, "Code");
       // Five dividers 15 points apart cut the 90 point box into six cells, which gives the
       // expected length of 6.
       pdf.AddDrawing(p,
                      "0.5 w 120 698 90 20 re S 135 698 m 135 718 l 150 698 m 150 718 l 165 698 m 165 718 l "
                      "180 698 m 180 718 l 195 698 m 195 718 l S");
     },
     {{Kind::Text, {120, 698, 210, 718}, 6}}},
    {"a comb drawn as a line parted by ticks",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 302, "Le");
       std::string ops = "0.5 w 100 300 m 190 300 l";
       // The loop includes both ends, 100 and 190, so it draws seven ticks around six cells of 15
       // points. The ticks are only 6 points high, yet the place is expected to rise 22 points
       // over the line.
       for (int x = 100; x <= 190; x += 15) ops += fmt::format(" {} 300 m {} 306 l", x, x);
       pdf.AddDrawing(p, ops + " S");
     },
     {{Kind::Text, {100, 300, 190, 322}, 6}}},
    {"a grid with a caption row: the empty cells under the captions, not the captions' cells",
     [](PDFFixture& pdf, int p) {
       // Three horizontal and four vertical rules make two rows of three cells. The captions fill
       // the row from 700 to 720, which leaves the three cells from 680 to 700.
       pdf.AddDrawing(p,
                      "0.5 w 72 720 m 432 720 l 72 700 m 432 700 l 72 680 m 432 680 l "
                      "72 680 m 72 720 l 192 680 m 192 720 l 312 680 m 312 720 l 432 680 m 432 720 l S");
       pdf.AddText(p, 76, 707, "Name", 10);
       pdf.AddText(p, 196, 707, "Date", 10);
       pdf.AddText(p, 316, 707, "Amount", 10);
     },
     {{Kind::Text, {72, 680, 192, 700}}, {Kind::Text, {192, 680, 312, 700}}, {Kind::Text, {312, 680, 432, 700}}}},
    {"check squares drawn as paths, each with its option",
     [](PDFFixture& pdf, int p) {
       // The two squares have separate labels but no shared question over them; two check boxes
       // are expected, not one group.
       pdf.AddDrawing(p, "0.5 w 72 600 10 10 re S 130 600 10 10 re S");
       pdf.AddText(p, 86, 601, "Yes");
       pdf.AddText(p, 144, 601, "No");
     },
     {{Kind::CheckBox, {72, 600, 82, 610}}, {Kind::CheckBox, {130, 600, 140, 610}}}},
    {"a check square framed as a dark square with a white one inside",
     [](PDFFixture& pdf, int p) {
       // Nothing is stroked: the white square, inset by one point, leaves a dark rim of the larger
       // one. The expected box is the outer square. The closing 0 g sets the fill colour, which
       // also paints text, back to black.
       pdf.AddDrawing(p, "0 g 72 600 10 10 re f 1 g 73 601 8 8 re f 0 g");
       pdf.AddText(p, 86, 601, "I agree");
     },
     {{Kind::CheckBox, {72, 600, 82, 610}}}},
    {"a small picture of a check square",
     [](PDFFixture& pdf, int p) {
       // One pixel of 8 bit gray needs exactly one byte, and a zero byte is black in /DeviceGray.
       auto image = pdf.Doc().newStream(std::string(1, '\0'));
       auto dict = image.getDict();
       dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
       dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
       dict.replaceKey("/Width", QPDFObjectHandle::newInteger(1));
       dict.replaceKey("/Height", QPDFObjectHandle::newInteger(1));
       dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
       dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
       auto xobjects = QPDFObjectHandle::newDictionary();
       xobjects.replaceKey("/Box", image);
       // The key must match the name used by the Do operator below. This sets the page's whole
       // /XObject dictionary, not a single entry.
       pdf.Page(p).getKey("/Resources").replaceKey("/XObject", xobjects);
       // An image fills the unit square, so this matrix alone gives its size and place: 8 by 8
       // points from (72, 600).
       pdf.AddDrawing(p, "q 8 0 0 8 72 600 cm /Box Do Q");
       pdf.AddText(p, 84, 601, "Male");
     },
     {{Kind::CheckBox, {72, 600, 80, 608}}}},
    {"check squares printed as glyphs",
     [](PDFFixture& pdf, int p) {
       // The expected box follows the printed shape and not the text position: it starts 0.4 right
       // of 72 and one point below the baseline at 600.
       pdf.AddSymbols(p, 72, 600, "q");
       pdf.AddText(p, 88, 600, "Yes");
     },
     {{Kind::CheckBox, {72.4, 599, 80.7, 607.3}}}},
    {"circles answering one question: one radio group",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 630, "Are you over 18?");
       // The circles span 72 to 82 and 132 to 142, and the group's rectangle covers both, from 72
       // to 142. The two options are counted in a single field.
       pdf.AddDrawing(p, "0.5 w " + circle(77, 605, 5) + " " + circle(137, 605, 5));
       pdf.AddText(p, 86, 601, "Yes");
       pdf.AddText(p, 146, 601, "No");
     },
     {{Kind::Radio, {72, 600, 142, 610}, 0, 2}}},
    {"an underscore run in prose: the run, not the words around it",
     [](PDFFixture& pdf, int p) { pdf.AddText(p, 72, 700, "I, ____________________, agree to the terms."); },
     {{Kind::Text, {kRunStart, 698, kRunStart + 20 * kUnderscore, 720}}}},
    {"a box drawn by a form XObject, where its matrix puts it",
     [](PDFFixture& pdf, int p) {
       // The box is drawn at the form's own origin; the matrix in the last argument moves it by
       // 120 and 500.
       pdf.AddFormXObject(p, "Box", "0.5 w 0 0 200 20 re S", {0, 0, 200, 20}, {1, 0, 0, 1, 120, 500});
       // No matrix is set here, so the offset can only come from the one stored with the form.
       pdf.AddDrawing(p, "q /Box Do Q");
       pdf.AddText(p, 72, 505, "City");
     },
     {{Kind::Text, {120, 500, 320, 520}}}},
    {"strings with brackets, dictionaries, dash arrays and an inline image do not disturb the drawing",
     [](PDFFixture& pdf, int p) {
       // The drawing below first shows a string with an escaped bracket and an unmatched `<<`,
       // then a dashed rule at 300 that is not expected as a place. The dash pattern is reset
       // before the solid rule at 700, which belongs to this label.
       pdf.AddText(p, 72, 702, "Name:");
       pdf.AddDrawing(p,
                      "BT /F1 1 Tf [(a\\) [b <<) -20 (c)] TJ ET /Span << /ActualText (x) >> BDC EMC "
                      "q 1 0 0 1 400 400 cm BI /W 2 /H 1 /CS /G /BPC 8 ID \x01EI\x02 EI Q "
                      "[3 2] 0 d 0.5 w 72 300 m 300 300 l S [] 0 d 120 700 m 300 700 l S");
     },
     {{Kind::Text, {120, 700, 300, 722}}}},
    {"a line under a signature caption is a signature",
     [](PDFFixture& pdf, int p) {
       pdf.AddDrawing(p, "0.5 w 72 300 m 250 300 l S");
       // The caption stands under the line, not beside it, and must turn the kind from Text into
       // Signature while the height stays 22.
       pdf.AddText(p, 72, 290, "Signature of applicant", 8);
     },
     {{Kind::Signature, {72, 300, 250, 322}}}},
    {"a short rule over notes numbered from its left end sets footnotes apart",
     [](PDFFixture& pdf, int p) {
       // The rule is 78 points long and starts at the same x as the numbered notes under it.
       pdf.AddDrawing(p, "0.5 w 72 100 m 150 100 l S");
       pdf.AddText(p, 72, 90, "1 See the statutes of the club.", 8);
       pdf.AddText(p, 72, 80, "2 Pupils and students pay less.", 8);
     },
     {}},
    {"reading order: rows from the top, left to right",
     [](PDFFixture& pdf, int p) {
       // The rows are drawn bottom first and the right line before the left one, so the expected
       // order cannot come from the order of drawing.
       pdf.AddText(p, 72, 652, "Second:");
       pdf.AddDrawing(p, "0.5 w 130 650 m 300 650 l S");
       pdf.AddText(p, 340, 702, "Right:");
       pdf.AddDrawing(p, "0.5 w 400 700 m 540 700 l S");
       pdf.AddText(p, 72, 702, "Left:");
       pdf.AddDrawing(p, "0.5 w 120 700 m 300 700 l S");
     },
     {{Kind::Text, {120, 700, 300, 722}}, {Kind::Text, {400, 700, 540, 722}}, {Kind::Text, {130, 650, 300, 672}}}},
    {"a rule alone parts sections", [](PDFFixture& pdf, int p) { pdf.AddDrawing(p, "1 w 72 400 m 540 400 l S"); }, {}},
    {"a heavy rule is no line to write on",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 402, "Total");
       // The rule is 4 points thick, against 0.5 in the cases where a labelled rule is a place.
       pdf.AddDrawing(p, "4 w 120 400 m 540 400 l S");
     },
     {}},
    {"a box its printed text fills is no place",
     [](PDFFixture& pdf, int p) {
       // The box is long enough and 15 points high; it is the words inside that rule it out.
       pdf.AddDrawing(p, "0.5 w 72 600 200 15 re S");
       pdf.AddText(p, 75, 604, "Printed in the box");
     },
     {}},
    {"a white strip between double rules is no place",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 706, "Title of the form");
       // The rules are 4 points apart, far less than a line of writing needs.
       pdf.AddDrawing(p, "0.5 w 72 700 m 540 700 l 72 696 m 540 696 l S");
     },
     {}},
    {"a framed strip under a line's height is a gap between rows; a box a line tall is a place",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 702, "Name");
       // Heights of 9 and 11 points bracket the limit: the first box is refused although it has a
       // label, the second is taken without one.
       pdf.AddDrawing(p, "0.5 w 120 700 300 9 re S 120 650 300 11 re S");
     },
     {{Kind::Text, {120, 650, 420, 661}}}},
    {"boxes in a frame headed \"for office use only\" are left blank; the frame's neighbour is not",
     [](PDFFixture& pdf, int p) {
       // The frame spans 300 to 540 and 500 to 620. The two labelled boxes have the same size and
       // height on the page, so only their being inside or outside the frame tells them apart.
       pdf.AddDrawing(p, "0.5 w 300 500 240 120 re S");
       pdf.AddText(p, 310, 606, "For office use only");
       pdf.AddText(p, 310, 583, "Ref");
       pdf.AddDrawing(p, "360 580 160 18 re S");
       pdf.AddText(p, 70, 583, "Town");
       pdf.AddDrawing(p, "110 580 160 18 re S");
     },
     {{Kind::Text, {110, 580, 270, 598}}}},
    {"a frame headed in another language (\"Nur vom Amt auszufüllen\") is left blank too",
     [](PDFFixture& pdf, int p) {
       pdf.AddDrawing(p, "0.5 w 300 500 240 120 re S");
       pdf.AddText(p, 310, 606, "Nur vom Amt auszufüllen");
       pdf.AddText(p, 310, 583, "Az.");
       // The same box as in the English case, here with no neighbour outside the frame, so the
       // page must give nothing.
       pdf.AddDrawing(p, "360 580 160 18 re S");
     },
     {}},
    {"below \"do not write below this line\" nothing is a place, across the page",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 402, "Name");
       // The labelled rule at 400 lies over the dividing line at 380 and stays a place; the
       // divider itself is none.
       pdf.AddDrawing(p, "0.5 w 120 400 m 300 400 l S 72 380 m 540 380 l S");
       pdf.AddText(p, 200, 370, "Do not write below this line");
       pdf.AddText(p, 72, 302, "Received");
       // This rule starts at 150, left of the notice at 200, so the ban has to reach beyond the
       // notice's own width.
       pdf.AddDrawing(p, "150 300 m 300 300 l S");
     },
     {{Kind::Text, {120, 400, 300, 422}}}},
    {"a page drawn with far more lines than any form has is no form",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 702, "Name:");
       std::string ops = "0.5 w 120 700 m 300 700 l";
       // Rows of 40 strokes, each 11 points long with gaps of 2, stacked 3 points apart: 200 rows
       // up to y = 617. The labelled line at 700 stays clear of them and would be a place on its
       // own, as in the first case.
       for (int i = 0; i < 8000; ++i) {
         int x = 20 + (i % 40) * 13, y = 20 + (i / 40) * 3;
         ops += fmt::format(" {} {} m {} {} l", x, y, x + 11, y);
       }
       pdf.AddDrawing(p, ops + " S");
     },
     {}},
    {"a line printed pale (a layout guide) is no place; the same line dark is",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 702, "Name:");
       // Gray runs from 0 for black to 1 for white, so 0.8 is the pale line and 0.3 the dark one.
       // Width, length and label position are the same.
       pdf.AddDrawing(p, "0.5 w 0.8 G 120 700 m 300 700 l S");
       pdf.AddText(p, 72, 652, "City:");
       pdf.AddDrawing(p, "0.5 w 0.3 G 120 650 m 300 650 l S");
     },
     {{Kind::Text, {120, 650, 300, 672}}}},
    {"white boxes on a pale tint show no dark edge; on a dark tint they do",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 703, "Code");
       // No edge is stroked in either half; a box shows only by the contrast of white against the
       // tint, 0.85 above and 0.3 below.
       pdf.AddDrawing(p, "0.85 g 60 690 300 40 re f 1 g 120 698 200 20 re f");
       pdf.AddText(p, 72, 603, "Code");
       pdf.AddDrawing(p, "0.3 g 60 590 300 40 re f 1 g 120 598 200 20 re f");
     },
     {{Kind::Text, {120, 598, 320, 618}}}},
    {"white boxes on a pale spot colour (full ink of a light ink) and inside a rounded frame over it",
     [](PDFFixture& pdf, int p) {
       // With N = 1 the function runs straight from C0 to C1, so a tint of 1 gives Lab 83 4 19, a
       // light colour. Taking a tint of 1 for a dark one would misjudge the background.
       auto fn = QPDFObjectHandle::parse("<< /FunctionType 2 /Domain [0 1] /C0 [100 0 0] /C1 [83 4 19] /N 1 >>");
       auto tan = QPDFObjectHandle::parse("[/Separation /Tan [/Lab << /WhitePoint [0.9642 1 0.8249] >>] null]");
       // The fourth entry of a Separation array is its tint function; the null parsed above only
       // keeps the slot.
       tan.setArrayItem(3, fn);
       auto spaces = QPDFObjectHandle::newDictionary();
       spaces.replaceKey("/Tan", tan);
       pdf.Page(p).getKey("/Resources").replaceKey("/ColorSpace", spaces);
       pdf.AddDrawing(p, "/Tan cs 1 scn 100 590 300 140 re f");
       // A black frame with rounded corners drawn as a filled ring: the tint shows through it.
       pdf.AddDrawing(p,
                      "0 g 101 590.5 m 399 590.5 l 399.5 591 l 399.5 729 l 101 729.5 l 100.5 729 l h "
                      "102 592 296 136 re f");
       pdf.AddText(p, 72, 703, "Name");
       pdf.AddDrawing(p, "1 g 120 698 200 20 re f");
       // The same white box outlined in black is marked in print.
       pdf.AddText(p, 72, 603, "City");
       pdf.AddDrawing(p, "1 g 120 598 200 20 re f 0 G 0.5 w 120 598 200 20 re S 0 g");
     },
     {{Kind::Text, {120, 598, 320, 618}}}},
    {"a white box standing just over a dark line: the place rises from the line to the box's top",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 398, "Flow:");
       // The white box starts 2.4 points over the line and is narrower, 200 to 350. The expected
       // place takes its sides and foot from the line and its top, 397 + 12 = 409, from the box.
       pdf.AddDrawing(p, "0 G 0.36 w 196 394.6 m 358 394.6 l S 1 g 200 397 150 12 re f 0 g");
     },
     {{Kind::Text, {196, 394.6, 358, 409}}}},
    {"a pale check square is no place, a dark one is",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 90, 701, "Yes");
       // Both squares have the same size and a label at the same distance; only the stroke gray
       // differs, 0.75 against 0.
       pdf.AddDrawing(p, "0.5 w 0.75 G 72 700 9 9 re S");
       pdf.AddText(p, 90, 651, "No");
       pdf.AddDrawing(p, "0.5 w 0 G 72 650 9 9 re S");
     },
     {{Kind::CheckBox, {72, 650, 81, 659}}}},
    {"a tinted area is not written on",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 603, "Office use");
       // The tint is painted first and the outline over it, so the box has a visible edge as well
       // as a tinted inside.
       pdf.AddDrawing(p, "0.8 g 140 598 200 20 re f 0 g 0.5 w 140 598 200 20 re S");
     },
     {}},
    {"under words in a table's cell, a strip hardly taller than the words is padding; a cell with room under "
     "its caption is a place",
     [](PDFFixture& pdf, int p) {
       // In both cells the words stand 11 points under the top. That leaves 15 points below the
       // baseline in the cell of 26, and 29 in the cell of 40, where the place ends just under the
       // words.
       pdf.AddDrawing(p, "0.5 w 72 600 228 26 re S 72 500 228 40 re S");
       pdf.AddText(p, 75, 615, "Interest and dividend payments");
       pdf.AddText(p, 75, 529, "Interest and dividend payments");
     },
     {{Kind::Text, {72, 500, 300, 526.6}}}},
    {"words in the middle of a cell are a row's caption (whatever stands in its corner); the same words at its "
     "top caption a place",
     [](PDFFixture& pdf, int p) {
       // The cells are equal, 88 by 60. "Address" stands 27 points over the foot of the first and
       // 50 over the foot of the second, which leaves room there for several lines.
       pdf.AddDrawing(p, "0.5 w 72 600 88 60 re S 72 500 88 60 re S");
       pdf.AddText(p, 90, 627, "Address");
       pdf.AddText(p, 74, 654, "12", 6);  // the item's number in the corner
       pdf.AddText(p, 75, 550, "Address");
     },
     {{Kind::Text, {72, 500, 160, 547.6}, 0, 0, true}}},
    {"a cell holding a check square alone is the square's; with the option's words beside it the rest is a "
     "place",
     [](PDFFixture& pdf, int p) {
       pdf.AddDrawing(p, "0.5 w 72 600 128 20 re S 75 601 10 10 re S");
       // The place starts after the word "Other" and reaches the cell's right edge. Its top is 520
       // and the square's is 511, so it is expected before the square although it stands to the
       // right of it.
       pdf.AddDrawing(p, "0.5 w 72 500 200 20 re S 75 501 10 10 re S");
       pdf.AddText(p, 90, 504, "Other");
     },
     {{Kind::CheckBox, {75, 601, 85, 611}},
      {Kind::Text, {121.5, 500, 272, 520}},
      {Kind::CheckBox, {75, 501, 85, 511}}}},
    {"a heading stacked in a cell at the side of a frame (\"For / office / use / only\") keeps the frame "
     "blank; a box beside the frame is a place",
     [](PDFFixture& pdf, int p) {
       // The rules at 130 and 300 split the frame into three cells. The heading is in the first
       // only, yet the two captioned cells beside it must stay blank too.
       pdf.AddDrawing(p, "0.5 w 72 600 468 80 re S 130 600 m 130 680 l S 300 600 m 300 680 l S");
       // The heading is printed as four separate words 12 points apart, so it is recognised only
       // when they are read together down the cell.
       pdf.AddText(p, 80, 660, "For", 10);
       pdf.AddText(p, 80, 648, "office", 10);
       pdf.AddText(p, 80, 636, "use", 10);
       pdf.AddText(p, 80, 624, "only", 10);
       pdf.AddText(p, 135, 670, "Received", 8);
       pdf.AddText(p, 305, 670, "Reference", 8);
       pdf.AddText(p, 72, 553, "Town");
       pdf.AddDrawing(p, "110 550 160 18 re S");
     },
     {{Kind::Text, {110, 550, 270, 568}}}},
    {"a rule across the page's foot over the form's name is a running foot",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 72, 310, "Keep a copy of this form for your records.", 10);
       // Both rules run across the page, one under a sentence at 300 and one over the form's name
       // at 40, and neither may give a place.
       pdf.AddDrawing(p, "0.5 w 36 300 m 576 300 l S 36 40 m 576 40 l S");
       pdf.AddText(p, 36, 30, "Form 123 (Rev. 1-2020)", 8);
     },
     {}},
    {"a row of cells standing on the page's last rule keeps its places",
     [](PDFFixture& pdf, int p) {
       pdf.AddDrawing(p,
                      "0.5 w 36 40 m 576 40 l S 36 40 m 36 60 l 300 40 m 300 60 l 576 40 m 576 60 l "
                      "36 60 m 576 60 l S");
       // The same foot text under the same rule as in the case before; here the rule is also the
       // floor of two cells, whose places end just under their small captions.
       pdf.AddText(p, 36, 30, "Form 123 (Rev. 1-2020)", 8);
       pdf.AddText(p, 40, 53, "Name", 6);
       pdf.AddText(p, 304, 53, "Date", 6);
     },
     {{Kind::Text, {36, 40, 300, 51.8}}, {Kind::Text, {300, 40, 576, 51.8}}}},
    {"a column of one-line cells running on as one tall blank cell beside rows of places: the stretch is no "
     "place",
     [](PDFFixture& pdf, int p) {
       pdf.AddDrawing(p,
                      "0.5 w 400 628 100 84 re S 400 700 m 500 700 l 400 688 m 500 688 l 400 640 m 500 640 l S "
                      "300 652 80 36 re S 300 676 m 380 676 l 300 664 m 380 664 l S");
       // The right column has rows of 12, 12, 48 and 12 points, and the tall one, 640 to 688,
       // stands beside the three labelled rows from 652 to 688. It is the one cell missing from
       // the expected list.
       pdf.AddText(p, 250, 679, "Line 1", 8);
       pdf.AddText(p, 250, 667, "Line 2", 8);
       pdf.AddText(p, 250, 655, "Line 3", 8);
     },
     {{Kind::Text, {400, 700, 500, 712}},
      {Kind::Text, {400, 688, 500, 700}},
      {Kind::Text, {300, 676, 380, 688}},
      {Kind::Text, {300, 664, 380, 676}},
      {Kind::Text, {300, 652, 380, 664}},
      {Kind::Text, {400, 628, 500, 640}}}},
    {"the same tall cell in its column with no rows beside it is a box to write in",
     [](PDFFixture& pdf, int p) {
       // The same right column without the labelled rows: now the cell of 48 points is expected as
       // a multiline field.
       pdf.AddDrawing(p, "0.5 w 400 628 100 84 re S 400 700 m 500 700 l 400 688 m 500 688 l 400 640 m 500 640 l S");
     },
     {{Kind::Text, {400, 700, 500, 712}},
      {Kind::Text, {400, 688, 500, 700}},
      {Kind::Text, {400, 640, 500, 688}, 0, 0, true},
      {Kind::Text, {400, 628, 500, 640}}}},
    {"a rule far under the line over it with no words near is no place; captioned right over it, it is",
     [](PDFFixture& pdf, int p) {
       pdf.AddDrawing(p, "0.5 w 72 700 m 540 700 l S 72 600 m 300 600 l S 320 600 m 540 600 l S");
       // The caption stands 16 points over the right rule and bounds its place from above. The
       // left rule has the same 100 empty points over it but no words, and gives nothing.
       pdf.AddText(p, 320, 616, "Other insurance (name):", 8);
     },
     {{Kind::Text, {320, 600, 540, 614.2}}}},
    {"the gap between a label on a line and the box standing on it is no place; the box is",
     [](PDFFixture& pdf, int p) {
       // The rule runs from 72 to 200 and the box covers its last 80 points. What remains between
       // the end of the label and x = 120 must not become a second field.
       pdf.AddDrawing(p, "0.5 w 72 600 m 200 600 l S 120 600 80 15 re S");
       pdf.AddText(p, 75, 601, "Rate");
     },
     {{Kind::Text, {120, 600, 200, 615}}}},
    {"a rule across the page's head under the running head holds no place",
     [](PDFFixture& pdf, int p) {
       pdf.AddText(p, 36, 756, "Form 123 (Rev. 1-2020)", 8);
       pdf.AddText(p, 540, 756, "Page 4", 8);
       // The rule lies 4 points under the baseline of the running head, so the words belong above
       // it and not to a place.
       pdf.AddDrawing(p, "0.5 w 36 752 m 576 752 l S");
     },
     {}},
};

// Lists fields for failure messages, one per line. Page, Comb and Multiline are not printed; a
// mismatch in those shows only in the check that failed.
std::string describe(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& f : fields)
    out += fmt::format("  {} [{:.1f} {:.1f} {:.1f} {:.1f}] maxlen {} options {}\n", KindName(f.FieldKind), f.Box.X0,
                       f.Box.Y0, f.Box.X1, f.Box.Y1, f.MaxLen, f.Options.size());
  return out;
}

TEST(DetectPageFields, FindsThePlacesAPrintedFormLeavesForAPerson) {
  testutil::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    PDFFixture pdf;
    // Switched off for pages that are to have no fillable fields; the test that adds a text field
    // leaves it at its default.
    pdf.options.acroForm = false;
    int p = pdf.AddPage();
    c.draw(pdf, p);
    // All cases write to the same path, so a case has to be read before the next one is drawn.
    auto found = pdfcontent::DetectPageFields(pdf.WriteTo(dir.path() / "page.pdf"));
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->size(), c.want.size()) << describe(*found);
    // A different count is already recorded as a failure above; going on would index past the
    // shorter list.
    if (found->size() != c.want.size()) continue;  // the other cases still report
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Matching by index makes this a check of the reading order too.
      const auto& f = (*found)[i];
      const auto& w = c.want[i];
      EXPECT_EQ(f.FieldKind, w.kind) << describe(*found);
      EXPECT_EQ(f.Page, 1);
      // The tolerance absorbs rounding and font measurements: an expected top of 722 accepts 720.5
      // to 723.5.
      EXPECT_NEAR(f.Box.X0, w.box.X0, 1.5) << describe(*found);
      EXPECT_NEAR(f.Box.Y0, w.box.Y0, 1.5) << describe(*found);
      EXPECT_NEAR(f.Box.X1, w.box.X1, 1.5) << describe(*found);
      EXPECT_NEAR(f.Box.Y1, w.box.Y1, 1.5) << describe(*found);
      EXPECT_EQ(f.MaxLen, w.maxLen);
      EXPECT_EQ(f.Comb, w.maxLen > 0);
      EXPECT_EQ(f.Options.size(), w.options);
      EXPECT_EQ(f.Multiline, w.multiline);
    }
  }
}

TEST(DetectPageFields, LeavesPagesWithFieldsOfTheirOwnAlone) {
  testutil::TempDir dir;
  PDFFixture pdf;
  int first = pdf.AddPage();
  pdf.AddText(first, 72, 702, "Name:");
  pdf.AddDrawing(first, "0.5 w 120 700 m 300 700 l S");
  // The first page's rule now has a real field over it, so the detector must add none there. The
  // second page has the same kind of label and rule without a field and must still give its place.
  pdf.AddTextField(first, "name", {120, 700, 300, 716});
  int second = pdf.AddPage();
  pdf.AddText(second, 72, 502, "City:");
  pdf.AddDrawing(second, "0.5 w 120 500 m 300 500 l S");
  auto found = pdfcontent::DetectPageFields(pdf.WriteTo(dir.path() / "mixed.pdf"));
  ASSERT_TRUE(found) << found.error().Message();
  // Must stop the test when it fails, because the lines below read the first element.
  ASSERT_EQ(found->size(), 1u) << describe(*found);
  EXPECT_EQ((*found)[0].Page, 2);
  EXPECT_NEAR((*found)[0].Box.Y0, 500, 0.5);
}

// Instructions printed after a form frame their notes in boxes; without a form page beside them
// the same page is a letter whose box is to be filled.
TEST(DetectPageFields, InstructionPagesOfAPacketHoldNoPlaces) {
  testutil::TempDir dir;
  // Lines of prose (twelve words each, or twenty-four when dense) and boxes beside them.
  auto prose = [](PDFFixture& pdf, int page, int lines, bool dense, int boxes) {
    const std::string words = "These notes tell how to fill in each part of the form";
    // Lines are 14 points apart from 740 down: 25 lines end at 404 and 50 at 54, so both lengths
    // stay on the page.
    for (int line = 0; line < lines; ++line)
      pdf.AddText(page, 72, 740 - 14 * line, dense ? words + " " + words : words, dense ? 7 : 10);
    // The boxes stand in a column from x = 480, 40 points apart; the sixth has its foot at 500.
    for (int i = 0; i < boxes; ++i) pdf.AddDrawing(page, fmt::format("0.5 w 480 {} 80 20 re S", 700 - 40 * i));
  };
  struct {
    const char* what;
    bool withForm;
    int lines;
    bool dense;
    int boxes;
    // Total over all pages. The form page gives 12, so 12 means the notes page added nothing, and
    // 18 means that its six boxes were taken as well.
    size_t want;
  } cases[] = {
      {"a box beside prose, after a form page", true, 25, false, 1, 12},
      {"a box beside prose, alone", false, 25, false, 1, 1},
      {"a table of six boxes in dense prose, after a form page", true, 50, true, 6, 12},
      {"six boxes beside a few notes, after a form page: a form page", true, 25, false, 6, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PDFFixture pdf;
    pdf.options.acroForm = false;
    if (c.withForm) {
      int form = pdf.AddPage();
      // Twelve labelled rules from 700 down to 260, 40 points apart.
      for (int i = 0; i < 12; ++i) {
        pdf.AddText(form, 72, 702 - 40 * i, "Answer:");
        pdf.AddDrawing(form, fmt::format("0.5 w 130 {} m 400 {} l S", 700 - 40 * i, 700 - 40 * i));
      }
    }
    // The page of notes is added last, so it is page 2 after a form page and page 1 when alone.
    prose(pdf, pdf.AddPage(), c.lines, c.dense, c.boxes);
    auto found = pdfcontent::DetectPageFields(pdf.WriteTo(dir.path() / "packet.pdf"));
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->size(), c.want) << describe(*found);
    // The count alone could be right with one place lost on the form and one found in the notes;
    // the page number excludes that.
    if (c.want == 12) {
      for (const auto& f : *found) EXPECT_EQ(f.Page, 1);
    }
  }
}

TEST(DetectPageFields, SameFileSameFields) {
  testutil::TempDir dir;
  PDFFixture pdf;
  pdf.options.acroForm = false;
  int p = pdf.AddPage();
  // Page keys set by one case, such as /Rotate or the boxes, hold for the whole page. The result
  // is therefore not the sum of the cases' places and is compared only with itself.
  for (const auto& c : kCases) c.draw(pdf, p);
  std::string path = pdf.WriteTo(dir.path() / "all.pdf");
  auto a = pdfcontent::DetectPageFields(path);
  auto b = pdfcontent::DetectPageFields(path);
  ASSERT_TRUE(a && b);
  // Two empty results would be equal as well, so the comparison below needs at least one field to
  // mean something.
  EXPECT_FALSE(a->empty());
  // Compares with the fields' own equality, without the tolerance used for the table.
  EXPECT_EQ(*a, *b);
}

// Both a file with the wrong content and a path that does not exist must come back as an error
// value. They share the prefix "reading PDF: ", and the missing file's message goes on with "open
// ".
TEST(DetectFileFields, ReportsAFileThatIsNoPDF) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "bad.pdf", "not a pdf at all");
  auto found = DetectFileFields((dir.path() / "bad.pdf").string(), {});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Message().starts_with("reading PDF: ")) << found.error().Message();
  auto missing = DetectFileFields((dir.path() / "missing.pdf").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("reading PDF: open ")) << missing.error().Message();
}

// A flat copy of a fillable form: its widgets and its AcroForm removed, as a form printed to PDF.
std::string flatCopy(const std::filesystem::path& form, const std::filesystem::path& out) {
  QPDF pdf;
  // QPDF reads objects from the source when they are needed, so `out` must be a different file
  // from `form`.
  pdf.processFile(form.string().c_str());
  // Drops all annotations of the page, links and notes included, not just the widgets.
  for (auto page : pdf.getAllPages()) page.removeKey("/Annots");
  pdf.getRoot().removeKey("/AcroForm");
  QPDFWriter w(pdf, out.string().c_str());
  w.write();
  return out.string();
}

// Every form of the corpus made flat yields places, each on its page and inside it.
TEST(DetectPageFields, FlatCorpusFormsGivePlacesInsideTheirPages) {
  auto forms = testutil::CorpusPDFs();
  if (forms.empty()) GTEST_SKIP() << "no corpus of real forms (VELMAR_CORPUS_DIR)";
  testutil::TempDir dir;
  size_t total = 0;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.filename().string());
    // The copy keeps the form's file name but goes to the temporary directory, so the corpus
    // itself is not changed.
    std::string path = flatCopy(form, dir.path() / form.filename());
    auto found = pdfcontent::DetectPageFields(path);
    ASSERT_TRUE(found) << found.error().Message();
    auto media = FileMediaBoxes(path);
    ASSERT_TRUE(media) << media.error().Message();
    total += found->size();
    for (const auto& f : *found) {
      // Both bounds are asserted before the page number is used as an index; a failure stops the
      // test there.
      ASSERT_GE(f.Page, 1);
      ASSERT_LE(static_cast<size_t>(f.Page), media->size());
      // Pages count from 1 and the media boxes from 0.
      const Rect& m = (*media)[f.Page - 1];
      EXPECT_LT(f.Box.X0, f.Box.X1);
      EXPECT_LT(f.Box.Y0, f.Box.Y1);
      // One point of slack on each side lets a place touch the page's edge despite rounding.
      EXPECT_TRUE(f.Box.X0 >= m.X0 - 1 && f.Box.X1 <= m.X1 + 1 && f.Box.Y0 >= m.Y0 - 1 && f.Box.Y1 <= m.Y1 + 1)
          << describe({f});
    }
  }
  // Summed over the whole corpus: with 10 forms, at least 11 places are needed in total.
  EXPECT_GT(total, forms.size());
}

}  // namespace
}  // namespace pagefields
