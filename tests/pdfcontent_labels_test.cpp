// Field labels: found on the page beside, above, inside, below or around each box, the question of
// a group of options, readable text only, and the caption a visitor sees.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/children.h"
#include "pdfcontent/labels_internal.h"
#include "pdfcontent/pdfcontent.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace pdfcontent {
namespace {

enum class Kind { Text, Check, Radio };

struct Box {
  const char* name;  // for a radio button: its group
  testutil::PDFRect rect;
  Kind kind = Kind::Text;
};

struct Text {
  double x, y;
  const char* text;
  double size = 12;
  bool symbols = false;  // ZapfDingbats bytes ("n" is a filled square)
};

struct Case {
  const char* what;
  std::vector<Text> texts;
  std::vector<Box> boxes;
  std::vector<FoundLabel> labels;
};

// Each case is one page with its words and boxes; the labels are those of the boxes in order.
const Case kCases[] = {
    {"left on the line, each box up to the box before it",
     {{72, 705, "Name:"}, {320, 705, "Date ........"}},
     {{"a", {130, 700, 300, 720}}, {"b", {400, 700, 520, 720}}},
     {{"Name", ""}, {"Date", ""}}},
    {"left across dot leaders and the line's number; the cents box is part of the amount",
     {{72, 705, "7"},
      {86, 705, "Wages, salaries, tips"},
      {220, 705, ". . . . . . . . . . . . . . . . . . . ."},
      {420, 705, "7"}},
     {{"dollars", {440, 700, 540, 716}}, {"cents", {540, 700, 575, 716}}},
     {{"Wages, salaries, tips", ""}, {"Wages, salaries, tips", ""}}},
    {"above in the same column, columns kept apart",
     {{72, 650, "First name", 9}, {300, 650, "Family name", 9}, {72, 560, "Unrelated far above", 9}},
     {{"a", {72, 625, 250, 645}}, {"b", {300, 625, 500, 645}}, {"c", {72, 500, 250, 520}}},
     {{"First name", ""}, {"Family name", ""}, {"", ""}}},
    {"inside the top of a tall box, as tax forms print them, without the line number",
     {{76, 523, "1 Your first name and initial", 6}, {306, 523, "Last name", 6}},
     {{"a", {72, 500, 300, 530}}, {"b", {302, 500, 560, 530}}},
     {{"Your first name and initial", ""}, {"Last name", ""}}},
    {"after a check box, before a text box on the same line",
     {{90, 452, "I agree"}, {200, 452, "Signed at"}},
     {{"a", {72, 450, 84, 462}, Kind::Check}, {"b", {260, 447, 400, 465}}},
     {{"I agree", ""}, {"Signed at", ""}}},
    {"check boxes captioned before them",
     {{72, 402, "Yes"}, {130, 402, "No"}},
     {{"y", {100, 400, 110, 410}, Kind::Check}, {"n", {152, 400, 162, 410}, Kind::Check}},
     {{"Yes", ""}, {"No", ""}}},
    {"captions printed under the lines",
     {{72, 592, "Street", 8}, {300, 592, "City", 8}, {72, 542, "Country", 8}},
     {{"a", {72, 600, 250, 618}}, {"b", {300, 600, 500, 618}}, {"c", {72, 550, 250, 568}}},
     {{"Street", ""}, {"City", ""}, {"Country", ""}}},
    {"table cells: the column's header and the row's number",
     {{112, 505, "NAME", 9}, {292, 505, "AGE", 9}, {80, 485, "1"}, {80, 465, "2"}, {80, 445, "3"}},
     {{"n1", {110, 480, 280, 498}},
      {"a1", {290, 480, 450, 498}},
      {"n2", {110, 460, 280, 478}},
      {"a2", {290, 460, 450, 478}},
      {"n3", {110, 440, 280, 458}},
      {"a3", {290, 440, 450, 458}}},
     {{"NAME — row 1", ""},
      {"AGE — row 1", ""},
      {"NAME — row 2", ""},
      {"AGE — row 2", ""},
      {"NAME — row 3", ""},
      {"AGE — row 3", ""}}},
    {"blanks inside a sentence: the words just before each",
     {{72, 350, "I hereby appoint"}, {305, 350, "of"}, {455, 350, "to act for me."}},
     {{"who", {170, 346, 300, 362}}, {"where", {322, 346, 450, 362}}},
     {{"I hereby appoint", ""}, {"of", ""}}},
    {"a second line of an answer takes the caption of the first",
     {{72, 302, "Address"}},
     {{"line1", {130, 298, 400, 314}}, {"line2", {130, 278, 400, 294}}},
     {{"Address", ""}, {"Address", ""}}},
    {"letters a broken font encoding shifted are no caption",
     {{72, 250, "GHWDLOV"}},
     {{"a", {140, 246, 300, 262}}},
     {{"", ""}}},
    {"letters shifted within words end a caption, with the sentence they stand in",
     {{90, 452, "I am a member. If there are plusieuUVayanWs dUoiWLOV"}, {90, 422, "I live there VayanWsdUoiW"}},
     {{"member", {72, 450, 84, 462}, Kind::Check}, {"live", {72, 420, 84, 432}, Kind::Check}},
     {{"I am a member", ""}, {"I live there", ""}}},
    {"a radio group asks the question printed before it on its line",
     {{72, 200, "Was it an emergency?"}, {234, 200, "Yes"}, {284, 200, "No"}},
     {{"er", {220, 198, 230, 208}, Kind::Radio}, {"er", {270, 198, 280, 208}, Kind::Radio}},
     {{"Yes", "Was it an emergency?"}, {"No", "Was it an emergency?"}}},
    {"check boxes of their own under one question",
     {{72, 150, "Which of these are planets?"}, {94, 132, "Earth"}, {94, 114, "Mars"}},
     {{"earth", {80, 130, 90, 140}, Kind::Check}, {"mars", {80, 112, 90, 122}, Kind::Check}},
     {{"Earth", "Which of these are planets?"}, {"Mars", "Which of these are planets?"}}},
    {"the parts of a date take the caption over them",
     {{72, 660, "Date of birth (mm/dd/yyyy)", 9}, {300, 660, "Phone", 9}, {101, 644, "/"}, {135, 644, "/"}},
     {{"month", {72, 640, 100, 656}},
      {"day", {106, 640, 134, 656}},
      {"year", {140, 640, 190, 656}},
      {"phone", {300, 640, 400, 656}}},
     {{"Date of birth (mm/dd/yyyy)", ""},
      {"Date of birth (mm/dd/yyyy)", ""},
      {"Date of birth (mm/dd/yyyy)", ""},
      {"Phone", ""}}},
    {"the caption on the box's line wins over words above that start further in",
     {{72, 565, "Country:"}, {240, 585, "City:"}},
     {{"country", {160, 560, 320, 576}}},
     {{"Country", ""}}},
    {"a sentence across the page above is no caption of the box under it",
     {{30, 700, "1) Tell us about yourself, please:"}, {60, 680, "Name:"}},
     {{"name", {180, 675, 420, 691}}},
     {{"Name", ""}}},
    {"options captioned before their boxes, after the question",
     {{72, 600, "Gender"}, {128, 600, "Male"}, {188, 600, "Female"}, {258, 600, "Other"}},
     {{"g", {160, 598, 170, 608}, Kind::Radio},
      {"g", {235, 598, 245, 608}, Kind::Radio},
      {"g", {295, 598, 305, 608}, Kind::Radio}},
     {{"Male", "Gender"}, {"Female", "Gender"}, {"Other", "Gender"}}},
    {"the caption of another question's option before a group is no question of it",
     {{72, 700, "Gender", 9},
      {160, 700, "U.S. Citizen?", 9},
      {82, 681, "Male", 7},
      {82, 671, "Female", 7},
      {170, 681, "Yes", 7},
      {170, 671, "No", 7}},
     {{"sex", {72, 680, 80, 688}, Kind::Radio},
      {"sex", {72, 670, 80, 678}, Kind::Radio},
      {"citizen", {160, 680, 168, 688}, Kind::Radio},
      {"citizen", {160, 670, 168, 678}, Kind::Radio}},
     {{"Male", "Gender"}, {"Female", "Gender"}, {"Yes", "U.S. Citizen?"}, {"No", "U.S. Citizen?"}}},
    {"options of one column with another's sub-options between them answer one question",
     {{72, 700, "3. PURCHASE.", 11},
      {92, 677, "Cash payment", 9},
      {92, 668, "to be paid on:", 9},
      {146, 651, "Today", 9},
      {146, 636, "Later", 9},
      {92, 617, "Gift", 9},
      {92, 597, "Trade", 9}},
     {{"cash", {80, 676, 88, 684}, Kind::Check},
      {"today", {134, 650, 142, 658}, Kind::Check},
      {"later", {134, 635, 142, 643}, Kind::Check},
      {"gift", {80, 616, 88, 624}, Kind::Check},
      {"trade", {80, 596, 88, 604}, Kind::Check}},
     {{"Cash payment to be paid on", "PURCHASE"},
      {"Today", "Cash payment to be paid on"},
      {"Later", "Cash payment to be paid on"},
      {"Gift", "PURCHASE"},
      {"Trade", "PURCHASE"}}},
    {"options indented under an option answer it",
     {{86, 302, "I want to join the club"}, {104, 284, "Monthly"}, {104, 266, "Yearly"}},
     {{"join", {72, 300, 82, 310}, Kind::Check},
      {"monthly", {90, 282, 100, 292}, Kind::Check},
      {"yearly", {90, 264, 100, 274}, Kind::Check}},
     {{"I want to join the club", ""}, {"Monthly", "I want to join the club"}, {"Yearly", "I want to join the club"}}},
    {"rows of options each asking the words after them, led in by the line over them",
     {{72, 420, "Was the condition related to:", 9},
      {85, 400, "Yes", 9},
      {117, 400, "No", 9},
      {140, 400, "Employment", 9},
      {85, 382, "Yes", 9},
      {117, 382, "No", 9},
      {140, 382, "Auto accident", 9}},
     {{"ey", {72, 398, 82, 408}, Kind::Check},
      {"en", {104, 398, 114, 408}, Kind::Check},
      {"ay", {72, 380, 82, 390}, Kind::Check},
      {"an", {104, 380, 114, 390}, Kind::Check}},
     {{"Yes", "Was the condition related to: Employment"},
      {"No", "Was the condition related to: Employment"},
      {"Yes", "Was the condition related to: Auto accident"},
      {"No", "Was the condition related to: Auto accident"}}},
    {"a row holding two questions, each asked before its own options",
     {{72, 500, "Fixed", 9},
      {112, 500, "Tank", 9},
      {162, 500, "Gas", 9},
      {230, 500, "Mobile", 9},
      {282, 500, "Tank", 9},
      {332, 500, "Gas", 9}},
     {{"ft", {100, 498, 108, 506}, Kind::Check},
      {"fg", {150, 498, 158, 506}, Kind::Check},
      {"mt", {270, 498, 278, 506}, Kind::Check},
      {"mg", {320, 498, 328, 506}, Kind::Check}},
     {{"Tank", "Fixed"}, {"Gas", "Fixed"}, {"Tank", "Mobile"}, {"Gas", "Mobile"}}},
    {"one field named for the options of two questions side by side answers each apart",
     {{72, 600, "Smoker?", 9},
      {162, 600, "Yes", 9},
      {202, 600, "No", 9},
      {280, 580, "Drinker?", 9},
      {362, 580, "Yes", 9},
      {402, 580, "No", 9}},
     {{"dup", {150, 598, 158, 606}, Kind::Radio},
      {"dup", {190, 598, 198, 606}, Kind::Radio},
      {"dup", {350, 578, 358, 586}, Kind::Radio},
      {"dup", {390, 578, 398, 586}, Kind::Radio}},
     {{"Yes", "Smoker?"}, {"No", "Smoker?"}, {"Yes", "Drinker?"}, {"No", "Drinker?"}}},
    {"a note between a question's options leaves them one group",
     {{72, 250, "Which benefits do you claim?", 9},
      {94, 232, "Pension", 9},
      {72, 214, "NOTE: only if you are a survivor.", 9},
      {94, 196, "Survivors pension", 9}},
     {{"pension", {80, 230, 90, 240}, Kind::Check}, {"survivors", {80, 194, 90, 204}, Kind::Check}},
     {{"Pension", "Which benefits do you claim?"}, {"Survivors pension", "Which benefits do you claim?"}}},
    {"a note of several lines, its mark set apart, leaves them one group too",
     {{72, 350, "Tax classification:", 9},
      {94, 332, "Company", 9},
      {80, 314, "Note:", 9},
      {104, 314, "check the box for its owner,", 9},
      {80, 304, "not for the company itself.", 9},
      {94, 286, "Other", 9}},
     {{"company", {80, 330, 90, 340}, Kind::Check}, {"other", {80, 284, 90, 294}, Kind::Check}},
     {{"Company", "Tax classification"}, {"Other", "Tax classification"}}},
    {"any other line between two options parts them",
     {{72, 250, "Which benefits do you claim?", 9},
      {94, 232, "Pension", 9},
      {72, 214, "Only if you are a survivor:", 9},
      {94, 196, "Survivors pension", 9}},
     {{"pension", {80, 230, 90, 240}, Kind::Check}, {"survivors", {80, 194, 90, 204}, Kind::Check}},
     {{"Pension", ""}, {"Survivors pension", ""}}},
    {"a question asked is whole: the squares printed under its boxes and their captions do not join it",
     {{72, 700, "Which colours do you like? (select all that apply)", 9},
      {81, 689, "n", 9, true},
      {94, 689, "Red", 9},
      {81, 678, "n", 9, true},
      {94, 678, "Blue", 9}},
     {{"red", {80, 688, 89, 697}, Kind::Check}, {"blue", {80, 677, 89, 686}, Kind::Check}},
     {{"Red", "Which colours do you like? (select all that apply)"},
      {"Blue", "Which colours do you like? (select all that apply)"}}},
    {"a question's line opening with a parenthesis goes on from the line above",
     {{72, 700, "Do you hold a recognised credential", 9},
      {72, 690, "(e.g., CIC, BCIDP)?", 9},
      {94, 672, "Yes", 9},
      {94, 660, "No", 9}},
     {{"cred", {80, 670, 89, 679}, Kind::Radio}, {"cred", {80, 658, 89, 667}, Kind::Radio}},
     {{"Yes", "Do you hold a recognised credential (e.g., CIC, BCIDP)?"},
      {"No", "Do you hold a recognised credential (e.g., CIC, BCIDP)?"}}},
    {"the caption at the top of a tall cell names the parts of the answer at its foot",
     {{40, 700, "2. SOCIAL SECURITY NUMBER", 7},
      {300, 700, "3. HAVE YOU EVER FILED A CLAIM?", 7},
      {316, 672, "YES", 7}},
     {{"ssn1", {40, 668, 90, 684}},
      {"ssn2", {100, 668, 130, 684}},
      {"ssn3", {140, 668, 200, 684}},
      {"yes", {300, 670, 310, 680}, Kind::Check},
      {"file", {360, 650, 500, 666}}},
     {{"SOCIAL SECURITY NUMBER", ""},
      {"SOCIAL SECURITY NUMBER", ""},
      {"SOCIAL SECURITY NUMBER", ""},
      {"YES", ""},
      {"", ""}}},
    {"a digit set against a word is part of it, no item's number ending the words before a blank",
     {{72, 700, "Flow O", 10}, {103.7, 698.5, "2", 7}, {110, 700, "at rest", 10}, {205, 700, "l/min.", 10}},
     {{"flow", {145, 697, 200, 711}}},
     {{"Flow O2 at rest", ""}}},
    {"a heading in large print beside a caption is no part of it",
     {{40, 700, "APPLICATION FORM", 12}, {175, 701, "First time", 7}},
     {{"first", {210, 700, 218, 708}, Kind::Check}},
     {{"First time", ""}}},
    {"a numbered question over an answer area, its lines hung under its text, names the area",
     {{60, 700, "15) What happened? Tell us how it occurred. Examples:", 8},
      {74, 690, "ladder slipped; worker fell.", 8},
      {60, 620, "11. Have you ever been married?", 8},
      {60, 610, "Full name of spouse", 8}},
     {{"happened", {60, 640, 400, 684}}, {"spouse", {60, 570, 300, 604}}},
     {{"What happened?", ""}, {"Full name of spouse", ""}}},
    {"a caption cut at the limit ends before its remark in parentheses, or after its first sentence",
     {{40, 700,
       "Address Line 2: (Include Apartment, Suite, etc. If the applicant is a child, write In Care Of of the parent. "
       "Example: In Care Of - Jane Doe",
       6},
      {40, 650,
       "List all other names you have used. Examples: Birth Name, Maiden, Previous Marriage, Legal Name Change. Attach "
       "additional pages if needed to list them all",
       6}},
     {{"line2", {40, 680, 560, 694}}, {"names", {40, 630, 560, 644}}},
     {{"Address Line 2", ""}, {"List all other names you have used", ""}}},
    {"the caption after a check box, run on to a line under it, is no caption of the box below",
     {{72, 700, "9. E-MAIL ADDRESS", 8},
      {212, 700, "I agree to receive mail from us in regards", 7},
      {212, 692, "to my claim.", 7}},
     {{"agree", {200, 698, 208, 706}, Kind::Check}, {"email", {72, 672, 400, 686}}},
     {{"I agree to receive mail from us in regards to my claim", ""}, {"E-MAIL ADDRESS", ""}}},
    {"the question over an answer area ends at its mark",
     {{60, 700, "What was the employee doing? Describe the activity and the tools used.", 8}},
     {{"doing", {60, 650, 400, 690}}},
     {{"What was the employee doing?", ""}}},
    {"a box with no words near it", {{72, 100, "Footer"}}, {{"a", {300, 500, 400, 520}}}, {{"", ""}}},
    {"an item's number opens the caption over a box beside the parts of another answer",
     {{72, 665, "5. Social security number", 9}, {188, 665, "6. Email", 9}},
     {{"ssn1", {72, 640, 110, 660}},
      {"ssn2", {114, 640, 140, 660}},
      {"ssn3", {144, 640, 182, 660}},
      {"email", {186, 640, 400, 660}}},
     {{"Social security number", ""}, {"Social security number", ""}, {"Social security number", ""}, {"Email", ""}}},
    {"an item's number on the same printed line ends the caption before it",
     {{72, 665, "3. Date of birth 4. Age", 9}},
     {{"dob", {72, 640, 128, 660}}, {"age", {132, 640, 180, 660}}},
     {{"Date of birth", ""}, {"Age", ""}}},
    {"a box captioned over it after the parts of an answer captioned over their first",
     {{72, 665, "Phone", 9}, {186, 665, "Fax", 9}},
     {{"p1", {72, 640, 100, 660}},
      {"p2", {104, 640, 132, 660}},
      {"p3", {136, 640, 180, 660}},
      {"fax", {184, 640, 260, 660}}},
     {{"Phone", ""}, {"Phone", ""}, {"Phone", ""}, {"Fax", ""}}},
    {"a sentence running under boxes is no caption printed under them",
     {{72, 600, "The year", 8},
      {155, 600, "from", 8},
      {265, 600, "to", 8},
      {100, 588, "give", 8},
      {120, 588, "the", 8},
      {135, 588, "reason", 8},
      {168, 588, "for", 8},
      {180, 588, "it", 8},
      {187, 588, "and", 8},
      {255, 588, "a", 8},
      {280, 588, "statement", 8},
      {72, 520, "City", 8},
      {50, 490, "Note:", 8},
      {74, 490, "File", 8},
      {92, 490, "request", 8}},
     {{"year", {120, 596, 150, 610}},
      {"from", {180, 596, 260, 610}},
      {"to", {280, 596, 360, 610}},
      {"city", {72, 500, 250, 516}}},
     {{"The year", ""}, {"from", ""}, {"to", ""}, {"City", ""}}},
    {"an item's letter opens the next item: no caption or question runs on into it or back over it",
     {{60, 600, "5a", 9},
      {72, 600, "The application is for calendar year 20", 9},
      {60, 588, "b", 9},
      {72, 588, "Short tax year. If less than 12 months, check the reason:", 9},
      {342, 588, "Initial return", 9},
      {432, 588, "Final return", 9},
      {60, 560, "c", 9},
      {72, 560, "Taxable amount", 9}},
     {{"year", {236, 597, 256, 609}},
      {"initial", {330, 587, 338, 595}, Kind::Check},
      {"final", {420, 587, 428, 595}, Kind::Check},
      {"taxable", {160, 557, 260, 569}}},
     {{"The application is for calendar year 20", ""},
      {"Initial return", "Short tax year. If less than 12 months, check the reason"},
      {"Final return", "Short tax year. If less than 12 months, check the reason"},
      {"Taxable amount", ""}}},
    {"check boxes in a row each captioned over it take their own word only",
     {{403, 521, "Apt.", 9}, {421, 521, "Ste.", 9}, {439, 521, "Flr.", 9}},
     {{"apt", {403, 510, 411, 518}, Kind::Check},
      {"ste", {421, 510, 429, 518}, Kind::Check},
      {"flr", {439, 510, 447, 518}, Kind::Check}},
     {{"Apt", ""}, {"Ste", ""}, {"Flr", ""}}},
    {"a prefix printed before the answer gives way to the caption over it",
     {{72, 665, "Alien Registration Number (if any)", 9}, {150, 645, "A-", 9}},
     {{"anumber", {165, 640, 300, 656}}},
     {{"Alien Registration Number (if any)", ""}}},
    {"a caption goes on over its remark in parentheses and past a line left open",
     {{72, 665, "Attorney State Bar Number", 9},
      {72, 655, "(if applicable)", 9},
      {312, 661, "Select this box if", 9},
      {312, 651, "Form G-28 or", 9},
      {312, 641, "Form G-28I is", 9},
      {312, 631, "attached.", 9}},
     {{"bar", {72, 635, 250, 651}}, {"g28", {300, 660, 308, 668}, Kind::Check}},
     {{"Attorney State Bar Number (if applicable)", ""},
      {"Select this box if Form G-28 or Form G-28I is attached", ""}}},
    {"an option under another whose caption runs over several lines answers the same question",
     {{72, 700, "Which of these apply? (select one)", 9},
      {86, 681, "A member of the professions holding", 9},
      {86, 671, "degree, or an alien of ability", 9},
      {86, 661, "who is not seeking a waiver", 9},
      {86, 641, "A professional", 9}},
     {{"member", {72, 680, 80, 688}, Kind::Check}, {"professional", {72, 640, 80, 648}, Kind::Check}},
     {{"A member of the professions holding degree, or an alien of ability who is not seeking a waiver",
       "Which of these apply? (select one)"},
      {"A professional", "Which of these apply? (select one)"}}},
    {"a box after a row of check boxes captioned in one short word each holds the kind chosen: all name it",
     {{84, 597, "Apt.", 9}, {122, 597, "Ste.", 9}, {160, 597, "Flr.", 9}, {84, 557, "Other (specify)", 9}},
     {{"apt", {72, 596, 80, 604}, Kind::Check},
      {"ste", {110, 596, 118, 604}, Kind::Check},
      {"flr", {148, 596, 156, 604}, Kind::Check},
      {"number", {185, 594, 260, 608}},
      {"other", {72, 556, 80, 564}, Kind::Check},
      {"specify", {150, 554, 260, 568}}},
     {{"Apt", ""}, {"Ste", ""}, {"Flr", ""}, {"Apt. Ste. Flr", ""}, {"Other (specify)", ""}, {"Other (specify)", ""}}},
    {"a box beside two items of a bulleted list takes the item on its own line",
     {{72, 605, "•", 9},
      {80, 605, "The name and address", 9},
      {72, 595, "•", 9},
      {80, 595, "The provider identifier if known", 9}},
     {{"npi", {225, 591, 350, 609}}},
     {{"The provider identifier if known", ""}}},
    {"check boxes each captioned before it by a question of its own answer each alone",
     {{72, 615, "Are you a boss?", 11},
      {72, 587, "Is your power level over 9000?", 11},
      {72, 558, "Will you let me down?", 11}},
     {{"boss", {250, 613, 264, 627}, Kind::Check},
      {"power", {250, 585, 264, 599}, Kind::Check},
      {"down", {250, 556, 264, 570}, Kind::Check}},
     {{"Are you a boss?", ""}, {"Is your power level over 9000?", ""}, {"Will you let me down?", ""}}},
    {"check boxes each at the end of its own line across dot leaders answer each alone",
     {{72, 600, "If the organization is foreign, check here", 9},
      {262, 600, ". . . . . . . . . . . . . . . . . . . . . . . . . . . . . . . . .", 9},
      {72, 578, "If it is a corporation, check here", 9},
      {262, 578, ". . . . . . . . . . . . . . . . . . . . . . . . . . . . . . . . .", 9}},
     {{"foreign", {400, 599, 408, 607}, Kind::Check}, {"corporation", {400, 577, 408, 585}, Kind::Check}},
     {{"If the organization is foreign, check here", ""}, {"If it is a corporation, check here", ""}}},
    {"text drawn over a whole box down to its foot is what it holds, no caption",
     {{72, 705, "Remarks", 9},
      {76, 690, "Lorem ipsum dolor sit amet,", 9},
      {76, 679, "consetetur sadipscing elitr,", 9},
      {76, 668, "sed diam nonumy eirmod", 9},
      {76, 657, "tempor invidunt ut labore", 9},
      {76, 646, "et dolore magna aliquyam.", 9}},
     {{"remarks", {72, 642, 300, 700}}},
     {{"Remarks", ""}}},
    {"a blank in running text has words right before it: a heading across the margin is none",
     {{20, 605, "Presidential", 9}, {112, 618, "City, town or post office", 7}, {306, 605, "Checking a box", 9}},
     {{"city", {110, 600, 300, 614}}},
     {{"City, town or post office", ""}}},
    {"table cells: a note in the margin beside some rows is no row's header, the next column no check box's caption",
     {{112, 496, "NAME", 9},
      {296, 496, "CHILD", 9},
      {40, 470, "If more", 9},
      {40, 458, "see notes", 9},
      {380, 482, "lived with you", 9},
      {380, 470, "did not live", 9},
      {380, 458, "not entered", 9}},
     {{"n1", {110, 480, 280, 490}},
      {"c1", {300, 481, 308, 489}, Kind::Check},
      {"n2", {110, 468, 280, 478}},
      {"c2", {300, 469, 308, 477}, Kind::Check},
      {"n3", {110, 456, 280, 466}},
      {"c3", {300, 457, 308, 465}, Kind::Check}},
     {{"NAME — row 1", ""},
      {"CHILD — row 1", ""},
      {"NAME — row 2", ""},
      {"CHILD — row 2", ""},
      {"NAME — row 3", ""},
      {"CHILD — row 3", ""}}},
};

TEST(InferFieldLabels, FindsTheWordsAPersonReadsForEachBox) {
  testutil::TempDir dir;
  for (const auto& c : kCases) {
    testutil::PDFFixture pdf;
    int p = pdf.AddPage();
    for (const auto& t : c.texts) {
      if (t.symbols) {
        pdf.AddSymbols(p, t.x, t.y, t.text, t.size);
      } else {
        pdf.AddText(p, t.x, t.y, t.text, t.size);
      }
    }
    std::vector<LabelTarget> targets;
    std::map<std::string, std::vector<testutil::PDFFixture::Kid>> groups;
    std::map<std::string, int> fieldOf;
    for (const auto& b : c.boxes) {
      LabelTarget t;
      t.Page = p;
      t.X0 = b.rect[0];
      t.Y0 = b.rect[1];
      t.X1 = b.rect[2];
      t.Y1 = b.rect[3];
      t.CheckBox = b.kind != Kind::Text;
      if (b.kind == Kind::Text) pdf.AddTextField(p, b.name, b.rect);
      if (b.kind == Kind::Check) pdf.AddCheckBox(p, b.name, b.rect);
      if (b.kind == Kind::Radio) {
        auto& kids = groups[b.name];
        kids.push_back({p, b.rect, std::string(1, static_cast<char>('A' + kids.size()))});
        t.Option = true;
        t.Field = fieldOf.emplace(b.name, static_cast<int>(fieldOf.size())).first->second;
      }
      targets.push_back(t);
    }
    for (const auto& [name, kids] : groups) pdf.AddButtonGroup(name, kids);
    std::string path = pdf.WriteTo(dir.path() / "form.pdf");
    auto labels = ExtractFieldLabels(path, targets);
    ASSERT_TRUE(labels) << c.what << ": " << labels.error().Message();
    ASSERT_EQ(labels->size(), c.labels.size()) << c.what;
    for (size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ((*labels)[i].Label, c.labels[i].Label) << c.what << ", box " << c.boxes[i].name;
      EXPECT_EQ((*labels)[i].Question, c.labels[i].Question) << c.what << ", box " << c.boxes[i].name;
    }
  }
}

TEST(InferFieldLabels, LettersSetDownTheMarginAreNoLabel) {
  // "P R I N T" one letter a line beside the box, as a tax form prints it.
  std::vector<Page> pages(1);
  pages[0].Width = 612;
  pages[0].Height = 792;
  auto& block = pages[0].Flows.emplace_back().Blocks.emplace_back();
  double y = 80;
  for (const char* letter : {"P", "R", "I", "N", "T"}) {
    Line line{40, y, 46, y + 10, {{40, y, 46, y + 10, letter}}};
    block.Lines.push_back(line);
    y += 10;
  }
  LabelTarget t;
  t.Page = 1;
  t.X0 = 60;
  t.Y0 = 792 - 110;
  t.X1 = 200;
  t.Y1 = 792 - 96;
  EXPECT_EQ(InferFieldLabels(pages, {t}), std::vector<FoundLabel>{FoundLabel{}});
}

// Words as pdftotext gives them where a fixture cannot draw them so: one line of words (page
// coordinates, top-left origin) and one check box or text box on a 612 x 792 page.
struct WordsCase {
  const char* what;
  std::vector<Word> words;
  std::array<double, 4> box;  // x0, top, x1, bottom
  bool checkBox;
  std::string label;
};

TEST(InferFieldLabels, ReadsWordsAsTheyArePrinted) {
  const WordsCase cases[] = {
      {"a word led by tabs starts where its letters do, after the box",
       {{40.5, 716, 126.8, 725.2, "\t\tprofessional"}, {128.6, 716, 154.6, 725.2, "degree"}},
       {65, 716, 73, 724},
       true,
       "professional degree"},
      {"a footnote's number, set small and raised, is no part of the caption; one as tall as the words is",
       {{90, 390, 120, 402, "I"},
        {122, 390, 150, 402, "agree"},
        {152, 390, 190, 402, "Statutes"},
        {190.5, 389, 194, 397, "1"},
        {200, 390, 214, 402, "12"}},
       {72, 390, 84, 402},
       true,
       "I agree Statutes 12"},
      {"a stray accent with no letter to sit on is no word",
       {{100, 300, 115, 309, "ZIP"}, {117, 296, 119, 300, "\xCC\x80"}},
       {125, 298, 170, 312},
       false,
       "ZIP"},
      {"the number of a required item goes with its star",
       {{100, 300, 112, 309, "14)*"}, {114, 300, 140, 309, "Name"}},
       {145, 298, 300, 312},
       false,
       "Name"},
      {"a full-width colon ends a caption as a colon does",
       {{100, 300, 150, 309, "投资者名称："}},
       {155, 298, 300, 312},
       false,
       "投资者名称"},
  };
  for (const auto& c : cases) {
    std::vector<Page> pages(1);
    pages[0].Width = 612;
    pages[0].Height = 792;
    auto& block = pages[0].Flows.emplace_back().Blocks.emplace_back();
    Line line{c.words.front().XMin, c.words.front().YMin, c.words.back().XMax, c.words.front().YMax, c.words};
    block.Lines.push_back(line);
    LabelTarget t;
    t.Page = 1;
    t.X0 = c.box[0];
    t.Y0 = 792 - c.box[3];
    t.X1 = c.box[2];
    t.Y1 = 792 - c.box[1];
    t.CheckBox = c.checkBox;
    EXPECT_EQ(InferFieldLabels(pages, {t}), (std::vector<FoundLabel>{{c.label, ""}})) << c.what;
  }
}

TEST(InferFieldLabels, AMultiLineAnswerDrawnInItsBoxIsNoCaption) {
  // "Name [first line. / second]": the answer's lines drawn at the top of a tall box.
  std::vector<Page> pages(1);
  pages[0].Width = 612;
  pages[0].Height = 792;
  auto& block = pages[0].Flows.emplace_back().Blocks.emplace_back();
  std::vector<Word> first{{72, 100, 100, 109, "Name"}, {130, 100, 150, 106, "first"}, {152, 100, 170, 106, "line."}};
  std::vector<Word> second{{130, 107, 160, 113, "second"}};
  block.Lines.push_back(Line{72, 100, 170, 109, first});
  block.Lines.push_back(Line{130, 107, 160, 113, second});
  LabelTarget t;
  t.Page = 1;
  t.X0 = 125;
  t.X1 = 300;
  t.Y0 = 792 - 140;
  t.Y1 = 792 - 98;
  t.Value = "first line.\nsecond";
  EXPECT_EQ(InferFieldLabels(pages, {t}), (std::vector<FoundLabel>{{"Name", ""}}));
}

TEST(ReadOCRWords, KeepsLinesAsReadSplitAtWideGapsOnTheirBaseline) {
  // Pixels at half a point each; the last word of the first line is far from the others, and a
  // stroke the reader is unsure of is no word.
  std::string tsv =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
      "1\t1\t0\t0\t0\t0\t0\t0\t1224\t1584\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t100\t100\t50\t20\t96\tName\n"
      "5\t1\t1\t1\t1\t2\t158\t100\t12\t20\t95\tof\n"
      "5\t1\t1\t1\t1\t3\t178\t98\t60\t30\t91\t(owner)\n"
      "5\t1\t1\t1\t1\t4\t600\t101\t50\t19\t93\tDate\n"
      "5\t1\t1\t1\t1\t5\t700\t90\t4\t40\t21\t|\n"
      "5\t1\t2\t1\t1\t1\t100\t200\t40\t20\t90\tCity\n";
  Page page = readOCRWords(tsv, 0.5, 612, 792);
  EXPECT_EQ(page.Width, 612);
  EXPECT_EQ(page.Height, 792);
  std::vector<std::vector<std::string>> lines;
  for (const auto& flow : page.Flows) {
    for (const auto& block : flow.Blocks) {
      for (const auto& line : block.Lines) {
        auto& texts = lines.emplace_back();
        for (const auto& w : line.Words) {
          texts.push_back(w.Text);
          // Every word of a line as high as the line, down to its baseline.
          EXPECT_EQ(w.YMin, line.YMin) << w.Text;
          EXPECT_EQ(w.YMax, line.YMax) << w.Text;
        }
      }
    }
  }
  EXPECT_EQ(lines, (std::vector<std::vector<std::string>>{{"Name", "of", "(owner)"}, {"Date"}, {"City"}}));
  const Line& first = page.Flows.at(0).Blocks.at(0).Lines.at(0);
  EXPECT_EQ(first.XMin, 50);
  EXPECT_EQ(first.YMin, 49);
  EXPECT_EQ(first.YMax, 60);  // the baseline, not the parenthesis below it
  EXPECT_EQ(first.XMax, 119);
}

// The pixels of a binary grey PGM image and its size.
struct GreyImage {
  int width = 0, height = 0;
  std::string pixels;
};

GreyImage readPGM(const std::string& pgm) {
  GreyImage out;
  int maxValue = 0;
  int read = 0;
  EXPECT_EQ(std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &out.width, &out.height, &maxValue, &read), 3);
  out.pixels = pgm.substr(static_cast<size_t>(read) + 1);
  return out;
}

TEST(ExtractFieldLabels, ReadsTheCaptionsOffAPageWhoseWordsArePictures) {
  testutil::TempDir dir;
  // The words drawn as text first, then that page's image as the only thing on the form's page.
  testutil::PDFFixture printed;
  int p = printed.AddPage();
  printed.AddText(p, 72, 705, "Country of birth", 14);
  printed.AddText(p, 72, 665, "Email address", 12);
  std::string printedPath = printed.WriteTo(dir.path() / "printed.pdf");
  base::ChildRun run = base::RunChild({.Argv = {"pdftoppm", "-gray", "-r", "150", "-singlefile", printedPath}});
  ASSERT_TRUE(run.Outcome) << run.Stderr;
  GreyImage image = readPGM(run.Stdout);
  ASSERT_GT(image.width, 0);

  testutil::PDFFixture pdf;
  p = pdf.AddPage();
  auto stream = pdf.Doc().newStream(image.pixels);
  auto dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(image.width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(image.height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  auto resources = pdf.Page(p).getKey("/Resources");
  auto xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Scan", stream);
  resources.replaceKey("/XObject", xobjects);
  pdf.AddDrawing(p, "q 612 0 0 792 0 0 cm /Scan Do Q");
  const testutil::PDFRect country{200, 700, 400, 720}, email{72, 640, 300, 660};
  pdf.AddTextField(p, "country", country);
  pdf.AddTextField(p, "email", email);
  std::string path = pdf.WriteTo(dir.path() / "scanned.pdf");

  std::vector<LabelTarget> targets;
  for (const auto& r : {country, email}) {
    LabelTarget t;
    t.Page = p;
    t.X0 = r[0];
    t.Y0 = r[1];
    t.X1 = r[2];
    t.Y1 = r[3];
    targets.push_back(t);
  }
  auto labels = ExtractFieldLabels(path, targets);
  ASSERT_TRUE(labels) << labels.error().Message();
  EXPECT_EQ(*labels, (std::vector<FoundLabel>{{"Country of birth", ""}, {"Email address", ""}}));
}

TEST(ReadableText, DecodesLegacyBytesAndRefusesWhatIsNoText) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"Date of birth", "Date of birth"},
      {"  Réinitialiser ", "Réinitialiser"},
      {"氏名", "氏名"},
      // Shift-JIS はい read as Windows-1252 and as PDFDocEncoding, and as raw bytes.
      {"‚Í‚¢", "はい"},
      {"\x82\xcd\x82\xa2", "はい"},
      // GBK 姓名 read as Latin-1.
      {"ÐÕÃû", "姓名"},
      // UTF-8 read as Latin-1.
      {"Ã©tÃ©", "été"},
      {"QRWLFH GHWDLOV", std::nullopt},
      {"Bad\x01text", std::nullopt},
      {"", ""},
  };
  for (const auto& [raw, want] : rows) EXPECT_EQ(ReadableText(raw), want) << raw;
  // Capitals of real words are no shifted letters.
  for (const char* word : {"SCHMIDT", "STRENGTH", "NPWP", "(HH:MM)", "MM/DD/YYYY", "NOM"}) {
    EXPECT_FALSE(IsShiftedText(word)) << word;
  }
  EXPECT_TRUE(IsShiftedText("QRWLFH"));
}

TEST(ReadableTitle, KeepsTitlesForPeopleOnly) {
  const std::pair<const char*, const char*> rows[] = {
      {"Example of an Interactive PDF Form", "Example of an Interactive PDF Form"},
      {"2010 Form 1040", "2010 Form 1040"},
      {"广发基金管理有限公司", "广发基金管理有限公司"},
      {"Microsoft Word - Antrag auf Mitgliedschaft", "Antrag auf Mitgliedschaft"},
      {"Microsoft Word - antrag.docx", ""},
      {"C:\\forms\\antrag", ""},
      {"AcroFormsBasicFieldsTest", ""},
      {"RNIAM-MODELE_DOUBLE_RATTACHT 1", ""},
      {"21-0966", ""},
      {"Untitled", ""},
      {"   ", ""},
      {"\x8e\x81\x96\xbc", "氏名"},
  };
  for (const auto& [raw, want] : rows) EXPECT_EQ(ReadableTitle(raw), want) << raw;
}

TEST(ChooseFieldCaption, PrintedWordsFirstTooltipsDescribe) {
  struct Row {
    const char* what;
    const char* tooltip;
    const char* found;
    const char* name;
    std::string label;
    std::string description;
    const char* face = "";  // a push button's caption on its face
  };
  const Row rows[] = {
      {"printed caption wins over a long tooltip", "Information About Your Address. Enter the state.", "State",
       "f1_01[0]", "State", "Information About Your Address. Enter the state."},
      {"a short tooltip saying what the page says", "Your social security number", "social security number", "ssn",
       "Your social security number", ""},
      {"a tooltip saying something else only describes", "First name", "Given Name", "given", "Given Name",
       "First name"},
      {"nothing printed: the tooltip", "  Name of\n doctor ", "", "x", "Name of doctor", ""},
      {"an instruction is no name", "Select from list", "", "country_list", "Country list", "Select from list"},
      {"a date shape is no name", "dd.mm.yyyy", "Дата народження", "birth", "Дата народження", "dd.mm.yyyy"},
      {"a tooltip that is code", "P1-t1", "прізвище", "P1-t1", "прізвище", ""},
      {"a short instruction naming the printed caption only describes", "7. Enter City.", "City", "city", "City",
       "7. Enter City."},
      {"mojibake is decoded", "‚Í‚¢", "", "x1", "はい", ""},
      {"no words anywhere", "C1 04: S", "", "C1 04: S", "Field 8", ""},
      {"undefined", "undefined", "", "topmostSubform[0].Page1[0].f1_01[0]", "Field 8", ""},
      {"a name that reads as words", "", "", "form1[0].page1[0].textFieldAddress[0]", "Text Field Address", ""},
      {"a name in code", "", "", "F1 01", "Field 8", ""},
      {"a push button is named by its face, not the heading near it", "Clears every answer", "Perform an action",
       "btn1", "Clear", "Clears every answer", "Clear"},
      {"a push button's face that is code names nothing", "", "Print", "print", "Print", "", "4"},
  };
  for (const auto& r : rows) {
    FieldText f;
    f.Tooltip = r.tooltip;
    f.Found = {r.found, ""};
    f.FieldName = r.name;
    f.Index = 7;
    f.ButtonCaption = r.face;
    auto c = ChooseFieldCaption(f);
    EXPECT_EQ(c.Label, r.label) << r.what;
    EXPECT_EQ(c.Description, r.description) << r.what;
  }
  // One option of several: the words beside it, else its on-state; the question names the group,
  // else the field's tooltip does.
  FieldText option;
  option.Tooltip = "Стать";
  option.Found = {"жіночий", "Стать пацієнта"};
  option.FieldName = "gender";
  option.OnState = "F";
  option.Option = true;
  auto c = ChooseFieldCaption(option);
  EXPECT_EQ(c.Label, "жіночий");
  EXPECT_EQ(c.GroupLabel, "Стать пацієнта");
  option.Found = {"", ""};
  c = ChooseFieldCaption(option);
  EXPECT_EQ(c.Label, "F");
  EXPECT_EQ(c.GroupLabel, "Стать");
  EXPECT_EQ(c.Description, "");
}

}  // namespace
}  // namespace pdfcontent
