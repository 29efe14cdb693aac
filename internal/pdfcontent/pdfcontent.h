// Content extraction: the words of a PDF with positions, laid out as Markdown
// with a placeholder "[F%d]" where each form field sits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pagefields/pagefields.h"
#include "pdfprocessor/pdfprocessor.h"

namespace pdfcontent {

// Limits of the tools this package runs, set once at start (ConfigureTools) before any runs.
struct ToolSettings {
  int PdftotextTimeoutSeconds = 120;
  // Both streams of one pdftotext run together; far beyond the output of any real form.
  int64_t PdftotextMaxOutputBytes = int64_t{256} << 20;
  int PdftoppmTimeoutSeconds = 60;
  // The address space each tool may take (RLIMIT_AS); 0 for no bound.
  int64_t ChildMaxMemoryBytes = int64_t{256} << 20;
};
void ConfigureTools(const ToolSettings& settings);
const ToolSettings& Tools();

// Records of the `pdftotext -bbox-layout` output.
struct Word {
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
  std::string Text;

  bool operator==(const Word&) const = default;
};

struct Line {
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
  std::vector<Word> Words;

  bool operator==(const Line&) const = default;
};

struct Block {
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
  std::vector<Line> Lines;

  bool operator==(const Block&) const = default;
};

struct Flow {
  std::vector<Block> Blocks;

  bool operator==(const Flow&) const = default;
};

struct Page {
  double Width = 0;
  double Height = 0;
  std::vector<Flow> Flows;

  bool operator==(const Page&) const = default;
};

struct PDFDocument {
  std::vector<Page> Pages;
};

// One positioned run of text, a separator (empty Text, Y < 0) or a field item
// (FormField true, Text the placeholder). Page coordinates: origin top-left,
// y downward. After flattening X/XMax/Y/YMax are flattened coordinates while
// OrigX/OrigY keep page coordinates.
struct TextItem {
  std::string Text;
  double X = 0;
  double Y = 0;
  double XMax = 0;
  double YMax = 0;
  double OrigY = 0;
  double FontSize = 0;
  int Page = 0;
  double PageHeight = 0;
  double OrigX = 0;
  bool FormField = false;

  bool IsSeparator() const { return Y < 0; }
};

using ItemLine = std::vector<TextItem>;

struct BlockLines {
  double XMin = 0;
  std::vector<ItemLine> Lines;
};

struct FormFieldPos {
  std::string Name;
  double PosX = 0;
  double PosY = 0;
  double Width = 0;
  double Height = 0;
  int Page = 0;
  std::string Label;
};

// Runs pdftotext and parses its output into pages (numbered from 1 by position).
base::Result<std::vector<Page>> ExtractText(const std::string& pdfPath);

// The whole pipeline: fields, text, layout, Markdown.
base::Result<std::string> ExtractPDFContent(const std::string& pdfPath);

// A document's form fields and its generated Markdown, read at one go: pdftotext
// runs in its child process while the fields are read here. Markdown carries
// exactly the result ExtractPDFContent gives (a field failure included); Fields
// is ExtractFormFields' result, kept even when the text fails.
struct DocumentContent {
  base::Result<std::vector<pdfprocessor::FormFieldInfo>> Fields;
  base::Result<std::string> Markdown;
};
DocumentContent ExtractDocumentContent(const std::string& pdfPath);

// The generated Markdown of a file whose fields were read already (the list
// ExtractFormFields gave for this very file).
base::Result<std::string> ExtractPDFContentWithFields(const std::string& pdfPath,
                                                      const std::vector<pdfprocessor::FormFieldInfo>& fields);

// Lays out pages and fields (PosY already converted to page coordinates).
std::string ToMarkdown(const std::vector<Page>& pages, const std::vector<FormFieldPos>& fields);

// The words of each page as the page-field finder takes them.
std::vector<pagefields::PageWords> PageWordsOf(const std::vector<Page>& pages);
// The fields found on the pages themselves (pages without widgets of their own), from their
// drawing and their words (pdftotext). With textFor, the tool's output read here is kept for the
// first ExtractDocumentContent of that file: a fillable copy made from these pages, whose text is
// theirs (widgets are not part of the text layer), so the tool need not run on it again.
base::Result<std::vector<pagefields::Field>> DetectPageFields(const std::string& pdfPath,
                                                              const std::string& textFor = "");

// The widest page image drawn, in pixels.
inline constexpr int kMaxPageImageWidth = 2000;

// Page `page` (from 1) of the PDF drawn as PNG, width pixels wide and as tall as its shape
// makes it, without its annotations. Nothing when the document has no such page; an error when
// width is not 1 to kMaxPageImageWidth or the renderer fails.
base::Result<std::optional<std::string>> RenderPageImage(const std::string& pdfPath, int page, int width);

// A box whose label is sought: its page (from 1) and rectangle in PDF user space (any corner
// order). A check box or radio button is named first by the words after it.
struct LabelTarget {
  int Page = 0;
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool CheckBox = false;
  // One option of several boxes of a field: named only by the words beside it on its line (the
  // words above such boxes ask the question of the whole group).
  bool Option = false;
  // Targets with the same value >= 0 are the boxes of one field (the options of a radio group).
  int Field = -1;
  // The answer the file holds, which a filled form draws in the box: no caption.
  std::string Value;
  // The box as parts of its page as drawn (left, top, right, bottom from 0 to 1, origin top-left,
  // turned with the page): where the page's words are, whatever the page's box and turn. Used
  // instead of the rectangle when set.
  std::optional<std::array<double, 4>> View;
};

// What the page prints for one box: the words a person reads as its name, and for a box that is
// one option of a question (a radio button, or one of several check boxes answering together)
// that question.
struct FoundLabel {
  std::string Label;
  std::string Question;

  bool operator==(const FoundLabel&) const = default;
};

// The words a person reads as each target's label, from the text of the pages: printed inside
// the top of a tall box; beside it on its line (before a text box across dot leaders and line
// numbers, after a check box; up to the next box); the column header and row of a table cell;
// the caption of the whole answer for a part of it (cents, a second line, a digit group); just
// above it in its column, or below it where the page prints its captions under the lines. Words
// that are no readable text are never used. Empty where none is found.
std::vector<FoundLabel> InferFieldLabels(const std::vector<Page>& pages, const std::vector<LabelTarget>& targets);
// The same from the file's text (pdftotext).
base::Result<std::vector<FoundLabel>> ExtractFieldLabels(const std::string& pdfPath,
                                                         const std::vector<LabelTarget>& targets);

// The first place of a field's answer that lies on its page as drawn (a widget may be parked off
// the page, with a second one showing the answer); nothing when none does.
std::optional<pdfprocessor::FieldDetail::Place> VisiblePlace(const pdfprocessor::FieldDetail& field);

// The text a person reads from raw, when it is readable: trimmed UTF-8; the text meant where raw
// holds the bytes of a Shift-JIS, GBK or UTF-8 text read as single bytes (Windows-1252 or
// PDFDocEncoding) or is no UTF-8 at all. Nothing for text that is not text: control characters,
// or letters shifted by a font that maps character codes to glyph numbers.
std::optional<std::string> ReadableText(std::string_view raw);
// One word of letters shifted that way ("QRWLFH" for "notice").
bool IsShiftedText(std::string_view word);

// Whether a tooltip reads as words for people rather than as a field's name in code: most of
// it words of two letters or more, without digits, underscores, brackets or camelCase, and not
// the field name itself.
bool IsHumanText(std::string_view text, std::string_view fieldName);
// A document title as people read it: without a producer's prefix such as "Microsoft Word - ";
// empty when it is no title for people (a file name, a name in code such as
// "AcroFormsBasicFieldsTest" or "MODELE_DOUBLE_1", a bare number, "Untitled").
std::string ReadableTitle(std::string_view title);
// A field name as people read it: the last dotted part holding a letter, without [n] indexes,
// words split at underscores and camel case. "form1[0].page1[0].textFieldAddress[0]" ->
// "Text Field Address".
std::string ReadableFieldName(std::string_view name);

// What is known of one field when its caption is chosen.
struct FieldText {
  std::string_view Tooltip;    // /TU as read
  FoundLabel Found;            // from the page
  std::string_view FieldName;  // fully qualified
  std::string_view OnState;    // a button widget's on-state
  size_t Index = 0;
  bool Option = false;                  // one option of several boxes of a field
  std::string_view ButtonCaption = {};  // the words on a push button's face
};

// The caption a visitor sees for a field, the longer text that describes it, and the question of
// its group.
struct FieldCaption {
  std::string Label;
  std::string Description;
  std::string GroupLabel;
};

// Label: the words printed for the box; its tooltip only where nothing is printed, or where the
// tooltip is short and says what the page says; else its name when that reads as words, else
// "Field N". For one option of several, whose tooltip names the whole group, the words beside it
// come first, then its on-state. A tooltip that is not the label is the description; an
// instruction such as "Select from list" is neither. GroupLabel: the question printed for the
// group, else the tooltip of a radio group, when the field is one option of a question.
FieldCaption ChooseFieldCaption(const FieldText& field);

// "[F%d]" for the field at index i.
std::string GetFieldLabelForIndex(int i);

}  // namespace pdfcontent
