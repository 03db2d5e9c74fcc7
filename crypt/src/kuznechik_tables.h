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

}  // namespace kuz
}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_KUZNECHIK_TABLES_H
