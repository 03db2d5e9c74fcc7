// Signatures per second through the software token's Cryptoki interface (init and
// sign for each signature, as the engine makes them), against SoftHSM2 doing the same
// in the reference child. Each run works on a fresh state directory.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench.h"
#include "vqpkcs11/vendor.h"

namespace {

// The software token's factory user PIN; SoftHSM2 is given the same.
constexpr char kFactoryPin[] = "51930486";

struct Module {
  CK_FUNCTION_LIST* f = nullptr;
};

std::string exeDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// A fresh directory, removed when the program ends.
std::string tempDir() {
  static struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      std::error_code ignored;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ignored);
    }
  } made;
  char tmpl[] = "/tmp/vq-bench-token-XXXXXX";
  if (!mkdtemp(tmpl)) return "/tmp";
  made.dirs.push_back(tmpl);
  return made.dirs.back();
}

bool load(const std::string& path, Module& m) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  auto gfl = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(h, "C_GetFunctionList"));
  return gfl && gfl(&m.f) == CKR_OK;
}

bool loggedIn(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

// Generates a session key pair, then measures C_SignInit + C_Sign.
double signRate(Module& m, const std::string& pin, CK_MECHANISM_TYPE gen, CK_MECHANISM_TYPE mechType,
                bool rsa, bool gost = false) {
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  // Cases that ran before may have the module in use through the plug-in core: then it is
  // shared as it is (its state directory stays theirs) and left initialised.
  const CK_RV init = m.f->C_Initialize(&args);
  if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return -1;
  const bool owned = init == CKR_OK;
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  CK_SESSION_HANDLE s = 0;
  if (m.f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 ||
      m.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
      !loggedIn(m.f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                             pin.size())))
    return -1;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ULONG bits = 2048;
  CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  CK_BYTE tc26b[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02};
  CK_BYTE streebog256[] = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &no, 1}};
  if (rsa) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
  } else if (gost) {
    pub.push_back({CKA_GOSTR3410_PARAMS, tc26b, sizeof tc26b});
    pub.push_back({CKA_GOSTR3411_PARAMS, streebog256, sizeof streebog256});
  } else {
    pub.push_back({CKA_EC_PARAMS, p256, sizeof p256});
  }
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
  CK_MECHANISM g = {gen, nullptr, 0};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  if (m.f->C_GenerateKeyPair(s, &g, pub.data(), pub.size(), priv, 2, &hpub, &hpriv) != CKR_OK) return -1;
  std::vector<CK_BYTE> digest(32, 0x5a), sig(512);
  CK_MECHANISM mech = {mechType, nullptr, 0};
  double r = vqbench::rate([&] {
    CK_ULONG len = sig.size();
    m.f->C_SignInit(s, &mech, hpriv);
    m.f->C_Sign(s, digest.data(), digest.size(), sig.data(), &len);
  });
  if (owned) {
    m.f->C_Finalize(nullptr);
  } else {
    m.f->C_CloseSession(s);
  }
  return r;
}

double ours(CK_MECHANISM_TYPE gen, CK_MECHANISM_TYPE mech, bool rsa, bool gost = false) {
  static Module m;
  if (!m.f && !load(exeDir() + "/../lib/libvqpkcs11.so", m)) return -1;
  setenv("VQPKCS11_STATE_DIR", tempDir().c_str(), 1);
  // A new token's user PIN: the one set for new tokens (plug-in cases set theirs), else the factory's.
  const char* pin = std::getenv("VQPKCS11_INIT_USER_PIN");
  return signRate(m, pin ? pin : kFactoryPin, gen, mech, rsa, gost);
}

double softhsm(CK_MECHANISM_TYPE gen, CK_MECHANISM_TYPE mech, bool rsa) {
  std::string dir = tempDir();
  std::string conf = dir + "/softhsm2.conf";
  if (FILE* fp = std::fopen(conf.c_str(), "w")) {
    std::fprintf(fp, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", dir.c_str());
    std::fclose(fp);
  }
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  const std::string init = std::string("softhsm2-util --init-token --free --label bench --pin ") +
                           kFactoryPin + " --so-pin 30692047 >/dev/null";
  Module m;
  if (std::system(init.c_str()) != 0 || !load("/usr/lib/softhsm/libsofthsm2.so", m)) return -1;
  return signRate(m, kFactoryPin, gen, mech, rsa);
}

}  // namespace

VQ_BENCH(token_ecdsa_p256_sign, "sign/s", [] { return ours(CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, false); },
         [] { return softhsm(CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, false); });
VQ_BENCH(token_rsa2048_sign, "sign/s", [] { return ours(CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, true); },
         [] { return softhsm(CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, true); });
// GOST R 34.10-2012 256-bit signing on the token; the primitives alone are measured by
// bench_sign.cpp, so the difference is the Cryptoki path.
VQ_BENCH(token_gost2012_256_sign, "sign/s",
         [] { return ours(CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, false, true); }, nullptr);
