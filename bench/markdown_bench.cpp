// Time of the whole content extraction per real form, beside the time of the
// pdftotext run alone on the same file, so the layout's share can be read as a
// ratio. Skips when the corpus of real forms is not there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "benchutil.h"
#include "pdfcontent/pdfcontent.h"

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
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
