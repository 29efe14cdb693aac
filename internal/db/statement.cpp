#include "db/statement.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace db {

namespace {

constexpr const char* kScanErrorFormat = "sql: Scan error on column index {}, name \"{}\": {}";

}  // namespace

base::Error sqliteError(sqlite3* conn) {
  if (conn == nullptr) return base::Error("out of memory");
  return base::Error(sqlite3_errmsg(conn));
}

base::Result<Stmt> Stmt::Prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(conn);
    sqlite3_finalize(s);
    return std::unexpected(err);
  }
  return Stmt(conn, s);
}

base::Status Stmt::check(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(conn_));
  return base::Ok();
}

base::Status Stmt::bindOne(int index, int64_t v) { return check(sqlite3_bind_int64(stmt_.get(), index, v)); }

base::Status Stmt::bindOne(int index, const std::string& v) {
  return check(sqlite3_bind_text64(stmt_.get(), index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Status Stmt::bindOne(int index, std::nullptr_t) { return check(sqlite3_bind_null(stmt_.get(), index)); }

base::Status Stmt::bindOne(int index, const std::optional<int64_t>& v) {
  return v ? bindOne(index, *v) : bindOne(index, nullptr);
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqliteError(conn_));
}

void Scanner::fail(std::string message) {
  if (err_) return;
  const char* name = sqlite3_column_name(s_, col_);
  err_ = base::Error(fmt::format(kScanErrorFormat, col_, name ? name : "", message));
}

bool Scanner::nextRequired(const char* kind) {
  if (err_) return false;
  if (sqlite3_column_type(s_, col_) == SQLITE_NULL) {
    fail(fmt::format("converting NULL to {} is unsupported", kind));
    return false;
  }
  return true;
}

namespace {

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

Scanner& Scanner::operator()(int64_t& out) {
  if (nextRequired("int64")) {
    switch (sqlite3_column_type(s_, col_)) {
      case SQLITE_INTEGER:
        out = sqlite3_column_int64(s_, col_);
        break;
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(s_, col_);
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
          out = static_cast<int64_t>(d);
        } else {
          fail(fmt::format("converting {} to int64: invalid syntax", d));
        }
        break;
      }
      default: {
        std::string text = columnText(s_, col_);
        if (auto v = parseInt(text)) {
          out = *v;
        } else {
          fail(fmt::format("converting \"{}\" to int64: invalid syntax", text));
        }
      }
    }
  }
  ++col_;
  return *this;
}

Scanner& Scanner::operator()(bool& out) {
  if (nextRequired("bool")) {
    if (sqlite3_column_type(s_, col_) == SQLITE_INTEGER) {
      out = sqlite3_column_int64(s_, col_) != 0;
    } else {
      std::string text = columnText(s_, col_);
      if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
        out = true;
      } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
        out = false;
      } else {
        fail(fmt::format("converting \"{}\" to bool: invalid syntax", text));
      }
    }
  }
  ++col_;
  return *this;
}

Scanner& Scanner::operator()(std::string& out) {
  if (nextRequired("string")) out = columnText(s_, col_);
  ++col_;
  return *this;
}

Scanner& Scanner::operator()(base::Time& out) {
  if (nextRequired("time")) {
    switch (sqlite3_column_type(s_, col_)) {
      case SQLITE_TEXT:
        out = base::ParseDBTime(columnText(s_, col_));
        break;
      case SQLITE_INTEGER: {
        // A number in a DATETIME column is read as Unix seconds.
        base::Time t;
        t.Seconds = std::chrono::sys_seconds{std::chrono::seconds{sqlite3_column_int64(s_, col_)}};
        out = t;
        break;
      }
      default:
        fail("unsupported value for a time");
    }
  }
  ++col_;
  return *this;
}

Scanner& Scanner::operator()(std::optional<int64_t>& out) {
  if (!err_ && sqlite3_column_type(s_, col_) == SQLITE_NULL) {
    out.reset();
    ++col_;
    return *this;
  }
  int64_t v = 0;
  (*this)(v);
  if (!err_) out = v;
  return *this;
}

Scanner& Scanner::operator()(std::optional<std::string>& out) {
  if (!err_) {
    if (sqlite3_column_type(s_, col_) == SQLITE_NULL) {
      out.reset();
    } else {
      out = columnText(s_, col_);
    }
  }
  ++col_;
  return *this;
}

Scanner& Scanner::NullAsEmpty(std::string& out) {
  if (!err_) out = sqlite3_column_type(s_, col_) == SQLITE_NULL ? std::string() : columnText(s_, col_);
  ++col_;
  return *this;
}

}  // namespace db
