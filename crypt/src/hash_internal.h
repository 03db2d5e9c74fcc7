// Hooks that let tests run every implementation path of the hashes on one machine.
#ifndef VQ_CRYPT_SRC_HASH_INTERNAL_H
#define VQ_CRYPT_SRC_HASH_INTERNAL_H

namespace vq_crypt {

// Whether this processor runs Streebog's vector path (AVX-512 VBMI with GFNI).
bool streebog_vector_available();

// Restricts Streebog to the portable table path (true) or lets it choose (false).
void streebog_force_portable(bool portable);

}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_HASH_INTERNAL_H
