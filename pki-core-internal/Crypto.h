#pragma once
// The one process-wide context of the token layer: OpenSSL with the token engine, the
// PKCS#11 module, and the registry of connected tokens keyed by slot id.

#include <openssl/engine.h>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vqpkcs11/vendor.h"

class PinCacheBase;
class Pkcs11DeviceBase;
class Pkcs11Device;
class Pkcs10RequestBase;

class CryptoBase : private boost::noncopyable {
 public:
  virtual ~CryptoBase() = default;
  virtual CK_FUNCTION_LIST* getFlist() const = 0;
  virtual CK_FUNCTION_LIST_EXTENDED* getFlistEx() const = 0;
  virtual PinCacheBase* pinCache() = 0;
  // The callers of these four hold m_mutex.
  virtual std::vector<std::uint64_t> enumerateDevices() = 0;
  // Called without m_mutex; blocks until a slot event.
  virtual std::pair<std::string, std::uint64_t> waitForDeviceEvent() = 0;
  virtual std::map<std::string, std::vector<std::uint64_t>> updateDevices() = 0;
  virtual Pkcs11DeviceBase* device(unsigned long id, bool loggedIn) = 0;
  virtual Pkcs10RequestBase* pkcs10() const = 0;

  // The plug-in lock: every token operation runs with it held.
  boost::mutex m_mutex;
};

class Crypto : public CryptoBase {
 public:
  // `folder` holds the plug-in's executable, without a trailing slash.
  Crypto(PinCacheBase* pinCache, const std::string& folder);
  // Closes the context if that has not happened yet, lets the waits in progress leave the
  // module and unloads it.
  ~Crypto() override;

  // The first half of the teardown: the devices log out and close their sessions, the
  // engine is finished, and C_Finalize ends a slot wait blocked in the module on another
  // thread. The module stays loaded until the destructor; later waits fail at once.
  void close();

  CK_FUNCTION_LIST* getFlist() const override { return m_functions; }
  CK_FUNCTION_LIST_EXTENDED* getFlistEx() const override { return m_extensions; }
  PinCacheBase* pinCache() override { return m_pinCache; }
  std::vector<std::uint64_t> enumerateDevices() override;
  std::pair<std::string, std::uint64_t> waitForDeviceEvent() override;
  std::map<std::string, std::vector<std::uint64_t>> updateDevices() override;
  Pkcs11DeviceBase* device(unsigned long id, bool loggedIn) override;
  Pkcs10RequestBase* pkcs10() const override;

 private:
  // Applies the token-present state of a slot to the registry; true when present.
  bool updateSlot(CK_SLOT_ID slot);

  ENGINE* m_engine = nullptr;
  std::map<std::uint64_t, std::unique_ptr<Pkcs11Device>> m_devices;
  PinCacheBase* m_pinCache;
  CK_FUNCTION_LIST* m_functions = nullptr;
  CK_FUNCTION_LIST_EXTENDED* m_extensions = nullptr;
  void* m_module = nullptr;

  // Shutdown: set under m_mutex by close(); waits in progress are counted so the module
  // stays loaded until the last one has left.
  bool m_closing = false;
  unsigned m_waiting = 0;
  boost::condition_variable m_waitDone;
};
