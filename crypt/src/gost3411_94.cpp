// GOST R 34.11-94 with a private, unmasked GOST 28147-89 block encryption.

#include <cstring>

#include "util.h"
#include "vq_crypt/hash.h"
#include "vq_crypt/mp.h"
#include "vq_crypt/sbox.h"

namespace {

using vq_crypt::load_le32;
using vq_crypt::load_le64;
using vq_crypt::store_le32;
using vq_crypt::store_le64;

// The key-generation constant C3, least significant word first.
constexpr uint64_t kC3[4] = {0xff00ff00ff00ff00ULL, 0x00ff00ff00ff00ffULL, 0xff0000ff00ffff00ULL,
                             0xff00ffff000000ffULL};

inline uint32_t round_f(const uint32_t* t, uint32_t v) {
  return t[v >> 24] | t[256 + ((v >> 16) & 255)] | t[512 + ((v >> 8) & 255)] | t[768 + (v & 255)];
}

// Subkey index of each of the 32 rounds: K1..K8 three times, then K8..K1.
constexpr int kKeyOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                               0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};

// Encrypts the four 64-bit words of h, word j under the key round_keys[8j .. 8j+7].
// N1 is the low 32 bits of a word. The four encryptions are independent, so their
// rounds are interleaved to keep the table lookups of all four in flight.
void gost28147_encrypt_block(const uint32_t* t, const uint32_t* round_keys, const uint64_t h[4], uint64_t s[4]) {
  uint32_t n1[4], n2[4];
  for (int j = 0; j < 4; ++j) {
    n1[j] = static_cast<uint32_t>(h[j]);
    n2[j] = static_cast<uint32_t>(h[j] >> 32);
  }
  for (int r = 0; r < 32; r += 2) {
    for (int j = 0; j < 4; ++j) n2[j] ^= round_f(t, n1[j] + round_keys[8 * j + kKeyOrder[r]]);
    for (int j = 0; j < 4; ++j) n1[j] ^= round_f(t, n2[j] + round_keys[8 * j + kKeyOrder[r + 1]]);
  }
  for (int j = 0; j < 4; ++j) s[j] = static_cast<uint64_t>(n2[j]) | static_cast<uint64_t>(n1[j]) << 32;
}

// round_keys = P(h XOR m): byte 8i + k of the XOR becomes byte i of subkey k.
void compute_key(uint32_t round_keys[8], const uint64_t h[4], const uint64_t m[4]) {
  const uint64_t w0 = h[0] ^ m[0], w1 = h[1] ^ m[1], w2 = h[2] ^ m[2], w3 = h[3] ^ m[3];
  for (int k = 0; k < 8; ++k) {
    const unsigned s = 8 * k;
    round_keys[k] = static_cast<uint32_t>((w0 >> s) & 255) | static_cast<uint32_t>((w1 >> s) & 255) << 8 |
                    static_cast<uint32_t>((w2 >> s) & 255) << 16 | static_cast<uint32_t>((w3 >> s) & 255) << 24;
  }
}

// A(y4 || y3 || y2 || y1) = (y1 XOR y2) || y4 || y3 || y2.
inline void transform_a(uint64_t y[4]) {
  const uint64_t t = y[0] ^ y[1];
  y[0] = y[1];
  y[1] = y[2];
  y[2] = y[3];
  y[3] = t;
}

// Applies psi `count` times to the sixteen 16-bit words in w[0..15]; the result is
// w[count .. count+15]. w holds 16 + count words.
inline const uint16_t* psi(uint16_t* w, int count) {
  for (int i = 0; i < count; ++i)
    w[16 + i] = w[i] ^ w[i + 1] ^ w[i + 2] ^ w[i + 3] ^ w[i + 12] ^ w[i + 15];
  return w + count;
}

inline void toHalfwords(const uint64_t x[4], uint16_t* w) {
  for (int i = 0; i < 16; ++i) w[i] = static_cast<uint16_t>(x[i / 4] >> (16 * (i % 4)));
}

inline void fromHalfwords(const uint16_t* w, uint64_t x[4]) {
  for (int i = 0; i < 4; ++i)
    x[i] = static_cast<uint64_t>(w[4 * i]) | static_cast<uint64_t>(w[4 * i + 1]) << 16 |
           static_cast<uint64_t>(w[4 * i + 2]) << 32 | static_cast<uint64_t>(w[4 * i + 3]) << 48;
}

// The step function h = f(h, m).
void step(vq_crypt_gost3411_state* st, uint64_t h[4], const uint64_t m[4]) {
  // The four keys K1..K4 first, then the four encryptions together.
  uint64_t u[4] = {h[0], h[1], h[2], h[3]};
  uint64_t v[4] = {m[0], m[1], m[2], m[3]};
  uint32_t keys[32];
  for (int j = 0; j < 4; ++j) {
    if (j > 0) {
      transform_a(u);
      if (j == 2)
        for (int i = 0; i < 4; ++i) u[i] ^= kC3[i];
      transform_a(v);
      transform_a(v);
    }
    compute_key(keys + 8 * j, u, v);
  }
  uint64_t s[4];
  gost28147_encrypt_block(st->sbox, keys, h, s);
  vq_crypt::wipe(keys, sizeof keys);

  // h = psi^61(h XOR psi(m XOR psi^12(s)))
  uint16_t w[16 + 61];
  toHalfwords(s, w);
  const uint16_t* r = psi(w, 12);
  uint64_t x[4];
  fromHalfwords(r, x);
  for (int i = 0; i < 4; ++i) x[i] ^= m[i];
  toHalfwords(x, w);
  r = psi(w, 1);
  fromHalfwords(r, x);
  for (int i = 0; i < 4; ++i) x[i] ^= h[i];
  toHalfwords(x, w);
  r = psi(w, 61);
  fromHalfwords(r, h);

  vq_crypt::wipe(u, sizeof u);
  vq_crypt::wipe(v, sizeof v);
  vq_crypt::wipe(s, sizeof s);
  vq_crypt::wipe(x, sizeof x);
  vq_crypt::wipe(w, sizeof w);
}

void loadBlock(const uint8_t* p, uint64_t w[4]) {
  for (int i = 0; i < 4; ++i) w[i] = load_le64(p + 8 * i);
}

// sigma += M, then h = f(h, M), for each whole block.
void compress(vq_crypt_gost3411_state* st, const uint8_t* data, size_t blocks) {
  uint64_t h[4], m[4];
  loadBlock(st->h, h);
  for (size_t b = 0; b < blocks; ++b, data += 32) {
    uint32_t m32[8];
    for (int i = 0; i < 8; ++i) m32[i] = load_le32(data + 4 * i);
    vq_crypt_mp32_add(8, st->sigma, m32, st->sigma);
    loadBlock(data, m);
    step(st, h, m);
    vq_crypt::wipe(m32, sizeof m32);
  }
  for (int i = 0; i < 4; ++i) store_le64(st->h + 8 * i, h[i]);
  vq_crypt::wipe(h, sizeof h);
  vq_crypt::wipe(m, sizeof m);
}

struct Expanded {
  uint32_t t[1024];
};

// The expansion of a parameter set, made once and copied into every new state.
const Expanded& expanded(int hash_type) {
  static const Expanded cp = [] {
    Expanded e;
    vq_crypt_gost28147_set_sbox(e.t, vq_crypt_get_gost3411_94_sbox(0));
    return e;
  }();
  static const Expanded test = [] {
    Expanded e;
    vq_crypt_gost28147_set_sbox(e.t, vq_crypt_get_gost3411_94_sbox(3));
    return e;
  }();
  return hash_type == 0 ? cp : test;
}

void init(vq_crypt_gost3411_state* st, int hash_type) {
  std::memset(st->h, 0, sizeof st->h);
  std::memset(st->sigma, 0, sizeof st->sigma);
  std::memset(st->buffer, 0, sizeof st->buffer);
  st->total = 0;
  st->fill = 0;
  std::memset(st->round_keys, 0, sizeof st->round_keys);
  std::memcpy(st->sbox, expanded(hash_type).t, sizeof st->sbox);
}

void single(int hash_type, const uint8_t* data, size_t length, uint8_t out[32]) {
  vq_crypt_gost3411_state st;
  init(&st, hash_type);
  if (data != nullptr && length != 0) vq_crypt_gost3411_update(&st, data, length);
  vq_crypt_gost3411_final(&st, out);
}

}  // namespace

extern "C" {

vq_crypt_gost3411_state* vq_crypt_gost3411_create_context(vq_crypt_malloc_fn malloc_fn) {
  return static_cast<vq_crypt_gost3411_state*>(malloc_fn(sizeof(vq_crypt_gost3411_state)));
}

vq_crypt_gost3411_state* vq_crypt_gost3411_copy_context(vq_crypt_malloc_fn malloc_fn,
                                                        const vq_crypt_gost3411_state* state) {
  auto* copy = vq_crypt_gost3411_create_context(malloc_fn);
  if (copy != nullptr) std::memcpy(copy, state, sizeof *copy);
  return copy;
}

void vq_crypt_gost3411_init_cp(vq_crypt_gost3411_state* state) { init(state, 0); }

void vq_crypt_gost3411_init_test(vq_crypt_gost3411_state* state) { init(state, 3); }

void vq_crypt_gost3411_update(vq_crypt_gost3411_state* state, const uint8_t* data, size_t length) {
  if (length == 0) return;
  state->total += length;
  if (state->fill != 0) {
    const size_t take = length < 32 - state->fill ? length : static_cast<size_t>(32 - state->fill);
    std::memcpy(state->buffer + state->fill, data, take);
    state->fill += take;
    data += take;
    length -= take;
    if (state->fill < 32) return;
    compress(state, state->buffer, 1);
    state->fill = 0;
  }
  if (length >= 32) {
    compress(state, data, length / 32);
    data += length & ~size_t{31};
    length &= 31;
  }
  if (length != 0) {
    std::memcpy(state->buffer, data, length);
    state->fill = length;
  }
}

void vq_crypt_gost3411_final(vq_crypt_gost3411_state* state, uint8_t out[32]) {
  if (state->fill != 0) {
    std::memset(state->buffer + state->fill, 0, 32 - state->fill);
    compress(state, state->buffer, 1);
  }
  uint64_t h[4], m[4];
  loadBlock(state->h, h);
  // The bit length as a 256-bit number, then the control sum.
  m[0] = state->total << 3;
  m[1] = state->total >> 61;
  m[2] = m[3] = 0;
  step(state, h, m);
  for (int i = 0; i < 4; ++i)
    m[i] = static_cast<uint64_t>(state->sigma[2 * i]) | static_cast<uint64_t>(state->sigma[2 * i + 1]) << 32;
  step(state, h, m);
  for (int i = 0; i < 4; ++i) store_le64(out + 8 * i, h[i]);
  vq_crypt::wipe(h, sizeof h);
  vq_crypt::wipe(m, sizeof m);
  vq_crypt::wipe(state, sizeof *state);
}

void vq_crypt_gost3411_single_cp(const uint8_t* data, size_t length, uint8_t out[32]) {
  single(0, data, length, out);
}

void vq_crypt_gost3411_single_test(const uint8_t* data, size_t length, uint8_t out[32]) {
  single(3, data, length, out);
}

}  // extern "C"
