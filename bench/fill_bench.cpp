// Fill time per real form (every text field answered, every button ticked)
// beside a plain `qpdf in.pdf out.pdf` rewrite of the same file, so the ratio
// can be read. "fill" answers in plain ASCII, which the forms' own fonts draw;
// "fill_scripts" answers in Latin, Cyrillic, Greek and Japanese in turn, which
// embeds font subsets; "fill_incremental" and "fill_flat" write the plain answers as an appended
// update and as a flattened copy. Skips when the corpus of real forms is not there.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "pdfprocessor/pdfprocessor.h"

namespace {

std::string scriptAnswer(size_t i) {
  static const char* const kScripts[][2] = {{"Answer ", ""}, {"Ответ ", " ж"}, {"Απάντηση ", " λ"}, {"回答 ", " 本"}};
  const auto& s = kScripts[i % 4];
  return s[0] + std::to_string(i) + s[1];
}

std::vector<pdfprocessor::FillField> answersFor(const std::vector<pdfprocessor::FormFieldInfo>& fields, bool scripts) {
  std::vector<pdfprocessor::FillField> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.Type == "signature") continue;
    std::string value = f.Type == "button" ? "1" : scripts ? scriptAnswer(i) : "Answer " + std::to_string(i);
    out.push_back({f.Name, f.Type, value, f.PosX, f.PosY, f.Width, f.Height, f.Page, f.Ident});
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
    for (bool scripts : {false, true}) {
      auto answers = answersFor(*fields, scripts);
      benchmark::RegisterBenchmark(((scripts ? "fill_scripts/" : "fill/") + name).c_str(),
                                   [path, answers](benchmark::State& st) {
                                     for (auto _ : st) {
                                       auto bytes = pdfprocessor::FillPDF(path, answers);
                                       if (!bytes) st.SkipWithError(bytes.error().Message().c_str());
                                       benchmark::DoNotOptimize(bytes);
                                     }
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    // The same plain answers appended as an incremental update, and flattened.
    auto plain = answersFor(*fields, false);
    for (auto [label, options] : {std::pair{"fill_incremental/", pdfprocessor::FillOptions{.Incremental = true}},
                                  {"fill_flat/", pdfprocessor::FillOptions{.Flatten = true}}}) {
      benchmark::RegisterBenchmark((label + name).c_str(),
                                   [path, plain, options](benchmark::State& st) {
                                     for (auto _ : st) {
                                       auto bytes = pdfprocessor::FillPDF(path, plain, options);
                                       if (!bytes) st.SkipWithError(bytes.error().Message().c_str());
                                       benchmark::DoNotOptimize(bytes);
                                     }
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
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
