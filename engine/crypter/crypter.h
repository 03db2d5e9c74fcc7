// zq_eng_crypter: the engine object behind every engine EVP_CIPHER_CTX.
//
// A crypter keeps the key in OpenSSL's secure heap until the first data arrive, then
// builds a primitives cipher object with its class's mode parameters and drives it; from
// then on the key exists only inside the primitives' masked schedule. Classes:
// GOST 28147-89 (parameter sets, CryptoPro meshing), Magma/Kuznyechik (block and stream
// modes, ACPKM, TLSTREE record keys), CTR-ACPKM-OMAC (CMS content encryption with a tag)
// and the KExp15 key wrap.
#pragma once

#include <cstddef>

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include "util/object.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/kdf.h"

struct zq_eng_crypter_vtable;
struct zq_eng_crypter_inst {
  EVP_CIPHER_CTX* ctx;  // not owned; lengths, NID, mode and direction are read from it
  void* key_or_cipher;  // key buffer (secure heap) until the cipher object exists, then the object
  bool encrypting;      // direction the cipher object was made for
  bool has_cipher;
};
using zq_eng_crypter = zq_eng_handle<zq_eng_crypter_vtable, zq_eng_crypter_inst>;

struct zq_eng_crypter_vtable {
  void (*free)(zq_eng_crypter* self);
  zq_eng_crypter (*clone)(zq_eng_crypter* self, EVP_CIPHER_CTX* copy);
  int (*cipher_init)(zq_eng_crypter* self, const unsigned char* key, const unsigned char* iv, int enc);
  // 1/0 for the block and stream classes; a byte count or -1 for the OMAC and KExp15 classes.
  int (*cipher_update)(zq_eng_crypter* self, unsigned char* out, const unsigned char* in, size_t len);
  int (*ctrl)(zq_eng_crypter* self, int type, int arg, void* ptr);
  int (*param_to_asn1)(zq_eng_crypter* self, ASN1_TYPE* type);
  int (*asn1_to_param)(zq_eng_crypter* self, ASN1_TYPE* type);
  int (*get_cipher_alg_)(zq_eng_crypter* self);
  vq_crypt_cipher_params (*get_cipher_mode_params_)(zq_eng_crypter* self);
  int (*set0_cipher)(zq_eng_crypter* self, vq_crypt_cipher* cipher, bool encrypting);
  int (*set1_key_)(zq_eng_crypter* self, const unsigned char* key);
};

struct zq_eng_gost89_crypter_inst : zq_eng_crypter_inst {
  int key_meshing;   // -1 algorithm default, 0 none, >0 section in bytes
  int paramset_nid;  // S-box parameter set
};

struct zq_eng_gost3412_crypter_inst : zq_eng_crypter_inst {
  size_t section;             // ACPKM section in bytes
  vq_crypt_tlstree* tlstree;  // owned
};

struct zq_eng_gost3412_omac_crypter_inst : zq_eng_crypter_inst {
  size_t section;
  vq_crypt_cipher* mac;  // OMAC state, owned; null until the first data
  unsigned char tag[16];
};

struct zq_eng_gost_kexp15_inst : zq_eng_crypter_inst {};

// The object for the context's cipher NID; a handle without instance on failure.
zq_eng_crypter zq_eng_crypter_create(EVP_CIPHER_CTX* ctx);
zq_eng_crypter zq_eng_crypter_new_null();

zq_eng_crypter zq_eng_gost89_crypter_new(EVP_CIPHER_CTX* ctx);
zq_eng_crypter zq_eng_gost3412_crypter_new(EVP_CIPHER_CTX* ctx);
zq_eng_crypter zq_eng_gost3412_omac_crypter_new(EVP_CIPHER_CTX* ctx);
zq_eng_crypter zq_eng_gost_kexp15_new(EVP_CIPHER_CTX* ctx);

// Base class pieces shared by the derived classes.
const zq_eng_crypter_vtable* zq_eng_crypter_vtable_get();
void zq_eng_crypter_vtable_init(zq_eng_crypter_vtable* vtable);
void zq_eng_crypter_init(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx);
// Binds a clone to `ctx` and gives it the source's cipher object state or key; 1 or 0.
int zq_eng_crypter_init_clone(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx,
                              const zq_eng_crypter_vtable* src_vtable, zq_eng_crypter_inst* src);
// Ends the cipher object, or wipes and releases the key buffer.
void zq_eng_crypter_finish(zq_eng_crypter* self);
void zq_eng_crypter_free(zq_eng_crypter* self);
int zq_eng_crypter_set0_cipher(zq_eng_crypter* self, vq_crypt_cipher* cipher, bool encrypting);
int zq_eng_crypter_set1_key_(zq_eng_crypter* self, const unsigned char* key);
int zq_eng_crypter_cipher_init(zq_eng_crypter* self, const unsigned char* key, const unsigned char* iv,
                               int enc);
int zq_eng_crypter_cipher_update(zq_eng_crypter* self, unsigned char* out, const unsigned char* in,
                                 size_t len);
// Builds the cipher object from the stored key when there is none yet; 1 or 0.
int zq_eng_crypter_prepare(zq_eng_crypter* self);

// Helpers of the classes.
inline const unsigned char* zq_eng_crypter_key(const zq_eng_crypter_inst* c) {
  return c->has_cipher ? nullptr : static_cast<const unsigned char*>(c->key_or_cipher);
}
inline vq_crypt_cipher* zq_eng_crypter_cipher(const zq_eng_crypter_inst* c) {
  return c->has_cipher ? static_cast<vq_crypt_cipher*>(c->key_or_cipher) : nullptr;
}
// A mode record, built by position: the PKCS#11 headers define `iv_len` as a macro.
inline vq_crypt_cipher_params zq_eng_crypter_params(int mode, int meshing, size_t section,
                                                    const unsigned char* iv, size_t length) {
  return {mode, meshing, section, 0, length ? iv : nullptr, length, nullptr, 0};
}
// Allocates and zeroes an instance of `size` bytes and runs the base init; null on failure.
void* zq_eng_crypter_alloc(size_t size, EVP_CIPHER_CTX* ctx);
// An instance of a class for `ctx`; null when its vtable could not be built or on failure.
template <class Inst>
Inst* zq_eng_crypter_alloc_inst(const zq_eng_crypter_vtable* vtable, EVP_CIPHER_CTX* ctx) {
  return vtable ? static_cast<Inst*>(zq_eng_crypter_alloc(sizeof(Inst), ctx)) : nullptr;
}
// The context's IV length; 0 when it has none.
inline size_t zq_eng_crypter_iv_length(const zq_eng_crypter_inst* c) {
  const int len = EVP_CIPHER_CTX_get_iv_length(c->ctx);
  return len > 0 ? static_cast<size_t>(len) : 0;
}
// Whether ASN.1 parameters may set the context: a SEQUENCE, before the first data. Raises
// the reason when not.
bool zq_eng_crypter_params_settable(const zq_eng_crypter_inst* c, const ASN1_TYPE* type);
// The ACPKM section control: a non-zero `arg` without `ptr` sets the section, `arg` 0 with
// `ptr` reads it; 1, or 0 for any other form.
int zq_eng_crypter_section_ctrl(size_t* section, int arg, void* ptr);
// The GOST ASN.1 parameter SEQUENCE: DER bytes into and out of an ASN1_TYPE.
int zq_eng_crypter_set_sequence(ASN1_TYPE* type, unsigned char* der, int len);
