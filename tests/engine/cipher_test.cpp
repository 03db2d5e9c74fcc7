// The engine's ciphers through EVP: registration, byte equality with the Debian GOST
// engine (child openssl) for the ciphers it shares, the GOST R 34.13-2015 examples for
// the ones it lacks, and the controls and ASN.1 parameters of the cipher contexts.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "evp_engine.h"
#include "oracle.h"
#include "vectors.h"

namespace {

using namespace vqtest;

// Registering EvpEngineEnvironment from a namespace-scope initialiser makes gtest run its SetUp
// before the tests in this binary.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new EvpEngineEnvironment);

// Expected properties of a cipher. block is 1 for the stream-like modes, and iv_len is 0 for ECB.
struct CipherInfo {
  const char* name;
  int nid;
  int key_len;
  int block;
  int iv_len;
  unsigned long mode;
};

// The order must match the engine's cipher identifier list index by index, and the count of 21 is
// checked below. The kexp15 entries take a 64-byte key, and the gost89 counter modes report OFB
// mode.
const CipherInfo kCiphers[] = {
    {"gost89", 813, 32, 1, 8, EVP_CIPH_CFB_MODE},
    {"gost89-cnt", 814, 32, 1, 8, EVP_CIPH_OFB_MODE},
    {"gost89-cnt-12", 975, 32, 1, 8, EVP_CIPH_OFB_MODE},
    {"gost89-cbc", 1009, 32, 8, 8, EVP_CIPH_CBC_MODE},
    {"gost89-ecb", 1010, 32, 8, 0, EVP_CIPH_ECB_MODE},
    {"kuznyechik-ecb", 1012, 32, 16, 0, EVP_CIPH_ECB_MODE},
    {"kuznyechik-cbc", 1015, 32, 16, 16, EVP_CIPH_CBC_MODE},
    {"kuznyechik-ofb", 1014, 32, 1, 16, EVP_CIPH_OFB_MODE},
    {"kuznyechik-cfb", 1016, 32, 1, 16, EVP_CIPH_CFB_MODE},
    {"kuznyechik-ctr", 1013, 32, 1, 8, EVP_CIPH_CTR_MODE},
    {"kuznyechik-ctr-acpkm", 1177, 32, 1, 8, EVP_CIPH_CTR_MODE},
    {"kuznyechik-ctr-acpkm-omac", 1178, 32, 1, 16, EVP_CIPH_CTR_MODE},
    {"kuznyechik-kexp15", 1183, 64, 16, 8, EVP_CIPH_WRAP_MODE},
    {"magma-ecb", 1187, 32, 8, 0, EVP_CIPH_ECB_MODE},
    {"magma-cbc", 1190, 32, 8, 8, EVP_CIPH_CBC_MODE},
    {"magma-ofb", 1189, 32, 1, 8, EVP_CIPH_OFB_MODE},
    {"magma-cfb", 1191, 32, 1, 8, EVP_CIPH_CFB_MODE},
    {"magma-ctr", 1188, 32, 1, 4, EVP_CIPH_CTR_MODE},
    {"magma-ctr-acpkm", 1174, 32, 1, 4, EVP_CIPH_CTR_MODE},
    {"magma-ctr-acpkm-omac", 1175, 32, 1, 12, EVP_CIPH_CTR_MODE},
    {"magma-kexp15", 1181, 64, 8, 4, EVP_CIPH_WRAP_MODE},
};

TEST(CipherRegistration, EveryCipherAndAliasIsOfferedByName) {
  ENGINE* e = vq_eng_get0_engine();
  const int* nids = nullptr;
  // Called with a null cipher pointer, an ENGINE cipher callback stores its identifier list in
  // nids and returns how many there are.
  ASSERT_EQ(ENGINE_get_ciphers(e)(e, nullptr, &nids, 0), 21);
  // Positional comparison: any reordering on either side fails here.
  for (size_t i = 0; i < 21; ++i) EXPECT_EQ(nids[i], kCiphers[i].nid) << i;
  for (const CipherInfo& c : kCiphers) {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(c.name);
    ASSERT_NE(cipher, nullptr) << c.name;
    EXPECT_EQ(EVP_CIPHER_get_nid(cipher), c.nid) << c.name;
    EXPECT_EQ(EVP_CIPHER_get_key_length(cipher), c.key_len) << c.name;
    EXPECT_EQ(EVP_CIPHER_get_block_size(cipher), c.block) << c.name;
    EXPECT_EQ(EVP_CIPHER_get_iv_length(cipher), c.iv_len) << c.name;
    EXPECT_EQ(EVP_CIPHER_get_mode(cipher), c.mode) << c.name;
    // ENGINE_get_cipher_engine returns a functional reference, and ENGINE_finish releases it on
    // every pass.
    EXPECT_EQ(ENGINE_get_cipher_engine(c.nid), e) << c.name;
    ENGINE_finish(e);
  }
  // The gost28147 names must resolve to the same identifiers as the gost89 entries above.
  const std::pair<const char*, int> aliases[] = {{"gost28147-cfb", 813},
                                                 {"gost28147-paramset_z-cbc", 1009},
                                                 {"gost28147-paramset_a-cnt", 814},
                                                 {"gost28147-paramset_z-cnt", 975},
                                                 {"gost28147-paramset_z-ecb", 1010}};
  for (const auto& a : aliases) {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(a.first);
    ASSERT_NE(cipher, nullptr) << a.first;
    EXPECT_EQ(EVP_CIPHER_get_nid(cipher), a.second) << a.first;
  }
  const EVP_CIPHER* unknown = nullptr;
  // A cipher the engine does not provide yields 0 and leaves an invalid-argument error to be
  // found.
  EXPECT_EQ(ENGINE_get_ciphers(e)(e, &unknown, nullptr, NID_aes_128_cbc), 0);
  EXPECT_TRUE(drainFor(ERR_R_PASSED_INVALID_ARGUMENT));
}

// One child openssl per cipher encrypts the longest message; every shorter length, fed in
// split updates, must give the prefix (the ciphers here are stream modes or unpadded
// block modes), and our decryption must undo the Debian engine's encryption.
struct OracleCase {
  const char* name;
  // Every length that is tested must be a multiple of this.
  size_t block;
  // The single message sent to the child; shorter messages are compared against prefixes of its
  // output.
  size_t longest;
  const char* paramset;   // GOST 28147-89 S-box of the Debian engine, "" for its default Z
  bool mesh_off = false;  // compared with CryptoPro key meshing switched off in our context
};

// The longest lengths cross the section boundaries. For example, 2100 passes 1024 and 2048, and
// 8300 passes 4096 and 8192. The meshed gost89-cbc entry stops at 1024, where both engines still
// agree; the unmeshed one goes to 2104.
const OracleCase kShared[] = {
    {"gost89", 1, 2100, ""},
    {"gost89-cnt", 1, 2100, "id-Gost28147-89-CryptoPro-A-ParamSet"},
    {"gost89-cnt-12", 1, 2100, ""},
    // The Debian engine does not mesh keys in CBC; ours does, as in the other modes.
    {"gost89-cbc", 8, 1024, ""},
    {"gost89-cbc", 8, 2104, "", true},
    {"kuznyechik-ecb", 16, 1040, ""},
    {"kuznyechik-cbc", 16, 1040, ""},
    {"kuznyechik-ofb", 1, 1041, ""},
    {"kuznyechik-cfb", 1, 1041, ""},
    {"kuznyechik-ctr", 1, 1041, ""},
    {"kuznyechik-ctr-acpkm", 1, 8300, ""},
    {"magma-cbc", 8, 1040, ""},
    {"magma-ctr", 1, 1041, ""},
    {"magma-ctr-acpkm", 1, 2100, ""},
};

class SharedCipher : public ::testing::TestWithParam<OracleCase> {};

// One child process per case encrypts the longest message. All shorter lengths and splits are
// checked against prefixes of its output, then the child's ciphertext is decrypted back.
TEST_P(SharedCipher, EqualsTheDebianEngineAroundBlockAndSectionSizes) {
  if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
  const OracleCase& c = GetParam();
  const EVP_CIPHER* evp = cipherByName(c.name);
  ASSERT_NE(evp, nullptr);
  const Bytes key = randomBytes(32);
  // ECB ciphers report an IV length of 0, which gives an empty IV here.
  const Bytes iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(evp)));
  const Bytes plain = randomBytes(c.longest);
  // -nopad keeps the output as long as the input, which the assertion below relies on.
  std::vector<std::string> args = {"enc", std::string("-") + c.name, "-K", hex(key), "-nopad"};
  // ECB takes no -iv option.
  if (!iv.empty()) args.insert(args.end(), {"-iv", hex(iv)});
  const Bytes theirs = GostOracle::run(args, plain, c.paramset);
  ASSERT_EQ(theirs.size(), plain.size());

  // For kuznyechik-ecb (block 16, longest 1040), this gives {1040, 16, 1024}: 1025 is not a
  // multiple of 16 and 2048 is too long.
  std::vector<size_t> lengths = {c.longest};
  for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                   size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048}, size_t{4095}, size_t{4096},
                   size_t{4097}, size_t{8192}, size_t{8193}})
    if (n < c.longest && n % c.block == 0) lengths.push_back(n);
  const std::vector<std::vector<size_t>> splits = {{}, {1, 7, 13, 64}, {c.block * 3, 1000}};
  // Only the unmeshed gost89-cbc case goes here. Section 0 switches meshing off, and 2104 bytes in
  // 56-byte pieces are compared in both directions.
  if (c.mesh_off) {
    for (bool enc : {true, false}) {
      CipherCtx ctx = cipherCtx(c.name, key, iv, enc);
      ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_KEY_MESH, 0, nullptr), 1);
      EXPECT_TRUE(same(cipherRun(ctx.get(), enc ? plain : theirs, {c.block * 7}), enc ? theirs : plain));
    }
    // The unmeshed case is not run through the prefix checks.
    return;
  }
  for (size_t n : lengths) {
    for (const auto& split : splits) {
      // For block modes, a non-empty split becomes {block * 5}, so pieces begin on block
      // boundaries (80 bytes for Kuznyechik). Stream modes keep the odd splits.
      const std::vector<size_t> pieces =
          split.empty() || c.block == 1 ? split : std::vector<size_t>{c.block * 5};
      EXPECT_TRUE(same(cipher(c.name, key, iv, prefix(plain, n), true, pieces), prefix(theirs, n)))
          << c.name << " length " << n;
    }
  }
  EXPECT_TRUE(same(cipher(c.name, key, iv, theirs, false, {3, 1021}), plain)) << c.name;
}

// gtest parameter names may hold only letters, digits and underscores, so '-' becomes '_'. The
// _unmeshed suffix keeps the two gost89-cbc cases apart.
INSTANTIATE_TEST_SUITE_P(Debian, SharedCipher, ::testing::ValuesIn(kShared), [](const auto& info) {
  std::string n = info.param.name;
  if (info.param.mesh_off) n += "_unmeshed";
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

// Without -nopad the child pads, so 37 bytes become 48 with 16-byte blocks and 40 with 8-byte
// blocks. The trailing true passed to cipher sets this apart from the unpadded comparisons.
TEST(SharedCipherPadding, CbcPadsAsTheDebianEngine) {
  if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
  for (const char* name : {"kuznyechik-cbc", "magma-cbc", "gost89-cbc"}) {
    const Bytes key = randomBytes(32);
    const Bytes iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipherByName(name))));
    const Bytes plain = randomBytes(37);
    const Bytes theirs =
        GostOracle::run({"enc", std::string("-") + name, "-K", hex(key), "-iv", hex(iv)}, plain);
    EXPECT_EQ(hex(cipher(name, key, iv, plain, true, {5}, true)), hex(theirs)) << name;
    EXPECT_EQ(hex(cipher(name, key, iv, theirs, false, {}, true)), hex(plain)) << name;
  }
}

TEST(SharedCipherParams, AsnParameterSetSwitchesTheSbox) {
  if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
  // gost89 without parameters runs S-box Z; parameters naming CryptoPro B switch it.
  const Bytes key = randomBytes(32), iv = randomBytes(8), plain = randomBytes(1100);
  const Bytes z = GostOracle::run({"enc", "-gost89", "-K", hex(key), "-iv", hex(iv), "-nopad"}, plain);
  const Bytes b = GostOracle::run({"enc", "-gost89", "-K", hex(key), "-iv", hex(iv), "-nopad"}, plain,
                                  "id-Gost28147-89-CryptoPro-B-ParamSet");
  EXPECT_TRUE(same(cipher("gost89", key, iv, plain, true), z));

  // The writer encodes its parameters. The reader is a keyless context that picks up the parameter
  // set from them before receiving the key.
  CipherCtx writer = cipherCtx("gost89", key, iv, true);
  ASN1_TYPE* params = ASN1_TYPE_new();
  ASSERT_EQ(EVP_CIPHER_param_to_asn1(writer.get(), params), 1);
  CipherCtx reader = cipherCtx("gost89", {}, {}, true);
  // Rewrite the parameter set of the encoded parameters to CryptoPro B.
  const ASN1_STRING* seq = params->value.sequence;
  // The SEQUENCE string holds the whole encoding, header included, so byte 1 is its short-form
  // outer length.
  Bytes der(seq->data, seq->data + seq->length);
  const Bytes z_oid = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
  const Bytes b_oid = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x02};
  auto at = std::search(der.begin(), der.end(), z_oid.begin(), z_oid.end());
  ASSERT_NE(at, der.end()) << hex(der);
  // The 11-byte run z_oid is removed and the 9-byte b_oid appended, so the sequence shrinks by 2.
  // Byte 1 is then set to the total size minus the two header bytes.
  der.erase(at, at + static_cast<long>(z_oid.size()));
  der.insert(der.end(), b_oid.begin(), b_oid.end());
  der[1] = static_cast<uint8_t>(der.size() - 2);
  ASN1_STRING* rewritten = ASN1_STRING_new();
  ASN1_STRING_set(rewritten, der.data(), static_cast<int>(der.size()));
  ASN1_TYPE_set(params, V_ASN1_SEQUENCE, rewritten);
  ASSERT_EQ(EVP_CIPHER_asn1_to_param(reader.get(), params), 1);
  ASN1_TYPE_free(params);
  // Only the key is given now; a null IV keeps the IV that was read from the parameters.
  ASSERT_EQ(EVP_CipherInit_ex(reader.get(), nullptr, nullptr, key.data(), nullptr, 1), 1);
  EXPECT_TRUE(same(cipherRun(reader.get(), plain), b));
}

// Ciphers the Debian engine lacks, against the GOST R 34.13-2015 and CryptoPro examples;
// OFB and CFB, whose published examples use a two-block register, also against a
// block-by-block model over the verified ECB.
const vqtest::Record& find(const std::vector<Record>& records, const std::string& title) {
  for (const Record& r : records)
    if (r.title.find(title) != std::string::npos) return r;
  throw std::runtime_error("no vector " + title);
}

// The result is as long as a; b must be at least that long.
Bytes xorBytes(const Bytes& a, const Bytes& b) {
  Bytes r(a.size());
  for (size_t i = 0; i < a.size(); ++i) r[i] = a[i] ^ b[i];
  return r;
}

TEST(UnsharedCipher, MagmaEcbOfbCfbFollowThePublishedExamples) {
  const auto magma = loadVectors("magma.txt");
  const Record& ecb = find(magma, "ECB mode, 4 blocks");
  EXPECT_EQ(hex(cipher("magma-ecb", ecb.bytes("key"), {}, ecb.bytes("plaintext"), true, {8, 16})),
            ecb.str("ciphertext"));
  EXPECT_EQ(hex(cipher("magma-ecb", ecb.bytes("key"), {}, ecb.bytes("ciphertext"), false)),
            ecb.str("plaintext"));

  const Bytes key = ecb.bytes("key");
  // A single block encryption under the ECB key, which was verified just above.
  auto block = [&](const Bytes& in) { return cipher("magma-ecb", key, {}, in, true); };
  for (const char* mode : {"OFB mode", "CFB mode"}) {
    const Record& r = find(magma, mode);
    const bool ofb = std::string(mode) == "OFB mode";
    const std::string name = ofb ? "magma-ofb" : "magma-cfb";
    // Only the first 8 bytes of the published register are used; our OFB and CFB keep a
    // single-block register.
    const Bytes iv = prefix(r.bytes("iv"), 8);
    const Bytes plain = r.bytes("plaintext");
    const Bytes ours = cipher(name, key, iv, plain, true, {3, 5});
    // The first block does not depend on the register length.
    EXPECT_EQ(hex(prefix(ours, 8)), hex(prefix(r.bytes("ciphertext"), 8))) << name;
    // Each 8-byte step XORs the plaintext with E(reg). OFB feeds the keystream block back into the
    // register, while CFB feeds the ciphertext block back.
    Bytes reg = iv, model;
    for (size_t i = 0; i < plain.size(); i += 8) {
      const Bytes gamma = block(reg);
      const Bytes c = xorBytes(
          Bytes(plain.begin() + static_cast<long>(i), plain.begin() + static_cast<long>(i) + 8), gamma);
      model.insert(model.end(), c.begin(), c.end());
      reg = ofb ? gamma : c;
    }
    EXPECT_EQ(hex(ours), hex(model)) << name;
    EXPECT_EQ(hex(cipher(name, key, iv, ours, false, {7})), hex(plain)) << name;
  }
}

TEST(UnsharedCipher, Gost89EcbWithTheCryptoProASboxFollowsThePublishedExample) {
  const auto records = loadVectors("gost28147.txt");
  const Record& r = find(records, "ECB, paramset A, 16 bytes");
  // The scope frees cnt before ctx is created, and the params it wrote are kept.
  ASN1_TYPE* params = ASN1_TYPE_new();
  {
    // Parameters written by a gost89-cnt context name CryptoPro A.
    CipherCtx cnt = cipherCtx("gost89-cnt", r.bytes("key"), Bytes(8, 0), true);
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(cnt.get(), params), 1);
  }
  CipherCtx ctx = cipherCtx("gost89-ecb", {}, {}, true);
  // The ECB context has no IV: its parameters must carry an empty one.
  EXPECT_LE(EVP_CIPHER_asn1_to_param(ctx.get(), params), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_INVALID_IV_LENGTH));
  ASN1_TYPE_free(params);

  // A second encoding, this time from the ECB context itself, which carries an IV that fits ECB.
  params = ASN1_TYPE_new();
  {
    CipherCtx ecb = cipherCtx("gost89-ecb", {}, {}, true);
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(ecb.get(), params), 1);
  }
  // Switch the written Z parameter set to CryptoPro A.
  Bytes der(params->value.sequence->data, params->value.sequence->data + params->value.sequence->length);
  // Unlike the earlier test, these runs exclude the tag and length bytes. The 9-byte run is
  // replaced in place by the 7-byte one.
  const Bytes z_oid = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
  const Bytes a_oid = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
  auto at = std::search(der.begin(), der.end(), z_oid.begin(), z_oid.end());
  ASSERT_NE(at, der.end());
  at = der.erase(at, at + static_cast<long>(z_oid.size()));
  der.insert(at, a_oid.begin(), a_oid.end());
  // Both lengths must be rewritten: the outer one at byte 1, and the identifier's own length byte
  // just before it. The index used assumes the identifier ends the encoding.
  der[1] = static_cast<uint8_t>(der.size() - 2);
  der[der.size() - a_oid.size() - 1] = static_cast<uint8_t>(a_oid.size());
  ASN1_STRING* s = ASN1_STRING_new();
  ASN1_STRING_set(s, der.data(), static_cast<int>(der.size()));
  ASN1_TYPE_set(params, V_ASN1_SEQUENCE, s);
  ASSERT_EQ(EVP_CIPHER_asn1_to_param(ctx.get(), params), 1);
  ASN1_TYPE_free(params);
  // Keying after the parameters are read leaves the CryptoPro A S-box in force.
  ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, r.bytes("key").data(), nullptr, 1), 1);
  EXPECT_EQ(hex(cipherRun(ctx.get(), r.bytes("plaintext"))), r.str("ciphertext"));
}

TEST(CipherContext, Gost89KeyMeshingControl) {
  const Bytes key = randomBytes(32), iv = randomBytes(8), plain = randomBytes(2100);
  const Bytes meshed = cipher("gost89", key, iv, plain, true);
  // The control accepts every section length tried here; only the data run can fail, reported
  // through ok.
  auto with_mesh = [&](int section, bool* ok) {
    CipherCtx ctx = cipherCtx("gost89", key, iv, true);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_KEY_MESH, section, nullptr), 1);
    return cipherRun(ctx.get(), plain, {}, ok);
  };
  bool ok = false;
  // 1024 gives the same output as the default context.
  EXPECT_EQ(hex(with_mesh(1024, &ok)), hex(meshed));
  EXPECT_TRUE(ok);
  const Bytes plain_run = with_mesh(0, &ok);
  EXPECT_TRUE(ok);
  // With meshing off, the output matches the meshed run only up to the first mesh at byte 1024.
  EXPECT_EQ(hex(prefix(plain_run, 1024)), hex(prefix(meshed, 1024)));
  EXPECT_NE(hex(plain_run), hex(meshed));
  // A 512-byte section is accepted by the control but makes the data run fail.
  with_mesh(512, &ok);
  EXPECT_FALSE(ok);
  ERR_clear_error();
}

TEST(CipherContext, IvCountsAtTheFirstDataAndANewKeyRestarts) {
  const Bytes key = randomBytes(32), iv = randomBytes(8), iv2 = randomBytes(8), plain = randomBytes(64);
  const Bytes whole = cipher("kuznyechik-ctr", key, iv, plain, true);
  CipherCtx ctx = cipherCtx("kuznyechik-ctr", key, iv, true);
  int outl = 0;
  Bytes out(64);
  ASSERT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &outl, plain.data(), 32), 1);
  // A new IV alone does not reach the running cipher object.
  ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv2.data(), 1), 1);
  ASSERT_EQ(EVP_CipherUpdate(ctx.get(), out.data() + 32, &outl, plain.data() + 32, 32), 1);
  EXPECT_EQ(hex(out), hex(whole));
  // Giving the key again starts over with the IV then in force.
  ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), 1), 1);
  EXPECT_EQ(hex(cipherRun(ctx.get(), plain)), hex(whole));
}

// Each cipher starts with the TLS section length. Writing its parameters, or reading them into
// another context, switches it to the CMS length, and reading also loads the encoded IV.
TEST(CipherContext, AcpkmSectionsFollowTlsThenCmsValues) {
  struct Case {
    const char* name;
    size_t tls, cms;
  };
  for (const Case& c : {Case{"kuznyechik-ctr-acpkm", 4096, 262144}, Case{"magma-ctr-acpkm", 1024, 8192}}) {
    for (bool via_write : {true, false}) {
      const Bytes iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipherByName(c.name))));
      CipherCtx ctx = cipherCtx(c.name, randomBytes(32), iv, true);
      size_t section = 0;
      ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_KEY_MESH, 0, &section), 1);
      EXPECT_EQ(section, c.tls);
      ASN1_TYPE* params = ASN1_TYPE_new();
      ASSERT_EQ(EVP_CIPHER_param_to_asn1(ctx.get(), params), 1);
      if (!via_write) {
        CipherCtx other = cipherCtx(c.name, {}, {}, false);
        ASSERT_EQ(EVP_CIPHER_asn1_to_param(other.get(), params), 1);
        EXPECT_EQ(hex(Bytes(EVP_CIPHER_CTX_iv(other.get()), EVP_CIPHER_CTX_iv(other.get()) + iv.size())),
                  hex(iv));
        // From here on the reader is checked, not the writer.
        ctx = std::move(other);
      }
      ASN1_TYPE_free(params);
      ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_KEY_MESH, 0, &section), 1);
      EXPECT_EQ(section, c.cms) << c.name;
    }
  }
  // Only the ACPKM ciphers take the control.
  CipherCtx ctr = cipherCtx("kuznyechik-ctr", randomBytes(32), randomBytes(8), true);
  // Plain CTR has no sections, so the control is refused with a function-not-permitted error.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctr.get(), EVP_CTRL_KEY_MESH, 1024, nullptr), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_FUNCTION_NOT_PERMITTED));
}

TEST(CipherContext, AcpkmSectionControlChangesTheKeyStream) {
  const Bytes key = randomBytes(32), iv = randomBytes(8), plain = randomBytes(8192);
  const Bytes tls = cipher("kuznyechik-ctr-acpkm", key, iv, plain, true);
  const Bytes plain_ctr = cipher("kuznyechik-ctr", key, iv, plain, true);
  // With the default 4096-byte section, the key stream equals plain CTR up to the first key
  // change.
  EXPECT_EQ(hex(prefix(tls, 4096)), hex(prefix(plain_ctr, 4096)));
  EXPECT_NE(hex(tls), hex(plain_ctr));
  CipherCtx ctx = cipherCtx("kuznyechik-ctr-acpkm", key, iv, true);
  // A section as long as the whole 8192-byte message means the key never changes within it, so the
  // output equals plain CTR.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_KEY_MESH, 8192, nullptr), 1);
  EXPECT_EQ(hex(cipherRun(ctx.get(), plain)), hex(plain_ctr));
}

TEST(CipherContext, Gost2015ParametersCarryTheIvAndEightZeroBytes) {
  struct Case {
    const char* name;
    size_t iv_len;
  };
  for (const Case& c : {Case{"kuznyechik-ecb", 0}, Case{"kuznyechik-cbc", 16}, Case{"magma-ctr", 4}}) {
    const Bytes iv = randomBytes(c.iv_len);
    CipherCtx ctx = cipherCtx(c.name, randomBytes(32), iv, true);
    ASN1_TYPE* params = ASN1_TYPE_new();
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(ctx.get(), params), 1);
    ASSERT_EQ(ASN1_TYPE_get(params), V_ASN1_SEQUENCE);
    // The UKM is the IV followed by eight zero bytes. For kuznyechik-cbc it is 24 bytes, which
    // encodes as 30 1a 04 18 and then the UKM; for ECB it is 8 zero bytes.
    Bytes ukm = iv;
    ukm.insert(ukm.end(), 8, 0);
    Bytes expected = {0x30, static_cast<uint8_t>(ukm.size() + 2), 0x04, static_cast<uint8_t>(ukm.size())};
    expected.insert(expected.end(), ukm.begin(), ukm.end());
    const ASN1_STRING* s = params->value.sequence;
    EXPECT_EQ(hex(Bytes(s->data, s->data + s->length)), hex(expected)) << c.name;
    ASN1_TYPE_free(params);
  }
  // Refusals: a UKM of the wrong length, a type other than SEQUENCE, a running cipher.
  CipherCtx ctx = cipherCtx("kuznyechik-cbc", randomBytes(32), randomBytes(16), false);
  ASN1_TYPE* bad = ASN1_TYPE_new();
  // A 4-byte UKM is shorter than any accepted one, which gives the IV-length error.
  const Bytes short_ukm = {0x30, 0x06, 0x04, 0x04, 1, 2, 3, 4};
  ASN1_STRING* s = ASN1_STRING_new();
  ASN1_STRING_set(s, short_ukm.data(), static_cast<int>(short_ukm.size()));
  ASN1_TYPE_set(bad, V_ASN1_SEQUENCE, s);
  EXPECT_LE(EVP_CIPHER_asn1_to_param(ctx.get(), bad), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_INVALID_IV_LENGTH));
  ASN1_TYPE* null_type = ASN1_TYPE_new();
  ASN1_TYPE_set(null_type, V_ASN1_NULL, nullptr);
  EXPECT_LE(EVP_CIPHER_asn1_to_param(ctx.get(), null_type), 0);
  ERR_clear_error();
  Bytes out(32);
  int outl = 0;
  const Bytes block = randomBytes(32);
  // After data has passed through, the context is running, and even valid parameters are refused.
  ASSERT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &outl, block.data(), 32), 1);
  ASN1_TYPE* good = ASN1_TYPE_new();
  {
    CipherCtx w = cipherCtx("kuznyechik-cbc", randomBytes(32), randomBytes(16), true);
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(w.get(), good), 1);
  }
  EXPECT_LE(EVP_CIPHER_asn1_to_param(ctx.get(), good), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_WRONG_CONTEXT));
  ASN1_TYPE_free(bad);
  ASN1_TYPE_free(null_type);
  ASN1_TYPE_free(good);
}

// Big-endian: 5 becomes seven zero bytes followed by 05.
Bytes seqBytes(uint64_t seq) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, seq >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seq);
  return b;
}

TEST(CipherContext, TlsTreeControlDerivesRecordKeyAndIv) {
  const Bytes key = randomBytes(32), iv = randomBytes(8), plain = randomBytes(100);
  // Each call uses a fresh context, so the records differ only by the control's arguments.
  auto record = [&](int arg, uint64_t seq) {
    CipherCtx ctx = cipherCtx("kuznyechik-ctr", key, iv, true);
    Bytes s = seqBytes(seq);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_TLSTREE, arg, s.data()), 1);
    return cipherRun(ctx.get(), plain);
  };
  // With argument 1, sequence 5 must give the same record as argument 0 with sequence 4.
  EXPECT_EQ(hex(record(1, 5)), hex(record(0, 4)));
  EXPECT_NE(hex(record(0, 5)), hex(record(0, 4)));
  // Even sequence 0 changes the output compared with a context that never received the control.
  EXPECT_NE(hex(record(0, 0)), hex(cipher("kuznyechik-ctr", key, iv, plain, true)));

  // The IV advances by the sequence number, modulo its length.
  CipherCtx magma = cipherCtx("magma-ctr", key, unhex("ffffffff"), true);
  Bytes one = seqBytes(1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(magma.get(), EVP_CTRL_TLSTREE, 0, one.data()), 1);
  // ffffffff plus 1 wraps to 00000000, since the 4-byte IV is advanced modulo 2^32.
  EXPECT_EQ(hex(Bytes(EVP_CIPHER_CTX_iv(magma.get()), EVP_CIPHER_CTX_iv(magma.get()) + 4)), "00000000");

  // Refusals: an argument other than 0 or 1, no sequence number, an unknown control.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(magma.get(), EVP_CTRL_TLSTREE, 2, one.data()), 0);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(magma.get(), EVP_CTRL_TLSTREE, 0, nullptr), 0);
  // A control the cipher does not know returns 0.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(magma.get(), EVP_CTRL_AEAD_SET_IVLEN, 4, nullptr), 0);
  ERR_clear_error();
}

TEST(CipherContext, TlsTreeRecordKeysFollowThePublishedKeys) {
  // The record key of TLSTREE for a given sequence number, compared through the CTR
  // key stream with the record key given directly.
  int checked = 0;
  for (const Record& r : loadVectors("tlstree.txt")) {
    // Records without these fields are meant for other tests. More than 10 must remain, so an
    // emptied vector file cannot pass.
    if (!r.has("root_key") || !r.has("seqnum") || !r.has("derived_key") || !r.has("cipher")) continue;
    ++checked;
    const std::string name = r.str("cipher") == "magma" ? "magma-ctr" : "kuznyechik-ctr";
    // A zero IV of the cipher's length, so only the key decides the key stream.
    const Bytes iv = Bytes(name == "magma-ctr" ? 4 : 8, 0);
    const Bytes plain = randomBytes(40);
    CipherCtx ctx = cipherCtx(name, r.bytes("root_key"), iv, true);
    // The seqnum field is read as a decimal number.
    Bytes s = seqBytes(std::stoull(r.str("seqnum")));
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_TLSTREE, 0, s.data()), 1);
    // Restore the IV the control advanced, so that only the key differs.
    memcpy(EVP_CIPHER_CTX_iv_noconst(ctx.get()), iv.data(), iv.size());
    EXPECT_EQ(hex(cipherRun(ctx.get(), plain)), hex(cipher(name, r.bytes("derived_key"), iv, plain, true)))
        << r.title;
  }
  EXPECT_GT(checked, 10);
}

TEST(CipherContext, TlsRecordProtectionFollowsThePublishedExamples) {
  // MAC with the TLSTREE key of the record, then encryption of plaintext || MAC with the
  // record's key and IV, as a GOST TLS 1.2 CTR_OMAC suite protects a record.
  int checked = 0;
  for (const Record& r : loadVectors("tlstree.txt")) {
    if (!r.has("record_ciphertext")) continue;
    const bool magma = r.str("cipher") == "magma";
    Bytes seq(8, 0);
    const uint64_t n = std::stoull(r.str("seqnum"));
    // The same big-endian layout as seqBytes.
    for (int i = 0; i < 8; ++i) seq[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (56 - 8 * i));

    MdCtx mac(EVP_MD_CTX_new());
    ASSERT_EQ(
        EVP_DigestInit_ex(mac.get(), EVP_get_digestbyname(magma ? "magma-mac" : "kuznyechik-mac"), nullptr),
        1);
    Bytes mac_key = r.bytes("mac_root_key");
    ASSERT_EQ(EVP_MD_CTX_ctrl(mac.get(), 0x1000, 32, mac_key.data()), 1);
    // The MAC context derives its record key from the root through the same TLSTREE control as the
    // cipher.
    ASSERT_EQ(EVP_MD_CTX_ctrl(mac.get(), EVP_MD_CTRL_TLSTREE, 0, seq.data()), 1);
    const Bytes mac_input = r.bytes("mac_input");
    ASSERT_EQ(EVP_DigestUpdate(mac.get(), mac_input.data(), mac_input.size()), 1);
    Bytes tag(EVP_MAX_MD_SIZE);
    unsigned tag_len = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(mac.get(), tag.data(), &tag_len), 1);
    tag.resize(tag_len);
    EXPECT_EQ(hex(tag), r.str("mac")) << r.title;

    CipherCtx enc =
        cipherCtx(magma ? "magma-ctr" : "kuznyechik-ctr", r.bytes("enc_root_key"), r.bytes("iv"), true);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_TLSTREE, 0, seq.data()), 1);
    Bytes record = r.bytes("plaintext");
    // The input is the plaintext with the MAC appended, encrypted as one run.
    record.insert(record.end(), tag.begin(), tag.end());
    EXPECT_EQ(hex(cipherRun(enc.get(), record)), r.str("record_ciphertext")) << r.title;
    ++checked;
  }
  // Exactly two records carry a protected record, so a missing or extra example shows up here.
  EXPECT_EQ(checked, 2);
}

// The source is freed before either copy is checked, so both copies must run on their own state.
// The list covers a counter mode, a meshing mode, an ACPKM mode and a block mode.
TEST(CipherContext, CopiesRunOnTheirOwn) {
  for (const char* name : {"kuznyechik-ctr", "gost89", "magma-ctr-acpkm", "kuznyechik-cbc"}) {
    const EVP_CIPHER* c = cipherByName(name);
    const Bytes key = randomBytes(32), iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(c)));
    const Bytes plain = randomBytes(2048);
    const Bytes whole = cipher(name, key, iv, plain, true);
    CipherCtx src = cipherCtx(name, key, iv, true);
    // A copy of a keyed context before data, and of one in mid-stream.
    CipherCtx before(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_CIPHER_CTX_copy(before.get(), src.get()), 1) << name;
    Bytes out(2048);
    int outl = 0;
    // Half the stream goes through the source before the mid-stream copy is taken.
    ASSERT_EQ(EVP_CipherUpdate(src.get(), out.data(), &outl, plain.data(), 1024), 1);
    CipherCtx mid(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_CIPHER_CTX_copy(mid.get(), src.get()), 1);
    Bytes rest(1024);
    ASSERT_EQ(EVP_CipherUpdate(mid.get(), rest.data(), &outl, plain.data() + 1024, 1024), 1);
    src.reset();
    EXPECT_EQ(hex(rest), hex(Bytes(whole.begin() + 1024, whole.end()))) << name;
    EXPECT_EQ(hex(cipherRun(before.get(), plain)), hex(whole)) << name;
  }
}

TEST(CipherContext, CopyAfterARecordKeyKeepsTheTlsTreeRoot) {
  // A copy made while a record key is in force derives the next records' keys from the
  // same root as its source.
  const Bytes key = randomBytes(32), iv = randomBytes(8), plain = randomBytes(64);
  CipherCtx src = cipherCtx("kuznyechik-ctr", key, iv, true);
  Bytes five = seqBytes(5), six = seqBytes(6);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(src.get(), EVP_CTRL_TLSTREE, 0, five.data()), 1);
  CipherCtx copy(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_CIPHER_CTX_copy(copy.get(), src.get()), 1);
  EXPECT_EQ(hex(cipherRun(copy.get(), plain)), hex(cipherRun(src.get(), plain)));
  for (EVP_CIPHER_CTX* ctx : {src.get(), copy.get()}) {
    // The IV is reset first because the TLSTREE control advances it by the sequence number.
    // Without the reset the two contexts would still agree, but from a shifted IV.
    ASSERT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), 1), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_TLSTREE, 0, six.data()), 1);
  }
  // Equal output shows that the copy derived record 6 from the same root as its source, not from
  // the record-5 key.
  EXPECT_EQ(hex(cipherRun(copy.get(), plain)), hex(cipherRun(src.get(), plain)));
}

TEST(CipherContext, PbePrfIsHmacStreebog512) {
  CipherCtx ctx = cipherCtx("kuznyechik-cbc", randomBytes(32), randomBytes(16), true);
  int nid = 0;
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_PBE_PRF_NID, 0, &nid), 1);
  EXPECT_EQ(nid, 989);
}

}  // namespace
