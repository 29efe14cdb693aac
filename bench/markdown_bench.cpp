// Time of the whole content extraction per real form, beside the time of the
// pdftotext run alone on the same file, so the layout's share can be read as a
// ratio; and the work beside the tool on its output captured once:
//
//   read/<file>     the output read page by page as it arrives (in 4 KiB steps)
//   layout/<file>   the pages and fields laid out as Markdown
//   ending/<file>   what is left of that once the tool's document has ended:
//                   the pages are laid out as they arrive, the fields are placed
//                   and the Markdown written after the last
//
// Skips when the corpus of real forms is not there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "benchutil.h"
#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/layout.h"
#include "pdfcontent/markdown_internal.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"

namespace {

namespace fs = std::filesystem;

// Runs `pdftotext -bbox-layout FILE -` and reads its output into memory, as
// the extraction does. Returns false when the tool cannot run or fails.
bool runPdftotext(const std::string& pdf, std::string& out) {
  base::ChildRun run = base::RunChild(
      {.Argv = {"pdftotext", "-bbox-layout", pdf, "-"}, .TimeoutSeconds = benchutil::kToolTimeoutSeconds});
  out = std::move(run.Stdout);
  return run.Outcome.has_value();
}

void benchExtract(benchmark::State& state, const std::string& pdf) {
  for (auto _ : state) {
    auto md = pdfcontent::ExtractPDFContent(pdf);
    if (!md) {
      state.SkipWithError(md.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(md->data());
  }
}

void benchPdftotext(benchmark::State& state, const std::string& pdf) {
  std::string out;
  for (auto _ : state) {
    if (!runPdftotext(pdf, out)) {
      state.SkipWithError("pdftotext failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The tool's output arrives in pieces of this size, as from its pipe.
constexpr size_t kArrivalBytes = 4096;

void benchRead(benchmark::State& state, const std::string& pdf) {
  std::string out;
  if (!runPdftotext(pdf, out)) {
    state.SkipWithError("pdftotext failed");
    return;
  }
  for (auto _ : state) {
    pdfcontent::PageStream stream;
    for (size_t n = kArrivalBytes; n < out.size(); n += kArrivalBytes) stream.Feed(std::string_view(out).substr(0, n));
    auto pages = stream.Finish(out);
    if (!pages || !*pages) {
      state.SkipWithError("the output was not read page by page");
      return;
    }
    benchmark::DoNotOptimize(pages->value().data());
  }
}

void benchLayout(benchmark::State& state, const std::string& pdf) {
  std::string out;
  auto fields = pdfprocessor::ExtractFormFields(pdf);
  if (!runPdftotext(pdf, out) || !fields) {
    state.SkipWithError("pdftotext or the fields failed");
    return;
  }
  auto doc = pdfcontent::parseBBoxXHTML(out);
  if (!doc) {
    state.SkipWithError(doc.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    std::string md = pdfcontent::ToMarkdown(doc->Pages, pdfcontent::buildFieldPositions(*fields, doc->Pages));
    benchmark::DoNotOptimize(md.data());
  }
}

void benchEnding(benchmark::State& state, const std::string& pdf) {
  std::string out;
  auto fields = pdfprocessor::ExtractFormFields(pdf);
  if (!runPdftotext(pdf, out) || !fields) {
    state.SkipWithError("pdftotext or the fields failed");
    return;
  }
  auto doc = pdfcontent::parseBBoxXHTML(out);
  if (!doc) {
    state.SkipWithError(doc.error().Message().c_str());
    return;
  }
  std::vector<pdfcontent::PageLayout> layouts;
  for (size_t pi = 0; pi < doc->Pages.size(); ++pi) {
    layouts.push_back(pdfcontent::layOutPage(doc->Pages[pi], static_cast<int>(pi) + 1));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<pdfcontent::PageLayout> copy = layouts;
    state.ResumeTiming();
    std::string md = pdfcontent::markdownOfLayouts(doc->Pages, std::move(copy),
                                                   pdfcontent::buildFieldPositions(*fields, doc->Pages));
    benchmark::DoNotOptimize(md.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<fs::path> pdfs = benchutil::CorpusPDFs();
  if (pdfs.empty()) {
    std::fprintf(stderr, "markdown_bench: no corpus of real forms found (set VELMAR_CORPUS_DIR); nothing to do\n");
    return 0;
  }
  // Each file's two measurements sit next to each other in the report.
  for (const auto& p : pdfs) {
    const std::string pdf = p.string();
    const std::string name = p.stem().string();
    benchmark::RegisterBenchmark(("ExtractPDFContent/" + name).c_str(), benchExtract, pdf)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("pdftotext/" + name).c_str(), benchPdftotext, pdf)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("read/" + name).c_str(), benchRead, pdf)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("layout/" + name).c_str(), benchLayout, pdf)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ending/" + name).c_str(), benchEnding, pdf)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
