// GOST TLS 1.2 with a token client key, as the host connects: the engine default before
// SSL_CTX_new, a client certificate whose GOST key pair lives on the software token, and
// `openssl s_server -engine gost -Verify 1` of the Debian GOST engine as the peer.

#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "engine_test.h"
#include "test_token.h"
#include "tls_harness.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::TempDir;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new vqtest::SslEngineEnvironment);

// A certificate for `key` issued with the CA key of `dir`, signed here by the engine.
X509* issue(const TempDir& dir, EVP_PKEY* key, const char* cn) {
  BIO* bio = BIO_new_file(dir.file("ca.key").c_str(), "r");
  EVP_PKEY* ca_key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  bio = BIO_new_file(dir.file("ca.pem").c_str(), "r");
  X509* ca = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  X509* x = X509_new();
  X509_NAME* name = X509_NAME_new();
  const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
  const bool ok = ca_key && ca && x && name && md && X509_set_version(x, 2) &&
                  ASN1_INTEGER_set(X509_get_serialNumber(x), 3) &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) &&
                  X509_set_subject_name(x, name) && X509_set_issuer_name(x, X509_get_subject_name(ca)) &&
                  X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
                  X509_gmtime_adj(X509_getm_notAfter(x), 86400) && X509_set_pubkey(x, key) &&
                  X509_sign(x, ca_key, md) > 0;
  X509_NAME_free(name);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

class GostTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vqtest::GostOracle::available()) return;
    s_dir.reset(new TempDir);
    s_error = vqtest::makeServerPki(*s_dir);
    if (!s_error.empty()) return;
    s_token = vqtest::TestToken::softToken(VQ_SOFT_TOKEN_MODULE, VQ_SOFT_TOKEN_CTL, s_error);
    if (!s_token) return;
    // GOST R 34.10-2012 256-bit on the TC26 A curve with Streebog-256, and 512-bit on
    // the TC26 A curve with Streebog-512.
    const struct {
      CK_MECHANISM_TYPE mechanism;
      const char* paramset;
      const char* hash;
    } kinds[2] = {{CKM_GOSTR3410_KEY_PAIR_GEN, "06092a8503070102010101", "06082a85030701010202"},
                  {CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN, "06092a8503070102010201", "06082a85030701010203"}};
    vq_eng_p11_session session = vq_eng_p11_session_wrap(s_token->f, s_token->session, 0, nullptr);
    for (int i = 0; i < 2; ++i) {
      const vqtest::KeyPair pair = s_token->gostPair(kinds[i].mechanism, vqtest::unhex(kinds[i].paramset),
                                                     vqtest::unhex(kinds[i].hash));
      s_key[i] = session ? vq_eng_p11_key_pair_wrap(session, pair.first, pair.second) : nullptr;
      s_cert[i] = s_key[i] ? issue(*s_dir, s_key[i], "token client") : nullptr;
      if (!s_cert[i]) s_error = "token key or its certificate: " + vqtest::errorText(ERR_peek_last_error());
    }
    vq_eng_p11_session_free(session);
  }
  static void TearDownTestSuite() {
    for (int i = 0; i < 2; ++i) {
      X509_free(s_cert[i]);
      EVP_PKEY_free(s_key[i]);
      s_cert[i] = nullptr;
      s_key[i] = nullptr;
    }
    s_token.reset();
    s_dir.reset();
  }
  void SetUp() override {
    if (!vqtest::GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
    ASSERT_TRUE(s_error.empty()) << s_error;
  }

  static std::unique_ptr<TempDir> s_dir;
  static std::unique_ptr<vqtest::TestToken> s_token;
  static EVP_PKEY* s_key[2];  // 256-bit, 512-bit
  static X509* s_cert[2];
  static std::string s_error;
};
std::unique_ptr<TempDir> GostTls::s_dir;
std::unique_ptr<vqtest::TestToken> GostTls::s_token;
EVP_PKEY* GostTls::s_key[2] = {};
X509* GostTls::s_cert[2] = {};
std::string GostTls::s_error;

class GostTlsSuite : public GostTls, public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

TEST_P(GostTlsSuite, TokenClientKeyHandshakesAndExchangesData) {
  const char* suite = std::get<0>(GetParam());
  const int kind = std::get<1>(GetParam());
  vqtest::GostServer server(*s_dir, suite, {2});
  ASSERT_GT(server.port(), 0) << server.output();
  SSL_CTX* ctx = vqtest::clientContext(*s_dir, suite, s_cert[kind], s_key[kind]);
  ASSERT_NE(ctx, nullptr);
  // Two connections, each a full handshake; lines of one and of several records both
  // ways (s_server reads lines of up to 16 KiB).
  for (int i = 0; i < 2; ++i) {
    const std::string error = vqtest::exchange(
        ctx, server.port(), {"hello", std::string(5000, 'a') + "b", std::string(15000, 'x') + "yz"});
    EXPECT_EQ(error, "") << server.output();
  }
  SSL_CTX_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Suites, GostTlsSuite,
                         ::testing::Combine(::testing::ValuesIn(vqtest::kGostSuites),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, int>>& info) {
                           std::string name = std::get<0>(info.param);
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name + (std::get<1>(info.param) ? "_key512" : "_key256");
                         });

// Without a client certificate the server's -Verify 1 refuses the handshake.
TEST_F(GostTls, ServerRequiresTheClientCertificate) {
  vqtest::GostServer server(*s_dir, vqtest::kGostSuites[0], {1});
  ASSERT_GT(server.port(), 0) << server.output();
  SSL_CTX* ctx = vqtest::clientContext(*s_dir, vqtest::kGostSuites[0], nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(vqtest::exchange(ctx, server.port(), {"hello"}), "");
  SSL_CTX_free(ctx);
}

}  // namespace
