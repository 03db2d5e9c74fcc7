// The GOST 28147-89 MAC and OMAC (OMAC-ACPKM) on a cipher object.
#include <cstdint>
#include <cstring>

#include "cipher_internal.h"
#include "util.h"
#include "vq_crypt/block.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/mac.h"
#include "vq_crypt/modes.h"

using namespace vq_crypt;

namespace {

int fail(vq_crypt_cipher* cipher, int code) {
  make_unusable(cipher);
  return code;
}

// K1 (or K2 from K1) of GOST R 34.13-2015: one left shift of an n-byte big-endian value,
// with the field polynomial folded in when the top bit falls out.
void shift_subkey(uint8_t* k, size_t n) {
  const uint8_t carry = static_cast<uint8_t>(0 - (k[0] >> 7));
  for (size_t i = 0; i + 1 < n; ++i) k[i] = static_cast<uint8_t>((k[i] << 1) | (k[i + 1] >> 7));
  k[n - 1] = static_cast<uint8_t>((k[n - 1] << 1) ^ (carry & (n == 16 ? 0x87 : 0x1B)));
}

// Absorbs one n-byte block into the accumulator, changing the key first when a section
// is complete and another block comes.
int transform(vq_crypt_cipher* c, const uint8_t* block) {
  const size_t n = c->block_size;
  uint8_t* acc = c->mode_state;
  for (size_t i = 0; i < n; ++i) acc[i] ^= block[i];
  if (c->meshing_op != nullptr) {
    if (c->section_fill == c->section_size) {
      int rc = c->meshing_op(c, 1);
      if (rc != VQ_CRYPT_OK) return rc;
      c->section_fill = 0;
    }
    c->section_fill += n;
  }
  if (is_gost28147(c->cipher_id)) {
    c->state |= kStateMacBlockSeen;
    vq_crypt_gost28147_mac(c->key_context, acc);
  } else {
    c->encrypt_block(c->key_context, acc, acc);
  }
  return VQ_CRYPT_OK;
}

// T over `blocks` whole blocks at `data`: runs between key changes go through the cipher's
// chain in one call. Stops at the first failed key change.
int transform_blocks(vq_crypt_cipher* c, const uint8_t* data, size_t blocks) {
  const size_t n = c->block_size;
  const bool gost = is_gost28147(c->cipher_id);
  while (blocks != 0) {
    size_t run = blocks;
    if (c->meshing_op != nullptr) {
      if (c->section_fill == c->section_size) {
        int rc = c->meshing_op(c, 1);
        if (rc != VQ_CRYPT_OK) return rc;
        c->section_fill = 0;
      }
      // The fill reaches the section size again only when the section is a whole number of
      // blocks: until then no key change can come.
      if (c->section_fill <= c->section_size && (c->section_size - c->section_fill) % n == 0) {
        const size_t left = (c->section_size - c->section_fill) / n;
        if (left < run) run = left != 0 ? left : 1;
      }
      c->section_fill += run * n;
    }
    if (gost) {
      c->state |= kStateMacBlockSeen;
      gost28147_mac_chain(c->key_context, c->mode_state, data, run);
    } else {
      encrypt_chain(c, c->mode_state, data, nullptr, run);
    }
    data += run * n;
    blocks -= run;
  }
  return VQ_CRYPT_OK;
}

}  // namespace

extern "C" {

int vq_crypt_mac_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                      const vq_crypt_mac_params* params) {
  if (cipher == nullptr || key == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  cipher->state = kStateIdle;
  if (params == nullptr || key_len != 32) return VQ_CRYPT_ERR_BAD_ARGUMENT;

  vq_crypt_set_cipher_default_params(cipher);
  cipher->stream_pos = 0;
  cipher->section_fill = 0;
  cipher->key_change_counter = 0;
  std::memset(cipher->mode_state, 0, 64);

  const size_t n = cipher->block_size;
  const bool gost = is_gost28147(cipher->cipher_id);
  if (params->meshing == VQ_CRYPT_MESHING_OMAC_ACPKM) {
    if (gost || params->master_section == 0 || params->master_section % (32 + n) != 0 ||
        params->section_size % n != 0)
      return fail(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
  } else if (params->meshing != VQ_CRYPT_MESHING_DEFAULT && params->meshing != VQ_CRYPT_MESHING_NONE) {
    return fail(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
  }
  if (gost) {
    if (params->meshing == VQ_CRYPT_MESHING_DEFAULT && params->section_size != 0 &&
        params->section_size != 1024)
      return fail(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    if (params->iv == nullptr ? params->iv_len != 0 : params->iv_len != 8)
      return fail(cipher, VQ_CRYPT_ERR_BAD_ARGUMENT);
    if (params->iv != nullptr) std::memcpy(cipher->mode_state, params->iv, 8);
  }

  int rc = params->meshing == VQ_CRYPT_MESHING_OMAC_ACPKM
               ? vq_crypt_cipher_acpkm_master_init(cipher, key, key_len, params->master_section, 1)
               : cipher->key_schedule(cipher, key);
  if (rc != VQ_CRYPT_OK) return fail(cipher, rc);

  if (params->meshing == VQ_CRYPT_MESHING_NONE)
    cipher->meshing_op = nullptr;
  else if (params->section_size != 0)
    cipher->section_size = params->section_size;
  cipher->state = kStateMac;
  return VQ_CRYPT_OK;
}

int vq_crypt_mac_update(vq_crypt_cipher* cipher, const uint8_t* data, size_t len) {
  if (cipher == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (len == 0) return VQ_CRYPT_OK;
  if (data == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if ((cipher->state & kStateMask) != kStateMac) return VQ_CRYPT_ERR_NOT_INITIALIZED;

  const size_t n = cipher->block_size;
  uint8_t* pending = cipher->keystream;
  size_t p = cipher->stream_pos;
  if (p != 0) {
    size_t k = n - p;
    if (k > len) k = len;
    std::memcpy(pending + p, data, k);
    p += k;
    data += k;
    len -= k;
    if (p == n && len != 0) {
      int rc = transform(cipher, pending);
      if (rc != VQ_CRYPT_OK) return fail(cipher, rc);
      p = 0;
    }
  }
  // The last block seen so far stays pending: only final knows that it is the last.
  if (len > n) {
    const size_t blocks = (len - 1) / n;
    int rc = transform_blocks(cipher, data, blocks);
    if (rc != VQ_CRYPT_OK) return fail(cipher, rc);
    data += blocks * n;
    len -= blocks * n;
  }
  if (len != 0) {
    std::memcpy(pending + p, data, len);
    p += len;
  }
  cipher->stream_pos = p;
  return VQ_CRYPT_OK;
}

int vq_crypt_mac_final(vq_crypt_cipher* cipher, uint8_t* out, size_t* len) {
  if (cipher == nullptr || len == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if ((cipher->state & kStateMask) != kStateMac) return VQ_CRYPT_ERR_NOT_INITIALIZED;
  const size_t n = cipher->block_size;
  if (out == nullptr) {
    *len = n;
    return VQ_CRYPT_OK;
  }
  if (*len == 0) {
    *len = n;
    return VQ_CRYPT_ERR_INVALID_LENGTH;
  }
  if (*len > n) *len = n;

  uint8_t* pending = cipher->keystream;
  const size_t p = cipher->stream_pos;
  const bool gost = is_gost28147(cipher->cipher_id);
  if (p < n) {
    size_t i = p;
    if (!gost) pending[i++] = 0x80;
    std::memset(pending + i, 0, n - i);
  }

  int rc = VQ_CRYPT_OK;
  if (gost) {
    // A message of at most one block is MACed as that block followed by a zero block.
    if ((cipher->state & kStateMacBlockSeen) == 0) {
      rc = transform(cipher, pending);
      std::memset(pending, 0, n);
    }
    if (rc == VQ_CRYPT_OK) rc = transform(cipher, pending);
  } else {
    uint8_t k[16] = {0};
    if (cipher->meshing_op == nullptr) {
      cipher->encrypt_block(cipher->key_context, k, k);
      shift_subkey(k, n);
    } else {
      if (cipher->section_fill == cipher->section_size) {
        rc = cipher->meshing_op(cipher, 1);
        cipher->section_fill = 0;
      }
      std::memcpy(k, cipher->mode_state + n, n);
    }
    if (rc == VQ_CRYPT_OK) {
      if (p < n) shift_subkey(k, n);
      for (size_t i = 0; i < n; ++i) pending[i] ^= k[i];
      rc = transform(cipher, pending);
    }
    wipe(k, sizeof k);
  }
  if (rc != VQ_CRYPT_OK) return fail(cipher, rc);

  std::memcpy(out, cipher->mode_state, *len);
  cipher->stream_pos = 0;
  cipher->state = kStateIdle;
  return VQ_CRYPT_OK;
}

}  // extern "C"
