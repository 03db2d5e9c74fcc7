// The engine object: creation, initialisation, finish and destruction, the exported
// load/unload functions, and the shared primitives context.

#include "engine.h"

#include <atomic>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "crypto/params.h"
#include "util/mtx.h"
#include "util/object.h"
#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

// Built by register_rsa_meth and register_eckey_meth during engine_create. They are freed by
// free_key_methods at destroy or by create's undo labels.
RSA_METHOD* RSA_meth = nullptr;
EC_KEY_METHOD* eckey_meth = nullptr;

namespace {

const char k_engine_id[] = "vqengine";
const char k_engine_name[] = "Velkor engine";

// Magma MAC needs an OpenSSL that knows its NID.
constexpr unsigned long kMagmaMacVersion = 0x10101008UL;

// Set only after engine_create has finished every step, and cleared first thing in engine_destroy.
// A non-null value rejects a second creation. vq_eng_unload_engine checks it after ENGINE_free to
// see whether destroy ran, which happens only when the last reference goes.
ENGINE* g_engine = nullptr;
// Records whether the standalone part was created, so destroy undoes it only in that case.
unsigned char g_standalone = 0;

// The lazily made primitives context. The mutex comes from engine_init. Bit 0 of `ready` is set
// only after `ctx` is stored. engine_finish destroys the context before releasing the mutex.
struct {
  zq_eng_mtx mtx;
  std::atomic<unsigned char> ready;
  vq_crypt_ctx* ctx;
} g_crypt = {{nullptr, nullptr}, {0}, nullptr};

EVP_PKEY_METHOD* pmeth_GostR3410_2001 = nullptr;
EVP_PKEY_METHOD* pmeth_GostR3410_2012_256 = nullptr;
EVP_PKEY_METHOD* pmeth_GostR3410_2012_512 = nullptr;
EVP_PKEY_METHOD* pmeth_Gost28147_MAC = nullptr;
EVP_PKEY_METHOD* pmeth_Gost28147_MAC_12 = nullptr;
EVP_PKEY_METHOD* pmeth_Magma_MAC = nullptr;
EVP_PKEY_METHOD* pmeth_Kuznechik_MAC = nullptr;
EVP_PKEY_METHOD* pmeth_rsa = nullptr;
EVP_PKEY_METHOD* pmeth_ecdsa = nullptr;

EVP_PKEY_ASN1_METHOD* ameth_GostR3410_2001 = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_GostR3410_2012_256 = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_GostR3410_2012_512 = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_Gost28147_MAC = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_Gost28147_MAC_12 = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_Magma_MAC = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_Kuznechik_MAC = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_RSA = nullptr;
EVP_PKEY_ASN1_METHOD* ameth_ECDSA = nullptr;

// The selectors' NID list; Magma MAC last, so older OpenSSL reads one entry less. RSA (6)
// and EC (408) are served by NID but not listed: listed, they would make an engine set as
// default take every software RSA and EC key away from OpenSSL's own code, and with it,
// for one, the TLS padding of RSA key transport. Token keys name this engine themselves.
const int g_pkey_meth_nids[] = {811, 815, 979, 980, 976, 1017, 1192};
// Both selectors hand out the same NID list.
const int* const g_pkey_asn1_meth_nids = g_pkey_meth_nids;

// Registration order of the methods; finish frees them in reverse.
struct MethodSlot {
  int nid;
  // Passed to register_ameth as the method's PEM string and description.
  const char* pem_str;
  const char* info;
  // Point at the globals above. The register functions fill them and free_methods puts them back
  // to null.
  EVP_PKEY_ASN1_METHOD** ameth;
  EVP_PKEY_METHOD** pmeth;
};

// Unlike the NID list, this table holds RSA and EC, so methods exist for all nine slots.
// engine_init registers them in this order, ASN.1 methods first and pkey methods second.
const MethodSlot kMethods[] = {
    {811, "gost2001", "GOST R 34.10-2001", &ameth_GostR3410_2001, &pmeth_GostR3410_2001},
    {979, "gost2012_256", "GOST R 34.10-2012 with 256 bit modulus", &ameth_GostR3410_2012_256,
     &pmeth_GostR3410_2012_256},
    {980, "gost2012_512", "GOST R 34.10-2012 with 512 bit modulus", &ameth_GostR3410_2012_512,
     &pmeth_GostR3410_2012_512},
    {815, "gost-mac", "GOST 28147-89 MAC", &ameth_Gost28147_MAC, &pmeth_Gost28147_MAC},
    {976, "gost-mac-12", "GOST 28147-89 MAC with 2012 params", &ameth_Gost28147_MAC_12, &pmeth_Gost28147_MAC_12},
    {1192, "magma-mac", "GOST 34.13-2018 MAC with GOST 34.12-2018 Magma cipher", &ameth_Magma_MAC, &pmeth_Magma_MAC},
    {1017, "kuznyechik-mac", "GOST 34.13-2018 MAC with GOST 34.12-2018 Kuznechik cipher", &ameth_Kuznechik_MAC,
     &pmeth_Kuznechik_MAC},
    {6, "rsaEncryption", "Default RSA ameth", &ameth_RSA, &pmeth_rsa},
    {408, "id-ecPublicKey", "Default EC ameth", &ameth_ECDSA, &pmeth_ecdsa},
};
constexpr int kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// Every slot is admitted except Magma MAC (1192) on a runtime older than kMagmaMacVersion.
bool method_admitted(const MethodSlot& m) { return m.nid != 1192 || OpenSSL_version_num() >= kMagmaMacVersion; }

// A linear lookup. RSA (6) and EC (408) are found here even though the NID list leaves them out.
const MethodSlot* method_for(int nid) {
  for (const MethodSlot& m : kMethods)
    if (m.nid == nid) return &m;
  return nullptr;
}

// The number of list entries offered: 7, or 6 on older runtimes, where the trailing 1192 is cut
// off. This must agree with method_admitted and with 1192 staying last in the list.
int nid_count() { return OpenSSL_version_num() >= kMagmaMacVersion ? 7 : 6; }

// A null `out` asks for the list. Otherwise the result is 1 for any NID that has a slot, and
// `*out` is whatever that slot holds at the moment.
int pkey_meths(ENGINE*, EVP_PKEY_METHOD** out, const int** nids, int nid) {
  if (!out) {
    *nids = g_pkey_meth_nids;
    return nid_count();
  }
  const MethodSlot* m = method_for(nid);
  *out = m ? *m->pmeth : nullptr;
  return m != nullptr;
}

int pkey_asn1_meths(ENGINE*, EVP_PKEY_ASN1_METHOD** out, const int** nids, int nid) {
  if (!out) {
    *nids = g_pkey_asn1_meth_nids;
    return nid_count();
  }
  const MethodSlot* m = method_for(nid);
  *out = m ? *m->ameth : nullptr;
  return m != nullptr;
}

// Frees the pkey methods and then the ASN.1 methods of the first `made_p`/`made_a`
// registration slots, last first.
void free_methods(int made_a, int made_p) {
  for (int i = made_p - 1; i >= 0; --i) {
    // Slots never registered on this runtime are skipped.
    if (!method_admitted(kMethods[i])) continue;
    EVP_PKEY_meth_free(*kMethods[i].pmeth);
    *kMethods[i].pmeth = nullptr;
  }
  for (int i = made_a - 1; i >= 0; --i) {
    if (!method_admitted(kMethods[i])) continue;
    EVP_PKEY_asn1_free(*kMethods[i].ameth);
    *kMethods[i].ameth = nullptr;
  }
}

// Registers the ASN.1 methods of all admitted slots, then the pkey methods, then creates the
// mutex; each failure frees what was made. For example, if the pkey method of slot 3 fails,
// free_methods(9, 3) frees the pkey methods of slots 0 to 2 and every ASN.1 method.
int engine_init(ENGINE*) {
  int made_a = 0;
  for (; made_a < kMethodCount; ++made_a) {
    const MethodSlot& m = kMethods[made_a];
    if (method_admitted(m) && !register_ameth(m.nid, m.ameth, m.pem_str, m.info)) {
      free_methods(made_a, 0);
      return 0;
    }
  }
  int made_p = 0;
  for (; made_p < kMethodCount; ++made_p) {
    const MethodSlot& m = kMethods[made_p];
    if (method_admitted(m) && !register_pmeth(m.nid, m.pmeth, 0)) {
      free_methods(made_a, made_p);
      return 0;
    }
  }
  g_crypt.mtx = zq_eng_mtx_new();
  if (!g_crypt.mtx.instance) {
    free_methods(made_a, made_p);
    return 0;
  }
  // Cleared so the first zq_eng_get0_crypt after an init builds a fresh context.
  g_crypt.ready.store(0, std::memory_order_relaxed);
  return 1;
}

// Destroys the context before releasing the mutex that guards its creation, then frees the methods
// of every admitted slot.
int engine_finish(ENGINE*) {
  if (g_crypt.ctx) {
    vq_crypt_destroy(g_crypt.ctx);
    g_crypt.ctx = nullptr;
  }
  g_crypt.ready.store(0, std::memory_order_relaxed);
  zq_eng_release(&g_crypt.mtx);
  g_crypt.mtx = zq_eng_mtx_new_null();
  free_methods(kMethodCount, kMethodCount);
  return 1;
}

void free_key_methods() {
  RSA_meth_free(RSA_meth);
  RSA_meth = nullptr;
  EC_KEY_METHOD_free(eckey_meth);
  eckey_meth = nullptr;
}

void unload_error_strings() {
  ERR_unload_ZQENG_strings();
  ERR_unload_GOST_strings();
}

// Tears down in the reverse order of engine_create's steps. Each result is ANDed in, so later
// steps still run after an earlier one fails.
int engine_destroy(ENGINE* e) {
  g_engine = nullptr;
  int ok = zq_eng_rand_destroy(e);
  if (g_standalone) {
    ok &= zq_eng_standalone_destroy(e);
    g_standalone = 0;
  }
  ok &= zq_eng_digest_destroy(e);
  ok &= zq_eng_cipher_destroy(e);
  ok &= zq_eng_class_destroy();
  unload_error_strings();
  free_key_methods();
  return ok;
}

}  // namespace

void zq_eng_scrub(void* buf, size_t len) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) != 1) OPENSSL_cleanse(buf, len);
}

int zq_eng_remove_obj_names(const int* nids, int count, int type) {
  int ok = 1;
  for (int i = count - 1; i >= 0; --i) {
    const char* ln = OBJ_nid2ln(nids[i]);
    const char* sn = OBJ_nid2sn(nids[i]);
    if (ln) ok &= OBJ_NAME_remove(ln, type) ? 1 : 0;
    // A short name equal to the long one was already removed on the line above, so it is not
    // removed again.
    if (sn && (!ln || strcmp(sn, ln) != 0)) ok &= OBJ_NAME_remove(sn, type) ? 1 : 0;
  }
  return ok;
}

// The flag keeps ENGINE_register_all_* from registering this engine. An early return here has
// nothing to undo, because no strings are loaded yet. The destroy function is set last, so an
// ENGINE_free after a failed creation does not run engine_destroy over half-built state.
int engine_create(ENGINE* e, int standalone) {
  if (g_engine) {
    ZQENGerr(ZQENG_R_ENGINE_HAS_BEEN_ALREADY_CREATED);
    return 0;
  }
  if (!ENGINE_set_id(e, k_engine_id) || !ENGINE_set_name(e, k_engine_name) ||
      !ENGINE_set_flags(e, ENGINE_FLAGS_NO_REGISTER_ALL) || !ENGINE_set_pkey_meths(e, pkey_meths) ||
      !ENGINE_set_pkey_asn1_meths(e, pkey_asn1_meths) || !ENGINE_set_init_function(e, engine_init) ||
      !ENGINE_set_finish_function(e, engine_finish))
    return 0;

  ERR_load_GOST_strings();
  ERR_load_ZQENG_strings();
  // Only the low byte counts: 0x100, for example, gives 0 and skips the standalone part.
  const unsigned char with_standalone = static_cast<unsigned char>(standalone & 0xff);

  // Each label undoes the steps before the one that failed; a failing step has already
  // cleaned up after itself.
  if (!zq_eng_class_create()) goto undo_strings;
  if (!register_rsa_meth(&RSA_meth)) goto undo_class;
  if (!register_eckey_meth(&eckey_meth)) goto undo_rsa;
  if (!zq_eng_cipher_create(e)) goto undo_eckey;
  if (!zq_eng_digest_create(e)) goto undo_ciphers;
  if (with_standalone && !zq_eng_standalone_create(e)) goto undo_digests;
  if (!zq_eng_rand_create()) goto undo_standalone;
  if (!ENGINE_set_destroy_function(e, engine_destroy)) goto undo_rand;

  g_engine = e;
  g_standalone = with_standalone;
  return 1;

undo_rand:
  zq_eng_rand_destroy(e);
undo_standalone:
  if (with_standalone) zq_eng_standalone_destroy(e);
undo_digests:
  zq_eng_digest_destroy(e);
undo_ciphers:
  zq_eng_cipher_destroy(e);
undo_eckey:
  EC_KEY_METHOD_free(eckey_meth);
  eckey_meth = nullptr;
undo_rsa:
  RSA_meth_free(RSA_meth);
  RSA_meth = nullptr;
undo_class:
  zq_eng_class_destroy();
undo_strings:
  unload_error_strings();
  return 0;
}

// A double-checked start. The acquire load pairs with the exchange below, so a reader that sees
// bit 0 also sees `ctx`. Under the lock a relaxed recheck is enough. If creation fails, a reason
// is queued and the null `ctx` is returned. A missing mutex, as on an engine not initialised,
// counts as a failed lock.
vq_crypt_ctx* zq_eng_get0_crypt() {
  if (g_crypt.ready.load(std::memory_order_acquire) & 1) return g_crypt.ctx;
  if (!g_crypt.mtx.instance || !g_crypt.mtx.vtable->lock(&g_crypt.mtx)) {
    ZQENGerr(ZQENG_R_MUTEX_LOCK_FAILED);
    return nullptr;
  }
  if (!(g_crypt.ready.load(std::memory_order_relaxed) & 1)) {
    const vq_crypt_callbacks callbacks = {crypt_rng, nullptr, crypt_malloc, crypt_free};
    vq_crypt_ctx* ctx = nullptr;
    const int rc = vq_crypt_create(&callbacks, &ctx);
    if (rc != VQ_CRYPT_OK) {
      ZQENGerr(zq_eng_convert_crypt_err(rc));
    } else {
      g_crypt.ctx = ctx;
      g_crypt.ready.exchange(1, std::memory_order_acq_rel);
    }
  }
  // Read while still locked, so the value returned is the one this call saw.
  vq_crypt_ctx* ctx = g_crypt.ctx;
  if (!g_crypt.mtx.vtable->unlock(&g_crypt.mtx)) {
    ZQENGerr(ZQENG_R_MUTEX_UNLOCK_FAILED);
    return nullptr;
  }
  return ctx;
}

// Returns 0 on success and 1 on failure. RAND_bytes takes an int length, so large requests are
// split: INT_MAX + 10 bytes take two calls, the second for 10 bytes. A zero length returns 0
// without calling it.
int crypt_rng(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(out, chunk) != 1) return 1;
    out += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return 0;
}

// Goes through CRYPTO_malloc, so OpenSSL's memory hooks also see the primitives' allocations.
void* crypt_malloc(size_t size) { return CRYPTO_malloc(size, OPENSSL_FILE, OPENSSL_LINE); }

void crypt_free(void* ptr) { CRYPTO_free(ptr, OPENSSL_FILE, OPENSSL_LINE); }

extern "C" {

// The reference from ENGINE_new is kept on success, and vq_eng_unload_engine gives it back. On
// failure ENGINE_free releases the engine.
int vq_eng_load_engine(void) {
  ENGINE* e = ENGINE_new();
  if (!e) return 0;
  if (!engine_create(e, 0) || !ENGINE_add(e)) {
    ENGINE_free(e);
    return 0;
  }
  return 1;
}

// Takes the engine off OpenSSL's list, then drops the load reference. If that was the last
// reference, engine_destroy has cleared g_engine.
int vq_eng_unload_engine(void) {
  ENGINE* e = g_engine;
  if (!e) {
    ZQENGerr(ZQENG_R_ENGINE_HAS_NOT_BEEN_INITIALIZED);
    return 0;
  }
  if (!ENGINE_remove(e)) return 0;
  if (!ENGINE_free(e)) return 0;
  if (g_engine) {
    ZQENGerr(ZQENG_R_REFERENCES_REMAINED);
    return 0;
  }
  return 1;
}

// Null until engine_create succeeds, and again once engine_destroy has run.
ENGINE* vq_eng_get0_engine(void) { return g_engine; }

}  // extern "C"
