// Helpers shared by the library's sources: wiping that the optimiser cannot drop and
// explicit little/big-endian loads and stores (never pointer casts).
#ifndef VQ_CRYPT_SRC_UTIL_H
#define VQ_CRYPT_SRC_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <strings.h>

namespace vq_crypt {

// Overwrites secret memory with zeros; explicit_bzero is never elided.
inline void wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint64_t load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(load_le32(p)) | static_cast<uint64_t>(load_le32(p + 4)) << 32;
}
inline uint64_t load_be64(const uint8_t* p) {
  return static_cast<uint64_t>(load_be32(p)) << 32 | static_cast<uint64_t>(load_be32(p + 4));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

// Native-order access to unaligned memory (memcpy compiles to a plain load).
inline uint64_t load_ne64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_ne64(void* p, uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline uint32_t load_ne32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_ne32(void* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

inline uint32_t rotl32(uint32_t v, unsigned n) {
  return (v << (n & 31)) | (v >> ((32 - n) & 31));
}

}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_UTIL_H
