// The PKCS#11 wrapper's standard subset against SoftHSM2, linked into this program
// as the token module is linked into vqbridge. Objects are written by pkcs11-tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "data_objects.h"
#include "oracle.h"
#include "pkcs11/Pkcs11.h"

using namespace velkor::pkcs11;
using vqtest::runProcess;

namespace {

// Module path given to pkcs11-tool in a child process; the wrapper in this program uses the module
// linked into it.
constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "1234";

class Pkcs11SoftHsm : public ::testing::Test {
 protected:
  // Each suite run gets a private token directory and config file. SOFTHSM2_CONF is set in this
  // process, so the linked module reads the same config that run() passes to every child.
  static void SetUpTestSuite() {
    s_dir = new vqtest::TempDir();
    std::filesystem::create_directory(s_dir->file("tokens"));
    const std::string conf = "directories.tokendir = " + s_dir->file("tokens") +
                             "\nobjectstore.backend = file\nlog.level = ERROR\n";
    s_dir->write("softhsm2.conf", vqtest::Bytes(conf.begin(), conf.end()));
    setenv("SOFTHSM2_CONF", s_dir->file("softhsm2.conf").c_str(), 1);

    // The slot that --free picks is not fixed here, so the token is identified by the serial
    // printed by --show-slots. The regex takes the first 16-hex-digit serial in that listing.
    run({"softhsm2-util", "--init-token", "--free", "--label", "host", "--pin", kPin, "--so-pin", "5678"});
    const auto slots = run({"softhsm2-util", "--show-slots"});
    std::smatch m;
    const std::string text(slots.out.begin(), slots.out.end());
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Serial number:\\s+([0-9a-f]{16})")));
    s_serial = m[1];

    // Makes a self-signed P-256 certificate in DER and stores it on the token as a token object
    // with ID 0a0b and label hostcert, which later tests search for.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=host wrapper", "-days", "2", "-keyout", s_dir->file("key.pem"), "-outform", "DER",
         "-out", s_dir->file("cert.der")});
    run({"pkcs11-tool", "--module", kModule, "--token-label", "host", "--login", "--pin", kPin,
         "--write-object", s_dir->file("cert.der"), "--type", "cert", "--id", "0a0b", "--label", "hostcert"});
  }

  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  // Every child sees the suite's config through its environment. A failure is recorded with the
  // tool name and its stderr, and the result is returned either way.
  static vqtest::ProcResult run(const std::vector<std::string>& argv) {
    auto r = runProcess(argv, {}, {{"SOFTHSM2_CONF", s_dir->file("softhsm2.conf")}});
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err;
    return r;
  }

  // Only slots with a token present are listed. Returns the token whose serial matches the one
  // parsed at setup, or null if none does.
  static std::shared_ptr<Token> hostToken(Pkcs11& p11) {
    for (auto& slot : p11.getSlotList(true))
      if (slot->token()->serialNumber() == s_serial) return slot->token();
    return nullptr;
  }

  static vqtest::TempDir* s_dir;
  static std::string s_serial;
};

vqtest::TempDir* Pkcs11SoftHsm::s_dir = nullptr;
std::string Pkcs11SoftHsm::s_serial;

TEST_F(Pkcs11SoftHsm, ReadsTokenIdentityTrimmed) {
  Pkcs11 p11;
  auto token = hostToken(p11);
  ASSERT_NE(nullptr, token) << "serial " << s_serial;
  EXPECT_EQ("SoftHSM project", token->manufacturerId());
  EXPECT_EQ("SoftHSM v2", token->model());
  // Only the major version is checked.
  EXPECT_EQ(2, token->version()[0]);  // SoftHSM 2.x reports its own version
}

TEST_F(Pkcs11SoftHsm, LogsInFindsCertificateAndReadsItsValues) {
  Pkcs11 p11;
  auto token = hostToken(p11);
  ASSERT_NE(nullptr, token);
  Session session = token->openSession(CKF_RW_SESSION);
  // The wrong PIN is refused first; then the right PIN logs in, and a second login with it is
  // refused.
  EXPECT_THROW(session.login("0000", UserType::User), PinIncorrectException);
  session.login(kPin, UserType::User);
  EXPECT_THROW(session.login(kPin, UserType::User), UserAlreadyLoggedInException);

  Template search;
  // Class, token flag and X.509 type must all match, and exactly one object, the one written at
  // setup, may be found.
  search.emplaceAttributes(Attr<AttributeType::Class>(ObjectClass::Certificate),
                           Attr<AttributeType::Token>(true),
                           Attr<AttributeType::CertificateType>(CertificateType::X509));
  auto certs = session.findObjects(search);
  ASSERT_EQ(1u, certs.size());
  Template values = certs[0].getAttributeValue({AttributeType::Value, AttributeType::Id, AttributeType::Label});
  const auto der = s_dir->read("cert.der");
  // getAttributeValue returns generic holders, so each one is cast to its typed holder to read the
  // value.
  EXPECT_EQ(der, dynamic_cast<Attr<AttributeType::Value>*>(values.attribute(AttributeType::Value))->value());
  EXPECT_EQ((std::vector<unsigned char>{0x0a, 0x0b}),
            dynamic_cast<Attr<AttributeType::Id>*>(values.attribute(AttributeType::Id))->value());
  EXPECT_EQ("hostcert", dynamic_cast<Attr<AttributeType::Label>*>(values.attribute(AttributeType::Label))->value());

  // A type the module knows but the host has no holder for.
  EXPECT_THROW(certs[0].getAttributeValue({AttributeType::Id, static_cast<AttributeType>(CKA_START_DATE)}),
               WrongAttributeTypeException);
  // A type the object does not have.
  EXPECT_THROW(certs[0].getAttributeValue({AttributeType::Modulus}), AttributeTypeInvalidException);
}

TEST_F(Pkcs11SoftHsm, FindsSeventyObjectsAcrossBatches) {
  Pkcs11 p11;
  auto token = hostToken(p11);
  ASSERT_NE(nullptr, token);
  Session session = token->openSession(CKF_RW_SESSION);
  session.login(kPin, UserType::User);

  // Session objects: gone with the session, so the token stays as set up.
  ASSERT_NO_FATAL_FAILURE(vqtest::createDataObjects(p11.functionList(), session.handle(), 70));
  Template search;
  // Token false limits the search to the session objects, so the certificate stored at setup is
  // not counted.
  search.emplaceAttributes(Attr<AttributeType::Class>(ObjectClass::Data), Attr<AttributeType::Token>(false));
  auto found = session.findObjects(search);
  ASSERT_EQ(70u, found.size());
  const auto labels = vqtest::labelsOf(found);
  // Seventy distinct labels show that no object was returned twice across batches.
  EXPECT_EQ(70u, labels.size());
  EXPECT_EQ(1u, labels.count("item69"));

  // A template that matches nothing must give an empty list rather than an error.
  Template none;
  none.emplaceAttributes(Attr<AttributeType::Label>(std::string("no such label")));
  EXPECT_TRUE(session.findObjects(none).empty());
}

TEST_F(Pkcs11SoftHsm, FinalizedModuleRefusesCalls) {
  Pkcs11 p11;
  auto token = hostToken(p11);
  ASSERT_NE(nullptr, token);
  // The token was obtained before finalize. After finalize, a module call made through it must
  // throw CryptokiNotInitializedException.
  p11.finalize();
  EXPECT_THROW(token->openSession(0), CryptokiNotInitializedException);
}

}  // namespace
