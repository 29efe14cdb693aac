/*
 * Turns each placeholder found in the text into either a problem with its line number or a record
 * of the field it places, then warns of the fields no placeholder named. Problems and warnings are
 * listed up to a limit and counted beyond it; NotesText and NotesJSON render the lists for the
 * caller.
 */
#include "service/markdown_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "shortcode/shortcode.h"

namespace service {

namespace {

std::string fieldRange(size_t count) {
  if (count == 0) return "the PDF has no fields";
  if (count == 1) return "the PDF has one field, F0";
  return fmt::format("the PDF has {} fields, F0 to F{}", count, count - 1);
}

// The placeholder as written, cut (at a character boundary) when long.
std::string quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedPlaceBytes) return std::string(text);
  // A byte of the form 10xxxxxx continues a UTF-8 character. If a two-byte character fills bytes
  // 79 and 80, the cut moves from 80 to 79 and leaves it out whole.
  size_t cut = kMaxQuotedPlaceBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace

MarkdownCheck CheckMarkdownFields(std::string_view markdown, std::optional<size_t> fieldCount, size_t maxNotes) {
  MarkdownCheck out;
  // The message comes as a callable, so its text is built only when it will be listed.
  auto problem = [&](int line, auto&& message) {
    if (out.Problems.size() < maxNotes) {
      out.Problems.push_back({line, message()});
    } else {
      ++out.MoreProblems;
    }
  };
  std::vector<size_t> lineStarts{0};
  for (size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\n') lineStarts.push_back(i + 1);
  }
  auto lineOf = [&](size_t offset) {
    return static_cast<int>(std::upper_bound(lineStarts.begin(), lineStarts.end(), offset) - lineStarts.begin());
  };
  std::map<int64_t, int> firstLine;  // placed index -> line of its first place
  for (const auto& p : shortcode::FindPlaces(markdown)) {
    int line = lineOf(p.Offset);
    if (!p.F) {
      problem(line, [&] { return fmt::format("{} has no valid idx (a field number such as idx=3)", quoted(p.Text)); });
      continue;
    }
    int64_t idx = p.F->Idx;
    if (fieldCount && (idx < 0 || static_cast<uint64_t>(idx) >= *fieldCount)) {
      problem(line, [&] { return fmt::format("{} names no field: {}", quoted(p.Text), fieldRange(*fieldCount)); });
      continue;
    }
    // emplace keeps the first line, so a third place is also reported against the first.
    auto [it, fresh] = firstLine.emplace(idx, line);
    if (!fresh) {
      problem(line, [&] {
        return fmt::format("{} places field F{} a second time (first on line {})", quoted(p.Text), idx, it->second);
      });
    }
  }
  if (fieldCount) {
    // Goes through every field even when the list is full, to keep MoreWarnings exact.
    for (size_t i = 0; i < *fieldCount; ++i) {
      if (firstLine.contains(static_cast<int64_t>(i))) continue;
      if (out.Warnings.size() < maxNotes) {
        out.Warnings.push_back({0, fmt::format("field F{} is not placed: the form will not ask for it", i)});
      } else {
        ++out.MoreWarnings;
      }
    }
  }
  return out;
}

std::string NotesText(const std::vector<MarkdownNote>& notes, size_t more) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "; ";
    out += n.Line > 0 ? fmt::format("line {}: {}", n.Line, n.Message) : n.Message;
  }
  if (more > 0) out += fmt::format("; and {} more", more);
  return out;
}

base::JSON NotesJSON(const std::vector<MarkdownNote>& notes) {
  // Starts as an array, so no notes give [] and not null.
  base::JSON out = base::JSON::array();
  for (const auto& n : notes) {
    base::JSON item = base::JSON::object();
    if (n.Line > 0) item["line"] = n.Line;
    item["message"] = n.Message;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace service
