/*
 * Gives the plug-in kit one factory for the whole process. The factory makes a new CryptoPlugin
 * for each instance, whatever MIME type is asked for, and hands global set-up and tear-down to
 * CryptoPlugin's static hooks.
 */
#include "PluginFactory.h"

#include "CryptoPlugin.h"

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) {
  return std::make_shared<CryptoPlugin>();
}

void PluginFactory::globalPluginInitialize() {
  CryptoPlugin::StaticInitialize();
}

void PluginFactory::globalPluginDeinitialize() {
  CryptoPlugin::StaticDeinitialize();
}

FB::FactoryBasePtr getFactoryInstance() {
  // Built once on the first call; every later call returns this same shared pointer.
  static FB::FactoryBasePtr factory = std::make_shared<PluginFactory>();
  return factory;
}
