// Compile-time construction of the Kuznyechik tables (values fixed by GOST R 34.12-2015).
#ifndef VQ_CRYPT_SRC_KUZNECHIK_TABLES_H
#define VQ_CRYPT_SRC_KUZNECHIK_TABLES_H

#include <cstdint>

namespace vq_crypt {
namespace kuz {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr unsigned kNativeShift[8] = {7, 6, 5, 4, 3, 2, 1, 0};
#else
constexpr unsigned kNativeShift[8] = {0, 1, 2, 3, 4, 5, 6, 7};
#endif

// The two 64-bit table halves side by side, so that one 16-byte load serves a
// lookup: {ls_table_01[i], ls_table_23[i]} and likewise for the inverse tables.
struct alignas(16) Entry {
  uint64_t lo, hi;
};
extern const Entry kLsTable[16 * 256];
extern const Entry kInvLsTable[16 * 256];

// The table-per-half forms of the block operations, which the library uses where the
// processor has no 128-bit registers; tests compare them with the default forms.
void encrypt_block_portable(const void* schedule, const uint8_t in[16], uint8_t out[16]);
void encrypt_block_masked_portable(const void* key_context, const uint8_t* in, uint8_t* out);
void decrypt_block_masked_portable(const void* key_context, const uint8_t* in, uint8_t* out);

}  // namespace kuz
}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_KUZNECHIK_TABLES_H
