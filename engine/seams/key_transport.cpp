// Stand-in: GOST key transport is refused (see README.md).
#include <openssl/err.h>

#include "key.h"
#include "vqengine/errors.h"

// Key transport encryption is refused. It raises the not-permitted reason and returns 0 without
// writing the output buffer or its length.
int zq_eng_gost_ec_key_encrypt(zq_eng_key*, EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t,
                               EVP_PKEY*) {
  ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
  return 0;
}

// Decryption is refused the same way, and `out` and its length stay as the caller passed them.
int zq_eng_gost_ec_key_decrypt(zq_eng_key*, EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) {
  ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
  return 0;
}
