#pragma once
// The CMS tests' world: one Crypto on a fresh software token with a key pair of each
// kind generated through the device layer, their certificates issued by a test CA of the
// system openssl and stored on the token, and the Debian engine as the peer.

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Exception.h"
#include "Util.h"
#include "core_env.h"

namespace vqtest {

using Device = Pkcs11DeviceBase;
using CmsPtr = Openssl::Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using Options = std::map<std::string, bool>;  // the core's flag maps
using Core = CryptoPluginCore;

struct TokenKey {
  const char* name = "";  // "gost2001", "gost256", "gost512", "rsa", "ec"
  Device::PublicKeyAlgorithm algorithm = Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256;
  const char* paramSet = nullptr;
  int size = 0;
  std::string id;      // CKA_ID as ":"-hex
  std::string handle;  // its certificate on the token
  std::string pem;     // the certificate
  bool isGost() const { return name[0] == 'g'; }
};

class CmsSuite : public CoreSuite {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // A key pair generated on the token and a certificate for it; exchange keys get
  // keyEncipherment and keyAgreement as well.
  static TokenKey makeKey(TokenKey kind, bool exchange = true);
  // A certificate of the test CA for a public key in PEM (the Debian engine reads GOST keys).
  static std::string issue(const Bytes& publicKeyPem, const std::string& subject);
  // A key of the Debian engine ("gost2012_256:A", "rsa", "ec", ...) and its certificate,
  // NAME.key and NAME.pem in the work directory.
  static void makePeer(const std::string& name, const std::string& kind);

  // `openssl` with the Debian engine, in a child; fails the test when it fails.
  static Bytes debian(const std::vector<std::string>& args, const Bytes& input = {});
  static ProcResult debianRaw(const std::vector<std::string>& args, const Bytes& input = {});

  static std::string path(const std::string& name) { return work->file(name); }
  static std::string text(const std::string& name);
  static void write(const std::string& name, const std::string& content) {
    work->write(name, Bytes(content.begin(), content.end()));
  }
  static std::string caPem() { return text("ca.pem"); }

  // The software token's test entries, reached in the loaded module.
  static void inject(const std::string& function, unsigned long rv);
  // An injected failure skips the token's own end of the operation, as a real token's
  // failing C_Digest or C_Sign would make it: the device session's operations are ended.
  static void endOperations();

  static inline Crypto* crypto = nullptr;
  static inline CryptoPluginCore* core = nullptr;
  static inline TempDir* work = nullptr;
  static inline std::map<std::string, TokenKey>* keys = nullptr;
  static inline std::unique_ptr<CallTrace> trace;
  static inline int serial = 100;
};

// The five kinds of token key of the acceptance matrix.
std::vector<TokenKey> tokenKeyKinds();

// The comment attached to a plug-in exception, or to the one `f` throws ("(none thrown)"
// when it returns).
inline std::string commentOf(const Exception& e) {
  const std::string* comment = boost::get_error_info<CommentInfo>(e);
  return comment ? *comment : "";
}
template <class F>
std::string commentOf(F&& f) {
  try {
    f();
    return "(none thrown)";
  } catch (const Exception& e) {
    return commentOf(e);
  }
}

inline std::string str(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
inline Bytes bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace vqtest
