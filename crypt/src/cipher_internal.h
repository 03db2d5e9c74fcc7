// Helpers shared by the cipher object, the modes and the MACs.
#ifndef VQ_CRYPT_SRC_CIPHER_INTERNAL_H
#define VQ_CRYPT_SRC_CIPHER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "util.h"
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

// Size of the scratch area in which counter blocks are encrypted back to back.
constexpr size_t kBatchBytes = 512;

// Lays out the counter blocks of up to kBatchBytes first and then encrypts them back to
// back, so that the independent encryptions overlap in the processor. `next_counter` writes
// the next counter block and advances the counter.
template <typename NextCounter>
void encrypt_counter_batch(vq_crypt_cipher* c, uint8_t* ks, size_t bytes, NextCounter& next_counter) {
  const size_t n = c->block_size;
  for (size_t off = 0; off < bytes; off += n) next_counter(ks + off);
  for (size_t off = 0; off < bytes; off += n) encrypt(c, ks + off, ks + off);
}

// Uses up a partly consumed keystream block before whole blocks are batched.
inline void finish_keystream_block(vq_crypt_cipher* c, const uint8_t*& in, size_t& len, uint8_t*& out,
                                   vq_crypt_stream_step_fn step) {
  if (c->stream_pos == 0) return;
  size_t k = c->segment_size - c->stream_pos;
  if (k > len) k = len;
  vq_crypt_do_stream_cipher_mode(c, in, k, out, step, vq_crypt_xor_add_step);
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
