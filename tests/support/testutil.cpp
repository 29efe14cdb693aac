#include "support/testutil.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "config/config.h"
#include "base/children.h"

namespace testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("velmar-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path CorpusDir() {
  const char* env = std::getenv("VELMAR_CORPUS_DIR");
  fs::path dir = env && *env ? fs::path(env) : fs::path(VELMAR_SOURCE_DIR) / ".." / "shared" / "corpus";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  return fs::canonical(dir, ec);
}

std::vector<fs::path> CorpusPDFs() {
  std::vector<fs::path> out;
  fs::path dir = CorpusDir();
  if (dir.empty()) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".pdf") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int RunCommand(const std::vector<std::string>& argv, std::string* out) {
  base::ChildRun run = base::RunChild({.Argv = argv, .TimeoutSeconds = kCommandTimeoutSeconds});
  // What the command says on its error stream goes with the test's own.
  std::cerr << run.Stderr;
  if (out) *out += run.Stdout;
  return run.ExitCode;
}

namespace {

void setEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<Setting> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setEnv(name, value);
  }
  ApplySettings();
}

ScopedEnv::~ScopedEnv() {
  // In reverse, so that a variable named twice ends as it was before the first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setEnv(it->first.c_str(), it->second);
  ApplySettings();
}

void ApplySettings() {
  auto c = config::Read();
  // Only an invalid PORT fails, which no package reads: they keep what they had.
  if (!c) return;
  web::ConfigureClients(c->Clients);
  llm::Configure(c->LLM);
  pdfcontent::ConfigureTools(c->Tools);
  pdfprocessor::ConfigureDownloads(c->Downloads);
}

bool ProcessDead(pid_t pid) {
  std::string stat;
  try {
    stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

}  // namespace testutil
