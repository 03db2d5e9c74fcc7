// The trust store from the caller's CA certificates and CRLs and the token's CA
// certificates, checked by verifying a chain and a revocation that the Debian openssl
// issued. The token side is a device of the software token whose certificate list is
// held in the test, as long as the token layer stores no certificates.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Exception.h"
#include "Util.h"
#include "core_env.h"

namespace {

// Converts file bytes such as PEM text into the string form that Certificate and fillX509Store
// take.
std::string str(const vqtest::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A device that serves a fixed certificate list instead of token storage. enumerateCertificates
// returns the handles of those in one category, and certificate resolves a handle back to its
// object.
class ShelfDevice : public Pkcs11Device {
 public:
  ShelfDevice(CryptoBase* crypto, std::vector<boost::shared_ptr<Certificate>> certificates)
      : Pkcs11Device(crypto, 1, boost::none), m_certificates(std::move(certificates)) {}
  std::vector<std::string> enumerateCertificates(unsigned long category) const override {
    std::vector<std::string> handles;
    for (const auto& certificate : m_certificates)
      if (certificate->category() == category) handles.push_back(certificate->handle());
    return handles;
  }
  boost::shared_ptr<Certificate> certificate(const std::string& handle) const override {
    for (const auto& certificate : m_certificates)
      if (certificate->handle() == handle) return certificate;
    // A handle not in the list is reported as bad parameters, as the caller passed it.
    BOOST_THROW_EXCEPTION(BadParamsException());
  }

 private:
  std::vector<boost::shared_ptr<Certificate>> m_certificates;
};

class TrustStoreTest : public ::testing::Test {
 protected:
  // OPENSSL_CONF is removed so the in-process library loads no system configuration. The PKI is
  // issued once per suite, and every test reads the same files.
  static void SetUpTestSuite() {
    unsetenv("OPENSSL_CONF");
    folder = new vqtest::PluginFolder;
    crypto = new Crypto(&folder->cache, folder->env.folder());
    pki = new vqtest::TempDir;
    issue();
  }
  // Deletes in reverse order of creation, so Crypto goes before the plugin folder it was given.
  static void TearDownTestSuite() {
    delete pki;
    delete crypto;
    delete folder;
  }

  static void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    // The command-line tool also gets an empty configuration. Every setting it needs comes from
    // ca.cnf passed with -config.
    const vqtest::ProcResult r = vqtest::runProcess(args, {}, {{"OPENSSL_CONF", "/dev/null"}});
    if (!r.ok()) FAIL() << args[1] << ": " << r.err;
  }

  // A root, a leaf it issued and then revoked, and the CRL that says so.
  static void issue() {
    // The [root] section gives `openssl ca` its database, serial and CRL counter under the
    // temporary directory. v3_ca marks the root as a CA allowed to sign certificates and CRLs,
    // which both chain building and CRL checking need.
    const std::string config =
        "[ca]\ndefault_ca = root\n"
        "[root]\ndir = " +
        pki->path() +
        "\ndatabase = $dir/index.txt\nserial = $dir/serial\n"
        "crlnumber = $dir/crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n"
        "[req]\ndistinguished_name = dn\n[dn]\n"
        "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = keyCertSign,cRLSign\n";
    pki->write("ca.cnf", vqtest::Bytes(config.begin(), config.end()));
    pki->write("index.txt", {});
    // `ca -gencrl` needs an existing crlnumber file, which starts at 01.
    pki->write("crlnumber", {'0', '1', '\n'});
    openssl({"req", "-config", pki->file("ca.cnf"), "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Test Root", "-days", "30", "-extensions",
             "v3_ca", "-keyout", pki->file("root.key"), "-out", pki->file("root.pem")});
    openssl({"req", "-config", pki->file("ca.cnf"), "-new", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Leaf", "-keyout", pki->file("leaf.key"),
             "-out", pki->file("leaf.csr")});
    // The leaf is signed with x509 -req and a fixed serial rather than through `ca`. It therefore
    // has no database entry until the revoke step adds one.
    openssl({"x509", "-req", "-in", pki->file("leaf.csr"), "-CA", pki->file("root.pem"), "-CAkey",
             pki->file("root.key"), "-set_serial", "7", "-days", "30", "-out", pki->file("leaf.pem")});
    openssl({"ca", "-config", pki->file("ca.cnf"), "-keyfile", pki->file("root.key"), "-cert",
             pki->file("root.pem"), "-revoke", pki->file("leaf.pem")});
    // The CRL is generated after the revocation, so it lists serial 7.
    openssl({"ca", "-config", pki->file("ca.cnf"), "-keyfile", pki->file("root.key"), "-cert",
             pki->file("root.pem"), "-gencrl", "-out", pki->file("crl.pem")});
    // The DER form is the one crlBase64 encodes for fillX509Store.
    openssl({"crl", "-in", pki->file("crl.pem"), "-outform", "DER", "-out", pki->file("crl.der")});
  }

  static std::string root() { return str(pki->read("root.pem")); }
  static std::string crlBase64() {
    const vqtest::Bytes der = pki->read("crl.der");
    return Base64::encode(der.data(), der.size());
  }

  // X509_verify_cert's result for the leaf against a store, with or without CRL checks.
  static int verifyLeaf(X509_STORE* store, bool checkCrl) {
    // The leaf is loaded with category 0 and given no untrusted chain, so its issuer can come only
    // from the store.
    const Certificate leaf(str(pki->read("leaf.pem")), 0);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf.x509(), nullptr);
    if (checkCrl) X509_STORE_CTX_set_flags(context, X509_V_FLAG_CRL_CHECK);
    X509_verify_cert(context);
    const int error = X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    // Verification failures leave entries on the OpenSSL error queue. They are cleared here so
    // tests that end with ERR_peek_error see only what fillX509Store left.
    ERR_clear_error();
    return error;
  }

  // Counts certificates and CRLs together, so a store with one root and one CRL counts 2.
  static int objects(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

  static vqtest::PluginFolder* folder;
  static Crypto* crypto;
  static vqtest::TempDir* pki;
};

vqtest::PluginFolder* TrustStoreTest::folder = nullptr;
Crypto* TrustStoreTest::crypto = nullptr;
vqtest::TempDir* TrustStoreTest::pki = nullptr;

TEST_F(TrustStoreTest, CaCertificatesFromTheCallerOrTheToken) {
  const ShelfDevice empty(crypto, {});
  // Without the verify flag, an empty source yields an empty store instead of an error.
  EXPECT_EQ(objects(fillX509Store(&empty, {}, {}, false).get()), 0);
  try {
    fillX509Store(&empty, {}, {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const NoCaCertificatesFoundException& e) {
    EXPECT_EQ(e.errorCode(), 12);
    EXPECT_EQ(*boost::get_error_info<CommentInfo>(e),
              "CA certificates not found, but verifyCertificate option is true");
  }
  // The empty store cannot supply the leaf's issuer.
  EXPECT_EQ(verifyLeaf(fillX509Store(&empty, {}, {}, false).get(), false),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  const auto fromCaller = fillX509Store(&empty, {root()}, {}, true);
  EXPECT_EQ(objects(fromCaller.get()), 1);
  EXPECT_EQ(verifyLeaf(fromCaller.get(), false), X509_V_OK);

  // The token's certificates of category 2 only.
  const ShelfDevice token(crypto, {boost::make_shared<Certificate>(root(), 2),
                                   boost::make_shared<Certificate>(str(pki->read("leaf.pem")), 1)});
  const auto fromToken = fillX509Store(&token, {}, {}, true);
  // Only the category-2 root is loaded; the category-1 leaf is skipped, so the count stays 1.
  EXPECT_EQ(objects(fromToken.get()), 1);
  EXPECT_EQ(verifyLeaf(fromToken.get(), false), X509_V_OK);
  const ShelfDevice userOnly(crypto, {boost::make_shared<Certificate>(str(pki->read("leaf.pem")), 1)});
  // A token that holds only user certificates counts as having no CA certificates.
  EXPECT_THROW(fillX509Store(&userOnly, {}, {}, true), NoCaCertificatesFoundException);
}

TEST_F(TrustStoreTest, CrlsFromTheCaller) {
  const ShelfDevice empty(crypto, {});
  const auto store = fillX509Store(&empty, {root()}, {crlBase64()}, true);
  EXPECT_EQ(objects(store.get()), 2);
  EXPECT_EQ(verifyLeaf(store.get(), true), X509_V_ERR_CERT_REVOKED);
  // With CRL checking on and no CRL in the store, OpenSSL reports the missing CRL rather than
  // accepting the leaf.
  EXPECT_EQ(verifyLeaf(fillX509Store(&empty, {root()}, {}, true).get(), true), X509_V_ERR_UNABLE_TO_GET_CRL);

  EXPECT_THROW(fillX509Store(&empty, {root()}, {"not base64"}, true), Base64DecodeException);
  // "YWJj" is valid base64 but not a DER CRL, so decoding passes and parsing fails. The two inputs
  // tell the decode error apart from the OpenSSL error.
  EXPECT_THROW(fillX509Store(&empty, {root()}, {"YWJj"}, true), OpensslException);
  // Caller certificates that are not PEM go through base64 decoding, as the next line's
  // Base64DecodeException for "@" shows.
  EXPECT_THROW(fillX509Store(&empty, {"YWJj"}, {}, false), OpensslException);
  EXPECT_THROW(fillX509Store(&empty, {"@"}, {}, false), Base64DecodeException);
  // None of these failures may leave anything on the OpenSSL error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
