#pragma once
// The engine environment with SoftHSM2 and, when the build names it, the software token
// started inside it once for the test binary. A module that cannot start leaves its token
// null and the reason beside it.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "engine_test.h"
#include "gost_keys_env.h"
#include "test_token.h"
#include "vqengine/vqengine.h"

namespace vqtest {

inline std::unique_ptr<TestToken> g_softhsm;
inline std::unique_ptr<TestToken> g_softtoken;
inline std::string g_softhsm_error = "not started";
inline std::string g_softtoken_error = "not started";

class TokenEnvironment : public EngineEnvironment {
 public:
  void SetUp() override {
    EngineEnvironment::SetUp();
    g_softhsm = TestToken::softHsm(g_softhsm_error);
#if defined(VQ_SOFT_TOKEN_MODULE)
    g_softtoken = TestToken::softToken(VQ_SOFT_TOKEN_MODULE, VQ_SOFT_TOKEN_CTL, g_softtoken_error);
#else
    g_softtoken_error = "the software token is not built";
#endif
  }
  void TearDown() override {
    g_softhsm.reset();
    g_softtoken.reset();
    EngineEnvironment::TearDown();
  }
};

// Wraps a pair through the token's spy, with a session wrapper released at once.
inline Pkey wrap(TestToken& t, KeyPair kp) {
  t.activateSpy();
  vq_eng_p11_session s = vq_eng_p11_session_wrap(&t.spy, t.session, 0, nullptr);
  EXPECT_NE(s, nullptr);
  EVP_PKEY* k = vq_eng_p11_key_pair_wrap(s, kp.first, kp.second);
  vq_eng_p11_session_free(s);
  return Pkey(k);
}

// The module of a test run on each: its token (null when it did not start), the reason
// it did not, and the test-name suffix.
enum class Module { softhsm, softtoken };
inline TestToken* moduleToken(Module m) {
  return m == Module::softhsm ? g_softhsm.get() : g_softtoken.get();
}
inline const std::string& moduleError(Module m) {
  return m == Module::softhsm ? g_softhsm_error : g_softtoken_error;
}
inline const char* moduleName(const ::testing::TestParamInfo<Module>& info) {
  return info.param == Module::softhsm ? "SoftHsm" : "SoftToken";
}

// A test run on each module's token, with its call counts and the error queue cleared.
class ModuleTokenTest : public ::testing::TestWithParam<Module> {
 protected:
  void SetUp() override {
    token = moduleToken(GetParam());
    if (!token) GTEST_SKIP() << moduleError(GetParam());
    token->activateSpy();
    TestToken::counts().reset();
    ERR_clear_error();
  }
  TestToken* token = nullptr;
};

}  // namespace vqtest
