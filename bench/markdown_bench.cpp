// Time of the whole content extraction per real form, beside the time of the
// pdftotext run alone on the same file, so the layout's share can be read as a
// ratio. Skips when the corpus of real forms is not there.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "pdfcontent/pdfcontent.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs `pdftotext -bbox-layout FILE -` and reads its output into memory, as
// the extraction does. Returns false when the tool cannot run or fails.
bool runPdftotext(const std::string& pdf, std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string a0 = "pdftotext", a1 = "-bbox-layout", a2 = pdf, a3 = "-";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "pdftotext", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  out.clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
