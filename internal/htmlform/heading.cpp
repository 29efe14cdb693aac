#include <algorithm>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "htmlform/htmlform.h"
#include "shortcode/shortcode.h"

namespace htmlform {

namespace {

// The text of an ATX heading line (up to three spaces, one to six "#", then a
// space or the end), without its closing "#"s; nothing for any other line.
std::optional<std::string_view> headingText(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return std::nullopt;
  i += hashes;
  if (i < line.size() && line[i] != ' ' && line[i] != '\t') return std::nullopt;
  std::string_view text = base::TrimSpace(line.substr(i));
  // A closing sequence counts only after a space ("# C#" keeps its "#").
  std::string_view closed = base::TrimRightChars(text, "#");
  if (closed.empty() || closed.back() == ' ' || closed.back() == '\t') text = base::TrimSpace(closed);
  return text;
}

// The words as the page shows them: places, emphasis marks and escapes out,
// white space runs as one space.
std::string shownWords(std::string_view text) {
  std::string kept;
  size_t pos = 0;
  for (const auto& p : shortcode::FindPlaces(text)) {
    if (p.Offset < pos) continue;
    kept.append(text.substr(pos, p.Offset - pos));
    kept += ' ';
    pos = p.Offset + p.Text.size();
  }
  kept.append(text.substr(pos));
  std::string out;
  bool space = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    char c = kept[i];
    if (c == '\\' && i + 1 < kept.size())
      c = kept[++i];
    else if (c == '*' || c == '_' || c == '`')
      continue;
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool hasLetterOrDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
  });
}

}  // namespace

std::string FirstHeading(std::string_view markdown, size_t maxChars) {
  // Cut at a character boundary.
  size_t end = 0;
  for (size_t chars = 0; end < markdown.size() && chars < maxChars; ++chars) base::DecodeRune(markdown, end);
  std::string_view text = markdown.substr(0, end);
  bool fenced = false;
  for (const std::string& line : base::Split(text, '\n')) {
    std::string_view l = base::TrimRightChars(line, "\r");
    std::string_view lead = base::TrimLeftChars(l, " ");
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    auto heading = headingText(l);
    if (!heading) continue;
    std::string words = shownWords(*heading);
    if (hasLetterOrDigit(words)) return words;
  }
  return "";
}

}  // namespace htmlform
