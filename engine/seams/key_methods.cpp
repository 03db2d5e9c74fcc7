// Stand-in: OpenSSL's own RSA and EC key methods (see README.md).
#include <openssl/err.h>

#include "engine.h"
#include "vqengine/errors.h"

int register_rsa_meth(RSA_METHOD** out) {
  *out = RSA_meth_dup(RSA_get_default_method());
  if (!*out) ZQENGerr(ERR_R_MALLOC_FAILURE);
  return *out != nullptr;
}

int register_eckey_meth(EC_KEY_METHOD** out) {
  *out = EC_KEY_METHOD_new(EC_KEY_get_default_method());
  if (!*out) ZQENGerr(ERR_R_MALLOC_FAILURE);
  return *out != nullptr;
}
