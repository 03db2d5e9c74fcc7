#pragma once
// Test environment of the token layer: a temporary plug-in folder whose
// vqpkcs11.framework/vqpkcs11 links to the built software token, a state directory of
// its own, PINs set explicitly, and the tools that look at the same tokens from outside.

#include <map>
#include <string>
#include <vector>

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

// The built module, as the tests link it into plug-in folders.
std::string builtModulePath();
// SoftHSM2's module, or empty when it is not installed.
std::string softHsmModulePath();

// A semaphore name of this process's own, removed by the destructor.
class SemaphoreName {
 public:
  SemaphoreName();
  ~SemaphoreName();
  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

}  // namespace vqtest
