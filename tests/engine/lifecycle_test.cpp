// Engine object life cycle through the exported functions, as the plug-in and the host
// drive it, and the engine's two error libraries.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "engine.h"
#include "engine_test.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::newestError;
using vqtest::zqeng;

// Each test starts with an empty OpenSSL error queue and ends with no engine loaded. This way
// newestError() sees only errors raised inside the test, and an engine left by a failed assertion
// cannot make the next test's first load fail with an already-created error.
class EngineLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override {
    // Leave no engine behind for the next test.
    if (vq_eng_get0_engine()) vq_eng_unload_engine();
    // This fails if the unload left the engine alive, which is what happens while a functional
    // reference is still held (see the referenced-unload test).
    EXPECT_EQ(vq_eng_get0_engine(), nullptr);
    ERR_clear_error();
  }
};

// Undoes what a test took with ENGINE_init and ENGINE_set_default. The engine leaves the default
// tables for key methods, digests and ciphers, and then its functional reference is dropped.
// Without this, vq_eng_unload_engine fails with references remaining.
void shutdown(ENGINE* e) {
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_ciphers(e);
  ASSERT_EQ(ENGINE_finish(e), 1);
}

TEST_F(EngineLifecycle, HostCycleWithEveryMethodDefault) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* e = vq_eng_get0_engine();
  ASSERT_NE(e, nullptr);
  // The id is also the key used for ENGINE_by_id at 52 and 101.
  EXPECT_STREQ(ENGINE_get_id(e), "vqengine");
  EXPECT_STREQ(ENGINE_get_name(e), "Velkor engine");
  // With this flag, OpenSSL's register-all calls skip the engine, so it becomes a default only
  // when the host asks, as at 57.
  EXPECT_EQ(ENGINE_get_flags(e), ENGINE_FLAGS_NO_REGISTER_ALL);
  // ENGINE_by_id takes its own structural reference, which ENGINE_free at 54 gives back. Getting
  // the same pointer shows the loaded engine is the one on OpenSSL's list.
  ENGINE* listed = ENGINE_by_id("vqengine");
  EXPECT_EQ(listed, e);
  ENGINE_free(listed);

  ASSERT_EQ(ENGINE_init(e), 1);
  // From here on, key creation, encoding and signing below consult the engine before OpenSSL's own
  // methods.
  ASSERT_EQ(ENGINE_set_default(e, 0xffff), 1);

  // RSA and EC keys keep working with the engine as the default for every method, and
  // their keys survive an encode/decode round trip.
  for (int type : {EVP_PKEY_EC, EVP_PKEY_RSA}) {
    SCOPED_TRACE(type);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(type, nullptr);
    ASSERT_NE(kctx, nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    if (type == EVP_PKEY_EC) {
      ASSERT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1), 1);
    } else {
      // 1024 bits gives a 128-byte RSA signature, and a P-256 ECDSA signature in DER is at most 72
      // bytes, so both fit the 256-byte buffer at 83.
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 1024), 1);
    }
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
    EVP_PKEY_CTX_free(kctx);

    unsigned char* der = nullptr;
    // The public half goes through DER into a separate key, so the verification at 92 uses only
    // what the encoding carried.
    const int der_len = i2d_PUBKEY(key, &der);
    ASSERT_GT(der_len, 0);
    // d2i_PUBKEY advances the pointer it is given, so a copy is passed and der still points at the
    // start for OPENSSL_free.
    const unsigned char* p = der;
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, der_len);
    OPENSSL_free(der);
    ASSERT_NE(pub, nullptr);

    unsigned char sig[256];
    size_t siglen = sizeof sig;
    // Only the first three bytes are set and the other 29 are zero; the 32 bytes are signed raw,
    // with no digest set on the context.
    const unsigned char tbs[32] = {1, 2, 3};
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
    // siglen goes in as the buffer's capacity and comes back as the signature's length, which the
    // verify at 92 then uses.
    ASSERT_EQ(EVP_PKEY_sign(sctx, sig, &siglen, tbs, sizeof tbs), 1);
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pub, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx, sig, siglen, tbs, sizeof tbs), 1);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
  }

  // This must come before the unload, because unloading while a functional reference remains
  // fails.
  shutdown(e);
  EXPECT_EQ(vq_eng_unload_engine(), 1);
  EXPECT_EQ(vq_eng_get0_engine(), nullptr);
  // A successful unload also takes the engine off OpenSSL's list.
  EXPECT_EQ(ENGINE_by_id("vqengine"), nullptr);
  ERR_clear_error();
}

TEST_F(EngineLifecycle, SecondLoadFailsAndLeavesTheFirstEngine) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* first = vq_eng_get0_engine();
  // The refused second load must neither replace nor disturb the first engine, which 110 to 112
  // show is still current and usable.
  EXPECT_EQ(vq_eng_load_engine(), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_ENGINE_HAS_BEEN_ALREADY_CREATED));
  EXPECT_EQ(vq_eng_get0_engine(), first);
  ASSERT_EQ(ENGINE_init(first), 1);
  ASSERT_EQ(ENGINE_finish(first), 1);
  EXPECT_EQ(vq_eng_unload_engine(), 1);
}

TEST_F(EngineLifecycle, UnloadWithoutEngineFails) {
  // With nothing loaded, unload fails and queues a not-initialised reason.
  EXPECT_EQ(vq_eng_unload_engine(), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_ENGINE_HAS_NOT_BEEN_INITIALIZED));
}

TEST_F(EngineLifecycle, UnloadWhileReferencedLeavesTheEngineToItsLastHolder) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* e = vq_eng_get0_engine();
  ASSERT_EQ(ENGINE_init(e), 1);  // a functional reference, as a key made by the engine holds
  // The held reference makes the unload fail.
  EXPECT_EQ(vq_eng_unload_engine(), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_REFERENCES_REMAINED));
  // The engine stays reachable through vq_eng_get0_engine until its last holder lets go.
  EXPECT_EQ(vq_eng_get0_engine(), e);
  EXPECT_EQ(ENGINE_by_id("vqengine"), nullptr);  // removed from the list all the same
  ERR_clear_error();

  // While removed but alive, no second engine can be made.
  EXPECT_EQ(vq_eng_load_engine(), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_ENGINE_HAS_BEEN_ALREADY_CREATED));

  ASSERT_EQ(ENGINE_finish(e), 1);  // the last reference: the engine is destroyed
  // Dropping the last reference clears what vq_eng_get0_engine returns without any further unload
  // call.
  EXPECT_EQ(vq_eng_get0_engine(), nullptr);
}

TEST_F(EngineLifecycle, ReloadKeepsTheLibraryCodeAndWorks) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  // The error library code is recorded on the first load so the reload at 149 can be checked to
  // reuse it.
  const int code = ERR_VQENG_library_code();
  ASSERT_NE(code, 0);
  ENGINE* e = vq_eng_get0_engine();
  ASSERT_EQ(ENGINE_init(e), 1);
  ASSERT_EQ(ENGINE_set_default(e, 0xfff7), 1);
  shutdown(e);
  ASSERT_EQ(vq_eng_unload_engine(), 1);

  ASSERT_EQ(vq_eng_load_engine(), 1);
  EXPECT_EQ(ERR_VQENG_library_code(), code);
  e = vq_eng_get0_engine();
  ASSERT_EQ(ENGINE_init(e), 1);
  // After reload and init, a primitives context can be made again.
  EXPECT_NE(zq_eng_get0_crypt(), nullptr);
  ASSERT_EQ(ENGINE_finish(e), 1);
  EXPECT_EQ(vq_eng_unload_engine(), 1);
}

// Selector contract: with a null method pointer, a selector lists its NIDs and returns their
// count. With a method pointer, it returns 1 for a served NID and 0 otherwise.
TEST_F(EngineLifecycle, KeyMethodSelectorsServeNineNids) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* e = vq_eng_get0_engine();
  ASSERT_EQ(ENGINE_init(e), 1);
  const std::vector<int> expected = {6, 408, 811, 815, 979, 980, 976, 1017, 1192};

  ENGINE_PKEY_METHS_PTR pmeths = ENGINE_get_pkey_meths(e);
  ENGINE_PKEY_ASN1_METHS_PTR ameths = ENGINE_get_pkey_asn1_meths(e);
  ASSERT_NE(pmeths, nullptr);
  ASSERT_NE(ameths, nullptr);
  const int* nids = nullptr;
  // RSA and EC are served but not listed, so that a default engine leaves software RSA and
  // EC keys to OpenSSL.
  const std::vector<int> listed(expected.begin() + 2, expected.end());
  // The list has 7 entries: the nine expected NIDs without the first two.
  ASSERT_EQ(pmeths(e, nullptr, &nids, 0), 7);
  EXPECT_EQ(std::vector<int>(nids, nids + 7), listed);
  ASSERT_EQ(ameths(e, nullptr, &nids, 0), 7);
  EXPECT_EQ(std::vector<int>(nids, nids + 7), listed);

  for (int nid : expected) {
    EVP_PKEY_METHOD* pm = nullptr;
    EVP_PKEY_ASN1_METHOD* am = nullptr;
    EXPECT_EQ(pmeths(e, &pm, nullptr, nid), 1) << nid;
    EXPECT_EQ(ameths(e, &am, nullptr, nid), 1) << nid;
  }
  // The pointers are preset to a non-null value so the test sees the selector write null for an
  // unserved NID rather than leave the pointer alone.
  EVP_PKEY_METHOD* pm = reinterpret_cast<EVP_PKEY_METHOD*>(1);
  EVP_PKEY_ASN1_METHOD* am = reinterpret_cast<EVP_PKEY_ASN1_METHOD*>(1);
  EXPECT_EQ(pmeths(e, &pm, nullptr, 12), 0);
  EXPECT_EQ(pm, nullptr);
  EXPECT_EQ(ameths(e, &am, nullptr, 12), 0);
  EXPECT_EQ(am, nullptr);
  // Asking for an unserved NID is not an error, so nothing is queued.
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_EQ(ENGINE_finish(e), 1);
  EXPECT_EQ(vq_eng_unload_engine(), 1);
}

// A random source that fails, to make the primitives context creation fail.
int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }
// In field order the slots are seed, bytes, cleanup, add, pseudorand and status. Both byte sources
// fail, and status reports the generator as not ready.
RAND_METHOD failing_rand = {nullptr, failing_bytes, nullptr, nullptr, failing_bytes, failing_status};

TEST_F(EngineLifecycle, PrimitivesContextIsMadeOnceAndRetriedAfterFailure) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* e = vq_eng_get0_engine();

  // Before initialisation there is no crypt mutex.
  EXPECT_EQ(zq_eng_get0_crypt(), nullptr);
  // Before ENGINE_init, the call returns null and the missing mutex is reported as a lock failure.
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_MUTEX_LOCK_FAILED));

  ASSERT_EQ(ENGINE_init(e), 1);
  ASSERT_EQ(RAND_set_rand_method(&failing_rand), 1);
  // With OpenSSL's random source failing, context creation fails with RNG_ERROR.
  EXPECT_EQ(zq_eng_get0_crypt(), nullptr);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_RNG_ERROR));
  // The default source is restored. The null from 209 must not have been kept, or every later call
  // would return null as well.
  ASSERT_EQ(RAND_set_rand_method(RAND_OpenSSL()), 1);
  ERR_clear_error();

  std::vector<vq_crypt_ctx*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Eight threads race for the first successful creation.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = zq_eng_get0_crypt(); });
  for (auto& th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  // Every thread receiving the same pointer shows the context was made once, and 220 shows later
  // calls return it too.
  for (vq_crypt_ctx* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(zq_eng_get0_crypt(), seen[0]);

  ASSERT_EQ(ENGINE_finish(e), 1);
  EXPECT_EQ(vq_eng_unload_engine(), 1);
}

TEST_F(EngineLifecycle, ErrorLibrariesLoadRaiseAndPrint) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  struct Case {
    void (*raise)(int, int, const char*, int);
    int reason;
    const char* text;
    const char* function;
  };
  const Case cases[] = {
      {ERR_ZQENG_error, ZQENG_R_CRYPT_INTERNAL, "crypt_internal", "ERR_ZQENG_error"},
      {ERR_ZQENG_error, ZQENG_R_BUFFER_TOO_SMALL, "crypt_internal", "ERR_ZQENG_error"},  // shares 101
      {ERR_ZQENG_error, ZQENG_R_AMBIGUOUS_P11_URI, "ambiguous_p11_uri", "ERR_ZQENG_error"},
      {ERR_ZQENG_error, ZQENG_R_PKCS11_PIN_INCORRECT, "pkcs11_pin_incorrect", "ERR_ZQENG_error"},
      {ERR_ZQENG_error, ZQENG_R_WRONG_DIGEST_LEN, "wrong_digest_len", "ERR_ZQENG_error"},
      {ERR_ZQENG_error, ZQENG_R_WRONG_URI, "wrong_uri", "ERR_ZQENG_error"},
      {ERR_GOST_error, GOST_R_BAD_KEY_PARAMETERS_FORMAT, "bad key parameters format", "ERR_GOST_error"},
      {ERR_GOST_error, GOST_R_INVALID_MAC_KEY_SIZE, "invalid mac key size", "ERR_GOST_error"},
      {ERR_GOST_error, GOST_R_UNSUPPORTED_PARAMETER_SET, "unsupported parameter set", "ERR_GOST_error"},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    // The first argument is passed through unchecked, and the file and line must come back as
    // given.
    c.raise(77, c.reason, "source.cpp", 42);
    const char* file = nullptr;
    const char* func = nullptr;
    int line = 0;
    // ERR_get_error_all pops the oldest queued error together with the file, line and function it
    // recorded.
    const unsigned long err = ERR_get_error_all(&file, &line, &func, nullptr, nullptr);
    ASSERT_NE(err, 0u);
    EXPECT_EQ(ERR_GET_REASON(err), c.reason);
    EXPECT_STREQ(ERR_reason_error_string(err), c.text);
    EXPECT_NE(vqtest::errorText(err).find(c.text), std::string::npos) << vqtest::errorText(err);
    // The recorded function is the raising function's own name, for both libraries.
    EXPECT_STREQ(func, c.function);
    EXPECT_STREQ(file, "source.cpp");
    EXPECT_EQ(line, 42);
  }
  // The library code must survive being packed into an error code and read back.
  EXPECT_NE(ERR_GET_LIB(ERR_PACK(ERR_VQENG_library_code(), 0, 0)), 0);

  // Unloaded with the engine; reloaded with the next one under the same number.
  ASSERT_EQ(vq_eng_unload_engine(), 1);
  // After unload the raise still queues an error, but its reason string is gone with the unloaded
  // library.
  ERR_ZQENG_error(0, ZQENG_R_WRONG_URI, "f", 1);
  EXPECT_EQ(ERR_reason_error_string(ERR_peek_last_error()), nullptr);
  ERR_clear_error();
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ERR_ZQENG_error(0, ZQENG_R_WRONG_URI, "f", 1);
  // The next load loads the strings again.
  EXPECT_STREQ(ERR_reason_error_string(ERR_peek_last_error()), "wrong_uri");
}

}  // namespace
