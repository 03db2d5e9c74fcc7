// The core's frame on the software token: two core objects stand for two pages sharing
// one context; outside changes come from pkcs11-tool and vqtokenctl.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Exception.h"
#include "core_env.h"

namespace {

using vqtest::codeOf;
using vqtest::kSoPin;
using vqtest::kUserPin;
using Device = Pkcs11DeviceBase;

// Each test starts from a reset token state with slot 20 (given a reader name) and an empty slot
// 30, plus tokens in slots 4, 9 and 20. Both cores share one Crypto, which uses the suite's PIN
// cache.
class CoreFrameTest : public vqtest::CoreSuite {
 protected:
  void SetUp() override {
    env->tokenctl({"reset"});
    env->tokenctl({"add-slot", "20", "SafeTech DeduRezez 1"});
    env->tokenctl({"add-slot", "30"});
    env->tokenctl({"create", "00FF", "--profile", "sigma2", "--label", "token 4", "--slot", "4"});
    env->tokenctl({"create", "12345678901", "--profile", "standard", "--label", "token 9", "--slot", "9"});
    env->tokenctl({"create", "zz", "--profile", "mini", "--label", "token 20", "--slot", "20"});
    crypto = std::make_unique<Crypto>(&folder->cache, env->folder());
    pageA = std::make_unique<CryptoPluginCore>(crypto.get());
    pageB = std::make_unique<CryptoPluginCore>(crypto.get());
    // Slot 30 has no token, so it is not listed.
    ASSERT_EQ(pageA->enumerateDevices(), (std::vector<unsigned long>{1, 4, 9, 20}));
  }
  // The cores are released before the Crypto they point to.
  void TearDown() override {
    pageA.reset();
    pageB.reset();
    crypto.reset();
  }

  std::unique_ptr<Crypto> crypto;
  std::unique_ptr<CryptoPluginCore> pageA, pageB;
};

// Login belongs to the page: A is logged in while B is not. A second login gives 93 even with a
// wrong PIN, so that check comes before the PIN. Logout or savePin without a login gives 19, a
// wrong PIN gives 17 and an unknown slot gives 3.
TEST_F(CoreFrameTest, EachPageSeesItsOwnLogin) {
  pageA->login(1, kUserPin);
  EXPECT_FALSE(pageB->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(1));
  EXPECT_TRUE(pageA->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(1));
  EXPECT_EQ(codeOf([&] { pageA->login(1, kUserPin); }), 93);
  EXPECT_EQ(codeOf([&] { pageB->logout(1); }), 19);
  EXPECT_EQ(codeOf([&] { pageB->savePin(1); }), 19);
  EXPECT_EQ(codeOf([&] { pageA->login(1, "00000000"); }), 93);
  pageA->logout(1);
  EXPECT_FALSE(pageA->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(1));
  EXPECT_EQ(codeOf([&] { pageA->logout(1); }), 19);
  EXPECT_EQ(codeOf([&] { pageB->login(1, "00000000"); }), 17);
  pageB->login(1, kUserPin);
  EXPECT_EQ(codeOf([&] { pageB->initPin(1, kSoPin, kUserPin); }), 93);
  EXPECT_EQ(codeOf([&] { pageB->unblockUserPin(1, kSoPin); }), 93);
  EXPECT_EQ(codeOf([&] { pageA->login(7, kUserPin); }), 3);
}

TEST_F(CoreFrameTest, PinChangedOutsideLogsThePageOut) {
  pageA->login(4, kUserPin);
  const vqtest::ProcResult change =
      env->pkcs11Tool({"--slot", "4", "--login", "--pin", kUserPin, "--change-pin", "--new-pin", "24681357"});
  ASSERT_TRUE(change.ok()) << change.err;
  // Page B's lookup logs the shared session out; page A's next one logs in again with
  // the PIN the device kept, which the token now refuses.
  EXPECT_FALSE(pageB->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(4));
  // A's next call tries the PIN its device kept, fails with 8, and leaves A logged out until it
  // logs in with the new PIN.
  EXPECT_EQ(codeOf([&] { pageA->getDeviceInfo<Device::TOKEN_INFO_LABEL>(4); }), 8);
  EXPECT_FALSE(pageA->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(4));
  EXPECT_EQ(codeOf([&] { pageA->logout(4); }), 19);
  pageA->login(4, "24681357");
  EXPECT_TRUE(pageA->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(4));
}

// After savePin, page B counts as logged in as well. removePin reports whether a PIN was cached,
// and removing it logs the page out.
TEST_F(CoreFrameTest, CachedPinLogsEveryPageIn) {
  EXPECT_FALSE(pageA->removePin(1));
  pageA->login(1, kUserPin);
  pageA->savePin(1);
  EXPECT_EQ(codeOf([&] { pageA->login(1, kUserPin); }), 93);
  EXPECT_EQ(codeOf([&] { pageB->login(1, kUserPin); }), 93);
  EXPECT_TRUE(pageB->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(1));
  EXPECT_TRUE(pageA->getDeviceInfo<Device::TOKEN_INFO_PINS_INFO>(1).isPinCached);
  EXPECT_TRUE(pageA->removePin(1));
  EXPECT_FALSE(pageA->getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(1));
  EXPECT_FALSE(pageA->removePin(1));
  EXPECT_EQ(codeOf([&] { pageA->logout(1); }), 19);
}

// Serials are the hex serial read as a decimal number, padded to 10 digits: 0x12345678901 is
// 1250999896321.
TEST_F(CoreFrameTest, SerialModelReaderAndFormats) {
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_SERIAL>(1), "0000000001");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_SERIAL>(4), "0000000255");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_SERIAL>(9), "1250999896321");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_SERIAL>(20), "0000000000");
  const std::pair<const char*, const char*> conversions[] = {
      {"00FF", "0000000255"},
      {" \t\nff", "0000000255"},
      {"12z4", "0000000018"},
      {"zz", "0000000000"},
      {"", "0000000000"},
      {"0x1F", "0000000000"},
      {"FFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"1FFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"123456789ABCDEF0123", "18446744073709551615"},
  };
  // Leading whitespace is skipped and reading stops at the first non-hex character ("12z4" gives
  // 0x12 = 18, and "0x1F" stops at 'x' to give 0). Values past 64 bits stay at
  // 18446744073709551615.
  for (const auto& c : conversions) EXPECT_EQ(decimalSerialNumber(c.first), c.second) << c.first;

  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_MODEL>(1), "Velkor Sigma 3.0");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_MODEL>(4), "Velkor Sigma 2.0");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_MODEL>(20), "Velkor Mini");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_READER>(20), "SafeTech DeduRezez 1");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_FORMATS>(20), 17u);
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_FORMATS>(1), 1u);
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_LABEL>(9), "token 9");
  EXPECT_EQ(pageA->getDeviceInfo<Device::TOKEN_INFO_DEVICE_TYPE>(1), Device::TOKEN_TYPE_VELKOR_SIGMA);
  EXPECT_EQ(codeOf([&] { pageA->getDeviceInfo<Device::TOKEN_INFO_SERIAL>(5); }), 3);
}

TEST_F(CoreFrameTest, FormatKeepsOrSetsTheLabel) {
  // Reads the label from the first "token label" line after slot "(0x9)" in the output of
  // pkcs11-tool -L.
  const auto label = [&] {
    const vqtest::ProcResult r = env->pkcs11Tool({"-L"});
    const std::string out(r.out.begin(), r.out.end());
    const size_t slot = out.find("(0x9)");
    const size_t at = out.find("token label", slot);
    const size_t colon = out.find(':', at);
    return out.substr(colon + 2, out.find('\n', colon) - colon - 2);
  };
  ASSERT_EQ(label(), "token 9");
  // Without "label", formatting keeps the old label, and the unknown key "other" does not make it
  // fail.
  pageA->formatToken(9, {{"adminPin", kSoPin}, {"newUserPin", "13572468"}, {"other", "x"}});
  EXPECT_EQ(label(), "token 9");
  // Formatting ends the device's session: a new device object for the slot.
  pageA->enumerateDevices();
  pageA->login(9, "13572468");
  pageA->logout(9);
  pageA->formatToken(9, {{"adminPin", kSoPin}, {"newUserPin", kUserPin}, {"label", "renamed"}});
  EXPECT_EQ(label(), "renamed");
  pageA->enumerateDevices();
  // Page B sees the new label once A has enumerated again, because the context is shared.
  EXPECT_EQ(pageB->getDeviceInfo<Device::TOKEN_INFO_LABEL>(9), "renamed");
  EXPECT_EQ(codeOf([&] { pageA->formatToken(9, {{"adminPin", "99999999"}}); }), 17);
}

// Argument checks that come before the lock answer also for a device that is not there;
// the others look the device up first.
TEST_F(CoreFrameTest, CheckOrder) {
  // For an absent slot, an empty argument gives 2 (or 186 for an empty file name) before any
  // lookup. Calls that look the device up first give 3.
  const unsigned long absent = 77;
  EXPECT_EQ(codeOf([&] { pageA->getBinaryFileInfo(absent, ""); }), 186);
  EXPECT_EQ(codeOf([&] { pageA->getCertificate(absent, ""); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER>(absent, ""); }),
            2);
  EXPECT_EQ(codeOf([&] { pageA->parseCertificate(absent, ""); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->parseCertificateFromString(""); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(absent, ""); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getKeyInfo<PrivateKeyBase::KEY_INFO_SPEC>(absent, ""); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getKeyInfo<PrivateKeyBase::KEY_INFO_USAGE_PERIOD>(absent, ""); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getKeyByCertificate(absent, ""); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getPublicKeyValue(absent, "", {}); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getCertLabel(absent, ""); }), 3);
  EXPECT_EQ(codeOf([&] { pageA->getKeyLabel(absent, ""); }), 3);
  EXPECT_EQ(codeOf([&] { pageA->getBinaryFileInfo(absent, "f"); }), 3);
  EXPECT_EQ(codeOf([&] { pageA->enumerateCertificates(absent, 1); }), 3);

  // Login before the text is looked at; then the key-algorithm check before the login.
  EXPECT_EQ(codeOf([&] { pageA->importCertificate(1, "not a certificate", 5); }), 19);
  EXPECT_EQ(codeOf([&] { pageA->getCertLabel(1, ""); }), 19);
  EXPECT_EQ(codeOf([&] { pageA->getKeyLabel(1, ""); }), 19);
  EXPECT_EQ(codeOf([&] { pageA->enumerateKeys(1, ""); }), 19);
  EXPECT_EQ(codeOf([&] { pageA->createBinaryFile(1, "", {}, false); }), 19);
  const auto generate = [&](unsigned long device, Device::PublicKeyAlgorithm algorithm) {
    return codeOf(
        [&] { pageA->generateKeyPair(device, boost::none, "m", {}, algorithm, 0, {}, {}, boost::none); });
  };
  // An algorithm the token refuses gives 28 even without a login; an accepted one reaches the
  // login check and gives 19.
  EXPECT_EQ(generate(9, Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256), 28);
  EXPECT_EQ(generate(9, Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001), 28);
  EXPECT_EQ(generate(9, Device::PUBLIC_KEY_ALGORITHM_ECDSA), 19);
  EXPECT_EQ(generate(9, Device::PUBLIC_KEY_ALGORITHM_RSA_2048), 19);
  EXPECT_EQ(generate(20, Device::PUBLIC_KEY_ALGORITHM_ECDSA), 28);
  EXPECT_EQ(generate(1, Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512), 19);
  EXPECT_EQ(generate(absent, Device::PUBLIC_KEY_ALGORITHM_ECDSA), 3);
}

TEST_F(CoreFrameTest, StoreOperations) {
  // Store type 3 is out of range, and a 59-character handle is refused with 2; a well-formed
  // handle that is not in the store gives 22.
  EXPECT_TRUE(pageA->enumerateStoreCertificates({{"storeType", 1}}).empty());
  EXPECT_EQ(codeOf([&] { pageA->enumerateStoreCertificates({{"storeType", 3}}); }), 2);
  EXPECT_EQ(codeOf([&] { pageA->getStoreCertificate(std::string(59, 'a'), {{"storeType", 0}}); }), 2);
  EXPECT_EQ(codeOf([&] {
              pageA->getStoreCertificate("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",
                                         {{"storeType", 2}});
            }),
            22);
}

// A thread waiting for a token event holds no lock: other calls run meanwhile, and an
// insertion by vqtokenctl wakes it.
TEST_F(CoreFrameTest, DeviceEventWaitRunsBesideOtherCalls) {
  env->tokenctl({"create", "EV01", "--profile", "sigma3", "--label", "late"});
  // The promise shows the thread has started, and the 100 ms sleep gives it time to reach the
  // wait.
  std::promise<void> started;
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value();
    return pageA->waitForDeviceEvent();
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Page B keeps working while page A waits, which shows the wait holds no lock, and the listing
  // still shows four slots.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pageB->getDeviceInfo<Device::TOKEN_INFO_LABEL>(9), "token 9");
    EXPECT_EQ(pageA->enumerateDevices().size(), 4u);
    pageB->login(1, kUserPin);
    pageB->logout(1);
  }
  // The wait has not returned before the insertion.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  env->tokenctl({"insert", "EV01", "30"});
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (std::pair<std::string, unsigned long>{"connected", 30}));
  EXPECT_EQ(pageB->getDeviceInfo<Device::TOKEN_INFO_LABEL>(30), "late");
  // After the insertion into slot 30, updateDevices reports two changes.
  const auto changes = pageB->updateDevices();
  EXPECT_EQ(changes.size(), 2u);
}

}  // namespace
