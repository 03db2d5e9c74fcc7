// Device enumeration of the plug-in's process context: three tokens and a PIN cache of 50
// entries (the three tokens' PINs among them, so every device logs in from the cache),
// against the bare Cryptoki calls the enumeration makes per slot, in the reference child.
#if defined(VQ_BENCH_PKI)

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Crypto.h"
#include "PinCache.h"
#include "bench.h"
#include "plugin_folder.h"
#include "vqpkcs11/vendor.h"

namespace {

using vqbench::exeDir;
using vqbench::kUserPin;

const char* const kSerials[] = {"0000000001", "0000000002", "0000000003"};

// A plug-in folder, a state directory with three tokens and a configuration directory,
// named in the environment so the reference child works on the same tokens.
struct Setup : vqbench::PluginFolder {
  Setup() : PluginFolder("devices") {
    std::error_code ec;
    std::filesystem::create_directories(root + "/config", ec);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    const std::string ctl = exeDir() + "/vqtokenctl";
    ok = ok && !ec && std::system((ctl + " create 0000000002 --slot 4 >/dev/null").c_str()) == 0 &&
         std::system((ctl + " create 0000000003 --slot 9 >/dev/null").c_str()) == 0;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double ours() {
  if (!setup().ok) return -1;
  double r = -1;
  try {
    PinCache cache(setup().plugin());
    for (int i = 0; i < 47; ++i) cache.save("1" + std::to_string(1000000000 + i), "87654321");
    for (const char* serial : kSerials) cache.save(serial, kUserPin);
    Crypto crypto(&cache, setup().plugin());
    r = vqbench::rate([&] { crypto.enumerateDevices(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devices: %s\n", e.what());
  }
  return r;
}

// What enumerateDevices asks of the module per slot, without the plug-in around it.
double reference() {
  void* h = dlopen(vqbench::moduleFramework().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return -1;
  auto gfl = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  auto gflx =
      reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_EXTENDED**)>(dlsym(h, "C_EX_GetFunctionListExtended"));
  CK_FUNCTION_LIST* f = nullptr;
  CK_FUNCTION_LIST_EXTENDED* x = nullptr;
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  if (!gfl || !gflx || gfl(&f) != CKR_OK || gflx(&x) != CKR_OK || f->C_Initialize(&args) != CKR_OK) return -1;
  std::vector<CK_SESSION_HANDLE> sessions;
  std::string pin = kUserPin;
  bool ok = true;
  const double r = vqbench::rate([&] {
    for (CK_SESSION_HANDLE s : sessions) f->C_CloseSession(s);
    sessions.clear();
    CK_ULONG count = 0;
    f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info;
      f->C_GetTokenInfo(slots[i], &info);
      f->C_GetTokenInfo(slots[i], &info);
      CK_TOKEN_INFO_EXTENDED ext{};
      ext.ulSize = sizeof ext;
      x->C_EX_GetTokenInfoExtended(slots[i], &ext);
      CK_SESSION_HANDLE s = 0;
      f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
      const CK_RV rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
      ok = ok && (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN);
      sessions.push_back(s);
    }
  });
  f->C_Finalize(nullptr);
  return ok ? r : -1;
}

}  // namespace

VQ_BENCH(plugin_enumerate_devices_3_tokens, "enum/s", ours, reference);

#endif
