// CMS encryption to peers of the Debian engine, decryption of its messages with token
// keys, key agreement, hashing, raw signatures and the signed journal.
#include <openssl/ecdsa.h>

#include <functional>

#include "Exception.h"
#include "Hex.h"
#include "Util.h"
#include "cms_env.h"

namespace {

using namespace vqtest;
using Cipher = Pkcs11DeviceBase::CipherAlgorithm;

// Ends in a line feed. Decryption uses -binary, so outputs are compared byte for byte with this
// text.
const std::string kPlain = "content for the recipients only\n";

class CryptTest : public vqtest::CmsSuite {
 protected:
  // Each peer is made by makePeer into NAME.key and NAME.pem. For example, g2001 comes from the
  // kind "gost2001:A".
  static void SetUpTestSuite() {
    CmsSuite::SetUpTestSuite();
    for (const auto& peer : std::map<std::string, std::string>{{"g2001", "gost2001:A"},
                                                               {"g256", "gost2012_256:A"},
                                                               {"g512", "gost2012_512:A"},
                                                               {"rsa", "rsa"},
                                                               {"ec", "ec"}})
      makePeer(peer.first, peer.second);
  }
  // The defaults encrypt kPlain on slot 1 to Base64 with no options. A cipher of boost::none lets
  // the core choose one.
  static std::string encrypt(const std::vector<std::string>& recipients, boost::optional<Cipher> cipher,
                             Core::DataFormat format = Core::DATA_FORMAT_BASE64,
                             const std::string& data = kPlain, const Options& options = {}) {
    return core->cmsEncrypt(1, "", recipients, data, cipher, format, options);
  }
  // The Debian engine's decryption of our output with a peer key.
  static vqtest::ProcResult debianDecrypt(const std::string& enveloped, const std::string& peer,
                                          bool pem = false) {
    // PEM is written as text and Base64 is decoded to DER, so that the file matches the -inform
    // given below.
    if (pem)
      write("enveloped", enveloped);
    else
      work->write("enveloped", Base64::decode(enveloped));
    // debianRaw returns the result instead of failing the test, so callers can assert on it.
    return debianRaw({"cms", "-decrypt", "-binary", "-inform", pem ? "PEM" : "DER", "-in", path("enveloped"),
                      "-recip", path(peer + ".pem"), "-inkey", path(peer + ".key")});
  }
  // A token key's public key in PEM, for the Debian engine.
  static std::string tokenPublicKey(const vqtest::TokenKey& key) {
    // The file is named after the token key, for example "gost256.tokenpub", so the files of
    // several keys can exist side by side.
    const std::string name = std::string(key.name) + ".tokenpub";
    work->write(name, vqtest::publicPem(crypto->device(1, true)->key(key.id)->getEvpPkey()));
    return path(name);
  }
  // The raw public value a page would pass to derive: the tail of the SubjectPublicKeyInfo.
  static std::string peerValue(const std::string& peer, size_t length) {
    const Bytes der = debian({"pkey", "-pubin", "-in", path(peer + ".pub"), "-outform", "DER"});
    // The tail of `length` bytes of the DER SubjectPublicKeyInfo is the public key value: 64 or
    // 128 bytes for GOST keys, or the 65-byte uncompressed point for P-256.
    return toHex(der.end() - static_cast<long>(length), der.end());
  }
  // The public keys the device's session sees, imported peers included.
  static size_t publicKeyObjects() {
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const std::vector<CK_ATTRIBUTE> publicKeys = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&publicClass), sizeof publicClass}};
    // Used to check that derive removes every peer key object it imports.
    return crypto->device(1, true)->findObjectHandles(publicKeys).size();
  }
};

TEST_F(CryptTest, EncryptedContentOpensWithTheDebianEngine) {
  const struct {
    const char* peer;
    boost::optional<Cipher> cipher;
  } rows[] = {
      {"g2001", boost::none},
      {"g256", boost::none},
      {"g256", Pkcs11DeviceBase::CIPHER_ALGORITHM_MAGMA_CTR_ACPKM},
      {"g256", Pkcs11DeviceBase::CIPHER_ALGORITHM_MAGMA_CTR_ACPKM_OMAC},
      {"g256", Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM},
      {"g512", Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC},
      {"g512", Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147},
      {"rsa", Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128},
      {"rsa", Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192},
      {"ec", Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256},
  };
  for (const auto& row : rows) {
    // A missing cipher prints as 0 in the trace.
    SCOPED_TRACE(std::string(row.peer) + " " + std::to_string(row.cipher ? *row.cipher : 0));
    const std::string enveloped = encrypt({text(std::string(row.peer) + ".pem")}, row.cipher);
    // OpenSSL's Base64 layout: lines of 64 characters and a final line feed.
    ASSERT_FALSE(enveloped.empty());
    EXPECT_EQ(enveloped.back(), '\n');
    // Every line except the last must be exactly 64 characters. The last line is skipped, because
    // end + 1 equals size there. For example, 100 characters give lines of 64 and 36.
    for (size_t at = 0, end; (end = enveloped.find('\n', at)) != std::string::npos; at = end + 1)
      if (end + 1 < enveloped.size()) {
        EXPECT_EQ(end - at, 64u);
      }
    const vqtest::ProcResult opened = debianDecrypt(enveloped, row.peer);
    EXPECT_TRUE(opened.ok()) << opened.err;
    EXPECT_EQ(str(opened.out), kPlain);
  }
  // PEM output, Base64 input, two recipients of one message.
  const std::string pem = encrypt({text("g256.pem"), text("g512.pem")},
                                  Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC,
                                  Core::DATA_FORMAT_PEM, "YWJj", {{"base64", true}});
  // rfind with position 0 checks only for a prefix.
  EXPECT_EQ(pem.rfind("-----BEGIN CMS-----\n", 0), 0u);
  for (const char* peer : {"g256", "g512"}) EXPECT_EQ(str(debianDecrypt(pem, peer, true).out), "abc");
}

TEST_F(CryptTest, RecipientListsFollowTheMixingRules) {
  const std::string rsa = text("rsa.pem"), gost = text("g256.pem"), ec = text("ec.pem");
  const auto aes = Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256;
  const std::string mix = "Mix of recipients with RSA and GOST keys";
  const std::string specify = "Specify cipher algorithm for keys";
  // RSA with GOST keys, or EC with RSA keys, is rejected in either order.
  EXPECT_EQ(commentOf([&] { encrypt({rsa, gost}, aes); }), mix);
  EXPECT_EQ(commentOf([&] { encrypt({gost, rsa}, aes); }), mix);
  EXPECT_EQ(commentOf([&] { encrypt({ec, rsa}, aes); }), mix);
  EXPECT_EQ(commentOf([&] { encrypt({rsa}, boost::none); }), specify);
  EXPECT_EQ(commentOf([&] { encrypt({ec}, Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147); }), specify);
  EXPECT_EQ(commentOf([&] { encrypt({gost}, aes); }), specify);
  // An empty list with an explicit cipher is rejected, yet an empty list with no cipher is
  // accepted below.
  EXPECT_EQ(commentOf([&] { encrypt({}, aes); }), specify);
  EXPECT_EQ(codeOf([&] {
              core->cmsEncrypt(1, "ab:cd", {gost}, kPlain, boost::none, Core::DATA_FORMAT_BASE64, {});
            }),
            2);
  // Empty data, an empty recipient entry and the PLAIN format are all refused.
  EXPECT_EQ(codeOf([&] { encrypt({gost}, boost::none, Core::DATA_FORMAT_BASE64, ""); }), 2);
  EXPECT_EQ(codeOf([&] { encrypt({gost, ""}, boost::none); }), 2);
  EXPECT_NE(codeOf([&] { encrypt({gost}, boost::none, Core::DATA_FORMAT_PLAIN); }), 0);
  EXPECT_EQ(commentOf([] { cipherAlgFromInt(3); }), "Wrong cipher algorithm");

  // An empty list is legal and has no recipient; EC first makes an AES list.
  EXPECT_FALSE(encrypt({}, boost::none).empty());
  const std::string mixed = encrypt({ec, gost}, aes);
  EXPECT_EQ(str(debianDecrypt(mixed, "ec").out), kPlain);
  // The core and the token are shared by every test of the suite, so the login must be restored
  // after the logged-out check.
  core->logout(1);
  EXPECT_EQ(codeOf([&] { encrypt({gost}, boost::none); }), 19);
  core->login(1, vqtest::kUserPin);
}

TEST_F(CryptTest, DebianMadeEnvelopesOpenWithTokenKeys) {
  write("plain", kPlain);
  const struct {
    const char* key;
    const char* cipher;
  } rows[] = {
      {"gost2001", "-gost89"},
      {"gost256", "-gost89"},
      {"gost256", "-kuznyechik-ctr-acpkm-omac"},
      {"gost512", "-kuznyechik-ctr-acpkm-omac"},
      {"rsa", "-aes256"},
      {"ec", "-aes128"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + row.cipher);
    const vqtest::TokenKey& key = keys->at(row.key);
    // recipient.pem is overwritten for each row.
    write("recipient.pem", key.pem);
    const Bytes enveloped = debian({"cms", "-encrypt", "-binary", row.cipher, "-in", path("plain"),
                                    "-outform", "PEM", path("recipient.pem")});
    EXPECT_EQ(str(core->cmsDecrypt(1, key.id, str(enveloped))), kPlain);
  }
  // Permission comes before parsing; a message for others has no recipient for the key.
  const vqtest::TokenKey signOnly = makeKey(vqtest::tokenKeyKinds()[1], false);
  EXPECT_EQ(commentOf([&] { core->cmsDecrypt(1, signOnly.id, "not a message"); }),
            "CKA_DERIVE must be set to CK_TRUE");
  write("recipient.pem", keys->at("rsa").pem);
  const Bytes forRsa = debian({"cms", "-encrypt", "-binary", "-aes256", "-in", path("plain"), "-outform",
                               "PEM", path("recipient.pem")});
  // The envelope made for the rsa certificate has no recipient matching the gost256 key.
  EXPECT_EQ(codeOf([&] { core->cmsDecrypt(1, keys->at("gost256").id, str(forRsa)); }), 94);
  EXPECT_EQ(codeOf([&] { core->cmsDecrypt(1, keys->at("gost256").id, ""); }), 2);
}

TEST_F(CryptTest, DerivedSecretsEqualTheDebianEngineAndLeaveNoPeerObject) {
  const struct {
    const char* key;
    const char* peer;
    size_t valueLength;
  } rows[] = {{"gost2001", "g2001", 64}, {"gost256", "g256", 64}, {"gost512", "g512", 128}, {"ec", "ec", 65}};
  const size_t before = publicKeyObjects();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const vqtest::TokenKey& key = keys->at(row.key);
    const bool ec = std::string(row.key) == "ec";
    std::vector<std::string> args = {"pkeyutl",  "-derive",
                                     "-inkey",   path(std::string(row.peer) + ".key"),
                                     "-peerkey", tokenPublicKey(key)};
    // The UKM of 1 is given only to GOST derivations. The core's empty UKM on the next lines must
    // give the same secret, which the explicit "00:00:00:00:00:00:00:01" then confirms.
    if (!ec) args.insert(args.end(), {"-pkeyopt", "ukmhex:0000000000000001"});
    const Bytes expected = debian(args);
    const std::string value = peerValue(row.peer, row.valueLength);
    std::string derived;
    // The engine's derived key object and the imported peer key both go.
    EXPECT_EQ(trace->calls("C_DestroyObject", [&] { derived = core->derive(1, key.id, value, ""); }), 2);
    EXPECT_EQ(derived, toHex(expected.begin(), expected.end()));
    if (!ec) {
      EXPECT_EQ(expected.size(), 32u);
      EXPECT_EQ(core->derive(1, key.id, value, "00:00:00:00:00:00:00:01"), derived);
      EXPECT_NE(core->derive(1, key.id, value, "00:00:00:00:00:00:00:02"), derived);
    } else {
      // EC derivation takes no UKM, so a UKM is refused with code 2.
      EXPECT_EQ(codeOf([&] { core->derive(1, key.id, value, "01"); }), 2);
    }
    EXPECT_EQ(publicKeyObjects(), before);
  }
  // A failing agreement removes the peer object as well.
  inject("C_DeriveKey", 0x30);
  EXPECT_NE(codeOf([&] { core->derive(1, keys->at("gost256").id, peerValue("g256", 64), ""); }), 0);
  EXPECT_EQ(publicKeyObjects(), before);
  // An RSA key cannot derive, and an empty peer value is refused.
  EXPECT_EQ(codeOf([&] { core->derive(1, keys->at("rsa").id, "01", ""); }), 29);
  EXPECT_EQ(codeOf([&] { core->derive(1, keys->at("gost256").id, "", ""); }), 2);
}

// A peer value the token takes but no key can be made of: the object it became goes too.
TEST_F(CryptTest, MalformedPeersLeaveNoPeerObject) {
  const std::string gostValue = peerValue("g256", 64);
  const std::string ecPoint = peerValue("ec", 65);
  const Bytes zeros(64, 0);
  std::string offCurve = gostValue;
  // Flips the second hex digit, the low half of the first byte, between '0' and '1', so the point
  // changes while its length stays the same.
  offCurve[1] = offCurve[1] == '0' ? '1' : '0';
  const struct {
    const char* name;
    const char* key;
    std::string peer;
  } rows[] = {
      {"EC key, GOST-sized value", "ec", gostValue},
      {"GOST key, EC point", "gost256", ecPoint},
      {"64 zero bytes", "gost256", toHex(zeros.begin(), zeros.end())},
      {"off-curve point", "gost256", offCurve},
      {"short value", "gost256", gostValue.substr(0, 95)},
  };
  const size_t before = publicKeyObjects();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    trace->start();
    EXPECT_NE(codeOf([&] { core->derive(1, keys->at(row.key).id, row.peer, ""); }), 0);
    // Exactly one object created per row shows the token accepted the value, and an equal count of
    // destroys shows that object was removed.
    const int created = trace->count("C_CreateObject");
    EXPECT_EQ(created, 1) << "the token takes the value";
    EXPECT_EQ(trace->count("C_DestroyObject"), created);
    EXPECT_EQ(publicKeyObjects(), before);
  }
}

TEST_F(CryptTest, DigestsEqualOpensslDgstWithoutLogin) {
  const struct {
    unsigned long code;
    const char* md;
  } rows[] = {{1, "md_gost94"}, {2, "md_gost12_256"}, {4, "md_gost12_512"}, {8, "md5"},
              {16, "sha1"},     {32, "sha256"},       {48, "sha384"},       {64, "sha512"}};
  write("data", kPlain);
  // Logged out on purpose: every digest below must work without a login.
  core->logout(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.md);
    const Bytes expected = debian({"dgst", std::string("-") + row.md, "-binary", path("data")});
    EXPECT_EQ(core->digest(1, row.code, kPlain, {}), toHex(expected.begin(), expected.end()));
    const std::string base64 =
        Base64::encode(reinterpret_cast<const unsigned char*>(kPlain.data()), kPlain.size());
    EXPECT_EQ(core->digest(1, row.code, base64, {{"base64", true}}), toHex(expected.begin(), expected.end()));
    // Only the first three rows, codes below 8, which are the GOST hashes, support
    // useHardwareHash. Every other code is refused with code 2.
    if (row.code < 8)
      EXPECT_EQ(core->digest(1, row.code, kPlain, {{"useHardwareHash", true}}),
                toHex(expected.begin(), expected.end()));
    else
      EXPECT_EQ(codeOf([&] { core->digest(1, row.code, kPlain, {{"useHardwareHash", true}}); }), 2);
  }
  // Code 3 matches no row, so it is rejected as a wrong hash algorithm.
  EXPECT_EQ(commentOf([&] { core->digest(1, 3, kPlain, {}); }), "Wrong hash algorithm");
  EXPECT_EQ(codeOf([&] { core->digest(1, 2, "", {}); }), 2);
  // The login is restored for the later tests of the suite.
  core->login(1, vqtest::kUserPin);
}

TEST_F(CryptTest, RawSignaturesVerifyWithTheDebianEngine) {
  write("data", kPlain);
  // GOST: the token's own byte order, as the Debian engine reads it.
  for (const char* name : {"gost256", "gost512"}) {
    SCOPED_TRACE(name);
    const vqtest::TokenKey& key = keys->at(name);
    const bool big = std::string(name) == "gost512";
    const Bytes hash = debian({"dgst", big ? "-md_gost12_512" : "-md_gost12_256", "-binary", path("data")});
    work->write("hash", hash);
    // With computeHash the core hashes the plain text itself; without it the core gets the
    // engine's hash as hex. Both must verify against the same hash file.
    for (const bool computeHash : {true, false}) {
      const std::string signature =
          core->rawSign(1, key.id, computeHash ? kPlain : toHex(hash.begin(), hash.end()), boost::none,
                        {{"computeHash", computeHash}});
      // 191 and 383 characters are 64 and 128 bytes in the ':'-hex form.
      EXPECT_EQ(signature.size(), big ? 383u : 191u);
      work->write("signature", fromHex(signature));
      const vqtest::ProcResult verified =
          debianRaw({"pkeyutl", "-verify", "-pubin", "-inkey", tokenPublicKey(key), "-in", path("hash"),
                     "-sigfile", path("signature")});
      EXPECT_TRUE(verified.ok()) << verified.err;
    }
  }
  // RSA: PKCS#1 v1.5 over a DigestInfo.
  const vqtest::TokenKey& rsa = keys->at("rsa");
  const Bytes sha256 = debian({"dgst", "-sha256", "-binary", path("data")});
  work->write("hash", sha256);
  work->write("signature", fromHex(core->rawSign(1, rsa.id, toHex(sha256.begin(), sha256.end()),
                                                 Pkcs11DeviceBase::HASH_TYPE_SHA256, {})));
  vqtest::ProcResult verified =
      debianRaw({"pkeyutl", "-verify", "-pubin", "-inkey", tokenPublicKey(rsa), "-in", path("hash"),
                 "-sigfile", path("signature"), "-pkeyopt", "digest:sha256"});
  EXPECT_TRUE(verified.ok()) << verified.err;

  // EC: r and s of n bytes each, leading zeros kept; one with a leading zero is sought.
  const vqtest::TokenKey& ec = keys->at("ec");
  bool sawLeadingZero = false;
  // Each signature has a random r and s, so up to 1500 signatures are made to find one whose r or
  // s starts with a zero byte. Verification runs on the first signature and on the one found;
  // every other round skips it.
  for (int i = 0; i < 1500 && !sawLeadingZero; ++i) {
    const Bytes rs = fromHex(
        core->rawSign(1, ec.id, toHex(sha256.begin(), sha256.end()), Pkcs11DeviceBase::HASH_TYPE_SHA256, {}));
    ASSERT_EQ(rs.size(), 64u);
    sawLeadingZero = rs[0] == 0 || rs[32] == 0;
    if (!sawLeadingZero && i > 0) continue;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // BN_bin2bn drops leading zeros and i2d_ECDSA_SIG re-encodes them in DER, so a fixed-width r
    // or s that verifies shows the zero was kept. ECDSA_SIG_set0 takes ownership of both BIGNUMs,
    // which ECDSA_SIG_free then releases.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    work->write("signature", vqtest::Bytes(serializeOpensslObject(sig, i2d_ECDSA_SIG)));
    ECDSA_SIG_free(sig);
    verified = debianRaw({"pkeyutl", "-verify", "-pubin", "-inkey", tokenPublicKey(ec), "-in", path("hash"),
                          "-sigfile", path("signature")});
    EXPECT_TRUE(verified.ok()) << verified.err;
  }
  EXPECT_TRUE(sawLeadingZero);

  // Twenty bytes are too short for SHA-256, so the call fails with "Wrong hash size".
  const Bytes short20(20, 1);
  const struct {
    std::function<void()> call;
    int code;
    const char* comment;
  } rows[] = {
      {[&] {
         core->rawSign(1, ec.id, kPlain, Pkcs11DeviceBase::HASH_TYPE_SHA256, {{"computeHash", true}});
       },
       29, ""},
      {[&] { core->rawSign(1, rsa.id, "01", boost::none, {}); }, 2, "Hash type must be specified"},
      {[&] {
         core->rawSign(1, keys->at("gost256").id, "01", Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, {});
       },
       2, "Wrong hash type"},
      {[&] {
         core->rawSign(1, rsa.id, toHex(short20.begin(), short20.end()), Pkcs11DeviceBase::HASH_TYPE_SHA256,
                       {});
       },
       2, "Wrong hash size"},
      {[&] { core->rawSign(1, rsa.id, "01", Pkcs11DeviceBase::HASH_TYPE_GOST3411_94, {}); }, 2,
       "Wrong hash algorithm"},
      {[&] { core->rawSign(1, "", "01", boost::none, {}); }, 2, ""},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codeOf(rows[i].call), rows[i].code);
    // An empty comment in a row means only the code is checked. commentOf runs the call a second
    // time.
    if (*rows[i].comment) {
      EXPECT_EQ(commentOf(rows[i].call), rows[i].comment);
    }
  }
}

TEST_F(CryptTest, JournalIsTheTokensAndItsSignatureVerifies) {
  const vqtest::TokenKey& key = keys->at("gost256");
  const Core::JournalData journal = core->journal(1, key.id);
  // The core's journal must equal the device's own. An empty journal must come without a
  // signature.
  EXPECT_EQ(journal.journal, crypto->device(1, true)->journal());
  if (journal.journal.empty()) {
    EXPECT_TRUE(journal.signature.empty());
  } else {
    work->write("journal", journal.journal);
    // The signature is checked over the GOST 2012-256 hash of the journal with the gost256 key's
    // public key.
    work->write("hash", debian({"dgst", "-md_gost12_256", "-binary", path("journal")}));
    work->write("signature", journal.signature);
    const vqtest::ProcResult verified =
        debianRaw({"pkeyutl", "-verify", "-pubin", "-inkey", tokenPublicKey(key), "-in", path("hash"),
                   "-sigfile", path("signature")});
    EXPECT_TRUE(verified.ok()) << verified.err;
  }
  // An RSA key id is refused with code 29, and an empty id with code 2.
  EXPECT_EQ(codeOf([&] { core->journal(1, keys->at("rsa").id); }), 29);
  EXPECT_EQ(codeOf([&] { core->journal(1, ""); }), 2);
}

}  // namespace
