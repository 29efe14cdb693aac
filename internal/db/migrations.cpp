#include "db/migrations.h"

#include <fmt/format.h>

#include "base/log.h"

namespace db {

namespace {

constexpr const char* kCreateVersions =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "applied_at TEXT NOT NULL)";
constexpr const char* kSelectVersion = "SELECT coalesce(max(version), 0) FROM schema_version";
constexpr SQL kInsertVersion = {"INSERT INTO schema_version (version, name, applied_at) VALUES (?, ?, datetime('now'))",
                                "INSERT INTO schema_version (version, name, applied_at) VALUES (?, ?, "
                                "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'))"};

}  // namespace

base::Status ApplyMigrations(Connection& c, const std::vector<Migration>& steps) {
  if (auto st = c.BeginWrite("schema_version"); !st) return base::Wrap("migrating schema", st.error());
  if (auto st = c.Script(kCreateVersions); !st) return base::Wrap("migrating schema", st.error());
  auto current = queryRowOn<int64_t>(c, kSelectVersion, [](Scanner& sc, int64_t& v) { sc(v); });
  if (!current) return base::Wrap("migrating schema", current.error());
  int64_t version = current->value_or(0);
  for (const Migration& m : steps) {
    if (m.Version <= version) continue;
    if (auto st = c.Script(m.Script); !st) {
      return base::Wrap(fmt::format("migrating schema to version {} ({})", m.Version, m.Name), st.error());
    }
    if (auto r = execOn(c, kInsertVersion, static_cast<int64_t>(m.Version), std::string(m.Name)); !r) {
      return base::Wrap("migrating schema", r.error());
    }
    base::Logf("Database schema at version {}: {}", m.Version, m.Name);
  }
  if (auto st = c.Script("COMMIT"); !st) return base::Wrap("migrating schema", st.error());
  return base::Ok();
}

std::vector<Migration> MigrationsUpTo(const std::vector<Migration>& steps, std::optional<int> upTo) {
  std::vector<Migration> out;
  for (const Migration& m : steps) {
    if (!upTo || m.Version <= *upTo) out.push_back(m);
  }
  return out;
}

}  // namespace db
