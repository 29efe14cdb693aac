// TEMPORARY: a minimal console guard so the formatting-pass and prompt
// endpoints can be built and tested before the console's sign-in lands in
// admin.cpp. Delete this file (and its declaration block in handlers.h) when
// admin.cpp provides requireConsole, requireConsolePDF and requirePDFAccessByID.

#include <chrono>

#include "base/strings.h"
#include "handlers/handlers.h"

namespace handlers {

namespace {

constexpr std::string_view kSessionCookie = "admin_session";

// The value of the first admin_session cookie, or empty.
std::string sessionToken(const Request& r) {
  for (const auto& part : base::Split(r.get_header_value("Cookie"), ';')) {
    std::string_view kv = base::TrimSpace(part);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || kv.substr(0, eq) != kSessionCookie) continue;
    std::string_view v = kv.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::optional<models::User> signedInUser(db::DB& d, const Request& r) {
  std::string token = sessionToken(r);
  if (token.empty()) return std::nullopt;
  auto session = db::GetSessionByToken(d, token);
  if (!session) return std::nullopt;
  auto now = std::chrono::system_clock::now();
  if (!*session || (*session)->ExpiresAt.Seconds + std::chrono::nanoseconds((*session)->ExpiresAt.Nanos) < now) {
    (void)db::DeleteSession(d, token);
    return std::nullopt;
  }
  auto user = db::GetUser(d, (*session)->UserID);
  if (!user) return std::nullopt;
  return std::move(*user);
}

}  // namespace

std::optional<models::User> AdminHandler::requireConsole(const Request& r, Response& w,
                                                         std::initializer_list<std::string_view> methods) {
  if (!web::requireMethod(r, w, methods)) return std::nullopt;
  auto user = signedInUser(*db_, r);
  if (!user) web::writeJSONError(w, 401, "unauthorized");
  return user;
}

std::optional<std::pair<models::User, models::PDF>> AdminHandler::requireConsolePDF(
    const Request& r, Response& w, std::initializer_list<std::string_view> methods) {
  auto user = requireConsole(r, w, methods);
  if (!user) return std::nullopt;
  auto id = web::readIntParam(r, "id");
  if (id.State != web::ParamState::Ok) {
    web::writeJSONError(w, 403, id.State == web::ParamState::Missing ? "missing id" : "invalid id");
    return std::nullopt;
  }
  auto doc = requirePDFAccessByID(r, *user, id.Value);
  if (!doc) {
    web::writeJSONError(w, 403, doc.error().Message());
    return std::nullopt;
  }
  return std::make_pair(std::move(*user), std::move(*doc));
}

base::Result<models::PDF> AdminHandler::requirePDFAccessByID(const Request&, const models::User& user, int64_t pdfID) {
  auto doc = db::GetPDF(*db_, pdfID);
  if (!doc) return base::Fail("PDF not found");
  if (!doc->OrgID) return base::Fail("PDF has no org");
  auto in = db::IsUserInOrg(*db_, user.ID, *doc->OrgID);
  if (!in || !*in) return base::Fail("access denied");
  return doc;
}

}  // namespace handlers
