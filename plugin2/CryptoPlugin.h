#pragma once
// The plug-in object of one instance; owns, for the whole process, the token context
// and the PIN cache.

#include <exception>
#include <memory>

#include "FB/BrowserHost.h"

class BrowserConsole;
class Crypto;
class PinCacheBase;

// Frees the token context: shared by StaticDeinitialize and the unloading of the image.
struct CryptoTeardown {
  void operator()(Crypto* crypto) const;
};

class CryptoPlugin : public FB::PluginCore {
 public:
  static void StaticInitialize();
  static void StaticDeinitialize();

  CryptoPlugin();
  ~CryptoPlugin() override;

  bool HandleEvent(const FB::PluginEvent& event) override;
  void onPluginReady() override;
  bool isWindowless() override { return true; }
  void setFSPath(const std::string& path) override;

  // Why the last attempt to make the token context failed; empty once one succeeded.
  static std::exception_ptr cryptoFailure();

  static std::unique_ptr<Crypto, CryptoTeardown> m_crypto;

 protected:
  FB::JSAPIPtr createJSAPI() override;

 private:
  std::shared_ptr<BrowserConsole> m_console;
};

extern std::unique_ptr<PinCacheBase> gPinCache;
