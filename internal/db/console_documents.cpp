// The console's view of an organisation's documents: one page of a search,
// the version that matches the live text, and the reset of a failed document.
#include <fmt/format.h>

#include "db/db.h"
#include "db/statement.h"

namespace db {

namespace {

// Newest first, as the list shows them; the index makes the first page of a
// large organisation as quick as a small one's. A failed document is in the
// organisation's lists or in the visitors' one, never both: the last bound
// value says which.
// SQLite's LIKE ignores the case of ASCII letters; PostgreSQL's ILIKE matches that.
constexpr const char* kPageWhere =
    " FROM pdfs WHERE org_id = ? AND (? = 'all' OR status = ? OR (? = 'processing' AND status = 'pending'))"
    " AND (status <> 'failed' OR added_by_visitor = ?) AND url LIKE ? ESCAPE '\\'";
constexpr const char* kPageWherePostgres =
    " FROM pdfs WHERE org_id = ? AND (?::text = 'all' OR status = ? OR (?::text = 'processing' AND status = 'pending'))"
    " AND (status <> 'failed' OR added_by_visitor = ?) AND url ILIKE ? ESCAPE '\\'";
constexpr const char* kSearchWhere =
    " FROM pdfs WHERE org_id = ? AND (? = 'all' OR status = ? OR (? = 'processing' AND status = 'pending'))"
    " AND (status <> 'failed' OR added_by_visitor = ?)";
constexpr const char* kSearchWherePostgres =
    " FROM pdfs WHERE org_id = ? AND (?::text = 'all' OR status = ? OR (?::text = 'processing' AND status = "
    "'pending')) AND (status <> 'failed' OR added_by_visitor = ?)";
constexpr const char* kSearchColumns =
    "SELECT id, url, status, llm_status, created_at, org_id, coalesce(error, ''), added_by_visitor, md5_hash, "
    "coalesce(substr(custom_markdown, 1, ?), '')";
constexpr const char* kSearchColumnsPostgres =
    "SELECT id, url, status, llm_status, created_at, org_id, coalesce(error, ''), added_by_visitor, md5_hash, "
    "coalesce(substr(custom_markdown, 1, ?::integer), '')";
constexpr const char* kSearchOrder = " ORDER BY created_at DESC, id DESC";
constexpr const char* kPageOrder = " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
constexpr const char* kPageColumns =
    "SELECT id, url, status, llm_status, created_at, org_id, coalesce(error, ''), added_by_visitor";
constexpr const char* kSelectLiveVersion =
    "SELECT id FROM markdown_versions WHERE pdf_id = ? AND markdown = ? ORDER BY id DESC LIMIT 1";
constexpr const char* kFailPDF = "UPDATE pdfs SET status = 'failed', error = ? WHERE id = ?";

// "%w9%2024%": every word, in order, anywhere in the address; LIKE's own
// wildcards in the words are taken literally.
std::string likePattern(const std::string& search) {
  std::string out = "%";
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    out += word;
    out += '%';
    word.clear();
  };
  for (char c : search) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
      continue;
    }
    if (c == '%' || c == '_' || c == '\\') word += '\\';
    word += c;
  }
  flush();
  return out;
}

// The state a view lists and whether its failures are the visitors'.
struct ViewFilter {
  std::string Status;
  bool Visitors = false;
};
ViewFilter filterOf(const std::string& view) {
  if (view == kVisitorsView) return {"failed", true};
  return {view, false};
}

}  // namespace

base::Result<PDFPage> ListOrgPDFsPage(DB& d, const PDFPageQuery& q) {
  std::string pattern = likePattern(q.Search);
  PDFPage page;
  std::string countSQL = std::string("SELECT count(*)") + kPageWhere;
  std::string countPostgres = std::string("SELECT count(*)") + kPageWherePostgres;
  std::string listSQL = std::string(kPageColumns) + kPageWhere + kPageOrder;
  std::string listPostgres = std::string(kPageColumns) + kPageWherePostgres + kPageOrder;
  ViewFilter f = filterOf(q.Status);
  auto total = queryRow<int64_t>(
      d, SQL(countSQL.c_str(), countPostgres.c_str()), [](Scanner& sc, int64_t& n) { sc(n); }, q.OrgID, f.Status,
      f.Status, f.Status, f.Visitors, pattern);
  if (!total) return Wrap("counting org PDFs", total.error());
  page.Total = total->value_or(0);
  auto rows = queryList<PDFPageItem>(
      d, "listing org PDFs", "scanning pdf", SQL(listSQL.c_str(), listPostgres.c_str()),
      [](Scanner& sc, PDFPageItem& it) {
        models::AdminPDF& p = it.PDF;
        sc(p.ID)(p.URL)(p.Status)(p.LLMStatus)(p.CreatedAt)(p.OrgID)(it.Error)(it.AddedByVisitor);
      },
      q.OrgID, f.Status, f.Status, f.Status, f.Visitors, pattern, q.Limit, q.Offset);
  if (!rows) return std::unexpected(rows.error());
  page.Items = std::move(*rows);
  return page;
}

base::Result<std::vector<PDFSearchRow>> ListOrgPDFsForSearch(DB& d, int64_t orgID, const std::string& status,
                                                             int64_t markdownChars) {
  static const std::string sqlite = std::string(kSearchColumns) + kSearchWhere + kSearchOrder;
  static const std::string postgres = std::string(kSearchColumnsPostgres) + kSearchWherePostgres + kSearchOrder;
  ViewFilter f = filterOf(status);
  return queryList<PDFSearchRow>(
      d, "listing org PDFs for a search", "scanning pdf", SQL(sqlite.c_str(), postgres.c_str()),
      [](Scanner& sc, PDFSearchRow& row) {
        models::AdminPDF& p = row.Item.PDF;
        sc(p.ID)(p.URL)(p.Status)(p.LLMStatus)(p.CreatedAt)(p.OrgID)(row.Item.Error)(row.Item.AddedByVisitor);
        sc(row.MD5Hash)(row.MarkdownStart);
      },
      markdownChars, orgID, f.Status, f.Status, f.Status, f.Visitors);
}

base::Result<std::optional<int64_t>> FindMarkdownVersionID(DB& d, int64_t pdfID, const std::string& markdown) {
  auto row = queryRow<int64_t>(
      d, kSelectLiveVersion, [](Scanner& sc, int64_t& id) { sc(id); }, pdfID, markdown);
  if (!row) return Wrap("querying markdown version", row.error());
  return *row;
}

base::Status FailPDF(DB& d, int64_t pdfID, const std::string& error) {
  auto r = exec(d, kFailPDF, error, pdfID);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace db
