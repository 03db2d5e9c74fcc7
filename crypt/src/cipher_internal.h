// Helpers shared by the cipher object, the modes and the MACs.
#ifndef VQ_CRYPT_SRC_CIPHER_INTERNAL_H
#define VQ_CRYPT_SRC_CIPHER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "vq_crypt/cipher.h"

namespace vq_crypt {

constexpr uint32_t kStateIdle = 0;
constexpr uint32_t kStateEncrypting = 3;
constexpr uint32_t kStateDecrypting = 5;
constexpr uint32_t kStateMac = 9;
constexpr uint32_t kStateMacBlockSeen = 0x10;
constexpr uint32_t kStateMask = 0x0F;

inline bool is_gost28147(uint32_t cipher_id) { return cipher_id >= 16 && cipher_id <= 20; }

// Ends any operation after a failure the object cannot recover from: the key context is
// wiped and the object refuses updates until a new init succeeds.
void make_unusable(vq_crypt_cipher* cipher);

// MGM set-up at init: Y_1 = E(0 || nonce), Z_1 = E(1 || nonce), sum and lengths zero, then
// the associated data absorbed with its final partial block padded.
void mgm_setup(vq_crypt_cipher* cipher, const uint8_t* nonce, const uint8_t* aad, size_t aad_len);

// Runs the object's key schedule with `key` and counts the key change.
int rekey(vq_crypt_cipher* cipher, const uint8_t key[32]);

}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_CIPHER_INTERNAL_H
