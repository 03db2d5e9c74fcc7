// The crypter base class and the factory by cipher NID.

#include "crypter/crypter.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "crypto/params.h"
#include "engine.h"
#include "vqengine/errors.h"

namespace {

// A negative key length from the context clamps to 0.
size_t key_length(const zq_eng_crypter_inst* c) {
  const int len = EVP_CIPHER_CTX_get_key_length(c->ctx);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

// Finishes the object in the direction it was made for, destroys it, and returns the crypter to
// the empty key state.
void end_cipher(zq_eng_crypter_inst* c) {
  auto* cipher = static_cast<vq_crypt_cipher*>(c->key_or_cipher);
  if (c->encrypting)
    vq_crypt_cipher_encrypt_final(cipher);
  else
    vq_crypt_cipher_decrypt_final(cipher);
  vq_crypt_cipher_destroy(cipher);
  c->key_or_cipher = nullptr;
  c->has_cipher = false;
}

void drop_key(zq_eng_crypter_inst* c) {
  if (!c->key_or_cipher) return;
  // The key is wiped over the context's current key length before the secure-heap release.
  OPENSSL_cleanse(c->key_or_cipher, key_length(c));
  CRYPTO_secure_free(c->key_or_cipher, OPENSSL_FILE, OPENSSL_LINE);
  c->key_or_cipher = nullptr;
}

}  // namespace

const zq_eng_crypter_vtable* zq_eng_crypter_vtable_get() {
  // The vtable is filled once, guarded by the atomic flag, through zq_eng_vtable_fill.
  static zq_eng_crypter_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_crypter_vtable_init);
}

// Only the base entries are set here; clone, ctrl, the ASN.1 hooks and the algorithm and mode
// getters stay null in the base table.
void zq_eng_crypter_vtable_init(zq_eng_crypter_vtable* vtable) {
  vtable->free = zq_eng_crypter_free;
  vtable->cipher_init = zq_eng_crypter_cipher_init;
  vtable->cipher_update = zq_eng_crypter_cipher_update;
  vtable->set0_cipher = zq_eng_crypter_set0_cipher;
  vtable->set1_key_ = zq_eng_crypter_set1_key_;
}

zq_eng_crypter zq_eng_crypter_new_null() {
  return {zq_eng_crypter_vtable_get(), nullptr};
}

zq_eng_crypter zq_eng_crypter_create(EVP_CIPHER_CTX* ctx) {
  // The context's NID chooses the class; any NID not listed gets the Magma/Kuznyechik crypter.
  switch (EVP_CIPHER_CTX_get_nid(ctx)) {
    case 1175:
    case 1178:
      return zq_eng_gost3412_omac_crypter_new(ctx);
    case 1181:
    case 1183:
      return zq_eng_gost_kexp15_new(ctx);
    case 813:
    case 814:
    case 975:
    case 1009:
    case 1010:
      return zq_eng_gost89_crypter_new(ctx);
    default:
      return zq_eng_gost3412_crypter_new(ctx);
  }
}

void zq_eng_crypter_init(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx) {
  zq_eng_crypter_inst* c = self->instance;
  c->ctx = ctx;
  c->key_or_cipher = nullptr;
  c->has_cipher = false;
  c->encrypting = false;
}

void* zq_eng_crypter_alloc(size_t size, EVP_CIPHER_CTX* ctx) {
  // Zeroed memory of the derived size covers the derived fields. The temporary handle with no
  // vtable exists only to run the base init on the instance.
  auto* inst = static_cast<zq_eng_crypter_inst*>(CRYPTO_zalloc(size, OPENSSL_FILE, OPENSSL_LINE));
  if (!inst) return nullptr;
  zq_eng_crypter h = {nullptr, inst};
  zq_eng_crypter_init(&h, ctx);
  return inst;
}

int zq_eng_crypter_init_clone(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx, const zq_eng_crypter_vtable*,
                              zq_eng_crypter_inst* src) {
  zq_eng_crypter_init(self, ctx);
  if (src->has_cipher) {
    vq_crypt_cipher* copy = nullptr;
    // A live cipher object is deep-copied and installed through the clone's own vtable, so a
    // derived set0_cipher runs.
    const int rc = vq_crypt_cipher_copy(static_cast<vq_crypt_cipher*>(src->key_or_cipher), &copy);
    if (rc != VQ_CRYPT_OK) {
      ZQENGerr(zq_eng_convert_crypt_err(rc));
      return 0;
    }
    return self->vtable->set0_cipher(self, copy, src->encrypting);
  }
  // The base store: a Magma/Kuznyechik clone already carries the source's TLSTREE root,
  // which a record key must not replace.
  if (src->key_or_cipher)
    return zq_eng_crypter_set1_key_(self, static_cast<const unsigned char*>(src->key_or_cipher));
  return 1;
}

void zq_eng_crypter_finish(zq_eng_crypter* self) {
  zq_eng_crypter_inst* c = self->instance;
  if (c->has_cipher)
    end_cipher(c);
  else
    drop_key(c);
}

void zq_eng_crypter_free(zq_eng_crypter* self) {
  if (!self->instance) return;
  zq_eng_crypter_finish(self);
  CRYPTO_free(self->instance, OPENSSL_FILE, OPENSSL_LINE);
  self->instance = nullptr;
}

int zq_eng_crypter_set0_cipher(zq_eng_crypter* self, vq_crypt_cipher* cipher, bool encrypting) {
  zq_eng_crypter_inst* c = self->instance;
  // The plain key buffer is wiped and freed once the object takes its place, so from here on only
  // the object holds the key.
  if (!c->has_cipher) drop_key(c);
  c->key_or_cipher = cipher;
  c->encrypting = encrypting;
  c->has_cipher = true;
  return 1;
}

int zq_eng_crypter_set1_key_(zq_eng_crypter* self, const unsigned char* key) {
  zq_eng_crypter_inst* c = self->instance;
  // Giving a key to a crypter with a live object ends that object, so the next data builds a fresh
  // one.
  if (c->has_cipher) end_cipher(c);
  const size_t len = key_length(c);
  if (!c->key_or_cipher) {
    // An existing buffer is reused at the context's current key length. A zero length still
    // allocates one byte so that the pointer is non-null.
    c->key_or_cipher = CRYPTO_secure_malloc(len ? len : 1, OPENSSL_FILE, OPENSSL_LINE);
    if (!c->key_or_cipher) {
      ZQENGerr(ERR_R_MALLOC_FAILURE);
      return 0;
    }
  }
  memcpy(c->key_or_cipher, key, len);
  return 1;
}

int zq_eng_crypter_cipher_init(zq_eng_crypter* self, const unsigned char* key, const unsigned char* iv, int) {
  zq_eng_crypter_inst* c = self->instance;
  // The key goes through the vtable so a class can override the store. `enc` is not used; prepare
  // reads the direction from the context.
  if (key && !self->vtable->set1_key_(self, key)) return 0;
  if (iv) {
    const int iv_len = EVP_CIPHER_CTX_get_iv_length(c->ctx);
    unsigned char* current = EVP_CIPHER_CTX_iv_noconst(c->ctx);
    // The IV is copied into the context's own IV buffer, which the classes' mode parameters read
    // later.
    if (iv_len > 0 && current) memcpy(current, iv, static_cast<size_t>(iv_len));
  }
  return 1;
}

int zq_eng_crypter_prepare(zq_eng_crypter* self) {
  zq_eng_crypter_inst* c = self->instance;
  // The object is built lazily from the stored key on the first data and reused afterwards.
  if (c->has_cipher) return 1;
  const int id = self->vtable->get_cipher_alg_(self);
  const vq_crypt_cipher_params params = self->vtable->get_cipher_mode_params_(self);
  const bool encrypting = EVP_CIPHER_CTX_is_encrypting(c->ctx) == 1;
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  if (!crypt) return 0;
  vq_crypt_cipher* cipher = nullptr;
  int rc = vq_crypt_cipher_create(crypt, static_cast<unsigned>(id), &cipher);
  if (rc == VQ_CRYPT_OK) {
    const auto* key = static_cast<const uint8_t*>(c->key_or_cipher);
    rc = encrypting ? vq_crypt_cipher_encrypt_init(cipher, key, key_length(c), &params)
                    : vq_crypt_cipher_decrypt_init(cipher, key, key_length(c), &params);
    // An object whose init failed is destroyed here, so the crypter keeps its key buffer.
    if (rc != VQ_CRYPT_OK) vq_crypt_cipher_destroy(cipher);
  }
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return self->vtable->set0_cipher(self, cipher, encrypting);
}

int zq_eng_crypter_cipher_update(zq_eng_crypter* self, unsigned char* out, const unsigned char* in,
                                 size_t len) {
  if (!zq_eng_crypter_prepare(self)) return 0;
  zq_eng_crypter_inst* c = self->instance;
  auto* cipher = static_cast<vq_crypt_cipher*>(c->key_or_cipher);
  int rc;
  // Equal input and output pointers use the in-place primitives.
  if (out == in)
    rc = c->encrypting ? vq_crypt_cipher_encrypt_update_in_place(cipher, out, len)
                       : vq_crypt_cipher_decrypt_update_in_place(cipher, out, len);
  else
    rc = c->encrypting ? vq_crypt_cipher_encrypt_update(cipher, in, out, len)
                       : vq_crypt_cipher_decrypt_update(cipher, in, out, len);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return 1;
}

bool zq_eng_crypter_params_settable(const zq_eng_crypter_inst* c, const ASN1_TYPE* type) {
  if (!type || ASN1_TYPE_get(type) != V_ASN1_SEQUENCE) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return false;
  }
  // Once the cipher object exists its mode parameters are already in use, so the ASN.1 parameters
  // can no longer change them.
  if (c->has_cipher) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return false;
  }
  return true;
}

int zq_eng_crypter_section_ctrl(size_t* section, int arg, void* ptr) {
  if (arg != 0 && !ptr) {
    *section = static_cast<size_t>(arg);
    return 1;
  }
  if (arg == 0 && ptr) {
    *static_cast<size_t*>(ptr) = *section;
    return 1;
  }
  return 0;
}

int zq_eng_crypter_set_sequence(ASN1_TYPE* type, unsigned char* der, int len) {
  ASN1_STRING* seq = ASN1_STRING_new();
  if (!seq || !ASN1_STRING_set(seq, der, len)) {
    ASN1_STRING_free(seq);
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return -1;
  }
  // The SEQUENCE string holds its own copy of `der`, so the caller still frees `der`.
  // ASN1_TYPE_set gives `type` ownership of the string and frees its previous value.
  ASN1_TYPE_set(type, V_ASN1_SEQUENCE, seq);
  return 1;
}
