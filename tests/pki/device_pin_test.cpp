// Login, PINs, formatting, fingerprint sets and the PIN cache on a token device, checked
// from outside with pkcs11-tool and vqtokenctl.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/optional/optional_io.hpp>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "pki_env.h"

namespace {

using vqtest::kSoPin;
using vqtest::kUserPin;
using vqtest::PluginEnv;

using vqtest::codeOf;
// Fixture whose PluginEnv and PinCache are created once for the whole suite and shared by every
// test, while each test gets a freshly reset token and its own Crypto. Cache entries therefore
// outlive a test and a token reset, so tests that save one remove it at the end.
class DevicePinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new PluginEnv;
    // The cache is built in the environment's folder after the environment exists, and
    // TearDownTestSuite deletes them in the reverse order.
    cache = new PinCache(env->folder());
  }
  static void TearDownTestSuite() {
    delete cache;
    delete env;
  }
  void SetUp() override {
    // Resetting the token before every test undoes earlier PIN changes, lockouts and created
    // slots, so retry counts and PINs start from the same state.
    env->tokenctl({"reset"});
    startCrypto();
  }
  void startCrypto() {
    // Destroying the old Crypto first means it is gone before the new one is constructed, rather
    // than after, as a plain assignment of make_unique would do.
    crypto.reset();
    crypto = std::make_unique<Crypto>(cache, env->folder());
    // Devices are only reachable through device(slot, …) after enumeration, which is why tests
    // that create a slot with tokenctl enumerate again.
    crypto->enumerateDevices();
  }
  // Checks the token from outside the plugin: pkcs11-tool logs in with the given PIN and lists
  // objects, and the result is true only when that process succeeds.
  bool toolLogin(const std::string& pin, const std::string& slot = "1") {
    return env->pkcs11Tool({"--slot", slot, "--login", "--pin", pin, "-O"}).ok();
  }
  std::uint64_t retriesLeft(unsigned long slot = 1) {
    return crypto->device(slot, false)->pins().retriesLeft;
  }

  static PluginEnv* env;
  static PinCache* cache;
  std::unique_ptr<Crypto> crypto;
};
PluginEnv* DevicePinTest::env = nullptr;
PinCache* DevicePinTest::cache = nullptr;

// With tries = 10, nine wrong PINs each give 17 and leave 9, 8, … 1 tries. The tenth wrong PIN
// only needs to fail, and after it even the right PIN gives 18. A wrong SO PIN cannot unblock, and
// the right one restores kUserPin, which getPin then reports.
TEST_F(DevicePinTest, WrongPinsThenLockedThenUnblocked) {
  Pkcs11DeviceBase* d = crypto->device(1, false);
  const std::uint64_t tries = retriesLeft();
  // At least two tries are needed so the loop runs once and one try remains for the locking
  // attempt.
  ASSERT_GT(tries, 1u);
  for (std::uint64_t i = 1; i < tries; ++i) {
    EXPECT_EQ(codeOf([&] { d->login("00000000"); }), 17);
    EXPECT_EQ(retriesLeft(), tries - i);
  }
  EXPECT_NE(codeOf([&] { d->login("00000000"); }), 0);
  EXPECT_EQ(codeOf([&] { d->login(kUserPin); }), 18);
  EXPECT_FALSE(d->isLoggedIn());
  EXPECT_FALSE(toolLogin(kUserPin));
  EXPECT_EQ(codeOf([&] { d->unblockUserPin("99999999"); }), 17);
  d->unblockUserPin(kSoPin);
  EXPECT_TRUE(toolLogin(kUserPin));
  d->login(kUserPin);
  EXPECT_TRUE(d->isLoggedIn());
  EXPECT_EQ(d->getPin(), kUserPin);
}

// changePin keeps the device logged in under the new PIN. initPin with the SO PIN changes the
// token's PIN but not the PIN the device keeps, so getPin still returns 99887766.
TEST_F(DevicePinTest, ChangeAndInitialiseTheUserPin) {
  Pkcs11DeviceBase* d = crypto->device(1, false);
  d->changePin(kUserPin, "99887766");
  EXPECT_TRUE(d->isLoggedIn());
  EXPECT_EQ(d->getPin(), "99887766");
  EXPECT_TRUE(toolLogin("99887766"));
  EXPECT_FALSE(toolLogin(kUserPin));
  d->logout();
  EXPECT_FALSE(d->isLoggedIn());

  EXPECT_EQ(codeOf([&] { d->initPin("99999999", "44556677"); }), 17);
  d->initPin(kSoPin, "44556677");
  EXPECT_TRUE(toolLogin("44556677"));
  EXPECT_EQ(d->getPin(), "99887766") << "the kept PIN is the device's own";
}

// Shows how the second argument of device() acts on a kept PIN. true logs in with it, if there is
// one; false logs out. When the token no longer accepts the kept PIN, true throws 8.
TEST_F(DevicePinTest, UpdateStateFollowsTheCallerAndNoticesAnOutsideChange) {
  Pkcs11DeviceBase* d = crypto->device(1, true);
  EXPECT_FALSE(d->isLoggedIn()) << "no kept PIN: nothing to do";
  d->login(kUserPin);
  crypto->device(1, false);
  EXPECT_FALSE(d->isLoggedIn());
  crypto->device(1, true);
  EXPECT_TRUE(d->isLoggedIn());
  crypto->device(1, false);
  ASSERT_TRUE(
      env->pkcs11Tool({"--slot", "1", "--login", "--pin", kUserPin, "--change-pin", "--new-pin", "12121212"})
          .ok());
  EXPECT_EQ(codeOf([&] { crypto->device(1, true); }), 8);
}

// A new token in slot 4 is formatted with empty PINs, and the outside login then succeeds with the
// PIN the test expects after such a format. A new Crypto confirms the label was written to the
// token.
TEST_F(DevicePinTest, FormatWithDefaultPinsAndWithAWrongSoPin) {
  env->tokenctl({"create", "0000000002", "--slot", "4", "--so-pin", "30692047"});
  crypto->enumerateDevices();
  crypto->device(4, false)->format("", "", "formatted");
  EXPECT_TRUE(toolLogin("51930486", "4"));
  startCrypto();
  EXPECT_EQ(crypto->device(4, false)->label(), "formatted");

  Pkcs11DeviceBase* d = crypto->device(1, false);
  // A wrong SO PIN makes format fail with 17 and leaves the device without a usable session, so
  // its own login gives 24, while pkcs11-tool can still log in with the unchanged PIN.
  EXPECT_EQ(codeOf([&] { d->format("99999999", "", "x"); }), 17);
  EXPECT_EQ(codeOf([&] { d->login(kUserPin); }), 24) << "the device's session is gone";
  EXPECT_TRUE(toolLogin(kUserPin)) << "the token is unchanged";
}

// Slot 1 has no biometry (206). On the palm-profile token, before any enrolment there is no set
// (204), no set with ID 7 (208) and no bio login, so reading its ID throws bad_optional_access.
TEST_F(DevicePinTest, FingerprintSets) {
  EXPECT_EQ(codeOf([&] { crypto->device(1, false)->checkBioSupport(); }), 206);
  env->tokenctl({"create", "P", "--profile", "palm", "--slot", "4"});
  crypto->enumerateDevices();
  Pkcs11DeviceBase* d = crypto->device(4, false);
  d->checkBioSupport();
  EXPECT_EQ(codeOf([&] { d->getSingleConvolutionsId(); }), 204);
  EXPECT_EQ(codeOf([&] { d->getAuthenticationFactor(7); }), 208);
  EXPECT_THROW(d->getLoggedInBioConvolutionsId(), std::bad_optional_access);

  env->tokenctl({"enroll", "P", "7", "a1b2c3", "--attempts", "3"});
  EXPECT_EQ(d->getSingleConvolutionsId(), 7u);
  const unsigned long factor = d->getAuthenticationFactor(7);
  EXPECT_EQ(d->bioAttempts(7).attemptsMax, 3u);
  std::vector<unsigned char, AllocatorWithRandom<unsigned char>> right = {0xa1, 0xb2, 0xc3}, wrong = {0x01};
  EXPECT_TRUE(d->loginBio(7, factor, right));
  EXPECT_TRUE(d->isLoggedInBio());
  EXPECT_EQ(d->getLoggedInBioConvolutionsId(), 7u);
  d->logoutBio(factor);
  EXPECT_FALSE(d->isLoggedInBio());
  // A wrong template returns false and costs one attempt: 3 becomes 2. The loop then stops at the
  // first call that throws, which must be the lock error 215.
  EXPECT_FALSE(d->loginBio(7, factor, wrong));
  EXPECT_EQ(d->bioAttempts(7).attemptsLeft, 2u);
  int code = 0;
  for (int i = 0; i < 3 && code == 0; ++i) code = codeOf([&] { d->loginBio(7, factor, wrong); });
  EXPECT_EQ(code, 215);

  // With sets 7 and 8 enrolled, getSingleConvolutionsId cannot pick one (209). A second set with
  // ID 8 makes that ID ambiguous (210).
  env->tokenctl({"enroll", "P", "8", "0102", "--user-pin", kUserPin});
  EXPECT_EQ(codeOf([&] { d->getSingleConvolutionsId(); }), 209);
  env->tokenctl({"enroll", "P", "8", "0304"});
  EXPECT_EQ(codeOf([&] { d->getAuthenticationFactor(8); }), 210);
}

// A PIN cached under the token's serial logs a new Crypto in straight away. In that mode, logout
// is undone when the device is fetched again. changePin rewrites the cache entry. removePin
// reports true only while an entry exists, and after it logout sticks until savePin stores the
// current PIN again.
TEST_F(DevicePinTest, CachedPinLogsInAndStays) {
  cache->save("0000000001", kUserPin);
  startCrypto();
  Pkcs11DeviceBase* d = crypto->device(1, false);
  EXPECT_TRUE(d->isLoggedIn());
  EXPECT_TRUE(d->pins().isPinCached);
  d->logout();
  crypto->device(1, false);
  EXPECT_TRUE(d->isLoggedIn()) << "PIN-cache mode keeps the login";
  d->changePin(kUserPin, "99887766");
  EXPECT_EQ(cache->load("0000000001"), std::string("99887766"));
  EXPECT_TRUE(d->removePin());
  EXPECT_FALSE(d->removePin());
  EXPECT_FALSE(d->pins().isPinCached);
  d->logout();
  EXPECT_FALSE(d->isLoggedIn());
  d->login("99887766");
  d->savePin();
  EXPECT_EQ(cache->load("0000000001"), std::string("99887766"));
  // The cache is shared by the whole suite, so the entry is removed to keep later tests from
  // logging in with it.
  cache->remove("0000000001");
}

// A change that fails after its logout leaves a cached-PIN device logged in with the kept
// PIN, unless the token refuses that PIN too.
TEST_F(DevicePinTest, FailedChangeInCacheModeLogsInAgainWithTheKeptPin) {
  cache->save("0000000001", kUserPin);
  startCrypto();
  Pkcs11DeviceBase* d = crypto->device(1, false);
  EXPECT_EQ(codeOf([&] { d->changePin("00000000", "99887766"); }), 17);
  EXPECT_TRUE(d->isLoggedIn());
  EXPECT_TRUE(d->pins().isPinCached);
  EXPECT_EQ(cache->load("0000000001"), std::string(kUserPin));
  startCrypto();
  d = crypto->device(1, false);
  EXPECT_TRUE(d->isLoggedIn()) << "a new device logs in from the cache";

  // After the token's PIN changes behind the plugin's back, the kept PIN is refused as well, so
  // the failed change leaves the device logged out.
  ASSERT_TRUE(
      env->pkcs11Tool({"--slot", "1", "--login", "--pin", kUserPin, "--change-pin", "--new-pin", "12121212"})
          .ok());
  EXPECT_EQ(codeOf([&] { d->changePin("00000000", "99887766"); }), 17);
  EXPECT_FALSE(d->isLoggedIn());
  cache->remove("0000000001");
}

TEST_F(DevicePinTest, RefusedCachedPinCostsOneTryAndTheEntry) {
  // The count is read before the bad entry is saved, through the Crypto that has no cached PIN.
  const std::uint64_t tries = retriesLeft();
  cache->save("0000000001", "00000000");
  crypto.reset();
  crypto = std::make_unique<Crypto>(cache, env->folder());
  crypto->enumerateDevices();
  Pkcs11DeviceBase* d = crypto->device(1, false);
  // Building the device tries the cached PIN once. The refusal costs one retry, turns PIN-cache
  // mode off and deletes the cache entry.
  EXPECT_FALSE(d->isLoggedIn());
  EXPECT_FALSE(d->pins().isPinCached);
  EXPECT_EQ(retriesLeft(), tries - 1);
  EXPECT_FALSE(cache->load("0000000001"));
}

// The software token's test hooks, in the module the context loaded.
struct Hooks {
  void (*inject)(const char*, unsigned long);
  void (*trace)(int);
  size_t (*traceRead)(char*, size_t);
};
Hooks hooks(const std::string& module) {
  // RTLD_NOLOAD only returns a handle if the module is already loaded, and dlclose drops just that
  // extra reference, so the symbols stay valid while the context keeps the module.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  Hooks h{reinterpret_cast<decltype(Hooks::inject)>(dlsym(handle, "vqpkcs11_test_inject")),
          reinterpret_cast<decltype(Hooks::trace)>(dlsym(handle, "vqpkcs11_test_trace")),
          reinterpret_cast<decltype(Hooks::traceRead)>(dlsym(handle, "vqpkcs11_test_trace_read"))};
  dlclose(handle);
  return h;
}

TEST_F(DevicePinTest, FailedSearchIsFinishedSoTheNextOneWorks) {
  Pkcs11DeviceBase* d = crypto->device(1, false);
  // The next C_FindObjects is made to return CKR_DEVICE_ERROR, which surfaces as 26. The following
  // search and the features() call must then still succeed.
  hooks(env->modulePath()).inject("C_FindObjects", CKR_DEVICE_ERROR);
  EXPECT_EQ(codeOf([&] { d->findObjectHandles({}); }), 26);
  EXPECT_FALSE(d->findObjectHandles({}).empty());
  EXPECT_NO_THROW(d->features());
}

// A cache whose load always throws, so any construction that reads a cached PIN fails after its
// session is already open.
class FailingCache : public PinCacheBase {
 public:
  void save(const std::string&, const std::string&) override {}
  boost::optional<std::string> load(const std::string&) override { throw std::runtime_error("unreadable"); }
  bool remove(const std::string&) override { return false; }
};

TEST_F(DevicePinTest, FailedConstructionClosesItsSession) {
  FailingCache failing;
  vqtest::StandInCrypto stand(crypto->getFlist(), crypto->getFlistEx(), &failing);
  const Hooks h = hooks(env->modulePath());
  h.trace(1);
  EXPECT_THROW(Pkcs11Device(&stand, 1, boost::none), std::runtime_error);
  h.trace(0);
  // traceRead is called twice: first with no buffer to learn the trace length, then with a buffer
  // sized to that length plus one for the terminator.
  std::string trace(h.traceRead(nullptr, 0), '\0');
  h.traceRead(trace.data(), trace.size() + 1);
  // The failed constructor must both open and close session 0, so the trace has to contain both
  // calls.
  EXPECT_NE(trace.find("C_OpenSession 0"), std::string::npos) << trace;
  EXPECT_NE(trace.find("C_CloseSession 0"), std::string::npos) << trace;
}

}  // namespace
