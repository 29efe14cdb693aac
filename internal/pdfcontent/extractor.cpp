// The one entry of content extraction: fields and words of a stored PDF laid
// out as Markdown.
#include <string>
#include <vector>

#include "pdfcontent/markdown_internal.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"

namespace pdfcontent {

namespace {
constexpr const char* kNoTextContent = "no text content found in PDF";
constexpr const char* kCtxFormFields = "extracting form fields";
constexpr const char* kCtxText = "extracting text";
}  // namespace

std::vector<FormFieldPos> buildFieldPositions(const std::vector<pdfprocessor::FormFieldInfo>& rawFields,
                                              const std::vector<Page>& pages) {
  std::vector<FormFieldPos> fields;
  fields.reserve(rawFields.size());
  for (size_t i = 0; i < rawFields.size(); ++i) {
    const auto& rf = rawFields[i];
    FormFieldPos f;
    f.Name = rf.Name;
    f.PosX = rf.PosX;
    f.PosY = rf.PosY;
    f.Width = rf.Width;
    f.Height = rf.Height;
    f.Page = rf.Page;
    f.Label = GetFieldLabelForIndex(static_cast<int>(i));
    fields.push_back(std::move(f));
  }
  // Widget rectangles are in PDF user space (origin bottom-left, lower edge);
  // the layout wants the vertical centre measured from the top of the page.
  // A field on a page that does not exist keeps its raw value and is never placed.
  for (size_t pi = 0; pi < pages.size(); ++pi) {
    const double pageHeight = pages[pi].Height;
    for (auto& f : fields) {
      if (f.Page == static_cast<int>(pi) + 1) f.PosY = pageHeight - f.PosY - f.Height * 0.5;
    }
  }
  return fields;
}

base::Result<std::string> ExtractPDFContent(const std::string& pdfPath) {
  auto rawFields = pdfprocessor::ExtractFormFields(pdfPath);
  if (!rawFields) return base::Wrap(kCtxFormFields, rawFields.error());

  auto pages = ExtractText(pdfPath);
  if (!pages) return base::Wrap(kCtxText, pages.error());
  if (pages->empty()) return base::Fail(kNoTextContent);

  return ToMarkdown(*pages, buildFieldPositions(*rawFields, *pages));
}

}  // namespace pdfcontent
