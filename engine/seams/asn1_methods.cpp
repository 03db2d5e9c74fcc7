// Stand-in: copies of OpenSSL's RSA and EC ASN.1 methods, none for GOST (see README.md).
#include "engine.h"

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
