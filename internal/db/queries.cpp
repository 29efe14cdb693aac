// Queries on documents, form fields, Markdown versions, users, sessions and
// organisations.
#include <chrono>

#include "base/strings.h"
#include "db/db.h"
#include "db/statement.h"

namespace db {

using base::Wrap;

namespace {

// The hash is looked up across all organisations, so several rows can match; ORDER BY id puts the
// lowest id first and keeps the answer the same from call to call.
constexpr const char* kSelectPDFByMD5 =
    "SELECT id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, llm_error, created_at FROM pdfs "
    "WHERE md5_hash = ? ORDER BY id";
// IS NOT DISTINCT FROM treats two NULLs as equal. With a plain "=", a document without an
// organisation would never be found, because NULL = NULL is not true in SQL.
constexpr const char* kSelectOrgPDFByMD5 =
    "SELECT id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, llm_error, created_at FROM pdfs "
    "WHERE org_id IS NOT DISTINCT FROM ? AND md5_hash = ?";
constexpr const char* kSelectPDFByID =
    "SELECT id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, llm_error, created_at FROM pdfs "
    "WHERE id = ?";
// RETURNING hands back the new id and the columns the database filled in, so no second read is
// needed. The columns must stay in the order scanInsertedPDF reads them.
constexpr const char* kInsertPDF =
    "INSERT INTO pdfs (url, md5_hash, org_id, status, added_by, added_by_visitor) VALUES (?, ?, ?, ?, ?, ?) "
    "RETURNING id, url, md5_hash, org_id, status, error, custom_markdown, llm_status, created_at";
constexpr const char* kSelectPDFAddedBy = "SELECT added_by, added_by_visitor FROM pdfs WHERE id = ?";
// Both columns change together: once a user has claimed the document, it no longer counts as added
// by a visitor. The former values are not tested, so a later claim replaces an earlier one.
constexpr const char* kClaimPDF = "UPDATE pdfs SET added_by = ?, added_by_visitor = FALSE WHERE id = ?";
constexpr const char* kUpdatePDFStatus = "UPDATE pdfs SET status = ? WHERE id = ?";
constexpr const char* kPendingToProcessing = "UPDATE pdfs SET status = 'processing' WHERE status = 'pending'";
// Back to "processing" with no started extraction counted and the old failure gone, only from
// "failed": a second retry of the same document never runs two extractions.
constexpr const char* kRetryFailedPDF =
    "UPDATE pdfs SET status = 'processing', error = NULL, processing_attempts = 0 WHERE id = ? AND status = 'failed'";
// The same retry, which also records the user in the same write. When the document is no longer
// "failed", added_by therefore stays as it was too.
constexpr const char* kRetryFailedPDFBy =
    "UPDATE pdfs SET status = 'processing', error = NULL, processing_attempts = 0, added_by = ?, "
    "added_by_visitor = FALSE WHERE id = ? AND status = 'failed'";
// The addition happens inside the statement, so two callers counting at once both count; reading
// the number and writing it back could lose one.
constexpr const char* kCountProcessingAttempt =
    "UPDATE pdfs SET processing_attempts = processing_attempts + 1 WHERE id = ?";
// llm_error is not touched here and keeps its former text; kUpdatePDFLLMStatusWithError writes
// both columns.
constexpr const char* kUpdatePDFLLMStatus = "UPDATE pdfs SET llm_status = ? WHERE id = ?";
constexpr const char* kUpdatePDFLLMStatusWithError = "UPDATE pdfs SET llm_status = ?, llm_error = ? WHERE id = ?";
constexpr const char* kSelectOrgByDomain = "SELECT org_id FROM org_domains WHERE domain = ?";

// The id settles the order of fields that share a field_index, so the list comes out the same each
// time.
constexpr const char* kSelectFormFields =
    "SELECT id, pdf_id, field_index, field_name, type, custom_label, group_id, llm_suggested_type FROM form_fields "
    "WHERE pdf_id = ? ORDER BY field_index, id";
constexpr const char* kUpdateCustomMarkdown = "UPDATE pdfs SET custom_markdown = ? WHERE id = ?";
// Clearing writes NULL, not ''. The conditional update below accepts either as "no text".
constexpr const char* kClearCustomMarkdown = "UPDATE pdfs SET custom_markdown = NULL WHERE id = ?";
// Test and write in one statement, so a text saved meanwhile is never replaced.
constexpr const char* kSetCustomMarkdownIfEmpty =
    "UPDATE pdfs SET custom_markdown = ? WHERE id = ? AND (custom_markdown IS NULL OR custom_markdown = '')";
// Writes only while the stored text is still the one the caller read. A stored NULL equals nothing
// in SQL, so this statement cannot fill an empty column; ReplaceCustomMarkdownIf sends that case
// to kSetCustomMarkdownIfEmpty.
constexpr const char* kReplaceCustomMarkdownIf =
    "UPDATE pdfs SET custom_markdown = ? WHERE id = ? AND custom_markdown = ?";
constexpr const char* kInsertMarkdownVersion =
    "INSERT INTO markdown_versions (pdf_id, markdown) VALUES (?, ?) RETURNING id";
// The text itself is left out, so a long history can be listed without loading each version. The
// id orders versions that have the same created_at, newest first.
constexpr const char* kSelectMarkdownVersions =
    "SELECT id, pdf_id, created_at FROM markdown_versions WHERE pdf_id = ? ORDER BY created_at DESC, id DESC";
constexpr const char* kSelectMarkdownVersion =
    "SELECT id, pdf_id, markdown, created_at FROM markdown_versions WHERE id = ?";

// Of the user queries here, this one alone reads password_hash; the others leave it out, so the
// hash does not travel with ordinary user records.
constexpr const char* kSelectUserByUsername =
    "SELECT id, username, password_hash, created_at FROM users WHERE username = ?";
constexpr const char* kSelectUserByID = "SELECT id, username, created_at FROM users WHERE id = ?";
constexpr const char* kSelectUserOrgs =
    "SELECT o.id, o.name, o.created_at, o.updated_at FROM orgs o JOIN user_orgs uo ON uo.org_id = o.id WHERE "
    "uo.user_id = ? ORDER BY o.name";
// COUNT(*) yields a row even when nothing matches, so "not a member" arrives as 0 and not as a
// missing row.
constexpr const char* kCountUserOrg = "SELECT COUNT(*) FROM user_orgs WHERE user_id = ? AND org_id = ?";
// Sessions are found by the SHA-256 digest of their token: the table never
// holds a token a reader of the database could present.
constexpr const char* kInsertSession =
    "INSERT INTO sessions (user_id, token_hash, expires_at) VALUES (?, ?, ?) RETURNING id, user_id, expires_at";
// Expiry is not part of the condition: a session past its time is still found, with its
// expires_at, until DeleteExpiredSessions has removed it.
constexpr const char* kSelectSessionByToken = "SELECT id, user_id, expires_at FROM sessions WHERE token_hash = ?";
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE token_hash = ?";
constexpr const char* kDeleteUserSessions = "DELETE FROM sessions WHERE user_id = ?";
// Stored times are local "YYYY-MM-DD HH:MM:SS" with an offset; julianday reads both.
constexpr SQL kDeleteExpiredSessions = {"DELETE FROM sessions WHERE julianday(expires_at) < julianday('now')",
                                        "DELETE FROM sessions WHERE expires_at::timestamptz < now()"};
constexpr const char* kDeleteUser = "DELETE FROM users WHERE id = ?";
// Documents that are not yet completed, or that failed, are left out. The id orders those created
// at the same moment.
constexpr const char* kSelectOrgPDFs =
    "SELECT id, url, status, llm_status, created_at, org_id FROM pdfs WHERE org_id = ? AND status = 'completed' "
    "ORDER BY created_at DESC, id DESC";

constexpr const char* kPDFNotFoundFormat = "pdf not found: {}";
constexpr const char* kUserNotFoundFormat = "user not found: {}";

// Values are read by position, not by column name. The order here must match the column lists of
// kSelectPDFByMD5, kSelectOrgPDFByMD5 and kSelectPDFByID; a column added to one needs the same
// change in the others and here.
void scanPDF(Scanner& sc, models::PDF& p) {
  // The error column is NULL for a document without a failure (a retry sets it so), hence
  // NullAsEmpty for a field that is a plain string.
  sc(p.ID)(p.URL)(p.MD5Hash)(p.OrgID)(p.Status).NullAsEmpty(p.Error);
  sc(p.CustomMarkdown)(p.LLMStatus)(p.LLMError)(p.CreatedAt);
}

// The row an insert returns has no llm_error.
void scanInsertedPDF(Scanner& sc, models::PDF& p) {
  sc(p.ID)(p.URL)(p.MD5Hash)(p.OrgID)(p.Status).NullAsEmpty(p.Error);
  sc(p.CustomMarkdown)(p.LLMStatus)(p.CreatedAt);
}

void scanFormField(Scanner& sc, models::FormField& f) {
  sc(f.ID)(f.PDFID)(f.FieldIndex)(f.FieldName)(f.Type)(f.CustomLabel)(f.GroupID)(f.LLMSuggestedType);
}

// Serves both the insert's RETURNING list and the select by token. Neither has the token, so
// CreateSession and GetSessionByToken put it into the result themselves.
void scanSession(Scanner& sc, models::Session& s) { sc(s.ID)(s.UserID)(s.ExpiresAt); }

}  // namespace

// Documents.

base::Result<std::optional<models::PDF>> GetPDFByMD5(DB& d, const std::string& md5Hash) {
  // The result has two layers, as in the other single-row lookups: the outer one holds a failed
  // query, the inner optional is empty when no row matched. An unknown hash is thus a success
  // without a value, not an error.
  auto row = queryRow<models::PDF>(d, kSelectPDFByMD5, scanPDF, md5Hash);
  if (!row) return Wrap("querying pdf by md5", row.error());
  return *row;
}

base::Result<std::optional<models::PDF>> GetOrgPDFByMD5(DB& d, std::optional<int64_t> orgID,
                                                        const std::string& md5Hash) {
  // An absent orgID looks for a document that belongs to no organisation; it does not widen the
  // search to all of them.
  auto row = queryRow<models::PDF>(d, kSelectOrgPDFByMD5, scanPDF, orgID, md5Hash);
  if (!row) return Wrap("querying pdf by md5", row.error());
  return *row;
}

base::Result<models::PDF> CreatePDF(DB& d, const std::string& url, const std::string& md5Hash,
                                    std::optional<int64_t> orgID, const std::string& status, const AddedBy& by) {
  auto row = queryRow<models::PDF>(d, kInsertPDF, scanInsertedPDF, url, md5Hash, orgID, status, by.UserID, by.Visitor);
  if (!row) return Wrap("creating pdf record", row.error());
  // An insert that succeeds returns its row, so a missing one is reported as an error; without
  // this test the line below would dereference an empty optional.
  if (!*row) return Wrap("creating pdf record", base::Error(kNoRows));
  return **row;
}

// An unknown id is a NotFound error here, since the caller names a document it expects to exist;
// for id 7 the message is "pdf not found: 7".
base::Result<AddedBy> GetPDFAddedBy(DB& d, int64_t id) {
  auto row = queryRow<AddedBy>(
      d, kSelectPDFAddedBy, [](Scanner& sc, AddedBy& by) { sc(by.UserID)(by.Visitor); }, id);
  if (!row) return Wrap("querying pdf", row.error());
  if (!*row) return base::NotFound(fmt::format(kPDFNotFoundFormat, id));
  return **row;
}

// The values follow the order of the placeholders, user first and then document, which is the
// reverse of the parameters. Both are int64_t, so the compiler would not notice a swap.
base::Status ClaimPDF(DB& d, int64_t id, int64_t userID) { return statusOf(exec(d, kClaimPDF, userID, id)); }

base::Status UpdatePDFStatus(DB& d, int64_t id, const std::string& status) {
  return statusOf(exec(d, kUpdatePDFStatus, status, id));
}

base::Status UpdatePDFLLMStatus(DB& d, int64_t id, const std::string& status) {
  return statusOf(exec(d, kUpdatePDFLLMStatus, status, id));
}

base::Status UpdatePDFLLMStatusWithError(DB& d, int64_t id, const std::string& status, const std::string& errMsg) {
  // The message goes through CapText first, because error texts from elsewhere can be of any
  // length.
  return statusOf(exec(d, kUpdatePDFLLMStatusWithError, status, base::CapText(errMsg), id));
}

// Unlike the lookups by hash, a missing row is an error here, so callers get a document or a
// failure and have no third case to handle.
base::Result<models::PDF> GetPDF(DB& d, int64_t id) {
  auto row = queryRow<models::PDF>(d, kSelectPDFByID, scanPDF, id);
  if (!row) return Wrap("querying pdf", row.error());
  if (!*row) return base::NotFound(fmt::format(kPDFNotFoundFormat, id));
  return **row;
}

// The domain is passed on as given, with no change of case or trimming here. A domain no
// organisation has registered gives an empty optional, not an error.
base::Result<std::optional<int64_t>> ResolveOrgByDomain(DB& d, const std::string& domain) {
  auto row = queryRow<int64_t>(
      d, kSelectOrgByDomain, [](Scanner& sc, int64_t& id) { sc(id); }, domain);
  if (!row) return Wrap("resolving org by domain", row.error());
  return *row;
}

// Moves every pending document in the table at once and returns how many there were; 0 is a normal
// result.
base::Result<int64_t> MarkPendingProcessing(DB& d) {
  auto r = exec(d, kPendingToProcessing);
  if (!r) return Wrap("marking pending pdfs processing", r.error());
  return r->Changes;
}

// Without a user the document keeps its added_by; with one, retry and new owner are written
// together. The result tells whether this call won: if two callers retry document 7, the first
// changes one row and gets true, while the second finds "processing", changes none and gets false.
// An unknown id gives false as well. Start the extraction only on true.
base::Result<bool> RetryFailedPDF(DB& d, int64_t id, std::optional<int64_t> byUserID) {
  auto r = byUserID ? exec(d, kRetryFailedPDFBy, *byUserID, id) : exec(d, kRetryFailedPDF, id);
  if (!r) return Wrap("retrying pdf", r.error());
  return r->Changes > 0;
}

// Reads the number that CountProcessingAttempt raises and RetryFailedPDF sets back to 0.
base::Result<int64_t> ProcessingAttempts(DB& d, int64_t id) {
  auto row = queryRow<int64_t>(
      d, "SELECT processing_attempts FROM pdfs WHERE id = ?", [](Scanner& sc, int64_t& n) { sc(n); }, id);
  if (!row) return Wrap("querying pdf", row.error());
  if (!*row) return base::NotFound(fmt::format(kPDFNotFoundFormat, id));
  return **row;
}

base::Status CountProcessingAttempt(DB& d, int64_t id) { return statusOf(exec(d, kCountProcessingAttempt, id)); }

// Form fields, custom Markdown and Markdown versions.

base::Result<std::optional<std::vector<models::FormField>>> GetFormFields(DB& d, int64_t pdfID) {
  // A document without fields gives an absent value rather than an empty vector, so callers must
  // test the optional before they use the list.
  return absentWhenEmpty(queryList<models::FormField>(d, "querying form fields", "scanning form field",
                                                      kSelectFormFields, scanFormField, pdfID));
}

// Replaces whatever is stored, without a test. Where an edit made meanwhile must survive,
// ReplaceCustomMarkdownIf is the one to use.
base::Status UpdateCustomMarkdown(DB& d, int64_t pdfID, const std::string& markdown) {
  return statusOf(exec(d, kUpdateCustomMarkdown, markdown, pdfID));
}

base::Status ClearCustomMarkdown(DB& d, int64_t pdfID) { return statusOf(exec(d, kClearCustomMarkdown, pdfID)); }

base::Result<bool> SetCustomMarkdownIfEmpty(DB& d, int64_t pdfID, const std::string& markdown) {
  auto r = exec(d, kSetCustomMarkdownIfEmpty, markdown, pdfID);
  if (!r) return std::unexpected(r.error());
  // False means that nothing was written, either because the document already has a text or
  // because there is no such document.
  return r->Changes > 0;
}

// Compare and swap on the text: the new one is stored only if the old one is still as the caller
// last saw it. If the caller expects "A" and someone has saved "B" since, no row matches, "B"
// stays and the result is false.
base::Result<bool> ReplaceCustomMarkdownIf(DB& d, int64_t pdfID, const std::optional<std::string>& expected,
                                           const std::string& markdown) {
  // Absent and empty both mean "no text yet". They take the other statement because a stored NULL
  // would not match "custom_markdown = ''", and the first text could then never be saved this way.
  if (!expected || expected->empty()) return SetCustomMarkdownIfEmpty(d, pdfID, markdown);
  auto r = exec(d, kReplaceCustomMarkdownIf, markdown, pdfID, *expected);
  if (!r) return std::unexpected(r.error());
  return r->Changes > 0;
}

// Adds a row to the history only; the document's custom_markdown is not changed by this call.
base::Result<int64_t> CreateMarkdownVersion(DB& d, int64_t pdfID, const std::string& markdown) {
  auto id = insert(d, kInsertMarkdownVersion, pdfID, markdown);
  if (!id) return Wrap("creating markdown version", id.error());
  return *id;
}

// The versions come without their Markdown, which the query does not select; GetMarkdownVersion
// loads the text of one.
base::Result<std::optional<std::vector<models::MarkdownVersion>>> ListMarkdownVersions(DB& d, int64_t pdfID) {
  return absentWhenEmpty(queryList<models::MarkdownVersion>(
      d, "querying markdown versions", "scanning markdown version", kSelectMarkdownVersions,
      [](Scanner& sc, models::MarkdownVersion& v) { sc(v.ID)(v.PDFID)(v.CreatedAt); }, pdfID));
}

// The lookup is by version id alone. PDFID in the result tells which document the version belongs
// to, for a caller that started from a document.
base::Result<std::optional<models::MarkdownVersion>> GetMarkdownVersion(DB& d, int64_t versionID) {
  auto row = queryRow<models::MarkdownVersion>(
      d, kSelectMarkdownVersion,
      [](Scanner& sc, models::MarkdownVersion& v) { sc(v.ID)(v.PDFID)(v.Markdown)(v.CreatedAt); }, versionID);
  if (!row) return Wrap("querying markdown version", row.error());
  return *row;
}

// Users, sessions and organisations.

base::Result<std::optional<models::User>> GetUserByUsername(DB& d, const std::string& username) {
  // Fills PasswordHash, which GetUser and ListUsers leave unset. An unknown name is an empty
  // optional, not an error.
  auto row = queryRow<models::User>(
      d, kSelectUserByUsername, [](Scanner& sc, models::User& u) { sc(u.ID)(u.Username)(u.PasswordHash)(u.CreatedAt); },
      username);
  if (!row) return Wrap("querying user", row.error());
  return *row;
}

base::Result<models::User> GetUser(DB& d, int64_t id) {
  auto row = queryRow<models::User>(
      d, kSelectUserByID, [](Scanner& sc, models::User& u) { sc(u.ID)(u.Username)(u.CreatedAt); }, id);
  if (!row) return Wrap("querying user", row.error());
  if (!*row) return base::NotFound(fmt::format(kUserNotFoundFormat, id));
  return **row;
}

base::Result<std::optional<std::vector<models::Org>>> GetUserOrgs(DB& d, int64_t userID) {
  return absentWhenEmpty(queryList<models::Org>(
      d, "querying user orgs", "scanning org", kSelectUserOrgs,
      [](Scanner& sc, models::Org& o) { sc(o.ID)(o.Name)(o.CreatedAt)(o.UpdatedAt); }, userID));
}

// A failed query is returned as an error and must not be read as "not a member"; false is given
// only when the count is 0 or absent.
base::Result<bool> IsUserInOrg(DB& d, int64_t userID, int64_t orgID) {
  auto row = queryRow<int64_t>(
      d, kCountUserOrg, [](Scanner& sc, int64_t& n) { sc(n); }, userID, orgID);
  if (!row) return Wrap("checking user org membership", row.error());
  return row->value_or(0) > 0;
}

// The table receives only the digest, while the returned Session carries the token itself. It has
// to come from the argument, since it cannot be worked out from the stored row.
base::Result<models::Session> CreateSession(DB& d, int64_t userID, const std::string& token,
                                            std::chrono::system_clock::duration duration) {
  // The end is fixed now, by this process's clock, and is not moved by later use: a session made
  // at 10:00 with a duration of two hours ends at 12:00. DeleteExpiredSessions compares it with
  // the database's clock.
  std::string expiresAt = base::FormatDBTimeLocal(std::chrono::system_clock::now() + duration);
  auto row = queryRow<models::Session>(d, kInsertSession, scanSession, userID, SessionDigest(token), expiresAt);
  if (!row) return Wrap("creating session", row.error());
  if (!*row) return Wrap("creating session", base::Error(kNoRows));
  (*row)->Token = token;
  return **row;
}

base::Result<std::optional<models::Session>> GetSessionByToken(DB& d, const std::string& token) {
  // The digest must be computed just as in CreateSession; a change to SessionDigest would leave
  // every existing session unfindable.
  auto row = queryRow<models::Session>(d, kSelectSessionByToken, scanSession, SessionDigest(token));
  if (!row) return Wrap("querying session", row.error());
  // Only a found session gets the token; with no match the optional is empty and must not be
  // dereferenced.
  if (*row) (*row)->Token = token;
  return *row;
}

base::Status DeleteSession(DB& d, const std::string& token) {
  return statusOf(exec(d, kDeleteSession, SessionDigest(token)));
}

// Ends all of a user's sessions, on whatever device they were opened, and returns how many there
// were.
base::Result<int64_t> DeleteUserSessions(DB& d, int64_t userID) {
  auto r = exec(d, kDeleteUserSessions, userID);
  if (!r) return Wrap("deleting sessions", r.error());
  return r->Changes;
}

base::Result<int64_t> DeleteExpiredSessions(DB& d) {
  // The statement is a pair, the SQLite form first and the PostgreSQL form second, because the two
  // read stored times differently.
  auto r = exec(d, kDeleteExpiredSessions);
  if (!r) return Wrap("deleting expired sessions", r.error());
  return r->Changes;
}

// Returns a plain vector, empty when the organisation has no completed documents, unlike the lists
// above that use an absent value.
base::Result<std::vector<models::AdminPDF>> ListOrgPDFs(DB& d, int64_t orgID) {
  return queryList<models::AdminPDF>(
      d, "listing org PDFs", "scanning pdf", kSelectOrgPDFs,
      [](Scanner& sc, models::AdminPDF& p) { sc(p.ID)(p.URL)(p.Status)(p.LLMStatus)(p.CreatedAt)(p.OrgID); }, orgID);
}

// Provisioning (the command line only; the service never writes these tables).

namespace {

constexpr const char* kInsertOrg = "INSERT INTO orgs (name) VALUES (?) RETURNING id";
// Names are not assumed to be unique. Two rows are enough to tell the cases apart: none is
// unknown, one is clear, two means the name is ambiguous, however many more there are.
constexpr const char* kSelectOrgsByName =
    "SELECT id, name, created_at, updated_at FROM orgs WHERE name = ? ORDER BY id LIMIT 2";
constexpr const char* kSelectOrgs = "SELECT id, name, created_at, updated_at FROM orgs ORDER BY name, id";
// There is no ON CONFLICT clause, so a row that breaks a constraint of the table comes back as an
// error instead of being ignored.
constexpr const char* kInsertOrgDomain = "INSERT INTO org_domains (org_id, domain) VALUES (?, ?)";
constexpr const char* kDeleteOrgDomain = "DELETE FROM org_domains WHERE org_id = ? AND domain = ?";
constexpr const char* kSelectOrgDomains = "SELECT domain FROM org_domains WHERE org_id = ? ORDER BY domain";
constexpr const char* kInsertUser = "INSERT INTO users (username, password_hash) VALUES (?, ?) RETURNING id";
constexpr const char* kUpdateUserPassword = "UPDATE users SET password_hash = ? WHERE id = ?";
constexpr const char* kSelectUsers = "SELECT id, username, created_at FROM users ORDER BY username";
constexpr const char* kInsertUserOrg = "INSERT INTO user_orgs (user_id, org_id) VALUES (?, ?)";

// Reads the columns of kSelectOrgsByName and kSelectOrgs by position, so both must keep this
// order.
void scanOrg(Scanner& sc, models::Org& o) { sc(o.ID)(o.Name)(o.CreatedAt)(o.UpdatedAt); }

}  // namespace

base::Result<int64_t> CreateOrg(DB& d, const std::string& name) {
  auto id = insert(d, kInsertOrg, name);
  if (!id) return Wrap("creating org", id.error());
  return *id;
}

// Returns at most two organisations, so the size of the list is not the number that bear the name.
base::Result<std::vector<models::Org>> GetOrgsByName(DB& d, const std::string& name) {
  return queryList<models::Org>(d, "querying org", "scanning org", kSelectOrgsByName, scanOrg, name);
}

base::Result<std::vector<models::Org>> ListOrgs(DB& d) {
  return queryList<models::Org>(d, "listing orgs", "scanning org", kSelectOrgs, scanOrg);
}

base::Status AddOrgDomain(DB& d, int64_t orgID, const std::string& domain) {
  auto r = exec(d, kInsertOrgDomain, orgID, domain);
  if (!r) return Wrap("adding domain", r.error());
  return base::Ok();
}

// False means that the organisation did not have this domain. Both values are in the condition, so
// a domain of another organisation is left alone.
base::Result<bool> RemoveOrgDomain(DB& d, int64_t orgID, const std::string& domain) {
  auto r = exec(d, kDeleteOrgDomain, orgID, domain);
  if (!r) return Wrap("removing domain", r.error());
  return r->Changes > 0;
}

base::Result<std::vector<std::string>> ListOrgDomains(DB& d, int64_t orgID) {
  return queryList<std::string>(
      d, "listing domains", "scanning domain", kSelectOrgDomains, [](Scanner& sc, std::string& s) { sc(s); }, orgID);
}

// The caller passes the finished hash; nothing is hashed here, and a plain password would be
// stored as it is.
base::Result<int64_t> CreateUser(DB& d, const std::string& username, const std::string& passwordHash) {
  auto id = insert(d, kInsertUser, username, passwordHash);
  if (!id) return Wrap("creating user", id.error());
  return *id;
}

// Existing sessions are not ended by this statement; DeleteUserSessions does that.
base::Status UpdateUserPassword(DB& d, int64_t userID, const std::string& passwordHash) {
  return statusOf(exec(d, kUpdateUserPassword, passwordHash, userID));
}

base::Status DeleteUser(DB& d, int64_t userID) {
  // Its memberships and sessions go with it (ON DELETE CASCADE).
  return statusOf(exec(d, kDeleteUser, userID));
}

base::Result<std::vector<models::User>> ListUsers(DB& d) {
  return queryList<models::User>(d, "listing users", "scanning user", kSelectUsers,
                                 [](Scanner& sc, models::User& u) { sc(u.ID)(u.Username)(u.CreatedAt); });
}

// The user comes first and the organisation second, in the parameters and in the statement; both
// are int64_t, so a swap would compile.
base::Status AddUserToOrg(DB& d, int64_t userID, int64_t orgID) {
  auto r = exec(d, kInsertUserOrg, userID, orgID);
  if (!r) return Wrap("adding membership", r.error());
  return base::Ok();
}

}  // namespace db
