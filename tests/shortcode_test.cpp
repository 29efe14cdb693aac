#include "shortcode/shortcode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace shortcode {
namespace {

std::vector<Field> fieldsOf(std::string_view markdown) {
  std::vector<Field> out;
  auto parsed = Parse(markdown);
  for (const auto& [tag, values] : parsed) {
    EXPECT_EQ(tag, "field") << "unexpected tag in " << markdown;
  }
  if (auto it = parsed.find("field"); it != parsed.end()) {
    for (const auto& v : it->second) out.push_back(std::get<Field>(v));
  }
  return out;
}

// The table of cases the console's and the public form's readers take as well.
const base::JSON& cases() {
  static const base::JSON table = [] {
    std::ifstream in(std::string(VELMAR_SOURCE_DIR) + "/tests/shortcode_cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return base::JSON::parse(ss.str());
  }();
  return table;
}

// Characters (code points) before byte offset n of valid UTF-8 text.
size_t charsBefore(std::string_view text, size_t n) {
  size_t chars = 0;
  for (unsigned char c : text.substr(0, n)) chars += (c & 0xC0) != 0x80;
  return chars;
}

std::optional<Field> fieldOf(const base::JSON& j) {
  if (j.is_null()) return std::nullopt;
  return Field{j["idx"].get<int64_t>(), j["type"].get<std::string>(), j["label"].get<std::string>(),
               j["group"].get<std::string>()};
}

TEST(SharedCases, AttributesOfOneShortcode) {
  ASSERT_FALSE(cases()["attrs"].empty());
  for (const auto& c : cases()["attrs"]) {
    SCOPED_TRACE(c.dump());
    Attrs want;
    for (const auto& [k, v] : c["attrs"].items()) want[k] = v.get<std::string>();
    EXPECT_EQ(ParseAttrs(c["shortcode"].get<std::string>()), want);
  }
}

TEST(SharedCases, PlacesInTextOrder) {
  ASSERT_FALSE(cases()["places"].empty());
  for (const auto& c : cases()["places"]) {
    SCOPED_TRACE(c.dump());
    const std::string md = c["markdown"].get<std::string>();
    const auto got = FindPlaces(md);
    ASSERT_EQ(got.size(), c["places"].size());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& want = c["places"][i];
      EXPECT_EQ(charsBefore(md, got[i].Offset), want["at"].get<size_t>()) << i;
      EXPECT_EQ(got[i].Text, want["text"].get<std::string>()) << i;
      EXPECT_EQ(got[i].F, fieldOf(want["field"])) << i;
    }
  }
}

// Parse lists the shortcodes' fields first, then the placeholders', each in text order.
TEST(SharedCases, FieldsShortcodesFirst) {
  for (const auto& c : cases()["places"]) {
    SCOPED_TRACE(c.dump());
    std::vector<Field> shortcodes, placeholders;
    for (const auto& p : c["places"]) {
      auto f = fieldOf(p["field"]);
      if (!f) continue;
      (p["text"].get<std::string>().starts_with("[F") ? placeholders : shortcodes).push_back(*f);
    }
    shortcodes.insert(shortcodes.end(), placeholders.begin(), placeholders.end());
    EXPECT_EQ(fieldsOf(c["markdown"].get<std::string>()), shortcodes);
  }
}

// The 64-bit edges, which the browser's readers (safe integers only) do not share.
TEST(Parse, IndexesAtTheEdgesOf64Bits) {
  struct Case {
    std::string markdown;
    std::vector<Field> want;
  };
  const std::vector<Case> cases = {
      {"[field idx=9223372036854775807] [field idx=9223372036854775808] [field idx=-9223372036854775808]",
       {{INT64_MAX, "", "", ""}, {INT64_MIN, "", "", ""}}},
      {"[F9223372036854775807] [F9223372036854775808]", {{INT64_MAX, "", "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldsOf(c.markdown), c.want) << c.markdown;
}

TEST(Parse, UnknownTagsGiveNoEntry) { EXPECT_TRUE(Parse("[see here](page.html) [card text=hi] [b]").empty()); }

TEST(GetFieldsWithDefaults, Table) {
  const std::map<int64_t, std::string> defaults = {{2, "button"}, {3, ""}, {4, "choice"}};
  struct Case {
    std::string markdown;
    const std::map<int64_t, std::string>* table;
    std::vector<std::string> wantTypes;
  };
  const std::vector<Case> cases = {
      {"[field idx=2]", &defaults, {"button"}},
      {"[field idx=5]", &defaults, {"text"}},
      {"[field idx=3]", &defaults, {""}},  // the table's own empty type stays
      {"[field idx=2 type=email] [F4] [F2]", &defaults, {"email", "choice", "button"}},
      {"[field idx=2] [F4]", nullptr, {"text", "text"}},
      {"no fields here", &defaults, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : GetFieldsWithDefaults(c.markdown, c.table)) got.push_back(f.Type);
    EXPECT_EQ(got, c.wantTypes) << c.markdown;
  }
}

}  // namespace
}  // namespace shortcode
