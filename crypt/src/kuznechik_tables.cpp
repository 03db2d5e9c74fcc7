// Kuznyechik tables, computed by the compiler from the substitution pi and the
// linear map L of GOST R 34.12-2015.

#include <cstddef>
#include <cstdint>

#include "kuznechik_tables.h"
#include "vq_crypt/block.h"

namespace {

constexpr uint8_t kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219,
    147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,
    129, 28,  60,  66,  139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152,
    127, 212, 211, 31,  235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204,
    181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,
    16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177, 50,  117, 25,  61,  255, 53,  138, 126,
    109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169, 62,  168, 67,  201, 215, 121, 214, 246,
    124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232, 40,  80,  78,  51,  10,  74,
    167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,  173, 69,  70,  146,
    39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172, 29,  247,
    48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,
    89,  166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182,
};

// Coefficients of l over the block bytes in memory order (byte 0 is a_15).
constexpr uint8_t kLCoef[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

// GF(2^8) with p(x) = x^8 + x^7 + x^6 + x + 1.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  // Shift-and-add multiplication: for each set bit of b, the current multiple of a is XORed into
  // r. After each doubling, a carry into bit 8 is removed by XOR with 0x1c3. For example,
  // gf_mul(0x80, 2) doubles 0x80 to 0x100, which reduces to 0xc3.
  unsigned r = 0, x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x1c3;
  }
  return static_cast<uint8_t>(r);
}

struct Block16 {
  uint8_t b[16];
};

// One step: the new byte 0 is the coefficient-weighted sum of all 16 bytes, the other bytes move
// up one position, and old byte 15 drops out.
constexpr Block16 r_step(Block16 x) {
  uint8_t l = 0;
  for (unsigned k = 0; k < 16; ++k) l ^= gf_mul(kLCoef[k], x.b[k]);
  Block16 y{};
  y.b[0] = l;
  for (unsigned k = 1; k < 16; ++k) y.b[k] = x.b[k - 1];
  return y;
}

// Reverses r_step: shifting down restores old bytes 0–14. Old byte 15 is then recovered from the
// sum because its coefficient, kLCoef[15], is 1.
constexpr Block16 r_inv_step(Block16 x) {
  Block16 y{};
  for (unsigned k = 0; k < 15; ++k) y.b[k] = x.b[k + 1];
  uint8_t last = x.b[0];
  for (unsigned k = 0; k < 15; ++k) last ^= gf_mul(kLCoef[k], y.b[k]);
  y.b[15] = last;
  return y;
}

// The full map L is sixteen steps.
constexpr Block16 l_map(Block16 x) {
  for (unsigned i = 0; i < 16; ++i) x = r_step(x);
  return x;
}

constexpr Block16 l_inv_map(Block16 x) {
  for (unsigned i = 0; i < 16; ++i) x = r_inv_step(x);
  return x;
}

struct Tables {
  uint8_t inv_pi[256];
  uint8_t l_col[16][16];      // L of the unit block at position j
  uint8_t l_inv_col[16][16];  // L^-1 of the unit block at position j
  uint8_t iter_const[32][16];
};

constexpr Tables make_tables() {
  Tables t{};
  // Building the inverse by indexing is valid only because kPi is a permutation, which the
  // static_assert below checks.
  for (unsigned x = 0; x < 256; ++x) t.inv_pi[kPi[x]] = static_cast<uint8_t>(x);
  // L is linear, so L of any block is the XOR of its byte values times these per-position columns.
  // The lookup tables rely on this.
  for (unsigned j = 0; j < 16; ++j) {
    Block16 e{};
    e.b[j] = 1;
    const Block16 c = l_map(e);
    const Block16 d = l_inv_map(e);
    for (unsigned k = 0; k < 16; ++k) {
      t.l_col[j][k] = c.b[k];
      t.l_inv_col[j][k] = d.b[k];
    }
  }
  // Constant i is L of the block holding i + 1 in byte 15, so row 0 comes from the value 1.
  for (unsigned i = 0; i < 32; ++i) {
    Block16 v{};
    v.b[15] = static_cast<uint8_t>(i + 1);
    const Block16 c = l_map(v);
    for (unsigned k = 0; k < 16; ++k) t.iter_const[i][k] = c.b[k];
  }
  return t;
}

// Computed once during compilation and shared by every table below.
constexpr Tables kTables = make_tables();

constexpr bool pi_is_permutation() {
  bool seen[256] = {};
  for (uint8_t v : kPi) {
    // A repeated value means the table is not a permutation.
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}
static_assert(pi_is_permutation(), "pi must be a permutation");

// Eight bytes of v * column, starting at byte `first`, as a native 64-bit word.
constexpr uint64_t scaled_half(const uint8_t (&col)[16], uint8_t v, unsigned first) {
  uint64_t w = 0;
  for (unsigned k = 0; k < 8; ++k) {
    // Each byte is placed at the kNativeShift position, so the word has the same byte order as a
    // block read by load_ne64.
    w |= static_cast<uint64_t>(gf_mul(v, col[first + k])) << (8 * vq_crypt::kuz::kNativeShift[k]);
  }
  return w;
}

// Index i = 256 * j + x: the high bits select byte position j and the low 8 bits the byte value x.
// For example, i = 0x305 is position 3, value 5.
constexpr uint64_t ls01(unsigned i) {
  return scaled_half(kTables.l_col[i >> 8], kPi[i & 255], 0);
}
constexpr uint64_t ls23(unsigned i) {
  return scaled_half(kTables.l_col[i >> 8], kPi[i & 255], 8);
}
// The inverse tables pair the inverse substitution with the L^-1 columns.
constexpr uint64_t inv01(unsigned i) {
  return scaled_half(kTables.l_inv_col[i >> 8], kTables.inv_pi[i & 255], 0);
}
constexpr uint64_t inv23(unsigned i) {
  return scaled_half(kTables.l_inv_col[i >> 8], kTables.inv_pi[i & 255], 8);
}
constexpr uint8_t inv_pi(unsigned i) {
  return kTables.inv_pi[i];
}
constexpr uint8_t iter_c(unsigned i) {
  // Flat index i selects row i >> 4 and byte i & 15.
  return kTables.iter_const[i >> 4][i & 15];
}

}  // namespace

// Initialiser lists of N constant-evaluated entries f(0) .. f(N-1).
#define VQ_E4(f, b) f((b)), f((b) + 1), f((b) + 2), f((b) + 3)
// Each level expands to four copies of the level below, so VQ_E4096 yields f(0) through f(4095).
#define VQ_E16(f, b) VQ_E4(f, b), VQ_E4(f, (b) + 4), VQ_E4(f, (b) + 8), VQ_E4(f, (b) + 12)
#define VQ_E64(f, b) VQ_E16(f, b), VQ_E16(f, (b) + 16), VQ_E16(f, (b) + 32), VQ_E16(f, (b) + 48)
#define VQ_E256(f, b) VQ_E64(f, b), VQ_E64(f, (b) + 64), VQ_E64(f, (b) + 128), VQ_E64(f, (b) + 192)
#define VQ_E1024(f, b) VQ_E256(f, b), VQ_E256(f, (b) + 256), VQ_E256(f, (b) + 512), VQ_E256(f, (b) + 768)
#define VQ_E4096(f) VQ_E1024(f, 0), VQ_E1024(f, 1024), VQ_E1024(f, 2048), VQ_E1024(f, 3072)

extern "C" {

const uint8_t vq_crypt_kuznechik_sbox[256] = {
#define VQ_PI(i) kPi[i]
    VQ_E256(VQ_PI, 0u)
#undef VQ_PI
};
const uint8_t vq_crypt_kuznechik_inv_sbox[256] = {VQ_E256(inv_pi, 0u)};

// Rows are written out flat: 512 bytes, C_1 first.
const uint8_t vq_crypt_kuznechik_iter_const[32][16] = {VQ_E256(iter_c, 0u), VQ_E256(iter_c, 256u)};

// 16 byte positions times 256 values gives 4096 entries, aligned to 64 bytes.
alignas(64) const uint64_t vq_crypt_kuznechik_ls_table_01[16 * 256] = {VQ_E4096(ls01)};
alignas(64) const uint64_t vq_crypt_kuznechik_ls_table_23[16 * 256] = {VQ_E4096(ls23)};
alignas(64) const uint64_t vq_crypt_kuznechik_inv_ls_table_01[16 * 256] = {VQ_E4096(inv01)};
alignas(64) const uint64_t vq_crypt_kuznechik_inv_ls_table_23[16 * 256] = {VQ_E4096(inv23)};

}  // extern "C"

namespace vq_crypt {
namespace kuz {

namespace {
constexpr Entry ls128(unsigned i) {
  // Places the two half-table words side by side so that one 16-byte load fetches a whole entry.
  return Entry{ls01(i), ls23(i)};
}
constexpr Entry inv128(unsigned i) {
  return Entry{inv01(i), inv23(i)};
}
}  // namespace

const Entry kLsTable[16 * 256] = {VQ_E4096(ls128)};
const Entry kInvLsTable[16 * 256] = {VQ_E4096(inv128)};

}  // namespace kuz
}  // namespace vq_crypt
