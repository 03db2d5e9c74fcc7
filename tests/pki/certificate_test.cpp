// Certificates on the token through Crypto on the software token and SoftHSM2: made by
// openssl (GOST ones by the oracle) over the token's public keys, read back by
// pkcs11-tool.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "pki_env.h"

namespace {

using vqtest::codeOf;
using vqtest::GostOracle;
using vqtest::kUserPin;
using vqtest::openssl;
using vqtest::ProcResult;
using vqtest::publicPem;
using vqtest::TempDir;
using Bytes = std::vector<unsigned char>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr readDer(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// A certificate over `publicKeyPem` signed by a throw-away key: by openssl, or by the
// oracle for GOST keys. Returns the DER and the lower-cased SHA-1 fingerprint openssl
// reports.
struct MadeCertificate {
  Bytes der;
  std::string fingerprint;
};
MadeCertificate makeCertificate(const Bytes& publicKeyPem, const std::string& subject, bool gost) {
  TempDir dir;
  dir.write("pub.pem", publicKeyPem);
  auto run = [gost](const std::vector<std::string>& args) {
    if (gost) return GostOracle::openssl(args);
    return openssl(args);
  };
  const ProcResult key = gost ? GostOracle::openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt",
                                                     "paramset:TCA", "-out", dir.file("ca.pem")})
                              : openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-out", dir.file("ca.pem")});
  EXPECT_TRUE(key.ok()) << key.err;
  const ProcResult made =
      run({"x509", "-new", "-force_pubkey", dir.file("pub.pem"), "-key", dir.file("ca.pem"), "-subj",
           "/CN=" + subject, "-days", "30", "-outform", "DER", "-out", dir.file("cert.der")});
  EXPECT_TRUE(made.ok()) << made.err;
  const ProcResult print =
      openssl({"x509", "-inform", "DER", "-in", dir.file("cert.der"), "-noout", "-fingerprint", "-sha1"});
  std::string fingerprint(print.out.begin(), print.out.end());
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1, 59);
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return {dir.read("cert.der"), fingerprint};
}

// A certificate not bound to the token, as the PKI core hands one in.
std::unique_ptr<Certificate> unbound(const Bytes& der, unsigned long category) {
  const X509Ptr x509 = readDer(der);
  EXPECT_TRUE(x509);
  return std::make_unique<Certificate>(*x509, category, Pkcs11Obj(nullptr, 0, 0));
}

// The PEM public key of a fresh P-256 key of no pair on the token.
Bytes strangerPublicKey() {
  TempDir dir;
  EXPECT_TRUE(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                       dir.file("other.pem")})
                  .ok());
  return openssl({"pkey", "-in", dir.file("other.pem"), "-pubout"}).out;
}

class CertificateTest : public vqtest::TokenTest {
 protected:
  std::string generate(Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, const char* paramSet, int size) {
    return device->generateKeyPair(std::string(paramSet), "", {}, algorithm, size, {}, {}, boost::none);
  }
};

TEST_F(CertificateTest, UserCertificatesJoinTheirKeyPairs) {
  struct Row {
    Pkcs11DeviceBase::PublicKeyAlgorithm algorithm;
    const char* paramSet;
    int size;
    bool gost;
  };
  const Row rows[] = {{Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512, false},
                      {Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "TC26-A", 512, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.paramSet);
    if (row.gost && !GostOracle::available()) continue;
    const std::string keyId = generate(row.algorithm, row.paramSet, row.size);
    const MadeCertificate made =
        makeCertificate(publicPem(device->key(keyId)->getEvpPkey()), row.paramSet, row.gost);
    const std::unique_ptr<Certificate> certificate = unbound(made.der, 0);
    const std::string handle = device->importCertificate(*certificate);
    EXPECT_EQ(handle, made.fingerprint);
    EXPECT_EQ(codeOf([&] { device->importCertificate(*unbound(made.der, 0)); }), 6);

    const boost::shared_ptr<Certificate> stored = device->certificate(handle);
    EXPECT_EQ(stored->category(), 1u);
    const Bytes storedId = stored->getId();
    EXPECT_EQ(toHex(storedId.begin(), storedId.end()), keyId);
    EXPECT_EQ(stored->getLabel(), "Velkor Plugin");
    EXPECT_EQ(device->enumerateCertificates(1), std::vector<std::string>{handle});

    TempDir dir;
    dir.write("read.der", {});
    std::string toolId = keyId;
    toolId.erase(std::remove(toolId.begin(), toolId.end(), ':'), toolId.end());
    const ProcResult read = env->pkcs11Tool(
        {"--read-object", "--type", "cert", "--id", toolId, "--output-file", dir.file("read.der")});
    ASSERT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(dir.read("read.der"), made.der);

    EXPECT_EQ(device->keyByObjectId(handle)->getCorrespPubKeyVal(),
              device->key(keyId)->getCorrespPubKeyVal());
    EXPECT_NE(device->keyByObjectId(keyId), nullptr);
    device->deleteCertificate(handle);
    EXPECT_TRUE(device->enumerateCertificates(1).empty());
    EXPECT_EQ(codeOf([&] { device->deleteCertificate(handle); }), 22);
  }
}

TEST_F(CertificateTest, CategoriesAndUnknownHandles) {
  const std::string keyId = generate(Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512);
  const boost::shared_ptr<PrivateKeyBase> tokenKey = device->key(keyId);
  const Bytes strangerPem = strangerPublicKey();
  const MadeCertificate stranger = makeCertificate(strangerPem, "stranger", false);
  const MadeCertificate authority = makeCertificate(publicPem(tokenKey->getEvpPkey()), "authority", false);

  EXPECT_EQ(codeOf([&] { device->importCertificate(*unbound(stranger.der, 1)); }), 20);
  EXPECT_TRUE(device->enumerateCertificates(1).empty()) << "a refused import writes nothing";
  const std::string other = device->importCertificate(*unbound(stranger.der, 0));
  const std::unique_ptr<Certificate> ca = unbound(authority.der, 2);
  const std::string caHandle = device->importCertificate(*ca);
  // A value that is no certificate is passed over, also when it is listed again.
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  ASSERT_EQ(createCertificateObject(device->getFlist(), device->getSession(), "junk", junk, 2, junk, junk),
            CKR_OK);
  EXPECT_EQ(device->enumerateCertificates(2), std::vector<std::string>{caHandle});
  EXPECT_EQ(device->enumerateCertificates(3), std::vector<std::string>{other});
  EXPECT_EQ(device->enumerateCertificates(2), std::vector<std::string>{caHandle});
  EXPECT_TRUE(device->enumerateCertificates(0).empty());
  const Bytes caId = device->certificate(caHandle)->getId();
  EXPECT_EQ(caId.size(), 20u) << "no key search for a CA certificate, a fresh id";
  EXPECT_NE(toHex(caId.begin(), caId.end()), keyId);
  EXPECT_EQ(device->certificate(other)->getId().size(), 20u);
  EXPECT_EQ(device->certificate(other)->category(), 3u);

  const std::string unknown(59, '0');
  EXPECT_EQ(codeOf([&] { device->certificate(unknown); }), 2);
  EXPECT_EQ(codeOf([&] { device->deleteCertificate(unknown); }), 22);
  EXPECT_EQ(codeOf([&] { device->keyByObjectId("0a:ff"); }), 20);
  EXPECT_EQ(codeOf([&] { device->keyByObjectId("0aff"); }), 2);

  // A category only other software writes.
  const X509Ptr x509 = readDer(stranger.der);
  unsigned char* subject = nullptr;
  const int subjectLength = i2d_X509_NAME(X509_get_subject_name(x509.get()), &subject);
  device->deleteCertificate(other);
  const Bytes id = {0x77};
  ASSERT_EQ(createCertificateObject(device->getFlist(), device->getSession(), "other", id, 7, stranger.der,
                                    {subject, static_cast<std::size_t>(subjectLength)}),
            CKR_OK);
  OPENSSL_free(subject);
  EXPECT_EQ(codeOf([&] { device->certificate(stranger.fingerprint); }), 5);
  EXPECT_EQ(device->enumerateCertificates(7), std::vector<std::string>{stranger.fingerprint});
}

// A value or an id beyond the buffers a certificate object is first read into comes back
// whole.
TEST_F(CertificateTest, LargeCertificatesAndLongIdsComeBackWhole) {
  TempDir dir;
  auto make = [&](const std::string& comment) {
    const ProcResult made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", dir.file("k.pem"), "-subj", "/CN=large", "-addext",
                                     "nsComment=" + comment, "-outform", "DER", "-out", dir.file("c.der")});
    EXPECT_TRUE(made.ok()) << made.err;
    return dir.read("c.der");
  };
  struct Row {
    Bytes value;
    std::size_t idSize;
  };
  const Row rows[] = {{make(std::string(6000, 'c')), 20}, {make("small"), 300}};
  ASSERT_GT(rows[0].value.size(), 6000u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.idSize);
    const X509Ptr x509 = readDer(row.value);
    ASSERT_TRUE(x509);
    const std::string handle = Certificate::makeHandle(*x509);
    const Bytes id(row.idSize, 0x5a);
    const Bytes subject = {0x30, 0x00};
    ASSERT_EQ(
        createCertificateObject(device->getFlist(), device->getSession(), "large", id, 2, row.value, subject),
        CKR_OK);
    const boost::shared_ptr<Certificate> stored = device->certificate(handle);
    EXPECT_EQ(stored->getId(), id);
    EXPECT_EQ(stored->category(), 2u);
    unsigned char* der = nullptr;
    const int length = i2d_X509(stored->x509(), &der);
    EXPECT_EQ(Bytes(der, der + std::max(length, 0)), row.value);
    OPENSSL_free(der);
    device->deleteCertificate(handle);
  }
}

// A certificate's object is searched for once and then read directly, while it still
// holds that certificate and every session sees it.
TEST_F(CertificateTest, AFoundObjectIsReadAgainWhileItHoldsTheCertificate) {
  const Bytes publicKey = strangerPublicKey();
  const MadeCertificate open = makeCertificate(publicKey, "open", false);
  const MadeCertificate hidden = makeCertificate(publicKey, "hidden", false);
  const std::string handle = device->importCertificate(*unbound(open.der, 2));
  EXPECT_EQ(device->certificate(handle)->category(), 2u);
  EXPECT_EQ(trace->calls("C_FindObjectsInit", [&] { device->certificate(handle); }), 0);

  // The same certificate again in another object, with another id and category.
  device->deleteCertificate(handle);
  const Bytes id = {0x42};
  const Bytes subject = {0x30, 0x00};
  ASSERT_EQ(
      createCertificateObject(device->getFlist(), device->getSession(), "again", id, 3, open.der, subject),
      CKR_OK);
  const boost::shared_ptr<Certificate> again = device->certificate(handle);
  EXPECT_EQ(again->getId(), id);
  EXPECT_EQ(again->category(), 3u);

  // A private object is for the logged-in user only, however it was found before.
  const CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE privateCertificate[] = {
      ckAttribute(CKA_CLASS, kCertObj),
      ckAttribute(CKA_CERTIFICATE_TYPE, kX509Cert),
      ckAttribute(CKA_TOKEN, yes),
      ckAttribute(CKA_PRIVATE, yes),
      ckBytes(CKA_SUBJECT, subject.data(), 2),
      ckBytes(CKA_VALUE, hidden.der.data(), hidden.der.size()),
  };
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(device->getFlist()->C_CreateObject(device->getSession(), privateCertificate,
                                               std::size(privateCertificate), &object),
            CKR_OK);
  EXPECT_NE(device->certificate(hidden.fingerprint), nullptr);
  device->logout();
  EXPECT_EQ(codeOf([&] { device->certificate(hidden.fingerprint); }), 2);
  EXPECT_EQ(device->certificate(handle)->getId(), id);
  device->login(kUserPin);
  EXPECT_NE(device->certificate(hidden.fingerprint), nullptr);
}

// SoftHSM2 refuses the journal attribute, so its pair comes from its own generation. The
// fixture's Crypto keeps the engine running.
TEST_F(CertificateTest, SoftHsmStandardSubset) {
  vqtest::SoftHsm* hsm = vqtest::softHsm();
  if (!hsm) GTEST_SKIP() << "SoftHSM2 is not installed";
  vqtest::StandInCrypto standIn(hsm->functions, vqtest::standInExtensions(), &cache);
  Pkcs11Device device(&standIn, hsm->slot, boost::none);
  device.login(kUserPin);
  CK_FUNCTION_LIST* f = hsm->functions;
  const CK_SESSION_HANDLE s = device.getSession();

  EXPECT_EQ(codeOf([&] {
              device.generateKeyPair(std::string("secp256r1"), "", {},
                                     Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA, 512, {}, {}, boost::none);
            }),
            97);
  const Bytes params = getOidByParams("secp256r1", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA);
  const Bytes id = {0x5e, 0xed};
  const std::string marker = "hsm";
  CK_ATTRIBUTE publicTemplate[] = {ckBytes(CKA_ID, id.data(), id.size()), ckAttribute(CKA_TOKEN, ckTrue),
                                   ckBytes(CKA_EC_PARAMS, params.data(), params.size()),
                                   ckAttribute(CKA_VERIFY, ckTrue)};
  CK_ATTRIBUTE privateTemplate[] = {ckBytes(CKA_ID, id.data(), id.size()),
                                    ckAttribute(CKA_TOKEN, ckTrue),
                                    ckBytes(CKA_SUBJECT, marker.data(), marker.size()),
                                    ckAttribute(CKA_SIGN, ckTrue),
                                    ckAttribute(CKA_DERIVE, ckTrue),
                                    ckAttribute(CKA_PRIVATE, ckTrue)};
  CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &mechanism, publicTemplate, std::size(publicTemplate), privateTemplate,
                                 std::size(privateTemplate), &publicKey, &privateKey),
            CKR_OK);
  EXPECT_EQ(device.enumerateKeys("hsm"), std::vector<std::string>{"5e:ed"});
  const boost::shared_ptr<PrivateKeyBase> key = device.key("5e:ed");
  const MadeCertificate made = makeCertificate(publicPem(key->getEvpPkey()), "hsm", false);
  const std::string handle = device.importCertificate(*unbound(made.der, 0));
  EXPECT_EQ(handle, made.fingerprint);
  EXPECT_EQ(device.certificate(handle)->getId(), id);
  EXPECT_EQ(device.enumerateCertificates(1), std::vector<std::string>{handle});
  EXPECT_EQ(device.keyByObjectId(handle)->getCorrespPubKeyVal(), key->getCorrespPubKeyVal());

  // The peer key of an agreement, on SoftHSM2's own session.
  const Bytes point = key->getCorrespPubKeyVal();
  const std::unique_ptr<PubKey> peer =
      device.importPubKey(NID_X9_62_id_ecPublicKey, NID_X9_62_prime256v1, Bytes(point));
  EXPECT_EQ(EVP_PKEY_eq(peer->getEvpPkey(), key->getEvpPkey()), 1);
  device.deleteCertificate(handle);
  EXPECT_TRUE(device.enumerateCertificates(1).empty());
}

}  // namespace
