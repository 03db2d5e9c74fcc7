// The token random source: an OpenSSL RAND_METHOD that draws from a token session.

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "engine.h"
#include "p11/object.h"
#include "p11/session.h"
#include "util/mtx.h"
#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace {

struct {
  zq_eng_mtx mtx;
  zq_eng_p11_gost_dealer dealer;  // no instance until a session is set
} g_rand = {{nullptr, nullptr}, {nullptr, nullptr}};

int rand_bytes(unsigned char* buf, int num) {
  if (!g_rand.mtx.instance || !g_rand.mtx.vtable->lock(&g_rand.mtx)) return 0;
  int ok = 0;
  if (!g_rand.dealer.instance) {
    ZQENGerr(ZQENG_R_SESSION_NOT_SET);
  } else if (num >= 0) {
    ok = g_rand.dealer.vtable->generate_random(&g_rand.dealer, buf, static_cast<size_t>(num));
  }
  return g_rand.mtx.vtable->unlock(&g_rand.mtx) && ok;
}

RAND_METHOD rand_meth = {nullptr, rand_bytes, nullptr, nullptr, nullptr, nullptr};

}  // namespace

int zq_eng_rand_create() {
  g_rand.mtx = zq_eng_mtx_new();
  if (!g_rand.mtx.instance) return 0;
  g_rand.dealer = zq_eng_p11_gost_dealer_new_null();
  return 1;
}

int zq_eng_rand_destroy(ENGINE*) {
  zq_eng_release(&g_rand.dealer);
  g_rand.dealer = zq_eng_p11_gost_dealer_new_null();
  zq_eng_release(&g_rand.mtx);
  g_rand.mtx = zq_eng_mtx_new_null();
  return 1;
}

extern "C" {

int vq_eng_rand_enable(ENGINE* e, int on) {
  return ENGINE_set_RAND(e, on ? &rand_meth : nullptr);
}

int vq_eng_rand_set0_p11_session(vq_eng_p11_session session) {
  if (!g_rand.mtx.instance || !g_rand.mtx.vtable->lock(&g_rand.mtx)) return 0;
  zq_eng_p11_sess sess = zq_eng_p11_sess_from_session(session);
  zq_eng_p11_gost_dealer dealer = zq_eng_p11_gost_dealer_new(sess);
  if (!dealer.instance) {
    g_rand.mtx.vtable->unlock(&g_rand.mtx);
    return 0;
  }
  // The dealer holds its own reference now; the caller's reference is ours to drop.
  sess.vtable->free(&sess);
  zq_eng_release(&g_rand.dealer);
  g_rand.dealer = dealer;
  return g_rand.mtx.vtable->unlock(&g_rand.mtx);
}

}  // extern "C"
