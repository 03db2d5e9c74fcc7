// The API service over the software token, linked in as in vqbridge, with a credential
// keeper that records what it is asked: the port as registered and the credentials a
// token's removal drops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiServiceTemplate.h"
#include "Run.h"
#include "token_fixture.h"

namespace {

// Runs init() once before any test in the binary and teardownEngine() after the last one.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { init(); }
  void TearDown() override { teardownEngine(); }
};

// Registering at namespace scope adds the environment before the tests start; gtest owns the
// object from then on.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Records each call in order as "set host port" or "remove host port". set records before it
// throws for fail.test, so a failed registration still shows in calls.
struct RecordingKeeper : CredentialKeeper {
  std::vector<std::string> calls;

  void set(std::string_view host, unsigned short port, EVP_PKEY* key, X509* certificate) override {
    calls.push_back("set " + std::string(host) + " " + std::to_string(port));
    EXPECT_NE(nullptr, key);
    EXPECT_NE(nullptr, certificate);
    if (host == "fail.test") throw std::runtime_error("context failed");
  }
  void remove(std::string_view host, unsigned short port) override {
    calls.push_back("remove " + std::string(host) + " " + std::to_string(port));
  }
};

TEST(ApiService, RegisteredTargetsAndTheirRemoval) {
  vqtest::TokenFixture tokens;
  tokens.fill(1, {"pair:0a", "cert:0a:alice", "pair:0b", "cert:0b:bob"});
  velkor::pkcs11::Pkcs11 pkcs11;
  TokenManagerTemplate<TokenManagerHelper> manager(&pkcs11);
  CertManagerTemplate<CertManagerHelper> store;
  RecordingKeeper keeper;
  ApiServiceTemplate<ApiServiceHelper> service(&manager, &store, &keeper, 8080, "secret");

  api::ProxyInfo proxy;
  service.proxyInfo(proxy);
  EXPECT_EQ(8080, proxy.port);
  EXPECT_EQ("secret", proxy.auth);

  std::vector<api::Token> tokenList;
  service.queryTokens(tokenList);
  ASSERT_EQ(1u, tokenList.size());
  service.login(tokenList[0].guid, vqtest::TokenFixture::kUserPin);
  std::vector<api::Cert> certs;
  service.queryCerts(certs, R"({"tags":[0]})");
  ASSERT_EQ(2u, certs.size());

  // These ports show that the service keeps the low 16 bits: 70000 - 65536 = 4464, -1 becomes
  // 65535 and 65536 becomes 0, as the expected sets list.
  service.connect("b.test", 70000, certs[0].guid);
  service.connect("a.test", 443, certs[1].guid);
  service.connect("a.test", -1, certs[0].guid);
  service.connect("B.test", 65536, certs[1].guid);
  try {
    // The keeper's std::runtime_error comes back as api::Exception with code general and the
    // exception's text in additionalInfo.
    service.connect("fail.test", 1, certs[0].guid);
    ADD_FAILURE() << "a failing set was not reported";
  } catch (const api::Exception& e) {
    EXPECT_EQ(api::ErrorCode::general, e.code);
    EXPECT_EQ("context failed", e.additionalInfo);
  }
  const std::vector<std::string> sets{"set b.test 4464", "set a.test 443", "set a.test 65535", "set B.test 0",
                                      "set fail.test 1"};
  EXPECT_EQ(sets, keeper.calls);

  keeper.calls.clear();
  // Byte-wise, "B" (0x42) sorts before "a" (0x61), and for a.test the port 443 comes before 65535.
  service.handleTokenEvent(manager.tokens().at(0), TokenState::disconnected);
  // Host byte-wise, then port; the failed registration is dropped as well.
  const std::vector<std::string> removes{"remove B.test 0", "remove a.test 443", "remove a.test 65535",
                                         "remove b.test 4464", "remove fail.test 1"};
  EXPECT_EQ(removes, keeper.calls);

  try {
    // Once its token is gone, the certificate's guid no longer resolves, and connect reports
    // wrongArguments.
    service.connect("a.test", 443, certs[0].guid);
    ADD_FAILURE() << "a removed token's certificate still connects";
  } catch (const api::Exception& e) {
    EXPECT_EQ(api::ErrorCode::wrongArguments, e.code);
    EXPECT_EQ("Token with such guid is absent", e.additionalInfo);
  }
  pkcs11.finalize();
}

}  // namespace
