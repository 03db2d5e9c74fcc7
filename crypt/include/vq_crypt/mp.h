/* Fixed-length unsigned multi-precision arithmetic on arrays of 64-bit words, least
 * significant word first, with the word count passed beside them. Nothing here
 * allocates and nothing is constant-time. */
#ifndef VQ_CRYPT_MP_H
#define VQ_CRYPT_MP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* r = a + b mod 2^(64n); returns the carry out. r may be a or b. */
uint64_t vq_crypt_mp_add(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r);

/* The same on 32-bit words. */
uint32_t vq_crypt_mp32_add(size_t n, const uint32_t* a, const uint32_t* b, uint32_t* r);

/* r = a + w; returns the carry out (w itself when n is 0). */
uint64_t vq_crypt_mp_add_word(size_t n, const uint64_t* a, uint64_t w, uint64_t* r);

/* r = a - b mod 2^(64n); returns the borrow out. */
uint64_t vq_crypt_mp_sub(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r);

/* r = (a + b) mod m for a, b < m. */
void vq_crypt_mp_add_mod(size_t n, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t* r);

/* r = (a - b) mod m for a, b < m. */
void vq_crypt_mp_sub_mod(size_t n, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t* r);

/* r = a XOR b word by word; r may overlap a or b. */
void vq_crypt_mp_xor(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r);

int vq_crypt_mp_is_zero(size_t n, const uint64_t* a);
int vq_crypt_mp_is_one(size_t n, const uint64_t* a);

/* a >>= 1 in place; n <= 0 does nothing. */
void vq_crypt_mp_rshift1(long n, uint64_t* a);

/* Position of the highest set bit plus one; 0 for zero. */
size_t vq_crypt_mp_get_num_bits(size_t n, const uint64_t* a);

/* r (2n words, distinct from a and b) = a * b. */
void vq_crypt_mp_mul(size_t n, const uint64_t* a, const uint64_t* b, uint64_t* r);

/* r (2n words, distinct from a) = a * a. */
void vq_crypt_mp_sqr(size_t n, const uint64_t* a, uint64_t* r);

/* (*carry:*lo) = a * b + *carry. */
void vq_crypt_mp_muladd(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* carry);

/* out = a mod m. `work` holds at least a_words words and may be a itself (then a is
 * overwritten); a_words >= m_words; m must not be zero. `out` receives as many
 * words as m has significant words. */
void vq_crypt_mp_mod(uint64_t* work, const uint64_t* a, size_t a_words, const uint64_t* m, size_t m_words,
                     uint64_t* out);

/* out = a^-1 mod m for an odd modulus m. `work` holds 3n words. Returns 0, or
 * VQ_CRYPT_ERR_BAD_ARGUMENT (3) when m is even or a has no inverse (a is zero,
 * a multiple of m, or shares a factor with m); `out` is then undefined. */
int vq_crypt_mp_inv_mod(size_t n, const uint64_t* a, const uint64_t* m, uint64_t* work, uint64_t* out);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_MP_H */
