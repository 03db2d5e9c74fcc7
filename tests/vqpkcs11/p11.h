#pragma once
// Small Cryptoki client for the software-token tests: module loading, templates,
// attribute reads and searches.

#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "hex.h"
#include "oracle.h"
#include "vqpkcs11/vendor.h"

namespace vqtest {

// A PKCS#11 module loaded once per process (dlopen); never unloaded.
struct P11Module {
  CK_FUNCTION_LIST* f = nullptr;
  CK_FUNCTION_LIST_EXTENDED* ex = nullptr;  // null for modules without the extension
  void* handle = nullptr;
};

// The software token under test and SoftHSM2 (null when it is not installed).
P11Module& softToken();
P11Module* softHsm();

// The software token's test-only entry points, looked up in the loaded module.
struct TestHooks {
  void (*inject)(const char* function, unsigned long rv);
  void (*trace)(int enable);
  size_t (*traceRead)(char* buffer, size_t size);
  void (*reset)();
};
TestHooks& hooks();

// A template whose values live as long as the object.
class Tpl {
 public:
  Tpl& add(CK_ATTRIBUTE_TYPE t, const Bytes& v);
  Tpl& add(CK_ATTRIBUTE_TYPE t, const std::string& s) { return add(t, Bytes(s.begin(), s.end())); }
  Tpl& ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v);
  Tpl& flag(CK_ATTRIBUTE_TYPE t, bool v) { return add(t, Bytes{static_cast<uint8_t>(v)}); }
  CK_ATTRIBUTE* data() { return m_attrs.data(); }
  CK_ULONG size() const { return m_attrs.size(); }

 private:
  std::deque<Bytes> m_values;
  std::vector<CK_ATTRIBUTE> m_attrs;
};

// A PIN as Cryptoki takes it.
inline CK_UTF8CHAR_PTR pin(const std::string& p) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p.data()));
}

// CKR_xxx name of a return value, for readable failures.
std::string rvName(CK_RV rv);

// Attribute read by the two-call pattern; `rv` receives the first failure.
Bytes attr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, CK_RV* rv = nullptr);
CK_ULONG attrUlong(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t);
std::vector<CK_OBJECT_HANDLE> find(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, Tpl& t);

// OpenSSL public key of an RSA or EC public key object (caller frees).
EVP_PKEY* publicKeyOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub);

// Environment for a system program that loads the module on a state directory.
std::map<std::string, std::string> toolEnv(const std::string& stateDir);

// Initialises the module for OS locking.
CK_RV initialize(CK_FUNCTION_LIST* f);
// Slots holding a token.
std::vector<CK_SLOT_ID> tokenSlots(CK_FUNCTION_LIST* f);

extern const Bytes kP256Oid;   // prime256v1
extern const Bytes kP384Oid;   // secp384r1
extern const Bytes kGostA256;  // 1.2.643.2.2.35.1
extern const Bytes kGostTc26B256;  // 1.2.643.7.1.2.1.1.2
extern const Bytes kGostTc26A512;  // 1.2.643.7.1.2.1.2.1
extern const Bytes kHash94;     // 1.2.643.2.2.30.1
extern const Bytes kHash256;    // 1.2.643.7.1.1.2.2
extern const Bytes kHash512;    // 1.2.643.7.1.1.2.3

#define P11_OK(call) ASSERT_EQ(rvName(call), "CKR_OK")

}  // namespace vqtest
