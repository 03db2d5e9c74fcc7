#pragma once
// Test environment of the token layer: a temporary plug-in folder whose
// vqpkcs11.framework/vqpkcs11 links to the built software token, a state directory of
// its own, PINs set explicitly, and the tools that look at the same tokens from outside.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "oracle.h"

namespace vqtest {

// PINs of every token the tests make, whatever the module's factory defaults are.
inline const std::string kUserPin = "11223344";
inline const std::string kSoPin = "55667788";

class PluginEnv {
 public:
  // Sets VQPKCS11_STATE_DIR, the initial PINs and XDG_CONFIG_HOME for this process and
  // its children.
  PluginEnv();
  const std::string& folder() const { return m_folder.path(); }
  const std::string& stateDir() const { return m_state.path(); }
  const std::string& configDir() const { return m_config.path(); }
  std::string modulePath() const { return folder() + "/vqpkcs11.framework/vqpkcs11"; }

  // vqtokenctl on the state directory; throws with its output when it fails.
  std::string tokenctl(const std::vector<std::string>& args) const;
  // pkcs11-tool on the module and the state directory.
  ProcResult pkcs11Tool(const std::vector<std::string>& args, const std::string& module = "") const;

 private:
  TempDir m_folder;
  TempDir m_state;
  TempDir m_config;
};

// The page code of the plug-in exception `f` throws; 0 when it returns.
template <class F>
int codeOf(F&& f) {
  try {
    f();
    return 0;
  } catch (const Exception& e) {
    return e.errorCode();
  }
}

// The software token's call trace, reached in the module this process has loaded.
class CallTrace {
 public:
  explicit CallTrace(const std::string& modulePath);
  // How often `function` was called while `body` ran.
  template <class F>
  int calls(const std::string& function, F&& body) {
    start();
    body();
    return count(function);
  }
  void start();
  // Stops recording and counts the calls of `function`.
  int count(const std::string& function);

 private:
  void (*m_trace)(int) = nullptr;
  size_t (*m_read)(char*, size_t) = nullptr;
};

// A plug-in folder per test suite; each test starts on a reset token state with Crypto
// over the folder and the device of slot 1 logged in.
class TokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new PluginEnv; }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override;
  // The device of `slot`, logged in with the test PIN.
  Pkcs11Device* useDevice(unsigned long slot);

  static inline PluginEnv* env = nullptr;
  EmptyPinCache cache;
  std::unique_ptr<Crypto> crypto;
  Pkcs11Device* device = nullptr;
  std::unique_ptr<CallTrace> trace;
};

// `openssl <args>` of the system, without our engine.
ProcResult openssl(const std::vector<std::string>& args);
// A key's SubjectPublicKeyInfo, PEM and DER.
Bytes publicPem(EVP_PKEY* key);
Bytes publicDer(EVP_PKEY* key);

// The built module, as the tests link it into plug-in folders.
std::string builtModulePath();
// SoftHSM2's module, or empty when it is not installed.
std::string softHsmModulePath();

// A context over any module's function lists, for devices on modules that Crypto does
// not load (SoftHSM2) or on function lists with an entry replaced.
class StandInCrypto : public CryptoBase {
 public:
  StandInCrypto(CK_FUNCTION_LIST* functions, CK_FUNCTION_LIST_EXTENDED* extensions, PinCacheBase* cache)
      : m_functions(functions), m_extensions(extensions), m_cache(cache) {}
  CK_FUNCTION_LIST* getFlist() const override { return m_functions; }
  CK_FUNCTION_LIST_EXTENDED* getFlistEx() const override { return m_extensions; }
  PinCacheBase* pinCache() override { return m_cache; }
  std::vector<std::uint64_t> enumerateDevices() override { throw std::logic_error("stand-in"); }
  std::pair<std::string, std::uint64_t> waitForDeviceEvent() override { throw std::logic_error("stand-in"); }
  std::map<std::string, std::vector<std::uint64_t>> updateDevices() override {
    throw std::logic_error("stand-in");
  }
  Pkcs11DeviceBase* device(unsigned long, bool) override { throw std::logic_error("stand-in"); }
  Pkcs10RequestBase* pkcs10() const override { throw std::logic_error("stand-in"); }

 private:
  CK_FUNCTION_LIST* m_functions;
  CK_FUNCTION_LIST_EXTENDED* m_extensions;
  PinCacheBase* m_cache;
};

// An extension list for modules without one: entry 3 fills a fixed record (user PIN
// retries 10, free memory 1000, level 30, type 1); every other entry is unsupported.
CK_FUNCTION_LIST_EXTENDED* standInExtensions();

// SoftHSM2 loaded with a configuration of its own and one initialised token; null when
// SoftHSM2 is not installed.
struct SoftHsm {
  CK_FUNCTION_LIST* functions = nullptr;
  CK_SLOT_ID slot = 0;
  std::string module;
  std::string conf;  // SOFTHSM2_CONF for programs looking at the same token
};
SoftHsm* softHsm();

}  // namespace vqtest
