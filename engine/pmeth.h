// The engine's key-pair and MAC-key methods (EVP_PKEY_METHOD) and the public-key
// operations they dispatch to the key objects hung on OpenSSL keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/ec.h>
#include <openssl/evp.h>

// Dispatchers installed in the RSA, EC and GOST methods.
int zq_eng_pmeth_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                      size_t tbslen);
int zq_eng_pmeth_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                        size_t tbslen);
int zq_eng_pmeth_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen);
int zq_eng_pmeth_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                         size_t inlen);
int zq_eng_pmeth_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                         size_t inlen);

// OpenSSL's own operations, saved when its RSA and EC methods are copied; the fallbacks
// for keys without an engine key.
using zq_eng_pkey_sign_fn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
using zq_eng_pkey_decrypt_fn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
extern zq_eng_pkey_sign_fn orig_pkey_rsa_sign;
extern zq_eng_pkey_decrypt_fn orig_pkey_rsa_decrypt;
extern zq_eng_pkey_sign_fn orig_pkey_ec_sign;

// Runs the generate operation of the software key hung on `ec`; 0 when there is none.
int gost_ec_keygen(EC_KEY* ec);

// A UKM is kept in fixed 32-byte fields downstream (derivation record, key transports).
constexpr size_t kGostUkmMaxLen = 32;

// Per-context data of the MAC key methods.
struct zq_eng_gost_mac_pmeth_data {
  uint16_t key_set;
  int paramset_nid;
  const EVP_MD* md;
  unsigned char key[32];
};

// The data of an EVP_PKEY of a MAC key type.
struct zq_eng_gost_mac_key {
  int paramset_nid;
  unsigned char key[32];
};
