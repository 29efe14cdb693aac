// The move from the embedded database to a shared one: `pdf-velmar migrate
// --to URL` copies the SQLite file and its stored PDFs into an empty
// PostgreSQL database, checks the copy and says what it copied.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/exit.h"
#include "db/db.h"

namespace cli {

namespace {

// The first bytes of every SQLite database file.
constexpr std::string_view kSQLiteHeader("SQLite format 3\0", 16);
// The stored PDFs are kept in this folder beside the database file.
constexpr const char* kFilesFolder = "pdfs";

bool hasSQLiteHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(kSQLiteHeader.size(), '\0');
  return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == kSQLiteHeader;
}

std::string joinIDs(const std::vector<int64_t>& ids) {
  std::vector<std::string> parts;
  for (int64_t id : ids) parts.push_back(std::to_string(id));
  return base::Join(parts, ", ");
}

}  // namespace

int Migrate(const std::string& sqlitePath, const std::string& target) {
  if (db::IsPostgresTarget(sqlitePath)) return Fail("migrate copies from an SQLite database file, not from PostgreSQL");
  if (!db::IsPostgresTarget(target)) return Fail("--to takes a PostgreSQL connection string (postgresql://...)");
  // A missing file would be created empty by opening it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sqlitePath, ec)) return Fail("no database file at " + sqlitePath);
  if (!hasSQLiteHeader(sqlitePath)) return Fail(sqlitePath + " is not an SQLite database");

  auto from = db::InitDB(sqlitePath);
  if (!from) return Fail("opening " + sqlitePath + ": " + from.error().Message());
  auto to = db::Open(target);
  if (!to) return Fail("opening the target database: " + to.error().Message());
  auto filesDir = std::filesystem::path(sqlitePath).parent_path() / kFilesFolder;

  auto report = db::CopyDatabase(**from, **to, filesDir.string());
  (*from)->Close();
  (*to)->Close();
  if (!report) return Fail(report.error().Message());

  for (const auto& m : report->Missing) {
    std::cerr << fmt::format("warning: {} is missing; document{} {} copied without it\n",
                             (filesDir / (m.MD5Hash + ".pdf")).string(), m.PDFIDs.size() == 1 ? "" : "s",
                             joinIDs(m.PDFIDs));
  }
  for (const auto& t : report->Tables) std::cout << fmt::format("{:<22}{:>10} rows\n", t.Table, t.Rows);
  std::cout << fmt::format("{:<22}{:>10} ({} bytes)\n", "stored files", report->Files.size(), report->FileBytes());
  std::cout << "migration complete: every row and file checked\n";
  return 0;
}

}  // namespace cli
