// Host exceptions and OpenSSL helpers, checked against certificates and digests
// made by the openssl command.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "oracle.h"
#include "openssl/Exception.h"
#include "openssl/Helpers.h"

namespace {

using vqtest::Bytes;
using vqtest::runProcess;

// The queue is cleared first, so the macro has nothing to capture and must throw the plain
// RuntimeException with its fixed text. The OpensslException clause comes first so that a throw of
// that type is reported as a failure.
TEST(HostExceptions, EmptyQueueGivesRuntimeException) {
  ERR_clear_error();
  try {
    VQ_THROW_OPENSSL();
  } catch (const OpensslException&) {
    FAIL() << "no error was queued";
  } catch (const RuntimeException& e) {
    EXPECT_STREQ("Openssl error equals 0", e.what());
  }
}

TEST(HostExceptions, CapturesNewestErrorAndEmptiesQueue) {
  // Each prefix is the packed error code shown in what(). In the SSL case, library 20 shifted left
  // 23 bits is 0x0A000000 and reason 288 is 0x120, giving 0A000120. The system-library case sets
  // the top bit instead, giving 80000002.
  struct Case {
    int lib, reason, expectLib, expectReason;
    const char* prefix;
  } cases[] = {
      {ERR_LIB_SSL, 288, 20, 288, "error:0A000120:"},
      {ERR_LIB_SYS, 2, 2, 2, "error:80000002:"},
      {ERR_LIB_PEM, PEM_R_NO_START_LINE, ERR_LIB_PEM, PEM_R_NO_START_LINE, "error:0480006C:"},
  };
  for (const Case& c : cases) {
    ERR_raise(ERR_LIB_EVP, 1);  // older entry: not the one captured
    ERR_raise(c.lib, c.reason);
    try {
      VQ_THROW_OPENSSL();
    } catch (const OpensslException& e) {
      EXPECT_EQ(c.expectLib, e.lib());
      EXPECT_EQ(c.expectReason, e.reason());
      // rfind starting at position 0 can only match at the start, so this checks that what()
      // begins with the prefix.
      EXPECT_EQ(0, std::string(e.what()).rfind(c.prefix, 0)) << e.what();
      // The macro records the file it is expanded in, which here is this test file.
      EXPECT_STREQ(__FILE__, e.file());
      // After the throw, both queued entries are gone, including the older EVP one.
      EXPECT_EQ(0ul, ERR_peek_error());
    }
  }
}

TEST(HostExceptions, FamilyIsStandard) {
  // Binding the temporary to a const reference keeps it alive and also checks that the class
  // converts to std::exception.
  const std::exception& mismatch = KeyCertMismatch(__FILE__, 1);
  EXPECT_STREQ("Private key and the certificate do not match", mismatch.what());
  RuntimeException runtime("here.cpp", 7, "text");
  const Exception& base = runtime;
  EXPECT_STREQ("text", base.what());
  EXPECT_STREQ("here.cpp", base.file());
  EXPECT_EQ(7, base.line());
}

// Certificates made once by the openssl command: a root CA, a leaf it issued, and a
// self-signed RSA certificate without CA constraints.
class HostOpensslHelpers : public ::testing::Test {
 protected:
  // Built once for the whole suite: a P-256 root with a critical CA:TRUE constraint, and a leaf
  // whose request the root signs with serial 5 for two days. It also makes a 1024-bit RSA
  // self-signed certificate marked CA:FALSE. Every key and certificate is written into s_dir.
  static void SetUpTestSuite() {
    s_dir = new vqtest::TempDir();
    const std::string d = s_dir->path();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=Root", "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Leaf",
         "-keyout", d + "/leaf.key", "-out", d + "/leaf.csr"});
    run({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-set_serial", "5", "-days", "2", "-out", d + "/leaf.pem"});
    run({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=Rsa", "-addext",
         "basicConstraints=CA:FALSE", "-keyout", d + "/rsa.key", "-out", d + "/rsa.pem"});
  }
  static void TearDownTestSuite() { delete s_dir; }

  // A failing command is recorded as a test failure, showing the subcommand and its stderr. Its
  // stdout is still returned, so the caller carries on.
  static Bytes run(const std::vector<std::string>& argv) {
    auto r = runProcess(argv);
    EXPECT_TRUE(r.ok()) << argv[1] << ": " << r.err;
    return r.out;
  }

  static std::string pem(const std::string& name) {
    const Bytes b = s_dir->read(name + ".pem");
    return std::string(b.begin(), b.end());
  }

  // Parses the named PEM file and frees the certificate when the test scope ends.
  struct Cert {
    X509* x;
    explicit Cert(const std::string& name) : x(Openssl::fromPem(pem(name), PEM_read_bio_X509)) {}
    ~Cert() { X509_free(x); }
  };

  static vqtest::TempDir* s_dir;
};

vqtest::TempDir* HostOpensslHelpers::s_dir = nullptr;

TEST_F(HostOpensslHelpers, PemAndDerMatchTheOpensslCommand) {
  for (const char* name : {"ca", "leaf", "rsa"}) {
    Cert cert(name);
    // toPem must reproduce the file the command wrote byte for byte, and toDer must match the
    // command's DER output.
    EXPECT_EQ(pem(name), Openssl::toPem(cert.x, PEM_write_bio_X509)) << name;
    EXPECT_EQ(run({"openssl", "x509", "-in", s_dir->file(std::string(name) + ".pem"), "-outform", "DER"}),
              Openssl::toDer(cert.x))
        << name;
  }
}

TEST_F(HostOpensslHelpers, FailingWriterIsAnOpensslError) {
  Cert leaf("leaf");
  // This writer queues a PEM error and reports failure. toPem must turn the queued entry into an
  // OpensslException and leave the queue empty.
  auto failing = [](BIO*, const X509*) {
    ERR_raise(ERR_LIB_PEM, ERR_R_BUF_LIB);
    return 0;
  };
  EXPECT_THROW(Openssl::toPem(leaf.x, failing), OpensslException);
  EXPECT_EQ(0ul, ERR_peek_error());
  // A failure with nothing queued takes the same empty-queue path as in HostExceptions, so the
  // result is a RuntimeException.
  auto silent = [](BIO*, const X509*) { return 0; };
  EXPECT_THROW(Openssl::toPem(leaf.x, silent), RuntimeException);
}

TEST_F(HostOpensslHelpers, FromPemFailuresAreOpensslErrors) {
  // Three inputs are tried: empty text, text with no PEM markers, and a marked block whose body
  // does not parse. Each must throw an OpensslException and drain the queue.
  for (const std::string& text : {std::string(), std::string("not a certificate"),
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    EXPECT_THROW(Openssl::fromPem(text, PEM_read_bio_X509), OpensslException) << text;
    EXPECT_EQ(0ul, ERR_peek_error());
  }
}

TEST_F(HostOpensslHelpers, DigestsMatchTheOpensslCommand) {
  Cert leaf("leaf");
  const Bytes der = Openssl::toDer(leaf.x);
  // Each pass takes the command's binary digest of the leaf's DER and compares it with both
  // helpers: x509Digest on the certificate and digest on the same bytes.
  for (auto [nid, name] : {std::pair{NID_sha1, "sha1"}, std::pair{NID_sha256, "sha256"}, std::pair{NID_sha512, "sha512"}}) {
    s_dir->write("leaf.der", der);
    const Bytes reference = run({"openssl", "dgst", std::string("-") + name, "-binary", s_dir->file("leaf.der")});
    EXPECT_EQ(reference, Openssl::x509Digest(nid, leaf.x)) << name;
    EXPECT_EQ(reference, Openssl::digest(nid, der.data(), der.size())) << name;
  }
  // The expected value is the SHA-256 of the three bytes abc. The next check shows that a null
  // pointer with zero length is accepted and still yields a full 32-byte digest.
  const Bytes abc = Openssl::digest(NID_sha256, "abc", 3);
  EXPECT_EQ(vqtest::unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), abc);
  EXPECT_EQ(32u, Openssl::digest(NID_sha256, nullptr, 0).size());
  // An unknown digest queues no OpenSSL error: it surfaces as the empty-queue RuntimeException.
  EXPECT_THROW(Openssl::digest(NID_rsaEncryption, "abc", 3), RuntimeException);
  // For NID_undef the test only requires that something in the Exception family is thrown.
  EXPECT_THROW(Openssl::x509Digest(NID_undef, leaf.x), Exception);
}

TEST_F(HostOpensslHelpers, ClassifiesCertificates) {
  // The root is a self-signed CA and the leaf is neither. The RSA certificate is self-signed, but
  // its CA:FALSE constraint keeps isCA false.
  Cert ca("ca"), leaf("leaf"), rsa("rsa");
  EXPECT_TRUE(Openssl::isCA(ca.x));
  EXPECT_TRUE(Openssl::isSelfSigned(ca.x));
  EXPECT_FALSE(Openssl::isCA(leaf.x));
  EXPECT_FALSE(Openssl::isSelfSigned(leaf.x));
  EXPECT_FALSE(Openssl::isCA(rsa.x));
  EXPECT_TRUE(Openssl::isSelfSigned(rsa.x));
  EXPECT_FALSE(Openssl::isGost(ca.x));
  EXPECT_FALSE(Openssl::isGost(rsa.x));
}

TEST_F(HostOpensslHelpers, UnreadablePublicKeyThrows) {
  // A GOST certificate made by the reference engine in a child process: without a
  // GOST engine in this process its key does not decode.
  if (!vqtest::GostOracle::available()) GTEST_SKIP() << "reference engine not installed";
  // The GOST certificate is written next to the suite's other files and is parsed only in this
  // test.
  const std::string d = s_dir->path();
  vqtest::GostOracle::run({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-subj",
                           "/CN=Gost", "-keyout", d + "/gost.key", "-out", d + "/gost.pem"});
  Cert gost("gost");
  EXPECT_THROW(Openssl::isGost(gost.x), OpensslException);
}

}  // namespace
