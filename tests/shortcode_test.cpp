#include "shortcode/shortcode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

TEST(ParseAttrs, Table) {
  struct Case {
    std::string in;
    Attrs want;
  };
  const std::vector<Case> cases = {
      {"[field idx=3 type=email label=Email group=contact]",
       {{"idx", "3"}, {"type", "email"}, {"label", "Email"}, {"group", "contact"}}},
      {R"([field idx=1 label="Full name"])", {{"idx", "1"}, {"label", "Full name"}}},
      // Only the outer quotes go; the escape stays as written.
      {R"([field label="say \"hi\" now"])", {{"label", R"(say \"hi\" now)"}}},
      {R"([field label=""])", {{"label", ""}}},
      {R"([field label="])", {{"label", R"(")"}}},
      {R"([field label=a"])", {{"label", R"(a")"}}},
      {"[field idx=1 idx=4]", {{"idx", "4"}}},
      {"[field]", {}},
      {"[field\tidx=2]", {{"idx", "2"}}},
      // An unquoted value runs to the next space, tabs included.
      {"[field idx=2\tlabel=x]", {{"idx", "2\tlabel=x"}}},
      {"[field junk idx=5 =x more]", {{"idx", "5"}}},
      {"[field label=Ünïcödé idx=7]", {{"label", "Ünïcödé"}, {"idx", "7"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAttrs(c.in), c.want) << c.in;
}

TEST(Parse, FieldsTable) {
  struct Case {
    std::string markdown;
    std::vector<Field> want;
  };
  const std::vector<Case> cases = {
      {"[field idx=2 type=radio label=Agree group=consent]", {{2, "radio", "Agree", "consent"}}},
      {R"(Q: [field idx=9 label="Your full name" group="a b"])", {{9, "", "Your full name", "a b"}}},
      {"[field idx=2]", {{2, "", "", ""}}},
      {"[field type=text] [field idx=two] [field] [field idx=] [field idx=3x] [field idx=+]", {}},
      {"[field idx=-1] [field idx=+5]", {{-1, "", "", ""}, {5, "", "", ""}}},
      {"[field idx=9223372036854775807] [field idx=9223372036854775808] [field idx=-9223372036854775808]",
       {{INT64_MAX, "", "", ""}, {INT64_MIN, "", "", ""}}},
      // Shortcodes first, then placeholders, each in text order; duplicates kept.
      {"[F7] then [field idx=1] and [F3] [F7]", {{1, "", "", ""}, {7, "", "", ""}, {3, "", "", ""}, {7, "", "", ""}}},
      {"[F9223372036854775807] [F9223372036854775808]", {{INT64_MAX, "", "", ""}}},
      {"[see here](page.html) [Field idx=1] [f1] [F] [F-1]", {}},
      // An unclosed bracket before a shortcode swallows it.
      {"[note [field idx=1] [F2]", {{2, "", "", ""}}},
      {"[field idx=1 label=\"two\nlines\"]", {{1, "", "two\nlines", ""}}},
      // An unquoted value runs through a line break up to the next space.
      {"[field idx=1\nlabel=x]", {}},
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
