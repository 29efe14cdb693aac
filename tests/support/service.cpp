#include "support/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testutil {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

Service::Service() = default;

namespace {

// What a sanitizer build of the service writes to standard error when it finds a fault.
constexpr const char* kSanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                             "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
                                             "SUMMARY: UndefinedBehaviorSanitizer"};

}  // namespace

Service::~Service() {
  if (pid_ > 0) stop(SIGKILL);
  // A test whose service reported a fault fails, whatever it checked itself.
  std::string text = log();
  for (const char* report : kSanitizerReports) {
    if (size_t at = text.find(report); at != std::string::npos) {
      ADD_FAILURE() << "the service's sanitizer reported:\n" << text.substr(at, 8000);
      break;
    }
  }
}

bool Service::start(const std::map<std::string, std::string>& extraEnv) {
  // Another test may take the free port before the service binds it: the
  // service then exits at once, and a new port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (startOnce(extraEnv)) return true;
    if (log().find("Server error: ") == std::string::npos) return false;
  }
  return false;
}

bool Service::startOnce(const std::map<std::string, std::string>& extraEnv) {
  port_ = FreePort();
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("OPENAI_API_KEY");
  env["PORT"] = std::to_string(port_);
  // The tests' origins listen on this machine; a test of the default gives 0.
  env.insert_or_assign(std::string("VELMAR_LOCAL_DOWNLOADS"), std::string(1, '1'));
  for (const auto& [k, v] : extraEnv) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string logPath = (dir() / "service.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir().c_str());
  std::string bin = VELMAR_BIN;
  char* argv[] = {bin.data(), nullptr};
  int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(0, 200000);
    if (auto res = c.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int Service::wait(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -2;
}

int Service::stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int rc = wait(20);
  if (rc == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  return rc;
}

std::string Service::log() const {
  try {
    return ReadFile(dir() / "service.log");
  } catch (...) {
    return {};
  }
}

httplib::Client Service::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(120, 0);
  return c;
}

std::string Service::sql(const std::string& statement) const {
  std::string out;
  int rc =
      RunCommand({"sqlite3", "-cmd", ".timeout 10000", (dir() / "data" / "pdf_velmar.db").string(), statement}, &out);
  if (rc != 0) throw std::runtime_error("sqlite3 failed: " + statement);
  return out;
}

namespace {
std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}
}  // namespace

int64_t Service::addStoredPDF(const std::string& bytes, const std::string& status, const std::string& url) {
  std::string md5 = md5Hex(bytes);
  WriteFile(dir() / "data" / "pdfs" / (md5 + ".pdf"), bytes);
  sql("INSERT OR IGNORE INTO orgs (id, name) VALUES (1, 'Test org');");
  std::string u = url.empty() ? "http://127.0.0.1/" + md5 + ".pdf" : url;
  std::string out = sql("INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('" + u + "', '" + md5 + "', 1, '" +
                        status + "') RETURNING id;");
  return std::stoll(out);
}

std::filesystem::path Service::storedPath(int64_t id) const {
  std::string md5 = sql("SELECT md5_hash FROM pdfs WHERE id = " + std::to_string(id) + ";");
  while (!md5.empty() && (md5.back() == '\n' || md5.back() == '\r')) md5.pop_back();
  return dir() / "data" / "pdfs" / (md5 + ".pdf");
}

}  // namespace testutil
