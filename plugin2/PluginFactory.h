#pragma once
// The one factory of the process: plug-in objects and the global set-up the kit asks for.

#include "FB/BrowserHost.h"

class PluginFactory : public FB::FactoryBase {
 public:
  ~PluginFactory() override = default;
  FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
  void globalPluginInitialize() override;
  void globalPluginDeinitialize() override;
};
