// GOST R 34.11-2012 (Streebog) on the precomputed LPS table, with a vector path for
// processors with AVX-512 VBMI and GFNI that computes the same function.

#if defined(__x86_64__)
#include <immintrin.h>
#define VQ_STREEBOG_GFNI 1
#endif

#include <atomic>
#include <cstring>

#include "hash_internal.h"
#include "util.h"
#include "vq_crypt/hash.h"
#include "vq_crypt/mp.h"

namespace {

using vq_crypt::load_le64;
using vq_crypt::store_le64;

constexpr uint8_t kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219, 147, 46,
    153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,
    139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,  235, 52,
    44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,
    191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158,
    178, 177, 50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169,
    62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232,
    40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172,
    29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166,
    116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182,
};

// Rows of the matrix A: l(b) is the XOR of kA[63 - k] over the set bits k of b.
constexpr uint64_t kA[64] = {
    0x8e20faa72ba0b470ULL, 0x47107ddd9b505a38ULL, 0xad08b0e0c3282d1cULL, 0xd8045870ef14980eULL,
    0x6c022c38f90a4c07ULL, 0x3601161cf205268dULL, 0x1b8e0b0e798c13c8ULL, 0x83478b07b2468764ULL,
    0xa011d380818e8f40ULL, 0x5086e740ce47c920ULL, 0x2843fd2067adea10ULL, 0x14aff010bdd87508ULL,
    0x0ad97808d06cb404ULL, 0x05e23c0468365a02ULL, 0x8c711e02341b2d01ULL, 0x46b60f011a83988eULL,
    0x90dab52a387ae76fULL, 0x486dd4151c3dfdb9ULL, 0x24b86a840e90f0d2ULL, 0x125c354207487869ULL,
    0x092e94218d243cbaULL, 0x8a174a9ec8121e5dULL, 0x4585254f64090fa0ULL, 0xaccc9ca9328a8950ULL,
    0x9d4df05d5f661451ULL, 0xc0a878a0a1330aa6ULL, 0x60543c50de970553ULL, 0x302a1e286fc58ca7ULL,
    0x18150f14b9ec46ddULL, 0x0c84890ad27623e0ULL, 0x0642ca05693b9f70ULL, 0x0321658cba93c138ULL,
    0x86275df09ce8aaa8ULL, 0x439da0784e745554ULL, 0xafc0503c273aa42aULL, 0xd960281e9d1d5215ULL,
    0xe230140fc0802984ULL, 0x71180a8960409a42ULL, 0xb60c05ca30204d21ULL, 0x5b068c651810a89eULL,
    0x456c34887a3805b9ULL, 0xac361a443d1c8cd2ULL, 0x561b0d22900e4669ULL, 0x2b838811480723baULL,
    0x9bcf4486248d9f5dULL, 0xc3e9224312c8c1a0ULL, 0xeffa11af0964ee50ULL, 0xf97d86d98a327728ULL,
    0xe4fa2054a80b329cULL, 0x727d102a548b194eULL, 0x39b008152acb8227ULL, 0x9258048415eb419dULL,
    0x492c024284fbaec0ULL, 0xaa16012142f35760ULL, 0x550b8e9e21f7a530ULL, 0xa48b474f9ef5dc18ULL,
    0x70a6a56e2440598eULL, 0x3853dc371220a247ULL, 0x1ca76e95091051adULL, 0x0edd37c48a08a6d8ULL,
    0x07e095624504536cULL, 0x8d70c431ac02a736ULL, 0xc83862965601dd1bULL, 0x641c314b2b8ee083ULL,
};

struct SplTable {
  uint64_t t[8][256];
};

// Entry [j][x] is l applied to the word holding pi(x) in byte j: after the byte
// transposition tau, byte i of input word j lands in byte j of output word i.
constexpr SplTable makeSpl() {
  SplTable s{};
  for (int j = 0; j < 8; ++j) {
    for (int x = 0; x < 256; ++x) {
      uint64_t r = 0;
      const unsigned v = kPi[x];
      for (int b = 0; b < 8; ++b) {
        if (v & (1u << b)) r ^= kA[63 - (8 * j + b)];
      }
      s.t[j][x] = r;
    }
  }
  return s;
}

alignas(64) constexpr SplTable vq_crypt_hash_gost12_SPL_table = makeSpl();

// C1..C12, least significant word first.
alignas(64) constexpr uint64_t vq_crypt_hash_gost12_iter_const[12][8] = {
    {0xdd806559f2a64507ULL, 0x05767436cc744d23ULL, 0xa2422a08a460d315ULL, 0x4b7ce09192676901ULL,
     0x714eb88d7585c4fcULL, 0x2f6a76432e45d016ULL, 0xebcb2f81c0657c1fULL, 0xb1085bda1ecadae9ULL},
    {0xe679047021b19bb7ULL, 0x55dda21bd7cbcd56ULL, 0x5cb561c2db0aa7caULL, 0x9ab5176b12d69958ULL,
     0x61d55e0f16b50131ULL, 0xf3feea720a232b98ULL, 0x4fe39d460f70b5d7ULL, 0x6fa3b58aa99d2f1aULL},
    {0x991e96f50aba0ab2ULL, 0xc2b6f443867adb31ULL, 0xc1c93a376062db09ULL, 0xd3e20fe490359eb1ULL,
     0xf2ea7514b1297b7bULL, 0x06f15e5f529c1f8bULL, 0x0a39fc286a3d8435ULL, 0xf574dcac2bce2fc7ULL},
    {0x220cbebc84e3d12eULL, 0x3453eaa193e837f1ULL, 0xd8b71333935203beULL, 0xa9d72c82ed03d675ULL,
     0x9d721cad685e353fULL, 0x488e857e335c3c7dULL, 0xf948e1a05d71e4ddULL, 0xef1fdfb3e81566d2ULL},
    {0x601758fd7c6cfe57ULL, 0x7a56a27ea9ea63f5ULL, 0xdfff00b723271a16ULL, 0xbfcd1747253af5a3ULL,
     0x359e35d7800fffbdULL, 0x7f151c1f1686104aULL, 0x9a3f410c6ca92363ULL, 0x4bea6bacad474799ULL},
    {0xfa68407a46647d6eULL, 0xbf71c57236904f35ULL, 0x0af21f66c2bec6b6ULL, 0xcffaa6b71c9ab7b4ULL,
     0x187f9ab49af08ec6ULL, 0x2d66c4f95142a46cULL, 0x6fa4c33b7a3039c0ULL, 0xae4faeae1d3ad3d9ULL},
    {0x8886564d3a14d493ULL, 0x3517454ca23c4af3ULL, 0x06476983284a0504ULL, 0x0992abc52d822c37ULL,
     0xd3473e33197a93c9ULL, 0x399ec6c7e6bf87c9ULL, 0x51ac86febf240954ULL, 0xf4c70e16eeaac5ecULL},
    {0xa47f0dd4bf02e71eULL, 0x36acc2355951a8d9ULL, 0x69d18d2bd1a5c42fULL, 0xf4892bcb929b0690ULL,
     0x89b4443b4ddbc49aULL, 0x4eb7f8719c36de1eULL, 0x03e7aa020c6e4141ULL, 0x9b1f5b424d93c9a7ULL},
    {0x7261445183235adbULL, 0x0e38dc92cb1f2a60ULL, 0x7b2b8a9aa6079c54ULL, 0x800a440bdbb2ceb1ULL,
     0x3cd955b7e00d0984ULL, 0x3a7d3a1b25894224ULL, 0x944c9ad8ec165fdeULL, 0x378f5a541631229bULL},
    {0x74b4c7fb98459cedULL, 0x3698fad1153bb6c3ULL, 0x7a1e6c303b7652f4ULL, 0x9fe76702af69334bULL,
     0x1fffe18a1b336103ULL, 0x8941e71cff8a78dbULL, 0x382ae548b2e4f3f3ULL, 0xabbedea680056f52ULL},
    {0x6bcaa4cd81f32d1bULL, 0xdea2594ac06fd85dULL, 0xefbacd1d7d476e98ULL, 0x8a1d71efea48b9caULL,
     0x2001802114846679ULL, 0xd8fa6bbbebab0761ULL, 0x3002c6cd635afe94ULL, 0x7bcd9ed0efc889fbULL},
    {0x48bc924af11bd720ULL, 0xfaf417d5d9b21b99ULL, 0xe71da4aa88e12852ULL, 0x5d80ef9d1891cc86ULL,
     0xf82012d430219f9bULL, 0xcda43c32bcdf1d77ULL, 0xd21380b00449b17aULL, 0x378ee767f11631baULL},
};

#define VQ_ALWAYS_INLINE __attribute__((always_inline)) inline

// Keeps the compiler from folding the running shifts back into one shift per byte
// from the original word: a word walked 16 bits at a time gives two table indices per
// shift (low and second byte), half the extraction work.
#define VQ_OPAQUE(x) __asm__("" : "+r"(x))

// out = LPS(a XOR b); out may alias a or b. Each input word is walked once, two bytes
// per shift, into eight accumulators held in registers: byte i of word j selects row
// j's entry for output word i, so the only memory reads are the 64 table entries.
// Measured slower than this form: reading bytes back from a stored copy of the word
// (those loads compete with the table loads), walking 8 bits or 32-bit halves at a
// time, computing the key and state LPS side by side four output words at a time,
// running the key schedule a step ahead, and one LPS body called out of line.
VQ_ALWAYS_INLINE void xlps(const uint64_t* a, const uint64_t* b, uint64_t* out) {
  const auto& T = vq_crypt_hash_gost12_SPL_table.t;
  uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0;
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    uint64_t w = a[j] ^ b[j];
    r0 ^= T[j][w & 0xff];
    r1 ^= T[j][(w >> 8) & 0xff];
    w >>= 16;
    VQ_OPAQUE(w);
    r2 ^= T[j][w & 0xff];
    r3 ^= T[j][(w >> 8) & 0xff];
    w >>= 16;
    VQ_OPAQUE(w);
    r4 ^= T[j][w & 0xff];
    r5 ^= T[j][(w >> 8) & 0xff];
    w >>= 16;
    VQ_OPAQUE(w);
    r6 ^= T[j][w & 0xff];
    r7 ^= T[j][w >> 8];
  }
  out[0] = r0;
  out[1] = r1;
  out[2] = r2;
  out[3] = r3;
  out[4] = r4;
  out[5] = r5;
  out[6] = r6;
  out[7] = r7;
}

// h = E(LPS(h XOR N), m) XOR h XOR m.
void g(uint64_t h[8], const uint64_t n[8], const uint64_t m[8]) {
  const auto& C = vq_crypt_hash_gost12_iter_const;
  uint64_t k[8], t[8];
  xlps(h, n, k);
  xlps(k, m, t);
  for (int i = 0; i < 11; ++i) {
    xlps(k, C[i], k);
    xlps(k, t, t);
  }
  xlps(k, C[11], k);
  for (int i = 0; i < 8; ++i) h[i] ^= t[i] ^ k[i] ^ m[i];
  vq_crypt::wipe(k, sizeof k);
  vq_crypt::wipe(t, sizeof t);
}

#ifdef VQ_STREEBOG_GFNI

// Vector LPS. With the 64 bytes in one register (lane j = word j), S is a byte
// permutation lookup and P with L becomes eight GF(2) affine maps: output byte q of
// word i is the XOR over j of B(q, j) applied to byte i of S(word j), where B(q, j) is
// the 8x8 bit block of l from input byte j to output byte q. Rotating the lanes by d
// lines word (q + d) mod 8 up with lane q, so one affine instruction per d applies
// B(q, q + d) in every lane; the sum has lane q = byte q of every output word, and a
// byte transposition puts the words back in their lanes.

// [d][q]: the affine matrix of B(q, (q + d) mod 8) (row of output bit c in byte 7 - c).
struct GfMatrices {
  uint64_t m[8][8];
};

constexpr GfMatrices makeGfMatrices() {
  GfMatrices g{};
  for (int d = 0; d < 8; ++d) {
    for (int q = 0; q < 8; ++q) {
      const int j = (q + d) % 8;
      uint64_t mat = 0;
      for (int c = 0; c < 8; ++c) {
        uint64_t row = 0;
        for (int b = 0; b < 8; ++b) {
          if ((kA[63 - (8 * j + b)] >> (8 * q + c)) & 1) row |= uint64_t{1} << b;
        }
        mat |= row << (8 * (7 - c));
      }
      g.m[d][q] = mat;
    }
  }
  return g;
}

struct ByteIndex {
  uint8_t b[64];
};

constexpr ByteIndex makeTranspose() {
  ByteIndex t{};
  for (int i = 0; i < 8; ++i)
    for (int q = 0; q < 8; ++q) t.b[8 * i + q] = static_cast<uint8_t>(8 * q + i);
  return t;
}

alignas(64) constexpr GfMatrices kGfMatrices = makeGfMatrices();
alignas(64) constexpr ByteIndex kTranspose = makeTranspose();

#define VQ_TARGET_GFNI __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

VQ_TARGET_GFNI inline __m512i lps_gfni(__m512i x) {
  const __m512i lo = _mm512_permutex2var_epi8(_mm512_loadu_si512(kPi), x, _mm512_loadu_si512(kPi + 64));
  const __m512i hi = _mm512_permutex2var_epi8(_mm512_loadu_si512(kPi + 128), x, _mm512_loadu_si512(kPi + 192));
  const __m512i s = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
  const auto& m = kGfMatrices.m;
  const __m512i r0 = _mm512_gf2p8affine_epi64_epi8(s, _mm512_load_si512(m[0]), 0);
  const __m512i r1 = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_alignr_epi64(0xFF, s, s, 1), _mm512_load_si512(m[1]), 0);
  const __m512i r2 = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_alignr_epi64(0xFF, s, s, 2), _mm512_load_si512(m[2]), 0);
  const __m512i r3 = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_alignr_epi64(0xFF, s, s, 3), _mm512_load_si512(m[3]), 0);
  const __m512i r4 = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_alignr_epi64(0xFF, s, s, 4), _mm512_load_si512(m[4]), 0);
  const __m512i r5 = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_alignr_epi64(0xFF, s, s, 5), _mm512_load_si512(m[5]), 0);
  const __m512i r6 = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_alignr_epi64(0xFF, s, s, 6), _mm512_load_si512(m[6]), 0);
  const __m512i r7 = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_alignr_epi64(0xFF, s, s, 7), _mm512_load_si512(m[7]), 0);
  const __m512i r = _mm512_xor_si512(_mm512_xor_si512(_mm512_xor_si512(r0, r1), _mm512_xor_si512(r2, r3)),
                                     _mm512_xor_si512(_mm512_xor_si512(r4, r5), _mm512_xor_si512(r6, r7)));
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, _mm512_load_si512(kTranspose.b), r);
}

VQ_TARGET_GFNI void g_gfni(uint64_t h[8], const uint64_t n[8], const uint64_t m[8]) {
  const __m512i hv = _mm512_loadu_si512(h), mv = _mm512_loadu_si512(m);
  __m512i k = lps_gfni(_mm512_xor_si512(hv, _mm512_loadu_si512(n)));
  __m512i t = lps_gfni(_mm512_xor_si512(k, mv));
  for (int i = 0; i < 11; ++i) {
    k = lps_gfni(_mm512_xor_si512(k, _mm512_load_si512(vq_crypt_hash_gost12_iter_const[i])));
    t = lps_gfni(_mm512_xor_si512(k, t));
  }
  k = lps_gfni(_mm512_xor_si512(k, _mm512_load_si512(vq_crypt_hash_gost12_iter_const[11])));
  _mm512_storeu_si512(h, _mm512_xor_si512(_mm512_xor_si512(hv, mv), _mm512_xor_si512(t, k)));
}

#endif  // VQ_STREEBOG_GFNI

using GFunction = void (*)(uint64_t*, const uint64_t*, const uint64_t*);

bool gfniSupported() {
#ifdef VQ_STREEBOG_GFNI
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
#else
  return false;
#endif
}

std::atomic<bool> gForcePortable{false};

GFunction selectG() {
#ifdef VQ_STREEBOG_GFNI
  static const bool vector = gfniSupported();
  if (vector && !gForcePortable.load(std::memory_order_relaxed)) return g_gfni;
#endif
  return g;
}

void loadWords(const uint8_t* p, uint64_t w[8]) {
  for (int i = 0; i < 8; ++i) w[i] = load_le64(p + 8 * i);
}

void storeWords(uint8_t* p, const uint64_t w[8]) {
  for (int i = 0; i < 8; ++i) store_le64(p + 8 * i, w[i]);
}

// Absorbs whole blocks with the chaining value held in words.
void processBlocks(vq_crypt_streebog_state* s, const uint8_t* data, size_t blocks) {
  const GFunction compress = selectG();
  uint64_t h[8], m[8];
  loadWords(s->h, h);
  for (size_t b = 0; b < blocks; ++b, data += 64) {
    loadWords(data, m);
    compress(h, s->n, m);
    vq_crypt_mp_add_word(8, s->n, 512, s->n);
    vq_crypt_mp_add(8, s->sigma, m, s->sigma);
  }
  storeWords(s->h, h);
  vq_crypt::wipe(m, sizeof m);
  vq_crypt::wipe(h, sizeof h);
}

void init(vq_crypt_streebog_state* s, int is512) {
  std::memset(s, 0, sizeof *s);
  if (!is512) std::memset(s->h, 0x01, sizeof s->h);
  s->is512 = is512;
}

}  // namespace

namespace vq_crypt {

bool streebog_vector_available() { return gfniSupported(); }

void streebog_force_portable(bool portable) { gForcePortable.store(portable, std::memory_order_relaxed); }

}  // namespace vq_crypt

extern "C" {

vq_crypt_streebog_state* vq_crypt_streebog_create_context(vq_crypt_malloc_fn malloc_fn) {
  return static_cast<vq_crypt_streebog_state*>(malloc_fn(sizeof(vq_crypt_streebog_state)));
}

vq_crypt_streebog_state* vq_crypt_streebog_copy_context(vq_crypt_malloc_fn malloc_fn,
                                                        const vq_crypt_streebog_state* state) {
  auto* copy = vq_crypt_streebog_create_context(malloc_fn);
  if (copy != nullptr) std::memcpy(copy, state, sizeof *copy);
  return copy;
}

void vq_crypt_streebog_init256(vq_crypt_streebog_state* state) { init(state, 0); }

void vq_crypt_streebog_init512(vq_crypt_streebog_state* state) { init(state, 1); }

void vq_crypt_streebog_update(vq_crypt_streebog_state* state, const uint8_t* data, size_t length) {
  if (length == 0) return;
  if (state->fill != 0) {
    const size_t take = length < 64 - state->fill ? length : static_cast<size_t>(64 - state->fill);
    std::memcpy(state->buffer + state->fill, data, take);
    state->fill += take;
    data += take;
    length -= take;
    if (state->fill < 64) return;
    processBlocks(state, state->buffer, 1);
    state->fill = 0;
  }
  if (length >= 64) {
    processBlocks(state, data, length / 64);
    data += length & ~size_t{63};
    length &= 63;
  }
  if (length != 0) {
    std::memcpy(state->buffer, data, length);
    state->fill = length;
  }
}

void vq_crypt_streebog_final(vq_crypt_streebog_state* state, uint8_t* out) {
  static const uint64_t kZero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t h[8], m[8];
  std::memset(state->buffer + state->fill, 0, 64 - state->fill);
  state->buffer[state->fill] = 0x01;
  const GFunction compress = selectG();
  loadWords(state->buffer, m);
  loadWords(state->h, h);
  compress(h, state->n, m);
  vq_crypt_mp_add_word(8, state->n, 8 * state->fill, state->n);
  vq_crypt_mp_add(8, state->sigma, m, state->sigma);
  compress(h, kZero, state->n);
  compress(h, kZero, state->sigma);
  storeWords(state->h, h);
  if (state->is512)
    std::memcpy(out, state->h, 64);
  else
    std::memcpy(out, state->h + 32, 32);
  vq_crypt::wipe(h, sizeof h);
  vq_crypt::wipe(m, sizeof m);
  vq_crypt::wipe(state, sizeof *state);
}

void vq_crypt_streebog_single(int is512, const uint8_t* data, size_t length, uint8_t* out) {
  vq_crypt_streebog_state state;
  init(&state, is512 ? 1 : 0);
  if (data != nullptr && length != 0) vq_crypt_streebog_update(&state, data, length);
  vq_crypt_streebog_final(&state, out);
}

}  // extern "C"
