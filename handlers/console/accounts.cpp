// Console accounts: a user's change of their own password, and the hourly
// removal of expired sessions.
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "handlers/handlers.h"
#include "service/passwords.h"
#include "web/client.h"

namespace handlers {

namespace {

constexpr std::string_view kWrongPassword = "the current password is wrong";
constexpr std::string_view kTooShort = "the new password must have at least 12 characters";
constexpr std::string_view kTooLong = "the new password is longer than 72 bytes (bcrypt would ignore the rest)";
constexpr std::string_view kHasNUL = "the new password contains a NUL byte";
constexpr const char* kPasswordChanged = "password changed";

constexpr size_t kMinPasswordChars = 12;
// bcrypt reads this many bytes and ignores the rest.
constexpr size_t kMaxPasswordBytes = 72;

}  // namespace

void ConsoleSessions::ChangePassword(const Request& r, Response& w) {
  auto user = RequireConsole(r, w, {"POST"});
  if (!user) return;
  auto req = readJSONBody<models::PasswordChangeRequest>(r, w);
  if (!req) return;
  // A stolen session must not make guessing the password free: the same
  // throttle as the sign-in counts these checks.
  const std::string address = ClientAddress(r);
  if (refuseThrottled(user->Username, address, w)) return;
  auto stored = db::GetUserByUsername(*db_, user->Username);
  if (!stored || !*stored) {
    base::Logf("Error reading user {}: {}", user->ID, stored ? base::Error("user is gone") : stored.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  if (!checkPassword(req->CurrentPassword, &(*stored)->PasswordHash)) {
    web::WriteJSONError(w, 403, kWrongPassword);
    return;
  }
  // The check passed: its attempt is given back whatever becomes of the new password.
  throttle_->Succeeded(user->Username, address);
  const std::string& pw = req->NewPassword;
  std::string_view problem;
  if (pw.find('\0') != std::string::npos) {
    problem = kHasNUL;
  } else if (base::RuneCount(pw) < kMinPasswordChars) {
    problem = kTooShort;
  } else if (pw.size() > kMaxPasswordBytes) {
    problem = kTooLong;
  }
  if (!problem.empty()) {
    web::WriteJSONError(w, 400, problem);
    return;
  }
  auto hash = HashPassword(pw);
  if (!hash) {
    base::Logf("Error hashing a new password of user {}", user->ID);
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  if (auto st = db::UpdateUserPassword(*db_, user->ID, *hash); !st) {
    base::Logf("Error changing the password of user {}: {}", user->ID, st.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  // Whoever held a session under the old password is signed out; this client
  // continues in a new one.
  if (auto ended = db::DeleteUserSessions(*db_, user->ID); !ended) {
    base::Logf("Error ending the sessions of user {}: {}", user->ID, ended.error());
  }
  if (!startSession(r, w, user->ID)) return;
  web::WriteJSON(w, 200, base::JSON{{"status", kPasswordChanged}});
}

}  // namespace handlers
