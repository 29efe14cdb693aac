// The embedded engine: SQLite connections, the SQLite schema and the
// upgrades of databases that older versions wrote.
#include <sqlite3.h>

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/db.h"
#include "db/migrations.h"
#include "db/statement.h"

namespace db {

namespace {

// Locks held too long, a full disk, memory or I/O failing are outages that pass; any other refusal
// is the statement's own.
base::Error sqliteError(sqlite3* conn) {
  if (conn == nullptr) return base::Error("out of memory", base::ErrorKind::Unavailable);
  switch (sqlite3_errcode(conn)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return base::Error(sqlite3_errmsg(conn), base::ErrorKind::Unavailable);
    default:
      return base::Error(sqlite3_errmsg(conn));
  }
}

class SQLiteRow : public RowView {
 public:
  explicit SQLiteRow(sqlite3_stmt* s) : s_(s) {}
  bool IsNull(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string_view Text(int col) const override {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
  }
  std::optional<int64_t> Integer(int col) const override {
    if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s_, col);
  }
  std::optional<double> Real(int col) const override {
    if (sqlite3_column_type(s_, col) != SQLITE_FLOAT) return std::nullopt;
    return sqlite3_column_double(s_, col);
  }
  std::string Name(int col) const override {
    const char* name = sqlite3_column_name(s_, col);
    return name ? name : "";
  }

 private:
  sqlite3_stmt* s_;
};

constexpr std::string_view kPDFsTable = "pdfs";
constexpr std::string_view kFormFieldsTable = "form_fields";

class SQLiteConnection : public Connection {
 public:
  SQLiteConnection(DB& pool, sqlite3* conn) : pool_(pool), conn_(conn) {
    sqlite3_update_hook(conn_, &SQLiteConnection::onRowWritten, this);
  }
  ~SQLiteConnection() override { sqlite3_close_v2(conn_); }

  Engine Kind() const override { return Engine::SQLite; }

  base::Result<int64_t> Run(const SQL& sql, const std::vector<Param>& params, const RowFn& onRow) override {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.sqlite.data(), static_cast<int>(sql.sqlite.size()), &raw, nullptr) != SQLITE_OK) {
      base::Error err = sqliteError(conn_);
      sqlite3_finalize(raw);
      return std::unexpected(err);
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    int index = 1;
    for (const Param& p : params) {
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              return sqlite3_bind_null(raw, index);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(raw, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text64(raw, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
              return sqlite3_bind_blob64(raw, index, v.Bytes.data(), v.Bytes.size(), SQLITE_TRANSIENT);
            }
          },
          p);
      if (rc != SQLITE_OK) return std::unexpected(sqliteError(conn_));
      ++index;
    }
    bool reading = static_cast<bool>(onRow);
    bool readOnly = sqlite3_stmt_readonly(raw) != 0;
    for (;;) {
      int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(sqliteError(conn_));
      if (reading) reading = onRow(SQLiteRow(raw));
      // A query stops at the rows it wants; a write runs to its end.
      if (!reading && readOnly) break;
    }
    return readOnly ? 0 : sqlite3_changes64(conn_);
  }

  base::Status Script(std::string_view sql) override {
    std::string text(sql);
    if (sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(sqliteError(conn_));
    }
    return base::Ok();
  }

  base::Status BeginWrite(std::string_view) override { return Script("BEGIN IMMEDIATE"); }

  bool InTransaction() override { return sqlite3_get_autocommit(conn_) == 0; }

  void Released() override {
    if (InTransaction()) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The rows written while leased move again now that their statements are committed.
    for (int64_t id : written_) pool_.NoteDocumentWritten(id);
    written_.clear();
  }

 private:
  // SQLite's update hook: a row of pdfs or form_fields is being written.
  static void onRowWritten(void* self, int, const char*, const char* table, long long rowid) {
    auto* c = static_cast<SQLiteConnection*>(self);
    std::string_view t(table);
    int64_t id = t == kPDFsTable ? rowid : t == kFormFieldsTable ? -1 : 0;
    if (id == 0) return;
    c->pool_.NoteDocumentWritten(id);
    c->written_.push_back(id);
  }

  DB& pool_;
  sqlite3* conn_;
  std::vector<int64_t> written_;
};

constexpr const char* kPragmaForeignKeys = "PRAGMA foreign_keys = ON";
constexpr const char* kPragmaWAL = "PRAGMA journal_mode=WAL";
constexpr const char* kWALWarningFormat = "warning: could not enable WAL mode: {}";
constexpr const char* kAddIsActive = "ALTER TABLE prompt_overrides ADD COLUMN is_active BOOLEAN NOT NULL DEFAULT 1";
// How often field extraction of a document was started; read at start-up so
// that a file that takes the process down is retried once, not at every start.
constexpr const char* kAddProcessingAttempts =
    "ALTER TABLE pdfs ADD COLUMN processing_attempts INTEGER NOT NULL DEFAULT 0";
// The console pages an organisation's documents by status, newest first.
constexpr const char* kIndexOrgDocuments =
    "CREATE INDEX IF NOT EXISTS idx_pdfs_org_status_created ON pdfs(org_id, status, created_at)";

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS orgs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS org_domains (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    org_id INTEGER NOT NULL,
    domain TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (org_id) REFERENCES orgs(id) ON DELETE CASCADE,
    UNIQUE(org_id, domain)
);

CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS user_orgs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    org_id INTEGER NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    FOREIGN KEY (org_id) REFERENCES orgs(id) ON DELETE CASCADE,
    UNIQUE(user_id, org_id)
);

CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at DATETIME NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS pdfs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    md5_hash TEXT NOT NULL,
    org_id INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    custom_markdown TEXT,
    llm_status TEXT DEFAULT 'pending',
    llm_error TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (org_id) REFERENCES orgs(id)
);

CREATE TABLE IF NOT EXISTS form_fields (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pdf_id INTEGER NOT NULL,
    field_index INTEGER NOT NULL,
    field_name TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'text',
    custom_label TEXT,
    group_id INTEGER,
    llm_suggested_type TEXT,
    FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE,
    FOREIGN KEY (group_id) REFERENCES field_groups(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS field_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pdf_id INTEGER NOT NULL,
    group_type TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS field_group_members (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id INTEGER NOT NULL,
    field_id INTEGER NOT NULL,
    FOREIGN KEY (group_id) REFERENCES field_groups(id) ON DELETE CASCADE,
    FOREIGN KEY (field_id) REFERENCES form_fields(id) ON DELETE CASCADE,
    UNIQUE(group_id, field_id)
);

CREATE TABLE IF NOT EXISTS markdown_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pdf_id INTEGER NOT NULL,
    markdown TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS prompt_overrides (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    org_id INTEGER,
    pdf_id INTEGER,
    prompt_type TEXT NOT NULL,
    prompt_content TEXT NOT NULL,
    is_active BOOLEAN NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (org_id) REFERENCES orgs(id) ON DELETE CASCADE,
    FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_pdfs_org_md5 ON pdfs(org_id, md5_hash);
CREATE INDEX IF NOT EXISTS idx_pdfs_md5 ON pdfs(md5_hash);
CREATE INDEX IF NOT EXISTS idx_form_fields_pdf_id ON form_fields(pdf_id);
CREATE INDEX IF NOT EXISTS idx_form_fields_group_id ON form_fields(group_id);
CREATE INDEX IF NOT EXISTS idx_org_domains_domain ON org_domains(domain);
CREATE INDEX IF NOT EXISTS idx_sessions_user_id ON sessions(user_id);
CREATE INDEX IF NOT EXISTS idx_user_orgs_user_id ON user_orgs(user_id);
CREATE INDEX IF NOT EXISTS idx_user_orgs_org_id ON user_orgs(org_id);
CREATE INDEX IF NOT EXISTS idx_field_groups_pdf_id ON field_groups(pdf_id);
CREATE INDEX IF NOT EXISTS idx_field_group_members_group_id ON field_group_members(group_id);
CREATE INDEX IF NOT EXISTS idx_prompt_overrides_org_type ON prompt_overrides(org_id, prompt_type);
CREATE INDEX IF NOT EXISTS idx_prompt_overrides_pdf_type ON prompt_overrides(pdf_id, prompt_type);
CREATE INDEX IF NOT EXISTS idx_markdown_versions_pdf_id ON markdown_versions(pdf_id);

CREATE TABLE IF NOT EXISTS prompt_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    prompt_override_id INTEGER NOT NULL,
    prompt_content TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (prompt_override_id) REFERENCES prompt_overrides(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_prompt_versions_override_id ON prompt_versions(prompt_override_id);
)SQL";

// A document record belongs to one organisation: older databases made the
// content hash unique across all of them. The table is rebuilt without that
// constraint (SQLite cannot drop one), keeping every row and id, so the rows
// that refer to documents stay valid; one transaction, so it happens whole or
// not at all.
constexpr const char* kPDFsTableSQL = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'pdfs'";
constexpr std::string_view kGlobalHashConstraint = "md5_hash TEXT NOT NULL UNIQUE";
constexpr const char* kPerOrgMigration = R"SQL(
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;
CREATE TABLE pdfs_per_org (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    md5_hash TEXT NOT NULL,
    org_id INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    custom_markdown TEXT,
    llm_status TEXT DEFAULT 'pending',
    llm_error TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    processing_attempts INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (org_id) REFERENCES orgs(id)
);
INSERT INTO pdfs_per_org (id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, llm_error,
                          created_at, processing_attempts)
    SELECT id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, llm_error, created_at,
           processing_attempts FROM pdfs;
DROP TABLE pdfs;
ALTER TABLE pdfs_per_org RENAME TO pdfs;
CREATE UNIQUE INDEX idx_pdfs_org_md5 ON pdfs(org_id, md5_hash);
CREATE INDEX idx_pdfs_md5 ON pdfs(md5_hash);
COMMIT;
PRAGMA foreign_keys = ON;
)SQL";
// Older databases kept session tokens in clear in sessions.token. In one
// transaction the column is renamed to token_hash and each token replaced by
// its digest, so signed-in users stay signed in and no clear token remains.
base::Status migrateSessionTokens(Connection& c) {
  auto hasToken = queryRowOn<int64_t>(c, "SELECT count(*) FROM pragma_table_info('sessions') WHERE name = 'token'",
                                      [](Scanner& sc, int64_t& n) { sc(n); });
  if (!hasToken) return std::unexpected(hasToken.error());
  if (!*hasToken || **hasToken == 0) return base::Ok();
  if (auto st = c.BeginWrite("sessions"); !st) return st;
  // Handing the connection back rolls back whatever is left open on failure.
  using Row = std::pair<int64_t, std::string>;
  auto rows = queryListOn<Row>(c, "reading sessions", "reading sessions", "SELECT id, token FROM sessions",
                               [](Scanner& sc, Row& r) { sc(r.first)(r.second); });
  if (!rows) return std::unexpected(rows.error());
  if (auto r = execOn(c, "ALTER TABLE sessions RENAME COLUMN token TO token_hash"); !r) return statusOf(r);
  // The UNIQUE constraint indexes the column already.
  if (auto r = execOn(c, "DROP INDEX IF EXISTS idx_sessions_token"); !r) return statusOf(r);
  for (const auto& [id, token] : *rows) {
    if (auto r = execOn(c, "UPDATE sessions SET token_hash = ? WHERE id = ?", SessionDigest(token), id); !r) {
      return statusOf(r);
    }
  }
  return c.Script("COMMIT");
}

// Adds a column with an ALTER TABLE statement. A database that has it already refuses the
// statement, which is what makes it safe to run at every start; any other refusal is logged.
void addColumnOnce(Connection& c, const char* sql) {
  static constexpr std::string_view kDuplicateColumn = "duplicate column name";
  if (auto st = c.Script(sql); !st && st.error().Message().find(kDuplicateColumn) == std::string::npos) {
    base::Logf("Error adding a column ({}): {}", sql, st.error());
  }
}

base::Status migratePerOrgDocuments(Connection& c) {
  auto table = queryRowOn<std::string>(c, kPDFsTableSQL, [](Scanner& sc, std::string& t) { sc(t); });
  if (!table) return std::unexpected(table.error());
  if (!*table || (*table)->find(kGlobalHashConstraint) == std::string::npos) return base::Ok();
  base::LogLine("Moving documents to one record per organisation");
  if (auto st = c.Script(kPerOrgMigration); !st) {
    (void)c.Script("ROLLBACK");
    (void)c.Script(kPragmaForeignKeys);
    return st;
  }
  return base::Ok();
}

// Work a replica has claimed, under a lease it renews while the work runs.
constexpr const char* kJobsTable = R"SQL(
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    pdf_id INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    lease_owner TEXT,
    lease_until INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE,
    UNIQUE(kind, pdf_id)
);
CREATE INDEX IF NOT EXISTS idx_jobs_lease ON jobs(lease_until);
CREATE TABLE IF NOT EXISTS login_failures (
    key TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_ms INTEGER NOT NULL
);
)SQL";

// The steps that bring a database written by an older version up to date,
// each safe to run again; the numbered migrations follow them.
base::Status upgradeOlderDatabase(Connection& c) {
  if (auto st = c.Script(kPragmaWAL); !st) base::Logf(kWALWarningFormat, st.error());
  if (auto st = c.Script(kPragmaForeignKeys); !st) return base::Wrap("enabling foreign keys", st.error());
  // Before the schema script, whose indexes name the current columns.
  if (auto st = migrateSessionTokens(c); !st) return base::Wrap("storing session tokens as digests", st.error());
  if (auto st = c.Script(kSchema); !st) return base::Wrap("creating schema", st.error());
  // Older databases lack is_active.
  addColumnOnce(c, kAddIsActive);
  // Added to every database, new or older, once.
  addColumnOnce(c, kAddProcessingAttempts);
  if (auto st = migratePerOrgDocuments(c); !st) {
    return base::Wrap("moving documents to one record per organisation", st.error());
  }
  if (auto st = c.Script(kIndexOrgDocuments); !st) return base::Wrap("creating schema", st.error());
  return base::Ok();
}

// Who added each document: a console user's id when staff added it, a mark when a visitor of
// the public pages did. Rows already stored get neither and stay the organisation's own.
constexpr const char* kAddedBy = R"SQL(
ALTER TABLE pdfs ADD COLUMN added_by INTEGER REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE pdfs ADD COLUMN added_by_visitor BOOLEAN NOT NULL DEFAULT 0;
-- Removing a user clears their documents' added_by.
CREATE INDEX idx_pdfs_added_by ON pdfs(added_by);
)SQL";

// The corrections people made to the boxes found on a printed form's pages: per document, one
// row per version, each holding the whole set of edits (BoxEdits in the service) as JSON.
constexpr const char* kBoxEditsTable = R"SQL(
CREATE TABLE IF NOT EXISTS box_edits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pdf_id INTEGER NOT NULL,
    version INTEGER NOT NULL,
    edits TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE,
    UNIQUE(pdf_id, version)
);
)SQL";

const std::vector<Migration>& sqliteMigrations() {
  static const std::vector<Migration> steps = {
      {1, "jobs and sign-in failures", kJobsTable},
      {2, "who added each document", kAddedBy},
      {3, "box edits of found fields", kBoxEditsTable},
  };
  return steps;
}

// Without its allocation statistics SQLite takes no process-wide lock on every
// allocation, so connections writing one document's rows never hold up the
// reads of another. Only possible before SQLite's first use in the process;
// later it is refused and the statistics stay on.
void stopAllocationStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

DB::Opener SQLiteOpener(std::string path) {
  stopAllocationStatistics();
  return [path = std::move(path)](DB& pool) -> base::Result<std::unique_ptr<Connection>> {
    sqlite3* conn = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      base::Error err = sqliteError(conn);
      sqlite3_close_v2(conn);
      return std::unexpected(err);
    }
    sqlite3_busy_timeout(conn, DB::kBusyTimeoutMillis);
    // Foreign keys are a per-connection setting, so every new connection gets it.
    if (sqlite3_exec(conn, kPragmaForeignKeys, nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Error err = sqliteError(conn);
      sqlite3_close_v2(conn);
      return std::unexpected(err);
    }
    return std::make_unique<SQLiteConnection>(pool, conn);
  };
}

base::Status MigrateSQLite(DB& d, std::optional<int> upTo) {
  auto conn = d.Acquire();
  if (!conn) return base::Wrap("enabling foreign keys", conn.error());
  if (auto st = upgradeOlderDatabase(*conn->get()); !st) return st;
  return ApplyMigrations(*conn->get(), MigrationsUpTo(sqliteMigrations(), upTo));
}

}  // namespace db
