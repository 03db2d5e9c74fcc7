// The cipher object: create, copy, destroy, init, update and final over the modes.
#include <cstdint>
#include <cstring>

#include "cipher_internal.h"
#include "util.h"
#include "vq_crypt/block.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/modes.h"

using namespace vq_crypt;

namespace {

// MGM length limits: the running length is counted in bytes, the standard's in bits.
constexpr uint64_t kMgmLimit16 = (uint64_t{1} << 61) - 1;
// Byte bounds on the running MGM length. With 16-byte blocks the bound is 2^61 - 1 bytes; with
// 8-byte blocks it is 2^29 - 1 bytes. Init checks the associated data against it, and each update
// checks the total so far plus the new length.
constexpr uint64_t kMgmLimit8 = (uint64_t{1} << 29) - 1;

// Any block size other than 16 gets the 8-byte bound.
uint64_t mgm_limit(size_t block_size) {
  return block_size == 16 ? kMgmLimit16 : kMgmLimit8;
}

// Modes are recognised by their function pointer. Only these four need whole blocks, so
// cipher_update refuses other lengths with NOT_PADDED.
bool is_block_mode(vq_crypt_mode_fn op) {
  return op == vq_crypt_cipher_mode_ecb_encrypt || op == vq_crypt_cipher_mode_ecb_decrypt ||
         op == vq_crypt_cipher_mode_cbc_encrypt || op == vq_crypt_cipher_mode_cbc_decrypt;
}

bool is_mgm(vq_crypt_mode_fn op) {
  return op == vq_crypt_cipher_mode_mgm_encrypt || op == vq_crypt_cipher_mode_mgm_decrypt;
}

// Used by final, so no counter, register or keystream bytes outlive the operation.
void wipe_mode_state(vq_crypt_cipher* cipher) {
  wipe(cipher->mode_state, sizeof cipher->mode_state);
  wipe(cipher->keystream, sizeof cipher->keystream);
}

// Refusal after the key was scheduled: wipe it and leave the object idle.
int refuse(vq_crypt_cipher* cipher, int code) {
  make_unusable(cipher);
  return code;
}

// Checks the key and parameters, schedules the key, then installs the mode, its registers and the
// meshing slot. Every refusal after the key schedule goes through refuse, so no scheduled key is
// left in an idle object.
int cipher_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                const vq_crypt_cipher_params* params, bool encrypting) {
  if (cipher == nullptr || key == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // Whatever ran before ends here; only a successful init makes the object usable again.
  cipher->state = kStateIdle;
  // The state is already idle here, so a null params or a key length other than 32 also ends any
  // earlier operation.
  if (params == nullptr || key_len != 32) return VQ_CRYPT_ERR_BAD_ARGUMENT;

  // A new key starts a new section count, a new stream position and a zero key-change count.
  cipher->stream_pos = 0;
  cipher->section_fill = 0;
  cipher->key_change_counter = 0;
  int rc = cipher->key_schedule(cipher, key);
  if (rc != VQ_CRYPT_OK) return refuse(cipher, rc);

  const size_t n = cipher->block_size;
  const int mode = params->mode;
  const int meshing = params->meshing;
  // Checked before any mode copies iv_len bytes into mode_state.
  if (params->iv_len > VQ_CRYPT_MAX_IV_LEN) return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
  // Every mode except ECB needs a non-empty IV.
  if (mode != VQ_CRYPT_MODE_ECB && (params->iv == nullptr || params->iv_len == 0))
    return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);

  // Defaults, overridden below: the segment is one block and there is no key change.
  cipher->segment_size = n;
  cipher->meshing_op = nullptr;

  // GOST 28147-89 (ids 16-20) gets CryptoPro key meshing every 1024 bytes. Only the default and
  // none are allowed as meshing choices. With the default, the section size must be 0 or 1024, and
  // the segment size must be 0 or the block size.
  if (is_gost28147(cipher->cipher_id)) {
    cipher->meshing_op = vq_crypt_gost28147_cp_key_meshing;
    cipher->section_size = 1024;
    if (meshing < 0 || meshing > VQ_CRYPT_MESHING_NONE) return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    if (meshing == VQ_CRYPT_MESHING_DEFAULT && params->section_size != 0 && params->section_size != 1024)
      return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    if (params->segment_size != 0 && params->segment_size != n)
      return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    // The CryptoPro key change re-encrypts the head of the mode state, which MGM uses for
    // its length counters: the combination has no defined meaning.
    if (mode == VQ_CRYPT_MODE_MGM && meshing == VQ_CRYPT_MESHING_DEFAULT)
      return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
  } else {
    // Kuznyechik defaults to 4096-byte sections and any other id to 1024. ACPKM is accepted only
    // in CTR, with a section that is a multiple of the block and a segment that divides the block.
    // For example, with n = 16 a section of 4096 passes and 1000 is refused (1000 % 16 = 8). A
    // section of 0 passes and keeps the default.
    cipher->section_size = cipher->cipher_id == VQ_CRYPT_CIPHER_KUZNECHIK ? 4096 : 1024;
    if (params->segment_size > n) return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    if (meshing == VQ_CRYPT_MESHING_ACPKM) {
      if (mode != VQ_CRYPT_MODE_CTR || params->section_size % n != 0 ||
          (params->segment_size != 0 && n % params->segment_size != 0))
        return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    } else if (meshing != VQ_CRYPT_MESHING_DEFAULT && meshing != VQ_CRYPT_MESHING_NONE) {
      return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    }
  }

  // Associated data belongs to MGM only.
  if (mode != VQ_CRYPT_MODE_MGM && (params->aad != nullptr || params->aad_len != 0))
    return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);

  if (params->segment_size != 0) cipher->segment_size = params->segment_size;

  // The part of the IV taken by the first register; register_tail below is what remains. For
  // example, CBC with n = 8 and a 24-byte IV leaves 16, and CFB with n = 16, segment 8 and a
  // 32-byte IV leaves 24.
  size_t subtracted = n;
  switch (mode) {
    case VQ_CRYPT_MODE_ECB:
      cipher->mode_op = encrypting ? vq_crypt_cipher_mode_ecb_encrypt : vq_crypt_cipher_mode_ecb_decrypt;
      break;
    case VQ_CRYPT_MODE_CNT:
      // The GOST 28147-89 counter registers fill one 8-byte block; a 16-byte cipher has none.
      if (params->iv_len != 8 || n != 8) return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
      cipher->mode_op = vq_crypt_cipher_mode_cnt89_encrypt;
      // The CNT registers start as the encryption of the IV under the new key.
      cipher->encrypt_block(cipher->key_context, params->iv, cipher->mode_state);
      break;
    case VQ_CRYPT_MODE_CTR:
      // The CTR counter block is IV || zeros: with n = 16 an 8-byte IV fills the top half and the
      // low 8 bytes start at zero.
      if (params->iv_len != n / 2) return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
      cipher->mode_op = vq_crypt_cipher_mode_ctr_encrypt;
      std::memcpy(cipher->mode_state, params->iv, n / 2);
      std::memset(cipher->mode_state + n / 2, 0, n / 2);
      break;
    case VQ_CRYPT_MODE_CFB:
      if (params->iv_len < n) return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
      cipher->mode_op = encrypting ? vq_crypt_cipher_mode_cfb_encrypt : vq_crypt_cipher_mode_cfb_decrypt;
      std::memcpy(cipher->mode_state, params->iv, params->iv_len);
      subtracted = cipher->segment_size;
      break;
    case VQ_CRYPT_MODE_CBC:
    case VQ_CRYPT_MODE_OFB:
      // The IV must be a whole number of blocks: with n = 8, lengths 8, 16 and 24 pass and 12 is
      // refused.
      if (params->iv_len < n || params->iv_len % n != 0) return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
      if (mode == VQ_CRYPT_MODE_OFB)
        cipher->mode_op = vq_crypt_cipher_mode_ofb_encrypt;
      else
        cipher->mode_op = encrypting ? vq_crypt_cipher_mode_cbc_encrypt : vq_crypt_cipher_mode_cbc_decrypt;
      std::memcpy(cipher->mode_state, params->iv, params->iv_len);
      break;
    case VQ_CRYPT_MODE_MGM:
      // The nonce must be exactly one block with its top bit clear. Associated data may be null
      // only with length 0 and must fit the byte bound. mgm_setup absorbs it at once.
      if (params->iv_len != n || (params->iv[0] & 0x80) != 0 ||
          (params->aad == nullptr && params->aad_len != 0) || params->aad_len > mgm_limit(n))
        return refuse(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
      mgm_setup(cipher, params->iv, params->aad, params->aad_len);
      cipher->mode_op = encrypting ? vq_crypt_cipher_mode_mgm_encrypt : vq_crypt_cipher_mode_mgm_decrypt;
      subtracted = params->iv_len;
      break;
    default:
      return refuse(cipher, VQ_CRYPT_ERR_UNSUPPORTED_MODE);
  }

  // The meshing slot is settled after the mode. A non-zero section size replaces the default only
  // when meshing is on.
  if (meshing == VQ_CRYPT_MESHING_NONE) cipher->meshing_op = nullptr;
  if (meshing == VQ_CRYPT_MESHING_ACPKM) cipher->meshing_op = vq_crypt_acpkm_meshing;
  if (meshing != VQ_CRYPT_MESHING_NONE && params->section_size != 0)
    cipher->section_size = params->section_size;

  cipher->register_tail = params->iv_len - subtracted;
  // The state is set last, so any refusal above leaves the object idle.
  cipher->state = encrypting ? kStateEncrypting : kStateDecrypting;
  return VQ_CRYPT_OK;
}

// Runs the mode over `len` bytes, changing the key at every section end.
int run_sections(vq_crypt_cipher* cipher, const uint8_t* in, uint8_t* out, size_t len) {
  // section_fill carries the bytes already done in the current section from one call to the next.
  // For example, with section 1024, fill 1000 and len 3000: 24 bytes close the section and the key
  // changes, two whole sections follow with two more key changes, and the remaining 928 bytes
  // leave fill at 928.
  if (cipher->meshing_op == nullptr) {
    cipher->mode_op(cipher, in, len, out);
    return VQ_CRYPT_OK;
  }
  const size_t section = cipher->section_size;
  if (cipher->section_fill != 0) {
    size_t k = section - cipher->section_fill;
    if (k > len) k = len;
    cipher->mode_op(cipher, in, k, out);
    in += k;
    out += k;
    len -= k;
    cipher->section_fill += k;
    if (cipher->section_fill == section) {
      // A failed key change stops at once. The bytes already processed stay written, and
      // cipher_update makes the object unusable.
      int rc = cipher->meshing_op(cipher, 0);
      if (rc != VQ_CRYPT_OK) return rc;
      cipher->section_fill = 0;
    }
  }
  // A key change follows every whole section, also when the data ends exactly on a boundary, so
  // the fill stays 0.
  while (len >= section) {
    cipher->mode_op(cipher, in, section, out);
    in += section;
    out += section;
    len -= section;
    int rc = cipher->meshing_op(cipher, 0);
    if (rc != VQ_CRYPT_OK) return rc;
  }
  if (len != 0) {
    cipher->mode_op(cipher, in, len, out);
    cipher->section_fill = len;
  }
  return VQ_CRYPT_OK;
}

// Two ranges of len bytes share a byte exactly when their starts are less than len apart. Equal
// pointers count as overlapping, so in-place work must use the in_place entry points.
bool overlaps(const uint8_t* a, const uint8_t* b, size_t len) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a);
  const uintptr_t y = reinterpret_cast<uintptr_t>(b);
  return x < y ? y - x < len : x - y < len;
}

// The checks run in order: state, padding, MGM bound, empty input, null input, overlap. A zero
// length therefore succeeds with a null `in`, but only after the state and length checks.
int cipher_update(vq_crypt_cipher* cipher, const uint8_t* in, uint8_t* out, size_t len, uint32_t wanted,
                  bool in_place) {
  if (cipher == nullptr || (!in_place && out == nullptr)) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // The mask drops flag bits such as kStateMacBlockSeen, so a MAC or idle object is refused here.
  if ((cipher->state & kStateMask) != wanted) return VQ_CRYPT_ERR_NOT_INITIALIZED;
  if (is_block_mode(cipher->mode_op) && len % cipher->block_size != 0) return VQ_CRYPT_ERR_NOT_PADDED;
  if (is_mgm(cipher->mode_op)) {
    uint64_t total = load_ne64(cipher->mode_state + VQ_CRYPT_MGM_TOTAL_LEN);
    const uint64_t limit = mgm_limit(cipher->block_size);
    // Written as total > limit - len so that total + len cannot wrap.
    if (len > limit || total > limit - len) return VQ_CRYPT_ERR_INVALID_LENGTH;
  }
  if (len == 0) return VQ_CRYPT_OK;
  if (in == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!in_place && overlaps(in, out, len)) return VQ_CRYPT_ERR_OVERLAPPED_DATA;
  int rc = run_sections(cipher, in, out, len);
  // After a failed key change the key context is wiped and further updates are refused.
  if (rc != VQ_CRYPT_OK) make_unusable(cipher);
  return rc;
}

// section_fill is not reset here; init resets it.
void cipher_final(vq_crypt_cipher* cipher) {
  if (cipher == nullptr) return;
  cipher->key_cleanup(cipher->key_context);
  wipe_mode_state(cipher);
  cipher->stream_pos = 0;
  cipher->state = kStateIdle;
}

// Magma shares the GOST 28147-89 key context copier. An unknown id gives BAD_ALG and an allocation
// failure gives NO_MEMORY; either way the result is null.
void* copy_key_context(const vq_crypt_cipher* src, int* rc) {
  void* copy = nullptr;
  if (is_gost28147(src->cipher_id) || src->cipher_id == VQ_CRYPT_CIPHER_MAGMA)
    copy = vq_crypt_gost28147_copy_context(src->ctx->malloc, src->key_context);
  else if (src->cipher_id == VQ_CRYPT_CIPHER_KUZNECHIK)
    copy = vq_crypt_kuznechik_copy_context(src->ctx->malloc, src->key_context);
  else {
    *rc = VQ_CRYPT_ERR_BAD_ALG;
    return nullptr;
  }
  *rc = copy != nullptr ? VQ_CRYPT_OK : VQ_CRYPT_ERR_NO_MEMORY;
  return copy;
}

// Any id other than Kuznyechik is wiped with the GOST 28147-89 context size.
size_t key_context_size(const vq_crypt_cipher* cipher) {
  return cipher->cipher_id == VQ_CRYPT_CIPHER_KUZNECHIK ? VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE
                                                        : VQ_CRYPT_GOST28147_KEY_CONTEXT_SIZE;
}

// Duplicates one object without its sub-cipher.
int copy_one(const vq_crypt_cipher* src, vq_crypt_cipher** out) {
  // The key context is copied first. The object is then byte-copied, which also copies its
  // pointers, and given its own key context and no sub-cipher. If the object allocation fails, the
  // copied key is wiped before it is freed.
  int rc = VQ_CRYPT_OK;
  void* key_context = copy_key_context(src, &rc);
  if (key_context == nullptr) return rc;
  auto* copy = static_cast<vq_crypt_cipher*>(src->ctx->malloc(sizeof(vq_crypt_cipher)));
  if (copy == nullptr) {
    wipe(key_context, key_context_size(src));
    src->ctx->free(key_context);
    return VQ_CRYPT_ERR_NO_MEMORY;
  }
  std::memcpy(copy, src, sizeof *copy);
  copy->key_context = key_context;
  copy->sub_cipher = nullptr;
  *out = copy;
  return VQ_CRYPT_OK;
}

}  // namespace

namespace vq_crypt {

void make_unusable(vq_crypt_cipher* cipher) {
  cipher->key_cleanup(cipher->key_context);
  cipher->state = kStateIdle;
}

// The key-change counter grows only when the schedule succeeds.
int rekey(vq_crypt_cipher* cipher, const uint8_t key[32]) {
  int rc = cipher->key_schedule(cipher, key);
  if (rc != VQ_CRYPT_OK) return rc;
  cipher->key_change_counter += 1;
  return VQ_CRYPT_OK;
}

}  // namespace vq_crypt

extern "C" {

// The RNG check comes before the id, so a context without rng refuses every cipher id.
int vq_crypt_cipher_create(vq_crypt_ctx* ctx, unsigned cipher_id, vq_crypt_cipher** out) {
  if (ctx == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // Keys are kept masked, and the masks come from the DRBG.
  if (ctx->rng == nullptr) return VQ_CRYPT_ERR_RNG_NOT_INITIALIZED;
  if (is_gost28147(cipher_id)) return vq_crypt_gost28147_create_context(ctx, cipher_id, out);
  if (cipher_id == VQ_CRYPT_CIPHER_MAGMA) return vq_crypt_magma_create_context(ctx, out);
  if (cipher_id == VQ_CRYPT_CIPHER_KUZNECHIK) return vq_crypt_kuznechik_create_context(ctx, out);
  return VQ_CRYPT_ERR_BAD_ALG;
}

// *out is read and refused when it equals src. The sub-cipher is copied one level deep. If that
// fails, the partial copy (whose sub-cipher is still null) is destroyed.
int vq_crypt_cipher_copy(const vq_crypt_cipher* src, vq_crypt_cipher** out) {
  if (src == nullptr || out == nullptr || *out == src) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  vq_crypt_cipher* copy = nullptr;
  int rc = copy_one(src, &copy);
  if (rc != VQ_CRYPT_OK) return rc;
  if (src->sub_cipher != nullptr) {
    vq_crypt_cipher* sub = nullptr;
    rc = copy_one(src->sub_cipher, &sub);
    if (rc != VQ_CRYPT_OK) {
      vq_crypt_cipher_destroy(copy);
      return rc;
    }
    copy->sub_cipher = sub;
  }
  *out = copy;
  return VQ_CRYPT_OK;
}

// The sub-cipher goes first. The free function is read before the object is wiped, because the
// wipe clears the ctx pointer it comes from.
void vq_crypt_cipher_destroy(vq_crypt_cipher* cipher) {
  if (cipher == nullptr) return;
  vq_crypt_cipher_destroy(cipher->sub_cipher);
  vq_crypt_free_fn release = cipher->ctx->free;
  if (cipher->key_context != nullptr) {
    wipe(cipher->key_context, key_context_size(cipher));
    release(cipher->key_context);
  }
  wipe(cipher, sizeof *cipher);
  release(cipher);
}

int vq_crypt_cipher_encrypt_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                                 const vq_crypt_cipher_params* params) {
  return cipher_init(cipher, key, key_len, params, true);
}

int vq_crypt_cipher_decrypt_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                                 const vq_crypt_cipher_params* params) {
  return cipher_init(cipher, key, key_len, params, false);
}

int vq_crypt_cipher_encrypt_update(vq_crypt_cipher* cipher, const uint8_t* in, uint8_t* out, size_t len) {
  return cipher_update(cipher, in, out, len, kStateEncrypting, false);
}

int vq_crypt_cipher_decrypt_update(vq_crypt_cipher* cipher, const uint8_t* in, uint8_t* out, size_t len) {
  return cipher_update(cipher, in, out, len, kStateDecrypting, false);
}

int vq_crypt_cipher_encrypt_update_in_place(vq_crypt_cipher* cipher, uint8_t* buffer, size_t len) {
  return cipher_update(cipher, buffer, buffer, len, kStateEncrypting, true);
}

int vq_crypt_cipher_decrypt_update_in_place(vq_crypt_cipher* cipher, uint8_t* buffer, size_t len) {
  return cipher_update(cipher, buffer, buffer, len, kStateDecrypting, true);
}

void vq_crypt_cipher_encrypt_final(vq_crypt_cipher* cipher) {
  cipher_final(cipher);
}

void vq_crypt_cipher_decrypt_final(vq_crypt_cipher* cipher) {
  cipher_final(cipher);
}

// Sets the same defaults as init without any checks and without touching the key or state. An
// unknown id keeps its section size.
void vq_crypt_set_cipher_default_params(vq_crypt_cipher* cipher) {
  cipher->segment_size = cipher->block_size;
  cipher->meshing_op = nullptr;
  if (is_gost28147(cipher->cipher_id)) {
    cipher->meshing_op = vq_crypt_gost28147_cp_key_meshing;
    cipher->section_size = 1024;
  } else if (cipher->cipher_id == VQ_CRYPT_CIPHER_MAGMA) {
    cipher->section_size = 1024;
  } else if (cipher->cipher_id == VQ_CRYPT_CIPHER_KUZNECHIK) {
    cipher->section_size = 4096;
  }
}

}  // extern "C"
