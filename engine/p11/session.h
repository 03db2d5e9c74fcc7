// zq_eng_p11_sess: a reference-counted, lockable PKCS#11 session that engine objects
// share. Its instance address is the exported vq_eng_p11_session handle.
//
// Users take a reference (up_ref) while they keep the session, wrap every call sequence
// that must not interleave with another thread's in lock/unlock, and drop the reference
// with free. The call entries take no lock themselves; a failing Cryptoki call queues
// the reason of its return value and gives 0.
#pragma once

#include <cstdint>

#include "util/mtx.h"
#include "util/object.h"
#include "vqengine/vqengine.h"

// The shared record behind every zq_eng_p11_sess handle and behind the exported
// vq_eng_p11_session.
struct zq_eng_p11_sess_inst {
  // Starts at 1 for the creator. up_ref adds one; free subtracts one and tears the record down at
  // zero.
  int32_t refs;  // changed only atomically
  CK_FUNCTION_LIST_PTR functions;
  CK_SESSION_HANDLE session;
  // Only one member is live: mtx when own_lock is 1, and the caller's record when own_lock is 0.
  union {
    zq_eng_mtx mtx;
    vq_eng_p11_lock record;
  } lock;
  // Nonzero means the last free calls C_CloseSession; when it is zero, the session outlives the
  // record.
  unsigned char close_session;
  unsigned char own_lock;
};

struct zq_eng_p11_sess_vtable;
using zq_eng_p11_sess = zq_eng_handle<zq_eng_p11_sess_vtable, zq_eng_p11_sess_inst>;

// One call entry per session function of the Cryptoki function list: the Cryptoki
// arguments after the session handle, 1 on CKR_OK and 0 otherwise.
template <auto Member>
struct zq_eng_p11_entry;

// Matches a pointer to a function-list member whose first parameter is a session handle, and A
// captures the parameters after it. The primary template is only declared, so listing a Cryptoki
// function of any other shape fails to compile.
template <class... A, CK_RV (*CK_FUNCTION_LIST::*Member)(CK_SESSION_HANDLE, A...)>
struct zq_eng_p11_entry<Member> {
  // type is the signature of the vtable slot that call fills: the wrapped session in place of the
  // handle, followed by A.
  static int call(zq_eng_p11_sess* self, A... args);
  using type = int (*)(zq_eng_p11_sess*, A...);
};

// Each X(name, fn) pair names a vtable slot and the Cryptoki member it calls. This list both
// declares the slots here and fills them in session.cpp, so one added line exposes one more
// function.
#define ZQ_ENG_P11_ENTRIES(X)                                 \
  X(get_session_info, C_GetSessionInfo)                       \
  X(get_operation_state, C_GetOperationState)                 \
  X(set_operation_state, C_SetOperationState)                 \
  X(login, C_Login)                                           \
  X(logout, C_Logout)                                         \
  X(create_object, C_CreateObject)                            \
  X(copy_object, C_CopyObject)                                \
  X(destroy_object, C_DestroyObject)                          \
  X(get_object_size, C_GetObjectSize)                         \
  X(get_attribute_value, C_GetAttributeValue)                 \
  X(set_attribute_value, C_SetAttributeValue)                 \
  X(find_objects_init, C_FindObjectsInit)                     \
  X(find_objects, C_FindObjects)                              \
  X(find_objects_final, C_FindObjectsFinal)                   \
  X(encrypt_init, C_EncryptInit)                              \
  X(encrypt, C_Encrypt)                                       \
  X(encrypt_update, C_EncryptUpdate)                          \
  X(encrypt_final, C_EncryptFinal)                            \
  X(decrypt_init, C_DecryptInit)                              \
  X(decrypt, C_Decrypt)                                       \
  X(decrypt_update, C_DecryptUpdate)                          \
  X(decrypt_final, C_DecryptFinal)                            \
  X(digest_init, C_DigestInit)                                \
  X(digest, C_Digest)                                         \
  X(digest_update, C_DigestUpdate)                            \
  X(digest_key, C_DigestKey)                                  \
  X(digest_final, C_DigestFinal)                              \
  X(sign_init, C_SignInit)                                    \
  X(sign, C_Sign)                                             \
  X(sign_update, C_SignUpdate)                                \
  X(sign_final, C_SignFinal)                                  \
  X(sign_recover_init, C_SignRecoverInit)                     \
  X(sign_recover, C_SignRecover)                              \
  X(verify_init, C_VerifyInit)                                \
  X(verify, C_Verify)                                         \
  X(verify_update, C_VerifyUpdate)                            \
  X(verify_final, C_VerifyFinal)                              \
  X(verify_recover_init, C_VerifyRecoverInit)                 \
  X(verify_recover, C_VerifyRecover)                          \
  X(digest_encrypt_update, C_DigestEncryptUpdate)             \
  X(decrypt_digest_update, C_DecryptDigestUpdate)             \
  X(sign_encrypt_update, C_SignEncryptUpdate)                 \
  X(decrypt_verify_update, C_DecryptVerifyUpdate)             \
  X(generate_key, C_GenerateKey)                              \
  X(generate_key_pair, C_GenerateKeyPair)                     \
  X(wrap_key, C_WrapKey)                                      \
  X(unwrap_key, C_UnwrapKey)                                  \
  X(derive_key, C_DeriveKey)                                  \
  X(seed_random, C_SeedRandom)                                \
  X(generate_random, C_GenerateRandom)                        \
  X(get_function_status, C_GetFunctionStatus)                 \
  X(cancel_function, C_CancelFunction)

// free, up_ref, lock and unlock manage the record. The generated slots follow in list order, and
// none of them locks by itself.
struct zq_eng_p11_sess_vtable {
  void (*free)(zq_eng_p11_sess* self);
  int (*up_ref)(zq_eng_p11_sess* self);
  int (*lock)(zq_eng_p11_sess* self);
  int (*unlock)(zq_eng_p11_sess* self);
// Each slot's type comes from its entry, so a mismatch with the Cryptoki prototype shows up at
// compile time.
#define ZQ_ENG_P11_SLOT(name, fn) zq_eng_p11_entry<&CK_FUNCTION_LIST::fn>::type name;
  ZQ_ENG_P11_ENTRIES(ZQ_ENG_P11_SLOT)
#undef ZQ_ENG_P11_SLOT
};

// Shared table, filled once; callers treat null as failure.
const zq_eng_p11_sess_vtable* zq_eng_p11_sess_vtable_get();
void zq_eng_p11_sess_vtable_init(zq_eng_p11_sess_vtable* vtable);
zq_eng_p11_sess zq_eng_p11_sess_new_null();
// Takes the session handle but no reference to the function list. close_session decides whether
// the last free closes the session, and a null lock asks for an engine-owned mutex.
zq_eng_p11_sess zq_eng_p11_sess_new(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, int close_session,
                                    const vq_eng_p11_lock* lock);

// Neither conversion changes the reference count.
zq_eng_p11_sess zq_eng_p11_sess_from_session(vq_eng_p11_session session);
vq_eng_p11_session zq_eng_p11_session_from_sess(zq_eng_p11_sess sess);
