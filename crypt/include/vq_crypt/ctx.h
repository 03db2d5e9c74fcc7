/* Library context of the GOST primitives: caller callbacks, return codes and the
 * Kuznyechik CTR_DRBG that supplies mask material to every keyed object. */
#ifndef VQ_CRYPT_CTX_H
#define VQ_CRYPT_CTX_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes: the whole vocabulary of the library. */
#define VQ_CRYPT_OK 0
#define VQ_CRYPT_ERR_NOT_INITIALIZED 1
#define VQ_CRYPT_ERR_ALREADY_INITIALIZED 2
#define VQ_CRYPT_ERR_BAD_ARGUMENT 3
#define VQ_CRYPT_ERR_RNG 4
#define VQ_CRYPT_ERR_BAD_ALG 5
#define VQ_CRYPT_ERR_NO_MEMORY 6
#define VQ_CRYPT_ERR_INVALID_LENGTH 7
#define VQ_CRYPT_ERR_FATAL 8
#define VQ_CRYPT_ERR_UNSUPPORTED_ALG 9
#define VQ_CRYPT_ERR_INVALID_KEY 10
#define VQ_CRYPT_ERR_INVALID_SIGNATURE 11
#define VQ_CRYPT_ERR_INVALID_PARAMSET 12
#define VQ_CRYPT_ERR_NOT_PADDED 13
#define VQ_CRYPT_ERR_UNSUPPORTED_MODE 14
#define VQ_CRYPT_ERR_OVERLAPPED_DATA 15
#define VQ_CRYPT_ERR_RNG_NOT_INITIALIZED 16
#define VQ_CRYPT_ERR_INTERNAL 17

/* Random callback: returns 0 when `length` random bytes were written. */
typedef int (*vq_crypt_rng_fn)(void* buffer, size_t length);
typedef void* (*vq_crypt_malloc_fn)(size_t size);
typedef void (*vq_crypt_free_fn)(void* pointer);

typedef struct vq_crypt_callbacks {
  vq_crypt_rng_fn rng;  /* DRBG entropy and signature nonces; may be null */
  vq_crypt_rng_fn rng2; /* private-key generation; null: rng serves */
  vq_crypt_malloc_fn malloc;
  vq_crypt_free_fn free;
} vq_crypt_callbacks;

/* Size of an expanded Kuznyechik key (see block.h). */
#define VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE 592

typedef struct vq_crypt_ctr_drbg {
  uint8_t key[32];
  uint8_t v[16]; /* big-endian counter block */
  uint64_t reseed_counter;
  uint8_t schedule[VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE]; /* expansion of key */
  pthread_mutex_t mutex;
} vq_crypt_ctr_drbg;

typedef struct vq_crypt_ctx {
  vq_crypt_rng_fn rng;
  vq_crypt_rng_fn rng2;
  vq_crypt_malloc_fn malloc;
  vq_crypt_free_fn free;
  vq_crypt_ctr_drbg drbg; /* set up only when rng is not null */
  uint8_t clmul;          /* 1 when the processor has carry-less multiplication */
} vq_crypt_ctx;

/* Creates a context. Both allocation callbacks null selects the system allocator;
 * rng2 without rng, or only one of malloc/free, is refused with 3. */
int vq_crypt_create(const vq_crypt_callbacks* callbacks, vq_crypt_ctx** out);

/* Wipes and releases a context; null is ignored. */
void vq_crypt_destroy(vq_crypt_ctx* ctx);

/* Fills `out` with `length` DRBG bytes. 16 on a context without rng. */
int vq_crypt_ctr_drbg_get_random(vq_crypt_ctx* ctx, uint8_t* out, size_t length);

/* 1 when the processor offers carry-less multiplication, else 0. */
int vq_crypt_clmul_is_supported(void);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_CTX_H */
