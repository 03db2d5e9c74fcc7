#include "pki_env.h"

#include <unistd.h>

#include <boost/interprocess/sync/named_semaphore.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vqtest {

PluginEnv::PluginEnv() {
  std::filesystem::create_directory(folder() + "/vqpkcs11.framework");
  std::filesystem::create_symlink(builtModulePath(), modulePath());
  ::setenv("VQPKCS11_STATE_DIR", stateDir().c_str(), 1);
  ::setenv("VQPKCS11_INIT_USER_PIN", kUserPin.c_str(), 1);
  ::setenv("VQPKCS11_INIT_SO_PIN", kSoPin.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", configDir().c_str(), 1);
}

std::string PluginEnv::tokenctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {VQTOKENCTL_PATH, "--dir", stateDir()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcResult r = runProcess(argv);
  const std::string out(r.out.begin(), r.out.end());
  if (!r.ok()) throw std::runtime_error("vqtokenctl failed: " + out + r.err);
  return out;
}

ProcResult PluginEnv::pkcs11Tool(const std::vector<std::string>& args, const std::string& module) const {
  std::vector<std::string> argv = {"pkcs11-tool", "--module", module.empty() ? builtModulePath() : module};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = {{"VQPKCS11_STATE_DIR", stateDir()}};
#ifdef VQ_ASAN_RUNTIME
  // A sanitized module loads into a system program only with the runtime preloaded.
  if (module.empty()) {
    env["LD_PRELOAD"] = VQ_ASAN_RUNTIME;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
  }
#endif
  return runProcess(argv, {}, env);
}

std::string builtModulePath() {
  return VQPKCS11_MODULE_PATH;
}

std::string softHsmModulePath() {
  for (const char* path :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (::access(path, R_OK) == 0) return path;
  return "";
}

SemaphoreName::SemaphoreName() {
  static std::atomic<int> counter{0};
  m_name = "vqplugin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

SemaphoreName::~SemaphoreName() {
  boost::interprocess::named_semaphore::remove(m_name.c_str());
}

}  // namespace vqtest
