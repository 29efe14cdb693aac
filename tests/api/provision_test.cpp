// The provisioning commands of the real binary, and the console sign-in of
// the users they make.
#include <gtest/gtest.h>

#include <set>

#include "support/console.h"
#include "support/service.h"

namespace {

using testutil::RunVelmar;

std::string sqlOn(const std::filesystem::path& db, const std::string& statement) {
  std::string out;
  EXPECT_EQ(testutil::RunCommand({"sqlite3", db.string(), statement}, &out), 0) << statement;
  return out;
}

TEST(Provision, CommandsAndTheirErrors) {
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string text;  // found in standard output (status 0) or standard error
  };
  const Case cases[] = {
      {{"org", "list"}, "", 0, ""},
      {{"org", "add", "Acme"}, "", 0, "created organisation Acme (id 1)"},
      {{"org", "add", "Acme"}, "", 1, "pdf-velmar: organisation already exists: Acme"},
      {{"org", "add", " "}, "", 1, "empty organisation name"},
      {{"org", "add", "Zeta"}, "", 0, "(id 2)"},
      {{"org", "domain", "Acme", "Forms.Example.org"}, "", 0, "added domain forms.example.org to Acme"},
      {{"org", "domain", "Acme", "127.0.0.1"}, "", 0, ""},
      {{"org", "domain", "Acme", "forms.example.org"}, "", 1, "domain already registered: forms.example.org"},
      {{"org", "domain", "Zeta", "forms.example.org"}, "", 1, "domain already registered: forms.example.org"},
      {{"org", "domain", "Nope", "x.example.org"}, "", 1, "unknown organisation: Nope"},
      {{"org", "domain", "Acme", "a b"}, "", 1, "invalid domain: a b"},
      {{"org", "domain", "Zeta", "127.0.0.1", "--remove"}, "", 1, "domain 127.0.0.1 is not registered for Zeta"},
      {{"org", "domain", "Acme", "127.0.0.1", "--remove"}, "", 0, "removed domain 127.0.0.1 from Acme"},
      {{"org", "domain", "Zeta", "127.0.0.1"}, "", 0, ""},
      {{"user", "add", "ann"}, "first secret\n", 0, "created user ann (id 1)"},
      {{"user", "add", "ann"}, "other\n", 1, "user already exists: ann"},
      {{"user", "add", "ben"}, "", 1, "empty password"},
      {{"user", "add", "ben"}, "\n", 1, "empty password"},
      {{"user", "add", "ben"}, std::string(73, 'x') + "\n", 1, "longer than 72 bytes"},
      {{"user", "add", ""}, "pw\n", 1, "empty user name"},
      {{"user", "add", "ben"}, "ben's secret\r\nignored second line\n", 0, "created user ben"},
      {{"user", "password", "ghost"}, "pw\n", 1, "unknown user: ghost"},
      {{"user", "remove", "ghost"}, "", 1, "unknown user: ghost"},
      {{"user", "remove"}, "", 2, "usage: pdf-velmar"},
      {{"user", "join", "ghost", "Acme"}, "", 1, "unknown user: ghost"},
      {{"user", "join", "ann", "Nope"}, "", 1, "unknown organisation: Nope"},
      {{"user", "join", "ann", "Zeta"}, "", 0, "added ann to Zeta"},
      {{"user", "join", "ann", "Acme"}, "", 0, ""},
      {{"user", "join", "ann", "Acme"}, "", 1, "ann is already a member of Acme"},
      {{"org", "list"}, "", 0, "1\tAcme\tforms.example.org\n2\tZeta\t127.0.0.1\n"},
      {{"user", "list"}, "", 0, "1\tann\tAcme, Zeta\n2\tben\t\n"},
      {{"help"}, "", 0, "user password USERNAME"},
      {{"org"}, "", 2, "usage: pdf-velmar"},
      {{"user", "add"}, "", 2, "usage: pdf-velmar"},
      {{"org", "domain", "Acme", "x.org", "--delete"}, "", 2, "usage: pdf-velmar"},
      {{"--db"}, "", 2, "usage: pdf-velmar"},
      {{"nonsense"}, "", 2, "usage: pdf-velmar"},
  };
  for (const auto& tc : cases) {
    auto r = RunVelmar(dir.path(), tc.args, tc.input);
    std::string what = tc.args.empty() ? "" : tc.args[0] + (tc.args.size() > 1 ? " " + tc.args[1] : "");
    for (size_t i = 2; i < tc.args.size(); ++i) what += " " + tc.args[i];
    EXPECT_EQ(r.Status, tc.status) << what << "\n" << r.Err;
    const std::string& text = tc.status == 0 ? r.Out : r.Err;
    EXPECT_NE(text.find(tc.text), std::string::npos) << what << ": " << text;
    if (tc.status == 1) {
      EXPECT_TRUE(r.Out.empty()) << what;
    }
  }
  // Every command is in the help.
  std::string help = RunVelmar(dir.path(), {"help"}).Out;
  for (const char* cmd :
       {"org add NAME", "org domain NAME DOMAIN [--remove]", "org list", "user add USERNAME", "user password USERNAME",
        "user remove USERNAME", "user join USERNAME ORG", "user list", "fields FILE", "markdown FILE", "--db PATH"}) {
    EXPECT_NE(help.find(cmd), std::string::npos) << cmd;
  }

  // The hashes: bcrypt $2b$ of cost 12, each with its own salt; nothing of the
  // password is stored.
  auto db = dir.path() / "data" / "pdf_velmar.db";
  std::string hashes = sqlOn(db, "SELECT password_hash FROM users ORDER BY id;");
  std::istringstream lines(hashes);
  std::set<std::string> salts;
  for (std::string h; std::getline(lines, h);) {
    EXPECT_EQ(h.size(), 60u) << h;
    EXPECT_TRUE(h.starts_with("$2b$12$")) << h;
    salts.insert(h.substr(7, 22));
  }
  EXPECT_EQ(salts.size(), 2u);
  EXPECT_EQ(hashes.find("secret"), std::string::npos);
}

TEST(Provision, DatabaseOption) {
  testutil::TempDir dir;
  auto db = dir.path() / "elsewhere" / "console.db";
  auto r = RunVelmar(dir.path(), {"--db", db.string(), "org", "add", "Acme"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sqlOn(db, "SELECT name FROM orgs;"), "Acme\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
  EXPECT_EQ(RunVelmar(dir.path(), {"--db", db.string(), "org", "list"}).Out, "1\tAcme\t\n");
}

// The users the commands make sign in to the running service; a new password
// replaces the old one at once and ends every session of the user, and a
// removed user's sessions end with it.
TEST(Provision, UsersSignIn) {
  testutil::Service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  auto user = [&](const std::string& token) {
    auto res = svc.client().Get("/admin/api/user", testutil::SessionCookie(token));
    return res ? res->status : 0;
  };
  testutil::Provision(svc, {"user", "add", "ann"}, "correct horse\n");
  testutil::Provision(svc, {"user", "add", "ben"}, "ben's horse\n");
  std::string first = testutil::Login(svc, "ann", "correct horse");
  std::string second = testutil::Login(svc, "ann", "correct horse");
  std::string bens = testutil::Login(svc, "ben", "ben's horse");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(user(second), 200);
  EXPECT_TRUE(testutil::Login(svc, "ann", "correct horse ").empty());
  auto changed = testutil::RunVelmar(svc.dir(), {"user", "password", "ann"}, "battery staple\n");
  EXPECT_EQ(changed.Status, 0) << changed.Err;
  EXPECT_NE(changed.Out.find("ended 2 sessions"), std::string::npos) << changed.Out;
  EXPECT_EQ(user(first), 401);
  EXPECT_EQ(user(second), 401);
  EXPECT_EQ(user(bens), 200);
  EXPECT_TRUE(testutil::Login(svc, "ann", "correct horse").empty());
  EXPECT_FALSE(testutil::Login(svc, "ann", "battery staple").empty());
  EXPECT_EQ(svc.log().find("battery"), std::string::npos);

  auto removed = testutil::RunVelmar(svc.dir(), {"user", "remove", "ben"});
  EXPECT_EQ(removed.Status, 0) << removed.Err;
  EXPECT_NE(removed.Out.find("removed user ben and ended 1 sessions"), std::string::npos) << removed.Out;
  EXPECT_EQ(user(bens), 401);
  EXPECT_EQ(svc.sql("SELECT count(*) FROM users WHERE username = 'ben';"), "0\n");
}

}  // namespace
