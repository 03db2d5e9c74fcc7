#pragma once
// Shared helpers of the engine tests. Every test binary starts OpenSSL without a
// configuration file, as both deliverables do.

#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace vqtest {

inline const bool kOpensslWithoutConfig = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

// The engine loaded, initialised and default for `methods` for the whole test binary; by
// default for everything but random numbers, as the plug-in and the host run it.
class EngineEnvironment : public ::testing::Environment {
 public:
  explicit EngineEnvironment(unsigned methods = ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND)
      : m_methods(methods) {}
  void SetUp() override {
    ASSERT_TRUE(kOpensslWithoutConfig);
    ASSERT_EQ(vq_eng_load_engine(), 1);
    ENGINE* e = vq_eng_get0_engine();
    ASSERT_EQ(ENGINE_init(e), 1);
    ASSERT_EQ(ENGINE_set_default(e, m_methods), 1);
  }
  void TearDown() override {
    ENGINE* e = vq_eng_get0_engine();
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_RSA(e);
    ENGINE_unregister_EC(e);
    ENGINE_finish(e);
    EXPECT_EQ(vq_eng_unload_engine(), 1);
  }

 private:
  unsigned m_methods;
};

// The same, with libssl started without a configuration file first.
class SslEngineEnvironment : public EngineEnvironment {
 public:
  void SetUp() override {
    ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr), 1);
    EngineEnvironment::SetUp();
  }
};

// Library and reason of the newest queued error; {0, 0} when the queue is empty.
struct QueuedError {
  int lib = 0;
  int reason = 0;
  bool operator==(const QueuedError& o) const { return lib == o.lib && reason == o.reason; }
};

inline QueuedError newestError() {
  const unsigned long e = ERR_peek_last_error();
  return {e ? ERR_GET_LIB(e) : 0, e ? ERR_GET_REASON(e) : 0};
}

inline QueuedError zqeng(int reason) { return {ERR_VQENG_library_code(), reason}; }

inline std::string errorText(unsigned long e) {
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace vqtest
