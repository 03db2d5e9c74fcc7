// The OpenSSL helpers with the engine set up as vqbridge sets it up; GOST digests and
// certificates are compared with the reference engine in a child openssl process.
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Run.h"
#include "oracle.h"
#include "openssl/Helpers.h"
#include "vqengine/vqengine.h"

namespace {

// Installed as a global environment, so init() runs once before any test in this program and
// teardownEngine() runs once after all of them. The TearDown check fails if the engine can still
// be reached after teardown.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { init(); }
  void TearDown() override {
    teardownEngine();
    EXPECT_EQ(nullptr, vq_eng_get0_engine());
  }
};

// Registering during static initialisation puts the environment in place before any test runs.
// GoogleTest takes ownership of the object, so it is never deleted here.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Looks up the 512-bit GOST R 34.11-2012 digest by its short name. A null result means nothing
// loaded in this process registered it.
bool engineHasGostDigests() { return EVP_get_digestbyname(OBJ_nid2sn(NID_id_GostR3411_2012_512)) != nullptr; }

TEST(HostEngineStartup, IsLoadedAndDefault) {
  ENGINE* engine = vq_eng_get0_engine();
  ASSERT_NE(nullptr, engine);
  EXPECT_STREQ("vqengine", ENGINE_get_id(engine));
}

class HostGostCertificates : public ::testing::Test {
 protected:
  // Without the reference engine nothing is made and s_dir stays null; SetUp then skips every
  // test, so load() never reaches it. Each pass makes a self-signed certificate with a 256- or
  // 512-bit GOST key on parameter set A, stored as g256 or g512.
  static void SetUpTestSuite() {
    if (!vqtest::GostOracle::available()) return;
    s_dir = new vqtest::TempDir();
    for (const auto& [name, algorithm] : {std::pair{"g256", "gost2012_256"}, std::pair{"g512", "gost2012_512"}}) {
      vqtest::GostOracle::run({"req", "-x509", "-newkey", algorithm, "-pkeyopt", "paramset:A", "-nodes", "-subj",
                               std::string("/CN=") + name, "-keyout", s_dir->file(std::string(name) + ".key"),
                               "-out", s_dir->file(std::string(name) + ".pem")});
    }
  }
  static void TearDownTestSuite() { delete s_dir; }

  void SetUp() override {
    if (!vqtest::GostOracle::available()) GTEST_SKIP() << "reference engine not installed";
    if (!engineHasGostDigests()) GTEST_SKIP() << "the engine offers no GOST digests yet";
  }

  static X509* load(const std::string& name) {
    const auto bytes = s_dir->read(name + ".pem");
    return Openssl::fromPem(std::string(bytes.begin(), bytes.end()), PEM_read_bio_X509);
  }

  static vqtest::TempDir* s_dir;
};

vqtest::TempDir* HostGostCertificates::s_dir = nullptr;

TEST_F(HostGostCertificates, DigestsMatchTheReference) {
  for (const char* name : {"g256", "g512"}) {
    X509* cert = load(name);
    const auto der = Openssl::toDer(cert);
    // x509Digest hashes the certificate itself, while the other two digests are taken over its DER
    // bytes; all three are checked against the reference engine's output for the same DER.
    const auto digest = Openssl::x509Digest(NID_id_GostR3411_2012_512, cert);
    // A 512-bit digest is 64 bytes.
    EXPECT_EQ(64u, digest.size());
    EXPECT_EQ(vqtest::GostOracle::digest("md_gost12_512", der), digest) << name;
    EXPECT_EQ(vqtest::GostOracle::digest("md_gost12_256", der),
              Openssl::digest(NID_id_GostR3411_2012_256, der.data(), der.size()))
        << name;
    EXPECT_EQ(vqtest::GostOracle::digest("md_gost94", der),
              Openssl::digest(NID_id_GostR3411_94, der.data(), der.size()))
        << name;
    X509_free(cert);
  }
}

TEST_F(HostGostCertificates, GostKeysAreRecognised) {
  for (const char* name : {"g256", "g512"}) {
    X509* cert = load(name);
    EXPECT_TRUE(Openssl::isGost(cert)) << name;
    X509_free(cert);
  }
}

}  // namespace
