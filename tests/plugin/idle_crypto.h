/*
 * A CryptoBase that reports no token: function lists, the pin cache and the request builder are
 * null, device scans and events come back empty, and asking for any device throws
 * DeviceNotFoundException, so callers stop before any token call.
 */
#pragma once
// A token context for script-interface tests and benchmarks that never reach a token.

#include "Crypto.h"
#include "Exception.h"

class IdleCrypto : public CryptoBase {
 public:
  CK_FUNCTION_LIST* getFlist() const override { return nullptr; }
  CK_FUNCTION_LIST_EXTENDED* getFlistEx() const override { return nullptr; }
  PinCacheBase* pinCache() override { return nullptr; }
  std::vector<std::uint64_t> enumerateDevices() override { return {}; }
  std::pair<std::string, std::uint64_t> waitForDeviceEvent() override { return {}; }
  std::map<std::string, std::vector<std::uint64_t>> updateDevices() override { return {}; }
  Pkcs11DeviceBase* device(unsigned long, bool) override { BOOST_THROW_EXCEPTION(DeviceNotFoundException()); }
  Pkcs10RequestBase* pkcs10() const override { return nullptr; }
};
