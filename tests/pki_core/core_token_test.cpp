// The core's certificate, key and file operations on the software token, checked from
// outside with pkcs11-tool and the system openssl.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Hex.h"
#include "core_env.h"

namespace {

using vqtest::Bytes;
using vqtest::codeOf;
using vqtest::kUserPin;
using vqtest::ProcResult;
using Device = Pkcs11DeviceBase;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Copies the bytes one for one, so NUL bytes and binary DER survive; tool output and certificate
// bodies are compared as these strings.
std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A colon-separated id as pkcs11-tool writes and reads it.
std::string plain(std::string id) {
  // Drops every colon, so "30:72" becomes "3072": the form passed to pkcs11-tool's --id and
  // printed in its "ID:" lines.
  id.erase(std::remove(id.begin(), id.end(), ':'), id.end());
  return id;
}

// Each test starts from a reset token and a new Crypto and CryptoPluginCore logged in on slot 1,
// so objects made by one test never reach another.
class CoreTokenTest : public vqtest::CoreSuite {
 protected:
  void SetUp() override {
    // The reset runs before Crypto is built, so enumerateDevices sees the token in its reset
    // state.
    env->tokenctl({"reset"});
    crypto = std::make_unique<Crypto>(&folder->cache, env->folder());
    page = std::make_unique<CryptoPluginCore>(crypto.get());
    page->enumerateDevices();
    page->login(1, kUserPin);
  }
  void TearDown() override {
    // The core was built on crypto.get(), so it is destroyed before the Crypto it was given.
    page.reset();
    crypto.reset();
  }
  // pkcs11-tool opens its own user session on slot 1, apart from the core's. A failed run is a
  // non-fatal failure that shows stderr, and stdout is returned either way.
  std::string tool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--slot", "1", "--login", "--pin", kUserPin};
    all.insert(all.end(), args.begin(), args.end());
    const ProcResult r = env->pkcs11Tool(all);
    EXPECT_TRUE(r.ok()) << r.err;
    return text(r.out);
  }
  // The token's public key of `id`, read by pkcs11-tool.
  KeyPtr publicKey(const std::string& id) {
    // The object arrives on stdout as DER. d2i_PUBKEY advances p, and a decode failure leaves a
    // null KeyPtr for callers to assert on.
    const std::string der = tool({"--read-object", "--type", "pubkey", "--id", plain(id)});
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return KeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  }
  // A null paramSet becomes boost::none, as the RSA rows need. The empty period and the trailing
  // boost::none bind no usage period and no fingerprint set. The id comes back colon-separated.
  std::string generate(Device::PublicKeyAlgorithm algorithm, const char* paramSet, int size) {
    return page->generateKeyPair(1, paramSet ? boost::optional<std::string>(paramSet) : boost::none, "m", {},
                                 algorithm, size, {}, {}, boost::none);
  }

  std::unique_ptr<Crypto> crypto;
  std::unique_ptr<CryptoPluginCore> page;
};

// pkcs11-tool itself reads freed memory when it decodes an EC public key with the
// sanitizer runtime preloaded for our module, so sanitized builds leave those reads out.
#ifdef VQ_ASAN_RUNTIME
constexpr bool kToolReadsEcKeys = false;
#else
// The ECDSA checks below that read keys through pkcs11-tool depend on this flag.
constexpr bool kToolReadsEcKeys = true;
#endif

TEST_F(CoreTokenTest, GeneratedPairsShowUnderTheReturnedId) {
  struct Row {
    Device::PublicKeyAlgorithm algorithm;
    const char* paramSet;
    int size;
    int keyInfo;
  };
  // keyInfo is the code getKeyInfo must report. For RSA 2048 that is the size-specific RSA_2048
  // and not the generation code.
  const Row rows[] = {
      {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512, Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001},
      {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512,
       Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256},
      {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024,
       Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512},
      {Device::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 2048, Device::PUBLIC_KEY_ALGORITHM_RSA_2048},
      {Device::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, Device::PUBLIC_KEY_ALGORITHM_ECDSA},
  };
  for (const Row& row : rows) {
    const std::string id = generate(row.algorithm, row.paramSet, row.size);
    SCOPED_TRACE(id);
    // The ECDSA pair is still generated when the tool can't read EC keys; only the outside checks
    // are skipped.
    if (row.algorithm == Device::PUBLIC_KEY_ALGORITHM_ECDSA && !kToolReadsEcKeys) continue;
    // Both halves of the pair must list under the id the core returned, in its plain form.
    const std::string listing = tool({"-O", "--id", plain(id)});
    EXPECT_NE(listing.find("Private Key Object"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Public Key Object"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ID:         " + plain(id)), std::string::npos) << listing;
    EXPECT_EQ(static_cast<int>(page->getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(1, id)), row.keyInfo);
  }

  // The EC value is the point of the SubjectPublicKeyInfo the token gives out.
  if (kToolReadsEcKeys) {
    // A separate pair is made here because the loop keeps no id. Generation must also work when
    // the block is skipped.
    const std::string id = generate(Device::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512);
    const KeyPtr key = publicKey(id);
    ASSERT_TRUE(key);
    // Room for far more than an uncompressed P-256 point.
    unsigned char point[256];
    size_t length = 0;
    // On success this returns 1 and sets length to the point's size.
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length), 1);
    // The core gives the hex of the raw point only, not of the whole SubjectPublicKeyInfo the tool
    // returned.
    EXPECT_EQ(page->getPublicKeyValue(1, id, {}), toHex(point, point + length));
  }

  // A key size the plug-in has no code for.
  ASSERT_TRUE(env->pkcs11Tool({"--slot", "1", "--login", "--pin", kUserPin, "--keypairgen", "--key-type",
                               "rsa:3072", "--id", "3072"})
                  .ok());
  // The pair was made by pkcs11-tool behind the core's back, under id "3072", which the core
  // addresses as "30:72". Asking for its algorithm throws code 2 and returns no value.
  EXPECT_EQ(codeOf([&] { page->getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(1, "30:72"); }), 2);
}

TEST_F(CoreTokenTest, ImportedCertificateOnTheToken) {
  if (!kToolReadsEcKeys) GTEST_SKIP() << "pkcs11-tool can't read EC public keys in sanitized builds";
  const std::string id = generate(Device::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512);
  const KeyPtr key = publicKey(id);
  ASSERT_TRUE(key);
  vqtest::TempDir dir;
  // The token's public key goes into a PEM file so that -force_pubkey can put it into a
  // certificate signed by a throwaway CA key.
  dir.write("pub.pem", vqtest::publicPem(key.get()));
  ASSERT_TRUE(vqtest::openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                               dir.file("ca.pem")})
                  .ok());
  ASSERT_TRUE(
      vqtest::openssl({"x509", "-new", "-force_pubkey", dir.file("pub.pem"), "-key", dir.file("ca.pem"),
                       "-subj", "/CN=core", "-days", "30", "-out", dir.file("cert.pem")})
          .ok());
  // The DER body is kept so the token's copy can be compared with it byte for byte.
  const ProcResult der = vqtest::openssl({"x509", "-in", dir.file("cert.pem"), "-outform", "DER"});
  std::string fingerprint =
      text(vqtest::openssl({"x509", "-in", dir.file("cert.pem"), "-noout", "-fingerprint", "-sha1"}).out);
  // The text after '=' is cut at 59 characters: 20 bytes as 40 hex digits plus 19 colons, which
  // leaves out the newline. It is lowercased because the core's handle is compared with it as is.
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1, 59);
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(), ::tolower);

  const std::string pem = text(dir.read("cert.pem"));
  // While logged out, both import variants and the label lookup fail with 19.
  page->logout(1);
  EXPECT_EQ(codeOf([&] { page->importCertificate(1, pem, 0); }), 19);
  EXPECT_EQ(codeOf([&] { page->importCertificate(1, pem, 5); }), 19);
  EXPECT_EQ(codeOf([&] { page->getCertLabel(1, fingerprint); }), 19);
  page->login(1, kUserPin);
  const std::string handle = page->importCertificate(1, pem, 0);
  EXPECT_EQ(handle, fingerprint);
  EXPECT_EQ(page->enumerateCertificates(1, 1), std::vector<std::string>{handle});
  // The certificate carries the generated pair's public key, and the core reports that pair's id
  // for it.
  EXPECT_EQ(page->getKeyByCertificate(1, handle), id);
  // An imported certificate gets this label when the caller gives none.
  EXPECT_EQ(page->getCertLabel(1, handle), "Velkor Plugin");

  const std::string listing = tool({"-O", "--type", "cert"});
  EXPECT_NE(listing.find("label:      Velkor Plugin"), std::string::npos) << listing;
  // The certificate object is stored under the key's id, which is how pkcs11-tool can read it by
  // that id below.
  EXPECT_NE(listing.find("ID:         " + plain(id)), std::string::npos) << listing;
  EXPECT_EQ(tool({"--read-object", "--type", "cert", "--id", plain(id)}), text(der.out));

  // The rename must show both through the core and in pkcs11-tool's listing.
  page->setCertLabel(1, handle, "renamed");
  EXPECT_EQ(page->getCertLabel(1, handle), "renamed");
  EXPECT_NE(tool({"-O", "--type", "cert"}).find("label:      renamed"), std::string::npos);

  // Importing the same certificate again fails with code 6 when the third argument is 0 and with 5
  // when it is 5. Text that isn't a certificate fails with 32.
  EXPECT_EQ(codeOf([&] { page->importCertificate(1, pem, 0); }), 6);
  EXPECT_EQ(codeOf([&] { page->importCertificate(1, pem, 5); }), 5);
  EXPECT_EQ(codeOf([&] { page->importCertificate(1, "not a certificate", 0); }), 32);
  // After deletion the certificate is gone both from the core's list and from the token's objects.
  page->deleteCertificate(1, handle);
  EXPECT_TRUE(page->enumerateCertificates(1, 1).empty());
  EXPECT_EQ(tool({"-O", "--type", "cert"}).find("Certificate Object"), std::string::npos);
}

TEST_F(CoreTokenTest, BinaryFiles) {
  // The NUL in the middle checks that lengths are kept and not cut at the first zero byte.
  const std::vector<unsigned char> data = {'n', 'o', 't', 0, 'e', 's'};
  EXPECT_EQ(page->createBinaryFile(1, "public", data, false), "public");
  page->createBinaryFile(1, "secret", {1, 2, 3}, true);
  // A name that is already in use is refused with 188, even when the new file's privacy differs.
  EXPECT_EQ(codeOf([&] { page->createBinaryFile(1, "secret", {4}, false); }), 188);
  const std::set<BinaryFileInfo> files = page->enumerateBinaryFiles(1);
  ASSERT_EQ(files.size(), 2u);
  // In the set's order the public file comes first and the private one second.
  EXPECT_FALSE(files.begin()->isPrivate);
  EXPECT_TRUE(std::next(files.begin())->isPrivate);
  EXPECT_EQ(page->readBinaryFile(1, "public"), data);
  EXPECT_TRUE(page->getBinaryFileInfo(1, "secret").isPrivate);
  // Names are matched case-sensitively: "SECRET" is not found (184).
  EXPECT_EQ(codeOf([&] { page->getBinaryFileInfo(1, "SECRET"); }), 184);
  // The file is a data object labelled with its name, so pkcs11-tool reads back the same bytes.
  EXPECT_EQ(tool({"--read-object", "--type", "data", "--label", "public"}),
            text(Bytes(data.begin(), data.end())));

  // Without login the private file is out of sight, and changes need the login.
  page->logout(1);
  EXPECT_EQ(page->enumerateBinaryFiles(1).size(), 1u);
  // Without a login the private file gives the same 184 as a missing one.
  EXPECT_EQ(codeOf([&] { page->readBinaryFile(1, "secret"); }), 184);
  // Deleting even a public file needs the login: 19.
  EXPECT_EQ(codeOf([&] { page->deleteBinaryFile(1, "public"); }), 19);
  page->login(1, kUserPin);
  page->deleteBinaryFile(1, "public");
  EXPECT_EQ(page->enumerateBinaryFiles(1).size(), 1u);
  EXPECT_EQ(codeOf([&] { page->readBinaryFile(1, "public"); }), 184);
}

// A key bound to a fingerprint set asks for that set's fingerprint login.
TEST_F(CoreTokenTest, FingerprintLoginForBoundKeys) {
  // A second token on slot 4 gets two enrolled fingerprint sets, 7 and 8, each with its own sample
  // bytes.
  env->tokenctl({"create", "P", "--profile", "palm", "--slot", "4"});
  env->tokenctl({"enroll", "P", "7", "a1b2c3", "--user-pin", kUserPin});
  env->tokenctl({"enroll", "P", "8", "0102", "--user-pin", kUserPin});
  // The core enumerates again so that it learns about slot 4 before logging in there.
  page->enumerateDevices();
  page->login(4, kUserPin);
  const auto make = [&](const boost::optional<unsigned long>& set) {
    return page->generateKeyPair(4, std::string("A"), "m", {}, Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
                                 512, {}, {}, set);
  };
  // The three pairs differ only in the set passed as the last argument.
  const std::string unbound = make(boost::none), bound7 = make(7ul), bound8 = make(8ul);
  EXPECT_FALSE(page->isLoginBioRequired(4, unbound));
  EXPECT_TRUE(page->isLoginBioRequired(4, bound7));
  EXPECT_TRUE(page->isLoginBioRequired(4, bound8));

  // The bio login goes straight to the device, with set 7's enrolled bytes and factor.
  Device* device = crypto->device(4, false);
  std::vector<unsigned char, AllocatorWithRandom<unsigned char>> finger = {0xa1, 0xb2, 0xc3};
  ASSERT_TRUE(device->loginBio(7, device->getAuthenticationFactor(7), finger));
  // Once set 7 is logged in, its key no longer asks for a bio login, and the unbound key never
  // did.
  EXPECT_FALSE(page->isLoginBioRequired(4, bound7));
  EXPECT_FALSE(page->isLoginBioRequired(4, unbound));
  // With set 7 logged in, asking about a key bound to set 8 throws 218 and returns no answer.
  EXPECT_EQ(codeOf([&] { page->isLoginBioRequired(4, bound8); }), 218);
}

}  // namespace
