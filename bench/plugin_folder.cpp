/*
 * Builds per-case temporary folders in which the module is a symlink to the built library, and
 * points the token state directory and initial PINs at them through the environment. Also loads
 * the GOST engine for reference children. setenv overwrites, so the folder made last decides what
 * this process and its later children see.
 */
#include "plugin_folder.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vqbench {

std::string exeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string p(buf, static_cast<size_t>(n));
  // Everything before the last '/': for example, /a/bin/vq_bench gives /a/bin.
  return p.substr(0, p.rfind('/'));
}

std::string moduleFramework() {
  return exeDir() + "/../lib/vqpkcs11.framework/vqpkcs11";
}

PluginFolder::PluginFolder(const std::string& tag) {
  std::string pattern = "/tmp/vq-bench-" + tag + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place. On failure, root stays empty and ok stays false.
  if (!mkdtemp(pattern.data())) return;
  root = pattern;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root + "/plugin/vqpkcs11.framework", ec);
  fs::create_directories(root + "/state", ec);
  fs::create_symlink(moduleFramework(), root + "/plugin/vqpkcs11.framework/vqpkcs11", ec);
  setenv("VQPKCS11_STATE_DIR", (root + "/state").c_str(), 1);
  setenv("VQPKCS11_INIT_USER_PIN", kUserPin, 1);
  setenv("VQPKCS11_INIT_SO_PIN", "55667788", 1);
  ok = !ec;
}

PluginFolder::~PluginFolder() {
  std::error_code ec;
  // Removes the whole tree, token state included. An empty root means nothing was created.
  if (!root.empty()) std::filesystem::remove_all(root, ec);
}

ENGINE* debianGostEngine() {
  ENGINE_load_dynamic();
  ENGINE* engine = ENGINE_by_id("dynamic");
  const bool ready =
      engine && ENGINE_ctrl_cmd_string(engine, "SO_PATH", "/usr/lib/x86_64-linux-gnu/engines-3/gost.so", 0) &&
      ENGINE_ctrl_cmd_string(engine, "LOAD", nullptr, 0) && ENGINE_init(engine);
  if (ready && ENGINE_set_default(engine, ENGINE_METHOD_ALL)) return engine;
  // A loaded engine that cannot be made the default still has its ENGINE_init balanced by
  // ENGINE_finish before it is freed.
  if (ready) ENGINE_finish(engine);
  ENGINE_free(engine);
  std::fprintf(stderr, "GOST engine unavailable\n");
  return nullptr;
}

}  // namespace vqbench
