// The prompt override store: overrides per organisation or per document,
// their saved versions, and the rule that picks the prompt for a document.
#include "db/db.h"
#include "db/statement.h"

namespace db {

using base::Wrap;

namespace {

// A document's override and the organisation-wide one need separate statements: in SQL `pdf_id =
// NULL` matches no row, so the row without a document can only be found with `IS NULL`.
constexpr const char* kSelectOverrideIDForPDF =
    "SELECT id FROM prompt_overrides WHERE org_id = ? AND pdf_id = ? AND prompt_type = ?";
constexpr const char* kSelectOverrideIDForOrg =
    "SELECT id FROM prompt_overrides WHERE org_id = ? AND pdf_id IS NULL AND prompt_type = ?";
constexpr const char* kInsertOverride =
    "INSERT INTO prompt_overrides (org_id, pdf_id, prompt_type, prompt_content, is_active) VALUES (?, ?, ?, ?, TRUE) "
    "RETURNING id";
// The first text is for SQLite, the second for PostgreSQL. The second spells out UTC time in the
// layout SQLite's CURRENT_TIMESTAMP gives, so updated_at reads alike on both. Saving also sets
// is_active, so an override that was switched off comes back on with its new text.
constexpr SQL kUpdateOverride = {
    "UPDATE prompt_overrides SET prompt_content = ?, is_active = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
    "UPDATE prompt_overrides SET prompt_content = ?, is_active = TRUE, "
    "updated_at = to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') WHERE id = ?"};
// Unlike a save, this does not set updated_at.
constexpr const char* kToggleOverride = "UPDATE prompt_overrides SET is_active = ? WHERE id = ?";
constexpr const char* kSelectOverrideForPDF =
    "SELECT id, org_id, pdf_id, prompt_type, prompt_content, is_active, created_at, updated_at FROM prompt_overrides "
    "WHERE org_id = ? AND pdf_id = ? AND prompt_type = ?";
constexpr const char* kSelectOverrideForOrg =
    "SELECT id, org_id, pdf_id, prompt_type, prompt_content, is_active, created_at, updated_at FROM prompt_overrides "
    "WHERE org_id = ? AND pdf_id IS NULL AND prompt_type = ?";
constexpr const char* kSelectOverrideByID =
    "SELECT id, org_id, pdf_id, prompt_type, prompt_content, is_active, created_at, updated_at FROM prompt_overrides "
    "WHERE id = ?";
// PostgreSQL sorts nulls last in ascending order and SQLite sorts them first. NULLS FIRST makes
// both put the organisation-wide row ahead of the document rows of its type.
constexpr const char* kSelectOverridesForOrg =
    "SELECT id, org_id, pdf_id, prompt_type, prompt_content, is_active, created_at, updated_at FROM prompt_overrides "
    "WHERE org_id = ? ORDER BY prompt_type, pdf_id NULLS FIRST";
constexpr const char* kDeleteOverride = "DELETE FROM prompt_overrides WHERE id = ?";
constexpr const char* kInsertPromptVersion =
    "INSERT INTO prompt_versions (prompt_override_id, prompt_content) VALUES (?, ?) RETURNING id";
// Two versions saved within the same second can share created_at; the id then keeps the newer one
// first.
constexpr const char* kSelectPromptVersions =
    "SELECT id, prompt_override_id, created_at FROM prompt_versions WHERE prompt_override_id = ? ORDER BY created_at "
    "DESC, id DESC";
constexpr const char* kSelectPromptVersion =
    "SELECT id, prompt_override_id, prompt_content, created_at FROM prompt_versions WHERE id = ?";

constexpr const char* kCommit = "COMMIT";

// Columns are taken by position, so this order must match the column list of every SELECT that
// uses it.
void scanOverride(Scanner& sc, models::PromptOverride& o) {
  sc(o.ID)(o.OrgID)(o.PDFID)(o.PromptType)(o.PromptContent)(o.IsActive)(o.CreatedAt)(o.UpdatedAt);
}

void scanID(Scanner& sc, int64_t& id) { sc(id); }

}  // namespace

// Updates the row for this organisation, document and type, or inserts one, and returns its id
// either way. Without pdfID the key is the organisation-wide override. The old text is overwritten
// and not kept; history needs a separate CreatePromptVersion call.
base::Result<int64_t> SavePromptOverride(DB& d, int64_t orgID, std::optional<int64_t> pdfID,
                                         const std::string& promptType, const std::string& content) {
  // One connection for the whole unit; handing it back rolls back a
  // transaction left open by a failure below.
  auto conn = d.Acquire();
  if (!conn) return Wrap("querying prompt override", conn.error());
  Connection& c = *conn->get();
  // The write lock is taken at the start, so two saves of one key run one
  // after the other and the second finds the first one's row.
  if (auto st = c.BeginWrite("prompt_overrides"); !st) return Wrap("querying prompt override", st.error());

  // The lookup runs on the held connection, inside the transaction begun above. Going through d
  // instead would not tie it to that transaction.
  auto existing = pdfID ? queryRowOn<int64_t>(c, kSelectOverrideIDForPDF, scanID, orgID, *pdfID, promptType)
                        : queryRowOn<int64_t>(c, kSelectOverrideIDForOrg, scanID, orgID, promptType);
  if (!existing) return Wrap("querying prompt override", existing.error());

  // A failed query was handled above; an empty optional here means that the key has no row yet.
  if (!*existing) {
    // pdfID is passed on as an optional, so an absent one is stored as NULL, which the `IS NULL`
    // lookup finds next time.
    auto id = insertOn(c, kInsertOverride, orgID, pdfID, promptType, content);
    if (!id) return Wrap("creating prompt override", id.error());
    // The id is handed out only after the commit has succeeded, since until then the row can still
    // be rolled back.
    if (auto cm = c.Script(kCommit); !cm) return Wrap("creating prompt override", cm.error());
    return *id;
  }
  int64_t id = **existing;
  if (auto r = execOn(c, kUpdateOverride, content, id); !r) return Wrap("updating prompt override", r.error());
  if (auto cm = c.Script(kCommit); !cm) return Wrap("updating prompt override", cm.error());
  return id;
}

// The count of changed rows is not looked at, so an id without a row also gives Ok.
base::Status TogglePromptOverride(DB& d, int64_t overrideID, bool active) {
  auto r = exec(d, kToggleOverride, active, overrideID);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Inactive overrides are returned too, so a caller that wants the prompt in force must test
// IsActive, as ResolvePrompt does. An empty optional means no row.
base::Result<std::optional<models::PromptOverride>> GetPromptOverride(DB& d, int64_t orgID,
                                                                      std::optional<int64_t> pdfID,
                                                                      const std::string& promptType) {
  auto row = pdfID ? queryRow<models::PromptOverride>(d, kSelectOverrideForPDF, scanOverride, orgID, *pdfID, promptType)
                   : queryRow<models::PromptOverride>(d, kSelectOverrideForOrg, scanOverride, orgID, promptType);
  if (!row) return Wrap("querying prompt override", row.error());
  return *row;
}

base::Result<std::optional<models::PromptOverride>> GetPromptOverrideByID(DB& d, int64_t overrideID) {
  auto row = queryRow<models::PromptOverride>(d, kSelectOverrideByID, scanOverride, overrideID);
  if (!row) return Wrap("querying prompt override by ID", row.error());
  return *row;
}

base::Result<std::optional<std::vector<models::PromptOverride>>> ListPromptOverridesForOrg(DB& d, int64_t orgID) {
  return absentWhenEmpty(queryList<models::PromptOverride>(d, "listing prompt overrides", "scanning prompt override",
                                                           kSelectOverridesForOrg, scanOverride, orgID));
}

// As with the toggle, an id that matches no row still gives Ok.
base::Status DeletePromptOverride(DB& d, int64_t overrideID) {
  auto r = exec(d, kDeleteOverride, overrideID);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Adds a history row only; the override's current text stays as it is.
base::Result<int64_t> CreatePromptVersion(DB& d, int64_t overrideID, const std::string& content) {
  auto id = insert(d, kInsertPromptVersion, overrideID, content);
  if (!id) return Wrap("creating prompt version", id.error());
  return *id;
}

// The text is not fetched, so Content is left unset in each entry; GetPromptVersion reads it for
// one version.
base::Result<std::optional<std::vector<models::PromptVersion>>> ListPromptVersions(DB& d, int64_t overrideID) {
  return absentWhenEmpty(queryList<models::PromptVersion>(
      d, "querying prompt versions", "scanning prompt version", kSelectPromptVersions,
      [](Scanner& sc, models::PromptVersion& v) { sc(v.ID)(v.OverrideID)(v.CreatedAt); }, overrideID));
}

// An unknown id is an error here, not an empty optional as in GetPromptOverrideByID.
base::Result<models::PromptVersion> GetPromptVersion(DB& d, int64_t versionID) {
  auto row = queryRow<models::PromptVersion>(
      d, kSelectPromptVersion,
      [](Scanner& sc, models::PromptVersion& v) { sc(v.ID)(v.OverrideID)(v.Content)(v.CreatedAt); }, versionID);
  if (!row) return Wrap("querying prompt version", row.error());
  if (!*row) return Wrap("querying prompt version", base::Error(kNoRows));
  return **row;
}

// For document 7 of organisation 3, the override for (3, 7) is tried first, then the one for (3,
// NULL). An empty string means that there is no organisation or no active override, but an active
// override with empty text gives the same result.
base::Result<std::string> ResolvePrompt(DB& d, int64_t pdfID, std::optional<int64_t> orgID,
                                        const std::string& promptType) {
  if (!orgID) return std::string();
  // The document's own override wins; an inactive one is passed over.
  for (std::optional<int64_t> scope : {std::optional<int64_t>(pdfID), std::optional<int64_t>()}) {
    auto o = GetPromptOverride(d, *orgID, scope, promptType);
    if (!o) return std::unexpected(o.error());
    // The first active row ends the search even if its text is empty; the organisation's prompt is
    // then not consulted.
    if (*o && (*o)->IsActive) return (*o)->PromptContent;
  }
  return std::string();
}

}  // namespace db
