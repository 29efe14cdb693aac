// Page images: one page drawn by Poppler's pdftoppm, the renderer of the family whose text
// pdftotext reads, so that the words on the image sit where the layout found them.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/children.h"
#include "base/foreign.h"
#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {

constexpr const char* kPdftoppmTool = "pdftoppm";
// A page drawn at the widest size is a few MiB as PNG; a page far taller than wide would be more.
constexpr int64_t kMaxImageBytes = int64_t{64} << 20;
// pdftoppm's words for a page number beyond the document's last page.
constexpr std::string_view kWrongPageRange = "Wrong page range";
constexpr size_t kQuotedErrorBytes = 512;

}  // namespace

base::Result<std::optional<std::string>> RenderPageImage(const std::string& pdfPath, int page, int width) {
  if (page < 1) return std::optional<std::string>();
  if (width < 1 || width > kMaxPageImageWidth) return base::Fail(fmt::format("invalid width: {}", width));
  // Widget appearances are left out: the form view puts its own controls where they are, and a
  // value drawn on the page as well would show twice.
  std::vector<std::string> argv = {kPdftoppmTool,
                                   "-png",
                                   "-hide-annotations",
                                   "-f",
                                   std::to_string(page),
                                   "-l",
                                   std::to_string(page),
                                   "-scale-to-x",
                                   std::to_string(width),
                                   "-scale-to-y",
                                   "-1",
                                   "-singlefile",
                                   pdfPath};
  base::ChildRun run = base::RunChild({.Argv = argv,
                                       .TimeoutSeconds = Tools().PdftoppmTimeoutSeconds,
                                       .MaxOutputBytes = kMaxImageBytes,
                                       .MaxMemoryBytes = Tools().ChildMaxMemoryBytes});
  if (!run.Outcome) {
    if (run.Stderr.find(kWrongPageRange) != std::string::npos) return std::optional<std::string>();
    std::string said = run.Stderr.substr(0, kQuotedErrorBytes);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return base::Wrap("pdftoppm", base::Foreign(said.empty() ? run.Outcome.error().Message()
                                                             : run.Outcome.error().Message() + ": " + said));
  }
  if (run.Stdout.empty()) return base::Fail("pdftoppm: no image");
  return std::optional<std::string>(std::move(run.Stdout));
}

}  // namespace pdfcontent
