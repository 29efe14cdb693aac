// Finding the fields on the pages of flat forms, next to pdftotext on the same files: each corpus
// form is made flat first (its widgets and AcroForm removed), as a form printed to PDF is.
//
//   pagefields/<file>  reading the PDF, its drawing and finding the fields, from words read before
//   pdftotext/<file>   pdftotext -bbox-layout FILE /dev/null
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "benchutil.h"
#include "pagefields/pagefields.h"
#include "pdfcontent/pdfcontent.h"

namespace {

namespace fs = std::filesystem;

bool flatCopy(const fs::path& form, const fs::path& out) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(form.string().c_str());
    for (auto page : pdf.getAllPages()) page.removeKey("/Annots");
    pdf.getRoot().removeKey("/AcroForm");
    QPDFWriter w(pdf, out.string().c_str());
    w.write();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void findFields(benchmark::State& state, const std::string& pdf, const std::vector<pagefields::PageWords>& words) {
  size_t n = 0;
  for (auto _ : state) {
    auto found = pagefields::DetectFileFields(pdf, words);
    if (!found) {
      state.SkipWithError(found.error().Message().c_str());
      return;
    }
    n = found->size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["fields"] = static_cast<double>(n);
}

void pdftotextAlone(benchmark::State& state, const std::string& pdf) {
  for (auto _ : state) {
    if (!benchutil::RunQuiet({"pdftotext", "-bbox-layout", pdf, "/dev/null"})) {
      state.SkipWithError("pdftotext failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<fs::path> forms = benchutil::CorpusPDFs();
  if (forms.empty()) {
    std::fprintf(stderr, "pagefields_bench: no corpus folder (set VELMAR_CORPUS_DIR); nothing to measure\n");
    return 0;
  }
  fs::path dir = fs::temp_directory_path() / ("pagefields-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Registered benchmarks keep references to the words until they have run.
  static std::vector<std::vector<pagefields::PageWords>> words;
  words.reserve(forms.size());
  for (const fs::path& form : forms) {
    fs::path flat = dir / form.filename();
    if (!flatCopy(form, flat)) continue;
    auto pages = pdfcontent::ExtractText(flat.string());
    if (!pages) continue;
    words.push_back(pdfcontent::PageWordsOf(*pages));
    std::string name = form.stem().string();
    benchmark::RegisterBenchmark(("pagefields/" + name).c_str(), findFields, flat.string(), words.back())
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("pdftotext/" + name).c_str(), pdftotextAlone, flat.string())
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(dir);
  return 0;
}
