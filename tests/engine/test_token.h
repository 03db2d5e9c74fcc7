#pragma once
// A PKCS#11 module in a private state directory for the token-key tests: SoftHSM2 or the
// software token, initialised once, with a logged-in read-write session. Callers reach
// the module through `f`, or through `spy`, a copy of its function list that counts the
// calls that do private-key work and can make C_Digest answer differently.

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "oracle.h"
#include "vqpkcs11/cryptoki.h"
#include "vqpkcs11/vendor.h"

namespace vqtest {

using KeyPair = std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>;  // {private, public}

struct CallCounts {
  std::atomic<int> sign{0}, decrypt{0}, derive{0}, digest{0}, any{0};
  void reset() { sign = decrypt = derive = digest = any = 0; }
};

enum class DigestTamper { none, flip_byte, short_length };

class TestToken {
 public:
  static constexpr const char* kUserPin = "12345678";

  // Null with `error` set when the module cannot be started.
  static std::unique_ptr<TestToken> softHsm(std::string& error);
  static std::unique_ptr<TestToken> softToken(const std::string& module, const std::string& ctl, std::string& error);
  ~TestToken();

  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_FUNCTION_LIST spy{};
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  std::string name;

  CK_SESSION_HANDLE openSession();
  // A read-only session on another token of the same module, or CK_INVALID_HANDLE.
  CK_SESSION_HANDLE openSessionOnAnotherToken();
  KeyPair rsaPair(CK_ULONG bits);
  KeyPair ecPair(const Bytes& curve_oid_der);
  KeyPair gostPair(CK_MECHANISM_TYPE mechanism, const Bytes& paramset_der, const Bytes& hash_der);
  CK_OBJECT_HANDLE dataObject();

  // Makes `spy` of this token the one that forwards (one spied token at a time).
  void activateSpy();
  // The counts of calls made through `spy`, for the one token whose spy is active.
  static CallCounts& counts();
  static DigestTamper& digestTamper();

 private:
  TestToken() = default;
  bool start(const std::string& module_path, std::string& error);
  TempDir m_dir;
  void* m_module = nullptr;
};

}  // namespace vqtest
