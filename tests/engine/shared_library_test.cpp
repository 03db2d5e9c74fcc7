// The engine as the host links it: the shared library and its exported functions only.

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include "vqengine/vqengine.h"

namespace {

// The crypto library is initialised during static initialisation without loading the configuration
// file, so no configured engine or default can affect these tests. The first test asserts that
// this worked.
const bool kWithoutConfig = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

std::string newestReasonText() {
  const char* text = ERR_reason_error_string(ERR_peek_last_error());
  // An empty string stands for an empty queue or a reason with no text.
  return text ? text : "";
}

TEST(EngineSharedLibrary, ExportsOnlyTheEngineFunctions) {
  ASSERT_TRUE(kWithoutConfig);
  // RTLD_DEFAULT searches the global symbol scope. These functions must be exported there.
  for (const char* name : {"vq_eng_load_engine", "vq_eng_unload_engine", "vq_eng_get0_engine",
                           "vq_eng_p11_session_wrap", "vq_eng_p11_session_free"})
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  // These names belong to the library's internals and must not be visible in the global scope.
  for (const char* name : {"zq_eng_get0_crypt", "engine_create", "ERR_VQENG_library_code", "ERR_ZQENG_error",
                           "vq_crypt_create", "vq_crypt_destroy", "zq_eng_convert_p11_err"})
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

TEST(EngineSharedLibrary, HostStartAndShutdown) {
  ERR_clear_error();
  EXPECT_EQ(vq_eng_unload_engine(), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 122);  // texts load with the first engine

  ASSERT_EQ(vq_eng_load_engine(), 1);
  // A second load while an engine exists is refused and leaves the first engine in place.
  EXPECT_EQ(vq_eng_load_engine(), 0);
  EXPECT_EQ(newestReasonText(), "engine_has_been_already_created");
  ERR_clear_error();

  ENGINE* e = vq_eng_get0_engine();
  ASSERT_NE(e, nullptr);
  // Initialisation and setting the engine as the default for every method both take references to
  // it, and the unload below must respect those references.
  ASSERT_EQ(ENGINE_init(e), 1);
  ASSERT_EQ(ENGINE_set_default(e, 0xffff), 1);

  EXPECT_EQ(vq_eng_unload_engine(), 0);  // still initialised and default
  EXPECT_EQ(newestReasonText(), "references_remained");
  EXPECT_EQ(vq_eng_get0_engine(), e);

  // Unregistering drops the references held by the default tables. After that, the one
  // ENGINE_finish below is the last reference.
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_ciphers(e);
  EXPECT_EQ(ENGINE_finish(e), 1);  // the last reference: destroyed here
  EXPECT_EQ(vq_eng_get0_engine(), nullptr);

  // A fresh engine after that.
  ASSERT_EQ(vq_eng_load_engine(), 1);
  // Without init or default references, unloading succeeds and clears the global engine.
  EXPECT_EQ(vq_eng_unload_engine(), 1);
  EXPECT_EQ(vq_eng_get0_engine(), nullptr);
  ERR_clear_error();
}

}  // namespace
