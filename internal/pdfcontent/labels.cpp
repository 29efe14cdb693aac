// Field placeholders: the text that stands for a form field in the Markdown.
#include <fmt/printf.h>

#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {
constexpr const char* kFieldLabelFormat = "[F%d]";
}  // namespace

std::string GetFieldLabelForIndex(int i) { return fmt::sprintf(kFieldLabelFormat, i); }

}  // namespace pdfcontent
