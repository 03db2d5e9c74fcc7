#pragma once
// Set-up and measuring loops shared by the cipher benchmarks: our library context, the
// reference provider's private library context and the update loops both sides drive.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "vq_crypt/vq_crypt.h"

namespace vqbench {

inline constexpr uint8_t kCipherKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                                           0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                                           0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
inline constexpr uint8_t kCipherIv[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0,
                                          0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0, 0x01, 0x12};

// Reports a set-up or step that failed and ends the program.
[[noreturn]] void die(const char* what);

// Our library context, drawing on the operating system's random source; made once.
vq_crypt_ctx* cryptContext();

// MB/s of in-place `size`-byte updates on a keyed cipher object, which it then destroys.
double cipherObjectMbps(vq_crypt_cipher* c, bool encrypt, size_t size);

// The Debian GOST provider (with the default one) in a private library context. Only the
// reference child process may call this.
OSSL_LIB_CTX* referenceContext();

// MB/s of in-place `size`-byte updates on `cipher` keyed once with kCipherKey and `iv`
// (without padding); -1 when the cipher cannot be set up.
double evpCipherMbps(const EVP_CIPHER* cipher, const uint8_t* iv, bool encrypt, size_t size, const char* name);

// evpCipherMbps on the reference provider's cipher `name`; ends the program when the
// cipher cannot be set up.
double referenceCipherMbps(const char* name, const uint8_t* iv, bool encrypt, size_t size);

}  // namespace vqbench
