#include "support/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace testutil {

CommandResult RunVelmar(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::string& input) {
  TempDir io;
  auto in = io.path() / "in", out = io.path() / "out", err = io.path() / "err";
  WriteFile(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string bin = VELMAR_BIN;
  std::vector<char*> argv{bin.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  CommandResult result;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Out = ReadFile(out);
  result.Err = ReadFile(err);
  return result;
}

void Provision(const Service& svc, const std::vector<std::string>& args, const std::string& input) {
  auto r = RunVelmar(svc.dir(), args, input);
  ASSERT_EQ(r.Status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.Err;
}

std::string Login(const Service& svc, const std::string& username, const std::string& password) {
  auto c = svc.client();
  nlohmann::json body{{"username", username}, {"password", password}};
  auto res = c.Post("/admin/api/login", OwnPage(svc, ""), body.dump(), "application/json");
  if (!res || res->status != 200) return "";
  return nlohmann::json::parse(res->body).at("token").get<std::string>();
}

httplib::Headers SessionCookie(const std::string& token) { return {{"Cookie", "admin_session=" + token}}; }

httplib::Headers OwnPage(const Service& svc, const std::string& token) {
  httplib::Headers h{{"Origin", svc.origin()}};
  if (!token.empty()) h.emplace("Cookie", "admin_session=" + token);
  return h;
}

}  // namespace testutil
