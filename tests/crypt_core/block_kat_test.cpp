// Known answers of the block ciphers: GOST R 34.12-2015 / RFC 7801 Kuznyechik, RFC 8891
// Magma and GOST 28147-89 with its five parameter sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core_fixture.h"
#include "vectors.h"

namespace vqtest {
namespace {

// Returns the first record, in file order, whose title contains `title` anywhere. If none does, it
// throws, and gtest reports that as a failure of the calling test.
const Record& findRecord(const std::vector<Record>& records, const std::string& title) {
  for (const Record& r : records) {
    if (r.title.find(title) != std::string::npos) return r;
  }
  throw std::runtime_error("no record titled " + title);
}

// Copies exactly 16 bytes from `p`, so the caller must have 16 readable bytes there.
Bytes block16(const uint8_t* p) {
  return Bytes(p, p + 16);
}

// L applied through the tables: LS(pi^-1(x)) is L(x).
Bytes linearByTables(const Bytes& x, const uint64_t* t01, const uint64_t* t23, const uint8_t* unsub) {
  // Each table holds 256 64-bit rows per input position. Byte j first goes through `unsub` and
  // then picks row 256*j+value. The 16 picked rows are XORed, separately for the low and high
  // halves. Both halves go into the output in host byte order, bytes 0..7 then 8..15.
  uint64_t lo = 0, hi = 0;
  for (unsigned j = 0; j < 16; ++j) {
    lo ^= t01[256 * j + unsub[x[j]]];
    hi ^= t23[256 * j + unsub[x[j]]];
  }
  Bytes out(16);
  std::memcpy(out.data(), &lo, 8);
  std::memcpy(out.data() + 8, &hi, 8);
  return out;
}

TEST(KuznechikTables, TransformsMatchTheStandardExamples) {
  const auto records = loadVectors("kuznyechik.txt");
  int s = 0, l = 0;
  for (const Record& r : records) {
    // rfind(prefix, 0) == 0 is a starts-with test. Each S example is also mapped back through the
    // inverse S-box to check the round trip.
    if (r.title.rfind("S transform", 0) == 0) {
      Bytes in = r.bytes("input"), out(16);
      for (size_t i = 0; i < 16; ++i) out[i] = vq_crypt_kuznechik_sbox[in[i]];
      EXPECT_EQ(hex(out), r.str("output")) << r.title;
      for (size_t i = 0; i < 16; ++i) out[i] = vq_crypt_kuznechik_inv_sbox[out[i]];
      EXPECT_EQ(out, in) << r.title;
      ++s;
    } else if (r.title.rfind("L transform", 0) == 0) {
      const Bytes in = r.bytes("input"), expected = r.bytes("output");
      EXPECT_EQ(hex(linearByTables(in, vq_crypt_kuznechik_ls_table_01, vq_crypt_kuznechik_ls_table_23,
                                   vq_crypt_kuznechik_inv_sbox)),
                hex(expected))
          << r.title;
      // The inverse direction uses the inverse tables together with the forward S-box, because it
      // must undo the substitution those tables apply.
      EXPECT_EQ(hex(linearByTables(expected, vq_crypt_kuznechik_inv_ls_table_01,
                                   vq_crypt_kuznechik_inv_ls_table_23, vq_crypt_kuznechik_sbox)),
                hex(in))
          << r.title;
      ++l;
    }
  }
  // The counts make sure the file really held four S examples and four L examples, so a title that
  // stopped matching cannot pass silently.
  EXPECT_EQ(s, 4);
  EXPECT_EQ(l, 4);
  const Record& c = findRecord(records, "iteration constants");
  for (int i = 1; i <= 8; ++i) {
    // C_i is the 16-byte row i-1 of the constants table, so C_1 is row 0.
    EXPECT_EQ(hex(block16(vq_crypt_kuznechik_iter_const[i - 1])), c.str("C_" + std::to_string(i))) << i;
  }
}

TEST(KuznechikUnmasked, RoundKeysAndEncryption) {
  const auto records = loadVectors("kuznyechik.txt");
  const Record& rk = findRecord(records, "Round keys K_1..K_10");
  // The buffer size comes from the library's macro. Round key K_i starts at byte 16*(i-1), so K_3
  // starts at byte 32.
  uint8_t schedule[VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE];
  vq_crypt_kuznechik_key_schedule(schedule, rk.bytes("key").data());
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(hex(block16(schedule + 16 * (i - 1))), rk.str("K_" + std::to_string(i))) << i;
  }

  const Record& b = findRecord(records, "Single-block");
  // The same buffer is scheduled again with the single-block key, replacing the earlier round
  // keys.
  vq_crypt_kuznechik_key_schedule(schedule, b.bytes("key").data());
  uint8_t out[16];
  vq_crypt_kuznechik_encrypt_block(schedule, b.bytes("plaintext").data(), out);
  EXPECT_EQ(hex(out, 16), b.str("ciphertext"));
}

// Every ECB record of a file, one block at a time, both directions, also in place.
void checkEcb(unsigned id, const Record& r) {
  // Each record gets its own context. An ASSERT failure here returns only from this helper; the
  // calling test goes on to its next record.
  auto ctx = makeCtx();
  BlockCipher c(ctx.get(), id);
  ASSERT_EQ(c.setKey(r.bytes("key")), VQ_CRYPT_OK);
  const Bytes pt = r.bytes("plaintext"), ct = r.bytes("ciphertext");
  EXPECT_EQ(hex(c.encrypt(pt)), hex(ct)) << r.title;
  EXPECT_EQ(hex(c.decrypt(ct)), hex(pt)) << r.title;
  // The in-place check uses the first block only, so the plaintext must be at least one block
  // long.
  Bytes buf(pt.begin(), pt.begin() + c.blockSize());
  c.get()->encrypt_block(c.get()->key_context, buf.data(), buf.data());
  EXPECT_EQ(hex(buf), hex(Bytes(ct.begin(), ct.begin() + c.blockSize()))) << r.title;
  c.get()->decrypt_block(c.get()->key_context, buf.data(), buf.data());
  EXPECT_EQ(hex(buf), hex(Bytes(pt.begin(), pt.begin() + c.blockSize()))) << r.title;
}

TEST(BlockCipherKat, KuznechikAndMagmaExamples) {
  const auto k = loadVectors("kuznyechik.txt");
  checkEcb(VQ_CRYPT_CIPHER_KUZNECHIK, findRecord(k, "Single-block"));
  checkEcb(VQ_CRYPT_CIPHER_KUZNECHIK, findRecord(k, "ECB mode, 4 blocks"));
  const auto m = loadVectors("magma.txt");
  checkEcb(VQ_CRYPT_CIPHER_MAGMA, findRecord(m, "Single-block"));
  checkEcb(VQ_CRYPT_CIPHER_MAGMA, findRecord(m, "ECB mode, 4 blocks"));
}

TEST(BlockCipherKat, MagmaScheduleKeepsTheStandardSubkeysAsShares) {
  const auto records = loadVectors("magma.txt");
  const Record& r = findRecord(records, "Round keys K_1..K_32");
  auto ctx = makeCtx();
  BlockCipher c(ctx.get(), VQ_CRYPT_CIPHER_MAGMA);
  ASSERT_EQ(c.setKey(r.bytes("key")), VQ_CRYPT_OK);
  // Read as 32-bit words, the key context holds each of the eight standard subkeys as two parts
  // that add up modulo 2^32. Words 1032+i and 1048+i sum to K_(i+1), and words 1024+i and 1040+i
  // sum to its bitwise complement. For i = 0 that means w[1032]+w[1048] == K_1.
  const auto* w = static_cast<const uint32_t*>(c.get()->key_context);
  for (unsigned i = 0; i < 8; ++i) {
    // Each K_n in the file is hexadecimal, so it is parsed with base 16.
    const uint32_t k = static_cast<uint32_t>(std::stoul(r.str("K_" + std::to_string(i + 1)), nullptr, 16));
    EXPECT_EQ(static_cast<uint32_t>(w[1024 + i] + w[1040 + i]), static_cast<uint32_t>(~k)) << i;
    EXPECT_EQ(static_cast<uint32_t>(w[1032 + i] + w[1048 + i]), k) << i;
    // K_25..K_32 run the subkeys backwards.
    EXPECT_EQ(r.str("K_" + std::to_string(32 - i)), r.str("K_" + std::to_string(i + 1)));
  }
}

TEST(BlockCipherKat, Gost28147EcbRecords) {
  const auto records = loadVectors("gost28147.txt");
  int n = 0;
  for (const Record& r : records) {
    // Only titles containing " ECB," count, and the file must hold exactly five such records.
    if (r.title.find(" ECB,") == std::string::npos) continue;
    if (r.has("cipher_id")) {
      checkEcb(static_cast<unsigned>(r.num("cipher_id")), r);
    } else {
      // The GOST R 34.11-94 test parameter set has no cipher id: swap the expanded
      // substitution of a key context for it.
      ASSERT_NE(r.str("paramset").find("TestParamSet"), std::string::npos);
      // A key context is made for id 16, and its expanded substitution is replaced with the one
      // the getter returns. This happens before the key is scheduled.
      auto ctx = makeCtx();
      BlockCipher c(ctx.get(), VQ_CRYPT_CIPHER_GOST28147_Z);
      vq_crypt_gost28147_set_sbox(static_cast<uint32_t*>(c.get()->key_context),
                                  vq_crypt_get_gost3411_94_sbox(3));
      ASSERT_EQ(c.setKey(r.bytes("key")), VQ_CRYPT_OK);
      EXPECT_EQ(hex(c.encrypt(r.bytes("plaintext"))), r.str("ciphertext")) << r.title;
      EXPECT_EQ(hex(c.decrypt(r.bytes("ciphertext"))), r.str("plaintext")) << r.title;
    }
    ++n;
  }
  EXPECT_EQ(n, 5);
}

// The first CFB block is P XOR E(IV): a single-block answer for the sets that have
// no ECB record (B, C, D).
TEST(BlockCipherKat, Gost28147FirstCfbBlockOfEveryParameterSet) {
  // Collects the cipher ids seen, so every id from 16 to 20 must have at least one CFB record with
  // plaintext.
  const auto records = loadVectors("gost28147.txt");
  std::set<long> ids;
  for (const Record& r : records) {
    if (r.title.find(" CFB,") == std::string::npos || !r.has("plaintext")) continue;
    const Bytes pt = r.bytes("plaintext"), ct = r.bytes("ciphertext");
    auto ctx = makeCtx();
    BlockCipher c(ctx.get(), static_cast<unsigned>(r.num("cipher_id")));
    ASSERT_EQ(c.setKey(r.bytes("key")), VQ_CRYPT_OK);
    // Encrypting the IV as one block gives the first gamma block, E(IV).
    const Bytes gamma = c.encrypt(r.bytes("iv"));
    // Only the first block can be checked this way, because later CFB blocks depend on earlier
    // ciphertext. A plaintext of 5 bytes compares 5 bytes.
    for (size_t i = 0; i < std::min<size_t>(8, pt.size()); ++i) {
      EXPECT_EQ(ct[i], pt[i] ^ gamma[i]) << r.title << " byte " << i;
    }
    ids.insert(r.num("cipher_id"));
  }
  EXPECT_EQ(ids, (std::set<long>{16, 17, 18, 19, 20}));
}

// MAC of GOST 28147-89 from the 16-round transform: zero-padded blocks, one zero
// block appended to a message of at most one block; no key meshing below 1 KiB.
TEST(BlockCipherKat, Gost28147MacTransform) {
  const auto records = loadVectors("gost28147.txt");
  int n = 0;
  for (const Record& r : records) {
    // Skips records that are not MACs, have no plaintext, or are marked DOUBTFUL in their body or
    // their title.
    if (r.title.find("MAC") == std::string::npos || !r.has("plaintext") || r.mentions("DOUBTFUL") ||
        r.title.find("DOUBTFUL") != std::string::npos) {
      continue;
    }
    Bytes msg = r.bytes("plaintext");
    // Empty messages and messages over 1024 bytes are not tried here.
    if (msg.empty() || msg.size() > 1024) continue;
    // Padding examples: 5 bytes grow to 16, 8 to 16, 13 to 16, and 17 to 24. So a message of at
    // most one block always gets a zero block added after it.
    if (msg.size() <= 8) msg.resize(16, 0);
    msg.resize((msg.size() + 7) / 8 * 8, 0);
    auto ctx = makeCtx();
    BlockCipher c(ctx.get(), static_cast<unsigned>(r.num("cipher_id")));
    ASSERT_EQ(c.setKey(r.bytes("key")), VQ_CRYPT_OK);
    // The accumulator starts at zero. Each block is XORed in, and then the 16-round transform is
    // applied to it in place.
    uint8_t acc[8] = {};
    for (size_t i = 0; i < msg.size(); i += 8) {
      for (size_t k = 0; k < 8; ++k) acc[k] ^= msg[i + k];
      vq_crypt_gost28147_mac(c.get()->key_context, acc);
    }
    const Bytes mac = r.bytes("mac");
    // Only as many leading bytes are compared as the record's MAC has, so a 4-byte MAC checks
    // acc[0..3].
    EXPECT_EQ(hex(acc, mac.size()), hex(mac)) << r.title;
    ++n;
  }
  // At least six records must pass the filters, so the test cannot pass with nothing checked.
  EXPECT_GE(n, 6);
}

TEST(BlockCipherKat, SameKeyAndBlockDifferUnderId16AndMagma) {
  auto ctx = makeCtx();
  BlockCipher g(ctx.get(), VQ_CRYPT_CIPHER_GOST28147_Z), m(ctx.get(), VQ_CRYPT_CIPHER_MAGMA);
  const Bytes key = unhex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes block = unhex("fedcba9876543210");
  ASSERT_EQ(g.setKey(key), VQ_CRYPT_OK);
  ASSERT_EQ(m.setKey(key), VQ_CRYPT_OK);
  EXPECT_NE(g.encrypt(block), m.encrypt(block));
  // Reversing every 4-byte word of key and block and the block's halves maps one onto the other.
  Bytes gkey(32);
  // Reverses the bytes within each 4-byte word of the key. For example, gkey[0] = key[3], gkey[1]
  // = key[2] and gkey[5] = key[6].
  for (size_t i = 0; i < 32; ++i) gkey[i] = key[(i / 4) * 4 + 3 - i % 4];
  // Reversing all 8 bytes of the block reverses each 4-byte word and also swaps the two halves.
  const Bytes gblock = reversed(block);
  // The same id 16 object is given a new key; the Magma object keeps the original key.
  ASSERT_EQ(g.setKey(gkey), VQ_CRYPT_OK);
  EXPECT_EQ(hex(reversed(g.encrypt(gblock))), hex(m.encrypt(block)));
}

}  // namespace
}  // namespace vqtest
