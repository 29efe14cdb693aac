/*
 * Runs the form renderer and its helper steps on small inputs and compares whole outputs, so even
 * a changed space or line feed fails a case. The render tests go from Markdown through to finished
 * HTML, while later tests call the inner steps directly: marking field places, typing groups,
 * finding a title and escaping attributes. Most tests loop over a local table and attach the input
 * or case name to the check, which shows the failing row. One test also works against a JSON file
 * in the source tree, which it either compares or rewrites depending on an environment variable.
 */
#include "htmlform/htmlform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "htmlform/render_internal.h"
#include "support/testutil.h"

namespace htmlform {
namespace {

namespace fs = std::filesystem;

// Controls written out in full, so every case checks the exact markup.
const std::string kText0 =
    R"(<div class="field-group"><input type="text" name="field_0" id="field_0" data-field-id="0" /></div>)";
const std::string kText1 =
    R"(<div class="field-group"><input type="text" name="field_1" id="field_1" data-field-id="1" /></div>)";
const std::string kText2 =
    R"(<div class="field-group"><input type="text" name="field_2" id="field_2" data-field-id="2" /></div>)";
const std::string kText3 =
    R"(<div class="field-group"><input type="text" name="field_3" id="field_3" data-field-id="3" /></div>)";
const std::string kText4 =
    R"(<div class="field-group"><input type="text" name="field_4" id="field_4" data-field-id="4" /></div>)";
// Expected when a multi-line text group collapses into its first field. There is no label element
// because the shortcodes using this constant give no label.
const std::string kTextarea5 =
    R"(<div class="field-group"><textarea name="field_5" id="field_5" data-field-id="5" rows="3"></textarea></div>)";

TEST(Render, MarkdownToForm) {
  // Default types by field index, used when the markup names no type. A type in the shortcode
  // wins: field 4 is a button here, yet type=tel renders it as a telephone input. Types 8 and 9
  // yield no control, so only the text around them remains.
  const DefaultFieldTypes types = {{0, "text"},   {1, "text"},   {2, "text"},     {3, "button"},
                                   {4, "button"}, {8, "choice"}, {9, "signature"}};
  struct Case {
    std::string name;
    std::string markdown;
    // May be null, and then a field without a type of its own renders as text. That is why [F3]
    // gives a text input in the null cases, although the table above calls field 3 a button.
    const DefaultFieldTypes* types;
    std::string want;
  };
  // In the multi-line group, fields 5, 6 and 7 share one text area: the first carries it and the
  // other two render as nothing, so the two line feeds between the shortcodes remain before the
  // closing paragraph tag. Radio fields come out as checkbox inputs, and only the data attribute
  // tells a radio group from a check-box group. A lone or mixed group gets no such attribute. Line
  // feeds sit in ordinary literals beside the raw strings, since a raw string would keep the
  // backslash and n as two characters.
  const std::vector<Case> cases = {
      {"no field places", "# Title\n\nHello *world*\n\n---\n", &types,
       "<h1>Title</h1>\n<p>Hello <em>world</em></p>\n<hr>\n"},
      // Hard breaks and images are HTML void elements; a soft break stays a line feed.
      {"line breaks and image", "a  \nb\nc ![pic](p.png)", &types,
       "<p>a<br>\nb\nc <img src=\"p.png\" alt=\"pic\"></p>\n"},
      {"text default", "Name: [F0]", &types, "<p>Name: " + kText0 + "</p>\n"},
      {"brackets around", "( [F2] )", &types, "<p>" + kText2 + "</p>\n"},
      {"bold brackets around", "(**[F2]**)", &types, "<p>" + kText2 + "</p>\n"},
      {"empty brackets after", "[F2] ( )", &types, "<p>" + kText2 + "</p>\n"},
      {"brackets across lines", "(\n[F2]\t*)", &types, "<p>" + kText2 + "</p>\n"},
      // Brackets holding other text stay; so does a non-empty pair after a placeholder.
      {"brackets with text kept", "([F2] x) [F0](y)", &types, "<p>(" + kText2 + " x) " + kText0 + "(y)</p>\n"},
      {"types without a control", "A [F8] B [F9]", &types, "<p>A  B </p>\n"},
      {"label escaped", "[field idx=4 type=tel label=Phone&Fax]", &types,
       R"(<p><div class="field-group"><label for="field_4">Phone&amp;Fax</label><input type="tel" name="field_4" id="field_4" data-field-id="4" /></div></p>)"
       "\n"},
      {"multiline group",
       "[field idx=5 label=Street group=addr]\n[field idx=6 group=addr]\n[field idx=7 type=email group=addr]", nullptr,
       R"(<p><div class="field-group"><label for="field_5">Street</label><textarea name="field_5" id="field_5" data-field-id="5" rows="3"></textarea></div>)"
       "\n\n</p>\n"},
      {"radio group", "[field idx=1 type=radio label=Yes group=g] [field idx=2 type=radio label=No group=g]", &types,
       R"(<p><div class="field-group"><input type="checkbox" name="field_1" id="field_1" data-field-id="1" value="1" data-radio-group="g" /><label for="field_1">Yes</label></div> )"
       R"(<div class="field-group"><input type="checkbox" name="field_2" id="field_2" data-field-id="2" value="1" data-radio-group="g" /><label for="field_2">No</label></div></p>)"
       "\n"},
      {"check-box group from PDF buttons", "[field idx=3 group=c] [field idx=4 group=c]", &types,
       R"(<p><div class="field-group"><input type="checkbox" name="field_3" id="field_3" data-field-id="3" value="1" data-checkbox-group="c" /></div> )"
       R"(<div class="field-group"><input type="checkbox" name="field_4" id="field_4" data-field-id="4" value="1" data-checkbox-group="c" /></div></p>)"
       "\n"},
      {"lone radio", "[field idx=3 type=radio group=solo]", &types,
       R"(<p><div class="field-group"><input type="checkbox" name="field_3" id="field_3" data-field-id="3" value="1" /></div></p>)"
       "\n"},
      {"mixed group", "[field idx=3 group=m] [field idx=4 type=radio group=m]", &types,
       R"(<p><div class="field-group"><input type="checkbox" name="field_3" id="field_3" data-field-id="3" value="1" /></div> )"
       R"(<div class="field-group"><input type="checkbox" name="field_4" id="field_4" data-field-id="4" value="1" /></div></p>)"
       "\n"},
      {"quote in group name", R"([field idx=1 type=radio group=say"hi] [field idx=2 type=radio group=say"hi])", &types,
       R"(<p><div class="field-group"><input type="checkbox" name="field_1" id="field_1" data-field-id="1" value="1" data-radio-group="say&quot;hi" /></div> )"
       R"(<div class="field-group"><input type="checkbox" name="field_2" id="field_2" data-field-id="2" value="1" data-radio-group="say&quot;hi" /></div></p>)"
       "\n"},
      // The later field of an index wins: here the placeholder's (default type, no label).
      {"placeholder and shortcode of one index", "[field idx=3 type=email label=E] [F3]", nullptr,
       "<p>" + kText3 + " " + kText3 + "</p>\n"},
      {"raw HTML", "Line<br>\n[F0]\n\n<div onclick=\"x()\">hi</div>\n", &types,
       "<p>Line<!-- raw HTML omitted -->\n" + kText0 + "</p>\n<!-- raw HTML omitted -->\n"},
      {"javascript link", "[click](javascript:alert(1)) [F0]", &types,
       "<p><a href=\"\">click</a> " + kText0 + "</p>\n"},
      // The shortcode ends at the placeholder's "]"; only the shortcode becomes a control.
      {"placeholder inside a shortcode label", R"([field idx=1 label="see [F2]"] done)", &types,
       R"(<p><div class="field-group"><label for="field_1">&quot;see</label><input type="text" name="field_1" id="field_1" data-field-id="1" /></div>&quot;] done</p>)"
       "\n"},
      {"shortcode without a field stays text", "[field idx=x] [F0]", &types, "<p>[field idx=x] " + kText0 + "</p>\n"},
      // A place reads its idx leniently once the index is known to be a field.
      {"lenient idx of a place", "[F4] [field idx=4th label=L]", nullptr, "<p>" + kText4 + " " + kText4 + "</p>\n"},
      // A field listed twice in its own group still becomes its text area.
      {"field twice in its group", "[field idx=5 group=a] [field idx=5 group=a]", nullptr,
       "<p>" + kTextarea5 + " " + kTextarea5 + "</p>\n"},
      {"placeholder text in code and emphasis", "`[F0]` and *[F1]*", nullptr,
       "<p><code>" + kText0 + "</code> and <em>" + kText1 + "</em></p>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.markdown, c.types), c.want) << c.name;
}

// The front end's tests build their forms from the controls written here, so
// they fail when this markup changes and the page's handling of it does not.
// Each sample renders field 7 (a group's second member is field 8) with the
// label LABEL and the group name GROUP, which those tests replace.
TEST(Render, FrontEndControlsFixture) {
  // Built from the source directory macro, so the test finds the same file whatever directory it
  // is started in.
  const fs::path path = fs::path(VELMAR_SOURCE_DIR) / "frontend" / "src" / "fixtures" / "controls.json";
  struct Sample {
    std::string name;
    std::string markdown;
    std::string pdfType;
  };
  // The text area sample needs both fields typed as text, and the same grouping with button fields
  // gives the check-box group instead.
  const std::vector<Sample> samples = {
      {"text", "[F7]", "text"},
      {"text_labelled", "[field idx=7 label=LABEL]", "text"},
      {"textarea", "[field idx=7 group=GROUP]\n[field idx=8 group=GROUP]", "text"},
      {"checkbox", "[F7]", "button"},
      {"checkbox_labelled", "[field idx=7 label=LABEL]", "button"},
      {"checkbox_group", "[field idx=7 group=GROUP] [field idx=8 group=GROUP]", "button"},
      {"radio_group", "[field idx=7 type=radio group=GROUP] [field idx=8 type=radio group=GROUP]", "button"},
      {"radio_group_labelled",
       "[field idx=7 type=radio label=LABEL group=GROUP] [field idx=8 type=radio label=LABEL group=GROUP]", "button"},
  };
  base::JSON fixture = base::JSON::object();
  for (const auto& s : samples) {
    // Both indexes get the same type because a group of mixed types gets no group type. In samples
    // with one field the entry for 8 has no effect.
    const DefaultFieldTypes types = {{7, s.pdfType}, {8, s.pdfType}};
    fixture[s.name] = {{"markdown", s.markdown}, {"pdf_type", s.pdfType}, {"html", Render(s.markdown, &types)}};
  }
  // The final line feed is part of the comparison, so an editor that strips it from the stored
  // file makes the test fail.
  const std::string want = fixture.dump(2) + "\n";

  // The result is null when the variable is unset, so it is tested before a string_view is built
  // from it; building one from a null pointer is undefined.
  const char* update = std::getenv("VELMAR_UPDATE_FIXTURES");
  if (update && std::string_view(update) == "1") {
    fs::create_directories(path.parent_path());
    testutil::WriteFile(path, want);
    // An update run ends here without comparing, so it passes whatever the renderer wrote. A
    // second run without the variable does the comparison.
    return;
  }
  // Stays empty when the file does not exist. The expected text has at least its final line feed,
  // so a missing file fails below with the message on how to create it.
  std::string have;
  if (fs::exists(path)) have = testutil::ReadFile(path);
  EXPECT_EQ(have, want) << path << " does not hold the controls the renderer writes now. Once the change is meant, "
                        << "rewrite it with VELMAR_UPDATE_FIXTURES=1 build/tests/htmlform_test "
                        << "--gtest_filter=Render.FrontEndControlsFixture, then run the front end's tests.";
}

// Markers are the field name between two 0x01 bytes. The expected strings are split after the
// first byte because F is a hex digit: written as one literal, the escape would swallow the F of
// FIELD.
TEST(ReplaceWithPlaceholders, Markers) {
  const std::map<int64_t, shortcode::Field> fields = {{1, {1, "text", "", ""}}, {2, {2, "text", "", ""}}};
  struct Case {
    std::string in, want;
  };
  // An index is read leniently, so " 2" and "+2x" both give 2, while "-x" has no digits and stays
  // text. Twenty nines exceed the 64-bit range, so both forms are left unchanged. [F9] gets a
  // marker although the map has no field 9. A shortcode ends at the first closing bracket, which
  // leaves the quote and bracket after the inner [F2] as text.
  const std::vector<Case> cases = {
      {"a [F1] b [field idx=2 label=\"x y\"] c [F9]",
       "a \x01"
       "FIELD_1\x01 b \x01"
       "FIELD_2\x01 c \x01"
       "FIELD_9\x01"},
      // Only indexes with a field make a shortcode a place; a placeholder always is one.
      {"[field idx=9] [field idx=\" 2\"] [field idx=-x]",
       "[field idx=9] \x01"
       "FIELD_2\x01 [field idx=-x]"},
      {"[field idx=1 label=\"[F2]\"] [F2]",
       "\x01"
       "FIELD_1\x01\"] \x01"
       "FIELD_2\x01"},
      {"[F99999999999999999999]", "[F99999999999999999999]"},
      {"[field idx=+2x] [field idx=99999999999999999999]",
       "\x01"
       "FIELD_2\x01 [field idx=99999999999999999999]"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceWithPlaceholders(c.in, fields), c.want) << c.in;
}

TEST(InferGroupType, Table) {
  struct Case {
    std::vector<std::string> types;
    std::string want;
  };
  // A group needs at least two members, and they must agree. Text-like types may be mixed, as tel,
  // email and textarea show, but button with radio gives an empty result. The literal type
  // checkbox does not form a check-box group; button does.
  const std::vector<Case> cases = {
      {{"text", "text"}, "multiline"},
      {{"tel", "email", "textarea"}, "multiline"},
      {{"radio", "radio"}, "radio_group"},
      {{"button", "button"}, "checkbox_group"},
      {{"text"}, ""},
      {{"radio"}, ""},
      {{"button", "radio"}, ""},
      {{"text", "choice"}, ""},
      {{"choice", "choice"}, ""},
      {{"checkbox", "checkbox"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Field> members;
    // The fourth value is the group name, equal for all members, and the fifth is the group type,
    // left empty because it is what the call must work out.
    for (size_t i = 0; i < c.types.size(); ++i) members.push_back(Field{int64_t(i), c.types[i], "", "g", ""});
    EXPECT_EQ(inferGroupTypeFromMembers(members), c.want) << ::testing::PrintToString(c.types);
  }
}

TEST(BuildGroupMap, MembersCarryTheirGroupType) {
  // Field 1 has no group name and must be absent from the map. Field 4 comes before field 2 on
  // purpose: members keep their input order and are not sorted by index. The single member of solo
  // is kept, with an empty group type.
  const std::vector<Field> fields = {
      {4, "radio", "", "r", ""}, {1, "text", "", "", ""}, {2, "radio", "", "r", ""}, {3, "text", "", "solo", ""}};
  const GroupMap want = {
      {"r", {{4, "radio", "", "r", "radio_group"}, {2, "radio", "", "r", "radio_group"}}},
      {"solo", {{3, "text", "", "solo", ""}}},
  };
  EXPECT_EQ(buildGroupMap(fields), want);
}

TEST(FirstHeading, Table) {
  // Long enough to put the heading after it beyond the part of the text that is searched.
  const std::string filler(9000, 'x');
  struct Case {
    std::string markdown;
    std::string want;
  };
  // Closing hashes are dropped only after a space, so "## Form W-9 ##" loses them but "C#" keeps
  // its own. Two leading spaces still allow a heading, whereas four make it indented code, and
  // seven hashes are too many. Field places and emphasis marks are removed, escaped underscores
  // are unescaped, and runs of spaces shrink to one.
  const std::vector<Case> cases = {
      {"Intro text\n\n# Volunteer sign-up\n\n## Contact\n", "Volunteer sign-up"},
      {"  ## **Form** _W-9_ ##\n", "Form W-9"},
      {"# C#\n", "C#"},
      {"# Name: [F0] [field idx=1 label=x]\n", "Name:"},
      // A heading of field places or marks only names nothing; the next one does.
      {"# [F0]\n#\n# ***\n### Reason\\_for\\_visit\r\n", "Reason_for_visit"},
      {"#NoSpace\n    # indented code\n####### seven\n", ""},
      {"```\n# in code\n```\n# After code\n", "After code"},
      {"Ünïcode\n# Größe   und  Gewicht\n", "Größe und Gewicht"},
      {filler + "\n# Too far down\n", ""},
      {"", ""},
  };
  // The input is cut to 80 bytes in the message, or a failure of the filler case would print all
  // 9000.
  for (const auto& c : cases) EXPECT_EQ(FirstHeading(c.markdown), c.want) << c.markdown.substr(0, 80);
}

TEST(HTMLEscapeAttr, EscapesInOrder) {
  // The ampersand has to be replaced first; otherwise the one in a fresh &lt; would be escaped
  // again into &amp;lt;.
  EXPECT_EQ(htmlEscapeAttr(R"(a&b<c>"d'e)"), "a&amp;b&lt;c&gt;&quot;d&#39;e");
  // Text that already looks escaped is escaped once more, so callers must pass raw text and do so
  // only once.
  EXPECT_EQ(htmlEscapeAttr("&amp;"), "&amp;amp;");
  EXPECT_EQ(htmlEscapeAttr("Zoë"), "Zoë");
}

}  // namespace
}  // namespace htmlform
