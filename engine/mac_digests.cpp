/*
 * Builds EVP_MD methods that compute GOST MACs for the four NIDs in the parameter table, with a
 * cipher object created by the crypto primitives as per-context state. Init creates the cipher,
 * plus a TLSTREE object for the two OMAC NIDs. The key arrives only through the 0x1000 ctrl, which
 * rebuilds the state, keys the MAC and sets the no-init flag. Update and final then feed the
 * cipher's MAC. For OMACs, the TLSTREE ctrl rekeys the MAC from a record sequence number, and
 * XOF_LEN changes the output length. Copy duplicates the owned objects so two contexts never share
 * them.
 */
#include "mac_digests.h"

#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "crypto/params.h"
#include "engine.h"
#include "pmeth.h"
#include "vq_crypt/kdf.h"
#include "vq_crypt/mac.h"
#include "vqengine/errors.h"

namespace {

// One row per supported NID: input block size and default MAC length in bytes.
struct MacParams {
  int nid;
  int block_size;
  int mac_size;
};

const MacParams g_mac_params[] = {
    {815, 8, 4},
    {976, 8, 4},
    {1192, 8, 8},
    {1017, 16, 16},
};

// Lives in the digest context's app data, sized by mac_new. The MAC length can be lowered by
// XOF_LEN and is reset to the table value by every init or key set.
struct MacData {
  vq_crypt_cipher* cipher;    // owned
  vq_crypt_tlstree* tlstree;  // owned; OMACs only
  size_t mac_size;
};

constexpr size_t kKeyLen = 32;
constexpr int kAlgCtrl = 0x1000;

// Linear search over the table; a NID not listed yields null, and callers treat that as a wrong
// context.
const MacParams* params_of(int nid) {
  for (const MacParams& p : g_mac_params)
    if (p.nid == nid) return &p;
  return nullptr;
}

bool is_omac(int nid) {
  return nid == 1192 || nid == 1017;
}

// Every NID other than the three listed, including 976, falls through to the Z S-box cipher.
int cipher_id_of(int nid) {
  switch (nid) {
    case 1192:
      return VQ_CRYPT_CIPHER_MAGMA;
    case 1017:
      return VQ_CRYPT_CIPHER_KUZNECHIK;
    case 815:
      return VQ_CRYPT_CIPHER_GOST28147_A;
    default:
      return VQ_CRYPT_CIPHER_GOST28147_Z;
  }
}

bool is_gost89_mac(int nid) {
  return nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12;
}

int md_nid(const EVP_MD_CTX* ctx) {
  return EVP_MD_get_type(EVP_MD_CTX_get0_md(ctx));
}

MacData* data_of(const EVP_MD_CTX* ctx) {
  return static_cast<MacData*>(EVP_MD_CTX_get0_md_data(ctx));
}

int crypt_failure(int rc) {
  ZQENGerr(zq_eng_convert_crypt_err(rc));
  return 0;
}

// An existing cipher is kept, so calling this again does not recreate it. When the TLSTREE cannot
// be created, the cipher is destroyed too, so a failure never leaves half the state.
int mac_init_internal(int nid, int cipher_id, MacData* data) {
  if (!data->cipher) {
    vq_crypt_ctx* crypt = zq_eng_get0_crypt();
    if (!crypt) return 0;
    const int rc = vq_crypt_cipher_create(crypt, static_cast<unsigned>(cipher_id), &data->cipher);
    if (rc != VQ_CRYPT_OK) {
      data->cipher = nullptr;
      return crypt_failure(rc);
    }
  }
  if (is_omac(nid) && !data->tlstree) {
    const int rc = vq_crypt_tlstree_create(zq_eng_get0_crypt(), &data->tlstree);
    if (rc != VQ_CRYPT_OK) {
      data->tlstree = nullptr;
      vq_crypt_cipher_destroy(data->cipher);
      data->cipher = nullptr;
      return crypt_failure(rc);
    }
  }
  return 1;
}

// The TLSTREE is finalised before it is destroyed; both pointers are nulled so a later init or
// cleanup sees empty state.
void release(MacData* data) {
  vq_crypt_cipher_destroy(data->cipher);
  if (data->tlstree) {
    vq_crypt_tlstree_final(data->tlstree);
    vq_crypt_tlstree_destroy(data->tlstree);
  }
  data->cipher = nullptr;
  data->tlstree = nullptr;
}

// Resets the MAC length to the table value, which undoes an earlier XOF_LEN setting.
int mac_init(EVP_MD_CTX* ctx) {
  MacData* data = data_of(ctx);
  const MacParams* p = params_of(md_nid(ctx));
  if (!data || !p) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  if (!mac_init_internal(p->nid, cipher_id_of(p->nid), data)) return 0;
  data->mac_size = static_cast<size_t>(p->mac_size);
  return 1;
}

// A missing cipher is reported as an unset MAC key rather than a generic crypto error.
int mac_failure(int rc) {
  ZQENGerr(rc == VQ_CRYPT_ERR_NOT_INITIALIZED ? ZQENG_R_MAC_KEY_NOT_SET : zq_eng_convert_crypt_err(rc));
  return 0;
}

int mac_update(EVP_MD_CTX* ctx, const void* in, size_t len) {
  MacData* data = data_of(ctx);
  if (!data || !data->cipher) return mac_failure(VQ_CRYPT_ERR_NOT_INITIALIZED);
  const int rc = vq_crypt_mac_update(data->cipher, static_cast<const uint8_t*>(in), len);
  return rc == VQ_CRYPT_OK ? 1 : mac_failure(rc);
}

int mac_final(EVP_MD_CTX* ctx, unsigned char* out) {
  MacData* data = data_of(ctx);
  if (!data || !data->cipher) return mac_failure(VQ_CRYPT_ERR_NOT_INITIALIZED);
  // The current MAC length is passed as the output capacity; OpenSSL sized `out` from the method's
  // result size.
  size_t len = data->mac_size;
  const int rc = vq_crypt_mac_final(data->cipher, out, &len);
  return rc == VQ_CRYPT_OK ? 1 : mac_failure(rc);
}

int mac_copy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  const MacData* src = data_of(from);
  if (!src) return 1;
  MacData* dst = data_of(to);
  if (!dst) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  // The destination holds a byte copy of the source's pointers: forget them before
  // anything can fail, or the destination's cleanup would free the source's objects.
  dst->cipher = nullptr;
  dst->tlstree = nullptr;
  // A source without a cipher leaves the destination empty. When the TLSTREE copy fails, the
  // cipher copied just before stays owned by the destination and is freed by its cleanup.
  if (src->cipher) {
    const int rc = vq_crypt_cipher_copy(src->cipher, &dst->cipher);
    if (rc != VQ_CRYPT_OK) {
      dst->cipher = nullptr;
      return crypt_failure(rc);
    }
  }
  if (src->tlstree) {
    const int rc = vq_crypt_tlstree_copy(src->tlstree, &dst->tlstree);
    if (rc != VQ_CRYPT_OK) {
      dst->tlstree = nullptr;
      return crypt_failure(rc);
    }
  }
  return 1;
}

int mac_cleanup(EVP_MD_CTX* ctx) {
  MacData* data = data_of(ctx);
  if (data) release(data);
  return 1;
}

int start_mac(MacData* data, const unsigned char* key) {
  // The MAC is started with value-initialised default parameters.
  const vq_crypt_mac_params params{};
  const int rc = vq_crypt_mac_init(data->cipher, key, kKeyLen, &params);
  return rc == VQ_CRYPT_OK ? 1 : crypt_failure(rc);
}

int root_tlstree(MacData* data, int nid, const unsigned char* key) {
  // The TLSTREE derivation constants are chosen by the MAC's cipher.
  const zq_eng_tlstree_params& masks = zq_eng_get_tlstree_params(cipher_id_of(nid));
  const vq_crypt_tlstree_params params = {masks.c1, masks.c2, masks.c3};
  const int rc = vq_crypt_tlstree_init(data->tlstree, key, kKeyLen, &params);
  return rc == VQ_CRYPT_OK ? 1 : crypt_failure(rc);
}

int set_key(EVP_MD_CTX* ctx, MacData* data, int nid, const unsigned char* key) {
  // The flag makes EVP_DigestInit_ex skip mac_init on this context from now on. For an OMAC the
  // same 32-byte key roots the TLSTREE and also keys the MAC directly.
  EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
  if (is_omac(nid) && !root_tlstree(data, nid, key)) return 0;
  return start_mac(data, key);
}

int tlstree_rekey(MacData* data, const void* seq_ptr) {
  if (!seq_ptr || !data->tlstree || !data->cipher) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return 0;
  }
  // The eight bytes are read as a big-endian sequence number; for example 00 00 00 00 00 00 01 02
  // gives 258. The derived key keys the MAC and is then scrubbed.
  const auto* b = static_cast<const unsigned char*>(seq_ptr);
  uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | b[i];
  unsigned char key[kKeyLen];
  const int rc = vq_crypt_tlstree_get_key(data->tlstree, seq, key, sizeof key);
  if (rc != VQ_CRYPT_OK) return crypt_failure(rc);
  const int ok = start_mac(data, key);
  zq_eng_scrub(key, sizeof key);
  return ok;
}

int mac_ctrl(EVP_MD_CTX* ctx, int type, int p1, void* p2) {
  MacData* data = data_of(ctx);
  if (!data) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  const int nid = md_nid(ctx);
  switch (type) {
    // Setting takes p1 between 1 and the block size with p2 null, and querying takes p1 0 with p2
    // pointing to an int. With a block of 16, p1 12 is accepted and p1 17 is refused.
    case EVP_MD_CTRL_XOF_LEN:
      if (!is_omac(nid)) {
        ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
        return 0;
      }
      // A length beyond the block would overrun the buffer OpenSSL sized by the digest.
      if (p1 > 0 && !p2 && p1 <= EVP_MD_get_block_size(EVP_MD_CTX_get0_md(ctx))) {
        data->mac_size = static_cast<size_t>(p1);
        return 1;
      }
      if (p1 == 0 && p2) {
        *static_cast<int*>(p2) = static_cast<int>(data->mac_size);
        return 1;
      }
      ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
      return 0;
    case EVP_MD_CTRL_TLSTREE:
      if (!is_omac(nid)) {
        ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
        return 0;
      }
      return tlstree_rekey(data, p2);
    // p1 of 32 passes a raw key, and p1 of 0 passes a key record. Any other length, or a null p2,
    // is refused before state is touched.
    case kAlgCtrl: {
      if ((p1 != 0 && p1 != static_cast<int>(kKeyLen)) || !p2) {
        ZQENGerr(ZQENG_R_INVALID_MAC_KEY_SIZE);
        return 0;
      }
      // Prior objects are dropped first, so every key set starts from fresh cipher and TLSTREE
      // objects.
      release(data);
      if (p1 == static_cast<int>(kKeyLen)) {
        if (!mac_init(ctx)) return 0;
        return set_key(ctx, data, nid, static_cast<const unsigned char*>(p2));
      }
      const auto* record = static_cast<const zq_eng_gost_mac_key*>(p2);
      // A GOST 28147-89 parameter set in the key picks the S-box of the 28147-89 MAC; any
      // other NID names the MAC itself.
      const bool sbox = is_gost89_mac(nid) && zq_eng_is_gost89_paramset_nid(record->paramset_nid);
      // The record can switch the context's MAC to another table NID. For example, a record with
      // paramset_nid 1017 on a context of another NID builds a Kuznyechik OMAC. A paramset_nid of
      // 0 keeps the context's NID.
      const int key_nid = sbox || !record->paramset_nid ? nid : record->paramset_nid;
      const MacParams* p = params_of(key_nid);
      if (!p) {
        ZQENGerr(ZQENG_R_WRONG_CONTEXT);
        return 0;
      }
      const int cipher_id =
          sbox ? zq_eng_get_cipher_alg_from_gost89_paramset_nid(record->paramset_nid) : cipher_id_of(key_nid);
      if (!mac_init_internal(key_nid, cipher_id, data)) return 0;
      data->mac_size = static_cast<size_t>(p->mac_size);
      return set_key(ctx, data, key_nid, record->key);
    }
    default:
      ZQENGerr(ZQENG_R_UNKNOWN_CTRL_COMMAND);
      // Unknown control types return -1 rather than 0.
      return -1;
  }
}

EVP_MD* mac_new(int nid) {
  const MacParams* p = params_of(nid);
  if (!p) return nullptr;
  EVP_MD* md = EVP_MD_meth_new(nid, 0);
  if (!md) return nullptr;
  // Each setter must succeed; only the OMAC NIDs get the XOF flag that lets XOF_LEN change their
  // output length.
  const bool ok =
      EVP_MD_meth_set_result_size(md, p->mac_size) && EVP_MD_meth_set_input_blocksize(md, p->block_size) &&
      EVP_MD_meth_set_app_datasize(md, sizeof(MacData)) && EVP_MD_meth_set_init(md, mac_init) &&
      EVP_MD_meth_set_update(md, mac_update) && EVP_MD_meth_set_final(md, mac_final) &&
      EVP_MD_meth_set_copy(md, mac_copy) && EVP_MD_meth_set_cleanup(md, mac_cleanup) &&
      EVP_MD_meth_set_ctrl(md, mac_ctrl) && (!is_omac(nid) || EVP_MD_meth_set_flags(md, EVP_MD_FLAG_XOF));
  if (!ok) {
    EVP_MD_meth_free(md);
    return nullptr;
  }
  return md;
}

}  // namespace

// Each constructor builds the method for one table NID; a caller owns the returned EVP_MD, which
// is null on failure.
EVP_MD* zq_eng_gost28147_paramset_a_mac_new() {
  return mac_new(815);
}
EVP_MD* zq_eng_gost28147_paramset_z_mac_new() {
  return mac_new(976);
}
EVP_MD* zq_eng_magma_omac_new() {
  return mac_new(1192);
}
EVP_MD* zq_eng_kuznechik_omac_new() {
  return mac_new(1017);
}
