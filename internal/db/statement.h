// Package-internal helpers shared by both engines: statements written once
// (with a second text where the dialects differ), positional binding, and a
// column scanner that reports NULLs in required columns as errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "db/db.h"

namespace db {

// A statement's text. Most statements read the same on both engines; where
// they differ the PostgreSQL text is given beside. Values are bound with `?`
// in both (PostgreSQL's `$n` are numbered from them).
struct SQL {
  constexpr SQL(const char* both) : sqlite(both), postgres(both) {}  // NOLINT: a plain text is both
  constexpr SQL(const char* sqliteText, const char* postgresText) : sqlite(sqliteText), postgres(postgresText) {}
  std::string_view sqlite;
  std::string_view postgres;
};

// Bytes bound as a binary value (a BLOB or a bytea), never as text.
struct Blob {
  std::string_view Bytes;
};

using Param = std::variant<std::nullptr_t, int64_t, std::string, Blob>;

inline Param toParam(int64_t v) { return v; }
inline Param toParam(int v) { return static_cast<int64_t>(v); }
inline Param toParam(bool v) { return static_cast<int64_t>(v ? 1 : 0); }
inline Param toParam(const std::string& v) { return v; }
inline Param toParam(const char* v) { return std::string(v); }
inline Param toParam(std::nullptr_t) { return nullptr; }
inline Param toParam(const std::optional<int64_t>& v) { return v ? Param(*v) : Param(nullptr); }
inline Param toParam(const Blob& v) { return v; }

// One row of a result, read by column.
class RowView {
 public:
  virtual ~RowView() = default;
  virtual bool IsNull(int col) const = 0;
  // The value's bytes: SQLite's text or blob, PostgreSQL's text form.
  virtual std::string_view Text(int col) const = 0;
  // The value when the engine holds it as an integer or a real; absent when
  // it holds text (PostgreSQL always does), which the scanner then parses.
  virtual std::optional<int64_t> Integer(int col) const = 0;
  virtual std::optional<double> Real(int col) const = 0;
  virtual std::string Name(int col) const = 0;
};

// Called for each row of a result; returning false reads no further rows
// (a statement that writes still runs to its end).
using RowFn = std::function<bool(const RowView&)>;

// One open connection of either engine.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Engine Kind() const = 0;
  // Runs one statement; returns the number of rows it changed.
  virtual base::Result<int64_t> Run(const SQL& sql, const std::vector<Param>& params, const RowFn& onRow) = 0;
  // Runs a script of statements with no bound values.
  virtual base::Status Script(std::string_view sql) = 0;
  // Starts a transaction that holds the write lock of `table` from its start,
  // so two such transactions on the same table run one after the other.
  virtual base::Status BeginWrite(std::string_view table) = 0;
  virtual bool InTransaction() = 0;
  // Called as the pool takes the connection back: a transaction left open is
  // rolled back.
  virtual void Released() = 0;
};

// Reads the columns of the current row left to right; the first failure is
// kept and later reads are skipped.
class Scanner {
 public:
  explicit Scanner(const RowView& row) : row_(row) {}
  Scanner& operator()(int64_t& out);
  Scanner& operator()(bool& out);
  Scanner& operator()(std::string& out);
  Scanner& operator()(base::Time& out);
  Scanner& operator()(std::optional<int64_t>& out);
  Scanner& operator()(std::optional<std::string>& out);
  // A nullable text read as the empty text on NULL.
  Scanner& NullAsEmpty(std::string& out);
  base::Status Status() const { return err_ ? base::Status(std::unexpected(*err_)) : base::Ok(); }

 private:
  // Advances to the next column; false when a read already failed or the
  // column holds NULL (which is then recorded as an error).
  bool nextRequired(const char* kind);
  void fail(std::string message);

  const RowView& row_;
  int col_ = 0;
  std::optional<base::Error> err_;
};

template <typename... Args>
std::vector<Param> params(const Args&... args) {
  std::vector<Param> out;
  out.reserve(sizeof...(Args));
  (out.push_back(toParam(args)), ...);
  return out;
}

struct ExecResult {
  int64_t Changes = 0;
};

// Runs one statement that returns no rows on the given connection.
template <typename... Args>
base::Result<ExecResult> execOn(Connection& conn, const SQL& sql, const Args&... args) {
  auto n = conn.Run(sql, params(args...), nullptr);
  if (!n) return std::unexpected(n.error());
  return ExecResult{*n};
}

template <typename... Args>
base::Result<ExecResult> exec(DB& d, const SQL& sql, const Args&... args) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  return execOn(*conn->get(), sql, args...);
}

// The text of a lookup that found no row, where that is an error.
inline constexpr const char* kNoRows = "sql: no rows in result set";

// Runs a statement and scans its first row, if any. Errors come back
// unwrapped.
template <typename T, typename... Args>
base::Result<std::optional<T>> queryRowOn(Connection& conn, const SQL& sql,
                                          const std::function<void(Scanner&, T&)>& scan, const Args&... args) {
  std::optional<T> value;
  base::Status scanned = base::Ok();
  auto r = conn.Run(sql, params(args...), [&](const RowView& row) {
    T v{};
    Scanner sc(row);
    scan(sc, v);
    scanned = sc.Status();
    if (scanned) value = std::move(v);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  if (!scanned) return std::unexpected(scanned.error());
  return value;
}

template <typename T, typename... Args>
base::Result<std::optional<T>> queryRow(DB& d, const SQL& sql, const std::function<void(Scanner&, T&)>& scan,
                                        const Args&... args) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  return queryRowOn<T>(*conn->get(), sql, scan, args...);
}

// Runs a query and scans every row. Failures of the query and of stepping
// are wrapped under queryContext, scan failures under scanContext.
template <typename T, typename... Args>
base::Result<std::vector<T>> queryListOn(Connection& conn, const char* queryContext, const char* scanContext,
                                         const SQL& sql, const std::function<void(Scanner&, T&)>& scan,
                                         const Args&... args) {
  std::vector<T> out;
  base::Status scanned = base::Ok();
  auto r = conn.Run(sql, params(args...), [&](const RowView& row) {
    T value{};
    Scanner sc(row);
    scan(sc, value);
    scanned = sc.Status();
    if (!scanned) return false;
    out.push_back(std::move(value));
    return true;
  });
  if (!r) return base::Wrap(queryContext, r.error());
  if (!scanned) return base::Wrap(scanContext, scanned.error());
  return out;
}

template <typename T, typename... Args>
base::Result<std::vector<T>> queryList(DB& d, const char* queryContext, const char* scanContext, const SQL& sql,
                                       const std::function<void(Scanner&, T&)>& scan, const Args&... args) {
  auto conn = d.Acquire();
  if (!conn) return base::Wrap(queryContext, conn.error());
  return queryListOn<T>(*conn->get(), queryContext, scanContext, sql, scan, args...);
}

// An empty list read from the database is reported as absent.
template <typename T>
base::Result<std::optional<std::vector<T>>> absentWhenEmpty(base::Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::vector<T>>();
  return std::optional<std::vector<T>>(std::move(*rows));
}

// Runs an insert that ends "RETURNING id" and answers the new row's id.
template <typename... Args>
base::Result<int64_t> insertOn(Connection& conn, const SQL& sql, const Args&... args) {
  auto row = queryRowOn<int64_t>(
      conn, sql, [](Scanner& sc, int64_t& id) { sc(id); }, args...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return base::Fail(kNoRows);
  return **row;
}

template <typename... Args>
base::Result<int64_t> insert(DB& d, const SQL& sql, const Args&... args) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  return insertOn(*conn->get(), sql, args...);
}

inline base::Status statusOf(const base::Result<ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Engines: each opens its connections and brings its schema up to date, or only up to the
// numbered migration upTo (a database as an older version left it, for the tests of a step).
DB::Opener SQLiteOpener(std::string path);
base::Status MigrateSQLite(DB& d, std::optional<int> upTo = std::nullopt);
DB::Opener PostgresOpener(std::string conninfo);
base::Status MigratePostgres(DB& d, std::optional<int> upTo = std::nullopt);
// Hears every replica's writes of documents and form fields as they commit
// and reports them to the pool, on a connection and thread of its own, until
// the returned object goes.
std::shared_ptr<void> ListenForDocumentWrites(DB& d, std::string conninfo);

}  // namespace db
