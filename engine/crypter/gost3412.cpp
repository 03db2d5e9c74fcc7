// Magma and Kuznyechik in ECB, CBC, OFB, CFB, CTR and CTR-ACPKM, with a TLSTREE record key
// per TLS record.

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "crypter/asn1_params.h"
#include "crypter/crypter.h"
#include "crypto/params.h"
#include "engine.h"
#include "vqengine/errors.h"

namespace {

// Runs the Magma and Kuznyechik ciphers through the shared crypter base, overriding its vtable
// entries for key setting, IV setup, ctrl commands and ASN.1 parameters. set1_key roots each
// instance's TLSTREE context at the EVP key, and cipher_init saves the caller's IV as the original
// IV. An EVP_CTRL_TLSTREE ctrl then derives a record key from the tree and sets the running IV to
// the original IV plus the sequence number. The ACPKM section length starts from the cipher nid.
// EVP_CTRL_KEY_MESH can change it for the two ACPKM nids, and any ASN.1 parameter read or write
// forces the CMS lengths. kTlsTreeKeyLen is the length of both the root key and each record key.
constexpr size_t kTlsTreeKeyLen = 32;
// Zero bytes appended after the IV to form the CMS UKM, so an 8-byte IV gives a 16-byte UKM.
constexpr size_t kUkmPadding = 8;

// Valid only for instances allocated as zq_eng_gost3412_crypter_inst, which is how every crypter
// built from this file's vtable is allocated.
zq_eng_gost3412_crypter_inst* fields(zq_eng_crypter* self) {
  return static_cast<zq_eng_gost3412_crypter_inst*>(self->instance);
}

int nid_of(const zq_eng_crypter_inst* c) {
  return EVP_CIPHER_CTX_get_nid(c->ctx);
}

// Only these two nids get ACPKM meshing and accept EVP_CTRL_KEY_MESH; every other nid uses the
// default meshing.
bool with_acpkm(int nid) {
  return nid == 1174 || nid == 1177;
}

// The EVP context exposes the saved IV as const. This file writes it directly so that TLSTREE
// offsets and the CMS UKM start from the IV given at init, not from the running IV.
unsigned char* original_iv(const zq_eng_crypter_inst* c) {
  return const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(c->ctx));
}

// Nid 1174 and nids 1187 to 1191 select Magma; any other nid selects Kuznyechik. The result also
// picks the TLSTREE masks in tlstree_root.
int get_cipher_alg(zq_eng_crypter* self) {
  const int nid = nid_of(self->instance);
  return nid == 1174 || (nid >= 1187 && nid <= 1191) ? VQ_CRYPT_CIPHER_MAGMA : VQ_CRYPT_CIPHER_KUZNECHIK;
}

vq_crypt_cipher_params get_cipher_mode_params(zq_eng_crypter* self) {
  zq_eng_gost3412_crypter_inst* c = fields(self);
  const int mode = zq_eng_get_cipher_mode_from_cipher_flags(
      EVP_CIPHER_get_flags(EVP_CIPHER_CTX_get0_cipher(c->ctx)), false);
  return zq_eng_crypter_params(mode,
                               with_acpkm(nid_of(c)) ? VQ_CRYPT_MESHING_ACPKM : VQ_CRYPT_MESHING_DEFAULT,
                               c->section, EVP_CIPHER_CTX_iv_noconst(c->ctx), zq_eng_crypter_iv_length(c));
}

// Finalizes any earlier tree before rooting a new one, so setting a key again replaces the tree.
// The root key is read as 32 bytes. Returns 1, or 0 with an error pushed.
int tlstree_root(zq_eng_gost3412_crypter_inst* c, int cipher_id, const unsigned char* key) {
  const zq_eng_tlstree_params& masks = zq_eng_get_tlstree_params(cipher_id);
  const vq_crypt_tlstree_params params = {masks.c1, masks.c2, masks.c3};
  vq_crypt_tlstree_final(c->tlstree);
  const int rc = vq_crypt_tlstree_init(c->tlstree, key, kTlsTreeKeyLen, &params);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return 1;
}

// Roots the tree before the base stores the key, so a key that the tree rejects is never stored.
int set1_key(zq_eng_crypter* self, const unsigned char* key) {
  if (!tlstree_root(fields(self), get_cipher_alg(self), key)) return 0;
  return zq_eng_crypter_set1_key_(self, key);
}

// Saves the IV before the base init runs. A call with no IV, or a cipher with a zero IV length,
// keeps the previous original IV.
int cipher_init(zq_eng_crypter* self, const unsigned char* key, const unsigned char* iv, int enc) {
  const size_t iv_len = zq_eng_crypter_iv_length(self->instance);
  if (iv && iv_len) memcpy(original_iv(self->instance), iv, iv_len);
  return zq_eng_crypter_cipher_init(self, key, iv, enc);
}

// The record key of sequence number `seq`, and the IV advanced by `seq` from the original.
int tlstree_ctrl(zq_eng_crypter* self, int arg, const void* ptr) {
  zq_eng_gost3412_crypter_inst* c = fields(self);
  // arg must be 0 or 1, and ptr must point to at least 8 bytes.
  if ((arg != 0 && arg != 1) || !ptr) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return 0;
  }
  const auto* seq_bytes = static_cast<const unsigned char*>(ptr);
  uint64_t seq = 0;
  // The 8 bytes form a big-endian counter: 00 00 00 00 00 00 01 02 gives 258.
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | seq_bytes[i];
  // With arg 1 the previous sequence number is used, so 258 becomes 257.
  seq -= static_cast<uint64_t>(arg);

  unsigned char key[kTlsTreeKeyLen];
  const int rc = vq_crypt_tlstree_get_key(c->tlstree, seq, key, sizeof key);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  // Calls the base setter rather than set1_key, so the record key replaces the cipher key without
  // re-rooting the tree from it.
  const int ok = zq_eng_crypter_set1_key_(self, key);
  // The record key is wiped from the stack whether or not it was accepted.
  zq_eng_scrub(key, sizeof key);

  const size_t iv_len = zq_eng_crypter_iv_length(c);
  const unsigned char* oiv = original_iv(c);
  unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(c->ctx);
  unsigned carry = 0;
  uint64_t add = seq;
  // Adds seq to the original IV as big-endian integers, starting from the last byte. For example,
  // with iv_len 8, an original IV ending 01 FF and seq 1, the tail becomes 02 00. Bytes of seq
  // beyond iv_len, and any carry out of the first byte, are dropped.
  for (size_t i = iv_len; i-- > 0;) {
    const unsigned sum = oiv[i] + static_cast<unsigned>(add & 0xff) + carry;
    iv[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    add >>= 8;
  }
  // The IV is written even when storing the key failed; the result reports only the key step.
  return ok;
}

int ctrl(zq_eng_crypter* self, int type, int arg, void* ptr) {
  zq_eng_gost3412_crypter_inst* c = fields(self);
  switch (type) {
    case EVP_CTRL_TLSTREE:
      return tlstree_ctrl(self, arg, ptr);
    case EVP_CTRL_KEY_MESH:
      // Section length changes are refused for nids without ACPKM.
      if (!with_acpkm(nid_of(c))) {
        ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
        return 0;
      }
      if (zq_eng_crypter_section_ctrl(&c->section, arg, ptr)) return 1;
      ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
      return 0;
    // Unknown commands return -1, while rejected known commands return 0.
    default:
      ZQENGerr(ZQENG_R_UNKNOWN_CTRL_COMMAND);
      return -1;
  }
}

// CMS carries the ACPKM section lengths of its own, longer than the TLS ones.
void use_cms_sections(zq_eng_gost3412_crypter_inst* c) {
  // Overrides both the default set at creation and any length set through EVP_CTRL_KEY_MESH: 8192
  // for nid 1174 and 262144 for every other nid.
  c->section = nid_of(c) == 1174 ? 8192 : 262144;
}

int param_to_asn1(zq_eng_crypter* self, ASN1_TYPE* type) {
  zq_eng_gost3412_crypter_inst* c = fields(self);
  // Writing parameters also switches the section length, so encryption after this uses the CMS
  // length.
  use_cms_sections(c);
  const size_t iv_len = zq_eng_crypter_iv_length(c);
  // Zero-initialized so that the padding after the IV is 8 zero bytes; with iv_len 16 the UKM
  // written is 24 bytes.
  unsigned char ukm[EVP_MAX_IV_LENGTH + kUkmPadding] = {};
  if (iv_len) memcpy(ukm, original_iv(c), iv_len);
  return zq_eng_gost2015_params_write(type, ukm, iv_len + kUkmPadding);
}

int asn1_to_param(zq_eng_crypter* self, ASN1_TYPE* type) {
  zq_eng_gost3412_crypter_inst* c = fields(self);
  // Returns -1 without touching the section length when the base refuses new parameters.
  if (!zq_eng_crypter_params_settable(c, type)) return -1;
  use_cms_sections(c);
  const size_t iv_len = zq_eng_crypter_iv_length(c);
  unsigned char ukm[EVP_MAX_IV_LENGTH + kUkmPadding];
  // Reads exactly iv_len plus 8 bytes; the 8 trailing UKM bytes are read but not used.
  const int rc = zq_eng_gost2015_params_read(type, ukm, iv_len + kUkmPadding, 0);
  if (rc != 1) return rc;
  // The IV goes into both the running and the original IV, so a later TLSTREE offset starts from
  // it.
  if (iv_len) {
    memcpy(EVP_CIPHER_CTX_iv_noconst(c->ctx), ukm, iv_len);
    memcpy(original_iv(c), ukm, iv_len);
  }
  return 1;
}

void crypter_free(zq_eng_crypter* self) {
  // Returns at once on a null instance, and the instance is nulled at the end, so a second call
  // does nothing.
  if (!self->instance) return;
  zq_eng_gost3412_crypter_inst* c = fields(self);
  zq_eng_crypter_finish(self);
  if (c->tlstree) {
    vq_crypt_tlstree_final(c->tlstree);
    vq_crypt_tlstree_destroy(c->tlstree);
  }
  CRYPTO_free(c, OPENSSL_FILE, OPENSSL_LINE);
  self->instance = nullptr;
}

// Declared ahead because vtable_init stores it and its body calls vtable_get.
zq_eng_crypter clone(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx);

void vtable_init(zq_eng_crypter_vtable* vtable) {
  zq_eng_crypter_vtable_init(vtable);
  vtable->free = crypter_free;
  vtable->clone = clone;
  vtable->cipher_init = cipher_init;
  vtable->ctrl = ctrl;
  vtable->param_to_asn1 = param_to_asn1;
  vtable->asn1_to_param = asn1_to_param;
  vtable->get_cipher_alg_ = get_cipher_alg;
  vtable->get_cipher_mode_params_ = get_cipher_mode_params;
  vtable->set1_key_ = set1_key;
}

const zq_eng_crypter_vtable* vtable_get() {
  static zq_eng_crypter_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  // The table has static storage and is filled through zq_eng_vtable_fill with the flag, so all
  // crypters from this file share one table.
  return zq_eng_vtable_fill(vtable, initialized, vtable_init);
}

zq_eng_crypter clone(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx) {
  const zq_eng_crypter_vtable* vtable = vtable_get();
  auto* inst = zq_eng_crypter_alloc_inst<zq_eng_gost3412_crypter_inst>(vtable, ctx);
  if (!inst) return zq_eng_crypter_new_null();
  zq_eng_crypter copy = {vtable, inst};
  zq_eng_gost3412_crypter_inst* src = fields(self);
  // A failed tree copy leaves tlstree null, so crypter_free skips destroying it; either failure
  // frees the partial copy.
  inst->section = src->section;
  const int rc = vq_crypt_tlstree_copy(src->tlstree, &inst->tlstree);
  if (rc != VQ_CRYPT_OK) {
    inst->tlstree = nullptr;
    ZQENGerr(zq_eng_convert_crypt_err(rc));
  }
  if (rc != VQ_CRYPT_OK || !zq_eng_crypter_init_clone(&copy, ctx, self->vtable, src)) {
    crypter_free(&copy);
    return zq_eng_crypter_new_null();
  }
  return copy;
}

}  // namespace

zq_eng_crypter zq_eng_gost3412_crypter_new(EVP_CIPHER_CTX* ctx) {
  const zq_eng_crypter_vtable* vtable = vtable_get();
  auto* inst = zq_eng_crypter_alloc_inst<zq_eng_gost3412_crypter_inst>(vtable, ctx);
  if (!inst) return zq_eng_crypter_new_null();
  zq_eng_crypter self = {vtable, inst};
  const int nid = nid_of(inst);
  // Starting section lengths: 1024 for nid 1174, 4096 for nid 1177, and 0 for nids without ACPKM.
  inst->section = nid == 1174 ? 1024 : nid == 1177 ? 4096 : 0;
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  // Without the shared crypt context, creation fails with no error pushed here.
  const int rc = crypt ? vq_crypt_tlstree_create(crypt, &inst->tlstree) : VQ_CRYPT_OK;
  if (!crypt || rc != VQ_CRYPT_OK) {
    if (crypt) ZQENGerr(zq_eng_convert_crypt_err(rc));
    // Nulled so that crypter_free does not finalize or destroy a tree that was never created.
    inst->tlstree = nullptr;
    crypter_free(&self);
    return zq_eng_crypter_new_null();
  }
  return self;
}
