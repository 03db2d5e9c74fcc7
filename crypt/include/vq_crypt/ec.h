/* Elliptic-curve arithmetic under the GOST R 34.10 keys: the seven curve records, their
 * field reductions, Jacobian point arithmetic, scalar multiplication and point checks.
 * Numbers are arrays of 64-bit words, least significant first; a curve uses `words`
 * of the eight available. Nothing here allocates: every operation runs on a working
 * record that lives on the caller's stack. */
#ifndef VQ_CRYPT_EC_H
#define VQ_CRYPT_EC_H

#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Curve ids. */
#define VQ_CRYPT_EC_PARAMSET_A_EDWARDS 42    /* tc26 256-bit set A, cofactor 4 */
#define VQ_CRYPT_EC_PARAMSET_A 43            /* CryptoPro-A */
#define VQ_CRYPT_EC_PARAMSET_B 44            /* CryptoPro-B */
#define VQ_CRYPT_EC_PARAMSET_C 45            /* CryptoPro-C */
#define VQ_CRYPT_EC_PARAMSET_A512 74         /* tc26 512-bit set A */
#define VQ_CRYPT_EC_PARAMSET_B512 75         /* tc26 512-bit set B */
#define VQ_CRYPT_EC_PARAMSET_C512_EDWARDS 76 /* tc26 512-bit set C, cofactor 4 */

#define VQ_CRYPT_EC_MAX_WORDS 8

typedef struct vq_crypt_ec_affine {
  uint64_t x[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t y[VQ_CRYPT_EC_MAX_WORDS];
} vq_crypt_ec_affine;

/* (X, Y, Z) stands for (X/Z^2, Y/Z^3); Z = 0 is the point at infinity. */
typedef struct vq_crypt_ec_jacobian {
  uint64_t x[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t y[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t z[VQ_CRYPT_EC_MAX_WORDS];
} vq_crypt_ec_jacobian;

struct vq_crypt_ec_work;

/* Reduces a 2n-word value modulo p into n words, fully reduced below p. */
typedef void (*vq_crypt_ec_reduce_fn)(const uint64_t* in, uint64_t* out);
/* Doubles a Jacobian point in place. */
typedef void (*vq_crypt_ec_dbl_fn)(struct vq_crypt_ec_work* work, vq_crypt_ec_jacobian* point);

/* Short Weierstrass curve y^2 = x^3 + a x + b over GF(p), subgroup of prime order q. */
typedef struct vq_crypt_ec_curve {
  uint64_t a[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t b[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t p[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t q[VQ_CRYPT_EC_MAX_WORDS];
  size_t size;       /* coordinate bytes: 32 or 64 */
  size_t words;      /* 4 or 8 */
  unsigned q_bits;   /* bit length of q */
  unsigned cofactor; /* 1 or 4 */
  vq_crypt_ec_reduce_fn reduce;
  vq_crypt_ec_dbl_fn dbl;
  uint64_t gx[VQ_CRYPT_EC_MAX_WORDS];
  uint64_t gy[VQ_CRYPT_EC_MAX_WORDS];
} vq_crypt_ec_curve;

/* Working record of every point operation. */
typedef struct vq_crypt_ec_work {
  const vq_crypt_ec_curve* curve;
  uint64_t product[2 * VQ_CRYPT_EC_MAX_WORDS];
  uint64_t t[4][VQ_CRYPT_EC_MAX_WORDS];
  vq_crypt_ec_jacobian point[2];
} vq_crypt_ec_work;

extern const vq_crypt_ec_curve ec_gost_paramset_A_Edwards;
extern const vq_crypt_ec_curve ec_gost_paramset_A;
extern const vq_crypt_ec_curve ec_gost_paramset_B;
extern const vq_crypt_ec_curve ec_gost_paramset_C;
extern const vq_crypt_ec_curve ec_gost_paramset_A512;
extern const vq_crypt_ec_curve ec_gost_paramset_B512;
extern const vq_crypt_ec_curve ec_gost_paramset_C512_Edwards;

/* The record of a curve id, or null for any other id. */
const vq_crypt_ec_curve* ec_get_group(int curve_id);

/* Fills a working record for a curve; every other field is zeroed. */
void vq_crypt_ec_work_init(vq_crypt_ec_work* work, const vq_crypt_ec_curve* curve);
/* Zeroes a working record (secret intermediates). */
void vq_crypt_ec_work_wipe(vq_crypt_ec_work* work);

/* Field reductions of the curve records. */
void vq_crypt_ec_mod_reductionA(const uint64_t* in, uint64_t* out);       /* 2^256 - 617 */
void vq_crypt_ec_mod_reductionB(const uint64_t* in, uint64_t* out);       /* 2^255 + 3225 */
void vq_crypt_ec_mod_reductionF(const uint64_t* in, uint64_t* out);       /* 2^512 - 569 */
void vq_crypt_ec_mod_reductionG(const uint64_t* in, uint64_t* out);       /* 2^511 + 111 */
void vq_crypt_ec_mod_reductionDefault(const uint64_t* in, uint64_t* out); /* CryptoPro-C */

/* Points and byte strings (`size` little-endian bytes per coordinate). */
void vq_crypt_ec_init_affine_point(const vq_crypt_ec_curve* curve, vq_crypt_ec_affine* point,
                                   const uint8_t* x, const uint8_t* y);
void vq_crypt_ec_affine_to_bytes(const vq_crypt_ec_curve* curve, const vq_crypt_ec_affine* point,
                                 uint8_t* out);
int vq_crypt_ec_is_equal_points(const vq_crypt_ec_curve* curve, const vq_crypt_ec_affine* a,
                                const vq_crypt_ec_affine* b);

/* Conversions; `z` may be null for Z = 1. Conversion to affine fails (0) at infinity. */
void vq_crypt_ec_affine_to_jacobian(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* out,
                                    const vq_crypt_ec_affine* point, const uint64_t* z);
int ec_jacobian_to_affine(vq_crypt_ec_work* work, const vq_crypt_ec_jacobian* point,
                          vq_crypt_ec_affine* out);

/* P1 = P1 + P2. */
void ec_jacobian_add(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* p1, const vq_crypt_ec_jacobian* p2);
void vq_crypt_ec_jacobian_double_minus3(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* point);
void vq_crypt_ec_jacobian_double_default(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* point);

/* scalar x work->point[0] over `bits` bits, always `bits` iterations; 0 at infinity. */
int vq_crypt_ec_mult_mont_ladder(vq_crypt_ec_work* work, const uint64_t* scalar, unsigned bits,
                                 vq_crypt_ec_affine* out);
/* scalar x point, checked to be on the curve; 0 on failure. */
int vq_crypt_ec_compute_point(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point,
                              const uint64_t* scalar, unsigned bits, vq_crypt_ec_affine* out);
/* cofactor x (scalar x point), for a cofactor that is a power of 2 and a scalar below
 * 2^q_bits: the doublings after the multiplication send any part of small order of the
 * point to the neutral element. 0 at infinity or when the result is off the curve. */
int vq_crypt_ec_compute_point_cofactor(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point,
                                       const uint64_t* scalar, vq_crypt_ec_affine* out);
/* scalar x G for 0 < scalar < q, from a per-curve table of base-point multiples;
 * the result equals the ladder's. 0 on failure. */
int vq_crypt_ec_compute_base_point(vq_crypt_ec_work* work, const uint64_t* scalar,
                                   vq_crypt_ec_affine* out);
/* k1 G + k2 P, not constant-time (verification only); 0 at infinity. */
int vq_crypt_ec_shamir_trick(vq_crypt_ec_work* work, const uint64_t* k1, const vq_crypt_ec_affine* p,
                             const uint64_t* k2, vq_crypt_ec_affine* out);
/* Whether x(k1 G + k2 P) mod q equals r (< q): 1 or 0, and -1 when the point is at
 * infinity. The same test as on the affine result, without its inversion. */
int vq_crypt_ec_shamir_check_x(vq_crypt_ec_work* work, const uint64_t* k1, const vq_crypt_ec_affine* p,
                               const uint64_t* k2, const uint64_t* r);

/* x, y < p and on the curve. */
int vq_crypt_ec_check_point_on_curve(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point);
/* On the curve and neither G nor -G. */
int vq_crypt_ec_check_point(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point);

/* A scalar in [2, q - 1], uniform within 2^-64, from 8 (n + 1) random bytes reduced
 * modulo q; 0 when the callback fails or 32 draws give 0 or 1. */
int ec_get_random_mod_q(vq_crypt_rng_fn callback, vq_crypt_ec_work* work, uint64_t* out);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_EC_H */
