// Console passwords: bcrypt hashes made and checked, and a hash no password matches, so that an
// unknown user name costs the same check as a known one.
#pragma once

#include <optional>
#include <string>

namespace service {

// A bcrypt "$2b$" hash of cost 12 with a salt from the secure random source; nothing when the
// random source or the hashing fails.
std::optional<std::string> HashPassword(const std::string& password);

// True when password matches the bcrypt hash ($2a$, $2b$ or $2y$). A password holding a NUL byte
// matches nothing (bcrypt would read it only up to there).
bool CheckPassword(const std::string& password, const std::string& hash);

// A valid cost-12 bcrypt hash with a random salt and a random digest: checking any password
// against it takes as long as a real check, and none matches. Aborts without a random source: the
// service cannot run safely without one.
std::string NewDummyHash();

}  // namespace service
