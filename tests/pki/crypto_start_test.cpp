// Start and stop of the process context: OpenSSL with the engine, the plug-in's objects,
// and the module, which cannot start from a folder that lacks a real one.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "oracle.h"
#include "pki_env.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::PluginEnv;
using vqtest::TempDir;

// The module stays unloaded and the engine stopped after a failed start.
void expectModuleLoadFailure(const std::string& folder) {
  EmptyPinCache cache;
  try {
    Crypto crypto(&cache, folder);
    ADD_FAILURE() << "started";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), 14);
  }
  EXPECT_EQ(vq_eng_get0_engine(), nullptr);
  const std::string path = folder + "/vqpkcs11.framework/vqpkcs11";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(handle, nullptr) << "module left loaded";
  if (handle) dlclose(handle);
  ERR_clear_error();
}

TEST(CryptoStart, FolderWithoutARealModuleFails) {
  TempDir folder;
  expectModuleLoadFailure(folder.path());
  std::filesystem::create_directory(folder.file("vqpkcs11.framework"));
  std::ofstream(folder.file("vqpkcs11.framework/vqpkcs11")) << "not a library";
  expectModuleLoadFailure(folder.path());
  const std::string softHsm = vqtest::softHsmModulePath();
  if (softHsm.empty()) GTEST_SKIP() << "SoftHSM2 is not installed";
  std::filesystem::remove(folder.file("vqpkcs11.framework/vqpkcs11"));
  std::filesystem::create_symlink(softHsm, folder.file("vqpkcs11.framework/vqpkcs11"));
  expectModuleLoadFailure(folder.path());
}

// What a started context promises to OpenSSL users, checked after each start.
void expectStarted() {
  ENGINE* engine = vq_eng_get0_engine();
  ASSERT_NE(engine, nullptr);
  for (int nid : {NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512, NID_id_GostR3411_94}) {
    ENGINE* digestEngine = ENGINE_get_digest_engine(nid);
    EXPECT_EQ(digestEngine, engine) << OBJ_nid2sn(nid);
    if (digestEngine) ENGINE_finish(digestEngine);
  }
  ENGINE* randEngine = ENGINE_get_default_RAND();
  EXPECT_NE(randEngine, engine) << "random numbers stay OpenSSL's";
  if (randEngine) ENGINE_finish(randEngine);

  EXPECT_NE(OBJ_sn2nid("systemInfo"), NID_undef);
  EXPECT_STREQ(OBJ_nid2ln(OBJ_sn2nid("securityProductsInfo")),
               "Velkor Plugin Sign Function Security Products Information");
  EXPECT_STREQ(OBJ_nid2ln(OBJ_txt2nid("1.2.643.3.141.1.2")), "KP FSS");

  X509_NAME* name = X509_NAME_new();
  auto add = [&](const char* field, const char* value) {
    const int ok = X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    ERR_clear_error();
    return ok == 1;
  };
  EXPECT_FALSE(add("OGRNIP", "1234567890123456")) << "16 digits";
  EXPECT_FALSE(add("INN", "12345678901a")) << "a letter";
  EXPECT_TRUE(add("OGRNIP", "123456789012345"));
  EXPECT_TRUE(add("INNLE", "1234567890"));
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  X509_NAME_free(name);
  ASSERT_GT(length, 0);
  const vqtest::Bytes bytes(der, der + length);
  OPENSSL_free(der);
  const auto parsed = vqtest::runProcess({"openssl", "asn1parse", "-inform", "DER"}, bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  const std::string text(parsed.out.begin(), parsed.out.end());
  EXPECT_NE(text.find("NUMERICSTRING     :1234567890\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NUMERICSTRING     :123456789012345\n"), std::string::npos) << text;
}

TEST(CryptoStart, StartsTwiceInOneProcess) {
  PluginEnv env;
  EmptyPinCache cache;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      Crypto crypto(&cache, env.folder());
      expectStarted();
      EXPECT_NE(crypto.getFlist(), nullptr);
      EXPECT_NE(crypto.getFlistEx(), nullptr);
      EXPECT_EQ(crypto.pinCache(), &cache);
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
    EXPECT_EQ(vq_eng_get0_engine(), nullptr) << "the engine is unloaded with the context";
  }
}

}  // namespace
