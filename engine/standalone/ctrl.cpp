// The standalone mode's control commands.
#include <cstring>

#include <openssl/err.h>

#include "standalone/standalone.h"
#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace {

// Command numbers index k_ctrls after this base is subtracted. The two tables must therefore list
// the commands in the same order: enable_rand, pkcs11_path, rand_token.
constexpr int k_cmd_first = ENGINE_CMD_BASE + 0;  // 200

// The all-zero entry ends the list. Every command takes a string; enable_rand's string is turned
// into a flag by bool_caller.
const ENGINE_CMD_DEFN k_cmd_defns[] = {
    {ENGINE_CMD_BASE + 0, "enable_rand", "Enable rand method", ENGINE_CMD_FLAG_STRING},
    {ENGINE_CMD_BASE + 1, "pkcs11_path", "Path to PKCS#11 library", ENGINE_CMD_FLAG_STRING},
    {ENGINE_CMD_BASE + 2, "rand_token", "Rand token URI", ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

using bool_function = int (*)(ENGINE*, int);
using string_function = int (*)(ENGINE*, const char*);

int bool_caller(ENGINE* e, const char* arg, void* function) {
  int on;
  // Only the exact strings "yes" and "no" are accepted. "Yes", "1" and "" are refused as invalid
  // arguments.
  if (strcmp(arg, "yes") == 0) {
    on = 1;
  } else if (strcmp(arg, "no") == 0) {
    on = 0;
  } else {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return 0;
  }
  return reinterpret_cast<bool_function>(function)(e, on);
}

int string_caller(ENGINE* e, const char* arg, void* function) {
  return reinterpret_cast<string_function>(function)(e, arg);
}

struct Ctrl {
  int (*converter)(ENGINE*, const char*, void*);
  // Holds the target function untyped. The converter casts it back to the signature that matches
  // its own kind.
  void* function;
};

const Ctrl k_ctrls[] = {
    {bool_caller, reinterpret_cast<void*>(vq_eng_rand_enable)},
    {string_caller, reinterpret_cast<void*>(zq_eng_standalone_set_pkcs11_path)},
    {string_caller, reinterpret_cast<void*>(zq_eng_standalone_set_rand_token)},
};

int handle_ctrl(ENGINE* e, int cmd, long, void* p, void (*)(void)) {
  // For example, cmd 201 gives index 1, which selects string_caller with the PKCS#11 path setter.
  // The numeric argument is ignored and a null string is refused.
  const int index = cmd - k_cmd_first;
  if (index < 0 || index >= static_cast<int>(sizeof k_ctrls / sizeof k_ctrls[0])) {
    ZQENGerr(ZQENG_R_WRONG_CTRL);
    return 0;
  }
  if (!p) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return 0;
  }
  return k_ctrls[index].converter(e, static_cast<const char*>(p), k_ctrls[index].function);
}

}  // namespace

int zq_eng_ctrl_create(ENGINE* e) {
  if (!ENGINE_set_cmd_defns(e, k_cmd_defns)) return 0;
  if (!ENGINE_set_ctrl_function(e, handle_ctrl)) {
    // The definitions are cleared again, so the engine never lists commands that have no handler.
    ENGINE_set_cmd_defns(e, nullptr);
    return 0;
  }
  return 1;
}

int zq_eng_ctrl_destroy(ENGINE* e) {
  // Both are cleared even when the first clear fails, and only then are the results combined.
  const int defns = ENGINE_set_cmd_defns(e, nullptr);
  const int function = ENGINE_set_ctrl_function(e, nullptr);
  return defns && function;
}
