// CTR-ACPKM with an OMAC tag (CMS content encryption): both keys come from the one EVP
// key through KDF_TREE, and the tag travels encrypted with the continuing key stream.

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypter/asn1_params.h"
#include "crypter/crypter.h"
#include "crypto/params.h"
#include "engine.h"
#include "vq_crypt/mac.h"
#include "vqengine/errors.h"

namespace {

// The CMS unprotected attribute that carries the tag.
const char kTagAttributeOid[] = "1.2.643.7.1.0.6.1.1";
// Combines CTR-ACPKM encryption and an OMAC over the plaintext in one crypter. On first use,
// prepare derives 64 bytes from the stored key and an IV seed through KDF_TREE and starts both
// contexts. cipher_update feeds each chunk to both, and a final call with no input settles the tag
// through final_tag. The tag is kept in the instance. On the encrypting side it is read through
// EVP_CTRL_AEAD_GET_TAG or written to CMS attributes. On the decrypting side it must first be set
// through EVP_CTRL_AEAD_SET_TAG or read from the attributes. kKdfLabel keeps its zero byte, so the
// KDF input is 9 label bytes plus 8 seed bytes, 17 in all.
const unsigned char kKdfLabel[] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e', 0};
constexpr size_t kKdfSeedLen = 8;
constexpr size_t kKeyLen = 32;

zq_eng_gost3412_omac_crypter_inst* fields(zq_eng_crypter* self) {
  return static_cast<zq_eng_gost3412_omac_crypter_inst*>(self->instance);
}

// Nid 1175 is Magma: it gets 8-byte tags and a 4-byte CTR IV, while every other nid gets 16 and 8.
bool is_magma(const zq_eng_crypter_inst* c) {
  return EVP_CIPHER_CTX_get_nid(c->ctx) == 1175;
}
size_t tag_length(const zq_eng_crypter_inst* c) {
  return is_magma(c) ? 8 : 16;
}
size_t ctr_iv_length(const zq_eng_crypter_inst* c) {
  return is_magma(c) ? 4 : 8;
}

int get_cipher_alg(zq_eng_crypter* self) {
  return is_magma(self->instance) ? VQ_CRYPT_CIPHER_MAGMA : VQ_CRYPT_CIPHER_KUZNECHIK;
}

// Reports the full IV length, while prepare starts the cipher with only the CTR part given by
// ctr_iv_length.
vq_crypt_cipher_params get_cipher_mode_params(zq_eng_crypter* self) {
  zq_eng_gost3412_omac_crypter_inst* c = fields(self);
  return zq_eng_crypter_params(VQ_CRYPT_MODE_CTR, VQ_CRYPT_MESHING_ACPKM, c->section,
                               EVP_CIPHER_CTX_iv_noconst(c->ctx), zq_eng_crypter_iv_length(c));
}

// Nulls mac after destroying it, so a repeated call does nothing.
void drop_mac(zq_eng_gost3412_omac_crypter_inst* c) {
  if (!c->mac) return;
  vq_crypt_cipher_destroy(c->mac);
  c->mac = nullptr;
}

// A new key discards the OMAC context built from the old key; an init that only changes the IV
// keeps it.
int cipher_init(zq_eng_crypter* self, const unsigned char* key, const unsigned char* iv, int enc) {
  if (key) drop_mac(fields(self));
  return zq_eng_crypter_cipher_init(self, key, iv, enc);
}

// Splits the stored key into the CTR-ACPKM key and the OMAC key and starts both.
int prepare(zq_eng_crypter* self) {
  zq_eng_gost3412_omac_crypter_inst* c = fields(self);
  // Runs once: after the cipher is installed, later calls return at once.
  if (c->has_cipher) return 1;
  const unsigned id = static_cast<unsigned>(get_cipher_alg(self));
  // The CTR IV is the head of the IV; the rest seeds the key derivation.
  const vq_crypt_cipher_params params =
      zq_eng_crypter_params(VQ_CRYPT_MODE_CTR, VQ_CRYPT_MESHING_ACPKM, c->section,
                            EVP_CIPHER_CTX_iv_noconst(c->ctx), ctr_iv_length(c));
  const bool encrypting = EVP_CIPHER_CTX_is_encrypting(c->ctx) == 1;
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  if (!crypt) return 0;

  vq_crypt_cipher* a = nullptr;
  vq_crypt_cipher* b = nullptr;
  // Holds the 64 derived bytes: the first 32 key the CTR-ACPKM cipher and the last 32 key the
  // OMAC.
  unsigned char k[2 * kKeyLen];
  unsigned char kdf_input[sizeof kKdfLabel + kKdfSeedLen];
  memcpy(kdf_input, kKdfLabel, sizeof kKdfLabel);
  const unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(c->ctx);
  // The seed is the 8 IV bytes after the CTR part: bytes 4 to 11 for Magma, 8 to 15 for
  // Kuznyechik.
  if (iv) memcpy(kdf_input + sizeof kKdfLabel, iv + ctr_iv_length(c), kKdfSeedLen);
  // Until prepare succeeds, key_or_cipher is read as the 32-byte EVP key; cipher_update and
  // final_tag later read the same field as the CTR cipher.
  const auto* key = static_cast<const uint8_t*>(c->key_or_cipher);

  int rc = vq_crypt_cipher_create(crypt, id, &a);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_cipher_create(crypt, id, &b);
  // A missing key or IV is checked only after both contexts exist, so one cleanup path below
  // releases them.
  if (rc == VQ_CRYPT_OK && (!key || !iv)) rc = VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (rc == VQ_CRYPT_OK)
    rc = vq_crypt_kdf_tree_gostr3411_2012_256(crypt, key, kKeyLen, kdf_input, sizeof kdf_input, 1, sizeof k,
                                              0, sizeof k, k);
  const vq_crypt_mac_params mac_params{};
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_init(b, k + kKeyLen, kKeyLen, &mac_params);
  if (rc == VQ_CRYPT_OK)
    rc = encrypting ? vq_crypt_cipher_encrypt_init(a, k, kKeyLen, &params)
                    : vq_crypt_cipher_decrypt_init(a, k, kKeyLen, &params);
  // The derived key material is wiped on success and on failure.
  zq_eng_scrub(k, sizeof k);
  if (rc != VQ_CRYPT_OK) {
    vq_crypt_cipher_destroy(a);
    vq_crypt_cipher_destroy(b);
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  // On success, a becomes the base cipher and b replaces any earlier OMAC context.
  zq_eng_crypter_set0_cipher(self, a, encrypting);
  drop_mac(c);
  c->mac = b;
  return 1;
}

int fail_with(int rc) {
  ZQENGerr(zq_eng_convert_crypt_err(rc));
  return -1;
}

// When encrypting, finishes the OMAC, encrypts it with the next t bytes of key stream and stores
// the result as the tag. When decrypting, decrypts the stored tag in place at the same key stream
// position and compares it with the computed OMAC in constant time. Returns 0 on success or match,
// -1 otherwise, and produces no output bytes.
int final_tag(zq_eng_gost3412_omac_crypter_inst* c) {
  auto* cipher = static_cast<vq_crypt_cipher*>(c->key_or_cipher);
  const size_t t = tag_length(c);
  // 16 bytes holds the longer tag; mac_len starts at the wanted tag length.
  unsigned char mac[16];
  size_t mac_len = t;
  if (c->encrypting) {
    int rc = vq_crypt_mac_final(c->mac, mac, &mac_len);
    if (rc == VQ_CRYPT_OK) rc = vq_crypt_cipher_encrypt_update_in_place(cipher, mac, t);
    if (rc != VQ_CRYPT_OK) return fail_with(rc);
    memcpy(c->tag, mac, t);
    return 0;
  }
  // The stored tag is overwritten by its decryption, so it must be set before this final call.
  int rc = vq_crypt_cipher_decrypt_update_in_place(cipher, c->tag, t);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_final(c->mac, mac, &mac_len);
  if (rc != VQ_CRYPT_OK) return fail_with(rc);
  return CRYPTO_memcmp(mac, c->tag, t) == 0 ? 0 : -1;
}

int cipher_update(zq_eng_crypter* self, unsigned char* out, const unsigned char* in, size_t len) {
  zq_eng_gost3412_omac_crypter_inst* c = fields(self);
  // Lengths over INT_MAX are refused because the byte count is returned as an int.
  if (len > static_cast<size_t>(INT_MAX)) {
    ZQENGerr(ZQENG_R_CRYPT_INVALID_LENGTH);
    return -1;
  }
  if (!prepare(self)) return -1;
  // A null input is the final call: with len 0 it settles the tag, otherwise it fails.
  if (!in) return len ? -1 : final_tag(c);
  if (!len) return 0;
  auto* cipher = static_cast<vq_crypt_cipher*>(c->key_or_cipher);
  int rc;
  // Encryption runs the MAC over the input before in-place encryption can overwrite it. Decryption
  // runs the MAC over the output after decrypting. Either way the OMAC covers the plaintext.
  if (c->encrypting) {
    rc = vq_crypt_mac_update(c->mac, in, len);
    if (rc == VQ_CRYPT_OK)
      rc = out == in ? vq_crypt_cipher_encrypt_update_in_place(cipher, out, len)
                     : vq_crypt_cipher_encrypt_update(cipher, in, out, len);
  } else {
    rc = out == in ? vq_crypt_cipher_decrypt_update_in_place(cipher, out, len)
                   : vq_crypt_cipher_decrypt_update(cipher, in, out, len);
    if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_update(c->mac, out, len);
  }
  if (rc != VQ_CRYPT_OK) return fail_with(rc);
  // CTR output is the same length as its input.
  return static_cast<int>(len);
}

int process_unprotected(zq_eng_gost3412_omac_crypter_inst* c, int arg, void* ptr) {
  // Built on each call from the dotted text (the 1 accepts only numeric form) and freed on every
  // path below.
  ASN1_OBJECT* oid = OBJ_txt2obj(kTagAttributeOid, 1);
  if (!oid) return -1;
  const size_t t = tag_length(c);
  auto* attrs = static_cast<STACK_OF(X509_ATTRIBUTE)*>(ptr);
  int rc = -1;
  // arg 0 reads the tag. With -3, OpenSSL returns nothing unless exactly one such attribute exists
  // and it holds exactly one value; that value must be an octet string of the tag length.
  if (arg == 0) {
    const auto* value =
        static_cast<const ASN1_OCTET_STRING*>(X509at_get0_data_by_OBJ(attrs, oid, -3, V_ASN1_OCTET_STRING));
    if (value && static_cast<size_t>(ASN1_STRING_length(value)) == t) {
      memcpy(c->tag, ASN1_STRING_get0_data(value), t);
      rc = 1;
    }
  } else if (attrs &&
             X509at_add1_attr_by_OBJ(&attrs, oid, V_ASN1_OCTET_STRING, c->tag, static_cast<int>(t))) {
    rc = 1;
  }
  ASN1_OBJECT_free(oid);
  // Returns 1 on success and -1 on any failure, including a missing or wrongly sized attribute.
  return rc;
}

int ctrl(zq_eng_crypter* self, int type, int arg, void* ptr) {
  zq_eng_gost3412_omac_crypter_inst* c = fields(self);
  const int t = static_cast<int>(tag_length(c));
  switch (type) {
    case EVP_CTRL_AEAD_GET_TAG:
      // Tag transfer needs arg to equal the exact tag length, 8 or 16.
      if (arg != t || !ptr) return 0;
      memcpy(ptr, c->tag, static_cast<size_t>(t));
      return 1;
    case EVP_CTRL_AEAD_SET_TAG:
      if (arg != t || !ptr) return 0;
      memcpy(c->tag, ptr, static_cast<size_t>(t));
      return 1;
    // Reports the tag length through ptr as an int; arg must be 0.
    case EVP_CTRL_AEAD_TLS1_AAD:
      if (arg != 0 || !ptr) return 0;
      *static_cast<int*>(ptr) = t;
      return 1;
    case EVP_CTRL_KEY_MESH:
      // Passed straight to the section helper, with no nid check.
      return zq_eng_crypter_section_ctrl(&c->section, arg, ptr);
    case EVP_CTRL_PROCESS_UNPROTECTED:
      return process_unprotected(c, arg, ptr);
    default:
      return 0;
  }
}

// Writes the whole IV as the UKM with no zero padding, unlike gost3412.cpp.
int param_to_asn1(zq_eng_crypter* self, ASN1_TYPE* type) {
  zq_eng_gost3412_omac_crypter_inst* c = fields(self);
  return zq_eng_gost2015_params_write(type, EVP_CIPHER_CTX_iv_noconst(c->ctx), zq_eng_crypter_iv_length(c));
}

int asn1_to_param(zq_eng_crypter* self, ASN1_TYPE* type) {
  zq_eng_gost3412_omac_crypter_inst* c = fields(self);
  if (!zq_eng_crypter_params_settable(c, type)) return -1;
  // Reads exactly iv_len bytes straight into the running IV.
  return zq_eng_gost2015_params_read(type, EVP_CIPHER_CTX_iv_noconst(c->ctx), zq_eng_crypter_iv_length(c), 0);
}

void crypter_free(zq_eng_crypter* self) {
  if (!self->instance) return;
  zq_eng_gost3412_omac_crypter_inst* c = fields(self);
  zq_eng_crypter_finish(self);
  drop_mac(c);
  // The tag is wiped before the block is freed.
  OPENSSL_cleanse(c->tag, sizeof c->tag);
  CRYPTO_free(c, OPENSSL_FILE, OPENSSL_LINE);
  self->instance = nullptr;
}

zq_eng_crypter clone(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx);

void vtable_init(zq_eng_crypter_vtable* vtable) {
  zq_eng_crypter_vtable_init(vtable);
  vtable->free = crypter_free;
  vtable->clone = clone;
  vtable->cipher_init = cipher_init;
  vtable->cipher_update = cipher_update;
  vtable->ctrl = ctrl;
  vtable->param_to_asn1 = param_to_asn1;
  vtable->asn1_to_param = asn1_to_param;
  vtable->get_cipher_alg_ = get_cipher_alg;
  vtable->get_cipher_mode_params_ = get_cipher_mode_params;
}

const zq_eng_crypter_vtable* vtable_get() {
  static zq_eng_crypter_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, vtable_init);
}

zq_eng_crypter clone(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx) {
  const zq_eng_crypter_vtable* vtable = vtable_get();
  auto* inst = zq_eng_crypter_alloc_inst<zq_eng_gost3412_omac_crypter_inst>(vtable, ctx);
  if (!inst) return zq_eng_crypter_new_null();
  zq_eng_crypter copy = {vtable, inst};
  zq_eng_gost3412_omac_crypter_inst* src = fields(self);
  inst->section = src->section;
  // The tag is copied with the rest of the state; the OMAC context is copied only if prepare has
  // built one.
  memcpy(inst->tag, src->tag, sizeof inst->tag);
  int rc = VQ_CRYPT_OK;
  if (src->mac) {
    rc = vq_crypt_cipher_copy(src->mac, &inst->mac);
    if (rc != VQ_CRYPT_OK) {
      inst->mac = nullptr;
      ZQENGerr(zq_eng_convert_crypt_err(rc));
    }
  }
  // A failed MAC copy leaves mac null, so crypter_free skips it.
  if (rc != VQ_CRYPT_OK || !zq_eng_crypter_init_clone(&copy, ctx, self->vtable, src)) {
    crypter_free(&copy);
    return zq_eng_crypter_new_null();
  }
  return copy;
}

}  // namespace

zq_eng_crypter zq_eng_gost3412_omac_crypter_new(EVP_CIPHER_CTX* ctx) {
  const zq_eng_crypter_vtable* vtable = vtable_get();
  auto* inst = zq_eng_crypter_alloc_inst<zq_eng_gost3412_omac_crypter_inst>(vtable, ctx);
  if (!inst) return zq_eng_crypter_new_null();
  // Starts with the CMS section lengths: 8192 for nid 1175 and 262144 otherwise. No crypt context
  // is needed here; prepare fetches one.
  inst->section = EVP_CIPHER_CTX_get_nid(ctx) == 1175 ? 8192 : 262144;
  inst->mac = nullptr;
  return {vtable, inst};
}
