// GnuTLS, qpdf's cryptography, opened on the first encrypted file or written
// hash (base/deferred_lib.h): most forms are not encrypted, and the library
// brings eight more with it.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "base/deferred_lib.h"

using base::LibGnuTLS;

extern "C" {

VELMAR_DEFERRED(LibGnuTLS(), int, gnutls_cipher_decrypt2,
                (gnutls_cipher_hd_t handle, const void* ciphertext, size_t ciphertextlen, void* text, size_t textlen),
                (handle, ciphertext, ciphertextlen, text, textlen))
VELMAR_DEFERRED(LibGnuTLS(), void, gnutls_cipher_deinit, (gnutls_cipher_hd_t handle), (handle))
VELMAR_DEFERRED(LibGnuTLS(), int, gnutls_cipher_encrypt2,
                (gnutls_cipher_hd_t handle, const void* text, size_t textlen, void* ciphertext, size_t ciphertextlen),
                (handle, text, textlen, ciphertext, ciphertextlen))
VELMAR_DEFERRED(LibGnuTLS(), int, gnutls_cipher_init,
                (gnutls_cipher_hd_t * handle, gnutls_cipher_algorithm_t cipher, const gnutls_datum_t* key,
                 const gnutls_datum_t* iv),
                (handle, cipher, key, iv))
VELMAR_DEFERRED(LibGnuTLS(), int, gnutls_hash, (gnutls_hash_hd_t handle, const void* text, size_t textlen),
                (handle, text, textlen))
VELMAR_DEFERRED(LibGnuTLS(), void, gnutls_hash_deinit, (gnutls_hash_hd_t handle, void* digest), (handle, digest))
VELMAR_DEFERRED(LibGnuTLS(), int, gnutls_hash_init, (gnutls_hash_hd_t * dig, gnutls_digest_algorithm_t algorithm),
                (dig, algorithm))
VELMAR_DEFERRED(LibGnuTLS(), int, gnutls_rnd, (gnutls_rnd_level_t level, void* data, size_t len), (level, data, len))
VELMAR_DEFERRED(LibGnuTLS(), size_t, gnutls_cipher_get_key_size, (gnutls_cipher_algorithm_t algorithm), (algorithm))
VELMAR_DEFERRED(LibGnuTLS(), const char*, gnutls_strerror, (int error), (error))

}  // extern "C"
