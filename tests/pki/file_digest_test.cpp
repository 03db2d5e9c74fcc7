// Binary files on the token, token digests and random numbers, through Crypto on the
// software token and, for the standard subset, on SoftHSM2; pkcs11-tool and nettle-hash
// look from outside.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "pki_env.h"

namespace {

using vqtest::codeOf;
using vqtest::kUserPin;
using Bytes = std::vector<unsigned char>;

class FileDigestTest : public vqtest::TokenTest {
 protected:
  // Prepends a user-PIN login to every pkcs11-tool run. A failed run is recorded as a test
  // failure, but its output is still returned so the caller can go on and print it.
  std::string tool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--login", "--pin", kUserPin};
    all.insert(all.end(), args.begin(), args.end());
    const vqtest::ProcResult r = env->pkcs11Tool(all);
    EXPECT_TRUE(r.ok()) << r.err;
    return std::string(r.out.begin(), r.out.end());
  }
  // Plug-in files made straight through the object helper, for counts beyond a test's patience.
  void fill(int count, bool isPrivate) {
    // Every object gets the same one-byte value and a name of "p" or "f" plus its index, so names
    // never collide within a class. An ASSERT here returns only from this helper, not from the
    // test.
    const Bytes value = {1};
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(createDataObject(device->getFlist(), device->getSession(),
                                 (isPrivate ? "p" : "f") + std::to_string(i), value, isPrivate),
                CKR_OK);
  }
};

// Files made by the device appear to pkcs11-tool as data objects with application label 'Velkor
// Plugin'. Data objects written from outside with that label are taken in as files, and objects
// with any other label are not.
TEST_F(FileDigestTest, FilesAreThePluginsDataObjects) {
  const Bytes data = {0x00, 0xff, 0x10, 0x80};
  EXPECT_EQ(device->createBinaryFile("report", data, false), "report");
  const std::string listing = tool({"--list-objects", "--type", "data"});
  EXPECT_NE(listing.find("'report'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("'Velkor Plugin'"), std::string::npos) << listing;
  vqtest::TempDir dir;
  // An empty output file is created first, and pkcs11-tool then writes the object's value into it.
  dir.write("read", {});
  tool({"--read-object", "--type", "data", "--label", "report", "--output-file", dir.file("read")});
  EXPECT_EQ(dir.read("read"), data);
  EXPECT_EQ(device->readBinaryFile("report"), data);

  dir.write("other", {7, 7});
  tool({"--write-object", dir.file("other"), "--type", "data", "--label", "foreign", "--application-label",
        "Another App"});
  tool({"--write-object", dir.file("other"), "--type", "data", "--label", "adopted", "--application-label",
        "Velkor Plugin", "--private"});
  // The set is ordered by name, so "adopted" comes before "report". The object labelled "Another
  // App" is left out, which gives two entries.
  const std::set<BinaryFileInfo> files = device->enumerateBinaryFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.begin()->name, "adopted");
  EXPECT_TRUE(files.begin()->isPrivate);
  EXPECT_EQ(files.rbegin()->name, "report");
  EXPECT_FALSE(files.rbegin()->isPrivate);
  // A file under another application label gives the same code as deleting a file that is already
  // gone.
  EXPECT_EQ(codeOf([&] { device->readBinaryFile("foreign"); }), 184);
  EXPECT_EQ(device->readBinaryFile("adopted"), (Bytes{7, 7}));

  device->deleteBinaryFile("report");
  EXPECT_EQ(tool({"--list-objects", "--type", "data"}).find("'report'"), std::string::npos);
  EXPECT_EQ(codeOf([&] { device->deleteBinaryFile("report"); }), 184);
}

// An empty name is refused with the same code by create, delete and read alike.
TEST_F(FileDigestTest, FileChecksInOrder) {
  for (auto* op :
       {+[](Pkcs11Device* d) { d->createBinaryFile("", {}, false); },
        +[](Pkcs11Device* d) { d->deleteBinaryFile(""); }, +[](Pkcs11Device* d) { d->readBinaryFile(""); }})
    EXPECT_EQ(codeOf([&] { op(device); }), 186);

  const std::string name = "sized";
  // The limit counts the name together with the content: "sized" is 5 bytes, so 32763 content
  // bytes fit and 32764 are refused.
  EXPECT_EQ(codeOf([&] { device->createBinaryFile(name, Bytes(32768 - name.size() + 1), true); }), 187);
  device->createBinaryFile(name, Bytes(32768 - name.size(), 0x5a), true);
  EXPECT_EQ(device->readBinaryFile(name), Bytes(32768 - name.size(), 0x5a));
  // The name is taken by a private file: a public one of the same name, even an
  // oversized one, is refused as existing.
  EXPECT_EQ(codeOf([&] { device->createBinaryFile(name, Bytes(40000), false); }), 188);
  // A file with no content is allowed and reads back as an empty vector.
  device->createBinaryFile("empty", {}, false);
  EXPECT_EQ(device->readBinaryFile("empty"), Bytes{});

  // Before login a private file is not there.
  device->logout();
  EXPECT_EQ(codeOf([&] { device->readBinaryFile(name); }), 184);
  EXPECT_EQ(codeOf([&] { device->deleteBinaryFile(name); }), 184);
  // Only the public file remains listed after logout.
  const std::set<BinaryFileInfo> files = device->enumerateBinaryFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->name, "empty");
}

// The limit of 250 is kept per class: once 250 public files exist, another public one is refused,
// but a private one is still accepted. Deleting one public file frees a place for a new public
// file.
TEST_F(FileDigestTest, TwoHundredFiftyFilesOfEachClass) {
  fill(250, false);
  EXPECT_EQ(codeOf([&] { device->createBinaryFile("one more", {1}, false); }), 190);
  device->createBinaryFile("private one", {1}, true);
  fill(249, true);
  EXPECT_EQ(codeOf([&] { device->createBinaryFile("another", {1}, true); }), 190);
  EXPECT_EQ(device->enumerateBinaryFiles().size(), 500u);
  device->deleteBinaryFile("f0");
  device->createBinaryFile("one more", {1}, false);
}

// Feeds the text to nettle-hash on stdin and returns the raw binary digest. A failing run is
// recorded, and whatever it printed is returned.
Bytes nettle(const std::string& algorithm, const std::string& text) {
  const vqtest::ProcResult r =
      vqtest::runProcess({"nettle-hash", "-a", algorithm, "--raw"}, Bytes(text.begin(), text.end()));
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// Only the GOST hashes have the hardware form. For the others, asking for it is refused with code
// 2 before any C_Digest call.
TEST_F(FileDigestTest, DigestsEqualNettle) {
  struct Row {
    Pkcs11DeviceBase::HashAlgorithm algorithm;
    const char* nettleName;
    bool hardwareForm;
  };
  const Row rows[] = {
      {Pkcs11DeviceBase::HASH_TYPE_GOST3411_94, "gosthash94cp", true},
      {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, "streebog256", true},
      {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, "streebog512", true},
      {Pkcs11DeviceBase::HASH_TYPE_MD5, "md5", false},
      {Pkcs11DeviceBase::HASH_TYPE_SHA1, "sha1", false},
      {Pkcs11DeviceBase::HASH_TYPE_SHA256, "sha256", false},
      {Pkcs11DeviceBase::HASH_TYPE_SHA384, "sha384", false},
      {Pkcs11DeviceBase::HASH_TYPE_SHA512, "sha512", false},
  };
  for (const Row& row : rows)
    for (const std::string text : {"", "abc"}) {
      // Names the algorithm and the input in any failure message, since each row runs twice.
      SCOPED_TRACE(std::string(row.nettleName) + " of \"" + text + "\"");
      const Bytes expected = nettle(row.nettleName, text);
      EXPECT_EQ(device->digest(text.data(), text.size(), row.algorithm, false), expected);
      if (row.hardwareForm)
        EXPECT_EQ(device->digest(text.data(), text.size(), row.algorithm, true), expected);
      else
        EXPECT_EQ(trace->calls(
                      "C_Digest",
                      [&] { EXPECT_EQ(codeOf([&] { device->digest("abc", 3, row.algorithm, true); }), 2); }),
                  0);
    }
  // An integer cast to HashAlgorithm that the device does not accept is refused with code 2 before
  // the token sees C_DigestInit.
  EXPECT_EQ(trace->calls("C_DigestInit",
                         [&] {
                           EXPECT_EQ(codeOf([&] {
                                       device->digest("abc", 3,
                                                      static_cast<Pkcs11DeviceBase::HashAlgorithm>(3), false);
                                     }),
                                     2);
                         }),
            0);
}

TEST_F(FileDigestTest, RandomBytes) {
  // A request for zero bytes still makes exactly one C_GenerateRandom call and returns nothing.
  EXPECT_EQ(trace->calls("C_GenerateRandom", [&] { EXPECT_TRUE(device->getRandom(0).empty()); }), 1);
  const Bytes a = device->getRandom(32), b = device->getRandom(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws are expected to differ.
  EXPECT_NE(a, b);
}

// SoftHSM2 through the same device code: files, MD5/SHA digests, random numbers.
TEST(FileDigestSoftHsm, StandardSubset) {
  vqtest::SoftHsm* hsm = vqtest::softHsm();
  // softHsm() returns null when SoftHSM2 is absent, and then only this test is skipped.
  if (!hsm) GTEST_SKIP() << "SoftHSM2 is not installed";
  EmptyPinCache cache;
  vqtest::StandInCrypto crypto(hsm->functions, vqtest::standInExtensions(), &cache);
  // The device runs on SoftHSM2's slot with an empty PIN cache, so the PIN is taken from this
  // login call.
  Pkcs11Device device(&crypto, hsm->slot, boost::none);
  device.login(kUserPin);
  device.createBinaryFile("hsm file", {1, 2, 3}, true);
  EXPECT_EQ(device.readBinaryFile("hsm file"), (Bytes{1, 2, 3}));
  EXPECT_EQ(device.enumerateBinaryFiles().size(), 1u);
  // As on the software token, a public file is refused when a private file already has its name.
  EXPECT_EQ(codeOf([&] { device.createBinaryFile("hsm file", {}, false); }), 188);
  device.deleteBinaryFile("hsm file");
  EXPECT_TRUE(device.enumerateBinaryFiles().empty());

  // Only the software digest form is checked here.
  EXPECT_EQ(device.digest("", 0, Pkcs11DeviceBase::HASH_TYPE_SHA256, false), nettle("sha256", ""));
  EXPECT_EQ(device.digest("abc", 3, Pkcs11DeviceBase::HASH_TYPE_MD5, false), nettle("md5", "abc"));
  EXPECT_TRUE(device.getRandom(0).empty());
  EXPECT_EQ(device.getRandom(32).size(), 32u);
}

}  // namespace
