// Helpers shared by the cipher object, the modes and the MACs.
#ifndef VQ_CRYPT_SRC_CIPHER_INTERNAL_H
#define VQ_CRYPT_SRC_CIPHER_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util.h"
#include "vq_crypt/block.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/modes.h"

namespace vq_crypt {

constexpr uint32_t kStateIdle = 0;
constexpr uint32_t kStateEncrypting = 3;
constexpr uint32_t kStateDecrypting = 5;
constexpr uint32_t kStateMac = 9;
constexpr uint32_t kStateMacBlockSeen = 0x10;
constexpr uint32_t kStateMask = 0x0F;

inline bool is_gost28147(uint32_t cipher_id) {
  return cipher_id >= 16 && cipher_id <= 20;
}

// Ends any operation after a failure the object cannot recover from: the key context is
// wiped and the object refuses updates until a new init succeeds.
void make_unusable(vq_crypt_cipher* cipher);

// MGM set-up at init: Y_1 = E(0 || nonce), Z_1 = E(1 || nonce), sum and lengths zero, then
// the associated data absorbed with its final partial block padded.
void mgm_setup(vq_crypt_cipher* cipher, const uint8_t* nonce, const uint8_t* aad, size_t aad_len);

// Runs the object's key schedule with `key` and counts the key change.
int rekey(vq_crypt_cipher* cipher, const uint8_t key[32]);

// out = a XOR b over k bytes; whole words where possible.
inline void xor_bytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t k) {
  size_t i = 0;
  for (; i + 8 <= k; i += 8) store_ne64(out + i, load_ne64(a + i) ^ load_ne64(b + i));
  for (; i < k; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

inline void encrypt(vq_crypt_cipher* c, const uint8_t* in, uint8_t* out) {
  c->encrypt_block(c->key_context, in, out);
}

// Chains of blocks in which each block depends on the one before (CBC encryption, OMAC,
// the GOST 28147-89 MAC): the state stays in registers from block to block. Defined with
// the block ciphers.
//
// acc = E(acc XOR in_i) for each block, with out_i = acc when `out` is not null.
void gost28147_encrypt_chain(void* key_context, uint8_t acc[8], const uint8_t* in, uint8_t* out,
                             size_t blocks);
void magma_encrypt_chain(void* key_context, uint8_t acc[8], const uint8_t* in, uint8_t* out, size_t blocks);
void kuznechik_encrypt_chain(void* key_context, uint8_t acc[16], const uint8_t* in, uint8_t* out,
                             size_t blocks);
// acc = MAC transform(acc XOR in_i) for each block.
void gost28147_mac_chain(void* key_context, uint8_t acc[8], const uint8_t* in, size_t blocks);

// Runs of independent blocks go to the cipher's interleaved path. The object's own block
// operation decides: an object whose slots hold other functions keeps them.
inline void encrypt_blocks(vq_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t blocks) {
  const vq_crypt_block_fn f = c->encrypt_block;
  if (f == vq_crypt_kuznechik_encrypt_block_masked)
    vq_crypt_kuznechik_encrypt_blocks_masked(c->key_context, in, out, blocks);
  else if (f == vq_crypt_magma_encrypt_block_masked)
    vq_crypt_magma_encrypt_blocks_masked(c->key_context, in, out, blocks);
  else if (f == vq_crypt_gost28147_encrypt_block_masked)
    vq_crypt_gost28147_encrypt_blocks_masked(c->key_context, in, out, blocks);
  else
    for (size_t n = c->block_size; blocks != 0; --blocks, in += n, out += n) f(c->key_context, in, out);
}

inline void decrypt_blocks(vq_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t blocks) {
  const vq_crypt_block_fn f = c->decrypt_block;
  if (f == vq_crypt_kuznechik_decrypt_block_masked)
    vq_crypt_kuznechik_decrypt_blocks_masked(c->key_context, in, out, blocks);
  else if (f == vq_crypt_magma_decrypt_block_masked)
    vq_crypt_magma_decrypt_blocks_masked(c->key_context, in, out, blocks);
  else if (f == vq_crypt_gost28147_decrypt_block_masked)
    vq_crypt_gost28147_decrypt_blocks_masked(c->key_context, in, out, blocks);
  else
    for (size_t n = c->block_size; blocks != 0; --blocks, in += n, out += n) f(c->key_context, in, out);
}

// acc = E(acc XOR in_i) over a chain of blocks (out_i = acc when `out` is not null).
inline void encrypt_chain(vq_crypt_cipher* c, uint8_t* acc, const uint8_t* in, uint8_t* out, size_t blocks) {
  const vq_crypt_block_fn f = c->encrypt_block;
  if (f == vq_crypt_kuznechik_encrypt_block_masked) {
    kuznechik_encrypt_chain(c->key_context, acc, in, out, blocks);
  } else if (f == vq_crypt_magma_encrypt_block_masked) {
    magma_encrypt_chain(c->key_context, acc, in, out, blocks);
  } else if (f == vq_crypt_gost28147_encrypt_block_masked) {
    gost28147_encrypt_chain(c->key_context, acc, in, out, blocks);
  } else {
    const size_t n = c->block_size;
    for (; blocks != 0; --blocks, in += n) {
      xor_bytes(acc, acc, in, n);
      f(c->key_context, acc, acc);
      if (out != nullptr) {
        std::memcpy(out, acc, n);
        out += n;
      }
    }
  }
}

// Size of the scratch area in which counter blocks are encrypted back to back.
constexpr size_t kBatchBytes = 512;

// Lays out the counter blocks of up to kBatchBytes first and then encrypts them as one run,
// so that the independent encryptions overlap in the processor. `next_counter` writes the
// next counter block and advances the counter.
template <typename NextCounter>
void encrypt_counter_batch(vq_crypt_cipher* c, uint8_t* ks, size_t bytes, NextCounter& next_counter) {
  const size_t n = c->block_size;
  for (size_t off = 0; off < bytes; off += n) next_counter(ks + off);
  encrypt_blocks(c, ks, ks, bytes / n);
}

// Uses up a partly consumed keystream block before whole blocks are batched.
inline void finish_keystream_block(vq_crypt_cipher* c, const uint8_t*& in, size_t& len, uint8_t*& out,
                                   vq_crypt_stream_step_fn step,
                                   vq_crypt_stream_step_fn continue_step = vq_crypt_xor_add_step) {
  if (c->stream_pos == 0) return;
  size_t k = c->segment_size - c->stream_pos;
  if (k > len) k = len;
  vq_crypt_do_stream_cipher_mode(c, in, k, out, step, continue_step);
  in += k;
  out += k;
  len -= k;
}

// The whole keystream blocks of a counter mode (s = n), in batches.
template <typename NextCounter>
void run_batches(vq_crypt_cipher* c, const uint8_t*& in, size_t& len, uint8_t*& out,
                 NextCounter next_counter) {
  if (c->stream_pos != 0) return;
  const size_t n = c->block_size;
  uint8_t ks[kBatchBytes];
  while (len >= n) {
    size_t chunk = len - len % n;
    if (chunk > sizeof ks) chunk = sizeof ks;
    encrypt_counter_batch(c, ks, chunk, next_counter);
    xor_bytes(out, in, ks, chunk);
    in += chunk;
    out += chunk;
    len -= chunk;
  }
  wipe(ks, sizeof ks);
}

}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_CIPHER_INTERNAL_H
