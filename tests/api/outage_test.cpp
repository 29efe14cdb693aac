// A database that is out answers as an outage: 503 with Retry-After and a short text, never a
// missing document, a refused password or the driver's words.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/postgres.h"
#include "support/service.h"

namespace {

using testutil::Service;

// Runs SQL on another database of the same server: a database cannot shut itself off.
void execBeside(const std::string& url, const std::string& name, const std::string& sql) {
  std::string other = url;
  other.replace(other.find("/" + name), name.size() + 1, "/postgres");
  PGconn* conn = PQconnectdb(other.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* r = PQexec(conn, sql.c_str());
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) << PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
}

TEST(Outage, DatabaseOutageIsServiceUnavailable) {
  std::string why;
  auto pg = testutil::TempPostgres::Create(&why);
  if (!pg) GTEST_SKIP() << why;
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_DATABASE_URL", pg->URL()}})) << svc.log();
  pg->Exec(
      "INSERT INTO orgs (name) VALUES ('Loopback'); "
      "INSERT INTO pdfs (url, md5_hash, org_id, status) "
      "SELECT 'http://127.0.0.1/a.pdf', '0123456789abcdef0123456789abcdef', id, 'failed' FROM orgs;");
  auto c = svc.client();
  auto before = c.Get("/api/pdf/markdown?id=1");
  ASSERT_TRUE(before);
  ASSERT_NE(before->status, 503);

  // The service's connections are cut and no new one is let in.
  std::string name = pg->Column("SELECT current_database()").at(0);
  execBeside(pg->URL(), name, "ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS false");
  execBeside(pg->URL(), name, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");

  struct Probe {
    std::string path;
    std::string body;  // POSTed as JSON when set
  };
  for (const Probe& p : {Probe{"/api/pdf?id=1", ""}, Probe{"/api/pdf/markdown?id=1", ""},
                         Probe{"/api/pdf/form?id=1", ""}, Probe{"/admin/api/login", R"({"username":"ann","password":"x"})"}}) {
    httplib::Headers headers{{"Origin", svc.origin()}};
    auto res = p.body.empty() ? c.Get(p.path) : c.Post(p.path, headers, p.body, "application/json");
    ASSERT_TRUE(res) << p.path;
    EXPECT_EQ(res->status, 503) << p.path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Retry-After"), "5") << p.path;
    for (const char* leak : {"socket", "PGSQL", "connection to server", "database", "invalid credentials"}) {
      EXPECT_EQ(res->body.find(leak), std::string::npos) << p.path << " answered " << res->body;
    }
  }
  execBeside(pg->URL(), name, "ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS true");
}

}  // namespace
