/*
 * Checks the data layer against real databases: schema creation and upgrade, the connection pool,
 * and the stored organisations, users, sessions, documents, prompts and versions. Tests on the
 * parameterised fixture run once on SQLite and once on PostgreSQL over the same seeded rows, its
 * subclass uses SQLite alone, and the free-standing tests make their own SQLite files, some in an
 * older layout written with raw sqlite3 calls. Small SQL helpers plant states and read tables
 * directly, so a check need not rely on the function it tests. Each test starts from its own
 * temporary database, but inside a test the steps build on one another, so expected ids, counts
 * and orders depend on the lines before them.
 */
#include "db/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <barrier>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "db/statement.h"
#include "support/postgres.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

// Takes several statements in one string, as the seeding does. ASSERT in a helper returns from the
// helper alone: the test is marked failed but carries on at the caller's next line, so one broken
// setup statement can be followed by other failures that it caused.
void run(db::DB& d, const std::string& sql) {
  auto c = d.Acquire();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto st = c->get()->Script(sql);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << sql;
}

// Every row of a query, its columns joined with '|'.
std::vector<std::string> rows(db::DB& d, const std::string& sql) {
  std::vector<std::string> out;
  auto c = d.Acquire();
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty list goes back. A caller that expects no rows still fails, through this line.
  EXPECT_TRUE(c.has_value());
  if (!c) return out;
  auto r = c->get()->Run(sql.c_str(), {}, [&](const db::RowView& row) {
    std::string line;
    // No column count is asked for: the loop ends at the first column whose name is empty. A query
    // run through here must therefore not give a column an empty alias, or the rest of the row is
    // cut off.
    for (int i = 0;; ++i) {
      if (row.Name(i).empty()) break;
      if (i) line += '|';
      // NULL is spelled out so that it differs from an empty string: a row holding 9 and NULL
      // reads "9|NULL", while 9 and '' reads "9|".
      line += row.IsNull(i) ? "NULL" : std::string(row.Text(i));
    }
    out.push_back(line);
    return true;
  });
  // The streamed part of a gtest assertion is evaluated only when the check fails, so error() is
  // not called on a result that holds a value. The same pattern is used throughout.
  EXPECT_TRUE(r.has_value()) << r.error().Message() << "\n" << sql;
  return out;
}

// Goes through InitDB, so opening a file also creates or upgrades its schema; the upgrade tests
// depend on that when they pass a file with old tables. A failure is recorded and gives a null
// pointer, which callers check before they use it.
std::shared_ptr<db::DB> open(const std::filesystem::path& file) {
  auto r = db::InitDB(file.string());
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : nullptr;
}

// The seeded store of the tests that hold on both engines.
class StoreTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so no body meets an
  // unseeded store. Where no temporary PostgreSQL can be had, that half is reported as skipped
  // with the reason, and the SQLite half still runs.
  void SetUp() override {
    if (GetParam() == db::Engine::Postgres) {
      std::string why;
      pg = testutil::TempPostgres::Create(&why);
      if (!pg) GTEST_SKIP() << why;
      auto r = db::Open(pg->URL());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      d = *r;
    } else {
      d = open(dir.path() / "velmar.db");
    }
    ASSERT_NE(d, nullptr);
    seed();
  }

  // The tests quote these ids. User 1 belongs to organisations 1 and 2, user 2 to none, and
  // organisation 3 has no members or documents, which makes it the case for empty results.
  // Organisations and users go in before the rows that refer to them, as the foreign keys demand.
  // Changing a row here changes counts expected elsewhere, such as the two users after a second
  // init.
  void seed() {
    run(*d,
        "INSERT INTO orgs (id, name) VALUES (1, 'beta'), (2, 'Acme'), (3, 'empty');"
        "INSERT INTO org_domains (org_id, domain) VALUES (1, 'forms.example.org');"
        "INSERT INTO users (id, username, password_hash) VALUES (1, 'ann', 'h1'), (2, 'bob', 'h2');"
        "INSERT INTO user_orgs (user_id, org_id) VALUES (1, 1), (1, 2);");
    // Asks the store for its engine instead of calling GetParam, because DBTest also seeds and has
    // no parameter. With the sequences set to 3 and 2, the next generated ids are 4 for an
    // organisation and 3 for a user; left alone they would start at 1 and collide with the seeded
    // rows.
    if (d->Kind() == db::Engine::Postgres) {
      // Rows inserted with their own ids leave the id sequences behind.
      run(*d,
          "SELECT setval(pg_get_serial_sequence('orgs', 'id'), 3); "
          "SELECT setval(pg_get_serial_sequence('users', 'id'), 2)");
    }
  }

  // The hash serves both as the file name in the URL and as the content hash, so it has to be new
  // within its organisation or the store refuses the record. Passing nullopt makes a document
  // without an organisation. After a recorded failure the result is 0, so the caller goes on with
  // an id that matches no document.
  int64_t newPDF(const std::string& hash, std::optional<int64_t> org = 1) {
    auto p = db::CreatePDF(*d, "https://forms.example.org/" + hash + ".pdf", hash, org);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? p->ID : 0;
  }

  // The engine's own words for a broken constraint.
  std::string uniqueFailure(const std::string& sqliteColumns, const std::string& postgresIndex) const {
    // SQLite's message lists the columns and PostgreSQL's names the index, so a caller supplies
    // both. For a repeated document these are "pdfs.org_id, pdfs.md5_hash" and "idx_pdfs_org_md5".
    return GetParam() == db::Engine::SQLite
               ? "UNIQUE constraint failed: " + sqliteColumns
               : "duplicate key value violates unique constraint \"" + postgresIndex + "\"";
  }
  // SQLite names neither table nor column here, so both arguments matter to PostgreSQL alone. Its
  // default constraint name is built from them: markdown_versions and pdf_id give
  // "markdown_versions_pdf_id_fkey". A constraint given a name of its own would not match.
  std::string foreignKeyFailure(const std::string& table, const std::string& column) const {
    return GetParam() == db::Engine::SQLite
               ? "FOREIGN KEY constraint failed"
               : "insert or update on table \"" + table + "\" violates foreign key constraint \"" + table + "_" +
                     column + "_fkey\"";
  }

  // Members are destroyed in reverse order: the fixture lets go of the store first, then of the
  // temporary PostgreSQL, then of the directory. Reordering them could take the server or the
  // files away from under open connections.
  testutil::TempDir dir;
  std::unique_ptr<testutil::TempPostgres> pg;
  std::shared_ptr<db::DB> d;
};

// The last argument names each instance after its engine, so a report shows "/SQLite" or
// "/Postgres" where gtest would otherwise put an index.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(db::Engine::SQLite, db::Engine::Postgres),
                         [](const auto& info) { return info.param == db::Engine::SQLite ? "SQLite" : "Postgres"; });

// Tests of the embedded engine's own file and settings.
class DBTest : public StoreTest {
 protected:
  // Replaces the parent's SetUp completely because tests declared with TEST_F have no parameter,
  // and GetParam aborts without one. For the same reason these tests cannot use uniqueFailure or
  // foreignKeyFailure, which both call it.
  void SetUp() override {
    d = open(dir.path() / "velmar.db");
    ASSERT_NE(d, nullptr);
    seed();
  }
};

TEST_F(DBTest, SchemaIsCompleteAndASecondInitChangesNothing) {
  // The whole sorted list is compared, so a table added to the schema has to be added here. SQLite
  // makes sqlite_sequence by itself for AUTOINCREMENT, so it is left out.
  EXPECT_EQ(rows(*d, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY 1"),
            (std::vector<std::string>{"box_edits", "field_group_members", "field_groups", "form_fields", "jobs",
                                      "login_failures", "markdown_versions", "org_domains", "orgs", "pdfs",
                                      "prompt_overrides", "prompt_versions", "schema_version", "sessions", "user_orgs",
                                      "users"}));
  // Indexes that SQLite creates on its own for UNIQUE and PRIMARY KEY constraints have no SQL
  // text, and the IS NOT NULL test drops them. The names come in the order of their catalogue
  // entries, not alphabetically, so a new index must be listed at the position where it is
  // created.
  EXPECT_EQ(rows(*d, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{
                "idx_pdfs_org_md5", "idx_pdfs_md5", "idx_form_fields_pdf_id", "idx_form_fields_group_id",
                "idx_org_domains_domain", "idx_sessions_user_id", "idx_user_orgs_user_id", "idx_user_orgs_org_id",
                "idx_field_groups_pdf_id", "idx_field_group_members_group_id", "idx_prompt_overrides_org_type",
                "idx_prompt_overrides_pdf_type", "idx_markdown_versions_pdf_id", "idx_prompt_versions_override_id",
                "idx_pdfs_org_status_created", "idx_jobs_lease", "idx_pdfs_added_by"}));
  EXPECT_EQ(rows(*d, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // Comparing the stored SQL as well as the names would reveal a second init that rebuilt a table
  // in another form. The first store stays open meanwhile, so the second one starts on a database
  // already in use, and the user count shows that its rows were kept.
  auto before = rows(*d, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  auto again = open(dir.path() / "velmar.db");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(rows(*again, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(rows(*again, "SELECT COUNT(*) FROM users"), std::vector<std::string>{"2"});
}

// Overrides saved before the column existed have to stay in force, so the upgrade gives them
// is_active = 1. The expected "1|1" is id 1 followed by that flag, and reading the row through the
// data layer confirms that it maps to true.
TEST(DBInit, OlderPromptOverridesTableGainsIsActive) {
  testutil::TempDir dir;
  auto file = dir.path() / "old.db";
  {
    // Raw calls are needed because InitDB would lay down the current schema. The handle is closed
    // before the store opens the file, so the upgrade finds committed data and no other connection
    // holding a lock.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE prompt_overrides (id INTEGER PRIMARY KEY AUTOINCREMENT, org_id INTEGER, "
                           "pdf_id INTEGER, prompt_type TEXT NOT NULL, prompt_content TEXT NOT NULL, "
                           "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT "
                           "CURRENT_TIMESTAMP);"
                           "INSERT INTO prompt_overrides (org_id, prompt_type, prompt_content) VALUES (1, 'f', 'x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto d = open(file);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(rows(*d, "SELECT id, is_active FROM prompt_overrides"), std::vector<std::string>{"1|1"});
  auto o = db::GetPromptOverrideByID(*d, 1);
  // Lookups answer in two layers: the outer value says that the query ran, the inner one that a
  // row was found. Both have to be checked before the row is read.
  ASSERT_TRUE(o.has_value() && o->has_value());
  EXPECT_TRUE((*o)->IsActive);
}

// The old table keeps tokens as they were issued, in a column the upgrade replaces with
// token_hash. Existing sessions have to survive the change, and the expiry in 2999 keeps them
// valid whenever the test runs.
TEST(DBInit, ClearSessionTokensBecomeDigests) {
  testutil::TempDir dir;
  auto file = dir.path() / "old.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE, "
                           "password_hash TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                           "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, "
                           "token TEXT NOT NULL UNIQUE, expires_at DATETIME NOT NULL, FOREIGN KEY (user_id) "
                           "REFERENCES users(id) ON DELETE CASCADE);"
                           "CREATE INDEX idx_sessions_token ON sessions(token);"
                           "INSERT INTO users (id, username, password_hash) VALUES (1, 'ann', 'h');"
                           "INSERT INTO sessions (user_id, token, expires_at) VALUES (1, 'clear-one', "
                           "'2999-01-01 00:00:00'), (1, 'clear-two', '2999-01-01 00:00:00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto d = open(file);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(rows(*d, "SELECT token_hash FROM sessions ORDER BY id"),
            (std::vector<std::string>{db::SessionDigest("clear-one"), db::SessionDigest("clear-two")}));
  // The caller still presents the token itself, and the lookup compares digests, so a user who was
  // signed in before the upgrade stays signed in.
  auto s = db::GetSessionByToken(*d, "clear-two");
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->UserID, 1);
  EXPECT_EQ(rows(*d, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_sessions_token'"),
            std::vector<std::string>{"0"});
  // A second start finds nothing to migrate.
  d.reset();
  auto again = open(file);
  ASSERT_NE(again, nullptr);
  // A digest looks like any other string, so a migration that ran twice would digest the digests
  // and no token would match again. An unchanged first row shows that the second start left them
  // alone.
  EXPECT_EQ(rows(*again, "SELECT token_hash FROM sessions ORDER BY id").front(), db::SessionDigest("clear-one"));
}

// The old layout makes md5_hash unique across the whole table, the new one only within an
// organisation. SQLite's ALTER TABLE cannot drop such a constraint, so the table has to be
// replaced, which is why the test follows the values, the ids, the child rows and the foreign-key
// setting across the change.
TEST(DBInit, OlderDocumentsTableMovesToOneRecordPerOrganisation) {
  testutil::TempDir dir;
  auto file = dir.path() / "old.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    // Ids 7 and 9 leave a gap and the second document has no organisation, so a copy that
    // renumbered the rows or dropped those without an owner would show. Between them the two rows
    // also hold both NULL and real values in the optional columns.
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "CREATE TABLE orgs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, created_at "
                     "DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                     "CREATE TABLE pdfs (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, md5_hash TEXT "
                     "NOT NULL UNIQUE, org_id INTEGER, status TEXT NOT NULL DEFAULT 'pending', error TEXT, "
                     "custom_markdown TEXT, llm_status TEXT DEFAULT 'pending', llm_error TEXT, created_at DATETIME "
                     "DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (org_id) REFERENCES orgs(id));"
                     "CREATE TABLE markdown_versions (id INTEGER PRIMARY KEY AUTOINCREMENT, pdf_id INTEGER NOT "
                     "NULL, markdown TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY "
                     "(pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE);"
                     "INSERT INTO orgs (id, name) VALUES (1, 'A'), (2, 'B');"
                     "INSERT INTO pdfs (id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, "
                     "llm_error, created_at) VALUES (7, 'http://a/x.pdf', 'aa', 1, 'completed', NULL, '# mine', "
                     "'failed', 'cut', '2025-03-01 09:30:00'), (9, 'http://a/y.pdf', 'bb', NULL, 'failed', "
                     "'bad', NULL, 'pending', NULL, '2025-03-02 10:00:00');"
                     "INSERT INTO markdown_versions (pdf_id, markdown) VALUES (7, '# mine');",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  // The last column, processing_attempts, does not exist in the old table. The 0 that ends both
  // expected rows is what the upgrade gives to documents it carries over.
  const std::string everything =
      "SELECT id, url, md5_hash, ifnull(org_id, 'NULL'), status, ifnull(error, 'NULL'), ifnull(custom_markdown, "
      "'NULL'), llm_status, ifnull(llm_error, 'NULL'), created_at, processing_attempts FROM pdfs ORDER BY id";
  auto d = open(file);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(rows(*d, everything),
            (std::vector<std::string>{"7|http://a/x.pdf|aa|1|completed|NULL|# mine|failed|cut|2025-03-01 09:30:00|0",
                                      "9|http://a/y.pdf|bb|NULL|failed|bad|NULL|pending|NULL|2025-03-02 10:00:00|0"}));
  // With foreign keys enforced, SQLite deletes a table's rows before dropping it, and that would
  // cascade into markdown_versions. The version still being there shows that the move avoided
  // this.
  EXPECT_EQ(rows(*d, "SELECT pdf_id, markdown FROM markdown_versions"), std::vector<std::string>{"7|# mine"});
  EXPECT_TRUE(rows(*d, "PRAGMA foreign_key_check").empty());
  // A move of this kind needs enforcement out of the way, and the setting outlasts the transaction
  // that needed it, so it must read 1 again on the connections handed out afterwards.
  EXPECT_EQ(rows(*d, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  // The same bytes now make a record of their own for another organisation;
  // new ids follow the old ones.
  auto b = db::CreatePDF(*d, "http://b/x.pdf", "aa", 2);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->ID, 10);
  // Deleting a document still reaches the rows that refer to it.
  run(*d, "DELETE FROM pdfs WHERE id = 7");
  // The cascade works only if the child's foreign key names the present pdfs table. Renaming a
  // table in SQLite can rewrite references in other tables, which could leave the key pointing at
  // a table that is gone.
  EXPECT_TRUE(rows(*d, "SELECT id FROM markdown_versions").empty());
  // A second start finds nothing to move.
  auto before = rows(*d, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  auto again = open(file);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(rows(*again, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
}

// SQLite creates a missing file but not a missing directory, so this path cannot be opened. The
// error consists of the step that met the failure, which is the foreign-key setting, and SQLite's
// own text after it.
TEST(DBInit, UnopenableFileFailsAtForeignKeys) {
  testutil::TempDir dir;
  auto r = db::InitDB((dir.path() / "missing" / "x.db").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "enabling foreign keys: unable to open database file");
}

// In SQLite, foreign-key enforcement belongs to the connection and not to the file, so setting it
// once on the first connection would leave the others without it. Eight connections are held at
// the same time and each is tested by reading the setting and by an insert that has to be refused.
TEST_F(DBTest, EveryPooledConnectionEnforcesForeignKeys) {
  constexpr int kThreads = 8;
  std::barrier sync(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on while the threads run. Each thread
    // writes to its own element of seen, so no lock is needed, and the results are judged after
    // the joins.
    threads.emplace_back([&, i] {
      auto c = d->Acquire();
      // Every thread holds its lease until all have one: eight distinct connections.
      sync.arrive_and_wait();
      // Checked only after the barrier: a thread that left before arriving would keep the other
      // seven waiting for ever. Its entry in seen stays empty, which fails the comparison with "1"
      // below.
      if (!c) return;
      (void)c->get()->Run("PRAGMA foreign_keys", {}, [&](const db::RowView& row) {
        seen[i] = std::string(row.Text(0));
        return false;
      });
      // Document 999 does not exist, so the insert must break the foreign key. If it succeeds or
      // fails for another reason, the text added to seen turns "1" into something the final check
      // rejects.
      auto insert = c->get()->Script("INSERT INTO markdown_versions (pdf_id, markdown) VALUES (999, 'x')");
      if (insert || insert.error().Message() != "FOREIGN KEY constraint failed") seen[i] += " insert not refused";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], "1") << "connection " << i;
  // Counted after the threads have ended and given their leases back, so this also shows that the
  // pool keeps idle connections open.
  EXPECT_GE(d->OpenConnections(), kThreads);
}

// The pool is built directly, with a limit of 2 and no schema. While a and b are both held, the
// waiter's Acquire has to block; moving the lease out of a and destroying it lets the waiter
// through. A pool that opened a third connection instead would report 3 at the end.
TEST(DBPool, NeverOpensMoreThanItsLimit) {
  testutil::TempDir dir;
  db::DB pool(db::Engine::SQLite, db::SQLiteOpener((dir.path() / "p.db").string()), 2);
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  ASSERT_TRUE(a && b);
  std::thread waiter([&] {
    auto c = pool.Acquire();  // waits for a lease to come back
    EXPECT_TRUE(c.has_value());
  });
  { auto released = std::move(*a); }
  waiter.join();
  EXPECT_EQ(pool.OpenConnections(), 2);
  // The lease in b is still out when the pool closes. From then on Acquire has to return an error
  // at once, since waiting for a lease that cannot be granted would hang the caller.
  pool.Close();
  EXPECT_FALSE(pool.Acquire().has_value());
}

TEST(DBRead, NullsInDocumentRows) {
  testutil::TempDir dir;
  auto file = dir.path() / "loose.db";
  {
    // A pdfs table without NOT NULL, as an outside edit could leave behind.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE pdfs (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT, md5_hash TEXT, "
                           "org_id INTEGER, status TEXT, error TEXT, custom_markdown TEXT, llm_status TEXT, "
                           "llm_error TEXT, created_at DATETIME)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto d = open(file);
  ASSERT_NE(d, nullptr);

  // Says whether a NULL in the named column makes reading the document fail. Columns a document
  // cannot do without give an error instead of a made-up value; the optional ones are read as
  // absent, or as an empty string in the case of error.
  struct Case {
    const char* column;
    bool fails;
  };
  const Case cases[] = {{"url", true},        {"md5_hash", true},         {"status", true},
                        {"llm_status", true}, {"created_at", true},       {"org_id", false},
                        {"error", false},     {"custom_markdown", false}, {"llm_error", false}};
  int id = 0;
  // Each case gets a row of its own, filled completely and then emptied in one column: the first
  // is id 1 with hash "h1" and no url. A failure can thus come from that column alone.
  for (const auto& c : cases) {
    ++id;
    std::string hash = fmt::format("h{}", id);
    run(*d, fmt::format("INSERT INTO pdfs (id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, "
                        "llm_error, created_at) VALUES ({}, 'u', '{}', 1, 'completed', 'e', 'm', 'pending', 'le', "
                        "'2025-03-01 09:30:00')",
                        id, hash));
    run(*d, fmt::format("UPDATE pdfs SET {} = NULL WHERE id = {}", c.column, id));

    auto byID = db::GetPDF(*d, id);
    auto byHash = db::GetPDFByMD5(*d, hash);
    if (c.fails) {
      ASSERT_FALSE(byID.has_value()) << c.column;
      EXPECT_TRUE(byID.error().Message().starts_with("querying pdf: sql: Scan error")) << byID.error().Message();
      // A row whose md5_hash is NULL cannot be found by hash, because in SQL a comparison with
      // NULL is not true. That lookup has no row to fail on, so nothing is asserted about it.
      if (std::string(c.column) != "md5_hash") {
        ASSERT_FALSE(byHash.has_value()) << c.column;
        EXPECT_TRUE(byHash.error().Message().starts_with("querying pdf by md5: ")) << byHash.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(byID.has_value()) << c.column << ": " << byID.error().Message();
    ASSERT_TRUE(byHash.has_value() && byHash->has_value()) << c.column;
    const models::PDF& p = *byID;
    const std::string col = c.column;
    // The columns left filled must keep their planted values, which would show a reader that mixed
    // up the order of its columns.
    EXPECT_EQ(p.OrgID, col == "org_id" ? std::nullopt : std::optional<int64_t>(1));
    EXPECT_EQ(p.Error, col == "error" ? "" : "e");
    EXPECT_EQ(p.CustomMarkdown, col == "custom_markdown" ? std::nullopt : std::optional<std::string>("m"));
    EXPECT_EQ(p.LLMError, col == "llm_error" ? std::nullopt : std::optional<std::string>("le"));
  }
}

TEST_P(StoreTest, DocumentsRoundTrip) {
  auto created = db::CreatePDF(*d, "https://forms.example.org/a.pdf", "aa", 1);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->Status, "pending");
  EXPECT_EQ(created->LLMStatus, "pending");
  EXPECT_EQ(created->OrgID, 1);
  EXPECT_FALSE(created->CreatedAt.IsZero());

  // Only the URL differs here. Uniqueness rests on organisation and hash together, so the same
  // bytes are refused within organisation 1 even from another address, while organisation 2 may
  // store them below.
  auto dup = db::CreatePDF(*d, "https://elsewhere/b.pdf", "aa", 1);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(),
            "creating pdf record: " + uniqueFailure("pdfs.org_id, pdfs.md5_hash", "idx_pdfs_org_md5"));
  // Another organisation's record of the same bytes is its own.
  auto other = db::CreatePDF(*d, "https://acme.example/a.pdf", "aa", 2);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_NE(other->ID, created->ID);
  auto mine = db::GetOrgPDFByMD5(*d, 1, "aa");
  auto theirs = db::GetOrgPDFByMD5(*d, 2, "aa");
  ASSERT_TRUE(mine && *mine && theirs && *theirs);
  EXPECT_EQ((*mine)->ID, created->ID);
  EXPECT_EQ((*theirs)->ID, other->ID);
  EXPECT_EQ((*theirs)->URL, "https://acme.example/a.pdf");
  // Organisation 3 has no copy of these bytes, and the lookup must say so instead of falling back
  // on the record of another organisation.
  EXPECT_EQ(db::GetOrgPDFByMD5(*d, 3, "aa").value(), std::nullopt);

  ASSERT_TRUE(db::UpdatePDFStatus(*d, created->ID, "processing"));
  // An error is stored first and a plain status after it, so that the read below tells whether the
  // plain update touches llm_error.
  ASSERT_TRUE(db::UpdatePDFLLMStatusWithError(*d, created->ID, "failed", "no key"));
  ASSERT_TRUE(db::UpdatePDFLLMStatus(*d, created->ID, "completed"));
  ASSERT_TRUE(db::UpdatePDFStatus(*d, 999, "failed"));  // unknown id: no error

  // Two organisations now hold "aa", and this lookup takes no organisation. The values that follow
  // belong to the record created first: its status is "processing", while the other one is still
  // "pending".
  auto got = db::GetPDFByMD5(*d, "aa");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Status, "processing");
  EXPECT_EQ((*got)->LLMStatus, "completed");
  EXPECT_EQ((*got)->LLMError, "no key");  // never cleared
  EXPECT_EQ((*got)->CreatedAt, created->CreatedAt);

  int64_t second = newPDF("bb", std::nullopt);
  // At start, rows an older version left "pending" become "processing"; no other row changes.
  auto marked = db::MarkPendingProcessing(*d);
  ASSERT_TRUE(marked) << marked.error().Message();
  // The two are other and second, both as created; the first document was already moved to
  // "processing" above. Running it again finds none left and gives 0, so repeating it at each
  // start does no harm.
  EXPECT_EQ(*marked, 2);
  for (int64_t id : {created->ID, other->ID, second}) EXPECT_EQ(db::GetPDF(*d, id)->Status, "processing") << id;
  EXPECT_EQ(db::MarkPendingProcessing(*d).value(), 0);
  EXPECT_FALSE(db::GetPDF(*d, second)->OrgID.has_value());
}

// The host is compared as it stands: no change of case, no match for a subdomain or a parent
// domain. An unknown host is a successful lookup without an organisation, not an error.
TEST_P(StoreTest, DomainLookupIsExact) {
  struct Case {
    const char* host;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{"forms.example.org", 1},
                        {"Forms.Example.org", std::nullopt},
                        {"www.forms.example.org", std::nullopt},
                        {"example.org", std::nullopt}};
  for (const auto& c : cases) {
    auto org = db::ResolveOrgByDomain(*d, c.host);
    ASSERT_TRUE(org.has_value()) << c.host;
    EXPECT_EQ(*org, c.want) << c.host;
  }
}

// Absence is reported in two ways, and callers depend on which. Most lookups succeed with an empty
// value, while GetPDF, GetUser and GetPromptVersion return an error whose text is fixed here.
// Deleting a session that does not exist counts as success.
TEST_P(StoreTest, NotFoundConventions) {
  EXPECT_EQ(db::GetPDFByMD5(*d, "nope").value(), std::nullopt);
  EXPECT_EQ(db::GetPDF(*d, 42).error().Message(), "pdf not found: 42");
  EXPECT_FALSE(db::GetUserByUsername(*d, "nobody").value().has_value());
  EXPECT_EQ(db::GetUser(*d, 77).error().Message(), "user not found: 77");
  EXPECT_FALSE(db::GetSessionByToken(*d, "nope").value().has_value());
  EXPECT_FALSE(db::GetMarkdownVersion(*d, 5).value().has_value());
  EXPECT_FALSE(db::GetPromptOverrideByID(*d, 5).value().has_value());
  EXPECT_FALSE(db::GetPromptOverride(*d, 1, std::nullopt, "formatting").value().has_value());
  EXPECT_EQ(db::GetPromptVersion(*d, 5).error().Message(), "querying prompt version: sql: no rows in result set");
  EXPECT_TRUE(db::DeleteSession(*d, "nope").has_value());

  // Lists read as absent when empty, except the console's document list.
  EXPECT_FALSE(db::GetFormFields(*d, 1).value().has_value());
  EXPECT_FALSE(db::ListMarkdownVersions(*d, 1).value().has_value());
  EXPECT_FALSE(db::GetUserOrgs(*d, 2).value().has_value());
  EXPECT_FALSE(db::ListPromptOverridesForOrg(*d, 3).value().has_value());
  EXPECT_FALSE(db::ListPromptVersions(*d, 1).value().has_value());
  // Here an organisation without documents gives a list that is present and empty, so its JSON
  // text is "[]" and a client can walk it without a special case.
  auto none = db::ListOrgPDFs(*d, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(base::ToJSONText(models::ToJSON(*none)), "[]");
}

TEST_P(StoreTest, UsersOrgsAndMembership) {
  auto ann = db::GetUserByUsername(*d, "ann");
  ASSERT_TRUE(ann.has_value() && ann->has_value());
  EXPECT_EQ((*ann)->PasswordHash, "h1");
  auto byID = db::GetUser(*d, 1);
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ(byID->Username, "ann");
  // Only the lookup by name brings the password hash along; the lookup by id leaves it empty. Code
  // that has to check a password must therefore start from the username.
  EXPECT_EQ(byID->PasswordHash, "");

  auto orgs = db::GetUserOrgs(*d, 1);
  ASSERT_TRUE(orgs.has_value() && orgs->has_value());
  ASSERT_EQ((*orgs)->size(), 2u);
  EXPECT_EQ((**orgs)[0].Name, "Acme");  // byte order: capitals first
  EXPECT_EQ((**orgs)[1].Name, "beta");

  struct Case {
    int64_t user, org;
    bool want;
  };
  // Unknown users and organisations, the cases with 99, answer false just like a missing
  // membership. A caller cannot tell them apart from this result, and gets no error for them.
  for (const Case& c :
       {Case{1, 1, true}, Case{1, 3, false}, Case{2, 1, false}, Case{99, 1, false}, Case{1, 99, false}}) {
    auto in = db::IsUserInOrg(*d, c.user, c.org);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(*in, c.want) << c.user << " in " << c.org;
  }
}

// Text without a zone is taken as UTC, an offset is kept as written, and trailing zeros of a
// fraction go, so ".250" becomes ".25". Text that is no time, or names a day that does not exist
// such as 30 February, reads as the zero time of year 1 and not as an error.
TEST_P(StoreTest, StoredTimeFormsReadBack) {
  struct Case {
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {"2025-03-01 09:30:00", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00Z"},
      {"2025-03-01 09:30:00.123456789+02:00", "2025-03-01T09:30:00.123456789+02:00"},
      {"2025-03-01 09:30:00.5-05:30", "2025-03-01T09:30:00.5-05:30"},
      {"2025-03-01 09:30:00.250", "2025-03-01T09:30:00.25Z"},
      {"2025-03-01 09:30", "2025-03-01T09:30:00Z"},
      {"2025-03-01", "2025-03-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
      {"2025-02-30 09:30:00", "0001-01-01T00:00:00Z"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string token = fmt::format("t{}", ++n);
    // Written by SQL because CreateSession would store the time in its own form. The numbered
    // tokens t1, t2 and so on keep the digests unique. Each row is found although some of the
    // times lie long ago, so the lookup itself does not filter on expiry.
    run(*d, fmt::format("INSERT INTO sessions (user_id, token_hash, expires_at) VALUES (1, '{}', '{}')",
                        db::SessionDigest(token), c.stored));
    auto s = db::GetSessionByToken(*d, token);
    ASSERT_TRUE(s.has_value() && s->has_value()) << c.stored;
    EXPECT_EQ(base::FormatRFC3339((*s)->ExpiresAt), c.want) << c.stored;
  }
}

TEST_P(StoreTest, SessionsAreStoredWithLocalExpiry) {
  auto before = std::chrono::system_clock::now();
  auto s = db::CreateSession(*d, 1, "tok", 24h);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->UserID, 1);
  auto stored = rows(*d, "SELECT expires_at FROM sessions WHERE token_hash = '" + db::SessionDigest("tok") + "'");
  ASSERT_EQ(stored.size(), 1u);
  // The returned session must equal what the stored text reads back as, so a caller sees the same
  // expiry now as after a later lookup.
  EXPECT_EQ(s->ExpiresAt, base::ParseDBTime(stored[0]));
  // The expiry is compared in whole seconds, so the bound is rounded down too. If the test starts
  // at 10:00:00.9, the stored second is at least 10:00:00 a day later, which an unrounded bound of
  // 10:00:00.9 would reject.
  EXPECT_GE(s->ExpiresAt.Seconds, std::chrono::floor<std::chrono::seconds>(before + 24h));

  auto again = db::GetSessionByToken(*d, "tok");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(base::FormatRFC3339((*again)->ExpiresAt), base::FormatRFC3339(s->ExpiresAt));

  auto clash = db::CreateSession(*d, 1, "tok", 24h);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Message(),
            "creating session: " + uniqueFailure("sessions.token_hash", "sessions_token_hash_key"));

  ASSERT_TRUE(db::DeleteSession(*d, "tok"));
  EXPECT_FALSE(db::GetSessionByToken(*d, "tok").value().has_value());
}

TEST_P(StoreTest, SessionsKeepOnlyDigestsAndEndByUserOrExpiry) {
  // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
  EXPECT_EQ(db::SessionDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(db::CreateSession(*d, 1, "ann-1", 24h));
  ASSERT_TRUE(db::CreateSession(*d, 1, "ann-2", 24h));
  ASSERT_TRUE(db::CreateSession(*d, 2, "bob-1", 24h));
  // A negative lifetime makes a session that has expired already, which spares the test a wait.
  ASSERT_TRUE(db::CreateSession(*d, 2, "bob-old", -1h));
  // Hex digests contain no "n" or "o", so neither pattern can match one by chance. A hit would
  // mean that a token was stored in clear.
  EXPECT_EQ(rows(*d, "SELECT count(*) FROM sessions WHERE token_hash LIKE '%ann%' OR token_hash LIKE '%bob%'"),
            std::vector<std::string>{"0"});

  // Of the four sessions only bob-old has expired, hence 1. Ending ann's sessions then removes 2,
  // which leaves bob-1 to go with its user and bring the count to 0.
  EXPECT_EQ(db::DeleteExpiredSessions(*d).value(), 1);
  EXPECT_FALSE(db::GetSessionByToken(*d, "bob-old").value().has_value());
  EXPECT_EQ(db::DeleteUserSessions(*d, 1).value(), 2);
  EXPECT_FALSE(db::GetSessionByToken(*d, "ann-2").value().has_value());
  EXPECT_TRUE(db::GetSessionByToken(*d, "bob-1").value().has_value());
  // Removing a user takes its sessions and memberships with it.
  ASSERT_TRUE(db::DeleteUser(*d, 2));
  EXPECT_EQ(rows(*d, "SELECT count(*) FROM sessions"), std::vector<std::string>{"0"});
}

// An edit names the version it was made on and is stored as the next one only if that version is
// still the newest. This keeps two people who edit from the same state from overwriting each other
// unnoticed.
TEST_P(StoreTest, BoxEditVersionsStackOnlyOnTheNewest) {
  int64_t id = newPDF("be");
  int64_t other = newPDF("bf");
  EXPECT_FALSE(db::LatestBoxEdits(*d, id).value().has_value());
  EXPECT_TRUE(db::ListBoxEdits(*d, id).value().empty());
  struct Step {
    int64_t pdf;
    int64_t after;
    std::optional<int64_t> want;  // the stored version; none when another edit came first
  };
  // Traced: the first edit on 0 becomes version 1; a second on 0 comes too late; one on 1 becomes
  // 2; one on 3 names a version that does not exist. The other document counts from 1 on its own.
  const Step steps[] = {{id, 0, 1}, {id, 0, std::nullopt}, {id, 1, 2}, {id, 3, std::nullopt}, {other, 0, 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("pdf {} after {}", s.pdf, s.after));
    // Doubled braces are fmt's way to write single ones. The text carries the version each edit
    // was based on, so "removed":[1] later proves that the newest row is the one from the third
    // step.
    std::string edits = fmt::format(R"({{"added":[],"removed":[{}]}})", s.after);
    auto row = db::CreateBoxEdits(*d, s.pdf, s.after, edits);
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    // A refused edit is a successful call with no row in it, so callers have to test the inner
    // value to notice the conflict; an error is kept for a query that failed.
    ASSERT_EQ(row->has_value(), s.want.has_value());
    if (!s.want) continue;
    EXPECT_EQ((*row)->Version, *s.want);
    EXPECT_EQ((*row)->PDFID, s.pdf);
    EXPECT_EQ((*row)->Edits, edits);
  }
  auto latest = db::LatestBoxEdits(*d, id).value();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->Version, 2);
  EXPECT_EQ(latest->Edits, R"({"added":[],"removed":[1]})");
  auto all = db::ListBoxEdits(*d, id).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Version, 2);
  EXPECT_EQ(all[1].Version, 1);
  // A document's edits go with it.
  run(*d, fmt::format("DELETE FROM pdfs WHERE id = {}", id));
  EXPECT_TRUE(db::ListBoxEdits(*d, id).value().empty());
}

TEST_P(StoreTest, CustomMarkdownAndVersions) {
  int64_t id = newPDF("cc");
  struct Step {
    const char* setup;  // SQL value for custom_markdown before the call
    bool wantStored;
    std::optional<std::string> wantAfter;
  };
  // Both NULL and an empty string count as empty and are filled, while text that someone wrote is
  // kept. The setup is pasted into the statement as SQL, so string values carry their own quotes.
  const Step steps[] = {{"NULL", true, "llm"}, {"''", true, "llm"}, {"'mine'", false, "mine"}};
  for (const auto& s : steps) {
    run(*d, fmt::format("UPDATE pdfs SET custom_markdown = {} WHERE id = {}", s.setup, id));
    auto stored = db::SetCustomMarkdownIfEmpty(*d, id, "llm");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, s.wantStored) << s.setup;
    EXPECT_EQ(db::GetPDF(*d, id)->CustomMarkdown, s.wantAfter) << s.setup;
  }
  EXPECT_FALSE(db::SetCustomMarkdownIfEmpty(*d, 999, "x").value());

  // Saving an empty text and clearing are stored differently, as '' and as NULL, and both must
  // read back as such, even though SetCustomMarkdownIfEmpty treats them alike.
  ASSERT_TRUE(db::UpdateCustomMarkdown(*d, id, ""));
  EXPECT_EQ(db::GetPDF(*d, id)->CustomMarkdown, std::optional<std::string>(""));
  ASSERT_TRUE(db::ClearCustomMarkdown(*d, id));
  EXPECT_EQ(db::GetPDF(*d, id)->CustomMarkdown, std::nullopt);

  auto v1 = db::CreateMarkdownVersion(*d, id, "first");
  auto v2 = db::CreateMarkdownVersion(*d, id, "second");
  ASSERT_TRUE(v1 && v2);
  // The first version is moved to an older date so that the expected order does not depend on how
  // fast the two saves followed each other.
  run(*d, fmt::format("UPDATE markdown_versions SET created_at = '2025-01-01 00:00:00' WHERE id = {}", *v1));
  auto list = db::ListMarkdownVersions(*d, id);
  ASSERT_TRUE(list.has_value() && list->has_value());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].ID, *v2);  // newest first
  // An item of the list has no "markdown" key in its JSON; the text is read by fetching the single
  // version, as below.
  EXPECT_FALSE(models::ToJSON((**list)[0]).contains("markdown"));
  auto one = db::GetMarkdownVersion(*d, *v1);
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->Markdown, "first");
  EXPECT_EQ(base::FormatRFC3339((*one)->CreatedAt), "2025-01-01T00:00:00Z");

  // Saves within one second still list newest first.
  auto v3 = db::CreateMarkdownVersion(*d, id, "third");
  ASSERT_TRUE(v3);
  // With the same time on the second and third versions only their ids can order them, higher
  // first. The first version is a month older, so the full order is third, second, first.
  run(*d,
      fmt::format("UPDATE markdown_versions SET created_at = '2025-02-02 00:00:00' WHERE id IN ({}, {})", *v2, *v3));
  auto tied = db::ListMarkdownVersions(*d, id);
  ASSERT_TRUE(tied.has_value() && tied->has_value());
  std::vector<int64_t> order;
  for (const auto& v : **tied) order.push_back(v.ID);
  EXPECT_EQ(order, (std::vector<int64_t>{*v3, *v2, *v1}));

  auto bad = db::CreateMarkdownVersion(*d, 999, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "creating markdown version: " + foreignKeyFailure("markdown_versions", "pdf_id"));
}

TEST_P(StoreTest, FormFieldsInIndexOrder) {
  int64_t id = newPDF("ff");
  // Ids and insertion order disagree with the wanted order on purpose. Sorting by field_index puts
  // the two fields with index 0 ahead of "b", and their ids 9 and 11 settle the tie, giving a1,
  // a2, b.
  run(*d, fmt::format("INSERT INTO form_fields (id, pdf_id, field_index, field_name, type, custom_label) VALUES "
                      "(10, {0}, 1, 'b', 'text', 'B'), (11, {0}, 0, 'a2', 'button', NULL), "
                      "(9, {0}, 0, 'a1', 'text', NULL)",
                      id));
  auto fields = db::GetFormFields(*d, id);
  ASSERT_TRUE(fields.has_value() && fields->has_value());
  std::vector<std::string> names;
  for (const auto& f : **fields) names.push_back(f.FieldName);
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b"}));
  EXPECT_EQ((**fields)[2].CustomLabel, "B");
  EXPECT_FALSE((**fields)[0].GroupID.has_value());
}

TEST_P(StoreTest, ListOrgPDFsOnlyCompletedNewestFirst) {
  const char* statuses[] = {"pending", "processing", "completed", "failed", "completed"};
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(newPDF(fmt::format("o{}", i)));
    ASSERT_TRUE(db::UpdatePDFStatus(*d, ids.back(), statuses[i]));
    // Dates are set by hand, one day apart from 1 to 5 March, because rows created within one
    // second could not show a sort by time. The completed ones are at positions 2 and 4, so
    // position 4 comes first.
    run(*d, fmt::format("UPDATE pdfs SET created_at = '2025-03-0{} 10:00:00' WHERE id = {}", i + 1, ids.back()));
  }
  newPDF("other-org", 2);
  auto list = db::ListOrgPDFs(*d, 1);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, ids[4]);
  EXPECT_EQ((*list)[1].ID, ids[2]);
  EXPECT_EQ((*list)[0].OrgID, 1);

  // Both completed documents now share one time, so the higher id has to decide. Without such a
  // rule the order of equal rows could change from one query to the next.
  run(*d, fmt::format("UPDATE pdfs SET created_at = '2025-04-01 10:00:00' WHERE id IN ({}, {})", ids[2], ids[4]));
  auto tied = db::ListOrgPDFs(*d, 1);
  ASSERT_TRUE(tied.has_value() && tied->size() == 2u);
  EXPECT_EQ((*tied)[0].ID, ids[4]);
}

// A search reads every document of one state, with its file's hash and the
// start of its custom Markdown, counted in characters.
TEST_P(StoreTest, SearchRowsOfOneStateWithTheirMarkdownStart) {
  const char* statuses[] = {"pending", "processing", "completed", "failed", "completed"};
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(newPDF(fmt::format("s{}", i)));
    ASSERT_TRUE(db::UpdatePDFStatus(*d, ids.back(), statuses[i]));
    run(*d, fmt::format("UPDATE pdfs SET created_at = '2025-03-0{} 10:00:00' WHERE id = {}", i + 1, ids.back()));
  }
  newPDF("other-org", 2);
  // "# Größe" is 7 characters but 9 bytes in UTF-8. With a limit of 7, a cut by bytes would end in
  // the middle of the "ß" and leave invalid text.
  ASSERT_TRUE(db::UpdateCustomMarkdown(*d, ids[4], "# Größe\n[F0]"));
  ASSERT_TRUE(db::FailPDF(*d, ids[3], "it broke"));
  struct Case {
    std::string status;
    std::vector<int64_t> want;
  };
  // The "processing" state also takes in documents still marked "pending", which is why it lists
  // positions 1 and 0. The document of organisation 2 must not appear in any of the lists.
  const Case cases[] = {
      {"completed", {ids[4], ids[2]}},
      {"processing", {ids[1], ids[0]}},
      {"failed", {ids[3]}},
      {"all", {ids[4], ids[3], ids[2], ids[1], ids[0]}},
  };
  for (const auto& c : cases) {
    auto rows = db::ListOrgPDFsForSearch(*d, 1, c.status, 7);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<int64_t> got;
    for (const auto& r : *rows) got.push_back(r.Item.PDF.ID);
    EXPECT_EQ(got, c.want) << c.status;
  }
  auto rows = db::ListOrgPDFsForSearch(*d, 1, "all", 7);
  ASSERT_TRUE(rows.has_value() && rows->size() == 5u);
  EXPECT_EQ((*rows)[0].MarkdownStart, "# Größe");
  EXPECT_EQ((*rows)[0].MD5Hash, "s4");
  EXPECT_EQ((*rows)[1].Item.Error, "it broke");
  // A document without custom Markdown gives an empty start, not an absent one.
  EXPECT_EQ((*rows)[2].MarkdownStart, "");
}

// A visitor's failed add is none of the organisation's failures: it is listed
// only under "visitors", counted there alone, and leaves that list once staff
// take it up. Whoever added a document, it is the organisation's once it completes.
TEST_P(StoreTest, VisitorsFailedAddsAreListedApart) {
  struct Doc {
    const char* name;
    const char* status;
    db::AddedBy by;
  };
  // The position in this list sets the creation day below, from 1 to 7 March, so newest first
  // means reading it from the bottom up. It covers documents of staff, of visitors and of nobody
  // known, each with a failure among them.
  const Doc docs[] = {
      {"staff-done", "completed", db::AddedBy::Staff(1)},
      {"visitor-done", "completed", db::AddedBy::PublicVisitor()},
      {"visitor-reading", "processing", db::AddedBy::PublicVisitor()},
      {"visitor-failed", "failed", db::AddedBy::PublicVisitor()},
      {"staff-failed", "failed", db::AddedBy::Staff(2)},
      {"unmarked-failed", "failed", {}},  // stored before who added documents was kept
      {"visitor-failed-2", "failed", db::AddedBy::PublicVisitor()},
  };
  std::map<std::string, int64_t> id;
  int day = 1;
  for (const Doc& doc : docs) {
    auto p =
        db::CreatePDF(*d, fmt::format("https://forms.example.org/{}.pdf", doc.name), doc.name, 1, doc.status, doc.by);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    id[doc.name] = p->ID;
    run(*d, fmt::format("UPDATE pdfs SET created_at = '2025-03-{:02d} 10:00:00' WHERE id = {}", day++, p->ID));
  }
  // A visitor's failure in another organisation, which must not reach the lists or totals of
  // organisation 1.
  ASSERT_TRUE(db::CreatePDF(*d, "https://acme.example/x.pdf", "acme", 2, "failed", db::AddedBy::PublicVisitor()));

  // The documents a visitor added and nobody in the console took up since.
  std::set<int64_t> visitors;
  // Kept apart from the store as the expected value of AddedByVisitor. The check below refers to
  // this set and does not copy it, so erasing names later changes what its second round expects.
  for (const Doc& doc : docs) {
    if (doc.by.Visitor) visitors.insert(id[doc.name]);
  }
  struct Case {
    std::string view;
    std::vector<std::string> want;  // newest first
  };
  // Each view by its page (with its count) and by a search's rows.
  auto check = [&](const Case& c) {
    std::vector<int64_t> want;
    for (const auto& name : c.want) want.push_back(id.at(name));
    auto page = db::ListOrgPDFsPage(*d, {1, c.view, "", 0, 50});
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    // The total has to agree with the filtered list. If the count left out the rule about
    // visitors' failures, a page would announce more documents than it can show.
    EXPECT_EQ(page->Total, static_cast<int64_t>(want.size())) << c.view;
    std::vector<int64_t> got;
    for (const auto& item : page->Items) {
      got.push_back(item.PDF.ID);
      EXPECT_EQ(item.AddedByVisitor, visitors.contains(item.PDF.ID)) << item.PDF.URL;
    }
    EXPECT_EQ(got, want) << c.view;
    auto rows = db::ListOrgPDFsForSearch(*d, 1, c.view, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    got.clear();
    for (const auto& r : *rows) got.push_back(r.Item.PDF.ID);
    EXPECT_EQ(got, want) << c.view << " (search)";
  };
  // The "all" view holds five of the seven: it leaves out the two failures of visitors but keeps
  // the visitors' documents that completed or are still being read.
  const Case first[] = {
      {"completed", {"visitor-done", "staff-done"}},
      {"processing", {"visitor-reading"}},
      {"failed", {"unmarked-failed", "staff-failed"}},
      {"visitors", {"visitor-failed-2", "visitor-failed"}},
      {"all", {"unmarked-failed", "staff-failed", "visitor-reading", "visitor-done", "staff-done"}},
  };
  for (const auto& c : first) check(c);

  const std::string noFields = "extract fields failed: no form fields found on its pages";
  // Read again when a visitor adds it again: still the visitor's when it fails.
  ASSERT_TRUE(db::RetryFailedPDF(*d, id["visitor-failed-2"]).value_or(false));
  // The retry just above passes no user, so it leaves the record of who added the document as it
  // was; the next one passes user 1 and thereby hands the document over. In both, value_or(false)
  // treats a failed query and a retry that did not happen alike.
  ASSERT_TRUE(db::FailPDF(*d, id["visitor-failed-2"], noFields));
  // Retried by ann, it is hers; failing again, it is one of the organisation's failures.
  ASSERT_TRUE(db::RetryFailedPDF(*d, id["visitor-failed"], 1).value_or(false));
  EXPECT_EQ(db::GetPDF(*d, id["visitor-failed"])->Status, "processing");
  ASSERT_TRUE(db::FailPDF(*d, id["visitor-failed"], noFields));
  // Added by staff when it exists already: theirs too.
  ASSERT_TRUE(db::ClaimPDF(*d, id["visitor-done"], 1));
  for (const char* name : {"visitor-failed", "visitor-done"}) visitors.erase(id[name]);
  // A removed user's documents stay the organisation's.
  ASSERT_TRUE(db::DeleteUser(*d, 2));
  // User 2 is gone, so staff-failed ends with neither a user nor the visitor mark, just like the
  // unmarked one. A missing user must not be read as a visitor, or these failures would leave the
  // organisation's list.
  const std::pair<std::string, db::AddedBy> who[] = {
      {"visitor-failed", db::AddedBy::Staff(1)},
      {"visitor-done", db::AddedBy::Staff(1)},
      {"visitor-failed-2", db::AddedBy::PublicVisitor()},
      {"staff-failed", {}},
      {"unmarked-failed", {}},
  };
  for (const auto& [name, want] : who) {
    auto by = db::GetPDFAddedBy(*d, id[name]);
    ASSERT_TRUE(by.has_value()) << by.error().Message();
    EXPECT_EQ(by->UserID, want.UserID) << name;
    EXPECT_EQ(by->Visitor, want.Visitor) << name;
  }
  // A retry does not renew the creation date, so visitor-failed, of 4 March, joins the failures
  // behind the documents of 6 and 5 March instead of at the top.
  const Case after[] = {
      {"failed", {"unmarked-failed", "staff-failed", "visitor-failed"}},
      {"visitors", {"visitor-failed-2"}},
      {"all", {"unmarked-failed", "staff-failed", "visitor-failed", "visitor-reading", "visitor-done", "staff-done"}},
  };
  for (const auto& c : after) check(c);
  EXPECT_EQ(db::GetPDFAddedBy(*d, 999).error().Message(), "pdf not found: 999");
}

// Documents stored before who added them was kept are the organisation's own,
// so the upgrade takes none of its failures out of its lists.
TEST_P(StoreTest, DocumentsStoredBeforeTheUpgradeStayTheOrganisations) {
  // A second database, at the schema of the version before.
  std::unique_ptr<testutil::TempPostgres> olderPG;
  // Declared after its temporary PostgreSQL so that it is destroyed first. It is built from an
  // opener below instead of through Open or InitDB, which leaves the choice of schema version to
  // the test.
  std::shared_ptr<db::DB> older;
  // Given a number, the migration stops at that version; given nullopt, it runs to the newest. It
  // refers to the local store, so it may only be used within this test.
  std::function<base::Status(std::optional<int>)> migrate;
  int before = 0;
  int upgraded = 0;
  if (GetParam() == db::Engine::Postgres) {
    std::string why;
    olderPG = testutil::TempPostgres::Create(&why);
    // An ASSERT and not a skip: SetUp has already created one temporary PostgreSQL for this run,
    // so a second one is expected to work.
    ASSERT_NE(olderPG, nullptr) << why;
    older = std::make_shared<db::DB>(db::Engine::Postgres, db::PostgresOpener(olderPG->URL()));
    migrate = [&](std::optional<int> upTo) { return db::MigratePostgres(*older, upTo); };
    // The engines count their schema versions separately. The same step is number 3 in PostgreSQL
    // and number 2 in SQLite, so the stop before it is 2 and 1.
    before = 2;
    upgraded = 3;
  } else {
    older = std::make_shared<db::DB>(db::Engine::SQLite, db::SQLiteOpener((dir.path() / "older.db").string()));
    migrate = [&](std::optional<int> upTo) { return db::MigrateSQLite(*older, upTo); };
    before = 1;
    upgraded = 2;
  }
  auto st = migrate(before);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(rows(*older, "SELECT max(version) FROM schema_version"), std::vector<std::string>{std::to_string(before)});
  run(*older,
      "INSERT INTO orgs (id, name) VALUES (1, 'beta');"
      "INSERT INTO pdfs (url, md5_hash, org_id, status, error, created_at) VALUES "
      "('https://forms.example.org/done.pdf', 'done', 1, 'completed', NULL, '2025-03-01 10:00:00'), "
      "('https://forms.example.org/broken.pdf', 'broken', 1, 'failed', 'extract fields failed: no form fields found "
      "on its pages', '2025-03-02 10:00:00'), "
      "('https://forms.example.org/reading.pdf', 'reading', 1, 'processing', NULL, '2025-03-03 10:00:00')");
  st = migrate(std::nullopt);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Looks the step up by its number instead of asking for the highest version, so steps added
  // later do not break the check.
  EXPECT_EQ(rows(*older, fmt::format("SELECT name FROM schema_version WHERE version = {}", upgraded)),
            std::vector<std::string>{"who added each document"});

  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"completed", {"done"}},
      {"processing", {"reading"}},
      {"failed", {"broken"}},
      {"visitors", {}},
      {"all", {"reading", "broken", "done"}},
  };
  for (const auto& [view, want] : cases) {
    auto page = db::ListOrgPDFsPage(*older, {1, view, "", 0, 50});
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->Total, static_cast<int64_t>(want.size())) << view;
    std::vector<std::string> got;
    for (const auto& item : page->Items) {
      got.push_back(db::GetPDF(*older, item.PDF.ID)->MD5Hash);
      EXPECT_FALSE(item.AddedByVisitor);
    }
    EXPECT_EQ(got, want) << view;
  }
  auto broken = db::GetOrgPDFByMD5(*older, 1, "broken");
  ASSERT_TRUE(broken && *broken);
  auto by = db::GetPDFAddedBy(*older, (*broken)->ID);
  ASSERT_TRUE(by.has_value()) << by.error().Message();
  // Neither a user nor the visitor mark is filled in by the upgrade, and a failure in that state
  // belongs under "failed" and not under "visitors".
  EXPECT_EQ(by->UserID, std::nullopt);
  EXPECT_FALSE(by->Visitor);
  // A second start changes nothing.
  st = migrate(std::nullopt);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(db::ListOrgPDFsPage(*older, {1, "failed", "", 0, 50})->Total, 1);
}

TEST_P(StoreTest, SavePromptOverrideUpserts) {
  int64_t pdf = newPDF("pp");
  auto first = db::SavePromptOverride(*d, 1, std::nullopt, "formatting", "one");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Switching the override off and moving its date back gives the second save something visible to
  // undo. Saving again for the same organisation, document and type keeps the id, replaces the
  // text, switches the override on and renews its date.
  ASSERT_TRUE(db::TogglePromptOverride(*d, *first, false));
  run(*d, "UPDATE prompt_overrides SET updated_at = '2020-01-01 00:00:00'");

  auto second = db::SavePromptOverride(*d, 1, std::nullopt, "formatting", "two");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  auto o = db::GetPromptOverrideByID(*d, *first);
  ASSERT_TRUE(o.has_value() && o->has_value());
  EXPECT_EQ((*o)->PromptContent, "two");
  EXPECT_TRUE((*o)->IsActive);
  EXPECT_GT((*o)->UpdatedAt, base::ParseDBTime("2020-01-01 00:00:00"));
  EXPECT_FALSE((*o)->PDFID.has_value());

  // The document is part of the key, so this makes a second row beside the organisation-wide one
  // instead of replacing it.
  auto perDoc = db::SavePromptOverride(*d, 1, pdf, "formatting", "doc");
  ASSERT_TRUE(perDoc.has_value());
  EXPECT_NE(*perDoc, *first);
  auto list = db::ListPromptOverridesForOrg(*d, 1);
  ASSERT_TRUE(list.has_value() && list->has_value());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].ID, *first);  // organisation-wide first within its type
  EXPECT_EQ((**list)[1].PDFID, pdf);

  auto v1 = db::CreatePromptVersion(*d, *first, "one");
  auto v2 = db::CreatePromptVersion(*d, *first, "two");
  ASSERT_TRUE(v1 && v2);
  run(*d, fmt::format("UPDATE prompt_versions SET created_at = '2020-01-01 00:00:00' WHERE id = {}", *v1));
  auto versions = db::ListPromptVersions(*d, *first);
  ASSERT_TRUE(versions.has_value() && versions->has_value());
  ASSERT_EQ((*versions)->size(), 2u);
  EXPECT_EQ((**versions)[0].ID, *v2);
  // The list leaves the content empty; only reading a single version brings its text.
  for (const auto& v : **versions) EXPECT_EQ(v.Content, "");
  EXPECT_EQ(db::GetPromptVersion(*d, *v1)->Content, "one");

  ASSERT_TRUE(db::DeletePromptOverride(*d, *first));
  EXPECT_FALSE(db::GetPromptOverrideByID(*d, *first).value().has_value());
  // The versions go with their override, so none is left pointing at an id that no longer exists.
  EXPECT_EQ(rows(*d, "SELECT COUNT(*) FROM prompt_versions"), std::vector<std::string>{"0"});
}

// Eight threads save the same key at once. The key has no document, and SQL's unique indexes by
// default treat NULLs as different from each other, which makes this the case where a race could
// leave several rows.
TEST_P(StoreTest, ConcurrentSavesOfOneKeyLeaveOneRow) {
  constexpr int kThreads = 8;
  std::barrier sync(kThreads);
  std::vector<int64_t> ids(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      auto r = db::SavePromptOverride(*d, 2, std::nullopt, "formatting", fmt::format("text {}", i));
      if (r) ids[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  // Entries start at -1 and keep it if a save fails. One distinct id that is not -1 therefore
  // means that all eight saves succeeded and reached the same row.
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_NE(ids[0], -1);
  EXPECT_EQ(rows(*d, "SELECT COUNT(*) FROM prompt_overrides WHERE org_id = 2"), std::vector<std::string>{"1"});
}

TEST_P(StoreTest, ResolvePromptPrecedence) {
  int64_t pdf = newPDF("rp");
  int64_t other = newPDF("rq");
  struct Case {
    const char* name;
    std::optional<bool> docActive;  // absent: no document override
    std::optional<bool> orgActive;  // absent: no organisation override
    std::optional<int64_t> org;
    int64_t doc;
    const char* want;
  };
  // An active override for the document wins over the organisation's; one that is switched off is
  // passed over as if absent. Without an organisation nothing applies, not even the document's own
  // override, and an override saved by organisation 1 has no effect for organisation 2. No match
  // gives an empty text, not an error.
  const Case cases[] = {
      {"both active", true, true, 1, pdf, "doc"},
      {"document off", false, true, 1, pdf, "org"},
      {"both off", false, false, 1, pdf, ""},
      {"only document", true, std::nullopt, 1, pdf, "doc"},
      {"no overrides", std::nullopt, std::nullopt, 1, pdf, ""},
      {"no organisation", true, true, std::nullopt, pdf, ""},
      {"other document", true, true, 1, other, "org"},
      {"document override of another org", true, std::nullopt, 2, pdf, ""},
  };
  for (const auto& c : cases) {
    // Overrides are keyed by organisation, document and type, so a row left from the case before
    // would be found again and decide this one.
    run(*d, "DELETE FROM prompt_overrides");
    if (c.docActive) {
      auto id = db::SavePromptOverride(*d, 1, pdf, "formatting", "doc");
      // A save leaves the override switched on, so the wanted state is set in a second step.
      ASSERT_TRUE(id && db::TogglePromptOverride(*d, *id, *c.docActive));
    }
    if (c.orgActive) {
      auto id = db::SavePromptOverride(*d, 1, std::nullopt, "formatting", "org");
      ASSERT_TRUE(id && db::TogglePromptOverride(*d, *id, *c.orgActive));
    }
    auto got = db::ResolvePrompt(*d, c.doc, c.org, "formatting");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
