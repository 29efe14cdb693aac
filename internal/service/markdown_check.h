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

// Notes listed of each kind at most by default; the rest are only counted, so
// that a large refused text gets a small answer.
inline constexpr size_t kDefaultMaxMarkdownNotes = 20;
// A placeholder is quoted in a note by at most this many bytes.
inline constexpr size_t kMaxQuotedPlaceBytes = 80;

struct MarkdownCheck {
  std::vector<MarkdownNote> Problems;  // refuse the save
  std::vector<MarkdownNote> Warnings;  // fields of the PDF the Markdown leaves out
  size_t MoreProblems = 0;             // found beyond those listed
  size_t MoreWarnings = 0;
};

// fieldCount: how many fields the PDF has, nullopt when its fields cannot be
// read (indexes are then not checked against it, nor missing fields warned of).
// At most maxNotes of each kind are listed.
MarkdownCheck CheckMarkdownFields(std::string_view markdown, std::optional<size_t> fieldCount,
                                  size_t maxNotes = kDefaultMaxMarkdownNotes);

// "line 3: ..." for each note, joined by "; ", then "and 5 more" when more were found.
std::string NotesText(const std::vector<MarkdownNote>& notes, size_t more = 0);
// [{"line": 3, "message": "..."}], the line left out when it is 0.
base::JSON NotesJSON(const std::vector<MarkdownNote>& notes);

}  // namespace service
