// The console: sign-in with a bcrypt password check, 24-hour sessions in the
// admin_session cookie, the console pages, and the access checks every console
// endpoint runs.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/strings.h"
#include "handlers/handlers.h"
#include "service/passwords.h"
#include "web/client.h"

namespace handlers {

namespace {

// Signs console users in and out and decides, for each request, who is asking and whether they may
// touch a document. Login passes the throttle, checks the password, then startSession stores a
// random token and sends it as a cookie. Later requests go through RequireConsole or
// RequireConsolePDF, which trace that cookie back to a session row, a user and, for documents, an
// organisation membership. A guard that returns nothing has already written the response, so its
// caller must simply return. NewConsole builds the parts around one shared ConsoleSessions, and
// RegisterConsoleRoutes binds them to their paths.
constexpr const char* kFrontendIndex = "frontend/dist/index.html";
constexpr const char* kSessionCookie = "admin_session";
// Handed to CreateSession; the cookie's expiry is then taken from the stored row, so browser and
// database agree on the end.
constexpr auto kSessionDuration = std::chrono::hours(24);
constexpr const char* kLoginPath = "/admin/login";
constexpr const char* kAdminPath = "/admin";
constexpr const char* kConsoleTree = "/admin/";
// Lies inside kConsoleTree, which is why the catch-all has to test for it before serving a page.
constexpr const char* kConsoleAPITree = "/admin/api/";

constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kInvalidCredentials = "invalid credentials";
constexpr std::string_view kSessionFailed = "failed to create session";
constexpr std::string_view kCrossSiteRefused = "cross-site request refused";

// Refusal texts that RequireConsolePDF passes on to the client in a 403.
constexpr const char* kMissingID = "missing id";
constexpr const char* kPDFNotFound = "PDF not found";
constexpr const char* kPDFHasNoOrg = "PDF has no org";

// 256 bits. The token alone identifies a session, so it has to be long enough that guessing one is
// hopeless.
constexpr int kTokenBytes = 32;

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string cookieDate(std::chrono::sys_seconds t) {
  // Indexed by tm_wday, where 0 is Sunday, and below by tm_mon, where 0 is January; the order of
  // the entries matters.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm g {};
  // gmtime_r fills the caller's struct, where gmtime would use a buffer shared between threads.
  gmtime_r(&secs, &g);
  // tm_year counts from 1900, so 2006 is held as 106. A zero time gives "Thu, 01 Jan 1970 00:00:00
  // GMT", which Logout relies on to expire the cookie.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
                     g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

// Secure when the browser came over HTTPS (as a trusted proxy says) or the
// operator says all its traffic does.
void setSessionCookie(const Request& r, Response& w, const std::string& value, std::chrono::sys_seconds expires,
                      bool alwaysSecure) {
  bool secure = alwaysSecure || OverHTTPS(r);
  // HttpOnly keeps the token from page scripts, and SameSite=Strict keeps browsers from sending it
  // with cross-site requests. Name and path must stay the same for every value: that is how the
  // empty cookie of Logout replaces the one set at sign-in.
  w.SetHeader("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly; SameSite=Strict{}", kSessionCookie, value,
                                        cookieDate(expires), secure ? "; Secure" : ""));
}

}  // namespace

// Returns nullopt once it has answered 413 or 400, so callers return without writing anything
// more. A body of exactly kMaxJSONBodyBytes is still accepted.
std::optional<base::JSON> readJSONBody(const Request& r, Response& w) {
  if (r.body.size() > static_cast<size_t>(kMaxJSONBodyBytes)) {
    web::WriteJSONError(w, 413, web::kBodyTooLarge);
    return std::nullopt;
  }
  auto doc = base::ParseJSONDocument(r.body);
  if (!doc) web::WriteJSONError(w, 400, kInvalidJSON);
  return doc;
}

// The throttle is given the member db_, because the parameter db has been moved from by then. This
// needs db_ to be declared before throttle_ in the class, since members are initialised in
// declaration order.
ConsoleSessions::ConsoleSessions(std::shared_ptr<db::DB> db, ConsoleOptions options)
    : db_(std::move(db)),
      options_(options),
      dummyHash_(NewDummyHash()),
      throttle_(std::make_shared<LoginThrottle>(options.Throttle, db_)) {}

// ---- tokens, cookies, passwords ----

namespace {

// 32 bytes from the secure random source as 64 lowercase hex digits.
base::Result<std::string> generateToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  // RAND_bytes reports success only as 1. Any other result must stop here, or the zero-filled
  // array would become a predictable token.
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) return base::Fail("reading random bytes failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The value of the first admin_session cookie, or empty.
std::string sessionToken(const Request& r) {
  if (!r.HasHeader("Cookie")) return {};
  for (const auto& part : base::Split(r.HeaderValue("Cookie"), ';')) {
    std::string_view kv = base::TrimLeftChars(base::TrimRightChars(part, " \t"), " \t");
    // Splits at the first '=' only, so a value may itself contain '='. The name must match
    // exactly, including case.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || kv.substr(0, eq) != kSessionCookie) continue;
    std::string_view value = kv.substr(eq + 1);
    // A cookie value may be wrapped in double quotes, which are not part of the token: "abc" in
    // quotes is looked up as abc. The size test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace

// A null hash means there is no such user. The comparison runs first and the pointer is tested
// afterwards, so a missing user takes as long as a wrong password, and even a password that
// matched the dummy hash is refused.
bool ConsoleSessions::checkPassword(const std::string& password, const std::string* hash) const {
  bool ok = CheckPassword(password, hash ? *hash : dummyHash_);
  return ok && hash != nullptr;
}

// ---- access checks ----

base::Result<models::User> ConsoleSessions::requireAuth(const Request& r) {
  std::string token = sessionToken(r);
  if (token.empty()) return base::Fail("no session");
  auto session = db::GetSessionByToken(*db_, token);
  if (!session) {
    base::Logf("Error looking up session: {}", session.error());
    return base::Wrap("session error", session.error());
  }
  // An unknown token and an expired one are treated alike, and the row is deleted on the way. The
  // comparison is strict, so a session is still good at the very instant it expires.
  if (!*session || (*session)->ExpiresAt < base::Now()) {
    endSession(token);
    return base::Fail("expired session");
  }
  auto user = db::GetUser(*db_, (*session)->UserID);
  if (!user) {
    // An unknown id is a root error; a wrapped one is the database failing.
    if (user.error().Cause()) base::Logf("Error looking up user {}: {}", (*session)->UserID, user.error());
    return base::Wrap("user not found", user.error());
  }
  return std::move(*user);
}

// Checks in turn that the document exists, that it belongs to an organisation and that the user is
// a member of it. Each refusal is a plain failure without a cause, which is how RequireConsolePDF
// tells it from a database error.
base::Result<models::PDF> ConsoleSessions::RequirePDFAccessByID(const models::User& user, int64_t pdfID) {
  auto pdf = db::GetPDF(*db_, pdfID);
  if (!pdf) {
    if (!pdf.error().Is(base::ErrorKind::NotFound)) {
      base::Logf("Error looking up PDF {}: {}", pdfID, pdf.error());
      return std::unexpected(pdf.error());
    }
    // Replaces the database's NotFound with a plain failure, so RequireConsolePDF answers an
    // unknown document with 403 like the other refusals.
    return base::Fail(kPDFNotFound);
  }
  if (!pdf->OrgID) return base::Fail(kPDFHasNoOrg);
  if (!IsMember(user.ID, *pdf->OrgID)) return base::Fail(std::string(kAccessDenied));
  return std::move(*pdf);
}

// Fails closed: when the membership cannot be read, the error is logged and the user counts as not
// belonging.
bool ConsoleSessions::IsMember(int64_t userID, int64_t orgID) {
  auto member = db::IsUserInOrg(*db_, userID, orgID);
  if (!member) {
    base::Logf("Error checking whether user {} belongs to org {}: {}", userID, orgID, member.error());
    return false;
  }
  return *member;
}

// A failed delete is only logged, so neither a refusal nor a sign-out is held up by it.
void ConsoleSessions::endSession(const std::string& token) {
  if (auto st = db::DeleteSession(*db_, token); !st) base::Logf("Error deleting session: {}", st.error());
}

bool requireOwnPage(const Request& r, Response& w) {
  // GET and HEAD are let through from anywhere, which holds only as long as handlers reached by
  // them change nothing.
  if (r.method == "GET" || r.method == "HEAD" || FromOwnPage(r)) return true;
  web::WriteJSONError(w, 403, kCrossSiteRefused);
  return false;
}

std::optional<models::User> ConsoleSessions::RequireConsole(const Request& r, Response& w,
                                                            std::initializer_list<std::string_view> methods) {
  // The checks that need no database come first, so a wrong method or a cross-site request is
  // turned away before the session lookup.
  if (!web::RequireMethod(r, w, methods)) return std::nullopt;
  if (!requireOwnPage(r, w)) return std::nullopt;
  auto user = requireAuth(r);
  if (!user) {
    // The database being out says nothing about the session: the client is not sent to sign in again.
    if (user.error().Is(base::ErrorKind::Unavailable)) {
      web::WriteJSONErrorOf(w, user.error());
    } else {
      web::WriteJSONError(w, 401, kUnauthorized);
    }
    return std::nullopt;
  }
  return std::move(*user);
}

std::optional<std::pair<models::User, models::PDF>> ConsoleSessions::RequireConsolePDF(
    const Request& r, Response& w, std::initializer_list<std::string_view> methods) {
  auto user = RequireConsole(r, w, methods);
  if (!user) return std::nullopt;
  auto id = web::ReadIntParam(r, "id");
  // Starts as the answer for a missing id; the two tests below replace it when the parameter is
  // invalid or was read.
  base::Result<models::PDF> pdf = base::Fail(kMissingID);
  if (id.State == web::ParamState::Invalid) pdf = base::Fail(std::string(kInvalidID));
  if (id.State == web::ParamState::Ok) pdf = RequirePDFAccessByID(*user, id.Value);
  if (!pdf) {
    // Refusals are 403 with their text; a database failure is the database's.
    if (pdf.error().Is(base::ErrorKind::Internal) && !pdf.error().Cause()) {
      web::WriteJSONError(w, 403, pdf.error().Message());
    } else {
      web::WriteJSONErrorOf(w, pdf.error());
    }
    return std::nullopt;
  }
  return std::make_pair(std::move(*user), std::move(*pdf));
}

// ---- sign-in and pages ----

bool ConsoleSessions::refuseThrottled(const std::string& username, const std::string& address, Response& w) {
  // Reserve counts the attempt before the password is checked, so parallel guesses cannot all slip
  // in ahead of the first failure. No value means go ahead; otherwise it is the wait sent in
  // Retry-After. Callers give the attempt back with Succeeded once the password proves right.
  auto wait = throttle_->Reserve(username, address, LoginThrottle::Clock::now());
  if (!wait) return false;
  w.SetHeader("Retry-After", std::to_string(*wait));
  web::WriteJSONError(w, 429, kTooManyFailures);
  return true;
}

void ConsoleSessions::Login(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"POST"}) || !requireOwnPage(r, w)) return;
  auto req = readJSONBody<models::LoginRequest>(r, w);
  if (!req) return;
  // Checked before the user is looked up: a name that does not exist is
  // throttled exactly like one that does.
  const std::string address = ClientAddress(r);
  if (refuseThrottled(req->Username, address, w)) return;
  auto user = db::GetUserByUsername(*db_, req->Username);
  if (!user) {
    base::Logf("Login error: {}", user.error());
    // Nothing was checked: the right password must not be told it is wrong.
    if (user.error().Is(base::ErrorKind::Unavailable)) {
      web::WriteJSONErrorOf(w, user.error());
    } else {
      web::WriteJSONError(w, 401, kInvalidCredentials);
    }
    return;
  }
  // An unknown name is checked against the dummy hash: both failures cost one bcrypt.
  if (!checkPassword(req->Password, *user ? &(*user)->PasswordHash : nullptr)) {
    web::WriteJSONError(w, 401, kInvalidCredentials);
    return;
  }
  // Must use the same name and address as the reservation above, or another entry would be
  // credited.
  throttle_->Succeeded(req->Username, address);
  auto token = startSession(r, w, (*user)->ID);
  if (!token) return;
  models::LoginResponse resp;
  resp.Token = *token;
  web::WriteJSON(w, 200, models::ToJSON(resp));
}

// Shared by Login and ChangePassword. On success it has only set the cookie and the caller still
// writes the body; on nullopt the 500 is already written.
std::optional<std::string> ConsoleSessions::startSession(const Request& r, Response& w, int64_t userID) {
  auto token = generateToken();
  if (!token) {
    web::WriteJSONError(w, 500, kSessionFailed);
    return std::nullopt;
  }
  auto session = db::CreateSession(*db_, userID, *token, kSessionDuration);
  if (!session) {
    base::Logf("Session creation error: {}", session.error());
    web::WriteJSONError(w, 500, kSessionFailed);
    return std::nullopt;
  }
  // Set only after the row exists, so the browser never receives a token the database does not
  // know.
  setSessionCookie(r, w, *token, session->ExpiresAt.Seconds, options_.CookieSecure);
  return std::move(*token);
}

void ConsoleSessions::Logout(const Request& r, Response& w) {
  // Ending a session is a change too: only the console's own pages may ask, whatever the method.
  if (!FromOwnPage(r)) {
    web::WriteJSONError(w, 403, kCrossSiteRefused);
    return;
  }
  // The cookie is cleared below even if the row could not be deleted or there was no token at all.
  if (std::string token = sessionToken(r); !token.empty()) endSession(token);
  setSessionCookie(r, w, "", std::chrono::sys_seconds{}, options_.CookieSecure);
  // 303 makes the browser fetch the login page with GET, even after a POST.
  web::Redirect(w, 303, kLoginPath);
}

void ConsoleSessions::AdminPage(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  // Calls requireAuth directly instead of RequireConsole, because a person opening a page needs a
  // redirect to the login and not a JSON error.
  if (!requireAuth(r)) {
    web::Redirect(w, 303, kLoginPath);
    return;
  }
  web::ServeFile(r, w, kFrontendIndex);
}

void ConsoleSessions::LoginPage(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  if (std::string token = sessionToken(r); !token.empty()) {
    auto session = db::GetSessionByToken(*db_, token);
    // The same test of expiry as in requireAuth. A failed lookup falls through to the login page
    // instead of an error.
    if (session && *session && !((*session)->ExpiresAt < base::Now())) {
      web::Redirect(w, 303, kAdminPath);
      return;
    }
  }
  web::ServeFile(r, w, kFrontendIndex);
}

void ConsoleSessions::UserPage(const Request& r, Response& w) {
  auto user = RequireConsole(r, w, {"GET"});
  if (!user) return;
  web::WriteJSON(w, 200, base::JSON{{"username", user->Username}});
}

// ---- routes ----

Console NewConsole(const service::Services& services, std::shared_ptr<Handler> publicAPI, ConsoleOptions options) {
  Console c;
  // Built first, because the other three parts take the shared sessions object.
  c.Sessions = std::make_shared<ConsoleSessions>(services.Database, options);
  c.Documents =
      std::make_shared<ConsoleDocuments>(services, c.Sessions, std::move(publicAPI), options.MarkdownMaxNotes);
  c.Prompts = std::make_shared<ConsolePrompts>(services.Database, c.Sessions);
  c.Formatting = std::make_shared<ConsoleFormatting>(c.Sessions, services.Formatting);
  return c;
}

void RegisterConsoleRoutes(web::Router& router, const Console& console) {
  const auto& sessions = console.Sessions;
  const auto& docs = console.Documents;
  const auto& prompts = console.Prompts;
  const auto& formatting = console.Formatting;
  // The same limit that readJSONBody checks again on the body it is given.
  router.LimitBodies(kConsoleTree, {kMaxJSONBodyBytes, true});
  router.Handle(kAdminPath, route(sessions, &ConsoleSessions::AdminPage));
  router.Handle(kLoginPath, route(sessions, &ConsoleSessions::LoginPage));
  // A bcrypt check keeps a core busy for a quarter of a second or more: such
  // requests have a lane of their own, so guesses never delay forms and fills.
  router.Handle("/admin/api/login", route(sessions, &ConsoleSessions::Login), web::Lane::Logins);
  router.Handle("/admin/api/password", route(sessions, &ConsoleSessions::ChangePassword), web::Lane::Logins);
  router.Handle("/admin/api/logout", route(sessions, &ConsoleSessions::Logout));
  router.Handle("/admin/api/user", route(sessions, &ConsoleSessions::UserPage));
  // The Markdown read and the preview extract the document: heavy lane.
  router.Handle("/admin/api/orgs", route(docs, &ConsoleDocuments::ListOrgs));
  router.Handle("/admin/api/pdfs", route(docs, &ConsoleDocuments::ListPDFs));
  router.Handle("/admin/api/markdown", route(docs, &ConsoleDocuments::GetMarkdown), web::Lane::Heavy);
  router.Handle("/admin/api/save", route(docs, &ConsoleDocuments::SaveMarkdown));
  router.Handle("/admin/api/preview", route(docs, &ConsoleDocuments::PreviewForm), web::Lane::Heavy);
  router.Handle("/admin/api/versions", route(docs, &ConsoleDocuments::ListMarkdownVersions));
  router.Handle("/admin/api/versions/get", route(docs, &ConsoleDocuments::GetMarkdownVersion));
  router.Handle("/admin/api/boxes", route(docs, &ConsoleDocuments::Boxes), web::Lane::Heavy);
  router.Handle("/admin/api/boxes/add", route(docs, &ConsoleDocuments::AddBox), web::Lane::Heavy);
  router.Handle("/admin/api/boxes/remove", route(docs, &ConsoleDocuments::RemoveBox), web::Lane::Heavy);
  router.Handle("/admin/api/boxes/restore", route(docs, &ConsoleDocuments::RestoreBoxes), web::Lane::Heavy);
  router.Handle("/admin/api/documents", route(docs, &ConsoleDocuments::ListDocuments));
  router.Handle("/admin/api/document", route(docs, &ConsoleDocuments::GetDocument));
  // Adding downloads the file: the lane of the public add.
  router.Handle("/admin/api/documents/add", route(docs, &ConsoleDocuments::AddDocument), web::Lane::Downloads);
  router.Handle("/admin/api/documents/retry", route(docs, &ConsoleDocuments::RetryDocument));
  router.Handle("/admin/api/llm", route(formatting, &ConsoleFormatting::LLMState));
  router.Handle("/admin/api/llm/reprocess", route(formatting, &ConsoleFormatting::ReprocessLLM));
  router.Handle("/admin/api/prompts", route(prompts, &ConsolePrompts::GetPrompts));
  router.Handle("/admin/api/prompts/save", route(prompts, &ConsolePrompts::SavePrompt));
  router.Handle("/admin/api/prompts/toggle", route(prompts, &ConsolePrompts::TogglePromptOverride));
  router.Handle("/admin/api/prompts/delete", route(prompts, &ConsolePrompts::DeletePrompt));
  router.Handle("/admin/api/prompt-versions", route(prompts, &ConsolePrompts::ListPromptVersions));
  router.Handle("/admin/api/prompt-versions/get", route(prompts, &ConsolePrompts::GetPromptVersion));
  // The console pages of the catch-all: every path below /admin/ except the
  // API, whose unknown paths stay 404 like any other.
  router.HandleTree(kConsoleTree, [sessions](const Request& r, Response& w) {
    // With this test /admin/api/nothing gets a 404, while /admin/anything gets the console page or
    // the redirect to the login.
    if (base::StartsWith(r.path, kConsoleAPITree)) {
      web::WriteError(w, 404, web::kPageNotFound);
      return;
    }
    sessions->AdminPage(r, w);
  });
}

}  // namespace handlers
