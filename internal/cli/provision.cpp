/*
 * Parses the command line and runs the administrative commands on organisations and users,
 * answering with printed text and an exit status. Run strips an optional --db, sends migrate to
 * Migrate, checks the shape of org and user commands, then opens the database and hands it to one
 * command function, which returns 0 or the status of Fail. userAdd and userPassword get the
 * password through readNewPassword, which hides typing on a terminal. The saved terminal settings
 * and the echoOff flag are globals because a signal handler needs them too.
 */
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iostream>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/exit.h"
#include "db/db.h"
#include "service/passwords.h"

namespace cli {

namespace {

// bcrypt reads at most this many bytes of a password and ignores the rest.
constexpr size_t kMaxPasswordBytes = 72;

// For a command line of the wrong shape; a well-formed command that fails goes through Fail
// instead.
int usageError() {
  std::cerr << Usage();
  return kUsageStatus;
}

// ---- reading a password ----

// The terminal settings to restore when the prompt is interrupted.
struct termios savedTerminal;
// Set by readHidden and read in the signal handler, hence volatile sig_atomic_t. While it is 1,
// savedTerminal holds valid settings.
volatile sig_atomic_t echoOff = 0;

// Puts the echo back, then lets the signal take its usual course: with the default action
// reinstated, raise ends the process as the signal would have done.
void restoreTerminal(int sig) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

// One line from standard input with its line ending removed; nullopt at end
// of input before any character.
std::optional<std::string> readLine() {
  std::string line;
  // Text without a final newline still counts as a line. A blank line gives an empty string, not
  // nullopt.
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  // getline drops only the \n, so a line ending in \r\n would otherwise leave the \r in the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Prompts on standard error and reads a line from the terminal without echo.
std::optional<std::string> readHidden(const char* prompt) {
  std::cerr << prompt << std::flush;
  struct termios t {};
  // Fails when standard input is not a terminal; the line is then read without touching settings
  // or signals.
  bool hide = tcgetattr(STDIN_FILENO, &t) == 0;
  if (hide) {
    // The order matters: the settings are saved before the flag is raised, and the handlers are in
    // place before echo goes off, so an interrupt finds valid settings to restore.
    savedTerminal = t;
    echoOff = 1;
    signal(SIGINT, restoreTerminal);
    signal(SIGTERM, restoreTerminal);
    // Only ECHO is cleared; line editing and the interrupt keys stay as they were.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  auto line = readLine();
  if (hide) {
    // Echo comes back before the flag drops and the handlers go, so an interrupt in between still
    // leaves a usable terminal.
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    echoOff = 0;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }
  // The user's Enter was not echoed, so the cursor is still on the prompt's line.
  std::cerr << "\n";
  return line;
}

// The new password: the first line of standard input when it is not a
// terminal (so that it never appears in arguments or shell history), else
// asked twice without echo. Empty on an error, which has been reported.
std::optional<std::string> readNewPassword(std::string& err) {
  std::optional<std::string> pw;
  if (isatty(STDIN_FILENO)) {
    pw = readHidden("Password: ");
    auto again = readHidden("Repeat password: ");
    if (pw && again && *pw != *again) {
      err = "passwords do not match";
      return std::nullopt;
    }
  } else {
    pw = readLine();
  }
  if (!pw || pw->empty()) {
    err = "empty password";
    return std::nullopt;
  }
  // A hash that takes the password as a C string would stop at the NUL and ignore what follows.
  if (pw->find('\0') != std::string::npos) {
    err = "the password contains a NUL byte";
    return std::nullopt;
  }
  // Bytes are counted, not characters: 72 ASCII letters pass, while 40 letters of two UTF-8 bytes
  // each make 80 and are refused.
  if (pw->size() > kMaxPasswordBytes) {
    err = "the password is longer than 72 bytes (bcrypt would ignore the rest)";
    return std::nullopt;
  }
  return pw;
}

// ---- lookups shared by the commands ----

struct Lookup {
  // Set exactly when the lookup succeeded; otherwise callers pass err to Fail.
  std::optional<models::Org> org;
  std::string err;
};

// Succeeds only for a single match, since a name shared by two organisations does not say which
// one a command should change.
Lookup findOrg(db::DB& d, const std::string& name) {
  auto orgs = db::GetOrgsByName(d, name);
  if (!orgs) return {std::nullopt, orgs.error().Message()};
  if (orgs->empty()) return {std::nullopt, "unknown organisation: " + name};
  if (orgs->size() > 1) return {std::nullopt, "several organisations are named " + name};
  return {orgs->front(), ""};
}

// Host names compare exactly with the host of a document's URL, which is
// written in lower case in practice.
std::optional<std::string> normaliseDomain(const std::string& raw) {
  std::string d = raw;
  // `Example.ORG` becomes `example.org`. The cast to unsigned char is needed because tolower is
  // undefined for most negative values, which a plain char may hold.
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (d.empty()) return std::nullopt;
  for (unsigned char c : d) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#') return std::nullopt;
  }
  return d;
}

// ---- the commands ----

int orgAdd(db::DB& d, const std::string& name) {
  if (base::TrimSpace(name).empty()) return Fail("empty organisation name");
  auto existing = db::GetOrgsByName(d, name);
  if (!existing) return Fail(existing.error().Message());
  // findOrg refuses a name that occurs twice, so a duplicate would put both organisations out of
  // reach of the commands that use it.
  if (!existing->empty()) return Fail("organisation already exists: " + name);
  auto id = db::CreateOrg(d, name);
  if (!id) return Fail(id.error().Message());
  std::cout << "created organisation " << name << " (id " << *id << ")\n";
  return 0;
}

int orgDomain(db::DB& d, const std::string& name, const std::string& rawDomain, bool remove) {
  auto found = findOrg(d, name);
  if (!found.org) return Fail(found.err);
  auto domain = normaliseDomain(rawDomain);
  if (!domain) return Fail("invalid domain: " + rawDomain);
  if (remove) {
    auto removed = db::RemoveOrgDomain(d, found.org->ID, *domain);
    if (!removed) return Fail(removed.error().Message());
    // Nothing was removed; reporting that as a failure keeps a mistyped host name from passing for
    // success.
    if (!*removed) return Fail("domain " + *domain + " is not registered for " + name);
    std::cout << "removed domain " << *domain << " from " << name << "\n";
    return 0;
  }
  // A host name belongs to one organisation: documents are assigned by it.
  auto owner = db::ResolveOrgByDomain(d, *domain);
  if (!owner) return Fail(owner.error().Message());
  if (*owner) {
    return Fail("domain already registered: " + *domain +
                (**owner == found.org->ID ? " (to " + name + ")" : " (to another organisation)"));
  }
  if (auto st = db::AddOrgDomain(d, found.org->ID, *domain); !st) return Fail(st.error().Message());
  std::cout << "added domain " << *domain << " to " << name << "\n";
  return 0;
}

// Prints one line per organisation with tabs between id, name and host names. A failing query ends
// the listing with status 1 after the lines already printed.
int orgList(db::DB& d) {
  auto orgs = db::ListOrgs(d);
  if (!orgs) return Fail(orgs.error().Message());
  for (const auto& o : *orgs) {
    auto domains = db::ListOrgDomains(d, o.ID);
    if (!domains) return Fail(domains.error().Message());
    std::cout << o.ID << "\t" << o.Name << "\t" << base::Join(*domains, " ") << "\n";
  }
  return 0;
}

// The name is checked before the password is asked, so nobody types one for a name that is taken.
// Only the hash goes to CreateUser.
int userAdd(db::DB& d, const std::string& username) {
  if (username.empty()) return Fail("empty user name");
  auto existing = db::GetUserByUsername(d, username);
  if (!existing) return Fail(existing.error().Message());
  if (*existing) return Fail("user already exists: " + username);
  std::string err;
  auto pw = readNewPassword(err);
  if (!pw) return Fail(err);
  auto hash = service::HashPassword(*pw);
  if (!hash) return Fail("hashing the password failed");
  auto id = db::CreateUser(d, username, *hash);
  if (!id) return Fail(id.error().Message());
  std::cout << "created user " << username << " (id " << *id << ")\n";
  return 0;
}

int userPassword(db::DB& d, const std::string& username) {
  auto user = db::GetUserByUsername(d, username);
  if (!user) return Fail(user.error().Message());
  if (!*user) return Fail("unknown user: " + username);
  std::string err;
  auto pw = readNewPassword(err);
  if (!pw) return Fail(err);
  auto hash = service::HashPassword(*pw);
  if (!hash) return Fail("hashing the password failed");
  // The new hash is stored before the sessions are ended; if ending them fails, the status is 1
  // and the new password is already stored.
  if (auto st = db::UpdateUserPassword(d, (*user)->ID, *hash); !st) return Fail(st.error().Message());
  // Whoever signed in under the old password is signed out.
  auto ended = db::DeleteUserSessions(d, (*user)->ID);
  if (!ended) return Fail(ended.error().Message());
  std::cout << "changed the password of " << username << " and ended " << *ended << " sessions\n";
  return 0;
}

int userRemove(db::DB& d, const std::string& username) {
  auto user = db::GetUserByUsername(d, username);
  if (!user) return Fail(user.error().Message());
  if (!*user) return Fail("unknown user: " + username);
  // Sessions go before the account. If the deletion then fails, the user still exists but has been
  // signed out.
  auto ended = db::DeleteUserSessions(d, (*user)->ID);
  if (!ended) return Fail(ended.error().Message());
  if (auto st = db::DeleteUser(d, (*user)->ID); !st) return Fail(st.error().Message());
  std::cout << "removed user " << username << " and ended " << *ended << " sessions\n";
  return 0;
}

// Both names are resolved and the membership is checked before the insert, so a repeated join is
// reported instead of written again.
int userJoin(db::DB& d, const std::string& username, const std::string& orgName) {
  auto user = db::GetUserByUsername(d, username);
  if (!user) return Fail(user.error().Message());
  if (!*user) return Fail("unknown user: " + username);
  auto found = findOrg(d, orgName);
  if (!found.org) return Fail(found.err);
  auto member = db::IsUserInOrg(d, (*user)->ID, found.org->ID);
  if (!member) return Fail(member.error().Message());
  if (*member) return Fail(username + " is already a member of " + orgName);
  if (auto st = db::AddUserToOrg(d, (*user)->ID, found.org->ID); !st) return Fail(st.error().Message());
  std::cout << "added " << username << " to " << orgName << "\n";
  return 0;
}

int userList(db::DB& d) {
  auto users = db::ListUsers(d);
  if (!users) return Fail(users.error().Message());
  for (const auto& u : *users) {
    auto orgs = db::GetUserOrgs(d, u.ID);
    if (!orgs) return Fail(orgs.error().Message());
    std::vector<std::string> names;
    // The list itself may be absent; the user is then still printed, with an empty last column.
    if (*orgs) {
      for (const auto& o : **orgs) names.push_back(o.Name);
    }
    std::cout << u.ID << "\t" << u.Username << "\t" << base::Join(names, ", ") << "\n";
  }
  return 0;
}

}  // namespace

// Returns the status as well as printing, so that a command can end with `return Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "pdf-velmar: " << message << "\n";
  return 1;
}

// Returned as text because it has two destinations: standard output for help, standard error for
// usageError. The word counts checked in Run must agree with the forms listed here.
std::string Usage() {
  return "usage: pdf-velmar                                  serve the API on port 8080\n"
         "       pdf-velmar fields FILE                      print the form fields of a PDF as JSON lines\n"
         "       pdf-velmar markdown FILE                    print the generated Markdown of a PDF\n"
         "       pdf-velmar detect FILE                      print the fields found on the pages themselves as JSON\n"
         "       pdf-velmar [--db PATH] org add NAME         create an organisation\n"
         "       pdf-velmar [--db PATH] org domain NAME DOMAIN [--remove]\n"
         "                                                   give a host name to an organisation (or take it away)\n"
         "       pdf-velmar [--db PATH] org list             list organisations with their host names\n"
         "       pdf-velmar [--db PATH] user add USERNAME    create a console user\n"
         "       pdf-velmar [--db PATH] user password USERNAME\n"
         "                                                   set a user's password\n"
         "       pdf-velmar [--db PATH] user remove USERNAME  remove a user and end its sessions\n"
         "       pdf-velmar [--db PATH] user join USERNAME ORG\n"
         "                                                   make a user a member of an organisation\n"
         "       pdf-velmar [--db PATH] user list            list users with their organisations\n"
         "       pdf-velmar [--db PATH] migrate --to URL     copy the database and its stored PDFs into an empty\n"
         "                                                   PostgreSQL database (URL: a libpq connection string)\n"
         "       pdf-velmar help                             show this text\n"
         "\n"
         "The database is data/pdf_velmar.db in the working folder unless --db names another.\n"
         "migrate reads the SQLite file and the pdfs folder beside it, and refuses a target that holds data.\n"
         "Passwords are read from standard input when it is not a terminal, else asked twice\n"
         "without echo; they never appear in arguments.\n";
}

// Gives an exit status, or nullopt when the arguments are none of these commands, such as no
// arguments or `fields FILE`. Once --db is given nullopt is ruled out: `--db x.db fields FILE` is
// a usage error.
std::optional<int> Run(const std::vector<std::string>& argsIn, const std::string& defaultTarget) {
  std::vector<std::string> args = argsIn;
  std::string dbPath = defaultTarget;
  bool dbGiven = false;
  if (!args.empty() && args[0] == "--db") {
    if (args.size() < 2 || args[1].empty()) return usageError();
    dbPath = args[1];
    dbGiven = true;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return dbGiven ? std::optional<int>(usageError()) : std::nullopt;
  const std::string& group = args[0];
  if (group == "help" || group == "--help" || group == "-h") {
    std::cout << Usage();
    return 0;
  }
  if (group == "migrate") {
    if (args.size() != 3 || args[1] != "--to" || args[2].empty()) return usageError();
    // The source is always a file: VELMAR_DATABASE_URL names where replicas run, the target.
    return Migrate(dbGiven ? dbPath : kDefaultDBPath, args[2]);
  }
  if (group != "org" && group != "user") return dbGiven ? std::optional<int>(usageError()) : std::nullopt;

  // A missing command word becomes an empty string, which matches no form below. The count n
  // includes the group and command, so `org add NAME` has n == 3.
  const std::string cmd = args.size() > 1 ? args[1] : "";
  size_t n = args.size();
  bool valid = (group == "org" && ((cmd == "add" && n == 3) || (cmd == "list" && n == 2) ||
                                   (cmd == "domain" && (n == 4 || (n == 5 && args[4] == "--remove"))))) ||
               (group == "user" && (((cmd == "add" || cmd == "password" || cmd == "remove") && n == 3) ||
                                    (cmd == "join" && n == 4) || (cmd == "list" && n == 2)));
  // Past this point the args a command uses exist and exactly one branch below matches. Refusing
  // here also means that a malformed command creates no folder and opens no database.
  if (!valid) return usageError();

  auto parent = std::filesystem::path(dbPath).parent_path();
  // For `data/x.db` the folder is `data`; a bare `x.db` has none to create. A connection string
  // would also parse as a path, so it is excluded.
  if (!db::IsPostgresTarget(dbPath) && !parent.empty()) {
    if (auto st = base::MakeDirs(parent.string(), 0755); !st) return Fail(st.error().Message());
  }
  auto database = db::Open(dbPath);
  if (!database) return Fail("opening the database: " + database.error().Message());
  db::DB& d = **database;

  // Command failures come back in rc, not by an early return, so that Close runs for them too.
  int rc = 0;
  if (group == "org") {
    if (cmd == "add") rc = orgAdd(d, args[2]);
    if (cmd == "domain") rc = orgDomain(d, args[2], args[3], n == 5);
    if (cmd == "list") rc = orgList(d);
  } else {
    if (cmd == "add") rc = userAdd(d, args[2]);
    if (cmd == "password") rc = userPassword(d, args[2]);
    if (cmd == "remove") rc = userRemove(d, args[2]);
    if (cmd == "join") rc = userJoin(d, args[2], args[3]);
    if (cmd == "list") rc = userList(d);
  }
  d.Close();
  return rc;
}

}  // namespace cli
