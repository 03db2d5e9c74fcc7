// Token objects: searches in batches, the plug-in's data and certificate objects, labels
// and ids, the session check, and certificates made from token objects.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "PinCache.h"
#include "Pkcs10Request.h"
#include "Pkcs11Device.h"
#include "pki_env.h"

namespace {

using vqtest::kUserPin;
using vqtest::PluginEnv;

// Each test starts from a reset token and a fresh Crypto built over an EmptyPinCache, so no PIN is
// remembered between tests. The function list, the session and the module's trace hooks all come
// from the device in slot 1.
class ObjectTest : public ::testing::Test {
 protected:
  // One PluginEnv serves the whole suite; each test is kept apart by the reset in SetUp, not by a
  // new environment.
  static void SetUpTestSuite() { env = new PluginEnv; }
  static void TearDownTestSuite() { delete env; }
  void SetUp() override {
    env->tokenctl({"reset"});
    crypto = std::make_unique<Crypto>(&cache, env->folder());
    crypto->enumerateDevices();
    device = dynamic_cast<Pkcs11Device*>(crypto->device(1, false));
    ASSERT_NE(device, nullptr);
    f = device->getFlist();
    session = device->getSession();
    // RTLD_NOLOAD returns the module already in the process instead of loading a second copy, so
    // the trace hooks belong to the same instance the device calls; dlclose only drops the
    // reference this dlopen added, leaving the function pointers usable.
    void* handle = dlopen(env->modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    trace = reinterpret_cast<void (*)(int)>(dlsym(handle, "vqpkcs11_test_trace"));
    traceRead = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(handle, "vqpkcs11_test_trace_read"));
    dlclose(handle);
  }
  // How often `function` was called while `body` ran.
  template <class F>
  int calls(const std::string& function, F&& body) {
    trace(1);
    body();
    trace(0);
    // The first read, with no buffer, yields the trace's length; the second passes one byte more
    // because std::string keeps room for a terminating NUL.
    std::string text(traceRead(nullptr, 0), '\0');
    traceRead(text.data(), text.size() + 1);
    int n = 0;
    // A match counts only at the start of a line and with a space after the name. With
    // "C_FindObjectsInit 1\nC_FindObjects 4\nC_FindObjects 0\n" and "C_FindObjects", the result is
    // 2.
    for (std::size_t at = text.find(function + " "); at != std::string::npos;
         at = text.find(function + " ", at + 1))
      n += at == 0 || text[at - 1] == '\n';
    return n;
  }

  static PluginEnv* env;
  EmptyPinCache cache;
  std::unique_ptr<Crypto> crypto;
  Pkcs11Device* device = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
  void (*trace)(int) = nullptr;
  size_t (*traceRead)(char*, size_t) = nullptr;
};
PluginEnv* ObjectTest::env = nullptr;

TEST_F(ObjectTest, DataObjectsAreFoundInBatchesOfFour) {
  device->login(kUserPin);
  std::vector<unsigned long> handles;
  // The expected counts are those of batches of four: no objects take one call, four take two (4,
  // then an empty batch), and nine take three (4, 4, 1).
  EXPECT_EQ(calls("C_FindObjects", [&] { EXPECT_EQ(findDataObjects(f, session, handles), CKR_OK); }), 1);
  EXPECT_TRUE(handles.empty());

  const std::vector<unsigned char> value = {1, 2, 3};
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(createDataObject(f, session, "file" + std::to_string(i), value, i % 2 == 0), CKR_OK);
  EXPECT_EQ(calls("C_FindObjects", [&] { EXPECT_EQ(findDataObjects(f, session, handles), CKR_OK); }), 2);
  EXPECT_EQ(handles.size(), 4u);
  for (int i = 4; i < 9; ++i)
    ASSERT_EQ(createDataObject(f, session, "file" + std::to_string(i), value, false), CKR_OK);
  handles.clear();
  EXPECT_EQ(calls("C_FindObjects", [&] { EXPECT_EQ(findDataObjects(f, session, handles), CKR_OK); }), 3);
  ASSERT_EQ(handles.size(), 9u);

  // Another application's data object is not the plug-in's.
  const CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char other[] = "Other";
  // The length 5 is "Other" without its NUL. The object has the data class and the token flag but
  // a different CKA_APPLICATION, so the plug-in's search must leave it out and still report nine.
  CK_ATTRIBUTE otherApp[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&dataClass), sizeof dataClass},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_APPLICATION, other, 5}};
  CK_OBJECT_HANDLE otherHandle = 0;
  ASSERT_EQ(f->C_CreateObject(session, otherApp, 3, &otherHandle), CKR_OK);
  handles.clear();
  EXPECT_EQ(findDataObjects(f, session, handles), CKR_OK);
  EXPECT_EQ(handles.size(), 9u);

  Pkcs11Obj object(f, session, handles[1]);
  EXPECT_EQ(object.getLabel(), "file1");
  EXPECT_EQ(device->getAttrValue(handles[1], CKA_PRIVATE), std::vector<unsigned char>{0});
  // The plug-in's objects carry kApplication, byte for byte, as their CKA_APPLICATION value.
  EXPECT_EQ(device->getAttrValue(handles[1], CKA_APPLICATION),
            std::vector<unsigned char>(kApplication.begin(), kApplication.end()));
  const std::string empty;
  object.setLabel(empty);
  EXPECT_EQ(object.getLabel(), "");
  EXPECT_THROW(object.getId(), AttributeTypeInvalidException) << "data objects have no id";
  vq_eng_p11_session wrapped = object.getWrappedP11Session();
  EXPECT_NE(wrapped, nullptr);
  vq_eng_p11_session_free(wrapped);
}

TEST_F(ObjectTest, SessionCheckReportsTheLoginState) {
  // Before login the check reports CKR_USER_NOT_LOGGED_IN; after login it succeeds without calling
  // C_Logout.
  EXPECT_EQ(checkSession(f, crypto->getFlistEx(), session, 1), CKR_USER_NOT_LOGGED_IN);
  device->login(kUserPin);
  EXPECT_EQ(calls("C_Logout", [&] { EXPECT_EQ(checkSession(f, crypto->getFlistEx(), session, 1), CKR_OK); }),
            0);
}

TEST_F(ObjectTest, CertificateFromATokenObject) {
  vqtest::TempDir dir;
  ASSERT_TRUE(vqtest::runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.file("k.pem"), "-out",
                                  dir.file("c.pem"), "-subj", "/CN=Token certificate", "-days", "1"})
                  .ok());
  const auto fingerprint =
      vqtest::runProcess({"openssl", "x509", "-in", dir.file("c.pem"), "-noout", "-fingerprint", "-sha1"});
  std::string expected(fingerprint.out.begin(), fingerprint.out.end());
  // openssl prints "SHA1 Fingerprint=" followed by 20 bytes as upper-case hex pairs joined by
  // colons. The 40 digits plus 19 colons make up the 59 characters kept here, which are then
  // lowered to match the handle.
  expected = expected.substr(expected.find('=') + 1, 59);
  std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);

  BIO* bio = BIO_new_file(dir.file("c.pem").c_str(), "rb");
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x509, nullptr);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 and i2d_X509_NAME allocate the DER buffers themselves,
  // which is why both are released with OPENSSL_free once the object exists.
  const int derLength = i2d_X509(x509, &der);
  unsigned char* subject = nullptr;
  const int subjectLength = i2d_X509_NAME(X509_get_subject_name(x509), &subject);
  const std::vector<unsigned char> id = {0xca, 0xfe};
  device->login(kUserPin);
  ASSERT_EQ(
      createCertificateObject(f, session, "Velkor Plugin", id, 1, {der, static_cast<std::size_t>(derLength)},
                              {subject, static_cast<std::size_t>(subjectLength)}),
      CKR_OK);
  OPENSSL_free(der);
  OPENSSL_free(subject);
  std::vector<unsigned long> handles;
  ASSERT_EQ(findCertificateObjects(f, session, handles), CKR_OK);
  ASSERT_EQ(handles.size(), 1u);

  // The Certificate is built from the parsed X509 and the single certificate object found. Its id
  // and label come from the token, while its handle comes from the certificate's own bytes.
  Certificate certificate(*x509, 1, Pkcs11Obj(f, session, handles[0]));
  EXPECT_EQ(certificate.handle(), expected);
  EXPECT_EQ(Certificate::makeHandle(*x509), expected);
  EXPECT_EQ(certificate.getId(), id);
  EXPECT_EQ(certificate.getLabel(), "Velkor Plugin");
  EXPECT_EQ(certificate.category(), 1u);
  EXPECT_NE(certificate.publicKey(), nullptr);
  EXPECT_NE(certificate.x509(), x509) << "the certificate keeps its own copy";
  // Category 4 is refused at construction, before the null function list and zero handles could be
  // used.
  EXPECT_THROW(Certificate(*x509, 4, Pkcs11Obj(nullptr, 0, 0)), WrongCertificateCategoryException);
  X509_free(x509);

  std::unique_ptr<Pkcs10RequestBase> request(crypto->pkcs10());
  EXPECT_NE(request, nullptr);
}

}  // namespace
