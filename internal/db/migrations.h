// Numbered schema changes, applied forward at start on either engine.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "db/statement.h"

namespace db {

struct Migration {
  int Version;
  const char* Name;
  const char* Script;  // statements with no bound values
};

// Applies, in one transaction that holds the schema lock, every step whose
// version is above the highest one the database records, and records each;
// replicas starting together apply each step once.
base::Status ApplyMigrations(Connection& c, const std::vector<Migration>& steps);
// The steps up to version upTo, all without it.
std::vector<Migration> MigrationsUpTo(const std::vector<Migration>& steps, std::optional<int> upTo);

}  // namespace db
