/*
 * Loads the token module once with dlopen and exposes its function list, its test-only hooks and
 * an optional SoftHSM module to every test in the process. It also provides the helpers the tests
 * share: attribute templates that own their values, a two-call attribute reader, names for return
 * values, an object search, conversion of token public keys to OpenSSL keys, the environment for
 * child tool processes, and the DER identifier constants. softToken() must load first, because
 * hooks() resolves its symbols from that same handle, and no module is ever closed.
 */
#include "p11.h"

#include <dlfcn.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <stdexcept>

namespace vqtest {

namespace {

// RTLD_NOW makes unresolved symbols fail here rather than at first call, and RTLD_LOCAL keeps the
// module's symbols out of the global namespace. A failed load or C_GetFunctionList throws; the
// extended list is optional and becomes null when absent or failing.
P11Module load(const char* path) {
  P11Module m;
  m.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!m.handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  auto gfl = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(m.handle, "C_GetFunctionList"));
  if (!gfl || gfl(&m.f) != CKR_OK) throw std::runtime_error("C_GetFunctionList failed");
  auto gex = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_EXTENDED**)>(dlsym(m.handle, "C_EX_GetFunctionListExtended"));
  if (gex && gex(&m.ex) != CKR_OK) m.ex = nullptr;
  return m;
}

}  // namespace

// Loaded on first use and kept for the process, so every test shares one module; per-test state is
// cleared only through C_Initialize and C_Finalize.
P11Module& softToken() {
  static P11Module m = load(VQPKCS11_MODULE_PATH);
  return m;
}

// Resolved once from the token's own handle; a module without any one of the four hooks throws on
// the first call rather than handing out a null pointer.
TestHooks& hooks() {
  static TestHooks h = [] {
    void* lib = softToken().handle;
    TestHooks t;
    t.inject = reinterpret_cast<decltype(t.inject)>(dlsym(lib, "vqpkcs11_test_inject"));
    t.trace = reinterpret_cast<decltype(t.trace)>(dlsym(lib, "vqpkcs11_test_trace"));
    t.traceRead = reinterpret_cast<decltype(t.traceRead)>(dlsym(lib, "vqpkcs11_test_trace_read"));
    t.reset = reinterpret_cast<decltype(t.reset)>(dlsym(lib, "vqpkcs11_test_reset"));
    if (!t.inject || !t.trace || !t.traceRead || !t.reset) throw std::runtime_error("test hooks missing");
    return t;
  }();
  return h;
}

// Returns null when SoftHSM is neither already loaded (RTLD_NOLOAD only probes) nor a readable
// file. The module is allocated once and never freed.
P11Module* softHsm() {
  static P11Module* m = [] () -> P11Module* {
    const char* path = "/usr/lib/softhsm/libsofthsm2.so";
    // The probe handle from RTLD_NOLOAD is only tested, not kept; load() opens the library again.
    if (!dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) && access(path, R_OK) != 0) return nullptr;
    return new P11Module(load(path));
  }();
  return m;
}

// The attribute points into the copy kept in m_values, not into the caller's bytes. An empty value
// gets a null pointer with length 0.
Tpl& Tpl::add(CK_ATTRIBUTE_TYPE t, const Bytes& v) {
  m_values.push_back(v);
  Bytes& b = m_values.back();
  m_attrs.push_back({t, b.empty() ? nullptr : b.data(), static_cast<CK_ULONG>(b.size())});
  return *this;
}

// Stores v in native byte order at sizeof(CK_ULONG) bytes, the layout attrUlong reads back.
Tpl& Tpl::ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return add(t, b);
}

// Known codes map to their names; any other code prints as hex, e.g. 0x80000001 gives
// "0x80000001".
std::string rvName(CK_RV rv) {
  static const std::map<CK_RV, const char*> names = {
      {CKR_OK, "CKR_OK"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_NO_EVENT, "CKR_NO_EVENT"},
      {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
      {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
      {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
      {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
      {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
      {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
      {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
      {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
      {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
      {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
      {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
      {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
      {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  auto it = names.find(rv);
  if (it != names.end()) return it->second;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

// The first call with a null buffer returns only the length; the second fills the buffer. If
// either call fails, the result is empty and rvOut holds that call's code, e.g.
// CKR_ATTRIBUTE_SENSITIVE for a private GOST value.
Bytes attr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, CK_RV* rvOut) {
  CK_ATTRIBUTE a = {t, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
  Bytes out;
  if (rv == CKR_OK) {
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    rv = f->C_GetAttributeValue(s, o, &a, 1);
    // The length can change between the two calls, so the buffer is trimmed to what the second
    // call reports.
    out.resize(rv == CKR_OK ? a.ulValueLen : 0);
  }
  if (rvOut) *rvOut = rv;
  return out;
}

// Yields CK_UNAVAILABLE_INFORMATION when the attribute is missing or is not exactly
// sizeof(CK_ULONG) bytes.
CK_ULONG attrUlong(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
  Bytes b = attr(f, s, o, t);
  CK_ULONG v = CK_UNAVAILABLE_INFORMATION;
  if (b.size() == sizeof v) std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// A failed init gives an empty list. After a successful init, results are read in batches of 8
// until a call returns none or fails, and the search is always finalized so the session can start
// another.
std::vector<CK_OBJECT_HANDLE> find(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, Tpl& t) {
  std::vector<CK_OBJECT_HANDLE> out;
  if (f->C_FindObjectsInit(s, t.data(), t.size()) != CKR_OK) return out;
  CK_OBJECT_HANDLE h[8];
  CK_ULONG n = 0;
  while (f->C_FindObjects(s, h, 8, &n) == CKR_OK && n > 0) out.insert(out.end(), h, h + n);
  f->C_FindObjectsFinal(s);
  return out;
}

// RSA keys are built from modulus and exponent. Every other key type is treated as EC, on
// secp384r1 when CKA_EC_PARAMS equals kP384Oid and on prime256v1 otherwise. Returns null when the
// context or the import fails, and the caller owns the result.
EVP_PKEY* publicKeyOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub) {
  CK_ULONG kt = attrUlong(f, s, pub, CKA_KEY_TYPE);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  BIGNUM *n = nullptr, *e = nullptr;
  Bytes point;
  std::string curve;
  if (kt == CKK_RSA) {
    Bytes nb = attr(f, s, pub, CKA_MODULUS), eb = attr(f, s, pub, CKA_PUBLIC_EXPONENT);
    n = BN_bin2bn(nb.data(), static_cast<int>(nb.size()), nullptr);
    e = BN_bin2bn(eb.data(), static_cast<int>(eb.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  } else {
    Bytes params = attr(f, s, pub, CKA_EC_PARAMS);
    curve = params == kP384Oid ? "secp384r1" : "prime256v1";
    Bytes der = attr(f, s, pub, CKA_EC_POINT);
    // Drops the tag and the one-byte length of the DER OCTET STRING. This holds for points under
    // 128 bytes, such as 65 bytes for P-256 and 97 for P-384.
    point.assign(der.begin() + 2, der.end());  // short-form OCTET STRING
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  // key stays null unless the context exists and fromdata_init succeeds.
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  BN_free(n);
  BN_free(e);
  return key;
}

// Environment for child tool processes, pointing them at the same state directory. In ASan builds
// it preloads the runtime and turns off leak detection.
std::map<std::string, std::string> toolEnv(const std::string& stateDir) {
  std::map<std::string, std::string> env = {{"VQPKCS11_STATE_DIR", stateDir}};
#ifdef VQ_ASAN_RUNTIME
  env["LD_PRELOAD"] = VQ_ASAN_RUNTIME;
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  return env;
}

CK_RV initialize(CK_FUNCTION_LIST* f) {
  CK_C_INITIALIZE_ARGS args = {};
  // OS locking is allowed and no mutex callbacks are supplied.
  args.flags = CKF_OS_LOCKING_OK;
  return f->C_Initialize(&args);
}

// Lists only slots with a token present, using the size-then-fill pattern. The second call can
// report fewer slots, so the vector is trimmed, and either failure gives an empty list.
std::vector<CK_SLOT_ID> tokenSlots(CK_FUNCTION_LIST* f) {
  CK_ULONG n = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
  std::vector<CK_SLOT_ID> ids(n);
  if (f->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) return {};
  ids.resize(n);
  return ids;
}

// Each constant is a complete DER OBJECT IDENTIFIER (tag 06, length, content), compared byte for
// byte with attribute values; e.g. kP384Oid is 06 05 followed by five content bytes.
const Bytes kP256Oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kP384Oid = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
const Bytes kGostA256 = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kGostTc26B256 = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02};
const Bytes kGostTc26A512 = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const Bytes kHash94 = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
const Bytes kHash256 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kHash512 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

}  // namespace vqtest
