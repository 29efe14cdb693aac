// Staff corrections of the boxes found on a printed form's pages, through the console: a found box
// removed, a box drawn on a page added, each a new version of the document's corrections, with the
// fields list, the Markdown (generated or saved by hand), the views and the fill following, and no
// index ever pointing at another box.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <qpdf/QPDF.hh>
#include <string>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/console_user.h"
#include "support/origin.h"
#include "support/pdf_fixture.h"
#include "support/postgres.h"
#include "support/service.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::Service;

constexpr double kPageWidth = 612, kPageHeight = 792;

// Two pages drawn for print: a name line and a check square on page 1 (beside a "Date:" with no
// place to write, which staff add), a remarks box on page 2.
std::string printedBytes() {
  testutil::PDFFixture pdf;
  pdf.options.acroForm = false;
  int p1 = pdf.AddPage();
  pdf.AddText(p1, 72, 702, "Name:");
  pdf.AddDrawing(p1, "0.5 w 120 700 m 300 700 l S");
  pdf.AddDrawing(p1, "0.5 w 72 600 10 10 re S");
  pdf.AddText(p1, 86, 601, "I agree");
  pdf.AddText(p1, 72, 430, "Date:");
  int p2 = pdf.AddPage();
  pdf.AddText(p2, 72, 626, "Remarks");
  pdf.AddDrawing(p2, "0.5 w 72 520 300 100 re S");
  return pdf.Bytes();
}

std::string fillableBytes() {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Name:");
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  return pdf.Bytes();
}

// The box right of "Date:" as parts of the drawn page: PDF points x 110..250, y 425..441.
json dateView() {
  return json::array(
      {110 / kPageWidth, (kPageHeight - 441) / kPageHeight, 250 / kPageWidth, (kPageHeight - 425) / kPageHeight});
}

class BoxEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start()) << svc_.log();
    svc_.sql("INSERT INTO orgs (id, name) VALUES (1, 'Alpha'), (2, 'Beta');");
    alice_ = testutil::AddConsoleUser(svc_, "alice", {1});
    bob_ = testutil::AddConsoleUser(svc_, "bob", {2});
  }

  int64_t addDoc(const std::string& bytes, int org = 1) {
    int64_t id = svc_.addStoredPDF(bytes, "completed");
    svc_.sql(fmt::format("UPDATE pdfs SET org_id = {} WHERE id = {};", org, id));
    return id;
  }

  httplib::Result post(const std::string& target, const json& body, const std::string& token = "") {
    return svc_.client().Post(target, testutil::OwnPage(svc_, token.empty() ? alice_ : token), body.dump(),
                              "application/json");
  }
  // The answer of a console call that must succeed.
  json ok(const httplib::Result& res) {
    EXPECT_TRUE(res) << "no answer";
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }
  json boxes(int64_t id) {
    return ok(svc_.client().Get(fmt::format("/admin/api/boxes?id={}", id),
                                {{"Cookie", testutil::SessionCookieValue(alice_)}}));
  }
  json fields(int64_t id) { return ok(svc_.client().Get(fmt::format("/api/pdf/fields?id={}", id))); }
  std::string body(const std::string& target) {
    auto res = svc_.client().Get(target);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? res->body : "";
  }
  std::string consoleMarkdown(int64_t id) {
    return ok(svc_.client().Get(fmt::format("/admin/api/markdown?id={}", id),
                                {{"Cookie", testutil::SessionCookieValue(alice_)}}))
        .value("markdown", "");
  }
  int64_t markdownVersions(int64_t id) {
    return std::stoll(svc_.sql(fmt::format("SELECT count(*) FROM markdown_versions WHERE pdf_id = {};", id)));
  }

  Service svc_;
  std::string alice_, bob_;
};

TEST_F(BoxEdits, AddedAndRemovedBoxesKeepEveryIndexAndEveryViewFollows) {
  int64_t id = addDoc(printedBytes());
  const std::string q = fmt::format("?id={}", id);
  json before = fields(id);
  ASSERT_EQ(before.size(), 3u) << before;
  // Reading order: the name line and the check square of page 1, then the box of page 2.
  EXPECT_EQ(before[0]["page"], 1);
  EXPECT_EQ(before[1]["kind"], "checkbox");
  EXPECT_EQ(before[2]["page"], 2);
  json state = boxes(id);
  EXPECT_EQ(state["editable"], true);
  EXPECT_EQ(state["found"], 3);
  EXPECT_EQ(state["version"], 0);
  EXPECT_EQ(state["versions"], json::array());

  // A box drawn on page 1 takes the next free index, not a place among page 1's fields.
  json added = ok(post("/admin/api/boxes/add" + q, {{"page", 1}, {"view", dateView()}, {"kind", "text"}}));
  EXPECT_EQ(added["status"], "added");
  EXPECT_EQ(added["idx"], 3);
  EXPECT_EQ(added["version"], 1);
  json after = fields(id);
  ASSERT_EQ(after.size(), 4u) << after;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i]["rect"], before[i]["rect"]) << i;
    EXPECT_EQ(after[i]["page"], before[i]["page"]) << i;
  }
  EXPECT_EQ(after[3]["page"], 1);
  EXPECT_EQ(after[3]["detected"], true);
  EXPECT_EQ(after[3]["placed"], true);
  EXPECT_EQ(after[3]["label"], "Date");
  json rect = after[3]["rect"];
  EXPECT_NEAR(rect[0].get<double>(), 110, 0.01);
  EXPECT_NEAR(rect[1].get<double>(), 425, 0.01);
  EXPECT_NEAR(rect[2].get<double>(), 250, 0.01);
  EXPECT_NEAR(rect[3].get<double>(), 441, 0.01);
  // The generated Markdown places it after the fields before it in reading order.
  std::string md = body("/api/pdf/markdown" + q);
  ASSERT_NE(md.find("[F3]"), std::string::npos) << md;
  EXPECT_LT(md.find("[F1]"), md.find("[F3]")) << md;
  EXPECT_LT(md.find("[F3]"), md.find("[F2]")) << md;
  EXPECT_NE(body("/api/pdf/form" + q).find("field_3"), std::string::npos);

  // Removing a found box keeps every index: it stays in the list, hidden, placed nowhere.
  json removed = ok(post("/admin/api/boxes/remove" + q, {{"idx", 1}}));
  EXPECT_EQ(removed["status"], "removed");
  EXPECT_EQ(removed["version"], 2);
  after = fields(id);
  ASSERT_EQ(after.size(), 4u) << after;
  EXPECT_EQ(after[1]["hidden"], true);
  EXPECT_EQ(after[1]["helper"], true);
  EXPECT_EQ(after[1]["placed"], false);
  EXPECT_EQ(after[2]["page"], 2);
  EXPECT_EQ(after[3]["page"], 1);
  md = body("/api/pdf/markdown" + q);
  EXPECT_EQ(md.find("[F1]"), std::string::npos) << md;
  EXPECT_NE(md.find("[F3]"), std::string::npos) << md;
  EXPECT_EQ(body("/api/pdf/form" + q).find("field_1\""), std::string::npos);

  // The fill writes the added box's answer into the field at its place, and refuses the removed one.
  auto filled = svc_.client().Post("/api/pdf/fill" + q, R"([{"id":0,"value":"Ada"},{"id":3,"value":"4 January"}])",
                                   "application/json");
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->status, 200) << filled->body;
  QPDF pdf;
  pdf.processMemoryFile("filled.pdf", filled->body.data(), filled->body.size());
  auto list = pdf.getRoot().getKey("/AcroForm").getKey("/Fields");
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.getArrayNItems(), 4);
  EXPECT_EQ(list.getArrayItem(0).getKey("/V").getUTF8Value(), "Ada");
  EXPECT_EQ(list.getArrayItem(3).getKey("/T").getUTF8Value(), "detected_4");
  EXPECT_EQ(list.getArrayItem(3).getKey("/V").getUTF8Value(), "4 January");
  auto refused = svc_.client().Post("/api/pdf/fill-fields" + q, R"([{"id":1,"value":"1"}])", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;

  // Each version is kept, newest first; going back is a new version, and indexes stay put.
  state = boxes(id);
  EXPECT_EQ(state["version"], 2);
  EXPECT_EQ(state["removed"], json::array({1}));
  ASSERT_EQ(state["versions"].size(), 2u) << state;
  EXPECT_EQ(state["versions"][0]["version"], 2);
  EXPECT_EQ(state["versions"][0]["removed"], 1);
  EXPECT_EQ(state["versions"][1]["added"], 1);
  json restored = ok(post("/admin/api/boxes/restore" + q, {{"version", 1}}));
  EXPECT_EQ(restored["status"], "restored");
  EXPECT_EQ(restored["version"], 3);
  after = fields(id);
  EXPECT_EQ(after[1]["hidden"], false);
  EXPECT_EQ(after[1]["placed"], true);
  // Back to the boxes as found: the added one keeps its index, removed, so a later one gets 4.
  ok(post("/admin/api/boxes/restore" + q, {{"version", 0}}));
  after = fields(id);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3]["helper"], true);
  EXPECT_EQ(body("/api/pdf/markdown" + q).find("[F3]"), std::string::npos);
  json again = ok(post("/admin/api/boxes/add" + q, {{"page", 2}, {"view", dateView()}, {"kind", "checkbox"}}));
  EXPECT_EQ(again["idx"], 4);
  after = fields(id);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4]["kind"], "checkbox");
  EXPECT_EQ(after[4]["page"], 2);
  EXPECT_EQ(ok(post("/admin/api/boxes/restore" + q, {{"version", 0}}))["status"], "restored");
  EXPECT_EQ(ok(post("/admin/api/boxes/restore" + q, {{"version", 0}}))["status"], "unchanged");

  // Each version has its own copy beside the found-fields copy; the stored file is untouched.
  std::string md5 = svc_.sql(fmt::format("SELECT md5_hash FROM pdfs WHERE id = {};", id));
  md5.pop_back();
  EXPECT_TRUE(fs::exists(svc_.dir() / "data" / "pdfs" / "derived" / fmt::format("{}-{}-1.pdf", md5, id)));
  EXPECT_EQ(testutil::ReadFile(svc_.storedPath(id)), printedBytes());
}

TEST_F(BoxEdits, SavedMarkdownFollowsAsNewVersionsAndKeepsWhatPeopleWrote) {
  int64_t id = addDoc(printedBytes());
  const std::string q = fmt::format("?id={}", id);
  // Staff wrote their own text, with a label of their own on the name field.
  const std::string mine =
      "# Sign-up\n\nYour name: [field idx=0 label=\"Full name\"]\n\n[F1] I agree to the terms\n\n## Page 2\n\n[F2]\n";
  ASSERT_EQ(ok(post("/admin/api/save" + q, {{"markdown", mine}}))["status"], "saved");
  ASSERT_EQ(markdownVersions(id), 1);

  json added = ok(post("/admin/api/boxes/add" + q, {{"page", 1}, {"view", dateView()}, {"kind", "text"}}));
  ASSERT_TRUE(added.contains("markdown_version_id")) << added;
  std::string now = consoleMarkdown(id);
  // In reading order: after the check square's paragraph, before page 2's box; the rest as written.
  EXPECT_EQ(now,
            "# Sign-up\n\nYour name: [field idx=0 label=\"Full name\"]\n\n[F1] I agree to the terms\n\n[F3]\n\n## "
            "Page 2\n\n[F2]\n");
  EXPECT_EQ(markdownVersions(id), 2);
  json list = fields(id);
  EXPECT_EQ(list[0]["label"], "Full name");
  EXPECT_EQ(list[3]["placed"], true);

  ok(post("/admin/api/boxes/remove" + q, {{"idx", 1}}));
  now = consoleMarkdown(id);
  EXPECT_EQ(now.find("[F1]"), std::string::npos) << now;
  EXPECT_NE(now.find("I agree to the terms"), std::string::npos) << now;
  EXPECT_NE(now.find("label=\"Full name\""), std::string::npos) << now;
  EXPECT_EQ(markdownVersions(id), 3);
  // The text as people saved it is still a version of its own.
  EXPECT_EQ(svc_.sql(fmt::format("SELECT markdown FROM markdown_versions WHERE pdf_id = {} ORDER BY id LIMIT 1;", id)),
            mine + "\n");

  // Going back puts the removed box's placeholder where it belongs again.
  ok(post("/admin/api/boxes/restore" + q, {{"version", 1}}));
  now = consoleMarkdown(id);
  EXPECT_NE(now.find("[F1]"), std::string::npos) << now;
  EXPECT_LT(now.find("Full name"), now.find("[F1]")) << now;
  EXPECT_LT(now.find("[F1]"), now.find("[F2]")) << now;
  EXPECT_EQ(markdownVersions(id), 4);
}

TEST_F(BoxEdits, RefusedWhereTheyDoNotBelong) {
  int64_t printed = addDoc(printedBytes());
  int64_t fillable = addDoc(fillableBytes());
  int64_t other = addDoc(printedBytes() + "\n", 2);
  json box = {{"page", 1}, {"view", dateView()}, {"kind", "text"}};
  struct Case {
    const char* name;
    std::string target;
    json body;
    std::string token;  // "" alice, "-" none
    bool ownPage;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a fillable form's own fields", fmt::format("/admin/api/boxes/add?id={}", fillable), box, "", true, 409,
       "this PDF has form fields of its own: only boxes found on a printed page can be corrected here"},
      {"removing a fillable form's field",
       fmt::format("/admin/api/boxes/remove?id={}", fillable),
       {{"idx", 0}},
       "",
       true,
       409,
       "this PDF has form fields of its own: only boxes found on a printed page can be corrected here"},
      {"another organisation's document", fmt::format("/admin/api/boxes/add?id={}", other), box, "", true, 403,
       "access denied"},
      {"bob on alice's document",
       fmt::format("/admin/api/boxes/remove?id={}", printed),
       {{"idx", 0}},
       bob_,
       true,
       403,
       "access denied"},
      {"no session", fmt::format("/admin/api/boxes/add?id={}", printed), box, "-", true, 401, "unauthorized"},
      {"from another site", fmt::format("/admin/api/boxes/add?id={}", printed), box, "", false, 403,
       "cross-site request refused"},
      {"no page",
       fmt::format("/admin/api/boxes/add?id={}", printed),
       {{"view", dateView()}},
       "",
       true,
       400,
       "the body must give page, view (four numbers from 0 to 1) and kind"},
      {"a page it does not have",
       fmt::format("/admin/api/boxes/add?id={}", printed),
       {{"page", 9}, {"view", dateView()}},
       "",
       true,
       400,
       "the document has no page 9"},
      {"outside the page",
       fmt::format("/admin/api/boxes/add?id={}", printed),
       {{"page", 1}, {"view", {0.5, 0.5, 1.2, 0.6}}},
       "",
       true,
       400,
       "the box is not inside the page"},
      {"too small",
       fmt::format("/admin/api/boxes/add?id={}", printed),
       {{"page", 1}, {"view", {0.5, 0.5, 0.501, 0.6}}},
       "",
       true,
       400,
       "the box is too small: it must be at least 4 points wide and tall"},
      {"an unknown kind",
       fmt::format("/admin/api/boxes/add?id={}", printed),
       {{"page", 1}, {"view", dateView()}, {"kind", "signature"}},
       "",
       true,
       400,
       "kind must be one of text, textarea, checkbox"},
      {"a box it does not have",
       fmt::format("/admin/api/boxes/remove?id={}", printed),
       {{"idx", 3}},
       "",
       true,
       400,
       "the document has no box F3"},
      {"an unknown version",
       fmt::format("/admin/api/boxes/restore?id={}", printed),
       {{"version", 7}},
       "",
       true,
       404,
       "box version not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (c.ownPage) h = testutil::OwnPage(svc_, c.token == "-" ? "" : c.token.empty() ? alice_ : c.token);
    if (!c.ownPage) h = {{"Cookie", testutil::SessionCookieValue(alice_)}};
    auto res = svc_.client().Post(c.target, h, c.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("error", ""), c.error) << res->body;
  }
  // Nothing was stored by any of them, and the fillable form says it cannot be corrected.
  EXPECT_EQ(svc_.sql("SELECT count(*) FROM box_edits;"), "0\n");
  json state = boxes(fillable);
  EXPECT_EQ(state["editable"], false);
  // A box removed twice: the second is refused.
  ok(post(fmt::format("/admin/api/boxes/remove?id={}", printed), {{"idx", 0}}));
  auto twice = post(fmt::format("/admin/api/boxes/remove?id={}", printed), {{"idx", 0}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 409) << twice->body;
}

// The same corrections on the shared database, where the table comes by its own migration.
TEST(BoxEditsShared, StoredAndReadOnPostgreSQL) {
  std::string why;
  auto pg = testutil::TempPostgres::Create(&why);
  if (!pg) GTEST_SKIP() << why;
  testutil::Origin origin;
  origin.files["printed"] = printedBytes();
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_DATABASE_URL", pg->URL()}, {"no_proxy", "*"}})) << svc.log();
  pg->Exec(
      "INSERT INTO orgs (name) VALUES ('Loopback'); "
      "INSERT INTO org_domains (org_id, domain) SELECT id, '127.0.0.1' FROM orgs;");
  testutil::Provision(svc, {"--db", pg->URL(), "user", "add", "ann"}, "ann-secret\n");
  testutil::Provision(svc, {"--db", pg->URL(), "user", "join", "ann", "Loopback"});
  std::string token = testutil::Login(svc, "ann", "ann-secret");
  ASSERT_FALSE(token.empty());
  auto c = svc.client();
  auto res = c.Post("/api/pdf?url=" + httplib::detail::encode_query_param(origin.url("printed.pdf")), "", "text/plain");
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  int64_t id = json::parse(res->body)["id"].get<int64_t>();
  std::string status;
  for (int i = 0; i < 600 && status != "completed" && status != "failed"; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto v = c.Get(fmt::format("/api/pdf?id={}", id));
    status = v ? json::parse(v->body, nullptr, false).value("status", "") : "";
  }
  ASSERT_EQ(status, "completed");
  auto post = [&](const std::string& target, const json& body) {
    return c.Post(target, testutil::OwnPage(svc, token), body.dump(), "application/json");
  };
  auto added = post(fmt::format("/admin/api/boxes/add?id={}", id), {{"page", 1}, {"view", dateView()}});
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  EXPECT_EQ(json::parse(added->body)["idx"], 3);
  auto removed = post(fmt::format("/admin/api/boxes/remove?id={}", id), {{"idx", 0}});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(pg->Column(fmt::format("SELECT version FROM box_edits WHERE pdf_id = {} ORDER BY version", id)),
            (std::vector<std::string>{"1", "2"}));
  auto list = json::parse(c.Get(fmt::format("/api/pdf/fields?id={}", id))->body);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["helper"], true);
  EXPECT_EQ(list[3]["page"], 1);
}

}  // namespace
