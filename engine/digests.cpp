// The engine's EVP_MDs: the three GOST hash digests, which run on a digester kept as each
// context's digest data, and the MAC digests; their registration with OpenSSL, the digest
// selector, and vq_eng_md_add1_p11_session, which moves a hash context onto tokens.

#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "engine.h"
#include "hard/key.h"
#include "mac_digests.h"
#include "p11/session.h"
#include "soft/key.h"
#include "util/digester.h"
#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace {

// One row per digest the engine may offer. `min_version` is compared with the running library's
// OpenSSL_version_num(), and a row newer than that library is left out. `size` and `block_size` go
// into the method that `make` builds. `nid` is both that method's type and the key engine_digests
// looks up.
struct DigestRow {
  uint64_t min_version;
  int nid;
  int size;
  int block_size;
  EVP_MD* (*make)(const DigestRow& row);
};

// Declared ahead because the registry below names them as its builders before their bodies appear.
EVP_MD* digest_new(const DigestRow& row);
EVP_MD* digest12_new(const DigestRow& row);
EVP_MD* mac_new(const DigestRow& row);

// Admitted rows keep this order in g_digest_nids and g_digest_ptrs, so their names are removed in
// the reverse of this order. Rows 809, 982 and 983 get digester-backed methods. The other four
// rows get the MAC methods chosen in mac_new.
const DigestRow k_digest_registry[] = {
    {0x10000001, 809, 32, 32, digest_new},   {0x10100001, 982, 32, 64, digest12_new},
    {0x10100001, 983, 64, 64, digest12_new}, {0x10000001, 815, 4, 8, mac_new},
    {0x10100001, 976, 4, 8, mac_new},        {0x10100001, 1017, 16, 16, mac_new},
    {0x10101008, 1192, 8, 8, mac_new},
};

// Holds the number of finished methods only after every one has been added to OpenSSL. fail() and
// zq_eng_digest_destroy put it back to 0, so engine_digests offers nothing while the arrays are
// incomplete.
int g_digest_count = 0;
// Parallel arrays with one entry per admitted row, where the same index means the same digest.
// zq_eng_digest_create allocates them and free_digests releases them and nulls both pointers.
int* g_digest_nids = nullptr;
EVP_MD** g_digest_ptrs = nullptr;

// These are the NIDs whose methods come from digest_new, so their context data is a
// zq_eng_digester. vq_eng_md_add1_p11_session relies on this check.
bool is_hash_nid(int nid) {
  return nid == 809 || nid == 982 || nid == 983;
}

// Reads the handle that OpenSSL stores in the context's md data. A context made without data
// yields null and queues WRONG_CONTEXT.
zq_eng_digester* digester_of(EVP_MD_CTX* ctx) {
  auto* d = static_cast<zq_eng_digester*>(EVP_MD_CTX_get0_md_data(ctx));
  if (!d) ZQENGerr(ZQENG_R_WRONG_CONTEXT);
  return d;
}

// Frees the instance through its own vtable when there is one. The slot is then reset to
// zq_eng_digester_new_null(), so it never keeps pointing at freed state.
void drop(zq_eng_digester* d) {
  if (d->instance) d->vtable->free(d);
  *d = zq_eng_digester_new_null();
}

// Each init drops whatever digester the slot held, including a token one attached by
// vq_eng_md_add1_p11_session. It then starts a software digester for the context's md type. If
// that fails, the slot keeps the reset handle, and update and final fail while it has no instance.
int digest_init(EVP_MD_CTX* ctx) {
  zq_eng_digester* d = digester_of(ctx);
  if (!d) return 0;
  drop(d);
  const zq_eng_digester fresh = zq_eng_soft_digester_new(EVP_MD_get_type(EVP_MD_CTX_get0_md(ctx)));
  if (!fresh.instance) return 0;
  *d = fresh;
  return 1;
}

// Succeeds only when the digester's own update returns nonzero.
int digest_update(EVP_MD_CTX* ctx, const void* data, size_t len) {
  zq_eng_digester* d = digester_of(ctx);
  if (!d) return 0;
  if (!d->instance) return 0;
  return d->vtable->update(d, data, len) != 0;
}

// The output length is the method's result size: 32 bytes for 982 and 64 for 983, so `out` must
// hold that many.
int digest_final(EVP_MD_CTX* ctx, unsigned char* out) {
  zq_eng_digester* d = digester_of(ctx);
  if (!d) return 0;
  if (!d->instance) return 0;
  return d->vtable->final(d, out, static_cast<size_t>(EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx)))) != 0;
}

// A source without md data counts as a successful copy with nothing to do. Otherwise the
// destination gets its own clone from the source's vtable, so each context owns a separate
// digester and each cleanup frees only its own.
int digest_copy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  auto* src = static_cast<zq_eng_digester*>(EVP_MD_CTX_get0_md_data(from));
  if (!src) return 1;
  zq_eng_digester* dst = digester_of(to);
  if (!dst) return 0;
  // The destination holds a byte copy of the source's handle: forget it before anything
  // can fail, or the destination's cleanup would free the source's digester.
  *dst = zq_eng_digester_new_null();
  // An empty source leaves the destination with the reset handle and still succeeds.
  if (!src->instance) return 1;
  *dst = src->vtable->clone(src);
  return dst->instance != nullptr;
}

// libssl makes contexts without data (EVP_MD_CTX_FLAG_NO_INIT) and frees them unused:
// there is nothing to release then, and a queued error would fail its next call.
int digest_cleanup(EVP_MD_CTX* ctx) {
  auto* d = static_cast<zq_eng_digester*>(EVP_MD_CTX_get0_md_data(ctx));
  if (d) drop(d);
  return 1;
}

// Answers only EVP_MD_CTRL_MICALG, by storing in `*ptr` an OPENSSL_malloc copy of `name` that the
// caller then owns. Any other ctrl returns -1.
int micalg(int type, void* ptr, const char* name) {
  if (type != EVP_MD_CTRL_MICALG) {
    ZQENGerr(ZQENG_R_UNKNOWN_CTRL_COMMAND);
    return -1;
  }
  const size_t len = strlen(name) + 1;
  auto* text = static_cast<char*>(OPENSSL_malloc(len));
  *static_cast<char**>(ptr) = text;
  if (!text) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  memcpy(text, name, len);
  return 1;
}

int digest12_256_ctrl(EVP_MD_CTX*, int type, int, void* ptr) {
  return micalg(type, ptr, "gostr3411-2012-256");
}
int digest12_512_ctrl(EVP_MD_CTX*, int type, int, void* ptr) {
  return micalg(type, ptr, "gostr3411-2012-512");
}

// Builds the method shared by the three hash rows. The app data size makes OpenSSL keep room for
// one zq_eng_digester in every context, which digester_of reads. If any setter fails, the
// half-built method is freed and null is returned.
EVP_MD* digest_new(const DigestRow& row) {
  EVP_MD* md = EVP_MD_meth_new(row.nid, 0);
  if (!md) return nullptr;
  if (!EVP_MD_meth_set_result_size(md, row.size) || !EVP_MD_meth_set_input_blocksize(md, row.block_size) ||
      !EVP_MD_meth_set_app_datasize(md, sizeof(zq_eng_digester)) || !EVP_MD_meth_set_init(md, digest_init) ||
      !EVP_MD_meth_set_update(md, digest_update) || !EVP_MD_meth_set_final(md, digest_final) ||
      !EVP_MD_meth_set_copy(md, digest_copy) || !EVP_MD_meth_set_cleanup(md, digest_cleanup)) {
    EVP_MD_meth_free(md);
    return nullptr;
  }
  return md;
}

// Adds the micalg ctrl on top of digest_new: the 512 name for 983 and the 256 name for 982. It
// also adds EVP_MD_FLAG_DIGALGID_ABSENT, which leaves the parameters out of the digest's
// AlgorithmIdentifier.
EVP_MD* digest12_new(const DigestRow& row) {
  EVP_MD* md = digest_new(row);
  if (!md) return nullptr;
  if (!EVP_MD_meth_set_ctrl(md, row.nid == 983 ? digest12_512_ctrl : digest12_256_ctrl) ||
      !EVP_MD_meth_set_flags(md, EVP_MD_FLAG_DIGALGID_ABSENT)) {
    EVP_MD_meth_free(md);
    return nullptr;
  }
  return md;
}

// The row's size and block size are not used here; the MAC builders set their own. An unlisted NID
// returns null, which makes zq_eng_digest_create fail.
EVP_MD* mac_new(const DigestRow& row) {
  switch (row.nid) {
    case 815:
      return zq_eng_gost28147_paramset_a_mac_new();
    case 976:
      return zq_eng_gost28147_paramset_z_mac_new();
    case 1017:
      return zq_eng_kuznechik_omac_new();
    case 1192:
      return zq_eng_magma_omac_new();
    default:
      return nullptr;
  }
}

bool admitted(const DigestRow& row) {
  return row.min_version <= OpenSSL_version_num();
}

// Removes the names of the first `count` entries of g_digest_nids, last first.
int unregister_digests(int count) {
  return zq_eng_remove_obj_names(g_digest_nids, count, OBJ_NAME_TYPE_MD_METH);
}

// Frees the first `count` methods, last first, and then both arrays. With count 0, as after a
// failed allocation, only the arrays go.
void free_digests(int count) {
  for (int i = count - 1; i >= 0; --i) EVP_MD_meth_free(g_digest_ptrs[i]);
  OPENSSL_free(g_digest_ptrs);
  OPENSSL_free(g_digest_nids);
  g_digest_ptrs = nullptr;
  g_digest_nids = nullptr;
}

// This is the ENGINE digest selector. A null `out` asks for the NID list and returns its length,
// which is 0 until creation completes. Otherwise a linear search finds the method for `nid`.
int engine_digests(ENGINE*, const EVP_MD** out, const int** nids, int nid) {
  if (!out) {
    *nids = g_digest_nids;
    return g_digest_count;
  }
  for (int i = 0; i < g_digest_count; ++i) {
    if (g_digest_nids[i] == nid) {
      *out = g_digest_ptrs[i];
      return 1;
    }
  }
  *out = nullptr;
  ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
  return 0;
}

// Leaves the engine offering no digests after a failed creation, and returns 0 for the caller to
// pass on.
int fail(ENGINE* e) {
  g_digest_count = 0;
  ENGINE_set_digests(e, nullptr);
  return 0;
}

}  // namespace

// Admitted rows are counted first so both arrays are sized exactly; if all seven rows are
// admitted, each array holds 7 entries.
int zq_eng_digest_create(ENGINE* e) {
  if (!ENGINE_set_digests(e, engine_digests)) return 0;
  int count = 0;
  for (const DigestRow& row : k_digest_registry) count += admitted(row);
  g_digest_nids = static_cast<int*>(OPENSSL_zalloc(sizeof(int) * count));
  g_digest_ptrs = static_cast<EVP_MD**>(OPENSSL_zalloc(sizeof(EVP_MD*) * count));
  if (!g_digest_nids || !g_digest_ptrs) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    free_digests(0);
    return fail(e);
  }
  // `made` counts the built methods. When `make` fails at index `made`, that slot is null, so
  // free_digests(made) frees only the earlier ones.
  int made = 0;
  for (const DigestRow& row : k_digest_registry) {
    if (!admitted(row)) continue;
    g_digest_nids[made] = row.nid;
    g_digest_ptrs[made] = row.make(row);
    if (!g_digest_ptrs[made]) {
      free_digests(made);
      return fail(e);
    }
    ++made;
  }
  // Methods are added to OpenSSL's name table only after all of them exist. A failure at entry i
  // therefore removes names only for entries 0 to i.
  for (int i = 0; i < made; ++i) {
    if (!EVP_add_digest(g_digest_ptrs[i])) {
      // A half-added entry (short name in, long name refused) goes as well.
      unregister_digests(i + 1);
      free_digests(made);
      return fail(e);
    }
  }
  g_digest_count = made;
  return 1;
}

// Unregistering and freeing run only while the arrays exist. After a failed create or a second
// destroy, only the selector is unset. Every step's result is ANDed into the return value.
int zq_eng_digest_destroy(ENGINE* e) {
  int ok = 1;
  if (g_digest_nids) {
    ok &= unregister_digests(g_digest_count);
    free_digests(g_digest_count);
  }
  g_digest_count = 0;
  ok &= ENGINE_set_digests(e, nullptr);
  return ok;
}

// The context must carry md data, use one of the three hash NIDs, not come from a provider, and
// have digest_init as its init; together these ensure its data is a zq_eng_digester. A context
// that does not yet hold the token digester gets a new one, and anything hashed in software so far
// is dropped. A context already on the token just gains the extra session.
extern "C" int vq_eng_md_add1_p11_session(EVP_MD_CTX* ctx, vq_eng_p11_session session) {
  const EVP_MD* md = ctx ? EVP_MD_CTX_get0_md(ctx) : nullptr;
  auto* d = md ? static_cast<zq_eng_digester*>(EVP_MD_CTX_get0_md_data(ctx)) : nullptr;
  // Only the engine's own hash digests keep a digester as their data.
  if (!d || !is_hash_nid(EVP_MD_get_type(md)) || EVP_MD_get0_provider(md) ||
      EVP_MD_meth_get_init(md) != digest_init) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  // A missing token vtable fails without queuing a reason here.
  const zq_eng_hard_digester_vtable* hard = zq_eng_hard_digester_vtable_get();
  if (!hard) return 0;
  if (!d->instance || d->vtable != hard) {
    drop(d);
    const zq_eng_digester token = zq_eng_hard_digester_new(EVP_MD_get_type(md));
    if (!token.instance) return 0;
    *d = token;
  }
  return hard->add1_p11_sess(d, zq_eng_p11_sess_from_session(session)) != 0;
}
