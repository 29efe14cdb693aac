// Package-internal helpers over the SQLite C interface: prepared statements
// with RAII, positional binding, and a column scanner that reports NULLs in
// required columns as errors.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "db/db.h"

namespace db {

// The connection's last error text, as SQLite words it.
base::Error sqliteError(sqlite3* conn);

class Stmt {
 public:
  static base::Result<Stmt> Prepare(sqlite3* conn, std::string_view sql);

  template <typename... Args>
  base::Status Bind(const Args&... args) {
    int index = 1;
    base::Status st = base::Ok();
    ((st = st ? bindOne(index++, args) : st), ...);
    (void)index;
    return st;
  }

  // True when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Stmt(sqlite3* conn, sqlite3_stmt* s) : conn_(conn), stmt_(s) {}

  base::Status bindOne(int index, int64_t v);
  base::Status bindOne(int index, int v) { return bindOne(index, static_cast<int64_t>(v)); }
  base::Status bindOne(int index, bool v) { return bindOne(index, static_cast<int64_t>(v ? 1 : 0)); }
  base::Status bindOne(int index, const std::string& v);
  base::Status bindOne(int index, const char* v) { return bindOne(index, std::string(v)); }
  base::Status bindOne(int index, std::nullptr_t);
  base::Status bindOne(int index, const std::optional<int64_t>& v);
  base::Status check(int rc);

  sqlite3* conn_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Reads the columns of the current row left to right; the first failure is
// kept and later reads are skipped.
class Scanner {
 public:
  explicit Scanner(sqlite3_stmt* s) : s_(s) {}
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

  sqlite3_stmt* s_;
  int col_ = 0;
  std::optional<base::Error> err_;
};

struct ExecResult {
  int64_t Changes = 0;
  int64_t LastInsertID = 0;
};

// Runs one statement that returns no rows on the given connection.
template <typename... Args>
base::Result<ExecResult> execOn(sqlite3* conn, std::string_view sql, const Args&... args) {
  auto st = Stmt::Prepare(conn, sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(args...); !b) return std::unexpected(b.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return ExecResult{sqlite3_changes64(conn), sqlite3_last_insert_rowid(conn)};
}

template <typename... Args>
base::Result<ExecResult> exec(DB& d, std::string_view sql, const Args&... args) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  return execOn(conn->get(), sql, args...);
}

// The text of a lookup that found no row, where that is an error.
inline constexpr const char* kNoRows = "sql: no rows in result set";

// Runs a statement and scans its first row, if any. Errors come back
// unwrapped.
template <typename T, typename... Args>
base::Result<std::optional<T>> queryRowOn(sqlite3* conn, std::string_view sql,
                                          const std::function<void(Scanner&, T&)>& scan, const Args&... args) {
  auto st = Stmt::Prepare(conn, sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(args...); !b) return std::unexpected(b.error());
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  T value{};
  Scanner sc(st->get());
  scan(sc, value);
  if (auto s = sc.Status(); !s) return std::unexpected(s.error());
  // A query reads only its first row; a write is run to its end.
  while (!sqlite3_stmt_readonly(st->get())) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return std::optional<T>(std::move(value));
}

template <typename T, typename... Args>
base::Result<std::optional<T>> queryRow(DB& d, std::string_view sql, const std::function<void(Scanner&, T&)>& scan,
                                        const Args&... args) {
  auto conn = d.Acquire();
  if (!conn) return std::unexpected(conn.error());
  return queryRowOn<T>(conn->get(), sql, scan, args...);
}

// Runs a query and scans every row. Failures of the query and of stepping
// are wrapped under queryContext, scan failures under scanContext.
template <typename T, typename... Args>
base::Result<std::vector<T>> queryList(DB& d, const char* queryContext, const char* scanContext, std::string_view sql,
                                       const std::function<void(Scanner&, T&)>& scan, const Args&... args) {
  auto conn = d.Acquire();
  if (!conn) return base::Wrap(queryContext, conn.error());
  auto st = Stmt::Prepare(conn->get(), sql);
  if (!st) return base::Wrap(queryContext, st.error());
  if (auto b = st->Bind(args...); !b) return base::Wrap(queryContext, b.error());
  std::vector<T> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Wrap(queryContext, row.error());
    if (!*row) break;
    T value{};
    Scanner sc(st->get());
    scan(sc, value);
    if (auto s = sc.Status(); !s) return base::Wrap(scanContext, s.error());
    out.push_back(std::move(value));
  }
  return out;
}

// An empty list read from the database is reported as absent.
template <typename T>
base::Result<std::optional<std::vector<T>>> absentWhenEmpty(base::Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::vector<T>>();
  return std::optional<std::vector<T>>(std::move(*rows));
}

}  // namespace db
