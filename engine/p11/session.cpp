/*
 * Wraps one Cryptoki session in a shared, reference-counted record that holds the function list,
 * the session handle and either a mutex the engine owns or a lock record the caller supplied. The
 * vtable pairs four life-cycle and lock functions with one generated entry for each function in
 * ZQ_ENG_P11_ENTRIES. Construction checks the session through its own get_session_info entry
 * before it sets up a lock. The last free closes the session if that was asked for and releases an
 * owned mutex. The exported wrap and free functions convert between the instance address and the
 * public handle.
 */
#include "p11/session.h"

#include <openssl/crypto.h>

#include "crypto/params.h"
#include "vqengine/errors.h"

// The session handle is passed first and the remaining Cryptoki arguments follow it unchanged; A
// is deduced from the member's type. Any result other than CKR_OK is turned into an engine reason,
// queued, and reported as 0.
template <class... A, CK_RV (*CK_FUNCTION_LIST::*Member)(CK_SESSION_HANDLE, A...)>
int zq_eng_p11_entry<Member>::call(zq_eng_p11_sess* self, A... args) {
  zq_eng_p11_sess_inst* s = self->instance;
  const CK_RV rv = (s->functions->*Member)(s->session, args...);
  if (rv == CKR_OK) return 1;
  ZQENGerr(zq_eng_convert_p11_err(rv));
  return 0;
}

namespace {

// Each handle holds one reference. Clearing the handle's instance first turns a second free
// through the same handle into a no-op.
void sess_free(zq_eng_p11_sess* self) {
  zq_eng_p11_sess_inst* s = self->instance;
  if (!s) return;
  self->instance = nullptr;
  // Only the call that brings the count to zero goes on to tear the record down. Acquire-release
  // ordering makes every earlier write through other references visible to that call.
  if (__atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  // own_lock says which union member is live, so only a mutex the engine created is released.
  if (s->close_session) s->functions->C_CloseSession(s->session);
  if (s->own_lock) zq_eng_release(&s->lock.mtx);
  OPENSSL_free(s);
}

int sess_up_ref(zq_eng_p11_sess* self) {
  // The handle must hold a live instance, because it is dereferenced without a check.
  __atomic_add_fetch(&self->instance->refs, 1, __ATOMIC_RELAXED);
  return 1;
}

int sess_lock(zq_eng_p11_sess* self) {
  zq_eng_p11_sess_inst* s = self->instance;
  // A caller's lock record gets its own context back. Either way, any nonzero result counts as
  // success and is reported as 1.
  const int ok = s->own_lock ? s->lock.mtx.vtable->lock(&s->lock.mtx) : s->lock.record.lock(s->lock.record.context);
  if (!ok) ZQENGerr(ZQENG_R_MUTEX_LOCK_FAILED);
  return ok ? 1 : 0;
}

int sess_unlock(zq_eng_p11_sess* self) {
  zq_eng_p11_sess_inst* s = self->instance;
  const int ok =
      s->own_lock ? s->lock.mtx.vtable->unlock(&s->lock.mtx) : s->lock.record.unlock(s->lock.record.context);
  if (!ok) ZQENGerr(ZQENG_R_MUTEX_UNLOCK_FAILED);
  return ok ? 1 : 0;
}

}  // namespace

// One static table shared by every session, filled through zq_eng_vtable_fill with the atomic
// flag. Callers treat a null result as failure.
const zq_eng_p11_sess_vtable* zq_eng_p11_sess_vtable_get() {
  static zq_eng_p11_sess_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_p11_sess_vtable_init);
}

void zq_eng_p11_sess_vtable_init(zq_eng_p11_sess_vtable* vtable) {
  vtable->free = sess_free;
  vtable->up_ref = sess_up_ref;
  vtable->lock = sess_lock;
  vtable->unlock = sess_unlock;
// Each slot gets the entry instantiated for its Cryptoki member. The slot list in session.h and
// these assignments come from the same X-macro, so they always match.
#define ZQ_ENG_P11_SET(name, fn) vtable->name = zq_eng_p11_entry<&CK_FUNCTION_LIST::fn>::call;
  ZQ_ENG_P11_ENTRIES(ZQ_ENG_P11_SET)
#undef ZQ_ENG_P11_SET
}

// A handle with a vtable but no instance; free on it returns at once.
zq_eng_p11_sess zq_eng_p11_sess_new_null() { return {zq_eng_p11_sess_vtable_get(), nullptr}; }

zq_eng_p11_sess zq_eng_p11_sess_new(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, int close_session,
                                    const vq_eng_p11_lock* lock) {
  const zq_eng_p11_sess_vtable* vtable = zq_eng_p11_sess_vtable_get();
  if (!vtable || !functions) return {nullptr, nullptr};
  auto* s = static_cast<zq_eng_p11_sess_inst*>(OPENSSL_zalloc(sizeof(zq_eng_p11_sess_inst)));
  if (!s) return {nullptr, nullptr};
  s->refs = 1;
  s->functions = functions;
  s->session = session;
  s->close_session = close_session ? 1 : 0;
  // A lock record given by the caller selects the record member of the union; no record selects an
  // engine-owned mutex.
  s->own_lock = lock ? 0 : 1;
  zq_eng_p11_sess sess = {vtable, s};

  // Until the lock exists, a failure releases only the record: a session we could not
  // wrap stays the caller's, whatever the close flag says.
  CK_SESSION_INFO info{};
  // Sessions without CKF_SERIAL_SESSION are refused, as are handles the library rejects. The
  // failing entry has already queued its reason.
  if (!vtable->get_session_info(&sess, &info) || !(info.flags & CKF_SERIAL_SESSION)) {
    OPENSSL_free(s);
    return {nullptr, nullptr};
  }
  // The lock is created only after the check passes, so the early failure path never has a mutex
  // to release.
  if (lock) {
    s->lock.record = *lock;
  } else {
    s->lock.mtx = zq_eng_mtx_new();
    if (!s->lock.mtx.instance) {
      OPENSSL_free(s);
      return {nullptr, nullptr};
    }
  }
  return sess;
}

// Takes no reference; the resulting handle borrows the instance that the exported handle owns.
zq_eng_p11_sess zq_eng_p11_sess_from_session(vq_eng_p11_session session) {
  return {zq_eng_p11_sess_vtable_get(), reinterpret_cast<zq_eng_p11_sess_inst*>(session)};
}

vq_eng_p11_session zq_eng_p11_session_from_sess(zq_eng_p11_sess sess) {
  return reinterpret_cast<vq_eng_p11_session>(sess.instance);
}

extern "C" {

vq_eng_p11_session vq_eng_p11_session_wrap(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                           int close_session, const vq_eng_p11_lock* lock) {
  // A failed construction has a null instance, so the caller gets a null session handle.
  return zq_eng_p11_session_from_sess(zq_eng_p11_sess_new(functions, session, close_session, lock));
}

void vq_eng_p11_session_free(vq_eng_p11_session session) {
  if (!session) return;
  zq_eng_p11_sess sess = zq_eng_p11_sess_from_session(session);
  // Drops the reference owned by the exported handle; the session is closed only if that was the
  // last one.
  if (sess.vtable) sess.vtable->free(&sess);
}

}  // extern "C"
