// The check a hand-edited Markdown passes before it is stored: every field
// place must name a field of the PDF, and no field may be placed twice.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace service {

struct MarkdownNote {
  int Line = 0;  // 1-based; 0 when the note is about no one line
  std::string Message;
};

struct MarkdownCheck {
  std::vector<MarkdownNote> Problems;  // refuse the save
  std::vector<MarkdownNote> Warnings;  // fields of the PDF the Markdown leaves out
};

// fieldCount: how many fields the PDF has, nullopt when its fields cannot be
// read (indexes are then not checked against it, nor missing fields warned of).
MarkdownCheck CheckMarkdownFields(std::string_view markdown, std::optional<size_t> fieldCount);

// "line 3: ..." for each note, joined by "; ".
std::string NotesText(const std::vector<MarkdownNote>& notes);
// [{"line": 3, "message": "..."}], the line left out when it is 0.
base::JSON NotesJSON(const std::vector<MarkdownNote>& notes);

}  // namespace service
