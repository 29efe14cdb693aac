#include "support/console_user.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "db/db.h"

namespace testutil {

std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) throw std::runtime_error("crypt_gensalt_rn failed");
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (!hash || hash[0] == '*') throw std::runtime_error("crypt_rn failed");
  return hash;
}

std::string AddConsoleUser(const Service& svc, const std::string& username, const std::vector<int64_t>& orgIDs) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  std::string id = svc.sql("INSERT INTO users (username, password_hash) VALUES ('" + username + "', '" +
                           BcryptHash("secret-" + username) + "') RETURNING id;");
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  std::string stmts;
  for (int64_t org : orgIDs) {
    stmts += "INSERT INTO user_orgs (user_id, org_id) VALUES (" + id + ", " + std::to_string(org) + ");";
  }
  stmts += "INSERT INTO sessions (user_id, token_hash, expires_at) VALUES (" + id + ", '" + db::SessionDigest(token) +
           "', strftime('%Y-%m-%d %H:%M:%S', 'now', '+1 day'));";
  svc.sql(stmts);
  return token;
}

std::string SessionCookieValue(const std::string& token) { return "admin_session=" + token; }

}  // namespace testutil
