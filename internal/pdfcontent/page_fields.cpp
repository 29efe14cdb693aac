/*
 * Finds the fields of a PDF's pages by handing pagefields the words pdftotext read, each with its
 * box. When there are fields and the caller named a second path, the tool's output is set aside
 * under that path for a later TakeToolOutput. The store lives in memory behind one mutex, and an
 * entry is handed out once.
 */
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pagefields/pagefields.h"
#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfstream/pdfstream.h"

namespace pdfcontent {

std::vector<pagefields::PageWords> PageWordsOf(const std::vector<Page>& pages) {
  // One entry per page, so a page without words still keeps its index.
  std::vector<pagefields::PageWords> out(pages.size());
  for (size_t i = 0; i < pages.size(); ++i)
    for (const auto& flow : pages[i].Flows)
      for (const auto& block : flow.Blocks)
        for (const auto& line : block.Lines)
          for (const auto& w : line.Words) out[i].Words.push_back({w.Text, w.XMin, w.YMin, w.XMax, w.YMax});
  return out;
}

namespace {

// Enough for the copies being made at one time; each holds one document's output.
constexpr size_t kKeptOutputs = 4;

std::mutex keptMu;
std::deque<std::pair<std::string, base::ChildRun>> kept;

}  // namespace

void KeepToolOutput(const std::string& path, base::ChildRun run) {
  std::lock_guard lk(keptMu);
  std::erase_if(kept, [&](const auto& e) { return e.first == path; });
  // A path stored again has freed its own place above; a fifth path pushes out the oldest, whose
  // take then finds nothing.
  if (kept.size() >= kKeptOutputs) kept.pop_front();
  kept.emplace_back(path, std::move(run));
}

std::optional<base::ChildRun> TakeToolOutput(const std::string& path) {
  std::lock_guard lk(keptMu);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->first != path) continue;
    base::ChildRun run = std::move(it->second);
    kept.erase(it);
    return run;
  }
  return std::nullopt;
}

base::Result<std::vector<pagefields::Field>> DetectPageFields(const std::string& pdfPath, const std::string& textFor) {
  PdftotextRun run = runPdftotext(pdfPath);
  std::optional<base::ChildRun> output;
  // Copied before the next step moves the run away; an empty textFor or a failed run keeps
  // nothing.
  if (!textFor.empty() && run.tool.Outcome) output = run.tool;
  auto pages = pagesFromPdftotextRun(std::move(run));
  if (!pages) return base::Wrap("reading text", pages.error());
  // The page contents and the form XObjects they draw are decoded here, in this process.
  pdfstream::DecodeBudget budget;
  auto found = budget.Bound(pagefields::DetectFileFields(pdfPath, PageWordsOf(*pages)));
  if (found && !found->empty() && output) KeepToolOutput(textFor, std::move(*output));
  return found;
}

}  // namespace pdfcontent
