#include "CryptoPlugin.h"

#include <new>

#include "BrowserConsole.h"
#include "Crypto.h"
#include "CryptoGate.h"
#include "CryptoPluginApi.h"
#include "PinCache.h"

// Destroyed in reverse order at unload: the context first, then the cache it points to.
std::unique_ptr<PinCacheBase> gPinCache;
std::unique_ptr<Crypto, CryptoTeardown> CryptoPlugin::m_crypto;

namespace {
std::exception_ptr g_cryptoFailure;
}

void CryptoTeardown::operator()(Crypto* crypto) const {
  CryptoGate::close();
  // Closing ends the monitors' blocked waits, after the devices and the engine have gone,
  // so that every monitor leaves the gate before the context goes.
  crypto->close();
  CryptoGate::waitUntilEmpty();
  delete crypto;
}

void CryptoPlugin::StaticInitialize() {}

void CryptoPlugin::StaticDeinitialize() {
  m_crypto.reset();
}

std::exception_ptr CryptoPlugin::cryptoFailure() {
  return g_cryptoFailure;
}

CryptoPlugin::CryptoPlugin() : m_console(std::make_shared<BrowserConsole>()) {}

CryptoPlugin::~CryptoPlugin() {
  m_api.reset();
  if (m_host) m_host->freeRetainedObjects();
  m_console.reset();
}

bool CryptoPlugin::HandleEvent(const FB::PluginEvent&) {
  return false;
}

void CryptoPlugin::onPluginReady() {
  m_console->init(m_host);
}

FB::JSAPIPtr CryptoPlugin::createJSAPI() {
  auto self = std::static_pointer_cast<CryptoPlugin>(shared_from_this());
  return std::make_shared<CryptoPluginApi>(self, m_host, m_crypto.get(), m_console);
}

void CryptoPlugin::setFSPath(const std::string& path) {
  FB::PluginCore::setFSPath(path);
  if (m_crypto) return;
  std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  try {
    gPinCache = std::make_unique<PinCache>(folder);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    gPinCache = std::make_unique<EmptyPinCache>();
  }
  try {
    m_crypto.reset(new Crypto(gPinCache.get(), folder));
  } catch (...) {
    g_cryptoFailure = std::current_exception();
    throw;
  }
  g_cryptoFailure = nullptr;
  CryptoGate::open();
}
