#include <re2/re2.h>

#include <charconv>

#include "shortcode/shortcode.h"

namespace shortcode {

namespace {

constexpr const char* kShortcodesPattern = R"(\[([a-z]+)[^]]*])";
constexpr const char* kLegacyMarkerPattern = R"(\[F(\d+)\])";
constexpr const char* kAttrPattern = R"((\w+)=("(?:[^"\\]|\\.)*"|[^ ]+))";
constexpr const char* kFieldTag = "field";
constexpr const char* kDefaultType = "text";

// Latin-1 makes every pattern work on bytes: the classes are ASCII or negated,
// so valid UTF-8 matches as it would by code point, and a stray invalid byte is
// simply one more character instead of a match breaker.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& legacyMarkerRe() {
  static const RE2 re(kLegacyMarkerPattern, patternOptions());
  return re;
}

const RE2& attrRe() {
  static const RE2 re(kAttrPattern, patternOptions());
  return re;
}

using Registry = std::map<std::string, std::shared_ptr<const Handler>, std::less<>>;

Registry& registry() {
  static Registry r = [] {
    Registry init;
    auto h = std::make_shared<FieldHandler>();
    init[h->Tag()] = h;
    return init;
  }();
  return r;
}

// Calls fn(groups) for every non-overlapping match, left to right. None of the
// patterns here can match the empty text, so each search starts at the last end.
template <size_t N, typename Fn>
void forEachMatch(const RE2& re, std::string_view text, Fn fn) {
  re2::StringPiece pieces[N + 1];
  std::string_view groups[N + 1];
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, pieces, N + 1)) {
    for (size_t i = 0; i <= N; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
    fn(static_cast<const std::string_view*>(groups));
    pos = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
  }
}

std::optional<int64_t> parseDigits(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void Register(std::shared_ptr<const Handler> h) {
  if (!h) return;
  registry()[h->Tag()] = std::move(h);
}

const RE2& ShortcodesRe() {
  static const RE2 re(kShortcodesPattern, patternOptions());
  return re;
}

Attrs ParseAttrs(std::string_view s) {
  Attrs attrs;
  if (s.size() < 2) return attrs;
  std::string_view inner = s.substr(1, s.size() - 2);
  size_t space = inner.find_first_of(" \t");
  if (space == std::string_view::npos) return attrs;
  forEachMatch<2>(attrRe(), inner.substr(space), [&](const std::string_view* g) {
    std::string_view val = g[2];
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    attrs[std::string(g[1])] = std::string(val);
  });
  return attrs;
}

std::map<std::string, std::vector<Value>> Parse(std::string_view markdown) {
  std::map<std::string, std::vector<Value>> result;
  const Registry& handlers = registry();
  forEachMatch<1>(ShortcodesRe(), markdown, [&](const std::string_view* g) {
    auto it = handlers.find(g[1]);
    if (it == handlers.end()) return;
    if (auto v = it->second->Parse(ParseAttrs(g[0]))) result[std::string(g[1])].push_back(std::move(*v));
  });
  forEachMatch<1>(legacyMarkerRe(), markdown, [&](const std::string_view* g) {
    if (auto idx = parseDigits(g[1])) result[kFieldTag].push_back(Field{*idx, "", "", ""});
  });
  return result;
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
