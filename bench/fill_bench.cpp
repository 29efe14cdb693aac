// Fill time per real form (every text field answered, every button ticked)
// beside a plain `qpdf in.pdf out.pdf` rewrite of the same file, so the ratio
// can be read. Skips when the corpus of real forms is not there.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "pdfprocessor/pdfprocessor.h"

namespace {

std::vector<pdfprocessor::FillField> answersFor(const std::vector<pdfprocessor::FormFieldInfo>& fields) {
  std::vector<pdfprocessor::FillField> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.Type == "signature") continue;
    pdfprocessor::FillField ff{f.Name,   f.Type, f.Type == "button" ? "1" : "Answer " + std::to_string(i),
                               f.PosX,   f.PosY, f.Width,
                               f.Height, f.Page, f.Ident};
    out.push_back(std::move(ff));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto pdfs = benchutil::CorpusPDFs();
  if (pdfs.empty()) std::printf("no corpus of real forms found: nothing to measure\n");
  std::string out = (std::filesystem::temp_directory_path() / "velmar-fill-bench.pdf").string();
  for (const auto& p : pdfs) {
    std::string path = p.string();
    std::string name = p.stem().string();
    auto fields = pdfprocessor::ExtractFormFields(path);
    if (!fields) continue;
    auto answers = answersFor(*fields);
    benchmark::RegisterBenchmark(("fill/" + name).c_str(),
                                 [path, answers](benchmark::State& st) {
                                   for (auto _ : st) {
                                     auto bytes = pdfprocessor::FillPDF(path, answers);
                                     if (!bytes) st.SkipWithError(bytes.error().Message().c_str());
                                     benchmark::DoNotOptimize(bytes);
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("qpdf_rewrite/" + name).c_str(),
                                 [path, out](benchmark::State& st) {
                                   for (auto _ : st) {
                                     // qpdf exits 3 on warnings; the rewrite still happened.
                                     benchutil::RunQuiet({"qpdf", path, out});
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(out.c_str());
  return 0;
}
