// Stand-ins for the external tools the service runs, and the small helpers the
// tests that use them share.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "support/testutil.h"

namespace testutil {

// A shell script under a tool's name ("pdftotext") in a folder of its own; a
// process given SearchPath() as its PATH runs it instead of the real tool.
class FakeTool {
 public:
  // script: the lines after "#!/bin/sh".
  FakeTool(const std::string& name, const std::string& script);
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string str() const { return dir_.str(); }
  // This process's PATH with the tool's folder first.
  std::string SearchPath() const;

 private:
  TempDir dir_;
};

// A one-page form: the label at the top left and a text field "name" after it.
std::string LabelledFieldForm(const std::string& label);

// Polls cond every 25 ms for up to `limit`; true as soon as it holds.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// How often needle occurs in text, not overlapping.
size_t CountOf(const std::string& text, const std::string& needle);

}  // namespace testutil
