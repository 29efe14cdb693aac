#include "service/markdown_check.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "shortcode/shortcode.h"

namespace service {

namespace {

std::string fieldRange(size_t count) {
  if (count == 0) return "the PDF has no fields";
  if (count == 1) return "the PDF has one field, F0";
  return fmt::format("the PDF has {} fields, F0 to F{}", count, count - 1);
}

}  // namespace

MarkdownCheck CheckMarkdownFields(std::string_view markdown, std::optional<size_t> fieldCount) {
  MarkdownCheck out;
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
      out.Problems.push_back({line, fmt::format("{} has no valid idx (a field number such as idx=3)", p.Text)});
      continue;
    }
    int64_t idx = p.F->Idx;
    if (fieldCount && (idx < 0 || static_cast<uint64_t>(idx) >= *fieldCount)) {
      out.Problems.push_back({line, fmt::format("{} names no field: {}", p.Text, fieldRange(*fieldCount))});
      continue;
    }
    auto [it, fresh] = firstLine.emplace(idx, line);
    if (!fresh) {
      out.Problems.push_back(
          {line, fmt::format("{} places field F{} a second time (first on line {})", p.Text, idx, it->second)});
    }
  }
  if (fieldCount) {
    for (size_t i = 0; i < *fieldCount; ++i) {
      if (!firstLine.contains(static_cast<int64_t>(i))) {
        out.Warnings.push_back({0, fmt::format("field F{} is not placed: the form will not ask for it", i)});
      }
    }
  }
  return out;
}

std::string NotesText(const std::vector<MarkdownNote>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "; ";
    out += n.Line > 0 ? fmt::format("line {}: {}", n.Line, n.Message) : n.Message;
  }
  return out;
}

base::JSON NotesJSON(const std::vector<MarkdownNote>& notes) {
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
