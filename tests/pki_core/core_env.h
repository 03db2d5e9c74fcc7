#pragma once
// What the core's token tests share: a plug-in folder with its PIN cache, and the page
// code of a call.

#include <string>

#include "Exception.h"
#include "PinCache.h"
#include "pki_env.h"

namespace vqtest {

// A plug-in folder and state directory of their own, and a PIN cache in the folder.
struct PluginFolder {
  PluginEnv env;
  SemaphoreName semaphore;
  PinCache cache{env.folder(), semaphore.name()};
};

// The page code of what `call` throws; 0 when it returns.
template <class F>
int codeOf(F&& call) {
  try {
    call();
    return 0;
  } catch (const Exception& e) {
    return e.errorCode();
  }
}

}  // namespace vqtest
