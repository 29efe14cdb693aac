// Content extraction: the words of a PDF with positions, laid out as Markdown
// with a placeholder "[F%d]" where each form field sits.
#pragma once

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
// drawing and their words (pdftotext).
base::Result<std::vector<pagefields::Field>> DetectPageFields(const std::string& pdfPath);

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
};

// The words a person reads as each target's label, from the text of the pages: printed inside
// the top of a tall box, else beside it on its line (before a text box, after a check box; up
// to the next box), else just above it in its column. Empty where none is found.
std::vector<std::string> InferFieldLabels(const std::vector<Page>& pages, const std::vector<LabelTarget>& targets);
// The same from the file's text (pdftotext).
base::Result<std::vector<std::string>> ExtractFieldLabels(const std::string& pdfPath,
                                                          const std::vector<LabelTarget>& targets);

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
// The label a visitor sees for the field at index: its tooltip when it reads as words, else the
// label found on the page, else its name when that reads as words, else "Field N". For one option
// of several (a radio button, a check box sharing its field), whose tooltip names the whole
// group, the label found beside it comes first, then its on-state.
std::string ChooseFieldLabel(std::string_view tooltip, std::string_view found, std::string_view fieldName, size_t index,
                             bool option = false, std::string_view onState = "");

// "[F%d]" for the field at index i.
std::string GetFieldLabelForIndex(int i);

}  // namespace pdfcontent
