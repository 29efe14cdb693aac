#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "shortcode/patterns.h"
#include "shortcode/shortcode.h"

namespace shortcode {

namespace {

constexpr const char* kShortcodesPattern = R"(\[([a-z]+)[^]]*])";
constexpr const char* kLegacyMarkerPattern = R"(\[F(\d+)\])";
constexpr const char* kAttrPattern = R"((\w+)=("(?:[^"\\]|\\.)*"|[^ ]+))";
constexpr const char* kFieldTag = "field";
constexpr const char* kDefaultType = "text";

const RE2& attrRe() {
  static const RE2 re(kAttrPattern, PatternOptions());
  return re;
}

using Registry = std::map<std::string, std::shared_ptr<const Handler>, std::less<>>;

// Filled once, never changed: threads read it without a lock.
const Registry& registry() {
  static const Registry r = [] {
    Registry init;
    auto h = std::make_shared<FieldHandler>();
    init[h->Tag()] = h;
    return init;
  }();
  return r;
}

}  // namespace

const RE2& LegacyMarkerRe() {
  static const RE2 re(kLegacyMarkerPattern, PatternOptions());
  return re;
}

const RE2& ShortcodesRe() {
  static const RE2 re(kShortcodesPattern, PatternOptions());
  return re;
}

Attrs ParseAttrs(std::string_view s) {
  Attrs attrs;
  if (s.size() < 2) return attrs;
  std::string_view inner = s.substr(1, s.size() - 2);
  size_t space = inner.find_first_of(" \t");
  if (space == std::string_view::npos) return attrs;
  ForEachMatch<2>(attrRe(), inner.substr(space), [&](const std::string_view* g) {
    std::string_view val = g[2];
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    attrs[std::string(g[1])] = std::string(val);
  });
  return attrs;
}

std::map<std::string, std::vector<Value>> Parse(std::string_view markdown) {
  std::map<std::string, std::vector<Value>> result;
  const Registry& handlers = registry();
  ForEachMatch<1>(ShortcodesRe(), markdown, [&](const std::string_view* g) {
    auto it = handlers.find(g[1]);
    if (it == handlers.end()) return;
    if (auto v = it->second->Parse(ParseAttrs(g[0]))) result[std::string(g[1])].push_back(std::move(*v));
  });
  ForEachMatch<1>(LegacyMarkerRe(), markdown, [&](const std::string_view* g) {
    if (auto idx = ParseDigits(g[1])) result[kFieldTag].push_back(Field{*idx, "", "", ""});
  });
  return result;
}

std::vector<Place> FindPlaces(std::string_view markdown) {
  std::vector<Place> places;
  auto at = [&](std::string_view whole) { return static_cast<size_t>(whole.data() - markdown.data()); };
  FieldHandler fields;
  ForEachMatch<1>(ShortcodesRe(), markdown, [&](const std::string_view* g) {
    if (g[1] != kFieldTag) return;
    Place p{at(g[0]), g[0], std::nullopt};
    if (auto v = fields.Parse(ParseAttrs(g[0]))) p.F = std::get<Field>(*v);
    places.push_back(std::move(p));
  });
  ForEachMatch<1>(LegacyMarkerRe(), markdown, [&](const std::string_view* g) {
    if (auto idx = ParseDigits(g[1])) places.push_back(Place{at(g[0]), g[0], Field{*idx, "", "", ""}});
  });
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.Offset < b.Offset; });
  return places;
}

std::vector<Field> GetFieldsWithDefaults(std::string_view markdown,
                                         const std::map<int64_t, std::string>* defaultTypes) {
  std::vector<Field> fields;
  auto parsed = Parse(markdown);
  auto it = parsed.find(kFieldTag);
  if (it == parsed.end()) return fields;
  for (const Value& v : it->second) {
    const Field* f = std::get_if<Field>(&v);
    if (!f) continue;
    fields.push_back(*f);
    Field& out = fields.back();
    if (!out.Type.empty()) continue;
    if (defaultTypes) {
      if (auto d = defaultTypes->find(out.Idx); d != defaultTypes->end()) {
        out.Type = d->second;
        continue;
      }
    }
    out.Type = kDefaultType;
  }
  return fields;
}

}  // namespace shortcode
