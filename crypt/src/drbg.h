// Internal interface of the CTR_DRBG and the system random source (tests use it to
// instantiate a generator from known seed material).
#ifndef VQ_CRYPT_SRC_DRBG_H
#define VQ_CRYPT_SRC_DRBG_H

#include <cstddef>
#include <cstdint>

#include "vq_crypt/ctx.h"

extern "C" {

// Instantiates `drbg` from entropy || nonce || personalization, exactly 48 bytes in all.
int vq_crypt_ctr_drbg_init(const uint8_t* entropy, size_t entropy_length, const uint8_t* nonce,
                           size_t nonce_length, const uint8_t* personalization, size_t personalization_length,
                           vq_crypt_ctr_drbg* drbg);

// Destroys the mutex of an instantiated generator and wipes the record.
void vq_crypt_ctr_drbg_deinit(vq_crypt_ctr_drbg* drbg);

}  // extern "C"

namespace vq_crypt {

// Requests served between two seedings.
constexpr uint64_t kDrbgReseedInterval = 10000;

// Fills the buffer from the operating system's secure random source. Never returns
// with the buffer unfilled: when no source can deliver, the process aborts.
void get_system_random(void* buffer, size_t length);

}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_DRBG_H
