// Text that comes from outside the service (a tool's error stream, a
// library's exception) explains a failure in the log, but is no answer to a
// client: it may name files, the machine or the tool's internals. It is kept
// in the error as a cause below an empty context, so that the chain's own
// contexts can be answered without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// An error holding outside text; wrapped as any other, its text reads the same.
inline Error Foreign(std::string text) { return Error(std::string(), Error(std::move(text))); }

// The error's text without what came from outside: "extracting text:
// pdftotext: exit status 99: Syntax Error..." is answered as "extracting text:
// pdftotext", the steps that failed. A chain with no outside text is answered whole.
inline std::string PublicText(const Error& e) {
  std::vector<std::string_view> contexts;
  for (const Error* link = &e; link != nullptr; link = link->Cause()) {
    const Error* cause = link->Cause();
    if (cause == nullptr) return e.Message();
    const std::string& text = link->Message();
    const std::string& below = cause->Message();
    if (text == below) {
      // Below an empty context: the rest is outside text.
      std::string out;
      for (auto c : contexts) out.append(out.empty() ? "" : ": ").append(c);
      return out.empty() ? std::string("failed") : out;
    }
    // This link's own context: its text before ": " and the cause's.
    if (text.size() > below.size() + 2 && text.ends_with(below)) {
      contexts.push_back(std::string_view(text).substr(0, text.size() - below.size() - 2));
    } else {
      contexts.push_back(text);
    }
  }
  return e.Message();
}

}  // namespace base
