// The substitution tables and their expansion, checked through a plain GOST 28147-89
// block encryption against published vectors and the reference engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "oracle.h"
#include "vectors.h"
#include "vq_crypt/sbox.h"

using namespace vqtest;

namespace {

// Assembles four bytes least significant first, so bytes 01 02 03 04 give 0x04030201; each key
// word and each half of the block is read this way.
uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Writes v back least significant byte first, the inverse of load32le.
void store32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Straightforward GOST 28147-89 on the expanded tables: N1 = bytes 0-3, N2 = bytes 4-7.
Bytes encryptBlock(const uint8_t* sbox, const Bytes& key, const uint8_t* in) {
  // Four 256-entry quarters, one for each byte of the round sum. No rotation follows the lookup,
  // so the expanded entries must already hold the complete round output.
  uint32_t t[1024];
  vq_crypt_gost28147_set_sbox(t, sbox);
  uint32_t k[8];
  // The 32-byte key becomes eight words K0..K7, each read little-endian.
  for (int i = 0; i < 8; ++i) k[i] = load32le(key.data() + 4 * i);
  uint32_t n1 = load32le(in), n2 = load32le(in + 4);
  for (int r = 0; r < 32; ++r) {
    // Rounds 0-23 take K0..K7 three times over and rounds 24-31 take them in reverse: r = 24 gives
    // 7 - 0 = 7, and r = 31 gives 7 - 7 = 0.
    const uint32_t v = n1 + k[r < 24 ? r % 8 : 7 - r % 8];
    // The top byte of v indexes quarter 0 and the low byte indexes quarter 3.
    const uint32_t f = t[v >> 24] | t[256 + ((v >> 16) & 255)] | t[512 + ((v >> 8) & 255)] | t[768 + (v & 255)];
    const uint32_t tmp = n1;
    // Each round swaps the halves, including the last one.
    n1 = n2 ^ f;
    n2 = tmp;
  }
  // Storing n2 before n1 undoes the swap of the 32nd round, so N2 lands in bytes 0-3 as the final
  // unswapped round requires.
  Bytes out(8);
  store32le(out.data(), n2);
  store32le(out.data() + 4, n1);
  return out;
}

// Maps a vector file's parameter-set name to a table. The two test sets share hash table type 3,
// and the five cipher names map in order to ids 16-20. An unknown name gives nullptr, which the
// vector test treats as a failure.
const uint8_t* sboxFor(const std::string& paramset) {
  if (paramset == "id-GostR3410-94-TestParamSet" || paramset == "id-GostR3411-94-TestParamSet")
    return vq_crypt_get_gost3411_94_sbox(3);
  static const char* const names[] = {"id-tc26-gost-28147-param-Z", "id-Gost28147-89-CryptoPro-A-ParamSet",
                                      "id-Gost28147-89-CryptoPro-B-ParamSet", "id-Gost28147-89-CryptoPro-C-ParamSet",
                                      "id-Gost28147-89-CryptoPro-D-ParamSet"};
  for (int i = 0; i < 5; ++i)
    if (paramset == names[i]) return vq_crypt_gost28147_get_sbox(16 + i);
  return nullptr;
}

}  // namespace

TEST(Sbox, LookupByIdentifier) {
  // Ids 16-20 must give back the exact table objects, not copies of them.
  EXPECT_EQ(vq_crypt_gost28147_get_sbox(16), sbox_gost28147_tc26_Z);
  EXPECT_EQ(vq_crypt_gost28147_get_sbox(17), sbox_gost28147_crypto_pro_A);
  EXPECT_EQ(vq_crypt_gost28147_get_sbox(18), sbox_gost28147_crypto_pro_B);
  EXPECT_EQ(vq_crypt_gost28147_get_sbox(19), sbox_gost28147_crypto_pro_C);
  EXPECT_EQ(vq_crypt_gost28147_get_sbox(20), sbox_gost28147_crypto_pro_D);
  // The neighbours 15 and 21 must give null as well, so the id range is closed at both ends.
  for (int id : {-1, 0, 15, 21, 32, 48}) EXPECT_EQ(vq_crypt_gost28147_get_sbox(id), nullptr) << id;
  EXPECT_EQ(vq_crypt_get_gost3411_94_sbox(0), sbox_gost3411_94_crypto_pro);
  EXPECT_EQ(vq_crypt_get_gost3411_94_sbox(3), sbox_gost3411_94_test);
  // Only hash types 0 and 3 exist.
  for (int type : {-1, 1, 2, 4}) EXPECT_EQ(vq_crypt_get_gost3411_94_sbox(type), nullptr) << type;
}

TEST(Sbox, EveryRowIsAPermutation) {
  const uint8_t* all[] = {sbox_gost28147_tc26_Z,       sbox_gost28147_crypto_pro_A, sbox_gost28147_crypto_pro_B,
                          sbox_gost28147_crypto_pro_C, sbox_gost28147_crypto_pro_D, sbox_gost3411_94_crypto_pro,
                          sbox_gost3411_94_test};
  for (const uint8_t* s : all)
    for (int row = 0; row < 8; ++row) {
      unsigned seen = 0;
      // Each value in a row sets its own bit. Sixteen entries can reach 0xFFFF only when no value
      // repeats, so that result proves the row is a permutation of 0..15.
      for (int i = 0; i < 16; ++i) seen |= 1u << s[row * 16 + i];
      EXPECT_EQ(seen, 0xFFFFu);
    }
}

// ECB vectors directly; CFB vectors through their first block, C_0 = P_0 XOR E(IV).
TEST(Sbox, TablesMeetPublishedVectors) {
  // This count keeps a vector file that matches nothing from passing without any checks: at least
  // 8 records must actually be compared.
  int checked = 0;
  for (const Record& r : loadVectors("gost28147.txt")) {
    if (!r.has("paramset") || !r.has("key") || r.mentions("DOUBTFUL")) continue;
    const uint8_t* sbox = sboxFor(r.str("paramset"));
    ASSERT_NE(sbox, nullptr) << r.title;
    const Bytes key = r.bytes("key");
    if (r.title.find("ECB") != std::string::npos) {
      const Bytes pt = r.bytes("plaintext"), ct = r.bytes("ciphertext");
      // Each complete 8-byte block is encrypted on its own, and a trailing partial block is
      // ignored.
      for (size_t off = 0; off + 8 <= pt.size(); off += 8) {
        EXPECT_EQ(hex(encryptBlock(sbox, key, pt.data() + off)), hex(ct.data() + off, 8)) << r.title;
      }
      ++checked;
    } else if (r.title.find("CFB") != std::string::npos && r.has("plaintext")) {
      const Bytes iv = r.bytes("iv"), pt = r.bytes("plaintext"), ct = r.bytes("ciphertext");
      const Bytes gamma = encryptBlock(sbox, key, iv.data());
      // Only the first block is compared. A 5-byte plaintext gives n = 5, and 5 bytes of the gamma
      // are used.
      const size_t n = std::min<size_t>(8, pt.size());
      Bytes expect(n);
      for (size_t i = 0; i < n; ++i) expect[i] = pt[i] ^ gamma[i];
      EXPECT_EQ(hex(expect), hex(ct.data(), n)) << r.title;
      ++checked;
    }
  }
  EXPECT_GE(checked, 8);
}

// The engine's CFB over one zero block yields E(IV) for each cipher parameter set.
TEST(Sbox, TablesAgreeWithReferenceEngine) {
  if (!GostOracle::available()) GTEST_SKIP() << "reference engine not installed";
  const Bytes key = unhex("0123456789abcdeffedcba98765432100011223344556677c8d9eafb0c1d2e3f");
  const Bytes iv = unhex("a1b2c3d4e5f60718");
  static const char* const names[] = {"id-tc26-gost-28147-param-Z", "id-Gost28147-89-CryptoPro-A-ParamSet",
                                      "id-Gost28147-89-CryptoPro-B-ParamSet", "id-Gost28147-89-CryptoPro-C-ParamSet",
                                      "id-Gost28147-89-CryptoPro-D-ParamSet"};
  for (const char* name : names) {
    // Encrypting eight zero bytes in CFB gives C0 = 0 XOR E(IV) = E(IV), so the engine's output
    // compares directly with encryptBlock of the IV. The last argument selects the parameter set.
    const Bytes out = GostOracle::run({"enc", "-gost89", "-nopad", "-K", hex(key), "-iv", hex(iv)}, Bytes(8, 0), name);
    EXPECT_EQ(hex(out), hex(encryptBlock(sboxFor(name), key, iv.data()))) << name;
  }
}
