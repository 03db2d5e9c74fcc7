// The token model and the token manager on the software token, linked in as in
// vqbridge; tokens are filled and moved by vqtokenfill and vqtokenctl in child
// processes on the same state directory.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/x509.h>

#include "Token.h"
#include "TokenManager.h"
#include "host_env.h"
#include "oracle.h"
#include "tls_harness.h"
#include "token_fixture.h"
#include "vqpkcs11/softtoken_test.h"
#include "vqpkcs11/vendor.h"

using namespace velkor::pkcs11;
using Tok = TokenTemplate<TokenHelper>;
using Manager = TokenManagerTemplate<TokenManagerHelper>;

namespace {

// One recorded C_EX_SlotManage call. list is copied only in query mode, after the module has
// filled it, because only then does data point to such a list.
struct SlotManageCall {
  CK_SLOT_ID slot;
  CK_ULONG mode;
  void* data;
  CK_VQ_SLOT_MANAGE_LIST list;  // after the call, for the query mode
};
// Global because the shim is a plain C function with no context; SetUp clears it before each test.
std::vector<SlotManageCall> gSlotManage;
// The module's own function table, kept so the shim can forward to the real C_EX_SlotManage.
CK_FUNCTION_LIST_EXTENDED gModuleExtended;

// Forwards first and records afterwards, so a query's copied list holds what the module wrote; the
// module's return value is passed back unchanged.
extern "C" CK_RV slotManageShim(CK_SLOT_ID slot, CK_ULONG mode, CK_VOID_PTR data) {
  const CK_RV rv = gModuleExtended.C_EX_SlotManage(slot, mode, data);
  SlotManageCall call{slot, mode, data, {}};
  if (mode == VQ_SLOT_MANAGE_QUERY) call.list = *static_cast<CK_VQ_SLOT_MANAGE_LIST*>(data);
  gSlotManage.push_back(call);
  return rv;
}

}  // namespace

// The module's extended list with the slot management recorded; the extension binding
// finds this definition first in the program's symbol scope.
extern "C" __attribute__((visibility("default"))) CK_RV C_EX_GetFunctionListExtended(
    CK_FUNCTION_LIST_EXTENDED_PTR_PTR out) {
  // The static is built once, on the first call. RTLD_NEXT looks the symbol up in objects after
  // this one, which yields the module's own definition; without it nothing could be forwarded, so
  // the program aborts. Callers get a pointer to this static copy, so it stays valid for the
  // program's life, with only C_EX_SlotManage replaced.
  static CK_FUNCTION_LIST_EXTENDED shimmed = [] {
    using Get = CK_RV (*)(CK_FUNCTION_LIST_EXTENDED_PTR_PTR);
    auto next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "C_EX_GetFunctionListExtended"));
    CK_FUNCTION_LIST_EXTENDED* module = nullptr;
    if (!next || next(&module) != CKR_OK) abort();
    gModuleExtended = *module;
    CK_FUNCTION_LIST_EXTENDED copy = *module;
    copy.C_EX_SlotManage = slotManageShim;
    return copy;
  }();
  *out = &shimmed;
  return CKR_OK;
}

namespace {

const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new vqtest::HostEnvironment);

// Returns the token in the slot with the given id, or nullptr when no slot listed by
// getSlotList(true) has that id.
std::shared_ptr<Token> tokenIn(Pkcs11& p11, CK_SLOT_ID id) {
  for (auto& slot : p11.getSlotList(true))
    if (slot->slotId() == id) return slot->token();
  return nullptr;
}

// The zeroed buffer makes a missing common name read as an empty string, and OpenSSL truncates
// longer names to fit the 256 bytes.
std::string commonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// Returns the first certificate with that common name; throwing makes an absent one fail the test
// with its name in the message.
const Cert& certNamed(const Tok& token, const std::string& name) {
  for (const Cert& cert : token.enumCerts())
    if (commonName(cert.x509()) == name) return cert;
  throw std::runtime_error("no certificate " + name);
}

// The first call, with no buffer, returns the trace's length, and the second writes the trace with
// room for a terminator. Each entry is read as a function name followed by its return value, and
// only the names are kept.
std::vector<std::string> traceNames() {
  std::string text(vqpkcs11_test_trace_read(nullptr, 0), '\0');
  vqpkcs11_test_trace_read(text.data(), text.size() + 1);
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string name, rv; lines >> name >> rv;) names.push_back(name);
  return names;
}

// Resets the module's test state around each test and clears the recorded slot calls; Google Test
// builds a new TokenTest, and so a new fixture, for every test.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vqpkcs11_test_reset();
    gSlotManage.clear();
  }
  void TearDown() override { vqpkcs11_test_reset(); }

  // Creates a token with the fixture's user and SO PINs through the control tool and returns its
  // output; options such as --slot and --profile are appended unchanged.
  std::string createToken(const std::string& serial, const std::vector<std::string>& options) {
    std::vector<std::string> args{"create",     serial,
                                  "--user-pin", vqtest::TokenFixture::kUserPin,
                                  "--so-pin",   vqtest::TokenFixture::kSoPin};
    args.insert(args.end(), options.begin(), options.end());
    return fixture.ctl(args);
  }

  vqtest::TokenFixture fixture;
};

TEST_F(TokenTest, ListsGostCertificatesStoredOnceWithOnePublicKey) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> listed;
    size_t errorLines;
  };
  // The standard fill should list three certificates and log one error line, while fills with only
  // RSA or EC objects list nothing.
  const Case cases[] = {
      {"empty", {}, {}, 0},
      {"rsa and ec only", {"foreign:01:rsa:rsa", "foreign:02:ec:ec"}, {}, 0},
      {"standard", {"standard"}, {"alice", "alice-shared", "bob"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::TokenFixture filled;
    ASSERT_NO_THROW(filled.fill(1, c.items));
    vqtest::LogCapture log;
    Pkcs11 p11;
    Tok token(&p11, tokenIn(p11, 1));

    // Greatest SHA-1 fingerprint first, as the Debian engine's openssl prints them.
    std::vector<std::pair<std::string, std::string>> byFingerprint;
    for (const std::string& name : c.listed) {
      const auto r = vqtest::GostOracle::run(
          {"x509", "-noout", "-fingerprint", "-sha1", "-in", filled.out().file(name + ".pem")});
      byFingerprint.emplace_back(std::string(r.begin(), r.end()), name);
    }
    // Sorting through reverse iterators orders the pairs in descending order, by printed
    // fingerprint first and name second.
    std::sort(byFingerprint.rbegin(), byFingerprint.rend());
    std::vector<std::string> expected, listed;
    for (const auto& entry : byFingerprint) expected.push_back(entry.second);
    for (const Cert& cert : token.enumCerts()) listed.push_back(commonName(cert.x509()));
    EXPECT_EQ(expected, listed);
    EXPECT_EQ(c.errorLines, log.errors().size());
    // Each listed certificate carries its key pair's id: 0b for bob, and 0a for both alice
    // certificates.
    for (const Cert& cert : token.enumCerts())
      EXPECT_EQ(commonName(cert.x509()) == "bob" ? vqtest::Bytes{0x0b} : vqtest::Bytes{0x0a}, cert.id());
  }
}

TEST_F(TokenTest, KeyAfterLoginSignsTlsHandshakeOnTheToken) {
  // alice and alice-shared are two certificates for the single key pair 0a.
  ASSERT_NO_THROW(fixture.fill(1, {"pair:0a", "cert:0a:alice", "cert:0a:alice-shared"}));
  Pkcs11 p11;
  Tok first(&p11, tokenIn(p11, 1));
  // Before the login the private key is not visible, so no key is found.
  EXPECT_EQ(nullptr, first.keyByCert(certNamed(first, "alice")));
  first.login(vqtest::TokenFixture::kUserPin);
  // Searched once, before the login: only a new token object searches again.
  EXPECT_EQ(nullptr, first.keyByCert(certNamed(first, "alice")));

  Tok token(&p11, tokenIn(p11, 1));  // logged in too: the login belongs to the process
  const Cert& alice = certNamed(token, "alice");
  // Tracing starts only now, so the count below covers just this object's key search.
  vqpkcs11_test_trace(1);
  EVP_PKEY* key = token.keyByCert(alice);
  ASSERT_NE(nullptr, key);
  // Repeated calls, and a second certificate with the same id, return the same EVP_PKEY pointer
  // without another search.
  EXPECT_EQ(key, token.keyByCert(alice));
  EXPECT_EQ(key, token.keyByCert(certNamed(token, "alice-shared")));
  const auto calls = traceNames();
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "C_FindObjectsInit"));

  vqtest::ServerOptions options;
  options.naccept = 1;
  options.extraArgs = {"-verify_return_error"};
  // A local GOST server that accepts one connection; -verify_return_error makes a failed
  // verification end the handshake, and a port of 0 means the server did not start.
  vqtest::GostServer server(fixture.ca(), "LEGACY-GOST2012-GOST8912-GOST8912", options);
  ASSERT_NE(0, server.port());
  SSL_CTX* ctx = vqtest::clientContext(fixture.ca(), "LEGACY-GOST2012-GOST8912-GOST8912", alice.x509(), key);
  ASSERT_NE(nullptr, ctx);
  vqpkcs11_test_trace(1);
  // An empty string means the exchange succeeded; otherwise the server's output is shown. A C_Sign
  // in the trace afterwards shows the handshake signature was made through the token.
  EXPECT_EQ("", vqtest::exchange(ctx, server.port(), {"signed on the token"})) << server.output();
  SSL_CTX_free(ctx);
  const auto signing = traceNames();
  EXPECT_NE(signing.end(), std::find(signing.begin(), signing.end(), "C_Sign"));
}

TEST_F(TokenTest, PreparesSlotReadsInfoAndKeepsIdentityAfterRemoval) {
  // A second token with the "net" profile goes into slot 4; slot 1 holds the token with serial
  // 0000000001.
  createToken("0000000002", {"--profile", "net", "--slot", "4"});
  Pkcs11 p11;
  Tok sigma(&p11, tokenIn(p11, 1));
  // For slot 1 the token object queries once and, with a count of 0, applies nothing.
  ASSERT_EQ(1u, gSlotManage.size());
  EXPECT_EQ(VQ_SLOT_MANAGE_QUERY, gSlotManage[0].mode);
  EXPECT_EQ(0u, gSlotManage[0].list.ulCount);

  gSlotManage.clear();
  Tok net(&p11, tokenIn(p11, 4));
  // For slot 4 the first query passes no buffer and gets the count 2, the second fills a buffer of
  // that size, and apply is given that same buffer.
  ASSERT_EQ(3u, gSlotManage.size());
  EXPECT_EQ(4u, gSlotManage[0].slot);
  EXPECT_EQ(VQ_SLOT_MANAGE_QUERY, gSlotManage[0].mode);
  EXPECT_EQ(nullptr, gSlotManage[0].list.pWords);
  EXPECT_EQ(2u, gSlotManage[0].list.ulCount);
  EXPECT_EQ(VQ_SLOT_MANAGE_QUERY, gSlotManage[1].mode);
  ASSERT_NE(nullptr, gSlotManage[1].list.pWords);
  EXPECT_EQ(2u, gSlotManage[1].list.ulCount);
  EXPECT_EQ(VQ_SLOT_MANAGE_APPLY, gSlotManage[2].mode);
  EXPECT_EQ(static_cast<void*>(gSlotManage[1].list.pWords), gSlotManage[2].data);

  vqtest::LogCapture log;
  logTokenInfo(sigma.getTokenInfo());
  const auto lines = log.at(LogLevel::info);
  ASSERT_EQ(1u, lines.size());
  // The free space varies, so the pattern accepts any number of KB there.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(Detect attaching of Velkor Sigma \(60\.0\.30\.1\)\[\d+ KB )"
                                            R"(free of 262144 KB\]\. Rest User PIN attempts: 10/10)")))
      << lines[0];

  // After removal the identity read at construction is still returned, while calls that reach the
  // module throw.
  fixture.ctl({"remove", "1"});
  EXPECT_EQ("0000000001", sigma.serialNumber());
  EXPECT_EQ("Velkor Sigma", sigma.model());
  EXPECT_FALSE(sigma.manufacturerId().empty());
  EXPECT_THROW(sigma.getTokenInfo(), Pkcs11Exception);
  EXPECT_THROW(sigma.login(vqtest::TokenFixture::kUserPin), Pkcs11Exception);
}

// Token events as (serial, state), waited for with a deadline.
class Events {
 public:
  void operator()(const Manager::TokenPtr& token, TokenState state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.emplace_back(token->serialNumber(), state);
    m_changed.notify_all();
  }
  std::vector<std::pair<std::string, TokenState>> take(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= count; });
    std::vector<std::pair<std::string, TokenState>> taken(m_events.begin(), m_events.end());
    m_events.clear();
    return taken;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::pair<std::string, TokenState>> m_events;
};

// A set, so the comparison ignores the order in which tokens are listed.
std::set<std::string> serials(const Manager& manager) {
  std::set<std::string> out;
  for (const auto& token : manager.tokens()) out.insert(token->serialNumber());
  return out;
}

// Polls every 10 ms and returns false once 10 s have passed with the condition still false.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(TokenTest, ManagerListsTokensPresentAtStart) {
  // Slot 4 gets a second token before the manager is built, so both are listed at construction,
  // with one info line each.
  createToken("0000000002", {"--slot", "4"});
  Pkcs11 p11;
  {
    vqtest::LogCapture log;
    Manager manager(&p11);
    EXPECT_EQ((std::set<std::string>{"0000000001", "0000000002"}), serials(manager));
    EXPECT_EQ(2u, log.at(LogLevel::info).size());
    EXPECT_TRUE(log.errors().empty());
  }
  {
    // A token whose extended information fails is logged and left out.
    vqtest::LogCapture log;
    // With this call failing, one of the two tokens drops out, leaving a single error line.
    vqpkcs11_test_inject("C_EX_GetTokenInfoExtended", CKR_DEVICE_ERROR);
    const auto started = std::chrono::steady_clock::now();
    {
      Manager manager(&p11);
      EXPECT_EQ(1u, manager.tokens().size());
    }
    // Never started: the destructor does not wait for a watch.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ((std::vector<std::string>{"PKCS11: CKR_DEVICE_ERROR"}), log.errors());
  }
}

TEST_F(TokenTest, ManagerWatchFollowsTokensUntilFinalize) {
  createToken("0000000002", {});
  Pkcs11 p11;
  vqtest::LogCapture log;
  Events events;
  auto manager = std::make_unique<Manager>(&p11);
  // std::ref makes the manager call this Events object rather than a copy; it is declared before
  // the manager, so it outlives it.
  manager->connectTokenEvent(std::ref(events));
  // start begins the watch, and the token events below arrive from it.
  manager->start();
  using E = std::vector<std::pair<std::string, TokenState>>;
  const auto connected = TokenState::connected, disconnected = TokenState::disconnected;

  fixture.ctl({"insert", "0000000002", "4"});
  EXPECT_EQ((E{{"0000000002", connected}}), events.take(1));
  fixture.ctl({"remove", "1"});
  EXPECT_EQ((E{{"0000000001", disconnected}}), events.take(1));
  EXPECT_EQ((std::set<std::string>{"0000000002"}), serials(*manager));
  // Moving a token reports it as disconnected and then connected again, under the same serial.
  fixture.ctl({"move", "4", "9"});
  EXPECT_EQ((E{{"0000000002", disconnected}, {"0000000002", connected}}), events.take(2));
  fixture.ctl({"insert", "0000000001", "1"});
  EXPECT_EQ((E{{"0000000001", connected}}), events.take(1));
  EXPECT_EQ((std::set<std::string>{"0000000001", "0000000002"}), serials(*manager));
  EXPECT_TRUE(log.errors().empty());

  // With the extended info failing, the new token in slot 4 logs an error and produces neither an
  // event nor a list entry.
  vqpkcs11_test_inject("C_EX_GetTokenInfoExtended", CKR_DEVICE_ERROR);
  createToken("0000000003", {"--slot", "4"});
  EXPECT_TRUE(waitFor([&] { return !log.errors().empty(); }));
  EXPECT_EQ((std::vector<std::string>{"PKCS11: CKR_DEVICE_ERROR"}), log.errors());
  EXPECT_EQ(0u, events.pending());
  EXPECT_EQ((std::set<std::string>{"0000000001", "0000000002"}), serials(*manager));

  log.clear();
  // The module is finalized before the manager is destroyed, and the watch must end without
  // logging an error.
  p11.finalize();
  manager.reset();
  EXPECT_TRUE(log.errors().empty());
}

}  // namespace
