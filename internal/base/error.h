// Errors are values: every fallible function returns Result<T>, and each layer
// adds a short lower-case context while keeping the cause attached.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : text_(std::move(message)) {}
  Error(std::string context, const Error& cause)
      : text_(context.empty() ? cause.text_ : context + ": " + cause.text_), cause_(std::make_shared<Error>(cause)) {}

  // The full text, causes included: "querying pdf: database is locked".
  const std::string& Message() const { return text_; }
  const char* what() const { return text_.c_str(); }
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

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }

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
