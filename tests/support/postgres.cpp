#include "support/postgres.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testutil {

namespace {

std::string runOn(const std::string& conninfo, const std::string& sql, std::vector<std::string>* column) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    return err;
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::string err;
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    err = PQresultErrorMessage(r);
  } else if (column) {
    for (int i = 0; i < PQntuples(r); ++i) column->push_back(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0));
  }
  PQclear(r);
  PQfinish(c);
  return err;
}

std::string valueOf(const std::string& conninfo, const std::string& key) {
  auto at = conninfo.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = conninfo.find(' ', at);
  return conninfo.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

}  // namespace

std::unique_ptr<TempPostgres> TempPostgres::Create(std::string* why) {
  const char* file = std::getenv("VELMAR_TEST_PG_FILE");
  std::string server;
  if (file && *file) {
    std::ifstream in(file);
    std::getline(in, server);
  }
  if (server.empty()) {
    *why = "no PostgreSQL server for the tests (scripts/test-postgres.sh start writes VELMAR_TEST_PG_FILE)";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::string name = fmt::format("velmar_test_{}_{}", getpid(), ++counter);
  if (std::string err = runOn(server, "CREATE DATABASE " + name, nullptr); !err.empty()) {
    *why = "creating a test database: " + err;
    return nullptr;
  }
  std::string url = fmt::format("postgresql://{}@/{}?host={}&port={}", valueOf(server, "user"), name,
                                valueOf(server, "host"), valueOf(server, "port"));
  return std::unique_ptr<TempPostgres>(new TempPostgres(server, name, url));
}

TempPostgres::~TempPostgres() { runOn(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", nullptr); }

void TempPostgres::Exec(const std::string& sql) const {
  if (std::string err = runOn(url_, sql, nullptr); !err.empty()) throw std::runtime_error(err + "\n" + sql);
}

std::vector<std::string> TempPostgres::Column(const std::string& sql) const {
  std::vector<std::string> out;
  if (std::string err = runOn(url_, sql, &out); !err.empty()) throw std::runtime_error(err + "\n" + sql);
  return out;
}

}  // namespace testutil
