// Helpers for the console tests: running the provisioning commands of the
// real binary and signing in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/service.h"

namespace testutil {

struct CommandResult {
  int Status = -1;  // exit status, -1 when killed by a signal
  std::string Out;
  std::string Err;
};

// Runs pdf-velmar with args in the folder dir, input on its standard input
// (a file, so not a terminal).
CommandResult RunVelmar(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::string& input = "");

// Runs a provisioning command on the service's database; fails the test when
// it does not exit 0.
void Provision(const Service& svc, const std::vector<std::string>& args, const std::string& input = "");

// The value of the admin_session cookie of a successful login; empty when the
// login did not answer 200.
std::string Login(const Service& svc, const std::string& username, const std::string& password);

// Headers carrying the session cookie.
httplib::Headers SessionCookie(const std::string& token);
// Headers of a console request sent by the service's own page: the session
// cookie (when token is not empty) and the page's Origin.
httplib::Headers OwnPage(const Service& svc, const std::string& token);

}  // namespace testutil
