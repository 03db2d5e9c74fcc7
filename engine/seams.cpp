// Hooks of the engine units that register algorithms: ciphers and digests, key methods,
// the token random source and the standalone mode. Until a unit supplies its own, the
// engine registers no algorithm of its own and hands RSA and EC keys to OpenSSL's
// built-in methods, so that making it the default changes nothing.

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

int register_ameth(int nid, EVP_PKEY_ASN1_METHOD** out, const char* pem_str, const char* info) {
  *out = nullptr;
  if (nid != EVP_PKEY_RSA && nid != EVP_PKEY_EC) return 1;
  const EVP_PKEY_ASN1_METHOD* builtin = EVP_PKEY_asn1_find(nullptr, nid);
  int flags = 0;
  if (!builtin || !EVP_PKEY_asn1_get0_info(nullptr, nullptr, &flags, nullptr, nullptr, builtin)) return 0;
  *out = EVP_PKEY_asn1_new(nid, flags & ~ASN1_PKEY_DYNAMIC, pem_str, info);
  if (!*out) return 0;
  EVP_PKEY_asn1_copy(*out, builtin);
  return 1;
}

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

int zq_eng_cipher_create(ENGINE*) { return 1; }
int zq_eng_cipher_destroy(ENGINE*) { return 1; }
int zq_eng_digest_create(ENGINE*) { return 1; }
int zq_eng_digest_destroy(ENGINE*) { return 1; }

int zq_eng_rand_create() { return 1; }
int zq_eng_rand_destroy(ENGINE*) { return 1; }

int zq_eng_standalone_create(ENGINE*) {
  ZQENGerr(ERR_R_UNSUPPORTED);
  return 0;
}
int zq_eng_standalone_destroy(ENGINE*) { return 1; }
