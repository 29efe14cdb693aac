/*
 * Turns the columns of one result row into typed values, in the order the caller's scan function
 * asks for them. Each read looks at column col_ and then moves col_ on by one, also after a
 * failure. The first error stays in err_, makes later reads leave their targets alone, and reaches
 * the query templates through Status(). Integer and bool reads try the engine's own integer first
 * and fall back to parsing the text.
 */
#include "db/statement.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace db {

namespace {

constexpr const char* kScanErrorFormat = "sql: Scan error on column index {}, name \"{}\": {}";

std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: for "12a" from_chars stops at the "a", so ptr is not the
  // end. A value beyond int64 sets ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

void Scanner::fail(std::string message) {
  if (err_) return;
  err_ = base::Error(fmt::format(kScanErrorFormat, col_, row_.Name(col_), message));
}

// Leaves col_ where it is. The callers advance it after their read, because fail takes the
// column's index and name from col_ at that moment.
bool Scanner::nextRequired(const char* kind) {
  if (err_) return false;
  if (row_.IsNull(col_)) {
    fail(fmt::format("converting NULL to {} is unsupported", kind));
    return false;
  }
  return true;
}

Scanner& Scanner::operator()(int64_t& out) {
  if (nextRequired("int64")) {
    if (auto i = row_.Integer(col_)) {
      out = *i;
    } else if (auto d = row_.Real(col_)) {
      // Whole reals only: 3.0 gives 3, 3.5 is an error. The bound keeps the cast within int64,
      // whose largest value is about 9.22e18; NaN fails the first comparison.
      if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
        out = static_cast<int64_t>(*d);
      } else {
        fail(fmt::format("converting {} to int64: invalid syntax", *d));
      }
    } else if (auto v = parseInt(row_.Text(col_))) {
      out = *v;
    } else {
      fail(fmt::format("converting \"{}\" to int64: invalid syntax", row_.Text(col_)));
    }
  }
  ++col_;
  return *this;
}

Scanner& Scanner::operator()(bool& out) {
  if (nextRequired("bool")) {
    if (auto i = row_.Integer(col_)) {
      out = *i != 0;
    } else {
      std::string_view text = row_.Text(col_);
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
  if (nextRequired("string")) out = std::string(row_.Text(col_));
  ++col_;
  return *this;
}

Scanner& Scanner::operator()(base::Time& out) {
  if (nextRequired("time")) {
    if (auto i = row_.Integer(col_)) {
      // A number in a DATETIME column is read as Unix seconds.
      base::Time t;
      t.Seconds = std::chrono::sys_seconds{std::chrono::seconds{*i}};
      out = t;
    } else if (row_.Real(col_)) {
      fail("unsupported value for a time");
    } else {
      out = base::ParseDBTime(std::string(row_.Text(col_)));
    }
  }
  ++col_;
  return *this;
}

Scanner& Scanner::operator()(std::optional<int64_t>& out) {
  if (!err_ && row_.IsNull(col_)) {
    out.reset();
    ++col_;
    return *this;
  }
  // The int64 read does the conversion and moves col_; if it fails, out keeps its old value.
  int64_t v = 0;
  (*this)(v);
  if (!err_) out = v;
  return *this;
}

Scanner& Scanner::operator()(std::optional<std::string>& out) {
  if (!err_) {
    if (row_.IsNull(col_)) {
      out.reset();
    } else {
      out = std::string(row_.Text(col_));
    }
  }
  ++col_;
  return *this;
}

Scanner& Scanner::NullAsEmpty(std::string& out) {
  if (!err_) out = row_.IsNull(col_) ? std::string() : std::string(row_.Text(col_));
  ++col_;
  return *this;
}

}  // namespace db
