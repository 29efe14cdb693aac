// A new, empty PostgreSQL database on the tests' throwaway server (started by
// scripts/test-postgres.sh, named by VELMAR_TEST_PG_FILE), dropped at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

class TempPostgres {
 public:
  // A new database, or nullopt with the reason in *why when the tests have no server.
  static std::unique_ptr<TempPostgres> Create(std::string* why);
  ~TempPostgres();
  TempPostgres(const TempPostgres&) = delete;
  TempPostgres& operator=(const TempPostgres&) = delete;

  // The libpq connection string of the new database, as postgresql://…
  const std::string& URL() const { return url_; }
  // Runs SQL on it; throws with the server's words on failure.
  void Exec(const std::string& sql) const;
  // The first column of every row of a query.
  std::vector<std::string> Column(const std::string& sql) const;

 private:
  TempPostgres(std::string server, std::string name, std::string url)
      : server_(std::move(server)), name_(std::move(name)), url_(std::move(url)) {}
  std::string server_;  // key=value connection string of the server's own database
  std::string name_;
  std::string url_;
};

}  // namespace testutil
