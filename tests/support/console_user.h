// Signed-in console users for API tests, written straight into the service's
// database: a user with a real bcrypt hash, its memberships and a session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/service.h"

namespace testutil {

// A bcrypt ($2b$, cost 4) hash of password, made with libxcrypt.
std::string BcryptHash(const std::string& password);

// Adds the user, makes it a member of each organisation (which must exist)
// and opens a session valid for a day. Returns the session token.
std::string AddConsoleUser(const Service& svc, const std::string& username, const std::vector<int64_t>& orgIDs);

// The Cookie header value carrying a session token.
std::string SessionCookieValue(const std::string& token);

}  // namespace testutil
