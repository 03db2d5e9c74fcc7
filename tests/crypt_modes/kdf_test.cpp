// KDF_GOSTR3411_2012_256, KDF_TREE_GOSTR3411_2012_256 and TLSTREE: published values, an
// HMAC-by-HMAC check against the GOST engine, the argument codes and the key cache.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "oracle.h"
#include "support.h"
#include "vectors.h"
#include "vq_crypt/hash.h"

using namespace vqtest;

namespace {

// Tests the library's GOST R 34.11-2012 key derivations (KDF and KDF_TREE) and its TLSTREE key
// schedule. Small helpers wrap the C calls, turn a non-zero return into a non-fatal expectation,
// and hand back plain byte vectors for hex comparison. Published values are checked from vector
// files, and KDF_TREE is rebuilt block by block from engine HMACs when that oracle is installed.
// Other tests pin the numeric return codes, show that a tree's key cache matches fresh derivations
// and serves several threads, and check the lifecycle: create, init before get_key, copy into a
// null handle, final, then destroy.
constexpr vq_crypt_tlstree_params kMagmaMasks{0xffffffc000000000ull, 0xfffffffffe000000ull,
                                              0xfffffffffffff000ull};
// Each mask zeroes the low bits a level ignores. The Kuznechik masks drop 32, 19 and 6 bits, so 64
// is the first sequence number that needs a new level-3 key, 524288 (2^19) a new level-2 key and
// 4294967296 (2^32) a new level-1 key. The Magma masks above drop 38, 25 and 12 bits.
constexpr vq_crypt_tlstree_params kKuzMasks{0xffffffff00000000ull, 0xfffffffffff80000ull,
                                            0xffffffffffffffc0ull};

// Derives count bytes starting at byte offset of the L-byte KDF_TREE output. The code is only
// expected to be 0, so a failure is recorded and the zero-filled buffer is still returned and
// compared.
Bytes kdfTree(vq_crypt_ctx* ctx, const Bytes& key, const Bytes& data, unsigned R, size_t L, size_t offset,
              size_t count) {
  Bytes out(count);
  int rc = vq_crypt_kdf_tree_gostr3411_2012_256(ctx, key.data(), key.size(), data.data(), data.size(), R, L,
                                                offset, count, out.data());
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(Kdf, PublishedValues) {
  Context ctx;
  int checked = 0;
  for (const Record& r : loadVectors("hmac_kdf.txt")) {
    // Only records with a data field are KDF records; the rest of the file is skipped and not
    // counted.
    if (!r.has("data")) continue;
    SCOPED_TRACE(r.title);
    const Bytes key = r.bytes("key"), data = r.bytes("data"), expected = r.bytes("output");
    // Records with L are KDF_TREE cases; the others go to the single-block KDF below.
    if (r.has("L")) {
      const size_t L = static_cast<size_t>(r.num("L"));
      EXPECT_EQ(hex(kdfTree(ctx.get(), key, data, static_cast<unsigned>(r.num("R")), L, 0, L)),
                hex(expected));
      // The offset runs check windows against the same output: bytes 32..63 against a separate
      // field, bytes 16..47 across the block boundary, and only the last byte (offset 63, so L is
      // 64 here).
      EXPECT_EQ(hex(kdfTree(ctx.get(), key, data, 1, L, 32, 32)), r.str("output_offset32_count32"));
      EXPECT_EQ(hex(kdfTree(ctx.get(), key, data, 1, L, 16, 32)),
                hex(Bytes(expected.begin() + 16, expected.begin() + 48)));
      EXPECT_EQ(hex(kdfTree(ctx.get(), key, data, 1, L, 63, 1)),
                hex(Bytes(expected.end() - 1, expected.end())));
    } else {
      vq_crypt_hmac* hmac = nullptr;
      // The 1 passed to hmac_create selects the HMAC used by the 32-byte KDF; the object is
      // destroyed before the comparison, so a mismatch cannot leak it.
      ASSERT_EQ(vq_crypt_hmac_create(ctx.get(), 1, &hmac), 0);
      Bytes out(32);
      EXPECT_EQ(vq_crypt_kdf_gostr3411_2012_256_internal(hmac, key.data(), key.size(), data.data(),
                                                         data.size(), out.data(), 32),
                0);
      vq_crypt_hmac_destroy(hmac);
      EXPECT_EQ(hex(out), hex(expected));
    }
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST(Kdf, TreeAgainstEngineHmacs) {
  // R = 2 and L = 100 bytes ([8L] = 0x03 0x20): every block is one engine HMAC.
  if (!GostOracle::available()) GTEST_SKIP() << "the GOST engine is not installed";
  Context ctx;
  const Bytes key = randomBytes(32), data = randomBytes(21);
  Bytes expected;
  // With 32-byte blocks, ceil(100 / 32) = 4 blocks are needed, and the counter i goes in as two
  // big-endian bytes because R is 2.
  for (uint8_t i = 1; i <= 4; ++i) {
    Bytes input{0x00, i};
    input.insert(input.end(), data.begin(), data.end());
    input.push_back(0x03);
    input.push_back(0x20);
    Bytes block = GostOracle::run(
        {"dgst", "-md_gost12_256", "-mac", "hmac", "-macopt", "hexkey:" + hex(key), "-binary"}, input);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  // Four blocks give 128 bytes; only the first 100 are the KDF output.
  expected.resize(100);
  EXPECT_EQ(hex(kdfTree(ctx.get(), key, data, 2, 100, 0, 100)), hex(expected));
  // Bytes 40..94 start inside the second block and end one byte before the third block ends, so an
  // offset that skips whole blocks and then trims both ends is checked.
  EXPECT_EQ(hex(kdfTree(ctx.get(), key, data, 2, 100, 40, 55)),
            hex(Bytes(expected.begin() + 40, expected.begin() + 95)));
}

TEST(Kdf, TreeCodes) {
  Context ctx;
  const Bytes key(32, 1), data(17, 2);
  uint8_t out[64];
  auto call = [&](const uint8_t* k, size_t kl, const uint8_t* d, size_t dl, unsigned R, size_t L, size_t off,
                  size_t count, uint8_t* o) {
    return vq_crypt_kdf_tree_gostr3411_2012_256(ctx.get(), k, kl, d, dl, R, L, off, count, o);
  };
  // R must be 1 to 4 here: 0 and 5 are refused with 3, the same code as the null key, data, output
  // and context below.
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 0, 64, 0, 64, out), 3);
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 5, 64, 0, 64, out), 3);
  EXPECT_EQ(call(nullptr, 32, data.data(), 17, 1, 64, 0, 64, out), 3);
  EXPECT_EQ(call(key.data(), 32, nullptr, 17, 1, 64, 0, 64, out), 3);
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 1, 64, 0, 64, nullptr), 3);
  EXPECT_EQ(vq_crypt_kdf_tree_gostr3411_2012_256(nullptr, key.data(), 32, data.data(), 17, 1, 64, 0, 64, out),
            3);
  // Empty key or empty data is refused with 7, the code this function uses for lengths and ranges.
  EXPECT_EQ(call(key.data(), 0, data.data(), 17, 1, 64, 0, 64, out), 7);
  EXPECT_EQ(call(key.data(), 32, data.data(), 0, 1, 64, 0, 64, out), 7);
  // 8160 bytes (255 blocks of 32) is the longest L accepted, and its last 32 bytes can still be
  // read at offset 8128.
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 1, 8161, 0, 1, out), 7);
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 1, 8160, 8128, 32, out), 0);
  // 33 + 32 = 65 runs past L = 64.
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 1, 64, 33, 32, out), 7);
  // SIZE_MAX + 2 wraps to 1 in size_t, which is not more than 64, so only a check that does not
  // add the two values can refuse it.
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 1, 64, SIZE_MAX, 2, out), 7) << "offset + count wraps";
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 1, 64, 2, SIZE_MAX, out), 7) << "offset + count wraps";
  out[0] = 0x77;
  // offset equal to L with count 0 is in range and succeeds; the sentinel byte shows that nothing
  // is written.
  EXPECT_EQ(call(key.data(), 32, data.data(), 17, 1, 64, 64, 0, out), 0);
  EXPECT_EQ(out[0], 0x77) << "count 0 writes nothing";
}

// Deleter for TreePtr that calls final and then destroy. This lets a handle that was already
// finalized by the test be released again at scope end.
struct TreeDeleter {
  void operator()(vq_crypt_tlstree* t) const {
    vq_crypt_tlstree_final(t);
    vq_crypt_tlstree_destroy(t);
  }
};
using TreePtr = std::unique_ptr<vq_crypt_tlstree, TreeDeleter>;

// Creates and initialises a tree. Failures are EXPECTs rather than ASSERTs, because this helper
// returns a value, so a failed init still hands back a tree whose later get_key calls will fail
// visibly.
TreePtr makeTree(vq_crypt_ctx* ctx, const Bytes& root, const vq_crypt_tlstree_params& masks) {
  vq_crypt_tlstree* t = nullptr;
  EXPECT_EQ(vq_crypt_tlstree_create(ctx, &t), 0);
  EXPECT_EQ(vq_crypt_tlstree_init(t, root.data(), root.size(), &masks), 0);
  return TreePtr(t);
}

// Returns the 32-byte key for sequence number seq.
Bytes treeKey(vq_crypt_tlstree* t, uint64_t seq) {
  Bytes out(32);
  EXPECT_EQ(vq_crypt_tlstree_get_key(t, seq, out.data(), out.size()), 0);
  return out;
}

// OMAC of data under key with zero-initialised mac parameters, computed by a fresh cipher object
// of the given id.
Bytes omacOf(vq_crypt_ctx* ctx, unsigned id, const Bytes& key, const Bytes& data) {
  CipherPtr c = makeCipher(ctx, id);
  vq_crypt_mac_params p{};
  return mac(c.get(), key, p, data);
}

TEST(TlsTree, PublishedKeysAndRecordProtection) {
  Context ctx;
  // One long-lived tree per root key sees the sequence numbers in file order (its cache at
  // work); a fresh tree per record checks each value on its own.
  std::map<std::string, TreePtr> trees;
  int checked = 0;
  for (const Record& r : loadVectors("tlstree.txt")) {
    SCOPED_TRACE(r.title);
    // Any cipher name other than "magma" takes the Kuznechik masks and cipher id.
    const bool magma = r.str("cipher") == "magma";
    const vq_crypt_tlstree_params& masks = magma ? kMagmaMasks : kKuzMasks;
    const uint64_t seq = std::stoull(r.str("seqnum"));
    if (r.has("derived_key")) {
      // Trees are keyed by cipher name plus root key in hex, because the same root under the other
      // cipher's masks gives different keys.
      const std::string id = r.str("cipher") + r.str("root_key");
      if (!trees.count(id)) trees[id] = makeTree(ctx.get(), r.bytes("root_key"), masks);
      EXPECT_EQ(hex(treeKey(trees[id].get(), seq)), r.str("derived_key"));
      EXPECT_EQ(hex(treeKey(makeTree(ctx.get(), r.bytes("root_key"), masks).get(), seq)),
                r.str("derived_key"));
    } else {
      // Record-protection cases: the MAC and encryption keys come from separate roots at the same
      // sequence number, then the record is built as OMAC over mac_input and CTR encryption of
      // plaintext followed by the tag.
      const Bytes kMac = treeKey(makeTree(ctx.get(), r.bytes("mac_root_key"), masks).get(), seq);
      const Bytes kEnc = treeKey(makeTree(ctx.get(), r.bytes("enc_root_key"), masks).get(), seq);
      EXPECT_EQ(hex(kMac), r.str("k_mac"));
      EXPECT_EQ(hex(kEnc), r.str("k_enc"));
      const unsigned id = magma ? VQ_CRYPT_CIPHER_MAGMA : VQ_CRYPT_CIPHER_KUZNECHIK;
      const Bytes tag = omacOf(ctx.get(), id, kMac, r.bytes("mac_input"));
      EXPECT_EQ(hex(tag), r.str("mac"));
      Bytes record = r.bytes("plaintext");
      record.insert(record.end(), tag.begin(), tag.end());
      const Bytes iv = r.bytes("iv");
      CipherPtr c = makeCipher(ctx.get(), id);
      EXPECT_EQ(hex(crypt(c.get(), true, kEnc, params(VQ_CRYPT_MODE_CTR, iv), record)),
                r.str("record_ciphertext"));
    }
    ++checked;
  }
  // 32 records are expected, so a shortened or misparsed vector file fails here instead of passing
  // with fewer checks.
  EXPECT_EQ(checked, 32);
}

TEST(TlsTree, CachedKeysMatchFreshDerivations) {
  Context ctx;
  const Bytes root = randomBytes(32);
  TreePtr cached = makeTree(ctx.get(), root, kKuzMasks);
  // Steps that change only level 3, levels 2 and 3, or all three; and repeats.
  const uint64_t seqs[] = {0, 1, 63, 64, 65, 524287, 524288, 524289, 524289, 4294967295ull, 4294967296ull,
                           5, 64};
  // Every value from the shared tree is compared with a tree made just for that sequence number,
  // so a stale cache entry shows up as a mismatch.
  for (uint64_t s : seqs) {
    SCOPED_TRACE(s);
    EXPECT_EQ(hex(treeKey(cached.get(), s)), hex(treeKey(makeTree(ctx.get(), root, kKuzMasks).get(), s)));
  }
  // Sequence numbers that differ only outside C3 are served from the cache: with the HMAC
  // object taken away, a recomputation would fail.
  const Bytes k = treeKey(cached.get(), 128);
  // The test reaches into the tree's hmac field. 128 and 191 both mask to 128 under C3
  // (0x...ffc0), so 191 must come from the cache, while 192 starts a new level-3 block and needs
  // the missing HMAC.
  vq_crypt_hmac* hmac = cached->hmac;
  cached->hmac = nullptr;
  EXPECT_EQ(hex(treeKey(cached.get(), 128 + 63)), hex(k));
  Bytes out(32);
  EXPECT_NE(vq_crypt_tlstree_get_key(cached.get(), 192, out.data(), 32), 0);
  // The HMAC is put back before the checks that follow, and before TreeDeleter runs.
  cached->hmac = hmac;
  EXPECT_EQ(hex(treeKey(cached.get(), 192)), hex(treeKey(makeTree(ctx.get(), root, kKuzMasks).get(), 192)))
      << "a failed derivation leaves no stale cache behind";
}

TEST(TlsTree, SharedTreeServesConcurrentCallers) {
  Context ctx;
  const Bytes root = randomBytes(32);
  const uint64_t seqs[] = {0, 63, 64, 524288, 524351, 4294967296ull, 4294967296ull + 64};
  std::map<uint64_t, std::string> expected;
  // Reference keys come from one fresh tree per sequence number before any thread starts; the map
  // is only read afterwards.
  for (uint64_t s : seqs) expected[s] = hex(treeKey(makeTree(ctx.get(), root, kKuzMasks).get(), s));
  TreePtr shared = makeTree(ctx.get(), root, kKuzMasks);
  std::vector<std::thread> threads;
  // Each thread counts its failures in its own slot, so the counters need no locking.
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      Bytes out(32);
      for (int i = 0; i < 300; ++i) {
        // Because 5 and the 7 sequence numbers share no factor, each thread visits every sequence
        // number, in a phase shifted by t. This moves the shared cache across all three levels
        // while other threads read it.
        const uint64_t s = seqs[(i * 5 + t) % (sizeof seqs / sizeof seqs[0])];
        if (vq_crypt_tlstree_get_key(shared.get(), s, out.data(), 32) != 0 || hex(out) != expected.at(s))
          ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(TlsTree, CodesAndLifecycle) {
  Context ctx;
  const Bytes root(32, 9);
  vq_crypt_tlstree* t = nullptr;
  EXPECT_EQ(vq_crypt_tlstree_create(nullptr, &t), 3);
  EXPECT_EQ(vq_crypt_tlstree_create(ctx.get(), nullptr), 3);
  ASSERT_EQ(vq_crypt_tlstree_create(ctx.get(), &t), 0);
  TreePtr held(t);
  Bytes out(32);
  // get_key before a successful init returns 1, unlike the argument errors, which return 3.
  EXPECT_EQ(vq_crypt_tlstree_get_key(t, 0, out.data(), 32), 1) << "no root key yet";
  EXPECT_EQ(vq_crypt_tlstree_init(t, root.data(), 31, &kMagmaMasks), 7);
  EXPECT_EQ(vq_crypt_tlstree_init(t, nullptr, 32, &kMagmaMasks), 3);
  EXPECT_EQ(vq_crypt_tlstree_init(t, root.data(), 32, nullptr), 3);
  EXPECT_EQ(vq_crypt_tlstree_init(nullptr, root.data(), 32, &kMagmaMasks), 3);
  // Refused mask sets: all ones, a mask with zero high bits, C1 and C2 swapped so the first level
  // is finer than the second, a zero C1, and a C3 with its lowest bit set.
  const vq_crypt_tlstree_params bad[] = {
      {~0ull, ~0ull, ~0ull},
      {0x00FF000000000000ull, 0xfffffffffe000000ull, 0xfffffffffffff000ull},
      {0xfffffffffe000000ull, 0xffffffc000000000ull, 0xfffffffffffff000ull},
      {0, 0xfffffffffe000000ull, 0xfffffffffffff000ull},
      {0xffffffc000000000ull, 0xfffffffffe000000ull, 0xfffffffffffff001ull},
  };
  for (const auto& masks : bad) EXPECT_EQ(vq_crypt_tlstree_init(t, root.data(), 32, &masks), 3);
  EXPECT_EQ(vq_crypt_tlstree_get_key(t, 0, out.data(), 32), 1) << "a refused init sets nothing";
  ASSERT_EQ(vq_crypt_tlstree_init(t, root.data(), 32, &kMagmaMasks), 0);
  EXPECT_EQ(vq_crypt_tlstree_get_key(t, 0, out.data(), 31), 7);
  EXPECT_EQ(vq_crypt_tlstree_get_key(t, 0, nullptr, 32), 3);
  EXPECT_EQ(vq_crypt_tlstree_get_key(nullptr, 0, out.data(), 32), 3);
  const Bytes k5000 = treeKey(t, 5000);

  // copy must point to a null handle. Passing an occupied one (here t itself) returns 3, so an
  // existing tree is never overwritten.
  vq_crypt_tlstree* copy = t;
  EXPECT_EQ(vq_crypt_tlstree_copy(t, &copy), 3);
  copy = nullptr;
  ASSERT_EQ(vq_crypt_tlstree_copy(t, &copy), 0);
  TreePtr copyHeld(copy);
  EXPECT_EQ(hex(treeKey(copy, 5000)), hex(k5000));
  // 1 << 30 lies under a different level-2 prefix from 5000, so the copy has to derive keys on its
  // own, not only replay a cached one.
  EXPECT_EQ(hex(treeKey(copy, 1u << 30)), hex(treeKey(t, 1u << 30)));

  // After final the handle still exists, and held still calls final and then destroy on it at
  // scope end.
  EXPECT_EQ(vq_crypt_tlstree_final(t), 0);
  EXPECT_EQ(vq_crypt_tlstree_get_key(t, 0, out.data(), 32), 1) << "no root key after final";
  EXPECT_EQ(vq_crypt_tlstree_final(nullptr), 3);
  EXPECT_EQ(hex(treeKey(copy, 5000)), hex(k5000)) << "the copy is independent";
}

TEST(TlsTree, DestroyWipesTheKeys) {
  // An audited context from the test support lets the test count releases with dirtyReleases while
  // auditReleases is on.
  vq_crypt_ctx* ctx = makeAuditedContext();
  vq_crypt_tlstree* t = nullptr;
  ASSERT_EQ(vq_crypt_tlstree_create(ctx, &t), 0);
  const Bytes root(32, 0x42);
  ASSERT_EQ(vq_crypt_tlstree_init(t, root.data(), 32, &kMagmaMasks), 0);
  Bytes out(32);
  // Deriving a key first fills the cache, so destroy has derived keys to release and not just the
  // root.
  ASSERT_EQ(vq_crypt_tlstree_get_key(t, 77, out.data(), 32), 0);
  const int before = dirtyReleases();
  auditReleases(true);
  vq_crypt_tlstree_destroy(t);  // without final first
  auditReleases(false);
  // Destroy on its own, without final, must add nothing to dirtyReleases while auditing is on.
  EXPECT_EQ(dirtyReleases(), before);
  vq_crypt_destroy(ctx);
}

}  // namespace
