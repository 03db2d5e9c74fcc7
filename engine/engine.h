// Engine-wide state and the hooks engine creation and initialisation call.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ec.h>

#include "vq_crypt/ctx.h"

// The shared primitives context, made on first use; null after raising a reason.
// Only operations of an initialised engine call it.
vq_crypt_ctx* zq_eng_get0_crypt();

// Overwrites a secret with fresh random bytes, or with zeros when the generator fails.
void zq_eng_scrub(void* buf, size_t len);

// Callbacks handed to the primitives.
int crypt_rng(void* buf, size_t len);
void* crypt_malloc(size_t size);
void crypt_free(void* ptr);

int engine_create(ENGINE* e, int standalone);

// Key methods built at engine creation and freed at destruction.
extern RSA_METHOD* RSA_meth;
extern EC_KEY_METHOD* eckey_meth;
int register_rsa_meth(RSA_METHOD** out);
int register_eckey_meth(EC_KEY_METHOD** out);

// Per-NID ASN.1 and pkey methods, built at engine initialisation.
int register_ameth(int nid, EVP_PKEY_ASN1_METHOD** out, const char* pem_str, const char* info);
int register_pmeth(int nid, EVP_PKEY_METHOD** out, int flags);

// Cipher and digest tables, registered with OpenSSL at creation.
int zq_eng_cipher_create(ENGINE* e);
int zq_eng_cipher_destroy(ENGINE* e);
int zq_eng_digest_create(ENGINE* e);
int zq_eng_digest_destroy(ENGINE* e);
// Removes the OpenSSL names of the first `count` NIDs of a table, last first: the long
// name, and the short one where it differs. 1, or 0 when a name could not be removed.
int zq_eng_remove_obj_names(const int* nids, int count, int type);

// The token random source.
int zq_eng_rand_create();
int zq_eng_rand_destroy(ENGINE* e);

// Key loading and control commands of the standalone mode.
int zq_eng_standalone_create(ENGINE* e);
int zq_eng_standalone_destroy(ENGINE* e);
