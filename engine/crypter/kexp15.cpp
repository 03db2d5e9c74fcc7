// The KExp15/KImp15 key wrap: the 64-byte EVP key is the OMAC key followed by the
// encryption key, the IV is the wrap's IV.

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "crypter/crypter.h"
#include "crypto/params.h"
#include "engine.h"
#include "vqengine/errors.h"

namespace {

// Runs key export and import as one crypter. Encryption wraps the input key with vq_crypt_kexp_15
// and decryption unwraps it with vq_crypt_kimp_15. Both take the two 32-byte halves of the EVP
// key, the EVP IV and the whole input in a single cipher_update call. set1_key and cipher_init
// only check the key before the base stores it; kHalfKey is the length of each half.
constexpr size_t kHalfKey = 32;
// Length of an unwrapped key, which is also the size a decrypt size query reports.
constexpr size_t kWrappedKeyLen = 32;

int set1_key(zq_eng_crypter* self, const unsigned char* key) {
  // Rejects any EVP key length other than 64, so both halves always exist.
  if (EVP_CIPHER_CTX_get_key_length(self->instance->ctx) != static_cast<int>(2 * kHalfKey)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return zq_eng_crypter_set1_key_(self, key);
}

int cipher_init(zq_eng_crypter* self, const unsigned char* key, const unsigned char* iv, int enc) {
  // A key is required on every init, even one that only changes the IV.
  if (!key) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return zq_eng_crypter_cipher_init(self, key, iv, enc);
}

int cipher_update(zq_eng_crypter* self, unsigned char* out, const unsigned char* in, size_t len) {
  zq_eng_crypter_inst* c = self->instance;
  const unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(c->ctx);
  const unsigned char* key = zq_eng_crypter_key(c);
  if (!iv || !key) {
    // A missing IV or key returns 0, while failures further on return -1.
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Nid 1181 selects Magma; any other nid selects Kuznyechik.
  const bool magma = EVP_CIPHER_CTX_get_nid(c->ctx) == 1181;
  const unsigned id = magma ? VQ_CRYPT_CIPHER_MAGMA : VQ_CRYPT_CIPHER_KUZNECHIK;
  const size_t iv_len = static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(c->ctx));
  const bool encrypting = EVP_CIPHER_CTX_is_encrypting(c->ctx) == 1;
  // Decrypting with no output buffer is a size query, answered with 32.
  if (!encrypting && !out) return static_cast<int>(kWrappedKeyLen);
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  if (!crypt) return -1;
  int rc;
  size_t out_len;
  if (encrypting) {
    // The output capacity is the block size plus 32, e.g. 40 with an 8-byte block; the library
    // writes back the length it produced.
    out_len = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(c->ctx)) + kHalfKey;
    rc = vq_crypt_kexp_15(crypt, id, key, kHalfKey, key + kHalfKey, kHalfKey, in, len, iv, iv_len, out,
                          &out_len);
  } else {
    out_len = kWrappedKeyLen;
    rc = vq_crypt_kimp_15(crypt, id, key, kHalfKey, key + kHalfKey, kHalfKey, in, len, iv, iv_len, out,
                          out_len);
  }
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return -1;
  }
  // The whole result comes from this single call.
  return static_cast<int>(out_len);
}

void vtable_init(zq_eng_crypter_vtable* vtable) {
  zq_eng_crypter_vtable_init(vtable);
  vtable->cipher_init = cipher_init;
  vtable->cipher_update = cipher_update;
  vtable->set1_key_ = set1_key;
}

const zq_eng_crypter_vtable* vtable_get() {
  static zq_eng_crypter_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, vtable_init);
}

}  // namespace

zq_eng_crypter zq_eng_gost_kexp15_new(EVP_CIPHER_CTX* ctx) {
  const zq_eng_crypter_vtable* vtable = vtable_get();
  auto* inst = zq_eng_crypter_alloc_inst<zq_eng_gost_kexp15_inst>(vtable, ctx);
  if (!inst) return zq_eng_crypter_new_null();
  return {vtable, inst};
}
