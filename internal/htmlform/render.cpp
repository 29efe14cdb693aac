/*
 * Builds the form in two passes around cmark. Render reads the fields, swaps their places in the
 * Markdown for placeholders, converts the text to HTML, and last puts controls where the
 * placeholders stand. The controls have to come after the conversion, since cmark's safe mode
 * would drop HTML written into the Markdown. The field list and the group map, both built from the
 * same parsed fields, carry what a control needs: type, label and group.
 */
#include <cmark.h>
#include <fmt/printf.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

#include "base/field_types.h"
#include "base/strings.h"
#include "htmlform/render_internal.h"
#include "shortcode/patterns.h"

namespace htmlform {

namespace {

// Matches a place in round brackets, with white space or asterisks between: "(**[F3]**)" becomes
// "[F3]".
constexpr const char* kStripBeforePattern = R"(\([\s\*]*\[F(\d+)\][\s\*]*\))";
// Matches an empty bracket pair behind a place: "[F3] (**)" becomes "[F3]".
constexpr const char* kStripAfterPattern = R"(\[F(\d+)\][\s\*]*\([\s\*]*\))";
constexpr const char* kPlaceHolderPattern = R"(\x01FIELD_(\d+)\x01)";
constexpr const char* kStripReplacement = R"([F\1])";

// Octal escapes: a hex escape would swallow the "F" that follows.
constexpr const char* kPlaceholderFormat = "\001FIELD_%d\001";
constexpr const char* kFieldTag = "field";

constexpr const char* kTextInputLabelled =
    R"(<div class="field-group"><label for="field_%d">%s</label><input type="%s" name="field_%d" id="field_%d" data-field-id="%d" /></div>)";
constexpr const char* kTextareaLabelled =
    R"(<div class="field-group"><label for="field_%d">%s</label><textarea name="field_%d" id="field_%d" data-field-id="%d" rows="3"></textarea></div>)";
constexpr const char* kCheckboxLabelled =
    R"(<div class="field-group"><input type="checkbox" name="field_%d" id="field_%d" data-field-id="%d" value="1"%s /><label for="field_%d">%s</label></div>)";
// The bare templates serve fields with an empty label and leave out the label element.
constexpr const char* kTextInputBare =
    R"(<div class="field-group"><input type="%s" name="field_%d" id="field_%d" data-field-id="%d" /></div>)";
constexpr const char* kTextareaBare =
    R"(<div class="field-group"><textarea name="field_%d" id="field_%d" data-field-id="%d" rows="3"></textarea></div>)";
constexpr const char* kCheckboxBare =
    R"(<div class="field-group"><input type="checkbox" name="field_%d" id="field_%d" data-field-id="%d" value="1"%s /></div>)";
// Starts with a space because the checkbox templates put it directly behind value="1".
constexpr const char* kRadioGroupAttr = R"( data-radio-group="%s")";
constexpr const char* kCheckboxGroupAttr = R"( data-checkbox-group="%s")";

// A type in this set is written as it stands into the input's type attribute. std::less<> lets a
// string_view be looked up without building a string.
const std::set<std::string, std::less<>> kTextInputTypes = {base::kFieldText,   base::kFieldDate, base::kFieldEmail,
                                                            base::kFieldNumber, base::kFieldTel,  base::kFieldURL};

// Compiled at the first call and kept for the life of the process, so rendering does not pay for
// the pattern again.
const RE2& stripBeforeRe() {
  static const RE2 re(kStripBeforePattern, shortcode::PatternOptions());
  return re;
}
const RE2& stripAfterRe() {
  static const RE2 re(kStripAfterPattern, shortcode::PatternOptions());
  return re;
}
const RE2& placeHolderRe() {
  static const RE2 re(kPlaceHolderPattern, shortcode::PatternOptions());
  return re;
}

// part must be a view into text's own bytes, as the matches used here are; only then is the
// pointer distance a byte offset.
size_t offsetIn(std::string_view text, std::string_view part) { return static_cast<size_t>(part.data() - text.data()); }

// Reads a leading integer the lenient way the idx of a place is read: white
// space skipped, an optional sign, digits; whatever follows is ignored.
std::optional<int64_t> scanInt(std::string_view s) {
  s = base::TrimLeftSpace(s);
  size_t n = 0;
  bool plus = false;
  // plus is set for "+" alone, which is cut off before ParseDigits, while "-" is passed on with
  // the digits: " +7x" hands over "7" and "-3" hands over "-3".
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) plus = s[n++] == '+';
  size_t digits = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == digits) return std::nullopt;
  return shortcode::ParseDigits(s.substr(plus ? 1 : 0, n - (plus ? 1 : 0)));
}

enum class Kind { None, Text, Radio, Button };

// Text areas count as text, so a group that mixes them with one-line inputs still has a single
// kind.
Kind kindOf(std::string_view typ) {
  if (kTextInputTypes.contains(typ) || typ == base::kFieldTextarea) return Kind::Text;
  if (typ == base::kFieldRadio) return Kind::Radio;
  if (typ == base::kFieldButton) return Kind::Button;
  return Kind::None;
}

}  // namespace

std::string replaceWithPlaceholders(std::string_view markdown, const std::map<int64_t, shortcode::Field>& fieldsByIdx) {
  std::vector<Marker> markers;
  shortcode::ForEachMatch<1>(shortcode::ShortcodesRe(), markdown, [&](const std::string_view* g) {
    if (g[1] != kFieldTag) return;
    auto attrs = shortcode::ParseAttrs(g[0]);
    auto it = attrs.find("idx");
    if (it == attrs.end()) return;
    auto idx = scanInt(it->second);
    // A shortcode whose idx is missing, unreadable or unknown gets no marker and stays in the
    // Markdown. Legacy markers below skip the lookup; if no field has their index, their
    // placeholder later turns into nothing.
    if (!idx || !fieldsByIdx.contains(*idx)) return;
    size_t start = offsetIn(markdown, g[0]);
    markers.push_back({start, start + g[0].size(), *idx});
  });
  shortcode::ForEachMatch<1>(shortcode::LegacyMarkerRe(), markdown, [&](const std::string_view* g) {
    auto idx = shortcode::ParseDigits(g[1]);
    if (!idx) return;
    size_t start = offsetIn(markdown, g[0]);
    markers.push_back({start, start + g[0].size(), *idx});
  });

  // A placeholder can only overlap a shortcode by lying inside it (a shortcode
  // ends at the first "]"). Keeping the outer place and dropping the inner one
  // means every kept place is replaced at its original offsets. Building the
  // result front to back gives the same text as replacing from the last place
  // to the first.
  std::stable_sort(markers.begin(), markers.end(), [](const Marker& a, const Marker& b) {
    if (a.start != b.start) return a.start < b.start;
    // At an equal start the longer place comes first and is the one kept.
    return a.end > b.end;
  });
  std::string out;
  out.reserve(markdown.size());
  size_t pos = 0;
  for (const Marker& m : markers) {
    // With places {0, 24} and {20, 24}, pos is 24 after the first, so the second is skipped.
    // Without this the length m.start - pos would wrap around.
    if (m.start < pos) continue;
    out.append(markdown.substr(pos, m.start - pos));
    out += fmt::sprintf(kPlaceholderFormat, m.idx);
    pos = m.end;
  }
  out.append(markdown.substr(pos));
  return out;
}

// cmark hands back a malloc'ed buffer owned by the caller, hence std::free as the deleter.
std::string convertToHTML(std::string_view md) {
  // The default options of cmark 0.30 are its safe mode: raw HTML becomes
  // "<!-- raw HTML omitted -->" and dangerous link destinations are dropped.
  std::unique_ptr<char, decltype(&std::free)> html(cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT),
                                                   &std::free);
  if (!html) return {};
  // cmark writes void elements XHTML-style; every "/>" of the user's text is
  // escaped, so this touches only cmark's own tags.
  return base::ReplaceAll(html.get(), " />", ">");
}

// GroupType starts empty here; buildGroupMap sets it on its own copies, not in this list.
std::vector<Field> buildHTMLFields(const std::vector<shortcode::Field>& scFields) {
  std::vector<Field> fields;
  fields.reserve(scFields.size());
  for (const auto& f : scFields) fields.push_back(Field{f.Idx, f.Type, f.Label, f.Group, ""});
  return fields;
}

// Compares kinds rather than exact types: a text and a date field give a multiline group, a text
// and a radio field give none. A single member makes no group type either.
std::string inferGroupTypeFromMembers(const std::vector<Field>& members) {
  if (members.size() < 2) return "";
  Kind kind = kindOf(members[0].Type);
  for (const auto& m : members) {
    if (kindOf(m.Type) != kind) return "";
  }
  switch (kind) {
    case Kind::Text:
      return base::kGroupMultiline;
    case Kind::Radio:
      return base::kGroupRadio;
    case Kind::Button:
      return base::kGroupCheckbox;
    case Kind::None:
      break;
  }
  return "";
}

GroupMap buildGroupMap(const std::vector<Field>& fields) {
  GroupMap groups;
  for (const auto& f : fields) {
    if (!f.GroupName.empty()) groups[f.GroupName].push_back(f);
  }
  for (auto& [name, members] : groups) {
    // Needs the complete member list, so it waits until the first loop has placed every field.
    std::string typ = inferGroupTypeFromMembers(members);
    for (auto& m : members) m.GroupType = typ;
  }
  return groups;
}

void sortFieldsByIdx(std::vector<Field>& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.Idx < b.Idx; });
}

// The two templates take their arguments in different orders, so a change to a template must be
// matched here. fmt::sprintf goes by the argument's real type, which is why a plain %d takes an
// int64_t.
std::string renderTextInput(int64_t idx, std::string_view typ, std::string_view label) {
  if (label.empty()) return fmt::sprintf(kTextInputBare, typ, idx, idx, idx);
  return fmt::sprintf(kTextInputLabelled, idx, label, typ, idx, idx, idx);
}

std::string renderTextarea(int64_t idx, std::string_view label) {
  if (label.empty()) return fmt::sprintf(kTextareaBare, idx, idx, idx);
  return fmt::sprintf(kTextareaLabelled, idx, label, idx, idx, idx);
}

std::string renderCheckbox(int64_t idx, std::string_view label, std::string_view extra) {
  if (label.empty()) return fmt::sprintf(kCheckboxBare, idx, idx, idx, extra);
  return fmt::sprintf(kCheckboxLabelled, idx, idx, idx, extra, idx, label);
}

std::string htmlEscapeAttr(std::string_view s) { return base::EscapeHTML(s); }

std::string replacePlaceholders(std::string_view htmlStr, const std::vector<Field>& fields, const GroupMap& groupMap) {
  std::map<int64_t, Field> fieldMap;
  // A copy, so the type change for multiline groups below does not reach the caller's list. Of two
  // fields with the same index the later one wins.
  for (const auto& f : fields) fieldMap[f.Idx] = f;
  std::set<int64_t> skipFields;
  std::map<int64_t, std::string> checkboxGroupMap;
  std::map<int64_t, std::string> radioGroupMap;

  // Groups are visited by name, so an index in several groups resolves the same way every time.
  for (const auto& [name, group] : groupMap) {
    if (group.empty()) continue;
    std::vector<Field> members = group;
    sortFieldsByIdx(members);
    const std::string& typ = members.front().GroupType;
    if (typ == base::kGroupRadio) {
      // Later names overwrite earlier ones: an index in radio groups "a" and "b" ends up under
      // "b".
      for (const auto& m : members) radioGroupMap[m.Idx] = name;
    } else if (typ == base::kGroupCheckbox) {
      for (const auto& m : members) checkboxGroupMap[m.Idx] = name;
    } else if (typ == base::kGroupMultiline) {
      // The lowest index stands for the whole group: with members 4, 5 and 6, field 4 becomes a
      // text area and the placeholders of 5 and 6 turn into nothing.
      int64_t keep = members.front().Idx;
      if (auto it = fieldMap.find(keep); it != fieldMap.end()) it->second.Type = base::kFieldTextarea;
      // A field listed twice in its own group must not hide the text area it becomes.
      for (const auto& m : members) {
        if (m.Idx != keep) skipFields.insert(m.Idx);
      }
    }
  }

  // Gives the control for one index. An empty answer makes the placeholder vanish, which happens
  // for hidden group members, unknown indexes and types without a control.
  auto control = [&](int64_t idx) -> std::string {
    if (skipFields.contains(idx)) return "";
    auto it = fieldMap.find(idx);
    if (it == fieldMap.end()) return "";
    const Field& f = it->second;
    std::string label = htmlEscapeAttr(f.Label);
    if (kTextInputTypes.contains(f.Type)) return renderTextInput(idx, f.Type, label);
    if (f.Type == base::kFieldTextarea) return renderTextarea(idx, label);
    // Both types become checkbox inputs and differ only in the data attribute naming their group.
    // A field outside a group of the matching type gets no such attribute.
    if (f.Type == base::kFieldRadio || f.Type == base::kFieldButton) {
      const auto& groups = f.Type == base::kFieldRadio ? radioGroupMap : checkboxGroupMap;
      const char* attrFormat = f.Type == base::kFieldRadio ? kRadioGroupAttr : kCheckboxGroupAttr;
      std::string extra;
      if (auto g = groups.find(idx); g != groups.end()) extra = fmt::sprintf(attrFormat, htmlEscapeAttr(g->second));
      return renderCheckbox(idx, label, extra);
    }
    return "";
  };

  std::string out;
  out.reserve(htmlStr.size());
  size_t pos = 0;
  // Copies the HTML between matches and puts each control in place of its placeholder. The
  // inserted text is not searched again, so a label cannot set off another replacement.
  shortcode::ForEachMatch<1>(placeHolderRe(), htmlStr, [&](const std::string_view* g) {
    size_t start = offsetIn(htmlStr, g[0]);
    out.append(htmlStr.substr(pos, start - pos));
    // An index too large to read names no field.
    if (auto idx = shortcode::ParseDigits(g[1])) out += control(*idx);
    pos = start + g[0].size();
  });
  out.append(htmlStr.substr(pos));
  return out;
}

std::string Render(std::string_view markdown, const DefaultFieldTypes* defaultTypes) {
  auto scFields = shortcode::GetFieldsWithDefaults(markdown, defaultTypes);
  if (scFields.empty()) return convertToHTML(markdown);

  std::map<int64_t, shortcode::Field> fieldsByIdx;
  // As in replacePlaceholders, the last field with an index wins.
  for (const auto& f : scFields) fieldsByIdx[f.Idx] = f;

  // Brackets around a placeholder, or an empty pair after it, would be left
  // hanging around the control.
  std::string md(markdown);
  // This must run before the second strip: "([F3])()" becomes "[F3]()" and then "[F3]". In the
  // other order the ")" behind the place would hide the empty pair, which would stay. Both must
  // also precede the placeholders, as they look for the "[F3]" form.
  RE2::GlobalReplace(&md, stripBeforeRe(), kStripReplacement);
  RE2::GlobalReplace(&md, stripAfterRe(), kStripReplacement);

  md = replaceWithPlaceholders(md, fieldsByIdx);
  std::string htmlStr = convertToHTML(md);
  auto htmlFields = buildHTMLFields(scFields);
  auto groupMap = buildGroupMap(htmlFields);
  return replacePlaceholders(htmlStr, htmlFields, groupMap);
}

}  // namespace htmlform
