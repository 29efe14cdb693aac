// OpenSSL's libcrypto, opened on first use (base/deferred_lib.h): random bytes
// for the console's sessions and passwords, MD5 of downloads.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/deferred_lib.h"

using base::LibCrypto;

extern "C" {

VELMAR_DEFERRED(LibCrypto(), int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
VELMAR_DEFERRED(LibCrypto(), int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
VELMAR_DEFERRED(LibCrypto(), const EVP_MD*, EVP_md5, (void), ())
VELMAR_DEFERRED(LibCrypto(), EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
VELMAR_DEFERRED(LibCrypto(), void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VELMAR_DEFERRED(LibCrypto(), int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
                (ctx, type, impl))
VELMAR_DEFERRED(LibCrypto(), int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
VELMAR_DEFERRED(LibCrypto(), int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
                (ctx, md, s))

}  // extern "C"
