#pragma once
// What the core's token tests share: a plug-in folder with its PIN cache.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "PinCache.h"
#include "pki_env.h"

namespace vqtest {

// A plug-in folder and state directory of their own, and a PIN cache in the folder.
struct PluginFolder {
  PluginEnv env;
  PinCache cache{env.folder()};
};

// A plug-in folder per test suite, with no OpenSSL configuration of the machine's.
class CoreSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("OPENSSL_CONF");
    folder = new PluginFolder;
    env = &folder->env;
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  static inline PluginFolder* folder = nullptr;
  static inline PluginEnv* env = nullptr;
};

}  // namespace vqtest
