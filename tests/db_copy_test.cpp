// Copying an embedded database, with its stored files, into PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "db/db.h"
#include "db/statement.h"
#include "support/postgres.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the 32 lowercase hex digits that name a stored file. Each byte is padded to two digits, so
// 0x0a becomes "0a"; without the padding the name would come out shorter and match no file.
std::string md5Hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Runs one or more statements through a connection of its own. A failed ASSERT returns from this
// helper only, so the caller goes on to its next line, with the test already marked as failed.
void run(db::DB& d, const std::string& sql) {
  auto c = d.Acquire();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto st = c->get()->Script(sql);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << sql;
}

// An answer of a query function as text, so that both engines' answers compare.
std::string show(const std::string& s) { return s; }
std::string show(int64_t n) { return std::to_string(n); }
// Between this overload and the string one, a string literal would pick this one, because pointer
// to bool is a built-in conversion. Pass a std::string.
std::string show(bool b) { return b ? "true" : "false"; }
// Drops out for types that models::ToJSON does not take; db::PDFPage and db::AddedBy have
// overloads of their own below.
template <typename T>
requires requires(const T& v) { models::ToJSON(v); }
std::string show(const T& v) { return models::ToJSON(v).dump(); }
// The call for each item sees the overloads declared above this point. One declared further down
// in this unnamed namespace is not found for a db type, so an overload for a new element type
// belongs above here.
template <typename T>
std::string show(const std::vector<T>& list) {
  // Every item ends in a semicolon, so two items give "[a;b;]" and an empty list gives exactly
  // "[]", which the comparison of the stores rejects as an answer that proves nothing.
  std::string out = "[";
  for (const auto& item : list) out += show(item) + ";";
  return out + "]";
}
template <typename T>
std::string show(const std::optional<T>& v) {
  // An empty value gets a word of its own, so it cannot be mistaken for an empty string and the
  // comparison of the stores can reject it.
  return v ? show(*v) : "absent";
}
// Writes out the total and, beside each document's JSON, its error and the visitor mark, so a
// difference in any of these shows up as a difference in the text.
std::string show(const db::PDFPage& p) {
  std::string out = fmt::format("total {}:", p.Total);
  for (const auto& item : p.Items) out += show(item.PDF) + "/" + item.Error + (item.AddedByVisitor ? "/visitor;" : ";");
  return out;
}
std::string show(const db::AddedBy& by) { return show(by.UserID) + (by.Visitor ? " visitor" : ""); }
// Declared after all the show overloads, so it can use each of them. A failure becomes text
// starting with "error", which lets the comparison tell it from a real answer: two stores failing
// alike must not count as agreement.
template <typename T>
std::string answer(const base::Result<T>& r) {
  return r ? show(*r) : "error: " + r.error().Message();
}

// A store with a row in every table, and its stored files: two documents'
// files, one file no document refers to, and one document whose file is missing.
class CopyTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure in here, also one inside seed(), keeps the test body from running,
  // so the tests can rely on both stores being open and the source being filled.
  void SetUp() override {
    std::string why;
    pg = testutil::TempPostgres::Create(&why);
    // Without a PostgreSQL server to use, the tests of this fixture are skipped with the reason
    // rather than failed.
    if (!pg) GTEST_SKIP() << why;
    auto s = db::InitDB((dir.path() / "velmar.db").string());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    src = *s;
    // The target has its tables once this is done, before any copy: one test inserts rows into it
    // first and expects the copy to refuse.
    auto t = db::Open(pg->URL());
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    dst = *t;
    seed();
  }

  // Writes the bytes under their own MD5 with ".pdf" added, the naming by which the copy
  // recognises and checks a stored file. Returns the bare hash for use in a document's row.
  std::string storeFile(const std::string& bytes) {
    std::string md5 = md5Hex(bytes);
    testutil::WriteFile(files() / (md5 + ".pdf"), bytes);
    return md5;
  }

  // Fills the source in an order where each row's parents come first. The ids matter: tests use
  // literals such as organisation 1 or 2 and document 1 alongside the members set here, so adding
  // a row before the present ones can break them.
  void seed() {
    db::DB& d = *src;
    fs::create_directories(files());
    // An error turns into 0, which differs from the wanted id, so this checks both that the call
    // worked and that numbering starts at 1.
    ASSERT_EQ(db::CreateOrg(d, "Acme").value_or(0), 1);
    ASSERT_EQ(db::CreateOrg(d, "Beta").value_or(0), 2);
    // Ids with a gap: the copy keeps them, and new ones follow the highest.
    run(d,
        "INSERT INTO orgs (id, name, created_at, updated_at) VALUES (9, 'Gap', '2024-02-29 23:59:59', "
        "'2025-01-01 00:00:00')");
    ASSERT_TRUE(db::AddOrgDomain(d, 1, "forms.example.org"));
    ann = db::CreateUser(d, "ann", "$2b$12$annsHashAnnsHashAnnsHa").value_or(0);
    bob = db::CreateUser(d, "bob", "bobs-hash").value_or(0);
    ASSERT_TRUE(db::AddUserToOrg(d, ann, 1) && db::AddUserToOrg(d, ann, 2) && db::AddUserToOrg(d, bob, 2));
    // The long lifetime keeps the session valid until both stores are asked for it by its token.
    ASSERT_TRUE(db::CreateSession(d, ann, "ann-token", 24h));

    // Bytes of every value, a NUL among them, and a file past one read-back slice.
    std::string small = "%PDF-1.4\n";
    for (int b = 0; b < 256; ++b) small += static_cast<char>(b);
    // The file is 4194307 bytes long, with its NUL at offset 4194304, the first byte past 4 MiB. A
    // reader that lost or cut the part after the first 4 MiB would be caught by the size or the
    // content.
    std::string large(4 * 1024 * 1024 + 3, 'x');
    large[4 * 1024 * 1024] = '\0';
    md5Small = storeFile(small);
    md5Large = storeFile(large);
    md5Loose = storeFile("%PDF-1.7 kept by no document");
    // The hash is taken but no file is written, so the document that carries it must turn up in
    // the report's list of missing files.
    md5Missing = md5Hex("never stored");
    // Lies beside the stored files without an MD5 for a name. The copy must pass over it; the
    // later count of three stored files would show if it had not.
    testutil::WriteFile(files() / "notes.txt", "not a stored file");

    // The three documents differ on purpose: one added by staff in organisation 1, one with no
    // organisation and nobody named, one added by a visitor in organisation 2. Each takes another
    // path through nullable columns and the query for who added it.
    p1 = db::CreatePDF(d, "https://forms.example.org/a.pdf", md5Small, 1, "completed", db::AddedBy::Staff(ann))->ID;
    p2 = db::CreatePDF(d, "https://elsewhere.example/b.pdf", md5Large, std::nullopt, "failed")->ID;
    p3 = db::CreatePDF(d, "https://forms.example.org/c.pdf", md5Missing, 2, "processing", db::AddedBy::PublicVisitor())
             ->ID;
    // The dash and the "ü" take several bytes in UTF-8, so a copy that confused bytes with
    // characters would change this text.
    ASSERT_TRUE(db::UpdateCustomMarkdown(d, p1, "# Mine\n\nName: [F0] — ü\n"));
    ASSERT_TRUE(db::UpdatePDFLLMStatusWithError(d, p1, "failed", "model down"));
    ASSERT_TRUE(db::FailPDF(d, p2, "not a form"));
    ASSERT_TRUE(db::CountProcessingAttempt(d, p3) && db::CountProcessingAttempt(d, p3));
    v1 = db::CreateMarkdownVersion(d, p1, "# First").value_or(0);
    ASSERT_GT(db::CreateMarkdownVersion(d, p1, "# Mine\n\nName: [F0] — ü\n").value_or(0), 0);
    // The result wraps an optional id. An error is turned into an empty one, so both a failed call
    // and a call that created nothing fail the assertion.
    ASSERT_TRUE(db::CreateBoxEdits(d, p1, 0, R"({"added":[],"removed":[0]})").value_or(std::nullopt).has_value());
    // The member row names field 2, which is the radio field only because these are the first two
    // rows of form_fields. NULLs stand beside text in the same columns, and the time in
    // milliseconds, 1700000000000, does not fit in 32 bits.
    run(d, fmt::format("INSERT INTO field_groups (id, pdf_id, group_type) VALUES (1, {0}, 'radio');"
                       "INSERT INTO form_fields (pdf_id, field_index, field_name, type, custom_label, group_id, "
                       "llm_suggested_type) VALUES ({0}, 0, 'name', 'text', NULL, NULL, 'name'), "
                       "({0}, 1, 'choice', 'radio', 'Pick one', 1, NULL);"
                       "INSERT INTO field_group_members (group_id, field_id) VALUES (1, 2);"
                       "INSERT INTO login_failures (key, failures, last_ms) VALUES ('ann|10.0.0.1', 3, 1700000000000);",
                       p1));
    orgPrompt = db::SavePromptOverride(d, 1, std::nullopt, "formatting", "Org text").value_or(0);
    ASSERT_GT(db::CreatePromptVersion(d, orgPrompt, "Org text").value_or(0), 0);
    // Overrides the same prompt for one document and is then switched off, so the copy has both a
    // true and a false is_active to carry over, and prompt resolution has an inactive row to deal
    // with.
    docPrompt = db::SavePromptOverride(d, 1, p1, "formatting", "Document text").value_or(0);
    ASSERT_TRUE(db::TogglePromptOverride(d, docPrompt, false));
    ASSERT_TRUE(db::EnqueueJob(d, "extract", p3).value_or(false));
  }

  fs::path files() const { return dir.path() / "pdfs"; }

  base::Result<db::CopyReport> copy() { return db::CopyDatabase(*src, *dst, files().string()); }

  // Members are destroyed in reverse order, so the fixture lets go of both databases before the
  // server and the directory they live in. Keep src and dst below dir and pg.
  testutil::TempDir dir;
  std::unique_ptr<testutil::TempPostgres> pg;
  std::shared_ptr<db::DB> src, dst;
  int64_t ann = 0, bob = 0, p1 = 0, p2 = 0, p3 = 0, v1 = 0, orgPrompt = 0, docPrompt = 0;
  std::string md5Small, md5Large, md5Loose, md5Missing;
};

TEST_F(CopyTest, CopiesEveryRowAndFileAndAnswersAlike) {
  auto report = copy();
  ASSERT_TRUE(report.has_value()) << report.error().Message();

  std::vector<std::pair<std::string, int64_t>> tables;
  for (const auto& t : report->Tables) tables.emplace_back(t.Table, t.Rows);
  // Compared as a list, so the order of the tables counts as well as the numbers: pdfs, for
  // example, stands before field_groups, whose rows carry a pdf_id.
  EXPECT_EQ(tables, (std::vector<std::pair<std::string, int64_t>>{{"orgs", 3},
                                                                  {"org_domains", 1},
                                                                  {"users", 2},
                                                                  {"user_orgs", 3},
                                                                  {"sessions", 1},
                                                                  {"pdfs", 3},
                                                                  {"field_groups", 1},
                                                                  {"form_fields", 2},
                                                                  {"field_group_members", 1},
                                                                  {"markdown_versions", 2},
                                                                  {"box_edits", 1},
                                                                  {"prompt_overrides", 2},
                                                                  {"prompt_versions", 1},
                                                                  {"jobs", 1},
                                                                  {"login_failures", 1}}));
  std::vector<std::pair<std::string, int64_t>> copiedFiles;
  for (const auto& f : report->Files) copiedFiles.emplace_back(f.MD5Hash, f.Size);
  std::vector<std::pair<std::string, int64_t>> wantFiles = {
      {md5Small, 9 + 256}, {md5Large, 4 * 1024 * 1024 + 3}, {md5Loose, 28}};
  // The wanted list is sorted by hash but the report is not, so this also requires the report to
  // list its files in order of their hashes.
  std::sort(wantFiles.begin(), wantFiles.end());
  EXPECT_EQ(copiedFiles, wantFiles);
  EXPECT_EQ(report->FileBytes(), 9 + 256 + 4 * 1024 * 1024 + 3 + 28);
  // A missing file does not stop the copy. It is reported once, with the ids of the documents that
  // refer to it, here p3 alone.
  ASSERT_EQ(report->Missing.size(), 1u);
  EXPECT_EQ(report->Missing[0].MD5Hash, md5Missing);
  EXPECT_EQ(report->Missing[0].PDFIDs, std::vector<int64_t>{p3});

  // The same questions get the same answers from both stores.
  using Call = std::function<std::string(db::DB&)>;
  // Each entry asks one question of whichever store it is given. Entries with several answers join
  // their texts: bob, who belongs to organisation 2 but not 1, gives "falsetrue".
  const std::vector<std::pair<std::string, Call>> calls = {
      {"GetPDF custom Markdown", [&](db::DB& d) { return answer(db::GetPDF(d, p1)); }},
      {"GetPDF no organisation", [&](db::DB& d) { return answer(db::GetPDF(d, p2)); }},
      {"GetPDF missing file", [&](db::DB& d) { return answer(db::GetPDF(d, p3)); }},
      {"GetPDFByMD5", [&](db::DB& d) { return answer(db::GetPDFByMD5(d, md5Large)); }},
      {"GetOrgPDFByMD5 no organisation",
       [&](db::DB& d) { return answer(db::GetOrgPDFByMD5(d, std::nullopt, md5Large)); }},
      {"ListOrgPDFs", [&](db::DB& d) { return answer(db::ListOrgPDFs(d, 1)); }},
      {"ListOrgPDFsPage",
       [&](db::DB& d) {
         return answer(db::ListOrgPDFsPage(d, {2, "all", "", 0, 50}));
       }},
      {"GetPDFAddedBy",
       [&](db::DB& d) {
         return answer(db::GetPDFAddedBy(d, p1)) + answer(db::GetPDFAddedBy(d, p2)) + answer(db::GetPDFAddedBy(d, p3));
       }},
      {"ProcessingAttempts", [&](db::DB& d) { return answer(db::ProcessingAttempts(d, p3)); }},
      {"GetFormFields", [&](db::DB& d) { return answer(db::GetFormFields(d, p1)); }},
      {"ListMarkdownVersions", [&](db::DB& d) { return answer(db::ListMarkdownVersions(d, p1)); }},
      {"GetMarkdownVersion", [&](db::DB& d) { return answer(db::GetMarkdownVersion(d, v1)); }},
      {"FindMarkdownVersionID", [&](db::DB& d) { return answer(db::FindMarkdownVersionID(d, p1, "# First")); }},
      {"GetUserByUsername", [&](db::DB& d) { return answer(db::GetUserByUsername(d, "ann")); }},
      {"password hash",
       [&](db::DB& d) {
         auto u = db::GetUserByUsername(d, "ann");
         return u && *u ? (*u)->PasswordHash : "none";
       }},
      {"GetUserOrgs", [&](db::DB& d) { return answer(db::GetUserOrgs(d, ann)); }},
      {"IsUserInOrg",
       [&](db::DB& d) { return answer(db::IsUserInOrg(d, bob, 1)) + answer(db::IsUserInOrg(d, bob, 2)); }},
      {"GetSessionByToken", [&](db::DB& d) { return answer(db::GetSessionByToken(d, "ann-token")); }},
      {"ListOrgs", [&](db::DB& d) { return answer(db::ListOrgs(d)); }},
      {"ListOrgDomains", [&](db::DB& d) { return answer(db::ListOrgDomains(d, 1)); }},
      {"ResolveOrgByDomain", [&](db::DB& d) { return answer(db::ResolveOrgByDomain(d, "forms.example.org")); }},
      {"ListUsers", [&](db::DB& d) { return answer(db::ListUsers(d)); }},
      {"ListPromptOverridesForOrg", [&](db::DB& d) { return answer(db::ListPromptOverridesForOrg(d, 1)); }},
      {"GetPromptOverride inactive", [&](db::DB& d) { return answer(db::GetPromptOverride(d, 1, p1, "formatting")); }},
      {"ResolvePrompt skips the inactive",
       [&](db::DB& d) { return answer(db::ResolvePrompt(d, p1, 1, "formatting")); }},
      {"ListPromptVersions", [&](db::DB& d) { return answer(db::ListPromptVersions(d, orgPrompt)); }},
  };
  for (const auto& [name, call] : calls) {
    std::string here = call(*src);
    // Equal answers mean little if both are empty or failed, so the source must first give a real
    // one. A new entry in the list therefore needs seeded rows behind it.
    EXPECT_FALSE(here.starts_with("error") || here == "absent" || here == "[]") << name << ": " << here;
    EXPECT_EQ(call(*dst), here) << name;
  }

  // Booleans are PostgreSQL's own; times keep their text.
  EXPECT_EQ(pg->Column("SELECT is_active FROM prompt_overrides ORDER BY id"), (std::vector<std::string>{"t", "f"}));
  // A shift by time zone would show here, since one hour more turns the value into 2024-03-01
  // 00:59:59.
  EXPECT_EQ(pg->Column("SELECT created_at FROM orgs WHERE id = 9"), std::vector<std::string>{"2024-02-29 23:59:59"});
  // Every file reads back whole, and only stored files were taken.
  for (const auto& [md5, size] : wantFiles) {
    auto bytes = db::ReadStoredFile(*dst, md5, 0, size);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    EXPECT_EQ(*bytes, testutil::ReadFile(files() / (md5 + ".pdf"))) << md5;
  }
  EXPECT_EQ(pg->Column("SELECT count(*) FROM stored_files"), std::vector<std::string>{"3"});

  // New rows take ids after the highest copied one.
  const std::vector<std::pair<std::string, std::function<int64_t()>>> next = {
      {"orgs", [&] { return db::CreateOrg(*dst, "New").value_or(-1); }},
      {"users", [&] { return db::CreateUser(*dst, "cy", "h").value_or(-1); }},
      {"pdfs",
       [&] {
         // Uses the file that no document refers to, so the new row shares its hash with no copied
         // document.
         auto p = db::CreatePDF(*dst, "https://x/y.pdf", md5Loose, 1);
         return p ? p->ID : -1;
       }},
      {"markdown_versions", [&] { return db::CreateMarkdownVersion(*dst, p1, "# Third").value_or(-1); }},
      {"prompt_overrides",
       [&] { return db::SavePromptOverride(*dst, 2, std::nullopt, "formatting", "B").value_or(-1); }},
      {"prompt_versions", [&] { return db::CreatePromptVersion(*dst, orgPrompt, "Org text 2").value_or(-1); }},
  };
  for (const auto& [table, create] : next) {
    // The highest id has to be read before create() runs. Organisations hold 1, 2 and 9, so the
    // next must be 10; a counter left at its start would hand out an id already taken.
    std::string highest = pg->Column("SELECT max(id) FROM " + table).at(0);
    EXPECT_EQ(create(), std::stoll(highest) + 1) << table;
  }
}

// Tables of many rows go in several INSERTs: whole ones, and one part-filled.
TEST_F(CopyTest, ManyRowsCopyWhole) {
  // The generated rows join the seeded ones: 1 + 999 login failures make 1000, and 2 + 1201
  // versions make 1203. The versions go to document 1, which is p1.
  run(*src,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO login_failures (key, failures, last_ms) SELECT 'k' || i, i, i * 1000 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
      "INSERT INTO markdown_versions (pdf_id, markdown) SELECT 1, 'version ' || i FROM n;");
  auto report = copy();
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  std::map<std::string, int64_t> counts;
  for (const auto& t : report->Tables) counts[t.Table] = t.Rows;
  EXPECT_EQ(counts["login_failures"], 1000);
  EXPECT_EQ(counts["markdown_versions"], 1203);
  // One query that both engines understand, so the two answers compare as text. Count, lowest and
  // highest id and total length together would show rows lost, renumbered or cut short.
  const std::string summary =
      "SELECT count(*) || ' ' || min(id) || ' ' || max(id) || ' ' || sum(length(markdown)) FROM markdown_versions";
  // The lambda is called on the spot, so the connection is held just for this query. If the query
  // fails, out stays empty and the comparison below fails, which is why the result can be dropped.
  auto here = [&] {
    std::string out;
    auto c = src->Acquire();
    (void)c->get()->Run(summary.c_str(), {}, [&](const db::RowView& row) {
      out = row.Text(0);
      return false;
    });
    return out;
  }();
  EXPECT_EQ(pg->Column(summary), std::vector<std::string>{here});
  // The seeded row has 3 failures and the generated ones add 1 + 2 + ... + 999 = 499500, together
  // 499503.
  EXPECT_EQ(pg->Column("SELECT sum(failures) FROM login_failures"), std::vector<std::string>{"499503"});
}

TEST_F(CopyTest, RefusesATargetThatHoldsDataAndLeavesItUnchanged) {
  const std::pair<const char*, const char*> holdings[] = {
      {"INSERT INTO orgs (name) VALUES ('Theirs')", "orgs"},
      {"INSERT INTO users (username, password_hash) VALUES ('zed', 'h')", "users"},
      {"INSERT INTO pdfs (url, md5_hash) VALUES ('https://x/z.pdf', 'zz')", "pdfs"},
  };
  for (const auto& [insert, table] : holdings) {
    pg->Exec(insert);
    auto report = copy();
    ASSERT_FALSE(report.has_value()) << table;
    EXPECT_EQ(report.error().Message(), fmt::format("the target database is not empty (table {} holds rows)", table));
    // The four counts add up to 1, the row put there by the test itself, so the refused copy added
    // no organisations, users, documents or files.
    EXPECT_EQ(pg->Column("SELECT (SELECT count(*) FROM orgs) + (SELECT count(*) FROM users) + "
                         "(SELECT count(*) FROM pdfs) + (SELECT count(*) FROM stored_files)"),
              std::vector<std::string>{"1"})
        << table;
    // The row must go before the next round, or the error could name this table instead of the
    // next one, and the copy after the loop would be refused too.
    pg->Exec(fmt::format("DELETE FROM {}", table));
  }
  // Once empty again, it is taken.
  EXPECT_TRUE(copy().has_value());
}

// A value PostgreSQL cannot hold stops the copy, in whichever table, and
// leaves no row behind; once mended, the same target takes the copy.
TEST_F(CopyTest, AFailureLeavesTheTargetEmpty) {
  struct Case {
    const char* what;
    const char* spoil;
    const char* mend;
    const char* error;
  };
  // In the first value 0xff can never occur in UTF-8; in the second a zero byte stands between "a"
  // and "b". The casts get both into SQLite as text. In the order of the report, login_failures
  // comes last, so that case fails with the other tables' rows already dealt with.
  const Case cases[] = {
      {"invalid UTF-8", "UPDATE markdown_versions SET markdown = CAST(x'41ff42' AS TEXT) WHERE id = 1",
       "UPDATE markdown_versions SET markdown = '# First' WHERE id = 1", "copying table markdown_versions: "},
      {"a NUL byte", "UPDATE login_failures SET key = CAST(x'610062' AS TEXT)",
       "UPDATE login_failures SET key = 'ann|10.0.0.1'",
       "copying table login_failures: column key holds a NUL byte, which PostgreSQL text cannot hold"},
  };
  for (const auto& c : cases) {
    run(*src, c.spoil);
    auto report = copy();
    ASSERT_FALSE(report.has_value()) << c.what;
    // Compares the beginning only, because for invalid UTF-8 the rest of the message is not fixed
    // here.
    EXPECT_TRUE(report.error().Message().starts_with(c.error)) << c.what << ": " << report.error().Message();
    for (const char* table : {"orgs", "users", "pdfs", "markdown_versions", "login_failures"}) {
      EXPECT_EQ(pg->Column(fmt::format("SELECT count(*) FROM {}", table)), std::vector<std::string>{"0"})
          << c.what << ": " << table;
    }
    // Puts the seeded value back, so the next case fails for its own reason alone and the copy
    // after the loop can succeed.
    run(*src, c.mend);
  }
  auto report = copy();
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(db::GetMarkdownVersion(*dst, v1)->value().Markdown, "# First");
}

TEST_F(CopyTest, AFileThatDoesNotMatchItsNameStopsTheCopyBeforeAnyRow) {
  // The name is a well-formed MD5, so the file counts as a stored one, but it is the hash of a
  // shorter text than the one written. No document refers to it, and it must still stop the copy.
  const fs::path damaged = files() / (md5Hex("the bytes as stored") + ".pdf");
  testutil::WriteFile(damaged, "the bytes as stored, then changed");
  auto report = copy();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().Message(),
            fmt::format("copying stored files: {} does not hold the bytes its name says", damaged.string()));
  EXPECT_EQ(pg->Column("SELECT (SELECT count(*) FROM orgs) + (SELECT count(*) FROM pdfs)"),
            std::vector<std::string>{"0"});
}

// The check after the copy names the table or the file that differs.
TEST_F(CopyTest, TheCheckNamesWhatDiffers) {
  auto report = copy();
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  struct Case {
    std::string change;  // run twice: the second undoes the first
    std::string error;
  };
  // Each change undoes itself: reversing twice, negating twice, NULL to '' and back to NULL
  // through the CASE without ELSE, and a byte b to 255 - b and back. The jobs case needs a check
  // that tells NULL from an empty string, and the file case alters the byte just past 4 MiB, from
  // 0 to 255.
  const std::vector<Case> cases = {
      {"UPDATE pdfs SET custom_markdown = reverse(custom_markdown) WHERE id = 1",
       "checking the copy: the rows of table pdfs differ between source and target"},
      {"UPDATE prompt_overrides SET is_active = NOT is_active WHERE id = 2",
       "checking the copy: the rows of table prompt_overrides differ between source and target"},
      {"UPDATE jobs SET lease_owner = CASE WHEN lease_owner IS NULL THEN '' END",
       "checking the copy: the rows of table jobs differ between source and target"},
      {fmt::format("UPDATE stored_files SET data = set_byte(data, 4194304, 255 - get_byte(data, 4194304)) "
                   "WHERE md5_hash = '{}'",
                   md5Large),
       fmt::format("checking the copy: stored file {} reads back with MD5 ", md5Large)},
  };
  for (const auto& c : cases) {
    pg->Exec(c.change);
    auto st = db::VerifyCopy(*src, *dst, *report);
    ASSERT_FALSE(st.has_value()) << c.change;
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    pg->Exec(c.change);
    // Shows that the undo worked and that the earlier error came from this change alone, so the
    // next case starts from two equal stores.
    auto again = db::VerifyCopy(*src, *dst, *report);
    EXPECT_TRUE(again.has_value()) << c.change << ": " << again.error().Message();
  }
  // A row more on one side.
  pg->Exec("INSERT INTO login_failures (key, failures, last_ms) VALUES ('extra', 1, 1)");
  auto st = db::VerifyCopy(*src, *dst, *report);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "checking the copy: table login_failures has 1 rows in the source and 2 in the target");
}

// Stands outside the fixture and needs no server, so it also runs where the other copy tests are
// skipped. The source is of the right kind, which leaves the target as the one thing to refuse.
TEST(Copy, OnlyFromSQLiteIntoPostgreSQL) {
  testutil::TempDir dir;
  auto a = db::InitDB((dir.path() / "a.db").string());
  auto b = db::InitDB((dir.path() / "b.db").string());
  ASSERT_TRUE(a && b);
  auto r = db::CopyDatabase(**a, **b, dir.str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the target must be a PostgreSQL database");
}

}  // namespace
