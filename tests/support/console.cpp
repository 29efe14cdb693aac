#include "support/console.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/children.h"
#include "support/testutil.h"

namespace testutil {

CommandResult RunVelmar(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::string& input) {
  std::vector<std::string> argv{VELMAR_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ChildRun run =
      base::RunChild({.Argv = argv, .Dir = dir.string(), .Stdin = input, .TimeoutSeconds = kCommandTimeoutSeconds});
  return {run.ExitCode, std::move(run.Stdout), std::move(run.Stderr)};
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
