// The one entry of content extraction: fields and words of a stored PDF laid
// out as Markdown.
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pdfcontent/flatten_internal.h"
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
    // A widget the form does not show is no question: it keeps its index but no place.
    if (rf.Hidden) continue;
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

namespace {

// The pages' layouts are used when there is one per page, made as they were read.
base::Result<std::string> markdownFromPages(const std::vector<pdfprocessor::FormFieldInfo>& rawFields,
                                            base::Result<std::vector<Page>> pages, std::vector<PageLayout> layouts) {
  if (!pages) return base::Wrap(kCtxText, pages.error());
  if (pages->empty()) return base::Fail(kNoTextContent);
  std::vector<FormFieldPos> fields = buildFieldPositions(rawFields, *pages);
  if (layouts.size() == pages->size()) return markdownOfLayouts(*pages, std::move(layouts), fields);
  return ToMarkdown(*pages, fields);
}

base::Result<std::string> markdownFromParts(const std::vector<pdfprocessor::FormFieldInfo>& rawFields,
                                            PdftotextRun run) {
  std::vector<PageLayout> layouts;
  auto pages = pagesFromPdftotextRun(std::move(run), &layouts);
  return markdownFromPages(rawFields, std::move(pages), std::move(layouts));
}

}  // namespace

DocumentContent ExtractDocumentContent(const std::string& pdfPath) {
  // A fillable copy just made from a printed form: its text was read when its fields were found.
  if (auto output = TakeToolOutput(pdfPath)) {
    DocumentContent out;
    out.Fields = pdfprocessor::ExtractFormFields(pdfPath);
    if (!out.Fields) {
      out.Markdown = base::Wrap(kCtxFormFields, out.Fields.error());
      return out;
    }
    out.Markdown = markdownFromParts(*out.Fields, PdftotextRun{.tool = std::move(*output), .pages = PageStream(true)});
    return out;
  }
  // The tool is the slow part and runs in its own process: start it here,
  // before anything else. The child begins on this thread's processor and
  // stays there while this thread works: the fields are read with qpdf on a
  // thread of their own, which starts where the processor is free, and this
  // one only drains the tool's pipes (reading each page as it arrives), which
  // leaves the tool its processor.
  base::StartedChild child = startPdftotext(pdfPath);
  PdftotextRun run;
  EarlyPages early;
  std::optional<EarlyPages::Handoff> handoff;
  std::optional<base::Result<std::string>> earlyMarkdown;
  std::exception_ptr fieldsFailure;
  DocumentContent out;
  {
    std::jthread fields([&] {
      try {
        out.Fields = pdfprocessor::ExtractFormFields(pdfPath);
        // The tool's document ends a little before the tool does: its Markdown
        // is made while the tool exits.
        if (out.Fields) {
          handoff = early.Take();
          if (handoff && handoff->pages) {
            earlyMarkdown = markdownFromPages(*out.Fields, std::move(*handoff->pages), std::move(handoff->layouts));
          }
        }
      } catch (...) {
        fieldsFailure = std::current_exception();
      }
    });
    // Closed before the join on every way out, so that the thread never waits for pages that will not come.
    struct CloseEarly {
      EarlyPages& early;
      ~CloseEarly() { early.Close(); }
    } closeEarly{early};
    run = finishPdftotext(child, &early, true);
  }  // joined here
  // Whatever went wrong on the fields' thread goes on as if it had happened here.
  if (fieldsFailure) std::rethrow_exception(fieldsFailure);
  // Without fields there is no Markdown: the tool's result is thrown away.
  if (!out.Fields) {
    out.Markdown = base::Wrap(kCtxFormFields, out.Fields.error());
    return out;
  }
  // It stands if the tool then ended well and wrote nothing more.
  if (earlyMarkdown && run.tool.Outcome && run.tool.Stdout.size() == handoff->bytes) {
    out.Markdown = std::move(*earlyMarkdown);
    return out;
  }
  out.Markdown = markdownFromParts(*out.Fields, std::move(run));
  return out;
}

base::Result<std::string> ExtractPDFContent(const std::string& pdfPath) {
  return std::move(ExtractDocumentContent(pdfPath).Markdown);
}

base::Result<std::string> ExtractPDFContentWithFields(const std::string& pdfPath,
                                                      const std::vector<pdfprocessor::FormFieldInfo>& fields) {
  return markdownFromParts(fields, runPdftotext(pdfPath, true));
}

}  // namespace pdfcontent
