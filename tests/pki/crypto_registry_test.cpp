// The registry of connected tokens follows tokens that vqtokenctl, another process,
// creates, inserts, removes and moves.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "pki_env.h"

namespace {

using vqtest::kUserPin;
using vqtest::PluginEnv;
using Slots = std::vector<std::uint64_t>;
using Events = std::map<std::string, Slots>;

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new PluginEnv; }
  static void TearDownTestSuite() { delete env; }
  void SetUp() override {
    env->tokenctl({"reset"});
    crypto = std::make_unique<Crypto>(&cache, env->folder());
  }
  int codeOfDevice(unsigned long id) {
    try {
      crypto->device(id, false);
      return 0;
    } catch (const Exception& e) {
      return e.errorCode();
    }
  }

  static PluginEnv* env;
  EmptyPinCache cache;
  std::unique_ptr<Crypto> crypto;
};
PluginEnv* RegistryTest::env = nullptr;

TEST_F(RegistryTest, UpdateAndEnumerateFollowTheTool) {
  EXPECT_EQ(crypto->updateDevices(), (Events{{"connected", {1}}, {"disconnected", {}}})) << "first build";
  EXPECT_EQ(crypto->updateDevices(), (Events{{"connected", {}}, {"disconnected", {}}})) << "nothing pending";

  env->tokenctl({"create", "0000000002", "--profile", "palm", "--slot", "4"});
  EXPECT_EQ(crypto->updateDevices(), (Events{{"connected", {4}}, {"disconnected", {}}}));
  EXPECT_EQ(crypto->device(4, false)->serialNumber(), "0000000002");

  env->tokenctl({"remove", "4"});
  EXPECT_EQ(crypto->updateDevices(), (Events{{"connected", {}}, {"disconnected", {4}}}));
  EXPECT_EQ(codeOfDevice(4), 3);

  env->tokenctl({"insert", "0000000002", "4"});
  env->tokenctl({"remove", "4"});
  env->tokenctl({"insert", "0000000002", "4"});
  EXPECT_EQ(crypto->updateDevices(), (Events{{"connected", {4}}, {"disconnected", {}}})) << "reported once";

  env->tokenctl({"move", "1", "9"});
  EXPECT_EQ(crypto->updateDevices(), (Events{{"connected", {9}}, {"disconnected", {1}}}));
  EXPECT_EQ(crypto->enumerateDevices(), (Slots{4, 9}));
  env->tokenctl({"remove", "4"});
  env->tokenctl({"remove", "9"});
  EXPECT_EQ(crypto->enumerateDevices(), Slots{});
  EXPECT_EQ(codeOfDevice(9), 3);
}

TEST_F(RegistryTest, KeptPinFollowsItsSerialToAnotherSlot) {
  ASSERT_EQ(crypto->enumerateDevices(), Slots{1});
  Pkcs11DeviceBase* device = crypto->device(1, false);
  device->login(kUserPin);
  EXPECT_TRUE(device->isLoggedIn());
  env->tokenctl({"create", "0000000002", "--slot", "4"});
  env->tokenctl({"move", "1", "9"});
  ASSERT_EQ(crypto->enumerateDevices(), (Slots{4, 9}));
  EXPECT_EQ(crypto->device(4, false)->getPin(), "");
  Pkcs11DeviceBase* moved = crypto->device(9, false);
  EXPECT_EQ(moved->getPin(), kUserPin);
  EXPECT_FALSE(moved->isLoggedIn()) << "a remembered PIN is kept, not used";
  EXPECT_TRUE(crypto->device(9, true)->isLoggedIn()) << "until the caller wants the login";
}

TEST_F(RegistryTest, BlockedWaitHoldsNoLockAndFollowsTheTool) {
  crypto->enumerateDevices();
  auto wait = [&] { return std::async(std::launch::async, [&] { return crypto->waitForDeviceEvent(); }); };
  auto removal = wait();
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(crypto->m_mutex.try_lock()) << "the wait holds the plug-in lock";
  crypto->m_mutex.unlock();
  env->tokenctl({"remove", "1"});
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(removal.get(), std::make_pair(std::string("disconnected"), std::uint64_t{1}));
  EXPECT_EQ(codeOfDevice(1), 3);

  auto arrival = wait();
  env->tokenctl({"insert", "0000000001", "1"});
  ASSERT_EQ(arrival.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(arrival.get(), std::make_pair(std::string("connected"), std::uint64_t{1}));
  EXPECT_EQ(crypto->device(1, false)->serialNumber(), "0000000001");
}

TEST_F(RegistryTest, ClosingEndsAWaitWithModuleLoadError) {
  auto waiting = std::async(std::launch::async, [&]() -> int {
    try {
      crypto->waitForDeviceEvent();
      return 0;
    } catch (const Exception& e) {
      return e.errorCode();
    }
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  crypto.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 14);
}

}  // namespace
