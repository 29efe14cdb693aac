// Texts that name a field besides the page's words: its tooltip, its name, the document's title;
// and the choice among them and the page's words of what a visitor reads.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pdfcontent/labels_internal.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {

bool isASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isASCIILower(char c) { return c >= 'a' && c <= 'z'; }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIILetter(char c) { return isASCIIUpper(c) || isASCIILower(c); }

// Letters here: ASCII letters and every character beyond ASCII (the scripts of the forms, whose
// words are letters; punctuation beyond ASCII is rare in names).
size_t letterCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (isASCIILetter(static_cast<char>(c)) || c >= 0xC0) ++n;
  }
  return n;
}

bool hasDigit(std::string_view s) { return std::any_of(s.begin(), s.end(), isASCIIDigit); }

std::vector<std::string_view> spaceSplit(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// camelCase or a letter run glued to digits: how names are written, not words.
bool looksCoded(std::string_view token) {
  for (size_t i = 1; i < token.size(); ++i) {
    if (isASCIILower(token[i - 1]) && isASCIIUpper(token[i])) return true;
  }
  return token.find_first_of("_[]#=/\\") != std::string_view::npos;
}

}  // namespace

bool IsHumanText(std::string_view text, std::string_view fieldName) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "undefined" || t == base::TrimSpace(fieldName)) return false;
  auto tokens = spaceSplit(t);
  size_t words = 0;
  for (auto tok : tokens) {
    std::string_view core = trimLeaders(trimLeaders(tok, ".,;:!?()\"'", true), ".,;:!?()\"'", false);
    if (letterCount(core) >= 2 && !hasDigit(core) && !looksCoded(core)) ++words;
  }
  // Most of it words: "Line 1a" is, "C1 04: S" and "f1_01[0]" are not.
  return words > 0 && 2 * words >= tokens.size();
}

std::string ReadableTitle(std::string_view title) {
  // A title stored in a legacy encoding reads as the text it stands for; one that is no text, as none.
  auto readable = ReadableText(title);
  if (!readable) return "";
  std::string_view t = base::TrimSpace(*readable);
  for (std::string_view prefix : {"Microsoft Word - ", "Microsoft Excel - ", "Microsoft PowerPoint - "}) {
    if (t.starts_with(prefix)) t = base::TrimSpace(t.substr(prefix.size()));
  }
  std::string lower;
  for (char c : t) lower += isASCIIUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "untitled" || lower == "title" || lower.starts_with("untitled ")) return "";
  // A file's name or path.
  if (t.find_first_of("/\\") != std::string_view::npos) return "";
  for (std::string_view ext :
       {".pdf", ".doc", ".docx", ".dot", ".odt", ".rtf", ".xls", ".xlsx", ".indd", ".qxd", ".tif"}) {
    if (lower.ends_with(ext)) return "";
  }
  // At least one word, and no token written as code.
  size_t words = 0;
  for (auto tok : spaceSplit(t)) {
    if (tok.find('_') != std::string_view::npos) return "";
    std::string_view core = trimLeaders(trimLeaders(tok, ".,;:!?()\"'", true), ".,;:!?()\"'", false);
    if (letterCount(core) >= 2 && !hasDigit(core) && !looksCoded(core)) ++words;
  }
  return words > 0 ? std::string(t) : "";
}

std::string ReadableFieldName(std::string_view name) {
  // The last part of a dotted name that holds a letter, without its [n] indexes.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string clean;
    for (size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (c == '[') {
        size_t close = part.find(']', i);
        if (close != std::string_view::npos) {
          clean += ' ';
          i = close;
          continue;
        }
      }
      if (c == '#' && clean.empty()) continue;
      clean += (c == '_') ? ' ' : c;
    }
    // Words apart: camelCase, an initialism before a word, and a hyphen before a capital.
    std::string spaced;
    for (size_t i = 0; i < clean.size(); ++i) {
      char c = clean[i];
      if (i > 0) {
        char p = clean[i - 1];
        bool next = i + 1 < clean.size();
        if ((isASCIILower(p) && isASCIIUpper(c)) ||
            (isASCIIUpper(p) && isASCIIUpper(c) && next && isASCIILower(clean[i + 1]))) {
          spaced += ' ';
        }
      }
      if (c == '-' && i > 0 && isASCIILetter(clean[i - 1]) && i + 1 < clean.size() && isASCIIUpper(clean[i + 1])) {
        spaced += ' ';
        continue;
      }
      spaced += c;
    }
    std::string joined;
    for (auto tok : spaceSplit(spaced)) {
      if (!joined.empty()) joined += ' ';
      joined += tok;
    }
    if (letterCount(joined) > 0) parts.push_back(joined);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty()) return "";
  std::string last = parts.back();
  if (isASCIILower(last[0])) last[0] = static_cast<char>(last[0] - 'a' + 'A');
  return last;
}

namespace {

// A tooltip at most this long may stand for the printed caption it repeats.
constexpr size_t kShortTooltipWords = 10;
constexpr size_t kShortTooltipCharacters = 80;
constexpr size_t kTooltipExtraWords = 3;

// Openings of tooltips that tell how to answer, not what is asked.
constexpr std::string_view kInstructionOpenings[] = {
    "select from", "select one",    "select an option", "select a value", "select an item",
    "choose from", "choose one",    "pick from",        "pick one",       "click ",
    "value from",  "value between", "number from",      "number between", "enter a value",
    "enter text",  "type here",     "enter here",       "type text",
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (isASCIIUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "dd.mm.yyyy", "MM/DD/YYYY": the shape of an answer.
bool isDateShape(std::string_view s) {
  std::string l = lowerASCII(s);
  if (l.size() < 6) return false;
  size_t letters = 0;
  for (char c : l) {
    if (c == 'd' || c == 'm' || c == 'y') {
      ++letters;
    } else if (c != '.' && c != '/' && c != '-' && c != ' ') {
      return false;
    }
  }
  return letters >= 4;
}

bool isInstruction(std::string_view tooltip) {
  std::string l = lowerASCII(base::TrimSpace(tooltip));
  if (isDateShape(l)) return true;
  return std::any_of(std::begin(kInstructionOpenings), std::end(kInstructionOpenings),
                     [&](std::string_view o) { return l.starts_with(o); });
}

std::string collapseSpaces(std::string_view s) {
  std::string out;
  for (auto tok : spaceSplit(s)) {
    if (!out.empty()) out += ' ';
    out += tok;
  }
  return out;
}

// The words of s, lower case, without punctuation around them.
std::vector<std::string> wordsOf(std::string_view s) {
  std::vector<std::string> out;
  for (auto tok : spaceSplit(s)) {
    std::string_view core = trimLeaders(trimLeaders(tok, ".,;:!?()\"'", true), ".,;:!?()\"'", false);
    if (!core.empty()) out.push_back(lowerASCII(core));
  }
  return out;
}

// A short tooltip that holds every printed word: the same caption, written out in full.
// Verbs a tooltip opens with when it tells what to do ("7. Enter City."), not what the box is.
constexpr std::string_view kImperatives[] = {"enter",  "type",   "provide", "fill",     "write",  "complete",
                                             "select", "choose", "tick",    "indicate", "insert", "give"};

bool repeatsCaption(std::string_view tooltip, std::string_view found) {
  auto tip = wordsOf(tooltip);
  if (tip.empty() || tip.size() > kShortTooltipWords || base::RuneCount(tooltip) > kShortTooltipCharacters)
    return false;
  // An instruction naming the box is no fuller caption: the printed one stays.
  auto opening = std::find_if(tip.begin(), tip.end(), [](const std::string& w) { return !isLineNumber(w); });
  if (opening != tip.end() &&
      std::find(std::begin(kImperatives), std::end(kImperatives), *opening) != std::end(kImperatives))
    return false;
  std::set<std::string> have(tip.begin(), tip.end());
  auto want = wordsOf(found);
  // The same caption, with a word or so more ("Your social security number").
  if (tip.size() > want.size() + kTooltipExtraWords) return false;
  return !want.empty() &&
         std::all_of(want.begin(), want.end(), [&](const std::string& w) { return have.count(w) > 0; });
}

bool sameText(std::string_view a, std::string_view b) { return wordsOf(a) == wordsOf(b); }

}  // namespace

std::optional<pdfprocessor::FieldDetail::Place> VisiblePlace(const pdfprocessor::FieldDetail& field) {
  // A little past the edge is still on the page: rounding, a box touching the border.
  constexpr double kEdge = 0.02;
  for (const auto& p : field.Widgets) {
    const auto& v = p.View;
    if (v[0] >= -kEdge && v[1] >= -kEdge && v[2] <= 1 + kEdge && v[3] <= 1 + kEdge && v[2] > v[0] && v[3] > v[1]) {
      return p;
    }
  }
  return std::nullopt;
}

FieldCaption ChooseFieldCaption(const FieldText& field) {
  FieldCaption out;
  std::string tip = collapseSpaces(ReadableText(field.Tooltip).value_or(""));
  const bool humanTip = IsHumanText(tip, field.FieldName);
  const bool nameLike = humanTip && !isInstruction(tip);
  std::string found = collapseSpaces(field.Found.Label);
  if (field.Option) {
    // The tooltip of one option of several names the whole group.
    if (!found.empty()) {
      out.Label = found;
    } else if (auto on = ReadableText(field.OnState); on && !on->empty()) {
      out.Label = *on;
    } else if (nameLike) {
      out.Label = tip;
    }
    out.GroupLabel = collapseSpaces(field.Found.Question);
    if (out.GroupLabel.empty() && nameLike) out.GroupLabel = tip;
    if (humanTip && !sameText(tip, out.Label) && !sameText(tip, out.GroupLabel)) out.Description = tip;
  } else {
    if (!found.empty()) {
      out.Label = nameLike && repeatsCaption(tip, found) ? tip : found;
    } else if (nameLike) {
      out.Label = tip;
    } else {
      std::string readable = ReadableFieldName(field.FieldName);
      // A name that still reads as code ("F1 01", "P1-t1") tells a visitor nothing.
      out.Label = IsHumanText(readable, "") ? readable : "Field " + std::to_string(field.Index + 1);
    }
    out.GroupLabel = collapseSpaces(field.Found.Question);
    if (humanTip && !sameText(tip, out.Label)) out.Description = tip;
  }
  // A push button says what it does on its face ("Clear", "Submit"): the words a person reads,
  // whatever is printed beside it.
  if (std::string face = collapseSpaces(ReadableText(field.ButtonCaption).value_or(""));
      !face.empty() && IsHumanText(face, field.FieldName)) {
    out.Label = face;
    out.Description = humanTip && !sameText(tip, face) ? tip : "";
  }
  if (out.Label.empty()) out.Label = "Field " + std::to_string(field.Index + 1);
  return out;
}

}  // namespace pdfcontent
