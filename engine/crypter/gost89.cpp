// GOST 28147-89 in CFB, CNT, CBC and ECB with a parameter set (S-box) and CryptoPro key
// meshing.

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "crypter/asn1_params.h"
#include "crypter/crypter.h"
#include "crypto/params.h"
#include "vqengine/errors.h"

namespace {

// Adapts GOST 28147-89 to the shared crypter base by keeping a key meshing setting and a parameter
// set nid in each instance. The parameter set chooses the cipher id through
// zq_eng_get_cipher_alg_from_gost89_paramset_nid. Reading ASN.1 parameters can replace it together
// with the IV. Key meshing changes only through the EVP_CTRL_KEY_MESH ctrl and is turned into
// library meshing each time cipher parameters are built.
zq_eng_gost89_crypter_inst* fields(zq_eng_crypter* self) {
  return static_cast<zq_eng_gost89_crypter_inst*>(self->instance);
}

int get_cipher_alg(zq_eng_crypter* self) {
  return zq_eng_get_cipher_alg_from_gost89_paramset_nid(fields(self)->paramset_nid);
}

// counter is true, so an OFB-flagged cipher maps to mode 1. A key_meshing of 0 disables meshing,
// and a positive value becomes the section length. The starting value of -1 keeps default meshing
// with a section length of 0.
vq_crypt_cipher_params get_cipher_mode_params(zq_eng_crypter* self) {
  zq_eng_gost89_crypter_inst* c = fields(self);
  const int mode = zq_eng_get_cipher_mode_from_cipher_flags(
      EVP_CIPHER_get_flags(EVP_CIPHER_CTX_get0_cipher(c->ctx)), true);
  return zq_eng_crypter_params(mode, c->key_meshing == 0 ? VQ_CRYPT_MESHING_NONE : VQ_CRYPT_MESHING_DEFAULT,
                               c->key_meshing > 0 ? static_cast<size_t>(c->key_meshing) : 0,
                               EVP_CIPHER_CTX_iv_noconst(c->ctx), zq_eng_crypter_iv_length(c));
}

// Handles only EVP_CTRL_KEY_MESH, storing arg without checks; ptr is ignored and any other command
// returns -1.
int ctrl(zq_eng_crypter* self, int type, int arg, void*) {
  if (type != EVP_CTRL_KEY_MESH) return -1;
  fields(self)->key_meshing = arg;
  return 1;
}

int param_to_asn1(zq_eng_crypter* self, ASN1_TYPE* type) {
  zq_eng_gost89_crypter_inst* c = fields(self);
  return zq_eng_gost89_params_write(type, EVP_CIPHER_CTX_iv_noconst(c->ctx),
                                    static_cast<int>(zq_eng_crypter_iv_length(c)), c->paramset_nid);
}

int asn1_to_param(zq_eng_crypter* self, ASN1_TYPE* type) {
  zq_eng_gost89_crypter_inst* c = fields(self);
  if (!zq_eng_crypter_params_settable(c, type)) return -1;
  // The parameter set read from ASN.1 replaces paramset_nid, so cipher selection after this
  // follows it.
  return zq_eng_gost89_params_read(type, EVP_CIPHER_CTX_iv_noconst(c->ctx),
                                   static_cast<int>(zq_eng_crypter_iv_length(c)), &c->paramset_nid);
}

zq_eng_crypter clone(zq_eng_crypter* self, EVP_CIPHER_CTX* ctx);

void vtable_init(zq_eng_crypter_vtable* vtable) {
  zq_eng_crypter_vtable_init(vtable);
  vtable->clone = clone;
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
  auto* inst = zq_eng_crypter_alloc_inst<zq_eng_gost89_crypter_inst>(vtable, ctx);
  if (!inst) return zq_eng_crypter_new_null();
  zq_eng_crypter copy = {vtable, inst};
  zq_eng_gost89_crypter_inst* src = fields(self);
  // The base state is cloned first, and the two fields are copied only on success. Failure uses
  // the generic free, because this vtable keeps the default free entry.
  if (!zq_eng_crypter_init_clone(&copy, ctx, self->vtable, src)) {
    zq_eng_crypter_free(&copy);
    return zq_eng_crypter_new_null();
  }
  inst->key_meshing = src->key_meshing;
  inst->paramset_nid = src->paramset_nid;
  return copy;
}

}  // namespace

zq_eng_crypter zq_eng_gost89_crypter_new(EVP_CIPHER_CTX* ctx) {
  const zq_eng_crypter_vtable* vtable = vtable_get();
  auto* inst = zq_eng_crypter_alloc_inst<zq_eng_gost89_crypter_inst>(vtable, ctx);
  if (!inst) return zq_eng_crypter_new_null();
  // -1 means default meshing until a ctrl sets a value. The parameter set is 824 for nid 814 and
  // 1003 for every other nid.
  inst->key_meshing = -1;
  inst->paramset_nid = EVP_CIPHER_CTX_get_nid(ctx) == 814 ? 824 : 1003;
  return {vtable, inst};
}
