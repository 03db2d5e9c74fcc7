// GOST R 34.13-2015 modes, the GOST 28147-89 counter mode, the stream driver and the key
// changes run at section ends.
#include <cstdint>
#include <cstring>

#include "cipher_internal.h"
#include "util.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/modes.h"

using namespace vq_crypt;

namespace {

// CryptoPro key meshing constant C (RFC 4357, 2.3.2).
const uint8_t cp_key_meshing_const[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB,
                                          0x96, 0x46, 0xE9, 0x2A, 0xC4, 0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED,
                                          0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

// ACPKM constant D: 0x80 .. 0x9F.
const uint8_t acpkm_meshing_const[32] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
                                         0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95,
                                         0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F};

// Added to the N3 half modulo 2^32 at each counter step; kCntC1 goes to the N4 half modulo 2^32 -
// 1.
constexpr uint32_t kCntC2 = 0x01010101;
constexpr uint32_t kCntC1 = 0x01010104;

// Adds 1 to the CTR counter block, an n-byte big-endian number, modulo 2^(8n). Whole-word
// stores keep the next block's load of the counter forwardable.
inline void increment_counter(uint8_t* p, size_t n) {
  // Only the last eight bytes count up; for an 8-byte block they are the whole counter, and for a
  // 16-byte block the upper word is carried into only when the lower one wraps, e.g. low
  // 0xFFFFFFFFFFFFFFFF becomes 0 and the upper word gains 1.
  const uint64_t low = load_be64(p + n - 8) + 1;
  store_be64(p + n - 8, low);
  if (n == 16 && low == 0) store_be64(p, load_be64(p) + 1);
}

// Moves the shift register R (m = tail + shift bytes) left by `shift` bytes; the caller
// fills the freed end.
inline void shift_register(vq_crypt_cipher* c, size_t shift) {
  // The source and destination overlap, so memmove is needed; with m = 32 and n = 16 the tail is
  // 16 bytes and the newest block moves to the front.
  std::memmove(c->mode_state, c->mode_state + shift, c->register_tail);
}

// The keystream block comes from the counter's value before the increment; when k is short, the
// unused keystream bytes stay in c->keystream for vq_crypt_xor_add_step to use from stream_pos.
void ctr_enc_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  encrypt(c, c->mode_state, c->keystream);
  increment_counter(c->mode_state, c->block_size);
  xor_bytes(out, in, c->keystream, k);
}

inline uint32_t cnt_next_n3(uint32_t n3) {
  return n3 + kCntC2;
}

// End-around carry: a wrapped sum gains 1, e.g. 0xFFFFFFFE + 0x01010104 wraps to 0x01010102 and
// becomes 0x01010103.
inline uint32_t cnt_next_n4(uint32_t n4) {
  const uint32_t sum = n4 + kCntC1;
  return sum < n4 ? sum + 1 : sum;  // modulo 2^32 - 1
}

// Unlike CTR, both halves advance before the encryption, so the state always holds the last
// counter value that was used.
void cnt89_enc_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  store_le32(c->mode_state, cnt_next_n3(load_le32(c->mode_state)));
  store_le32(c->mode_state + 4, cnt_next_n4(load_le32(c->mode_state + 4)));
  encrypt(c, c->mode_state, c->keystream);
  xor_bytes(out, in, c->keystream, k);
}

// The whole keystream block, not the output, is fed back, so OFB output never depends on the data.
void ofb_enc_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  const size_t n = c->block_size;
  encrypt(c, c->mode_state, c->keystream);
  xor_bytes(out, in, c->keystream, k);
  shift_register(c, n);
  std::memcpy(c->mode_state + c->register_tail, c->keystream, n);
}

// The register moves by a full segment even when k is short; cfb_enc_add_step fills the rest of
// that slot on the next call.
void cfb_enc_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  encrypt(c, c->mode_state, c->keystream);
  xor_bytes(out, in, c->keystream, k);
  shift_register(c, c->segment_size);
  std::memcpy(c->mode_state + c->register_tail, out, k);
}

// Continues a partial segment: its ciphertext lands at tail + p, just after the bytes the previous
// call wrote.
void cfb_enc_add_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  const size_t p = c->stream_pos;
  xor_bytes(out, in, c->keystream + p, k);
  std::memcpy(c->mode_state + c->register_tail + p, out, k);
}

void cfb_dec_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  encrypt(c, c->mode_state, c->keystream);
  shift_register(c, c->segment_size);
  // The ciphertext feeds the register before the XOR, so in-place work stays correct.
  std::memcpy(c->mode_state + c->register_tail, in, k);
  xor_bytes(out, in, c->keystream, k);
}

// Copy before XOR for the same in-place reason as cfb_dec_step.
void cfb_dec_add_step(vq_crypt_cipher* c, const uint8_t* in, size_t k, uint8_t* out) {
  const size_t p = c->stream_pos;
  std::memcpy(c->mode_state + c->register_tail + p, in, k);
  xor_bytes(out, in, c->keystream + p, k);
}

}  // namespace

extern "C" {

// Uses the keystream left by the last step, starting at the first unused byte.
void vq_crypt_xor_add_step(vq_crypt_cipher* cipher, const uint8_t* in, size_t k, uint8_t* out) {
  xor_bytes(out, in, cipher->keystream + cipher->stream_pos, k);
}

// Runs in three phases: continue_step finishes a partly used segment, step handles each whole
// segment, and a short tail goes through step with stream_pos remembering how much of its
// keystream was used. Example with s = 16, stream_pos = 10, len = 30: 6 bytes finish the segment,
// one whole segment follows, and 8 bytes leave stream_pos = 8.
void vq_crypt_do_stream_cipher_mode(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out,
                                    vq_crypt_stream_step_fn step, vq_crypt_stream_step_fn continue_step) {
  const size_t s = cipher->segment_size;
  if (cipher->stream_pos != 0 && len != 0) {
    size_t k = s - cipher->stream_pos;
    if (k > len) k = len;
    continue_step(cipher, in, k, out);
    cipher->stream_pos += k;
    // A finished segment resets stream_pos to 0, which means no keystream is pending.
    if (cipher->stream_pos == s) cipher->stream_pos = 0;
    in += k;
    out += k;
    len -= k;
  }
  while (len >= s) {
    step(cipher, in, s, out);
    in += s;
    out += s;
    len -= s;
  }
  if (len != 0) {
    step(cipher, in, len, out);
    cipher->stream_pos = len;
  }
}

// Only whole blocks are processed; a remainder under one block is left untouched.
void vq_crypt_cipher_mode_ecb_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  encrypt_blocks(cipher, in, out, len / cipher->block_size);
}

void vq_crypt_cipher_mode_ecb_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  decrypt_blocks(cipher, in, out, len / cipher->block_size);
}

// The register holds m = tail + n bytes; plaintext is XORed with its oldest block, and the new
// ciphertext goes in at the end, so with m = 2n block i is chained to ciphertext i - 2.
void vq_crypt_cipher_mode_cbc_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  const size_t n = cipher->block_size;
  if (cipher->register_tail == 0) {
    // One chain: the register is the previous ciphertext block.
    encrypt_chain(cipher, cipher->mode_state, in, out, len / n);
    return;
  }
  uint8_t block[16];
  for (size_t i = 0; i < len; i += n) {
    xor_bytes(block, in + i, cipher->mode_state, n);
    encrypt(cipher, block, out + i);
    shift_register(cipher, n);
    std::memcpy(cipher->mode_state + cipher->register_tail, out + i, n);
  }
  wipe(block, sizeof block);
}

void vq_crypt_cipher_mode_cbc_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  // The blocks decrypt independently; block i is then chained to ciphertext i - m/n, which
  // is kept aside first because the output may overwrite it.
  const size_t n = cipher->block_size;
  const size_t m = cipher->register_tail + n;
  uint8_t* r = cipher->mode_state;
  uint8_t saved[kBatchBytes + VQ_CRYPT_MAX_IV_LEN];
  while (len != 0) {
    size_t chunk = len < kBatchBytes ? len : kBatchBytes;
    // saved = the register followed by this chunk's ciphertext.
    std::memcpy(saved, r, m);
    std::memcpy(saved + m, in, chunk);
    decrypt_blocks(cipher, in, out, chunk / n);
    // For the first m/n blocks, saved supplies the old register; after that it supplies this
    // chunk's earlier ciphertext.
    xor_bytes(out, out, saved, chunk);
    // The new register is the last m bytes of the old register and the chunk together, so it stays
    // right even when a chunk is shorter than m.
    std::memcpy(r, saved + chunk, m);
    in += chunk;
    out += chunk;
    len -= chunk;
    if (len == 0) std::memcpy(cipher->keystream, saved + m + chunk - n, n);
  }
}

// With whole-block segments, the pending partial block is finished first, then counter blocks for
// the batches are made from local copies of N3 and N4. These are written back so that the next
// cnt89_enc_step goes on from the last value used. The per-segment driver follows.
void vq_crypt_cipher_mode_cnt89_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len,
                                        uint8_t* out) {
  if (cipher->segment_size == cipher->block_size) {
    finish_keystream_block(cipher, in, len, out, cnt89_enc_step);
    uint32_t n3 = load_le32(cipher->mode_state), n4 = load_le32(cipher->mode_state + 4);
    run_batches(cipher, in, len, out, [&](uint8_t* block) {
      n3 = cnt_next_n3(n3);
      n4 = cnt_next_n4(n4);
      store_le32(block, n3);
      store_le32(block + 4, n4);
    });
    store_le32(cipher->mode_state, n3);
    store_le32(cipher->mode_state + 4, n4);
  }
  vq_crypt_do_stream_cipher_mode(cipher, in, len, out, cnt89_enc_step, vq_crypt_xor_add_step);
}

void vq_crypt_cipher_mode_ctr_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  if (cipher->segment_size == cipher->block_size) {
    finish_keystream_block(cipher, in, len, out, ctr_enc_step);
    const size_t n = cipher->block_size;
    uint8_t* counter = cipher->mode_state;
    uint64_t low = load_be64(counter + n - 8), high = n == 16 ? load_be64(counter) : 0;
    // Stores first and increments after, matching ctr_enc_step, so the state ends at the next
    // unused counter.
    run_batches(cipher, in, len, out, [&](uint8_t* block) {
      if (n == 16) store_be64(block, high);
      store_be64(block + n - 8, low);
      if (++low == 0 && n == 16) ++high;
    });
    if (n == 16) store_be64(counter, high);
    store_be64(counter + n - 8, low);
  }
  vq_crypt_do_stream_cipher_mode(cipher, in, len, out, ctr_enc_step, vq_crypt_xor_add_step);
}

void vq_crypt_cipher_mode_ofb_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  vq_crypt_do_stream_cipher_mode(cipher, in, len, out, ofb_enc_step, vq_crypt_xor_add_step);
}

void vq_crypt_cipher_mode_cfb_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  vq_crypt_do_stream_cipher_mode(cipher, in, len, out, cfb_enc_step, cfb_enc_add_step);
}

void vq_crypt_cipher_mode_cfb_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out) {
  const size_t n = cipher->block_size;
  // The batch path needs the register to be a whole number of blocks, so that each of its blocks
  // is a complete keystream input.
  if (cipher->segment_size == n && cipher->register_tail % n == 0) {
    // Whole segments: the register blocks are earlier ciphertext, known in advance, so
    // their keystream blocks are made as one run.
    finish_keystream_block(cipher, in, len, out, cfb_dec_step, cfb_dec_add_step);
    const size_t m = cipher->register_tail + n;
    uint8_t* r = cipher->mode_state;
    uint8_t saved[kBatchBytes + VQ_CRYPT_MAX_IV_LEN];
    uint8_t ks[kBatchBytes];
    while (len >= n) {
      size_t chunk = len - len % n;
      if (chunk > kBatchBytes) chunk = kBatchBytes;
      // saved = the register followed by this chunk's ciphertext; keystream block i is
      // E(saved block i).
      std::memcpy(saved, r, m);
      std::memcpy(saved + m, in, chunk);
      // The register is updated from saved before out is written, because out may overwrite in.
      std::memcpy(r, saved + chunk, m);
      // Keystream block i is E(saved block i); for the first m/n blocks these come from the old
      // register.
      encrypt_blocks(cipher, saved, ks, chunk / n);
      xor_bytes(out, saved + m, ks, chunk);
      std::memcpy(cipher->keystream, ks + chunk - n, n);
      in += chunk;
      out += chunk;
      len -= chunk;
    }
    wipe(ks, sizeof ks);
  }
  vq_crypt_do_stream_cipher_mode(cipher, in, len, out, cfb_dec_step, cfb_dec_add_step);
}

// The new key is the 32-byte constant decrypted as four 8-byte blocks under the current key. With
// flag 0, the IV in mode_state is also encrypted under the new key.
int vq_crypt_gost28147_cp_key_meshing(vq_crypt_cipher* cipher, int flag) {
  uint8_t key[32];
  decrypt_blocks(cipher, cp_key_meshing_const, key, sizeof key / 8);
  int rc = rekey(cipher, key);
  wipe(key, sizeof key);
  if (rc != VQ_CRYPT_OK) return rc;
  if (flag == 0) encrypt(cipher, cipher->mode_state, cipher->mode_state);
  return VQ_CRYPT_OK;
}

// The new key is the constant encrypted under the current key: two blocks for n = 16, four for n =
// 8; flag is ignored.
int vq_crypt_acpkm_meshing(vq_crypt_cipher* cipher, int /*flag*/) {
  uint8_t key[32];
  encrypt_blocks(cipher, acpkm_meshing_const, key, sizeof key / cipher->block_size);
  int rc = rekey(cipher, key);
  wipe(key, sizeof key);
  return rc;
}

// The section key is the next 32 bytes of the sub-cipher's keystream over zeros. With flag set,
// the next n bytes become K1, so each call draws 32 + n bytes, which matches the master_section %
// (32 + n) check in vq_crypt_mac_init.
int vq_crypt_acpkm_master_meshing(vq_crypt_cipher* cipher, int flag) {
  uint8_t key[32] = {0};
  int rc = vq_crypt_cipher_encrypt_update_in_place(cipher->sub_cipher, key, sizeof key);
  if (rc == VQ_CRYPT_OK) rc = rekey(cipher, key);
  wipe(key, sizeof key);
  if (rc != VQ_CRYPT_OK || flag == 0) return rc;
  // K1 of OMAC-ACPKM lives right after the accumulator.
  uint8_t* k1 = cipher->mode_state + cipher->block_size;
  std::memset(k1, 0, cipher->block_size);
  return vq_crypt_cipher_encrypt_update_in_place(cipher->sub_cipher, k1, cipher->block_size);
}

int vq_crypt_cipher_acpkm_master_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                                      size_t master_section, int flag) {
  // The sub-cipher is created once and reused when the cipher is initialised again.
  if (cipher->sub_cipher == nullptr) {
    int rc = vq_crypt_cipher_create(cipher->ctx, cipher->cipher_id, &cipher->sub_cipher);
    if (rc != VQ_CRYPT_OK) return rc;
  }
  uint8_t iv[8];
  std::memset(iv, 0xFF, sizeof iv);
  vq_crypt_cipher_params params{};
  params.mode = VQ_CRYPT_MODE_CTR;
  params.meshing = VQ_CRYPT_MESHING_ACPKM;
  params.section_size = master_section;
  params.iv = iv;
  params.iv_len = cipher->block_size / 2;
  int rc = vq_crypt_cipher_encrypt_init(cipher->sub_cipher, key, key_len, &params);
  if (rc != VQ_CRYPT_OK) return rc;
  cipher->meshing_op = vq_crypt_acpkm_master_meshing;
  // Runs the meshing at once, so the first section key, and K1 when flag is set, exist before any
  // data is processed.
  return vq_crypt_acpkm_master_meshing(cipher, flag);
}

}  // extern "C"
