#pragma once
// Set-up shared by the benchmarks of the plug-in's token access: a temporary plug-in
// folder over the built software token and a state directory for its tokens, and the
// Debian GOST engine for reference children.
#include <openssl/engine.h>

#include <string>

namespace vqbench {

inline constexpr char kUserPin[] = "11223344";

// The directory of this program (bin/ of its build).
std::string exeDir();

// The built software token's module, in its framework folder.
std::string moduleFramework();

// ROOT/plugin holds the module as the plug-in looks for it; ROOT/state holds the tokens,
// named in the environment (with the initial PINs) for this process and its children.
// The folder is removed with the object.
struct PluginFolder {
  std::string root;
  bool ok = false;
  explicit PluginFolder(const std::string& tag);
  ~PluginFolder();
  PluginFolder(const PluginFolder&) = delete;
  PluginFolder& operator=(const PluginFolder&) = delete;
  std::string plugin() const { return root + "/plugin"; }
};

// The Debian GOST engine, initialised and made the default for every method; null (after
// a message) when it is missing. Only a reference child may call this: its algorithm
// names clash with ours.
ENGINE* debianGostEngine();

}  // namespace vqbench
