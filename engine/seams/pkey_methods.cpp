// Stand-in: copies of OpenSSL's RSA and EC key methods, none for GOST (see README.md).
#include "engine.h"

int register_pmeth(int nid, EVP_PKEY_METHOD** out, int flags) {
  *out = nullptr;
  if (nid != EVP_PKEY_RSA && nid != EVP_PKEY_EC) return 1;
  const EVP_PKEY_METHOD* builtin = EVP_PKEY_meth_find(nid);
  if (!builtin) return 0;
  int builtin_flags = 0;
  EVP_PKEY_meth_get0_info(nullptr, &builtin_flags, builtin);
  *out = EVP_PKEY_meth_new(nid, flags | (builtin_flags & (EVP_PKEY_FLAG_AUTOARGLEN | EVP_PKEY_FLAG_SIGCTX_CUSTOM)));
  if (!*out) return 0;
  EVP_PKEY_meth_copy(*out, builtin);
  return 1;
}
