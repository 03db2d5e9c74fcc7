// The engine's GOST hash digests and MAC digests through EVP, against the Debian GOST
// engine (child openssl dgst), with their controls and copies.

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "evp_engine.h"
#include "oracle.h"
#include "pmeth.h"
#include "vectors.h"

namespace {

using namespace vqtest;

// gtest runs the environment's setup once before the first test of the binary, so every test below
// can look the engine's digests up by name.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new EvpEngineEnvironment);

// Control code these tests pass to EVP_MD_CTX_ctrl to key a MAC context: either 32 raw key bytes
// with size 32, or size 0 with a pointer to a zq_eng_gost_mac_key record.
constexpr int kMacKeyCtrl = 0x1000;

// Lengths on each side of the 8, 16, 32 and 64-byte boundaries, plus empty and multi-kilobyte
// inputs, so every digest and MAC crosses its block edges.
const std::vector<size_t> kLengths = {0,  1,  7,  8,  9,  15,   16,   17,   31,
                                      32, 33, 63, 64, 65, 1023, 1024, 1025, 2100};

// One `openssl dgst` child over many inputs: the digest of each, in order.
std::vector<Bytes> oracleDigests(const std::vector<std::string>& options, const std::vector<Bytes>& inputs,
                                 const std::string& paramset = "") {
  // Each input goes to its own file m0, m1, … and all the names go to a single child, so the
  // output lines come back in input order.
  TempDir dir;
  std::vector<std::string> args = {"dgst"};
  args.insert(args.end(), options.begin(), options.end());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = "m" + std::to_string(i);
    dir.write(name, inputs[i]);
    args.push_back(dir.file(name));
  }
  const Bytes out = GostOracle::run(args, {}, paramset);
  // Only lines that contain "= " count; the hex after the last "= " is the digest, and any other
  // output line is skipped.
  std::vector<Bytes> digests;
  std::istringstream lines(std::string(out.begin(), out.end()));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.rfind("= ");
    if (eq != std::string::npos) digests.push_back(unhex(line.substr(eq + 2)));
  }
  // EXPECT does not stop the caller, so callers still assert the count before indexing the result.
  EXPECT_EQ(digests.size(), inputs.size()) << std::string(out.begin(), out.end());
  return digests;
}

// A missing digest is recorded as a failure but the context is still returned, so later calls on
// it fail rather than crash the test.
MdCtx mdCtx(const char* name) {
  MdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = EVP_get_digestbyname(name);
  EXPECT_NE(md, nullptr) << name;
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1) << name;
  return ctx;
}

// Pieces are used in a cycle, each clipped to what is left: 70 bytes with {1, 63, 5} go in as 1,
// 63, 5, 1. No pieces means one update of the whole input, and an empty input gets no update at
// all. The final value goes into a 64-byte buffer, the largest digest here, and is cut to out_len.
Bytes feed(EVP_MD_CTX* ctx, const Bytes& in, const std::vector<size_t>& pieces, size_t out_len) {
  for (size_t done = 0, k = 0; done < in.size();) {
    const size_t n = pieces.empty() ? in.size() : std::min(pieces[k++ % pieces.size()], in.size() - done);
    EXPECT_EQ(EVP_DigestUpdate(ctx, in.data() + done, n), 1);
    done += n;
  }
  Bytes out(64);
  unsigned len = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
  out.resize(out_len);
  return out;
}

// The output length is the digest's own size, so a whole hash is compared.
Bytes hashOf(const char* name, const Bytes& in, const std::vector<size_t>& pieces = {}) {
  MdCtx ctx = mdCtx(name);
  return feed(ctx.get(), in, pieces, static_cast<size_t>(EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx.get()))));
}

// Exactly 32 bytes are read from key, so key must hold at least that many.
MdCtx macCtx(const char* name, const Bytes& key) {
  MdCtx ctx = mdCtx(name);
  EXPECT_EQ(EVP_MD_CTX_ctrl(ctx.get(), kMacKeyCtrl, 32, const_cast<uint8_t*>(key.data())), 1);
  return ctx;
}

Bytes macOf(const char* name, const Bytes& key, const Bytes& in, const std::vector<size_t>& pieces = {}) {
  MdCtx ctx = macCtx(name, key);
  return feed(ctx.get(), in, pieces, static_cast<size_t>(EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx.get()))));
}

// Asked with a null digest, the engine's callback returns the count and fills nids; both the count
// and the order of the NIDs are checked.
TEST(DigestRegistration, SevenDigestsUnderTheirNames) {
  ENGINE* e = vq_eng_get0_engine();
  const int* nids = nullptr;
  ASSERT_EQ(ENGINE_get_digests(e)(e, nullptr, &nids, 0), 7);
  const std::vector<int> expected = {809, 982, 983, 815, 976, 1017, 1192};
  EXPECT_EQ(std::vector<int>(nids, nids + 7), expected);
  // Each pair is the digest size followed by the block size.
  const std::map<std::string, std::pair<int, int>> sizes = {
      {"md_gost94", {32, 32}}, {"md_gost12_256", {32, 64}}, {"md_gost12_512", {64, 64}},
      {"gost-mac", {4, 8}},    {"gost-mac-12", {4, 8}},     {"kuznyechik-mac", {16, 16}},
      {"magma-mac", {8, 8}}};
  for (const auto& [name, size] : sizes) {
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    ASSERT_NE(md, nullptr) << name;
    EXPECT_EQ(EVP_MD_get_size(md), size.first) << name;
    EXPECT_EQ(EVP_MD_get_block_size(md), size.second) << name;
  }
}

// Each length is hashed both in one update and in pieces of 1, 63 and 5, and both must match the
// child's value.
TEST(HashDigest, EqualsTheDebianEngineWithSplitUpdates) {
  if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
  std::vector<Bytes> inputs;
  for (size_t n : kLengths) inputs.push_back(randomBytes(n));
  for (const char* name : {"md_gost94", "md_gost12_256", "md_gost12_512"}) {
    const std::vector<Bytes> theirs = oracleDigests({std::string("-") + name}, inputs);
    ASSERT_EQ(theirs.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      // The Debian engine hashes a zero block for the empty GOST R 34.11-94 message; the
      // published value is checked below.
      if (inputs[i].empty() && std::string(name) == "md_gost94") continue;
      EXPECT_EQ(hex(hashOf(name, inputs[i])), hex(theirs[i])) << name << " " << inputs[i].size();
      EXPECT_EQ(hex(hashOf(name, inputs[i], {1, 63, 5})), hex(theirs[i])) << name << " " << inputs[i].size();
    }
  }
}

TEST(HashDigest, Gost94FollowsThePublishedValues) {
  int checked = 0;
  // Only records of the CryptoPro parameter set that carry a message are used, fed in 3-byte
  // pieces; the final count guards against a file that yields no records.
  for (const Record& r : loadVectors("gosthash94.txt")) {
    if (r.str("paramset") != "id-GostR3411-94-CryptoProParamSet" || !r.has("message")) continue;
    EXPECT_EQ(hex(hashOf("md_gost94", r.bytes("message"), {3})), r.str("hash")) << r.title;
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

// The copy is taken after 100 bytes; the source finishes and is freed before the copy finishes, so
// the copy must not depend on anything the source owns.
TEST(HashDigest, CopiesFinishAlikeAndMicalgNamesTheDigest) {
  for (const char* name : {"md_gost94", "md_gost12_256", "md_gost12_512"}) {
    const Bytes data = randomBytes(200);
    MdCtx ctx = mdCtx(name);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), 100), 1);
    MdCtx copy(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
    const size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(ctx.get()));
    const Bytes rest(data.begin() + 100, data.end());
    const Bytes a = feed(ctx.get(), rest, {}, size);
    ctx.reset();
    EXPECT_EQ(hex(feed(copy.get(), rest, {}, size)), hex(a));
    EXPECT_EQ(hex(a), hex(hashOf(name, data)));
  }
  for (const auto& [name, micalg] : std::map<std::string, std::string>{
           {"md_gost12_256", "gostr3411-2012-256"}, {"md_gost12_512", "gostr3411-2012-512"}}) {
    MdCtx ctx = mdCtx(name.c_str());
    // The MICALG control allocates the name, which the caller frees with OPENSSL_free.
    char* text = nullptr;
    ASSERT_EQ(EVP_MD_meth_get_ctrl(EVP_MD_CTX_get0_md(ctx.get()))(ctx.get(), EVP_MD_CTRL_MICALG, 0, &text),
              1);
    EXPECT_STREQ(text, micalg.c_str());
    OPENSSL_free(text);
    // An unknown control on a hash returns -1 and queues ZQENG_R_UNKNOWN_CTRL_COMMAND.
    EXPECT_EQ(EVP_MD_meth_get_ctrl(EVP_MD_CTX_get0_md(ctx.get()))(ctx.get(), 99, 0, nullptr), -1);
    EXPECT_TRUE(drainFor(ZQENG_R_UNKNOWN_CTRL_COMMAND));
  }
  // GOST R 34.11-94 has no control method at all.
  EXPECT_EQ(EVP_MD_meth_get_ctrl(EVP_get_digestbyname("md_gost94")), nullptr);
}

TEST(HashDigest, TokenSessionsAttachOnlyToTheEngineHashes) {
  // A context of another digest, or of an engine MAC, holds no digester.
  for (const char* name : {"sha256", "kuznyechik-mac"}) {
    MdCtx ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbyname(name), nullptr), 1) << name;
    EXPECT_EQ(vq_eng_md_add1_p11_session(ctx.get(), nullptr), 0) << name;
    EXPECT_TRUE(drainFor(ZQENG_R_WRONG_CONTEXT)) << name;
  }
  // A context with no digest set is refused with the same reason.
  MdCtx empty(EVP_MD_CTX_new());
  EXPECT_EQ(vq_eng_md_add1_p11_session(empty.get(), nullptr), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_WRONG_CONTEXT));
}

struct MacCase {
  const char* name;
  // Empty means the child's default parameter set.
  const char* paramset;  // of the Debian engine
};
const MacCase kMacs[] = {{"gost-mac", "id-Gost28147-89-CryptoPro-A-ParamSet"},
                         {"gost-mac-12", ""},
                         {"magma-mac", ""},
                         {"kuznyechik-mac", ""}};

TEST(MacDigest, EqualsTheDebianEngineWithSplitUpdates) {
  if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
  std::vector<Bytes> inputs;
  // Empty inputs are left out here, unlike the hash test.
  for (size_t n : kLengths)
    if (n) inputs.push_back(randomBytes(n));
  for (const MacCase& m : kMacs) {
    const Bytes key = randomBytes(32);
    const std::vector<Bytes> theirs =
        oracleDigests({"-mac", m.name, "-macopt", "hexkey:" + hex(key)}, inputs, m.paramset);
    ASSERT_EQ(theirs.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(hex(macOf(m.name, key, inputs[i], {3, 8, 1})), hex(theirs[i]))
          << m.name << " " << inputs[i].size();
    }
  }
}

TEST(MacDigest, KeyRecordChoosesTheParameterSet) {
  const Bytes key = randomBytes(32), data = randomBytes(100);
  // Zero-initialised, so the record's fields other than key and paramset_nid stay zero.
  zq_eng_gost_mac_key record{};
  memcpy(record.key, key.data(), 32);
  // NID 0 takes the digest's own; 976 on a gost-mac context gives the Z S-box.
  for (const auto& [paramset, same_as] :
       std::vector<std::pair<int, const char*>>{{0, "gost-mac"}, {976, "gost-mac-12"}}) {
    record.paramset_nid = paramset;
    MdCtx ctx = mdCtx("gost-mac");
    // Size 0 makes the control read the pointer as a record instead of raw key bytes; after it the
    // context carries EVP_MD_CTX_FLAG_NO_INIT.
    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx.get(), kMacKeyCtrl, 0, &record), 1);
    EXPECT_TRUE(EVP_MD_CTX_test_flags(ctx.get(), EVP_MD_CTX_FLAG_NO_INIT));
    EXPECT_EQ(hex(feed(ctx.get(), data, {}, 4)), hex(macOf(same_as, key, data))) << paramset;
  }
  // The record's NID overrides the context's own algorithm: a magma-mac context given this NID
  // must give the kuznyechik-mac tag, compared over 16 bytes.
  record.paramset_nid = 1017;
  MdCtx omac = mdCtx("magma-mac");
  ASSERT_EQ(EVP_MD_CTX_ctrl(omac.get(), kMacKeyCtrl, 0, &record), 1);
  EXPECT_EQ(hex(feed(omac.get(), data, {}, 16)), hex(macOf("kuznyechik-mac", key, data)));
}

// libssl makes contexts with EVP_MD_CTX_FLAG_NO_INIT for its handshake hash and record
// MACs and may free them unused; a queued error would fail its next call.
TEST(DigestCleanup, ContextsWithoutDataLeaveTheErrorQueueEmpty) {
  // Cleared first so errors left by earlier tests are not counted.
  ERR_clear_error();
  for (const char* name : {"md_gost94", "md_gost12_256", "md_gost12_512", "gost-mac", "gost-mac-12",
                           "magma-mac", "kuznyechik-mac"}) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    ASSERT_NE(md, nullptr) << name;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
    ASSERT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1) << name;
    // With EVP_MD_CTX_FLAG_NO_INIT set, init allocates no digest data; the context is then reset,
    // initialised again and freed, all without any data going in.
    EXPECT_EQ(EVP_MD_CTX_get0_md_data(ctx), nullptr) << name;
    EXPECT_EQ(EVP_MD_CTX_reset(ctx), 1) << name;
    ASSERT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1) << name;
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(ERR_peek_error(), 0u) << name << ": " << errorText(ERR_peek_error());
  }
}

TEST(MacDigest, RefusalsLeaveNoKeyAndQueueTheirReasons) {
  const Bytes key = randomBytes(32);
  MdCtx ctx = mdCtx("kuznyechik-mac");
  const unsigned char byte = 0;
  // Data before a key is refused with ZQENG_R_MAC_KEY_NOT_SET, and a 16-byte key with
  // ZQENG_R_INVALID_MAC_KEY_SIZE.
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), &byte, 1), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_MAC_KEY_NOT_SET));
  EXPECT_EQ(EVP_MD_CTX_ctrl(ctx.get(), kMacKeyCtrl, 16, const_cast<uint8_t*>(key.data())), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_INVALID_MAC_KEY_SIZE));

  MdCtx gost = macCtx("gost-mac", key);
  unsigned char seq[8] = {};
  // gost-mac refuses both TLSTREE and XOF_LEN with ZQENG_R_FUNCTION_NOT_PERMITTED.
  EXPECT_EQ(EVP_MD_CTX_ctrl(gost.get(), EVP_MD_CTRL_TLSTREE, 0, seq), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_FUNCTION_NOT_PERMITTED));
  EXPECT_EQ(EVP_MD_CTX_ctrl(gost.get(), EVP_MD_CTRL_XOF_LEN, 2, nullptr), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_FUNCTION_NOT_PERMITTED));
  EXPECT_EQ(EVP_MD_CTX_ctrl(gost.get(), 77, 0, nullptr), 0);
  EXPECT_TRUE(drainFor(ZQENG_R_UNKNOWN_CTRL_COMMAND));
}

TEST(MacDigest, OmacLengthIsChosenWithinTheBlock) {
  const Bytes key = randomBytes(32), data = randomBytes(70);
  for (const auto& [name, block] : std::map<std::string, int>{{"kuznyechik-mac", 16}, {"magma-mac", 8}}) {
    const Bytes full = macOf(name.c_str(), key, data);
    MdCtx ctx = macCtx(name.c_str(), key);
    // A null pointer sets the length from the size argument; a size of 0 with a pointer reads it
    // back.
    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx.get(), EVP_MD_CTRL_XOF_LEN, 5, nullptr), 1);
    int len = 0;
    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx.get(), EVP_MD_CTRL_XOF_LEN, 0, &len), 1);
    EXPECT_EQ(len, 5);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), 1);
    Bytes out(64, 0xAA);
    // The shortened tag is the first 5 bytes of the full MAC, and out[5] keeping its 0xAA fill
    // shows that nothing past the requested length was written.
    ASSERT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), 5), 1);
    EXPECT_EQ(hex(prefix(out, 5)), hex(prefix(full, 5)));
    EXPECT_EQ(out[5], 0xAA);
    // Longer than the block would overrun the buffer OpenSSL sized by the digest size.
    for (int bad : {block + 1, 64, -1}) {
      // Each refused length, one past the block, 64 or negative, queues
      // ERR_R_PASSED_INVALID_ARGUMENT.
      EXPECT_EQ(EVP_MD_CTX_ctrl(ctx.get(), EVP_MD_CTRL_XOF_LEN, bad, nullptr), 0) << bad;
      EXPECT_TRUE(drainFor(ERR_R_PASSED_INVALID_ARGUMENT));
    }
  }
}

TEST(MacDigest, TlsTreeRekeysPerRecord) {
  // The MAC after the control equals the MAC under the published record key.
  int checked = 0;
  for (const Record& r : loadVectors("tlstree.txt")) {
    if (!r.has("root_key") || !r.has("seqnum") || !r.has("derived_key") || !r.has("cipher")) continue;
    const char* name = r.str("cipher") == "magma" ? "magma-mac" : "kuznyechik-mac";
    const Bytes data = randomBytes(33);
    MdCtx ctx = macCtx(name, r.bytes("root_key"));
    // The sequence number goes in as 8 big-endian bytes: 258 gives be[7] = 0x02, be[6] = 0x01 and
    // zeros before them.
    uint64_t seq = std::stoull(r.str("seqnum"));
    unsigned char be[8];
    for (int i = 7; i >= 0; --i, seq >>= 8) be[i] = static_cast<unsigned char>(seq);
    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx.get(), EVP_MD_CTRL_TLSTREE, 0, be), 1);
    const size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(ctx.get()));
    EXPECT_EQ(hex(feed(ctx.get(), data, {}, size)), hex(macOf(name, r.bytes("derived_key"), data)))
        << r.title;
    ++checked;
  }
  // Guards against a vector file that yields too few usable records.
  EXPECT_GT(checked, 10);
}

TEST(MacDigest, CopiesRunOnTheirOwn) {
  const Bytes key = randomBytes(32), data = randomBytes(300);
  for (const MacCase& m : kMacs) {
    const Bytes whole = macOf(m.name, key, data);
    // After 150 bytes the source and the copy each finish the same remaining 150 bytes; the source
    // is freed before the copy finishes, and both must equal the MAC of the whole data.
    MdCtx ctx = macCtx(m.name, key);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), 150), 1);
    MdCtx copy(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
    const size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(ctx.get()));
    const Bytes rest(data.begin() + 150, data.end());
    EXPECT_EQ(hex(feed(ctx.get(), rest, {}, size)), hex(whole)) << m.name;
    ctx.reset();
    EXPECT_EQ(hex(feed(copy.get(), rest, {}, size)), hex(whole)) << m.name;
  }
}

}  // namespace
