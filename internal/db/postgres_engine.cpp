// The shared engine: PostgreSQL connections through libpq and the PostgreSQL
// schema. Times are kept as the same UTC texts the embedded engine writes, so
// both read and order them alike.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/db.h"
#include "db/migrations.h"
#include "db/statement.h"

namespace db {

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A lost connection, a server out of resources or shutting down is an outage that passes; any
// other refusal is the statement's own.
base::ErrorKind kindOf(PGconn* conn, const PGresult* r) {
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return base::ErrorKind::Unavailable;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return base::ErrorKind::Unavailable;
  std::string_view code(state);
  if (code.starts_with("08") || code.starts_with("53") || code.starts_with("57P") || code == "40001" ||
      code == "40P01") {
    return base::ErrorKind::Unavailable;
  }
  return base::ErrorKind::Internal;
}

base::Error resultError(PGconn* conn, const PGresult* r) {
  base::ErrorKind kind = kindOf(conn, r);
  if (r != nullptr) {
    if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) return base::Error(primary, kind);
  }
  return base::Error(trimmed(PQerrorMessage(conn)), kind);
}

// `?` placeholders become `$1`, `$2`, …; quoted texts and names are left alone.
std::string numberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      fmt::format_to(std::back_inserter(out), "${}", ++n);
    } else {
      out += c;
    }
  }
  return out;
}

class PostgresRow : public RowView {
 public:
  PostgresRow(const PGresult* r, int row) : r_(r), row_(row) {}
  bool IsNull(int col) const override { return PQgetisnull(r_, row_, col) != 0; }
  std::string_view Text(int col) const override {
    return {PQgetvalue(r_, row_, col), static_cast<size_t>(PQgetlength(r_, row_, col))};
  }
  std::optional<int64_t> Integer(int) const override { return std::nullopt; }
  std::optional<double> Real(int) const override { return std::nullopt; }
  std::string Name(int col) const override {
    const char* name = PQfname(r_, col);
    return name ? name : "";
  }

 private:
  const PGresult* r_;
  int row_;
};

class PostgresConnection : public Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Engine Kind() const override { return Engine::Postgres; }

  base::Result<int64_t> Run(const SQL& sql, const std::vector<Param>& params, const RowFn& onRow) override {
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The server went away (a restart, a fail-over): connect again, outside any transaction.
      PQreset(conn_);
      prepared_.clear();
      if (PQstatus(conn_) != CONNECTION_OK) {
        return std::unexpected(base::Error(trimmed(PQerrorMessage(conn_)), base::ErrorKind::Unavailable));
      }
    }
    auto name = prepare(sql.postgres, static_cast<int>(params.size()));
    if (!name) return std::unexpected(name.error());

    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    bool hasNul = false;
    for (size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int64_t>) {
              texts[i] = std::to_string(v);
              values[i] = texts[i].c_str();
            } else if constexpr (std::is_same_v<T, std::string>) {
              // PostgreSQL's text has no NUL byte: a value holding one would end there unseen.
              if (v.find('\0') != std::string::npos) hasNul = true;
              values[i] = v.c_str();
              lengths[i] = static_cast<int>(v.size());
            } else if constexpr (std::is_same_v<T, Blob>) {
              values[i] = v.Bytes.data();
              lengths[i] = static_cast<int>(v.Bytes.size());
              formats[i] = 1;
            }
          },
          params[i]);
    }
    if (hasNul) return base::Fail("text values cannot hold NUL bytes");
    Result r(PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                            formats.data(), 0));
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(resultError(conn_, r.get()));
    if (status == PGRES_TUPLES_OK && onRow) {
      int rows = PQntuples(r.get());
      for (int i = 0; i < rows; ++i) {
        if (!onRow(PostgresRow(r.get(), i))) break;
      }
    }
    const char* changed = PQcmdTuples(r.get());
    return changed && *changed ? std::stoll(changed) : 0;
  }

  base::Status Script(std::string_view sql) override {
    Result r(PQexec(conn_, std::string(sql).c_str()));
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(resultError(conn_, r.get()));
    return base::Ok();
  }

  base::Status BeginWrite(std::string_view table) override {
    if (auto st = Script("BEGIN"); !st) return st;
    // A lock named after the table, held to the end of the transaction: it
    // exists before the table does, so schema changes take it too.
    auto r = Run("SELECT pg_advisory_xact_lock(hashtext(?))", {Param(std::string(table))}, nullptr);
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  }

  bool InTransaction() override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  void Released() override {
    if (PQstatus(conn_) == CONNECTION_OK && InTransaction()) (void)Script("ROLLBACK");
  }

 private:
  // Each statement text is prepared once per connection and run by name after.
  base::Result<std::string> prepare(std::string_view text, int nParams) {
    std::string key(text);
    if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
    std::string name = fmt::format("s{}", prepared_.size() + 1);
    Result r(PQprepare(conn_, name.c_str(), numberPlaceholders(text).c_str(), nParams, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return std::unexpected(resultError(conn_, r.get()));
    prepared_.emplace(std::move(key), name);
    return name;
  }

  PGconn* conn_;
  std::unordered_map<std::string, std::string> prepared_;
};

#define VELMAR_PG_NOW "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')"

constexpr const char* kSchema = R"SQL(
CREATE TABLE orgs (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(,
    updated_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(
);
CREATE TABLE org_domains (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    org_id BIGINT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    domain TEXT NOT NULL,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(,
    updated_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(,
    UNIQUE(org_id, domain)
);
CREATE TABLE users (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(
);
CREATE TABLE user_orgs (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    org_id BIGINT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    UNIQUE(user_id, org_id)
);
CREATE TABLE sessions (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL
);
CREATE TABLE pdfs (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    url TEXT NOT NULL,
    md5_hash TEXT NOT NULL,
    org_id BIGINT REFERENCES orgs(id),
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    custom_markdown TEXT,
    llm_status TEXT DEFAULT 'pending',
    llm_error TEXT,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(,
    processing_attempts BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE field_groups (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    pdf_id BIGINT NOT NULL REFERENCES pdfs(id) ON DELETE CASCADE,
    group_type TEXT NOT NULL,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(
);
CREATE TABLE form_fields (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    pdf_id BIGINT NOT NULL REFERENCES pdfs(id) ON DELETE CASCADE,
    field_index BIGINT NOT NULL,
    field_name TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'text',
    custom_label TEXT,
    group_id BIGINT REFERENCES field_groups(id) ON DELETE SET NULL,
    llm_suggested_type TEXT
);
CREATE TABLE field_group_members (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    group_id BIGINT NOT NULL REFERENCES field_groups(id) ON DELETE CASCADE,
    field_id BIGINT NOT NULL REFERENCES form_fields(id) ON DELETE CASCADE,
    UNIQUE(group_id, field_id)
);
CREATE TABLE markdown_versions (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    pdf_id BIGINT NOT NULL REFERENCES pdfs(id) ON DELETE CASCADE,
    markdown TEXT NOT NULL,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(
);
CREATE TABLE prompt_overrides (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    org_id BIGINT REFERENCES orgs(id) ON DELETE CASCADE,
    pdf_id BIGINT REFERENCES pdfs(id) ON DELETE CASCADE,
    prompt_type TEXT NOT NULL,
    prompt_content TEXT NOT NULL,
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(,
    updated_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(
);
CREATE TABLE prompt_versions (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    prompt_override_id BIGINT NOT NULL REFERENCES prompt_overrides(id) ON DELETE CASCADE,
    prompt_content TEXT NOT NULL,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(
);
CREATE UNIQUE INDEX idx_pdfs_org_md5 ON pdfs(org_id, md5_hash);
CREATE INDEX idx_pdfs_md5 ON pdfs(md5_hash);
CREATE INDEX idx_pdfs_org_status_created ON pdfs(org_id, status, created_at);
CREATE INDEX idx_form_fields_pdf_id ON form_fields(pdf_id);
CREATE INDEX idx_form_fields_group_id ON form_fields(group_id);
CREATE INDEX idx_org_domains_domain ON org_domains(domain);
CREATE INDEX idx_sessions_user_id ON sessions(user_id);
CREATE INDEX idx_user_orgs_user_id ON user_orgs(user_id);
CREATE INDEX idx_user_orgs_org_id ON user_orgs(org_id);
CREATE INDEX idx_field_groups_pdf_id ON field_groups(pdf_id);
CREATE INDEX idx_field_group_members_group_id ON field_group_members(group_id);
CREATE INDEX idx_prompt_overrides_org_type ON prompt_overrides(org_id, prompt_type);
CREATE INDEX idx_prompt_overrides_pdf_type ON prompt_overrides(pdf_id, prompt_type);
CREATE INDEX idx_markdown_versions_pdf_id ON markdown_versions(pdf_id);
CREATE INDEX idx_prompt_versions_override_id ON prompt_versions(prompt_override_id);

CREATE TABLE jobs (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    kind TEXT NOT NULL,
    pdf_id BIGINT NOT NULL REFERENCES pdfs(id) ON DELETE CASCADE,
    attempts BIGINT NOT NULL DEFAULT 0,
    lease_owner TEXT,
    lease_until BIGINT NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(,
    UNIQUE(kind, pdf_id)
);
CREATE INDEX idx_jobs_lease ON jobs(lease_until);
CREATE TABLE login_failures (
    key TEXT PRIMARY KEY,
    failures BIGINT NOT NULL,
    last_ms BIGINT NOT NULL
);

-- The stored PDFs: one row per content hash, written once, read in slices
-- (kept uncompressed, so a slice is read without the rest).
CREATE TABLE stored_files (
    md5_hash TEXT PRIMARY KEY,
    size BIGINT NOT NULL,
    data BYTEA NOT NULL,
    created_at TEXT DEFAULT )SQL" VELMAR_PG_NOW R"SQL(
);
ALTER TABLE stored_files ALTER COLUMN data SET STORAGE EXTERNAL;
)SQL";

#undef VELMAR_PG_NOW

// Every committed write of a document or of its form fields is announced, so
// that each replica knows what it keeps of that document is out of date.
constexpr const char* kAnnounceWrites = R"SQL(
CREATE FUNCTION velmar_document_written() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    row_id BIGINT;
BEGIN
    IF TG_TABLE_NAME = 'pdfs' THEN
        IF TG_OP = 'DELETE' THEN row_id := OLD.id; ELSE row_id := NEW.id; END IF;
    ELSE
        IF TG_OP = 'DELETE' THEN row_id := OLD.pdf_id; ELSE row_id := NEW.pdf_id; END IF;
    END IF;
    PERFORM pg_notify('velmar_documents', row_id::text);
    RETURN NULL;
END
$$;
CREATE TRIGGER pdfs_written AFTER INSERT OR UPDATE OR DELETE ON pdfs
    FOR EACH ROW EXECUTE FUNCTION velmar_document_written();
CREATE TRIGGER form_fields_written AFTER INSERT OR UPDATE OR DELETE ON form_fields
    FOR EACH ROW EXECUTE FUNCTION velmar_document_written();
)SQL";

// Who added each document: a console user's id when staff added it, a mark when a visitor of
// the public pages did. Rows already stored get neither and stay the organisation's own.
constexpr const char* kAddedBy = R"SQL(
ALTER TABLE pdfs ADD COLUMN added_by BIGINT REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE pdfs ADD COLUMN added_by_visitor BOOLEAN NOT NULL DEFAULT FALSE;
-- Removing a user clears their documents' added_by.
CREATE INDEX idx_pdfs_added_by ON pdfs(added_by);
)SQL";

// The corrections people made to the boxes found on a printed form's pages: per document, one
// row per version, each holding the whole set of edits as JSON.
constexpr const char* kBoxEditsTable = R"SQL(
CREATE TABLE box_edits (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    pdf_id BIGINT NOT NULL REFERENCES pdfs(id) ON DELETE CASCADE,
    version BIGINT NOT NULL,
    edits TEXT NOT NULL,
    created_at TEXT DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),
    UNIQUE(pdf_id, version)
);
)SQL";

const std::vector<Migration>& postgresMigrations() {
  static const std::vector<Migration> steps = {
      {1, "documents, accounts, prompts, jobs and stored files", kSchema},
      {2, "announce document writes", kAnnounceWrites},
      {3, "who added each document", kAddedBy},
      {4, "box edits of found fields", kBoxEditsTable},
  };
  return steps;
}

constexpr const char* kListen = "LISTEN velmar_documents";
// How long one wait for news lasts, so that stopping is noticed soon.
constexpr int kWaitMillis = 250;
constexpr auto kReconnectPause = std::chrono::seconds(1);

class DocumentListener {
 public:
  DocumentListener(DB& d, std::string conninfo) : db_(d), conninfo_(std::move(conninfo)) {
    thread_ = std::thread([this] { run(); });
  }
  ~DocumentListener() {
    stop_.store(true);
    thread_.join();
    db_.SetWritesHeard(false);
    if (conn_) PQfinish(conn_);
  }
  DocumentListener(const DocumentListener&) = delete;
  DocumentListener& operator=(const DocumentListener&) = delete;

 private:
  bool connect() {
    if (conn_) PQfinish(conn_);
    conn_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    Result r(PQexec(conn_, kListen));
    return r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  }

  void run() {
    bool said = false;
    while (!stop_.load()) {
      if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        db_.SetWritesHeard(false);
        if (!connect()) {
          if (!said) base::Logf("Not hearing of other replicas' writes: {}", trimmed(PQerrorMessage(conn_)));
          PQfinish(conn_);
          conn_ = nullptr;
          said = true;
          std::this_thread::sleep_for(kReconnectPause);
          continue;
        }
        // Whatever was written while nobody listened is unknown: all of it counts as changed.
        db_.NoteDocumentWritten(-1);
        db_.SetWritesHeard(true);
        if (said) base::LogLine("Hearing of other replicas' writes again");
        said = false;
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      if (poll(&p, 1, kWaitMillis) < 0 && errno != EINTR) continue;
      if (PQconsumeInput(conn_) == 0) {
        // The connection broke: the next round connects and listens again.
        db_.SetWritesHeard(false);
        PQfinish(conn_);
        conn_ = nullptr;
        continue;
      }
      while (PGnotify* n = PQnotifies(conn_)) {
        int64_t id = 0;
        std::string_view extra(n->extra ? n->extra : "");
        auto [ptr, ec] = std::from_chars(extra.data(), extra.data() + extra.size(), id);
        db_.NoteDocumentWritten(ec == std::errc() ? id : -1);
        PQfreemem(n);
      }
    }
  }

  DB& db_;
  const std::string conninfo_;
  PGconn* conn_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

DB::Opener PostgresOpener(std::string conninfo) {
  return [conninfo = std::move(conninfo)](DB&) -> base::Result<std::unique_ptr<Connection>> {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (conn == nullptr) return base::Unavailable("out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
      base::Error err(trimmed(PQerrorMessage(conn)), base::ErrorKind::Unavailable);
      PQfinish(conn);
      return std::unexpected(err);
    }
    auto c = std::make_unique<PostgresConnection>(conn);
    // Quiet notices (an existing table, say) and the same text encoding everywhere.
    if (auto st = c->Script("SET client_min_messages = warning; SET client_encoding = 'UTF8'"); !st) {
      return std::unexpected(st.error());
    }
    return c;
  };
}

std::shared_ptr<void> ListenForDocumentWrites(DB& d, std::string conninfo) {
  return std::make_shared<DocumentListener>(d, std::move(conninfo));
}

base::Status MigratePostgres(DB& d, std::optional<int> upTo) {
  auto conn = d.Acquire();
  if (!conn) return base::Wrap("connecting to the database", conn.error());
  return ApplyMigrations(*conn->get(), MigrationsUpTo(postgresMigrations(), upTo));
}

}  // namespace db
