// How a saved Markdown follows a correction of the boxes: a removed box's places taken out, an
// added box's placeholder put where the generated Markdown has it, the rest as people wrote it.
#include "service/box_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Whitespace goes with the place: at the end of a line the space before it, elsewhere the space
// after it, so "once, [F4] twice" keeps one space between its words.
TEST(BoxMarkdown, RemovedBoxLeavesEveryPlaceOfIt) {
  struct Case {
    const char* name;
    std::string markdown;
    int64_t idx;
    std::string want;
  };
  // The index is matched up to the closing bracket, so removing 1 spares [F10] and [F11]. A
  // shortcode goes with its label, while the word "Date" typed after it is people's own text and
  // stays.
  const std::vector<Case> cases = {
      {"a placeholder with its space", "Name: [F0] and [F1]\n", 1, "Name: [F0] and\n"},
      {"a shortcode with a label", "[field idx=2 label=\"Date\"] Date\n\n[F3]\n", 2, "Date\n\n[F3]\n"},
      {"every place of it", "[F4] once, [F4] twice\n", 4, "once, twice\n"},
      {"another index alike is kept", "[F1] [F10] [F11]\n", 1, "[F10] [F11]\n"},
      {"not there: unchanged", "Name: [F0]\n", 7, "Name: [F0]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::WithoutFieldPlaces(c.markdown, c.idx), c.want);
  }
}

TEST(BoxMarkdown, AddedBoxGoesWhereTheGeneratedMarkdownPutsIt) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string generated;
    int64_t idx;
    std::string want;
  };
  // The generated text gives the order of fields. With F0, F1, F3, F2 there and F1 gone from the
  // saved text, the search for a place for F3 steps back to F0. The generated text also decides
  // between same line and own paragraph, except in a table row, where a blank line would break the
  // table. At the end, the new paragraph follows exactly one blank line, whether the text ended in
  // two newlines or none.
  const std::vector<Case> cases = {
      {"on the line of the field before it", "Full name: [F0]\n", "Name: [F0] Date: [F3]\n", 3,
       "Full name: [F0] [F3]\n"},
      {"a paragraph of its own after the field before it", "# Form\n\nName [F0]\n\nMore text\n",
       "Name: [F0]\n\nDate: [F3]\n", 3, "# Form\n\nName [F0]\n\n[F3]\n\nMore text\n"},
      {"beside a shortcode of the field before it", "Name: [field idx=0 label=\"Full\"]\n", "Name: [F0]\n\n[F3]\n", 3,
       "Name: [field idx=0 label=\"Full\"]\n\n[F3]\n"},
      {"in a table row, on that row", "| Name | [F0] |\n| Date | |\n", "[F0]\n\n[F3]\n", 3,
       "| Name | [F0] [F3] |\n| Date | |\n"},
      {"the field before it left out by people: the one before that", "A [F0]\n\nC [F2]\n",
       "A [F0] B [F1]\n\nX [F3]\n\nC [F2]\n", 3, "A [F0]\n\n[F3]\n\nC [F2]\n"},
      {"first of all: before the field after it", "Intro\n\nB [F1]\n", "[F2]\n\nB [F1]\n", 2,
       "Intro\n\n[F2]\n\nB [F1]\n"},
      {"no neighbour placed: at the end", "Only text\n\n", "[F0]\n", 0, "Only text\n\n[F0]\n"},
      {"not in the generated Markdown either: at the end", "Name [F0]", "Name [F0]\n", 5, "Name [F0]\n\n[F5]\n"},
      {"placed already: unchanged", "Date [F3]\n", "[F0] [F3]\n", 3, "Date [F3]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::WithFieldPlace(c.markdown, c.generated, c.idx), c.want);
  }
}

}  // namespace
