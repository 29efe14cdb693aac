#include "support/fake_tool.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/pdf_fixture.h"

namespace testutil {

namespace fs = std::filesystem;

FakeTool::FakeTool(const std::string& name, const std::string& script) {
  fs::path p = dir_.path() / name;
  WriteFile(p, "#!/bin/sh\n" + script);
  fs::permissions(p, fs::perms::owner_all);
}

std::string FakeTool::SearchPath() const {
  const char* path = std::getenv("PATH");
  return str() + ":" + (path ? path : "");
}

std::string LabelledFieldForm(const std::string& label) {
  PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, label);
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  return pdf.Bytes();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace testutil
