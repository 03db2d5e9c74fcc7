// The random source and the token digest on a real module: the software token, reached
// through a copy of its function list that records the calls of interest.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "engine_test.h"
#include "evp_engine.h"
#include "test_token.h"
#include "vqengine/vqengine.h"

namespace {

using namespace vqtest;

std::unique_ptr<TestToken> g_token;
std::string g_token_error = "not started";

class TokenEnvironment : public EvpEngineEnvironment {
 public:
  void SetUp() override {
    EvpEngineEnvironment::SetUp();
    g_token = TestToken::softToken(VQ_SOFT_TOKEN_MODULE, VQ_SOFT_TOKEN_CTL, g_token_error);
  }
  void TearDown() override {
    g_token.reset();
    EvpEngineEnvironment::TearDown();
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

CK_FUNCTION_LIST g_recorder{};
std::vector<Bytes> g_drawn;

// The token's generator stands in for a device's: a software module in this process
// would itself draw from OpenSSL, that is from the engine, while the engine holds its lock.
CK_RV record_random(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG len) {
  for (CK_ULONG i = 0; i < len; ++i) out[i] = static_cast<CK_BYTE>(0x5a ^ (i + g_drawn.size()));
  g_drawn.emplace_back(out, out + len);
  return CKR_OK;
}

vq_eng_p11_session wrapRecorded() {
  g_recorder = *g_token->f;
  g_recorder.C_GenerateRandom = record_random;
  return vq_eng_p11_session_wrap(&g_recorder, g_token->session, 0, nullptr);
}

class TokenSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_token) GTEST_SKIP() << g_token_error;
    g_drawn.clear();
    ERR_clear_error();
  }
};

TEST_F(TokenSource, RandomComesFromTheTokenOnceASessionIsSet) {
  ENGINE* e = vq_eng_get0_engine();
  ASSERT_EQ(vq_eng_rand_enable(e, 1), 1);
  const RAND_METHOD* meth = ENGINE_get_RAND(e);
  ASSERT_NE(meth, nullptr);
  unsigned char buf[48] = {};
  // Without a session the source refuses.
  EXPECT_EQ(meth->bytes(buf, sizeof buf), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_SESSION_NOT_SET));

  vq_eng_p11_session session = wrapRecorded();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(vq_eng_rand_set0_p11_session(session), 1);  // takes over our reference
  ASSERT_EQ(RAND_set_rand_engine(e), 1);
  EXPECT_EQ(RAND_bytes(buf, sizeof buf), 1);
  ASSERT_EQ(g_drawn.size(), 1u);
  EXPECT_EQ(hex(g_drawn[0]), hex(buf, sizeof buf));

  // A second session replaces the first.
  vq_eng_p11_session second = wrapRecorded();
  ASSERT_EQ(vq_eng_rand_set0_p11_session(second), 1);
  EXPECT_EQ(RAND_bytes(buf, 16), 1);
  EXPECT_EQ(g_drawn.size(), 2u);

  // Without the engine's method, OpenSSL draws from its own, OS-seeded source.
  ASSERT_EQ(vq_eng_rand_enable(e, 0), 1);
  EXPECT_EQ(ENGINE_get_RAND(e), nullptr);
  ASSERT_EQ(RAND_set_rand_engine(nullptr), 1);
  EXPECT_EQ(RAND_bytes(buf, sizeof buf), 1);
  EXPECT_EQ(g_drawn.size(), 2u);
}

TEST_F(TokenSource, AttachedSessionsHashOnTheTokenFromTheStart) {
  TestToken::counts().reset();
  g_token->activateSpy();
  const Bytes data = randomBytes(300), dropped = randomBytes(40);
  for (const char* name : {"md_gost94", "md_gost12_256", "md_gost12_512"}) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    Bytes software(64);
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), software.data(), &len, md, nullptr), 1);
    software.resize(len);

    MdCtx ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
    // Input before the first session is dropped.
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), dropped.data(), dropped.size()), 1);
    for (int i = 0; i < 2; ++i) {
      vq_eng_p11_session s = vq_eng_p11_session_wrap(&g_token->spy, g_token->session, 0, nullptr);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(vq_eng_md_add1_p11_session(ctx.get(), s), 1) << name;
      vq_eng_p11_session_free(s);  // the context keeps its own reference
    }
    const int before = TestToken::counts().digest;
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), 1);
    Bytes token(64);
    ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), token.data(), &len), 1) << name;
    token.resize(len);
    EXPECT_EQ(hex(token), hex(software)) << name;
    EXPECT_EQ(TestToken::counts().digest - before, 2) << name;  // once per attached session
  }
}

}  // namespace
