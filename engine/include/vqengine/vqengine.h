/* Exported interface of the token engine "vqengine".
 *
 * Start-up: vq_eng_load_engine, then ENGINE_init and ENGINE_set_default on
 * vq_eng_get0_engine(). Shutdown: the ENGINE_unregister_* calls, ENGINE_finish, then
 * vq_eng_unload_engine. Every function reports failure with 0 or null and leaves its
 * reason on the OpenSSL error queue. */
#ifndef VQENGINE_VQENGINE_H
#define VQENGINE_VQENGINE_H

#include <openssl/engine.h>

#include "vqpkcs11/cryptoki.h"

#if defined(__GNUC__)
#define VQ_ENG_EXPORT __attribute__((visibility("default")))
#else
#define VQ_ENG_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the engine and adds it to OpenSSL's engine list; 0 while one exists. */
VQ_ENG_EXPORT int vq_eng_load_engine(void);

/* Removes the engine from the list and drops the load reference. 1 only when that
 * destroyed the engine; 0 with "references_remained" while other references live. */
VQ_ENG_EXPORT int vq_eng_unload_engine(void);

/* The loaded engine or null; no reference is taken. */
VQ_ENG_EXPORT ENGINE* vq_eng_get0_engine(void);

/* A reference-counted wrapper over a caller's open PKCS#11 session. The handle is the
 * wrapper's own address. */
typedef struct vq_eng_p11_session_st* vq_eng_p11_session;

/* A caller's own lock for a wrapped session; the functions return nonzero on success.
 * Whatever `context` points to must outlive the wrapper. */
typedef struct vq_eng_p11_lock {
  void* context;
  int (*lock)(void* context);
  int (*unlock)(void* context);
} vq_eng_p11_lock;

/* Wraps an open session; the caller holds the one reference of the result. A nonzero
 * `close_session` closes the PKCS#11 session when the last reference goes. Without a
 * lock record the engine guards the session with a mutex of its own. Null when the
 * session cannot be queried or is not a serial session. */
VQ_ENG_EXPORT vq_eng_p11_session vq_eng_p11_session_wrap(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                                         int close_session, const vq_eng_p11_lock* lock);

/* Drops one reference; null is ignored. */
VQ_ENG_EXPORT void vq_eng_p11_session_free(vq_eng_p11_session session);

/* An OpenSSL key for a key pair on the token: the public half is read from the public key
 * object, private operations run on the token with the private key object (0: none).
 * RSA, EC and GOST R 34.10 keys; a GOST key needs the engine to be the default for the
 * GOST ASN.1 methods. The key takes its own session reference; the caller owns the result
 * (EVP_PKEY_free). The PKCS#11 session, its login and the objects must stay valid while
 * the key is used for private operations. */
VQ_ENG_EXPORT EVP_PKEY* vq_eng_p11_key_pair_wrap(vq_eng_p11_session session, CK_OBJECT_HANDLE private_key,
                                                 CK_OBJECT_HANDLE public_key);

/* Moves a digest context set up on one of the engine's GOST hash digests onto a token:
 * input hashed so far is dropped, and the digest is computed at final by every session
 * attached, which must all agree. The context takes its own session reference. 0 with
 * "wrong_context" for any other context. */
VQ_ENG_EXPORT int vq_eng_md_add1_p11_session(EVP_MD_CTX* ctx, vq_eng_p11_session session);

/* Makes the token random source the engine's RAND method (on nonzero) or removes it. */
VQ_ENG_EXPORT int vq_eng_rand_enable(ENGINE* e, int on);

/* Binds the random source to a token session; on success it takes over the caller's
 * reference. Until a session is set the random source fails with "session_not_set". */
VQ_ENG_EXPORT int vq_eng_rand_set0_p11_session(vq_eng_p11_session session);

#ifdef __cplusplus
}
#endif

#endif /* VQENGINE_VQENGINE_H */
