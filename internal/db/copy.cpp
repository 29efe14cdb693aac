// Copying an embedded database into an empty shared one. The copy is generic:
// each table's columns are read from the source's schema and written by name,
// so a column added to both schemas needs no change here.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/statement.h"

namespace db {

using base::Wrap;

namespace {

// The tables in an order where the rows a row refers to are copied before it,
// each with the key that orders its rows alike on both engines. The engines'
// own schema_version is not copied.
struct TableSpec {
  const char* Name;
  const char* Key;
};
constexpr TableSpec kCopiedTables[] = {
    {"orgs", "id"},
    {"org_domains", "id"},
    {"users", "id"},
    {"user_orgs", "id"},
    {"sessions", "id"},
    {"pdfs", "id"},
    {"field_groups", "id"},
    {"form_fields", "id"},
    {"field_group_members", "id"},
    {"markdown_versions", "id"},
    {"box_edits", "id"},
    {"prompt_overrides", "id"},
    {"prompt_versions", "id"},
    {"jobs", "id"},
    {"login_failures", "key"},
};
constexpr std::string_view kIDKey = "id";

// Rows per INSERT: few round trips, and well under PostgreSQL's limit of
// 65535 bound values in one statement.
constexpr size_t kRowsPerInsert = 500;
constexpr size_t kMaxBoundValues = 65535;
// Stored files are read back in slices of this many bytes.
constexpr int64_t kReadSlice = 4 << 20;

constexpr std::string_view kFileSuffix = ".pdf";
constexpr size_t kMD5HexLength = 32;

constexpr const char* kSQLiteColumns = "SELECT name FROM pragma_table_info(?) ORDER BY cid";
constexpr const char* kPostgresColumns =
    "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = current_schema() AND "
    "table_name = ? ORDER BY ordinal_position";
constexpr const char* kPostgresBoolean = "boolean";
constexpr const char* kReferencedFiles = "SELECT md5_hash, id FROM pdfs ORDER BY md5_hash, id";

struct Column {
  std::string Name;
  bool Boolean = false;  // a PostgreSQL boolean, kept by SQLite as 0 or 1
};

struct Table {
  std::string Name;
  std::string Key;
  std::vector<Column> Columns;
};

std::string identifier(std::string_view name) { return "\"" + base::ReplaceAll(name, "\"", "\"\"") + "\""; }

std::string columnList(const Table& t) {
  std::string out;
  for (const Column& c : t.Columns) {
    if (!out.empty()) out += ", ";
    out += identifier(c.Name);
  }
  return out;
}

// Every row of the table with its columns, ordered by its key. Text keys are
// ordered by their bytes on both engines (SQLite's own order).
struct SelectText {
  std::string sqlite;
  std::string postgres;
  SQL sql() const { return SQL(sqlite.c_str(), postgres.c_str()); }
};
SelectText selectAll(const Table& t) {
  std::string base = fmt::format("SELECT {} FROM {} ORDER BY {}", columnList(t), identifier(t.Name), identifier(t.Key));
  return {base, t.Key == kIDKey ? base : base + " COLLATE \"C\""};
}

// The columns of a table as the source holds them, each marked as the target
// types it; the two must have the same columns.
base::Result<Table> describe(Connection& from, Connection& to, const TableSpec& spec) {
  Table t{spec.Name, spec.Key, {}};
  auto names = queryListOn<std::string>(
      from, "reading columns", "reading columns", kSQLiteColumns, [](Scanner& sc, std::string& n) { sc(n); }, t.Name);
  if (!names) return std::unexpected(names.error());
  using Typed = std::pair<std::string, std::string>;
  auto typed = queryListOn<Typed>(
      to, "reading target columns", "reading target columns", kPostgresColumns,
      [](Scanner& sc, Typed& c) { sc(c.first)(c.second); }, t.Name);
  if (!typed) return std::unexpected(typed.error());
  std::map<std::string, std::string> types(typed->begin(), typed->end());
  for (const auto& name : *names) {
    auto it = types.find(name);
    if (it == types.end()) return base::Failf("the target has no column {} in table {}", name, t.Name);
    t.Columns.push_back({name, it->second == kPostgresBoolean});
  }
  if (names->empty()) return base::Failf("the source has no table {}", t.Name);
  if (types.size() != names->size()) return base::Failf("the target has more columns in table {}", t.Name);
  return t;
}

// A source value as it is bound in the target: integers as integers,
// booleans as PostgreSQL booleans, everything else as its text.
Param sourceValue(const RowView& row, int col, bool boolean) {
  if (row.IsNull(col)) return nullptr;
  if (auto n = row.Integer(col)) {
    if (boolean) return std::string(*n != 0 ? "true" : "false");
    return *n;
  }
  return std::string(row.Text(col));
}

std::string insertText(const Table& t, size_t rows) {
  std::string one = "(";
  for (size_t i = 0; i < t.Columns.size(); ++i) one += i ? ", ?" : "?";
  one += ")";
  std::string out = fmt::format("INSERT INTO {} ({}) VALUES ", identifier(t.Name), columnList(t));
  for (size_t i = 0; i < rows; ++i) {
    if (i) out += ", ";
    out += one;
  }
  return out;
}

// Copies every row of one table in batches of multi-row INSERTs; returns the
// number of rows.
base::Result<int64_t> copyRows(Connection& from, Connection& to, const Table& t) {
  const size_t width = t.Columns.size();
  const size_t perInsert = std::max<size_t>(1, std::min(kRowsPerInsert, kMaxBoundValues / width));
  const std::string fullInsert = insertText(t, perInsert);
  std::vector<Param> values;
  values.reserve(perInsert * width);
  int64_t rows = 0;
  std::optional<base::Error> failed;
  auto flush = [&]() -> base::Status {
    if (values.empty()) return base::Ok();
    size_t n = values.size() / width;
    std::string partial = n == perInsert ? std::string() : insertText(t, n);
    const std::string& text = n == perInsert ? fullInsert : partial;
    auto r = to.Run(text.c_str(), values, nullptr);
    values.clear();
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  };
  SelectText select = selectAll(t);
  auto read = from.Run(select.sql(), {}, [&](const RowView& row) {
    for (size_t i = 0; i < width; ++i) {
      values.push_back(sourceValue(row, static_cast<int>(i), t.Columns[i].Boolean));
      // libpq would cut such a text short without a word: refused here, inside the transaction.
      const auto* text = std::get_if<std::string>(&values.back());
      if (text && text->find('\0') != std::string::npos) {
        failed = base::Error(
            fmt::format("column {} holds a NUL byte, which PostgreSQL text cannot hold", t.Columns[i].Name));
        return false;
      }
    }
    ++rows;
    if (values.size() / width < perInsert) return true;
    if (auto st = flush(); !st) {
      failed = st.error();
      return false;
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (failed) return std::unexpected(*failed);
  if (auto st = flush(); !st) return std::unexpected(st.error());
  return rows;
}

// New rows of the target take ids after the copied ones. An empty table
// keeps its sequence as it is (setval cannot go below 1).
base::Status moveSequence(Connection& to, const Table& t) {
  if (t.Key != kIDKey) return base::Ok();
  std::string text = fmt::format(
      "SELECT setval(pg_get_serial_sequence(?, 'id'), max(id)) FROM {} HAVING max(id) "
      "IS NOT NULL",
      identifier(t.Name));
  auto r = to.Run(text.c_str(), params(t.Name), nullptr);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// The first copied table that holds a row, if any.
base::Result<std::optional<std::string>> firstNonEmpty(Connection& c) {
  for (const TableSpec& spec : kCopiedTables) {
    std::string text = fmt::format("SELECT 1 FROM {} LIMIT 1", identifier(spec.Name));
    bool any = false;
    auto r = c.Run(text.c_str(), {}, [&](const RowView&) {
      any = true;
      return false;
    });
    if (!r) return Wrap(fmt::format("reading table {}", spec.Name), r.error());
    if (any) return std::optional<std::string>(spec.Name);
  }
  return std::optional<std::string>();
}

base::Status refuseNonEmpty(Connection& to) {
  auto full = firstNonEmpty(to);
  if (!full) return std::unexpected(full.error());
  if (*full) return base::Failf("the target database is not empty (table {} holds rows)", **full);
  return base::Ok();
}

// ---- digests ----

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Digest {
 public:
  explicit Digest(const EVP_MD* kind) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), kind, nullptr) == 1;
  }
  void Add(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
  // Lowercase hex; empty when the library failed.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return "";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
  bool ok_ = false;
};

// A value's text for the digest: booleans as 0 or 1 on both engines
// (SQLite keeps an integer, PostgreSQL answers "t" or "f").
std::string_view comparableText(const RowView& row, int col, bool boolean, std::string& scratch) {
  if (!boolean) return row.Text(col);
  if (auto n = row.Integer(col)) return *n != 0 ? "1" : "0";
  std::string_view text = row.Text(col);
  if (text == "t") return "1";
  if (text == "f") return "0";
  scratch = text;
  return scratch;
}

struct TableDigest {
  int64_t Rows = 0;
  std::string SHA256;
};

// SHA-256 over the rows in key order; each value enters with its length, so
// that no two different rows read alike, and NULL differs from any text.
base::Result<TableDigest> digestTable(Connection& c, const Table& t) {
  Digest digest(EVP_sha256());
  TableDigest out;
  std::string scratch;
  SelectText select = selectAll(t);
  auto r = c.Run(select.sql(), {}, [&](const RowView& row) {
    ++out.Rows;
    for (size_t i = 0; i < t.Columns.size(); ++i) {
      int col = static_cast<int>(i);
      if (row.IsNull(col)) {
        digest.Add("N;");
        continue;
      }
      std::string_view text = comparableText(row, col, t.Columns[i].Boolean, scratch);
      digest.Add(fmt::format("{}:", text.size()));
      digest.Add(text);
    }
    return true;
  });
  if (!r) return Wrap(fmt::format("reading table {}", t.Name), r.error());
  out.SHA256 = digest.Hex();
  if (out.SHA256.empty()) return base::Fail("computing a digest failed");
  return out;
}

base::Result<std::vector<Table>> describeAll(Connection& from, Connection& to) {
  std::vector<Table> tables;
  for (const TableSpec& spec : kCopiedTables) {
    auto t = describe(from, to, spec);
    if (!t) return std::unexpected(t.error());
    tables.push_back(std::move(*t));
  }
  return tables;
}

// ---- stored files ----

bool isStoredFileName(std::string_view name) {
  if (name.size() != kMD5HexLength + kFileSuffix.size() || !name.ends_with(kFileSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + kMD5HexLength,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The hashes of the stored files in the folder, sorted; none when it does not exist.
std::set<std::string> filesInFolder(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isStoredFileName(name) && it->is_regular_file(ec)) out.insert(name.substr(0, kMD5HexLength));
  }
  return out;
}

base::Status copyFiles(Connection& from, DB& to, const std::string& filesDir, CopyReport& report) {
  using Ref = std::pair<std::string, int64_t>;
  auto refs = queryListOn<Ref>(from, "reading documents", "reading documents", kReferencedFiles,
                               [](Scanner& sc, Ref& r) { sc(r.first)(r.second); });
  if (!refs) return std::unexpected(refs.error());
  std::set<std::string> present = filesInFolder(filesDir);
  for (const auto& [md5, id] : *refs) {
    if (present.contains(md5)) continue;
    if (report.Missing.empty() || report.Missing.back().MD5Hash != md5) report.Missing.push_back({md5, {}});
    report.Missing.back().PDFIDs.push_back(id);
  }
  for (const std::string& md5 : present) {
    std::string path = (std::filesystem::path(filesDir) / (md5 + std::string(kFileSuffix))).string();
    // Stored files are written once and never changed, so mapping one is safe.
    auto content = base::ReadFileContent(path, true);
    if (!content) return std::unexpected(content.error());
    std::string_view bytes = content->View();
    // A damaged file is found here, before the target holds anything of it.
    Digest digest(EVP_md5());
    digest.Add(bytes);
    if (digest.Hex() != md5) return base::Failf("{} does not hold the bytes its name says", path);
    if (auto st = PutStoredFile(to, md5, bytes); !st) return Wrap(fmt::format("copying {}", path), st.error());
    report.Files.push_back({md5, static_cast<int64_t>(bytes.size())});
  }
  return base::Ok();
}

base::Status verifyFile(DB& to, const CopiedFile& f) {
  auto size = StoredFileSize(to, f.MD5Hash);
  if (!size) return std::unexpected(size.error());
  if (!*size) return base::Failf("stored file {} is missing from the target", f.MD5Hash);
  if (**size != f.Size) return base::Failf("stored file {} holds {} bytes, not {}", f.MD5Hash, **size, f.Size);
  Digest md5(EVP_md5());
  for (int64_t offset = 0; offset < f.Size; offset += kReadSlice) {
    auto slice = ReadStoredFile(to, f.MD5Hash, offset, std::min(kReadSlice, f.Size - offset));
    if (!slice) return std::unexpected(slice.error());
    md5.Add(*slice);
  }
  std::string got = md5.Hex();
  if (got != f.MD5Hash) return base::Failf("stored file {} reads back with MD5 {}", f.MD5Hash, got);
  return base::Ok();
}

base::Status checkEngines(DB& from, DB& to) {
  if (from.Kind() != Engine::SQLite) return base::Fail("the source must be an SQLite database");
  if (to.Kind() != Engine::Postgres) return base::Fail("the target must be a PostgreSQL database");
  return base::Ok();
}

}  // namespace

int64_t CopyReport::FileBytes() const {
  int64_t n = 0;
  for (const CopiedFile& f : Files) n += f.Size;
  return n;
}

base::Result<CopyReport> CopyDatabase(DB& from, DB& to, const std::string& filesDir) {
  if (auto st = checkEngines(from, to); !st) return std::unexpected(st.error());
  auto src = from.Acquire();
  if (!src) return Wrap("opening the source", src.error());
  auto dst = to.Acquire();
  if (!dst) return Wrap("opening the target", dst.error());
  Connection& in = *src->get();
  Connection& out = *dst->get();

  // Refused before anything is written.
  if (auto st = refuseNonEmpty(out); !st) return std::unexpected(st.error());
  auto tables = describeAll(in, out);
  if (!tables) return Wrap("comparing the schemas", tables.error());

  CopyReport report;
  if (auto st = copyFiles(in, to, filesDir, report); !st) return Wrap("copying stored files", st.error());

  // One snapshot of the source; one transaction in the target, rolled back
  // as the connection goes back to its pool if anything fails.
  if (auto st = in.Script("BEGIN"); !st) return Wrap("reading the source", st.error());
  if (auto st = out.Script("BEGIN"); !st) return Wrap("starting the copy", st.error());
  if (auto st = refuseNonEmpty(out); !st) return std::unexpected(st.error());
  for (const Table& t : *tables) {
    auto rows = copyRows(in, out, t);
    if (!rows) return Wrap(fmt::format("copying table {}", t.Name), rows.error());
    report.Tables.push_back({t.Name, *rows});
  }
  // Sequences do not roll back: moved last, just before the commit.
  for (const Table& t : *tables) {
    if (auto st = moveSequence(out, t); !st) return Wrap(fmt::format("moving the ids of {}", t.Name), st.error());
  }
  if (auto st = out.Script("COMMIT"); !st) return Wrap("committing the copy", st.error());
  if (auto st = in.Script("COMMIT"); !st) return Wrap("reading the source", st.error());

  if (auto st = VerifyCopy(from, to, report); !st) return std::unexpected(st.error());
  return report;
}

base::Status VerifyCopy(DB& from, DB& to, const CopyReport& copied) {
  if (auto st = checkEngines(from, to); !st) return st;
  {
    auto src = from.Acquire();
    if (!src) return Wrap("checking the copy", src.error());
    auto dst = to.Acquire();
    if (!dst) return Wrap("checking the copy", dst.error());
    auto tables = describeAll(*src->get(), *dst->get());
    if (!tables) return Wrap("checking the copy", tables.error());
    for (const Table& t : *tables) {
      auto here = digestTable(*src->get(), t);
      if (!here) return Wrap("checking the copy", here.error());
      auto there = digestTable(*dst->get(), t);
      if (!there) return Wrap("checking the copy", there.error());
      if (here->Rows != there->Rows) {
        return base::Failf("checking the copy: table {} has {} rows in the source and {} in the target", t.Name,
                           here->Rows, there->Rows);
      }
      if (here->SHA256 != there->SHA256) {
        return base::Failf("checking the copy: the rows of table {} differ between source and target", t.Name);
      }
    }
  }
  for (const CopiedFile& f : copied.Files) {
    if (auto st = verifyFile(to, f); !st) return Wrap("checking the copy", st.error());
  }
  return base::Ok();
}

}  // namespace db
