// The engine's EVP_CIPHERs: registration with OpenSSL, the cipher selector, and the EVP
// callbacks that forward to the crypter kept as each context's cipher data.

#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypter/crypter.h"
#include "engine.h"
#include "vqengine/errors.h"

namespace {

// One row per EVP_CIPHER the engine can offer; rows whose `min_version` is above the running
// library's version number are skipped at registration.
struct CipherRow {
  uint64_t min_version;
  int nid;
  int key_len;
  int block_size;
  int iv_len;
  unsigned long mode;
  bool padding;
  bool with_mac;
  bool custom;
};

// Each row feeds make_cipher. `with_mac` and `custom` are set only on CTR rows with minimum
// 0x30000000, and those rows plus the WRAP rows are the only custom ciphers. With 21 rows and a
// library below 0x30000000, the four rows carrying that minimum are skipped and 17 ciphers are
// made.
const CipherRow k_cipher_registry[] = {
    {0x10000001, 813, 32, 1, 8, EVP_CIPH_CFB_MODE, false, false, false},
    {0x10000001, 814, 32, 1, 8, EVP_CIPH_OFB_MODE, false, false, false},
    {0x10100001, 975, 32, 1, 8, EVP_CIPH_OFB_MODE, false, false, false},
    {0x10100001, 1009, 32, 8, 8, EVP_CIPH_CBC_MODE, true, false, false},
    {0x10100001, 1010, 32, 8, 0, EVP_CIPH_ECB_MODE, true, false, false},
    {0x10100001, 1012, 32, 16, 0, EVP_CIPH_ECB_MODE, true, false, false},
    {0x10100001, 1015, 32, 16, 16, EVP_CIPH_CBC_MODE, true, false, false},
    {0x10100001, 1014, 32, 1, 16, EVP_CIPH_OFB_MODE, false, false, false},
    {0x10100001, 1016, 32, 1, 16, EVP_CIPH_CFB_MODE, false, false, false},
    {0x10100001, 1013, 32, 1, 8, EVP_CIPH_CTR_MODE, false, false, false},
    {0x10101008, 1177, 32, 1, 8, EVP_CIPH_CTR_MODE, false, false, false},
    {0x30000000, 1178, 32, 1, 16, EVP_CIPH_CTR_MODE, false, true, true},
    {0x30000000, 1183, 64, 16, 8, EVP_CIPH_WRAP_MODE, false, false, true},
    {0x10101008, 1187, 32, 8, 0, EVP_CIPH_ECB_MODE, true, false, false},
    {0x10101008, 1190, 32, 8, 8, EVP_CIPH_CBC_MODE, true, false, false},
    {0x10101008, 1189, 32, 1, 8, EVP_CIPH_OFB_MODE, false, false, false},
    {0x10101008, 1191, 32, 1, 8, EVP_CIPH_CFB_MODE, false, false, false},
    {0x10101008, 1188, 32, 1, 4, EVP_CIPH_CTR_MODE, false, false, false},
    {0x10101008, 1174, 32, 1, 4, EVP_CIPH_CTR_MODE, false, false, false},
    {0x30000000, 1175, 32, 1, 12, EVP_CIPH_CTR_MODE, false, true, true},
    {0x30000000, 1181, 64, 8, 4, EVP_CIPH_WRAP_MODE, false, false, true},
};

struct Alias {
  const char* target;
  const char* alias;
};
// Each entry is added as a cipher-name alias that resolves `alias` to `target`. They are added in
// order and removed in reverse.
const Alias k_aliases[] = {
    {"gost89", "gost28147-cfb"},
    {"gost89-cbc", "gost28147-paramset_z-cbc"},
    {"gost89-cnt", "gost28147-paramset_a-cnt"},
    {"gost89-cnt-12", "gost28147-paramset_z-cnt"},
    {"gost89-ecb", "gost28147-paramset_z-ecb"},
};
constexpr int kAliases = sizeof(k_aliases) / sizeof(k_aliases[0]);
constexpr int kAliasType = OBJ_NAME_TYPE_CIPHER_METH | OBJ_NAME_ALIAS;

// The three arrays-and-count form the registry that engine_ciphers reads. `g_cipher_count` becomes
// non-zero only after registration fully succeeds, so a partial registration is never offered.
int g_cipher_count = 0;
int* g_cipher_nids = nullptr;
EVP_CIPHER** g_cipher_ptrs = nullptr;

// The PBES2 PRF that goes with the engine's ciphers: HMAC with Streebog-512.
constexpr int kPbePrfNid = 989;

// The context's cipher data is the zq_eng_crypter handle; OpenSSL allocates it with the size set
// in make_cipher. A context without it queues ZQENG_R_WRONG_CONTEXT.
zq_eng_crypter* crypter_of(EVP_CIPHER_CTX* ctx) {
  auto* h = static_cast<zq_eng_crypter*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (!h) ZQENGerr(ZQENG_R_WRONG_CONTEXT);
  return h;
}

int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
  zq_eng_crypter* h = crypter_of(ctx);
  if (!h) return 0;
  // A handle with no instance means EVP_CTRL_INIT did not create a crypter.
  if (!h->instance) return 0;
  return h->vtable->cipher_init(h, key, iv, enc);
}

int cipher_operation(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len) {
  zq_eng_crypter* h = crypter_of(ctx);
  if (!h) return 0;
  // Custom ciphers report a byte count or -1, so a missing crypter gives -1 for them and 0 for the
  // others.
  if (!h->instance)
    return EVP_CIPHER_get_flags(EVP_CIPHER_CTX_get0_cipher(ctx)) & EVP_CIPH_FLAG_CUSTOM_CIPHER ? -1 : 0;
  return h->vtable->cipher_update(h, out, in, len);
}

// A context without cipher data has nothing to release: that is success.
int cipher_cleanup(EVP_CIPHER_CTX* ctx) {
  auto* h = static_cast<zq_eng_crypter*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (!h) return 1;
  if (h->instance) zq_eng_release(h);
  *h = {nullptr, nullptr};
  return 1;
}

int cipher_param_to_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  zq_eng_crypter* h = crypter_of(ctx);
  if (!h) return 0;
  // -1 leaves the parameter conversion to OpenSSL's default handling for crypters that have no
  // ASN.1 parameters.
  if (!h->instance || !h->vtable->param_to_asn1) return -1;
  return h->vtable->param_to_asn1(h, type);
}

int cipher_asn1_to_param(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  zq_eng_crypter* h = crypter_of(ctx);
  if (!h) return 0;
  if (!h->instance || !h->vtable->asn1_to_param) return -1;
  return h->vtable->asn1_to_param(h, type);
}

// Replaces the handle with a fresh crypter chosen by the context's NID; 0 when creation failed.
int create_crypter(EVP_CIPHER_CTX* ctx, zq_eng_crypter* h) {
  *h = zq_eng_crypter_create(ctx);
  return h->instance != nullptr;
}

int cipher_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  zq_eng_crypter* h = crypter_of(ctx);
  if (!h) return 0;
  switch (type) {
    case EVP_CTRL_INIT:
      return create_crypter(ctx, h);
    // PBES2 asks the cipher which PRF to pair with it.
    case EVP_CTRL_PBE_PRF_NID:
      *static_cast<int*>(ptr) = kPbePrfNid;
      return 1;
    case EVP_CTRL_COPY: {
      auto* out = static_cast<EVP_CIPHER_CTX*>(ptr);
      auto* to = static_cast<zq_eng_crypter*>(EVP_CIPHER_CTX_get_cipher_data(out));
      if (!to) {
        ZQENGerr(ZQENG_R_WRONG_CONTEXT);
        return 0;
      }
      // The destination holds a byte copy of our handle: forget it before anything can fail.
      *to = {nullptr, nullptr};
      // A source without a crypter copies as a destination without one.
      if (!h->instance) return 1;
      *to = h->vtable->clone(h, out);
      return to->instance != nullptr;
    }
    default:
      // Every other control goes to the crypter's class; -1 when it has none.
      if (!h->instance || !h->vtable->ctrl) return -1;
      return h->vtable->ctrl(h, type, arg, ptr);
  }
}

// Key wrap contexts answer no control but their creation; a copy is refused, since OpenSSL
// would otherwise leave both contexts on one crypter.
int wrap_ctrl(EVP_CIPHER_CTX* ctx, int type, int, void* ptr) {
  zq_eng_crypter* h = crypter_of(ctx);
  if (!h) return 0;
  // Creating a crypter also sets the flag that lets EVP use wrap-mode ciphers on this context.
  if (type == EVP_CTRL_INIT) {
    if (!create_crypter(ctx, h)) return 0;
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    return 1;
  }
  if (type == EVP_CTRL_COPY) {
    auto* to =
        static_cast<zq_eng_crypter*>(EVP_CIPHER_CTX_get_cipher_data(static_cast<EVP_CIPHER_CTX*>(ptr)));
    if (to) *to = {nullptr, nullptr};
    return 0;
  }
  // Any other control is answered with -2.
  return -2;
}

EVP_CIPHER* make_cipher(const CipherRow& row) {
  EVP_CIPHER* c = EVP_CIPHER_meth_new(row.nid, row.block_size, row.key_len);
  if (!c) return nullptr;
  // CTRL_INIT makes OpenSSL send EVP_CTRL_INIT, which creates the crypter. CUSTOM_COPY routes
  // context copies through EVP_CTRL_COPY. CUSTOM_IV and ALWAYS_CALL_INIT hand every key and IV to
  // cipher_init.
  unsigned long flags =
      row.mode | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CTRL_INIT | EVP_CIPH_CUSTOM_COPY;
  if (!row.padding) flags |= EVP_CIPH_NO_PADDING;
  if (row.custom) flags |= EVP_CIPH_FLAG_CUSTOM_CIPHER;
  if (row.with_mac) flags |= EVP_CIPH_FLAG_CIPHER_WITH_MAC;
  const bool wrap = row.mode == EVP_CIPH_WRAP_MODE;
  // Wrap ciphers get no ASN.1 parameter hooks and use wrap_ctrl. All other ciphers get both
  // parameter hooks and cipher_ctrl. Any failed setter frees the method.
  const bool ok = EVP_CIPHER_meth_set_iv_length(c, row.iv_len) && EVP_CIPHER_meth_set_flags(c, flags) &&
                  EVP_CIPHER_meth_set_init(c, cipher_init) &&
                  EVP_CIPHER_meth_set_do_cipher(c, cipher_operation) &&
                  EVP_CIPHER_meth_set_cleanup(c, cipher_cleanup) &&
                  EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(zq_eng_crypter)) &&
                  (wrap ? EVP_CIPHER_meth_set_ctrl(c, wrap_ctrl)
                        : EVP_CIPHER_meth_set_set_asn1_params(c, cipher_param_to_asn1) &&
                              EVP_CIPHER_meth_set_get_asn1_params(c, cipher_asn1_to_param) &&
                              EVP_CIPHER_meth_set_ctrl(c, cipher_ctrl));
  if (!ok) {
    EVP_CIPHER_meth_free(c);
    return nullptr;
  }
  return c;
}

bool admitted(const CipherRow& row) {
  return row.min_version <= OpenSSL_version_num();
}

// Removes the cipher names of the first `count` registered NIDs.
int unregister_ciphers(int count) {
  return zq_eng_remove_obj_names(g_cipher_nids, count, OBJ_NAME_TYPE_CIPHER_METH);
}

int remove_aliases(int count) {
  int ok = 1;
  // Every alias is attempted even after a failure; the result is 1 only if all removals succeeded.
  for (int i = count - 1; i >= 0; --i) ok &= OBJ_NAME_remove(k_aliases[i].alias, kAliasType) ? 1 : 0;
  return ok;
}

// Frees the first `count` methods, then both arrays. Nulling the arrays makes
// zq_eng_cipher_destroy skip a second release.
void free_ciphers(int count) {
  for (int i = count - 1; i >= 0; --i) EVP_CIPHER_meth_free(g_cipher_ptrs[i]);
  OPENSSL_free(g_cipher_ptrs);
  OPENSSL_free(g_cipher_nids);
  g_cipher_ptrs = nullptr;
  g_cipher_nids = nullptr;
}

// This follows the ENGINE cipher callback convention. A null `out` asks for the NID list and its
// length. Otherwise the method for `nid` is looked up by linear search, and an unknown NID gives
// null and 0.
int engine_ciphers(ENGINE*, const EVP_CIPHER** out, const int** nids, int nid) {
  if (!out) {
    *nids = g_cipher_nids;
    return g_cipher_count;
  }
  for (int i = 0; i < g_cipher_count; ++i) {
    if (g_cipher_nids[i] == nid) {
      *out = g_cipher_ptrs[i];
      return 1;
    }
  }
  *out = nullptr;
  ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
  return 0;
}

// Leaves the engine with no cipher callback and an empty registry.
int fail(ENGINE* e) {
  g_cipher_count = 0;
  ENGINE_set_ciphers(e, nullptr);
  return 0;
}

}  // namespace

int zq_eng_cipher_create(ENGINE* e) {
  if (!ENGINE_set_ciphers(e, engine_ciphers)) return 0;
  int count = 0;
  // Admitted rows are counted first so that both arrays can be sized exactly.
  for (const CipherRow& row : k_cipher_registry) count += admitted(row);
  g_cipher_nids = static_cast<int*>(OPENSSL_zalloc(sizeof(int) * count));
  g_cipher_ptrs = static_cast<EVP_CIPHER**>(OPENSSL_zalloc(sizeof(EVP_CIPHER*) * count));
  if (!g_cipher_nids || !g_cipher_ptrs) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    free_ciphers(0);
    return fail(e);
  }
  int made = 0;
  // NIDs and methods are kept at the same index for engine_ciphers. On a failed method, only the
  // `made` methods already built are freed.
  for (const CipherRow& row : k_cipher_registry) {
    if (!admitted(row)) continue;
    g_cipher_nids[made] = row.nid;
    g_cipher_ptrs[made] = make_cipher(row);
    if (!g_cipher_ptrs[made]) {
      free_ciphers(made);
      return fail(e);
    }
    ++made;
  }
  // Registration runs in three stages, each undone in reverse when a later stage fails: build
  // every method, add every method to OpenSSL's cipher table, then add the aliases.
  for (int i = 0; i < made; ++i) {
    if (!EVP_add_cipher(g_cipher_ptrs[i])) {
      // A half-added entry (short name in, long name refused) goes as well.
      unregister_ciphers(i + 1);
      free_ciphers(made);
      return fail(e);
    }
  }
  for (int i = 0; i < kAliases; ++i) {
    if (!OBJ_NAME_add(k_aliases[i].alias, kAliasType, k_aliases[i].target)) {
      // Only the `i` aliases added before the failing one are removed.
      remove_aliases(i);
      unregister_ciphers(made);
      free_ciphers(made);
      return fail(e);
    }
  }
  g_cipher_count = made;
  return 1;
}

int zq_eng_cipher_destroy(ENGINE* e) {
  int ok = 1;
  if (g_cipher_nids) {
    // Teardown runs in reverse of creation: aliases, then names, then methods. `ok` reflects
    // whether every step succeeded.
    ok &= remove_aliases(kAliases);
    ok &= unregister_ciphers(g_cipher_count);
    free_ciphers(g_cipher_count);
  }
  g_cipher_count = 0;
  ok &= ENGINE_set_ciphers(e, nullptr);
  return ok;
}
