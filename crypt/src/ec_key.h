// Layout of a GOST R 34.10 key object.
#ifndef VQ_CRYPT_EC_KEY_H
#define VQ_CRYPT_EC_KEY_H

#include <atomic>
#include <cstdint>

#include "vq_crypt/ctx.h"
#include "vq_crypt/ec.h"
#include "vq_crypt/gost3410.h"

enum : unsigned {
  VQ_CRYPT_EC_HAS_PRIVATE = 1u,
  VQ_CRYPT_EC_HAS_PUBLIC = 2u,
};

struct vq_crypt_ec_key {
  vq_crypt_ctx* ctx;
  int algorithm;
  uint64_t private_key[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t public_key[2 * VQ_CRYPT_EC_MAX_WORDS];  // x then y
  int curve_id;
  const vq_crypt_ec_curve* curve;
  // The public half of a shared private key is computed once by whichever reader needs
  // it first: readers test the flag (acquire) before and after taking the spin lock.
  std::atomic<unsigned> flags;
  std::atomic<uint8_t> lock;
};

// Computes and stores the public half of a key with a private half: 0, 1 without a
// private half, 8 when the point cannot be computed.
int vq_crypt_ec_init_public(vq_crypt_ec_key* key);

#endif  // VQ_CRYPT_EC_KEY_H
