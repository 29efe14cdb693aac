// Errors are values: every fallible function returns Result<T>, and each layer
// adds a short lower-case context while keeping the cause attached.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The answers to an outage and to an internal fault: short, for people and scripts alike; the
// cause, which names paths, sockets and tools, goes to the log.
inline constexpr std::string_view kServiceUnavailable = "service unavailable, try again shortly";
inline constexpr std::string_view kInternalError = "internal error";

// What kind of failure an error is, so that the endpoint answering it can say so (a missing row is
// not a database outage). A wrapped error keeps the kind of its cause.
enum class ErrorKind {
  Internal,     // a fault of ours or of a library: nothing the caller can change
  NotFound,     // the thing asked for does not exist
  Invalid,      // the caller's input is refused
  Unavailable,  // a resource we depend on (the database, disk space, a worker) is out for now
  Conflict,     // the thing is not in a state that allows the request
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Internal)
      : text_(std::move(message)), kind_(kind) {}
  Error(std::string context, const Error& cause)
      : text_(context.empty() ? cause.text_ : context + ": " + cause.text_),
        kind_(cause.kind_),
        cause_(std::make_shared<Error>(cause)) {}

  // The full text, causes included: "querying pdf: database is locked".
  const std::string& Message() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The error this one wraps, or null for a root error.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Internal;
  std::shared_ptr<Error> cause_;
};

// std::expected<T, Error> that may not be dropped: a failure is handled, passed on or logged,
// never lost by ignoring a return value.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Status is a Result that carries no value.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> NotFound(std::string message) { return Fail(std::move(message), ErrorKind::NotFound); }
inline std::unexpected<Error> Invalid(std::string message) { return Fail(std::move(message), ErrorKind::Invalid); }
inline std::unexpected<Error> Unavailable(std::string message) {
  return Fail(std::move(message), ErrorKind::Unavailable);
}
inline std::unexpected<Error> Conflict(std::string message) { return Fail(std::move(message), ErrorKind::Conflict); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrap(std::string context, const Error& cause) {
  return std::unexpected(Error(std::move(context), cause));
}

inline Status Ok() { return {}; }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
