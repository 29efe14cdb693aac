#include "db/db.h"

#include <openssl/sha.h>
#include <sqlite3.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/statement.h"

namespace db {

namespace {

constexpr const char* kDatabaseClosed = "sql: database is closed";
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
base::Status migrateSessionTokens(DB& d) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  sqlite3* c = conn->get();
  auto hasToken = queryRowOn<int64_t>(c, "SELECT count(*) FROM pragma_table_info('sessions') WHERE name = 'token'",
                                      [](Scanner& sc, int64_t& n) { sc(n); });
  if (!hasToken) return std::unexpected(hasToken.error());
  if (!*hasToken || **hasToken == 0) return base::Ok();
  if (sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqliteError(c));
  }
  auto fail = [&](base::Error e) -> base::Status {
    sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(e));
  };
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto st = Stmt::Prepare(c, "SELECT id, token FROM sessions");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::pair<int64_t, std::string> r;
      Scanner sc(st->get());
      sc(r.first)(r.second);
      if (auto s = sc.Status(); !s) return fail(s.error());
      rows.push_back(std::move(r));
    }
  }
  if (auto r = execOn(c, "ALTER TABLE sessions RENAME COLUMN token TO token_hash"); !r) return fail(r.error());
  // The UNIQUE constraint indexes the column already.
  if (auto r = execOn(c, "DROP INDEX IF EXISTS idx_sessions_token"); !r) return fail(r.error());
  for (const auto& [id, token] : rows) {
    if (auto r = execOn(c, "UPDATE sessions SET token_hash = ? WHERE id = ?", SessionDigest(token), id); !r) {
      return fail(r.error());
    }
  }
  if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqliteError(c));
  return base::Ok();
}

// Runs a script of statements (no bound values) on one pooled connection.
base::Status execScript(DB& d, const char* sql) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  if (sqlite3_exec(conn->get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqliteError(conn->get()));
  }
  return base::Ok();
}

// Adds a column with an ALTER TABLE statement. A database that has it already refuses the
// statement, which is what makes it safe to run at every start; any other refusal is logged.
void addColumnOnce(DB& d, const char* sql) {
  static constexpr std::string_view kDuplicateColumn = "duplicate column name";
  if (auto st = execScript(d, sql); !st && st.error().Message().find(kDuplicateColumn) == std::string::npos) {
    base::Logf("Error adding a column ({}): {}", sql, st.error());
  }
}

base::Status migratePerOrgDocuments(DB& d) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  std::string table;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn->get(), kPDFsTableSQL, -1, &st, nullptr) != SQLITE_OK) {
      return std::unexpected(sqliteError(conn->get()));
    }
    if (sqlite3_step(st) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(st, 0)) table = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
  }
  if (table.find(kGlobalHashConstraint) == std::string::npos) return base::Ok();
  base::LogLine("Moving documents to one record per organisation");
  if (sqlite3_exec(conn->get(), kPerOrgMigration, nullptr, nullptr, nullptr) != SQLITE_OK) {
    base::Error err = sqliteError(conn->get());
    sqlite3_exec(conn->get(), "ROLLBACK; PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    return std::unexpected(err);
  }
  return base::Ok();
}

}  // namespace

DB::DB(std::string path, int maxOpen) : path_(std::move(path)), maxOpen_(maxOpen) {}

DB::~DB() { Close(); }

DB::Conn::~Conn() {
  if (conn_ != nullptr) pool_->release(conn_);
}

base::Result<sqlite3*> DB::openConn() {
  sqlite3* conn = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(conn);
    sqlite3_close_v2(conn);
    return std::unexpected(err);
  }
  sqlite3_busy_timeout(conn, kBusyTimeoutMillis);
  sqlite3_update_hook(conn, &DB::onRowWritten, this);
  // Foreign keys are a per-connection setting, so every new connection gets it.
  if (sqlite3_exec(conn, kPragmaForeignKeys, nullptr, nullptr, nullptr) != SQLITE_OK) {
    base::Error err = sqliteError(conn);
    sqlite3_close_v2(conn);
    return std::unexpected(err);
  }
  return conn;
}

base::Result<DB::Conn> DB::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail(kDatabaseClosed);
    if (!idle_.empty()) {
      sqlite3* conn = idle_.back();
      idle_.pop_back();
      return Conn(this, conn);
    }
    if (open_ < maxOpen_) {
      ++open_;
      lock.unlock();
      auto conn = openConn();
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(conn.error());
      }
      return Conn(this, *conn);
    }
    cv_.wait(lock);
  }
}

namespace {
// Rows written on this thread's leased connection, bumped again once the
// connection comes back, after the statement's commit.
thread_local std::vector<std::pair<const DB*, int64_t>> writtenRows;
constexpr std::string_view kPDFsTable = "pdfs";
constexpr std::string_view kFormFieldsTable = "form_fields";
}  // namespace

void DB::onRowWritten(void* db, int, const char*, const char* table, long long rowid) {
  auto* self = static_cast<DB*>(db);
  std::string_view t(table);
  int64_t id = t == kPDFsTable ? rowid : t == kFormFieldsTable ? -1 : 0;
  if (id == 0) return;
  self->bumpVersion(id);
  writtenRows.emplace_back(self, id);
}

void DB::bumpVersion(int64_t id) {
  if (id < 0) {
    allVersion_.fetch_add(1);
  } else {
    versions_[static_cast<size_t>(id) % kVersionStripes].fetch_add(1);
  }
}

uint64_t DB::DocumentVersion(int64_t id) const {
  uint64_t stripe = versions_[static_cast<size_t>(id < 0 ? -id : id) % kVersionStripes].load();
  return allVersion_.load() + stripe;
}

void DB::release(sqlite3* conn) {
  // A connection must come back outside any transaction.
  if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  if (!writtenRows.empty()) {
    std::vector<std::pair<const DB*, int64_t>> rows;
    rows.swap(writtenRows);
    for (const auto& [db, id] : rows) {
      if (db == this) {
        bumpVersion(id);
      } else {
        writtenRows.emplace_back(db, id);
      }
    }
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    sqlite3_close_v2(conn);
    --open_;
  } else {
    idle_.push_back(conn);
  }
  cv_.notify_one();
}

void DB::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (sqlite3* conn : idle_) sqlite3_close_v2(conn);
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
}

int DB::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::string SessionDigest(const std::string& token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

base::Result<std::shared_ptr<DB>> InitDB(const std::string& dbPath) {
  // Connections open on first use, so a file that cannot be opened shows up
  // at the first statement below rather than here.
  auto d = std::make_shared<DB>(dbPath, DB::kMaxOpenConns);

  if (auto st = execScript(*d, kPragmaWAL); !st) {
    base::Logf(kWALWarningFormat, st.error());
  }
  if (auto st = execScript(*d, kPragmaForeignKeys); !st) {
    return base::Wrap("enabling foreign keys", st.error());
  }
  // Before the schema script, whose indexes name the current columns.
  if (auto st = migrateSessionTokens(*d); !st) {
    return base::Wrap("storing session tokens as digests", st.error());
  }
  if (auto st = execScript(*d, kSchema); !st) {
    return base::Wrap("creating schema", st.error());
  }
  // Older databases lack is_active.
  addColumnOnce(*d, kAddIsActive);
  // Added to every database, new or older, once.
  addColumnOnce(*d, kAddProcessingAttempts);
  if (auto st = migratePerOrgDocuments(*d); !st)
    return base::Wrap("moving documents to one record per organisation", st.error());
  if (auto st = execScript(*d, kIndexOrgDocuments); !st) {
    return base::Wrap("creating schema", st.error());
  }
  return d;
}

}  // namespace db
