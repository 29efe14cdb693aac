// Text extraction and layout per corpus form, next to pdftotext alone: the
// pair of lines per file gives the share of the time spent outside the tool.
//
//   layout/<file>     ExtractText, then per page blocksToGroupedLines,
//                     mergeSameColumnBlocks and FlattenLines/splitBlockColumns
//   pdftotext/<file>  pdftotext -bbox-layout FILE /dev/null
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "pdfcontent/layout.h"
#include "pdfcontent/pdfcontent.h"

namespace {

namespace fs = std::filesystem;

void layoutDocument(benchmark::State& state, const std::string& pdf) {
  for (auto _ : state) {
    auto pages = pdfcontent::ExtractText(pdf);
    if (!pages) {
      state.SkipWithError(pages.error().Message().c_str());
      return;
    }
    size_t items = 0;
    for (size_t pi = 0; pi < pages->size(); ++pi) {
      const pdfcontent::Page& page = (*pages)[pi];
      pdfcontent::GroupedPage g = pdfcontent::blocksToGroupedLines(page, static_cast<int>(pi) + 1, 50, 90);
      double fontSize = pdfcontent::averageFontSize(g.allItems);
      for (const pdfcontent::BlockLines& bl : pdfcontent::mergeSameColumnBlocks(g.blocks, page.Width)) {
        if (pdfcontent::isMultiColumnBlock(bl)) {
          for (const auto& col : pdfcontent::splitBlockColumns(bl)) {
            for (const auto& line : col) items += pdfcontent::assignLinePositions(line, 0).size();
          }
        } else {
          items += pdfcontent::FlattenLines(bl.Lines, page.Width, fontSize).size();
        }
      }
    }
    benchmark::DoNotOptimize(items);
  }
}

void pdftotextAlone(benchmark::State& state, const std::string& pdf) {
  for (auto _ : state) {
    // The tool writes straight to /dev/null: nothing of reading its output is measured.
    if (!benchutil::RunQuiet({"pdftotext", "-bbox-layout", pdf, "/dev/null"})) {
      state.SkipWithError("pdftotext failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<fs::path> pdfs = benchutil::CorpusPDFs();
  if (pdfs.empty()) {
    std::fprintf(stderr, "layout_bench: no corpus folder (set VELMAR_CORPUS_DIR); nothing to measure\n");
    return 0;
  }
  for (const fs::path& p : pdfs) {
    std::string name = p.stem().string();
    std::string path = p.string();
    benchmark::RegisterBenchmark(("layout/" + name).c_str(), layoutDocument, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("pdftotext/" + name).c_str(), pdftotextAlone, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
