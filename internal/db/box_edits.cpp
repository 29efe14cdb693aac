// The versions of the corrections made to a printed form's found boxes.
#include "db/db.h"
#include "db/statement.h"

namespace db {

namespace {

constexpr const char* kSelectLatest =
    "SELECT id, pdf_id, version, edits, created_at FROM box_edits WHERE pdf_id = ? ORDER BY version DESC LIMIT 1";
constexpr const char* kSelectAll =
    "SELECT id, pdf_id, version, edits, created_at FROM box_edits WHERE pdf_id = ? ORDER BY version DESC";
// Only on top of the version the edits were made from: a concurrent edit makes this one insert
// nothing, and the unique key catches two that read the same newest version at once.
constexpr SQL kInsert = {
    "INSERT INTO box_edits (pdf_id, version, edits) SELECT ?, ?, ? WHERE (SELECT coalesce(max(version), 0) FROM "
    "box_edits WHERE pdf_id = ?) = ? ON CONFLICT DO NOTHING RETURNING id, pdf_id, version, edits, created_at",
    "INSERT INTO box_edits (pdf_id, version, edits) SELECT ?::bigint, ?::bigint, ?::text WHERE (SELECT "
    "coalesce(max(version), 0) FROM box_edits WHERE pdf_id = ?) = ?::bigint ON CONFLICT DO NOTHING RETURNING id, "
    "pdf_id, version, edits, "
    "created_at"};

void scanEdit(Scanner& sc, BoxEditVersion& v) { sc(v.ID)(v.PDFID)(v.Version)(v.Edits)(v.CreatedAt); }

}  // namespace

base::Result<std::optional<BoxEditVersion>> LatestBoxEdits(DB& d, int64_t pdfID) {
  auto row = queryRow<BoxEditVersion>(d, kSelectLatest, scanEdit, pdfID);
  if (!row) return Wrap("querying box edits", row.error());
  return *row;
}

base::Result<std::vector<BoxEditVersion>> ListBoxEdits(DB& d, int64_t pdfID) {
  return queryList<BoxEditVersion>(d, "querying box edits", "scanning box edits", kSelectAll, scanEdit, pdfID);
}

base::Result<std::optional<BoxEditVersion>> CreateBoxEdits(DB& d, int64_t pdfID, int64_t after,
                                                           const std::string& edits) {
  auto row = queryRow<BoxEditVersion>(d, kInsert, scanEdit, pdfID, after + 1, edits, pdfID, after);
  if (!row) return Wrap("storing box edits", row.error());
  return *row;
}

}  // namespace db
