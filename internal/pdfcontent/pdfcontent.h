// Content extraction: the words of a PDF with positions, laid out as Markdown
// with a placeholder "[F%d]" where each form field sits.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "pdfprocessor/pdfprocessor.h"

namespace pdfcontent {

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

// "[F%d]" for the field at index i.
std::string GetFieldLabelForIndex(int i);

}  // namespace pdfcontent
