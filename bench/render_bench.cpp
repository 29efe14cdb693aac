// Render speed: synthetic forms of growing size, and the generated Markdown of
// every corpus form (skipped when there is no corpus).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "benchutil.h"
#include "htmlform/htmlform.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"

namespace fs = std::filesystem;

namespace {

struct Form {
  std::string markdown;
  htmlform::DefaultFieldTypes types;
};

// A form of `sections` sections, each holding prose, placeholders (some in the
// bracket forms that get stripped), a three-line address group, a radio group
// of three, a check-box group of PDF buttons and a few typed shortcodes: 14
// fields per section.
Form syntheticForm(int sections) {
  Form f;
  std::string& md = f.markdown;
  int64_t idx = 0;
  for (int s = 0; s < sections; ++s) {
    md += fmt::format("## Section {}\n\n", s + 1);
    md +=
        "Please complete every part of this section in **block capitals**. See the "
        "[instructions](https://example.org/help) for details; fields marked * are required.\n\n";
    for (const char* label : {"Family name", "Given names", "Date of birth"}) {
      md += fmt::format("{}: [F{}]\n", label, idx);
      f.types[idx++] = "text";
    }
    md += fmt::format("\nReference ( [F{}] ) and code (**[F{}]**)\n\n", idx, idx + 1);
    f.types[idx++] = "text";
    f.types[idx++] = "text";
    for (int line = 0; line < 3; ++line) {
      md += fmt::format("[field idx={} label=\"Address line {}\" group=addr{}]\n", idx, line + 1, s);
      f.types[idx++] = "text";
    }
    md += "\nMarital status:\n\n";
    for (const char* opt : {"Single", "Married", "Other"}) {
      md += fmt::format("- [field idx={} type=radio label={} group=status{}]\n", idx, opt, s);
      f.types[idx++] = "button";
    }
    md += "\nContact me by:\n\n";
    for (const char* opt : {"Post", "Phone"}) {
      md += fmt::format("[field idx={} label={} group=\"contact {}\"] ", idx, opt, s);
      f.types[idx++] = "button";
    }
    md += fmt::format(
        "\n\nEmail [field idx={} type=email label=Email] Phone [field idx={} type=tel label=\"Phone & fax\"]\n\n", idx,
        idx + 1);
    f.types[idx++] = "text";
    f.types[idx++] = "text";
    md +=
        "> Declarations made on this form are checked against the register. False statements are an offence.\n\n"
        "---\n\n";
  }
  return f;
}

void BM_RenderSynthetic(benchmark::State& state) {
  Form f = syntheticForm(static_cast<int>(state.range(0)));
  size_t outBytes = 0;
  for (auto _ : state) {
    std::string html = htmlform::Render(f.markdown, &f.types);
    outBytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.markdown.size()));
  state.counters["fields"] = static_cast<double>(f.types.size());
  state.counters["html_bytes"] = static_cast<double>(outBytes);
}
BENCHMARK(BM_RenderSynthetic)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// One benchmark per corpus form, on the Markdown and field types the service
// would render for it. Forms that fail extraction are reported and left out.
void registerCorpus() {
  std::vector<fs::path> pdfs = benchutil::CorpusPDFs();
  if (pdfs.empty()) {
    std::cerr << "no corpus found: corpus benchmarks skipped\n";
    return;
  }
  for (const auto& pdf : pdfs) {
    auto md = pdfcontent::ExtractPDFContent(pdf.string());
    if (!md) {
      std::cerr << pdf.filename().string() << ": skipped: " << md.error().Message() << "\n";
      continue;
    }
    Form f{*md, {}};
    if (auto fields = pdfprocessor::ExtractFormFields(pdf.string())) {
      for (size_t i = 0; i < fields->size(); ++i) f.types[static_cast<int64_t>(i)] = (*fields)[i].Type;
    }
    benchmark::RegisterBenchmark(("BM_RenderCorpus/" + pdf.stem().string()).c_str(), [f = std::move(f)](
                                                                                         benchmark::State& state) {
      for (auto _ : state) {
        std::string html = htmlform::Render(f.markdown, &f.types);
        benchmark::DoNotOptimize(html);
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.markdown.size()));
      state.counters["fields"] = static_cast<double>(f.types.size());
    })->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerCorpus();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
