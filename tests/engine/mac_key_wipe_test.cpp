// MAC keys are wiped when freed: OpenSSL's allocator is replaced before anything else
// runs, and the free of the key's record shows what the record held at that moment.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include "vqengine/vqengine.h"

namespace {

void* g_watched = nullptr;  // the block whose free is checked
bool g_watched_freed = false;
bool g_watched_was_wiped = false;

void* watch_malloc(size_t n, const char*, int) {
  return malloc(n);
}
void* watch_realloc(void* p, size_t n, const char*, int) {
  return realloc(p, n);
}
void watch_free(void* p, const char*, int) {
  if (p && p == g_watched) {
    // The record is {int parameter set; 32-byte key}; the key bytes must be gone.
    static const unsigned char zeros[32] = {};
    g_watched_was_wiped = memcmp(static_cast<unsigned char*>(p) + sizeof(int), zeros, sizeof zeros) == 0;
    g_watched_freed = true;
    g_watched = nullptr;
  }
  free(p);
}

// Before OpenSSL allocates anything, as the replacement requires.
const bool g_hooked = CRYPTO_set_mem_functions(watch_malloc, watch_realloc, watch_free) == 1;

TEST(MacKeyWipe, FreedMacKeysAreWiped) {
  if (!g_hooked) GTEST_SKIP() << "OpenSSL allocated before the allocator could be replaced";
  ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr), 1);
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* e = vq_eng_get0_engine();
  ASSERT_EQ(ENGINE_init(e), 1);
  ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND), 1);
  for (int nid : {NID_id_Gost28147_89_MAC, NID_gost_mac_12, NID_magma_mac, NID_kuznyechik_mac}) {
    SCOPED_TRACE(nid);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(nid, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx, "hexkey",
                                    "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"),
              1);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    g_watched = EVP_PKEY_get0(key);
    ASSERT_NE(g_watched, nullptr);
    g_watched_freed = g_watched_was_wiped = false;
    EVP_PKEY_free(key);
    EXPECT_TRUE(g_watched_freed);
    EXPECT_TRUE(g_watched_was_wiped);
  }
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_RSA(e);
  ENGINE_unregister_EC(e);
  ENGINE_finish(e);
  EXPECT_EQ(vq_eng_unload_engine(), 1);
}

}  // namespace
