/*
 * Makes and checks bcrypt hashes through crypt, with salts from OpenSSL's random source.
 * HashPassword and NewDummyHash build the same kind of setting (prefix, cost and salt), so
 * checking against either result costs the same work in CheckPassword.
 */
#include "service/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/log.h"

namespace service {

namespace {

constexpr const char* kBcryptPrefix = "$2b$";
constexpr unsigned long kBcryptCost = 12;
constexpr int kBcryptSaltBytes = 16;
// The digest part of a bcrypt hash: 31 characters of its own base-64 alphabet.
constexpr int kBcryptDigestChars = 31;
constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::optional<std::string> HashPassword(const std::string& password) {
  std::array<unsigned char, kBcryptSaltBytes> salt{};
  if (RAND_bytes(salt.data(), salt.size()) != 1) return std::nullopt;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(kBcryptPrefix, kBcryptCost, reinterpret_cast<const char*>(salt.data()), salt.size(), setting,
                        sizeof setting)) {
    return std::nullopt;
  }
  // On the heap because crypt_data is large; the returned hash points into it, so it is copied out
  // before data goes.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  // crypt reports failure by a null pointer or a string that starts with '*'.
  if (!hash || hash[0] == '*') return std::nullopt;
  return std::string(hash);
}

// The stored hash serves as the setting: crypt reads its prefix, cost and salt and should produce
// the same string again. Lengths are compared first, so that the constant-time comparison stays
// within out.
bool CheckPassword(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  return out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
         CRYPTO_memcmp(out, hash.data(), hash.size()) == 0 && password.find('\0') == std::string::npos;
}

std::string NewDummyHash() {
  std::array<unsigned char, kBcryptSaltBytes> salt{};
  std::array<unsigned char, kBcryptDigestChars> digest{};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(digest.data(), digest.size()) != 1 ||
      crypt_gensalt_rn(kBcryptPrefix, kBcryptCost, reinterpret_cast<const char*>(salt.data()), salt.size(), setting,
                       sizeof setting) == nullptr) {
    base::LogLine("Creating the login timing guard: no secure random source");
    std::abort();
  }
  std::string out = setting;
  // 256 is a multiple of the alphabet's 64 characters, so the remainder favours none. The 29
  // characters of the setting and these 31 make the usual 60.
  for (unsigned char b : digest) out.push_back(kBcryptAlphabet[b % kBcryptAlphabet.size()]);
  return out;
}

}  // namespace service
