// Hash functions, the hash object and HMAC: published vectors, independent
// implementations in child processes, and the object contract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"
#include "hash_internal.h"
#include "vectors.h"
#include "vq_crypt/hash.h"

using namespace vqtest;

namespace {

// A context with allocation callbacks that track every block: whether it was wiped
// before release, what is still live, and an optional failure of the n-th request.
struct Tracker {
  std::map<void*, size_t> live;
  int dirtyFrees = 0;
  int frees = 0;
  int failAt = -1;  // 0-based index of the malloc call that fails
  int calls = 0;
};
// The callbacks reach the current fixture's tracker through this pointer. SetUp sets it and
// TearDown clears it, so allocations outside a HashTest fixture would dereference null.
Tracker* gTracker = nullptr;

// The request whose index equals failAt gets nullptr, and calls still advances. Setting failAt to
// calls + k therefore fails the k-th request from now, for example k = 1 fails the second one.
void* trackMalloc(size_t n) {
  if (gTracker->failAt == gTracker->calls++) return nullptr;
  void* p = std::malloc(n);
  // New blocks are filled with a nonzero pattern, so a block the library never overwrites with
  // zeros counts as dirty when it is freed.
  std::memset(p, 0xA5, n);
  gTracker->live[p] = n;
  return p;
}

// A block is clean only if every byte is zero at release. Freeing a pointer this tracker did not
// hand out fails the assertion.
void trackFree(void* p) {
  auto it = gTracker->live.find(p);
  ASSERT_NE(it, gTracker->live.end());
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < it->second; ++i)
    if (b[i] != 0) {
      ++gTracker->dirtyFrees;
      break;
    }
  ++gTracker->frees;
  gTracker->live.erase(it);
  std::free(p);
}

class HashTest : public ::testing::Test {
 protected:
  // Zeroing ctx first leaves every field other than the two callbacks zero.
  void SetUp() override {
    gTracker = &tracker;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.malloc = trackMalloc;
    ctx.free = trackFree;
  }
  void TearDown() override {
    // Every block handed out during the test must have been freed through trackFree by now.
    EXPECT_TRUE(tracker.live.empty()) << tracker.live.size() << " blocks leaked";
    gTracker = nullptr;
  }

  // The 64-byte buffer fits the largest digest. final writes the real size into len, and the
  // buffer is shrunk to it.
  Bytes digest(int type, const Bytes& msg) {
    vq_crypt_hash* h = nullptr;
    EXPECT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_OK);
    EXPECT_EQ(vq_crypt_hash_init(h), VQ_CRYPT_OK);
    vq_crypt_hash_update(h, msg.data(), msg.size());
    Bytes out(64);
    size_t len = out.size();
    EXPECT_EQ(vq_crypt_hash_final(h, out.data(), &len), VQ_CRYPT_OK);
    out.resize(len);
    vq_crypt_hash_destroy(h);
    return out;
  }

  Bytes hmac(int type, const Bytes& key, const Bytes& msg) {
    vq_crypt_hmac* m = nullptr;
    EXPECT_EQ(vq_crypt_hmac_create(&ctx, type, &m), VQ_CRYPT_OK);
    EXPECT_EQ(vq_crypt_hmac_init(m, key.data(), key.size()), VQ_CRYPT_OK);
    vq_crypt_hmac_update(m, msg.data(), msg.size());
    Bytes out(64);
    size_t len = out.size();
    EXPECT_EQ(vq_crypt_hmac_final(m, out.data(), &len), VQ_CRYPT_OK);
    out.resize(len);
    vq_crypt_hmac_destroy(m);
    return out;
  }

  Tracker tracker;
  vq_crypt_ctx ctx;
};

// Type 2 is the only 64-byte output here, and all other types get 32 bytes. The return status is
// not checked, so an unknown type leaves the buffer as allocated.
Bytes single(int type, const Bytes& msg) {
  Bytes out(type == 2 ? 64 : 32);
  vq_crypt_hash_single(type, msg.data(), msg.size(), out.data());
  return out;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

const int kTypes[] = {0, 1, 2, 3};

// Runs `body` once per Streebog implementation path this processor has.
template <typename F>
void forEachPath(F body) {
  // This forces the portable path, then clears the force before the vector run. Each caller
  // therefore leaves the flag off.
  vq_crypt::streebog_force_portable(true);
  body("portable");
  vq_crypt::streebog_force_portable(false);
  if (vq_crypt::streebog_vector_available()) body("vector");
}

// Lengths around the 32- and 64-byte block boundaries and a few longer ones.
const size_t kLengths[] = {1, 2, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 1000, 4099};

}  // namespace

TEST_F(HashTest, PublishedVectors) {
  int checked = 0;
  forEachPath([&](const char* path) {
    // These records are checked once per path, so each one adds to checked once or twice.
    for (const Record& r : loadVectors("streebog.txt")) {
      if (!r.has("hash")) continue;
      // Only hash_bits 512 selects type 2, and every other Streebog record is hashed as type 1.
      const int type = r.num("hash_bits") == 512 ? 2 : 1;
      const Bytes msg = r.bytes("message");
      EXPECT_EQ(hex(digest(type, msg)), r.str("hash")) << r.title << " (" << path << ")";
      EXPECT_EQ(hex(single(type, msg)), r.str("hash")) << r.title << " (" << path << ")";
      if (r.has("hash_printed_rfc")) {
        // The RFC-printed form is the same digest with its bytes in reverse order.
        EXPECT_EQ(hex(reversed(r.bytes("hash_printed_rfc"))), r.str("hash"));
      }
      ++checked;
    }
  });
  for (const Record& r : loadVectors("gosthash94.txt")) {
    if (!r.has("hash")) continue;
    // Parameter sets whose name contains "Test" map to type 3, and all others map to type 0.
    const int type = r.str("paramset").find("Test") != std::string::npos ? 3 : 0;
    const Bytes msg = r.bytes("message");
    EXPECT_EQ(hex(digest(type, msg)), r.str("hash")) << r.title;
    EXPECT_EQ(hex(single(type, msg)), r.str("hash")) << r.title;
    ++checked;
  }
  // A floor on the count catches a vectors file that loaded empty or whose records all lacked
  // "hash".
  EXPECT_GE(checked, 50);
}

TEST_F(HashTest, PublishedHmacVectors) {
  // Names in the file are mapped to object types. at() throws on a name missing from this table,
  // which fails the test.
  const std::map<std::string, int> types = {{"streebog256", 1}, {"streebog512", 2}, {"gostr3411_94_cryptopro", 0}};
  int checked = 0;
  for (const Record& r : loadVectors("hmac_kdf.txt")) {
    if (!r.has("hmac")) continue;
    EXPECT_EQ(hex(hmac(types.at(r.str("hash")), r.bytes("key"), r.bytes("message"))), r.str("hmac")) << r.title;
    ++checked;
  }
  // Exactly three HMAC records are expected, so an added or dropped record shows up here.
  EXPECT_EQ(checked, 3);
}

// Feeding the message in pieces of any sizes gives the digest of one update.
TEST_F(HashTest, EverySplitGivesTheSameDigest) {
  std::mt19937 rng(7);
  const Bytes msg = randomBytes(rng, 777);
  // Piece sizes cycle through the pattern, for example {7, 13, 200, 1} feeds 7, 13, 200, 1, 7, 13
  // and so on. {0, 5} interleaves zero-length updates, and the loop still ends because every
  // second piece advances by 5.
  const std::vector<std::vector<size_t>> patterns = {{1}, {31}, {32}, {33}, {63}, {64}, {65}, {7, 13, 200, 1}, {0, 5}};
  for (int type : kTypes) {
    const Bytes whole = single(type, msg);
    for (const auto& pattern : patterns) {
      vq_crypt_hash* h = nullptr;
      ASSERT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_OK);
      ASSERT_EQ(vq_crypt_hash_init(h), VQ_CRYPT_OK);
      size_t pos = 0, i = 0;
      while (pos < msg.size()) {
        // The last piece is clipped to what remains, so pieces never read past the 777 bytes.
        const size_t n = std::min(pattern[i++ % pattern.size()], msg.size() - pos);
        vq_crypt_hash_update(h, msg.data() + pos, n);
        pos += n;
      }
      Bytes out(64);
      size_t len = out.size();
      ASSERT_EQ(vq_crypt_hash_final(h, out.data(), &len), VQ_CRYPT_OK);
      out.resize(len);
      EXPECT_EQ(hex(out), hex(whole)) << "type " << type << " first piece " << pattern[0];
      vq_crypt_hash_destroy(h);
    }
  }
}

TEST_F(HashTest, CopyContinuesIndependently) {
  std::mt19937 rng(8);
  const Bytes msg = randomBytes(rng, 300);
  for (int type : kTypes) {
    // A cut of 0 copies a freshly initialised state, and 64 copies right on a block boundary.
    for (size_t cut : {size_t{0}, size_t{17}, size_t{64}, size_t{100}}) {
      vq_crypt_hash *h = nullptr, *c = nullptr;
      ASSERT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_OK);
      vq_crypt_hash_init(h);
      vq_crypt_hash_update(h, msg.data(), cut);
      ASSERT_EQ(vq_crypt_hash_copy(h, &c), VQ_CRYPT_OK);
      vq_crypt_hash_update(h, msg.data() + cut, msg.size() - cut);
      Bytes a(64), b(64);
      size_t la = 64, lb = 64;
      ASSERT_EQ(vq_crypt_hash_final(h, a.data(), &la), VQ_CRYPT_OK);
      // The source's final wiped only the source.
      vq_crypt_hash_update(c, msg.data() + cut, msg.size() - cut);
      ASSERT_EQ(vq_crypt_hash_final(c, b.data(), &lb), VQ_CRYPT_OK);
      a.resize(la);
      b.resize(lb);
      EXPECT_EQ(hex(a), hex(single(type, msg))) << type;
      // The copy was taken at the cut and finished after the source's final. It matching the
      // source shows the two states share nothing.
      EXPECT_EQ(hex(b), hex(a)) << type << " cut " << cut;
      vq_crypt_hash_destroy(h);
      vq_crypt_hash_destroy(c);
    }
  }
}

// The vector and the portable Streebog compute the same function: random messages of
// many lengths, and chaining values that exercise every table entry.
TEST(StreebogPaths, VectorPathMatchesPortable) {
  if (!vq_crypt::streebog_vector_available()) GTEST_SKIP() << "no AVX-512 VBMI/GFNI on this processor";
  std::mt19937 rng(13);
  for (size_t len = 0; len < 300; len += 7) {
    // Message lengths run from 0 to 882 in steps of 21.
    const Bytes msg = randomBytes(rng, len * 3);
    for (int type : {1, 2}) {
      // The flag is set per message and cleared before the second hash, so single() runs the
      // vector path on the second call.
      vq_crypt::streebog_force_portable(true);
      const Bytes portable = single(type, msg);
      vq_crypt::streebog_force_portable(false);
      EXPECT_EQ(hex(single(type, msg)), hex(portable)) << "type " << type << " length " << msg.size();
    }
  }
}

// One child process per algorithm hashes every message (one file each).
TEST(HashCrossCheck, ReferenceEngine) {
  if (!GostOracle::available()) GTEST_SKIP() << "reference engine not installed";
  std::mt19937 rng(9);
  TempDir dir;
  std::vector<Bytes> msgs;
  std::vector<std::string> files;
  // Files are named by length, and kLengths has no duplicates, so each message gets its own file.
  for (size_t len : kLengths) {  // non-empty only: the engine pre-hashes a zero block for ""
    msgs.push_back(randomBytes(rng, len));
    files.push_back(dir.file("m" + std::to_string(len)));
    dir.write("m" + std::to_string(len), msgs.back());
  }
  const std::pair<const char*, int> algs[] = {{"-md_gost12_256", 1}, {"-md_gost12_512", 2}, {"-md_gost94", 0}};
  for (const auto& alg : algs) {
    // With -r the engine prints one "<digest> <name>" line per file in argument order. That order
    // lets each line be paired with msgs in sequence.
    std::vector<std::string> args = {"dgst", alg.first, "-r"};
    args.insert(args.end(), files.begin(), files.end());
    const Bytes out = GostOracle::run(args);
    std::istringstream lines(std::string(out.begin(), out.end()));
    for (const Bytes& m : msgs) {
      std::string digestHex, name;
      // A missing line means the engine produced fewer digests than files, and the test stops.
      ASSERT_TRUE(lines >> digestHex >> name);
      forEachPath([&](const char* path) {
        EXPECT_EQ(hex(single(alg.second, m)), digestHex) << alg.first << " length " << m.size() << " " << path;
      });
    }
  }
}

TEST(HashCrossCheck, NettleHash) {
  if (!runProcess({"nettle-hash", "--list"}).ok()) GTEST_SKIP() << "nettle-hash not installed";
  std::mt19937 rng(10);
  TempDir dir;
  // The empty message goes first here, unlike the reference-engine test.
  std::vector<Bytes> msgs = {{}};
  std::vector<std::string> files = {dir.file("empty")};
  dir.write("empty", {});
  for (size_t len : kLengths) {
    msgs.push_back(randomBytes(rng, len));
    files.push_back(dir.file("m" + std::to_string(len)));
    dir.write("m" + std::to_string(len), msgs.back());
  }
  const std::pair<const char*, int> algs[] = {
      {"gosthash94", 3}, {"gosthash94cp", 0}, {"streebog256", 1}, {"streebog512", 2}};
  for (const auto& alg : algs) {
    std::vector<std::string> args = {"nettle-hash", "-a", alg.first};
    args.insert(args.end(), files.begin(), files.end());
    const ProcResult r = runProcess(args);
    ASSERT_TRUE(r.ok()) << r.err;
    // "<file>: <hex in groups> <algorithm>" per file
    std::istringstream lines(std::string(r.out.begin(), r.out.end()));
    std::string line;
    for (const Bytes& m : msgs) {
      ASSERT_TRUE(std::getline(lines, line));
      // Only the text after "file: " is kept, which is hex in space-separated groups and then the
      // algorithm name.
      std::istringstream words(line.substr(line.find(": ") + 2));
      std::string word, digestHex, last;
      // Each word is appended only once a later word arrives, so the final word stays in last. For
      // "ab cd streebog256", digestHex becomes "abcd" and last becomes "streebog256".
      while (words >> word) {
        digestHex += last;
        last = word;
      }
      EXPECT_EQ(last, alg.first);
      EXPECT_EQ(hex(single(alg.second, m)), digestHex) << alg.first << " length " << m.size();
    }
  }
}

// Keys shorter than, equal to and longer than the block (hashed first) against the engine's HMAC.
TEST_F(HashTest, HmacAgreesWithReferenceEngine) {
  if (!GostOracle::available()) GTEST_SKIP() << "reference engine not installed";
  std::mt19937 rng(11);
  const std::pair<const char*, int> algs[] = {{"-md_gost12_256", 1}, {"-md_gost12_512", 2}, {"-md_gost94", 0}};
  for (const auto& alg : algs) {
    // Key lengths straddle both block sizes, 32 and 64, including exactly one block and one block
    // plus one.
    for (size_t keyLen : {1, 32, 33, 64, 65, 100}) {
      const Bytes key = randomBytes(rng, keyLen), msg = randomBytes(rng, 70 + keyLen);
      // The engine takes the key as hex and the message on standard input, and -binary makes its
      // output the raw MAC bytes.
      const Bytes want = GostOracle::run({"dgst", alg.first, "-binary", "-mac", "hmac", "-macopt", "hexkey:" + hex(key)}, msg);
      EXPECT_EQ(hex(hmac(alg.second, key, msg)), hex(want)) << alg.first << " key " << keyLen;
    }
  }
}

TEST_F(HashTest, FinalReportsSizeAndRefusesShortBuffer) {
  const Bytes msg = bytes("abc");
  for (int type : kTypes) {
    const size_t size = type == 2 ? 64 : 32;
    vq_crypt_hash* h = nullptr;
    ASSERT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_OK);
    vq_crypt_hash_init(h);
    vq_crypt_hash_update(h, msg.data(), msg.size());
    size_t len = 0;
    // A null output buffer is a size query: len receives the digest size and the state is left
    // alone.
    EXPECT_EQ(vq_crypt_hash_final(h, nullptr, &len), VQ_CRYPT_OK);
    EXPECT_EQ(len, size);
    Bytes out(64);
    len = size - 1;
    // A buffer one byte short is refused, and len still reports the size needed.
    EXPECT_EQ(vq_crypt_hash_final(h, out.data(), &len), VQ_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(len, size);
    // Neither call touched the state: a retry gives the digest of "abc".
    len = 64;
    EXPECT_EQ(vq_crypt_hash_final(h, out.data(), &len), VQ_CRYPT_OK);
    EXPECT_EQ(len, size);
    out.resize(len);
    EXPECT_EQ(hex(out), hex(single(type, msg)));
    // A null length pointer or a null object is rejected before anything is written.
    EXPECT_EQ(vq_crypt_hash_final(h, out.data(), nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(vq_crypt_hash_final(nullptr, out.data(), &len), VQ_CRYPT_ERR_BAD_ARGUMENT);
    // Null or empty updates are ignored.
    vq_crypt_hash_init(h);
    // A null pointer with a nonzero length and a zero length with valid data are both expected to
    // add nothing.
    vq_crypt_hash_update(h, nullptr, 5);
    vq_crypt_hash_update(h, msg.data(), 0);
    vq_crypt_hash_update(nullptr, msg.data(), 3);
    len = 64;
    out.resize(64);
    vq_crypt_hash_final(h, out.data(), &len);
    out.resize(len);
    // The result must equal the digest of the empty message, which shows all three updates were
    // dropped.
    EXPECT_EQ(hex(out), hex(single(type, {})));
    vq_crypt_hash_destroy(h);
  }
}

TEST_F(HashTest, ObjectArgumentChecks) {
  vq_crypt_hash* h = nullptr;
  EXPECT_EQ(vq_crypt_hash_create(nullptr, 1, &h), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_hash_create(&ctx, 1, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // Types outside 0..3 are rejected as unknown algorithms, and h is left untouched (still null).
  for (int type : {-1, 4, 100}) EXPECT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_ERR_BAD_ALG) << type;
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(vq_crypt_hash_init(nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);

  ASSERT_EQ(vq_crypt_hash_create(&ctx, 2, &h), VQ_CRYPT_OK);
  vq_crypt_hash_init(h);
  vq_crypt_hash* c = nullptr;
  EXPECT_EQ(vq_crypt_hash_copy(nullptr, &c), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_hash_copy(h, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // Passing the source object as its own destination is rejected.
  c = h;
  EXPECT_EQ(vq_crypt_hash_copy(h, &c), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // bogus is a shallow struct copy that shares h's internal pointers. It is never destroyed, so
  // nothing is freed twice.
  vq_crypt_hash bogus = *h;
  bogus.type = 9;
  c = nullptr;
  // A corrupted type is caught before any allocation, and the destination stays null.
  EXPECT_EQ(vq_crypt_hash_copy(&bogus, &c), VQ_CRYPT_ERR_BAD_ALG);
  EXPECT_EQ(c, nullptr);
  vq_crypt_hash_destroy(h);
  vq_crypt_hash_destroy(nullptr);

  uint8_t out[64];
  std::memset(out, 0x5A, sizeof out);
  // An unknown type writes nothing: all 64 bytes keep their fill pattern.
  vq_crypt_hash_single(4, reinterpret_cast<const uint8_t*>("abc"), 3, out);
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
}

TEST_F(HashTest, AllocationFailuresReleaseEverything) {
  for (int type : kTypes) {
    // Object first, then its state.
    for (int fail = 0; fail < 2; ++fail) {
      // failAt is relative to calls, which keeps growing across the whole test. fail = 0 and 1 hit
      // the first and second allocation inside create.
      tracker.failAt = tracker.calls + fail;
      vq_crypt_hash* h = nullptr;
      EXPECT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_ERR_NO_MEMORY);
      EXPECT_EQ(h, nullptr);
    }
    // HMAC object, then the hash object, then its state.
    for (int fail = 0; fail < 3; ++fail) {
      tracker.failAt = tracker.calls + fail;
      vq_crypt_hmac* m = nullptr;
      // Each failing create must free whatever it had already allocated. TearDown's leak check
      // confirms this.
      EXPECT_EQ(vq_crypt_hmac_create(&ctx, type, &m), VQ_CRYPT_ERR_NO_MEMORY);
      EXPECT_EQ(m, nullptr);
    }
    // A copy fails on its state or on its object.
    tracker.failAt = -1;
    vq_crypt_hash* h = nullptr;
    ASSERT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_OK);
    vq_crypt_hash_init(h);
    for (int fail = 0; fail < 2; ++fail) {
      tracker.failAt = tracker.calls + fail;
      const int dirty = tracker.dirtyFrees;
      vq_crypt_hash* c = nullptr;
      EXPECT_EQ(vq_crypt_hash_copy(h, &c), VQ_CRYPT_ERR_NO_MEMORY);
      EXPECT_EQ(c, nullptr);
      // When the copy fails on its second allocation, the first one is already filled. It must be
      // zeroed before it is freed.
      EXPECT_EQ(tracker.dirtyFrees, dirty) << "a copied state was released unwiped";
    }
    tracker.failAt = -1;
    vq_crypt_hash_destroy(h);
  }
}

// Hash states and HMAC key blocks are overwritten before their memory is released.
TEST_F(HashTest, SecretsAreWipedBeforeRelease) {
  const Bytes key = bytes("a key of some length"), msg = bytes("message in progress");
  for (int type : kTypes) {
    vq_crypt_hash *h = nullptr, *c = nullptr;
    ASSERT_EQ(vq_crypt_hash_create(&ctx, type, &h), VQ_CRYPT_OK);
    vq_crypt_hash_init(h);
    vq_crypt_hash_update(h, msg.data(), msg.size());
    ASSERT_EQ(vq_crypt_hash_copy(h, &c), VQ_CRYPT_OK);
    // Destroying mid-message means the state holds live data, so an unwiped release would be
    // counted as dirty.
    vq_crypt_hash_destroy(h);  // mid-message
    vq_crypt_hash_destroy(c);

    vq_crypt_hmac* m = nullptr;
    ASSERT_EQ(vq_crypt_hmac_create(&ctx, type, &m), VQ_CRYPT_OK);
    ASSERT_EQ(vq_crypt_hmac_init(m, key.data(), key.size()), VQ_CRYPT_OK);
    vq_crypt_hmac_update(m, msg.data(), msg.size());
    vq_crypt_hmac_destroy(m);  // keyed, mid-message
  }
  // Without any frees, a dirty count of zero would prove nothing.
  EXPECT_GT(tracker.frees, 0);
  EXPECT_EQ(tracker.dirtyFrees, 0);
}

TEST_F(HashTest, HmacKeyHandling) {
  std::mt19937 rng(12);
  const Bytes msg = randomBytes(rng, 50);
  for (int type : kTypes) {
    // Types 1 and 2 use a 64-byte HMAC block, and types 0 and 3 use 32 bytes.
    const size_t block = type == 1 || type == 2 ? 64 : 32;
    // A key of block size is used as it is: HMAC(k || 0) equals HMAC(k) for shorter keys
    // padded with zeros, so a block-size key ending in zero equals its shorter prefix.
    Bytes full = randomBytes(rng, block);
    full.back() = 0;
    EXPECT_EQ(hex(hmac(type, full, msg)), hex(hmac(type, Bytes(full.begin(), full.end() - 1), msg))) << type;
    // One byte more and the key is replaced by its digest.
    const Bytes longKey = randomBytes(rng, block + 1);
    // The digest, 32 or 64 bytes, fits within the block, so it is then used as a key as it is.
    EXPECT_EQ(hex(hmac(type, longKey, msg)), hex(hmac(type, single(type, longKey), msg))) << type;
  }
}

TEST_F(HashTest, HmacStateRules) {
  const Bytes key = bytes("key"), msg = bytes("data");
  vq_crypt_hmac* m = nullptr;
  EXPECT_EQ(vq_crypt_hmac_create(nullptr, 1, &m), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_hmac_create(&ctx, 1, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // Type 5 is outside 0..3 and is rejected like an unknown hash type.
  EXPECT_EQ(vq_crypt_hmac_create(&ctx, 5, &m), VQ_CRYPT_ERR_BAD_ALG);
  ASSERT_EQ(vq_crypt_hmac_create(&ctx, 1, &m), VQ_CRYPT_OK);

  Bytes out(64);
  size_t len = 64;
  // Before a key is set, final refuses even a null-buffer size query.
  EXPECT_EQ(vq_crypt_hmac_final(m, nullptr, &len), VQ_CRYPT_ERR_NOT_INITIALIZED);  // even a size query
  EXPECT_EQ(vq_crypt_hmac_final(m, out.data(), &len), VQ_CRYPT_ERR_NOT_INITIALIZED);
  EXPECT_EQ(vq_crypt_hmac_final(m, out.data(), nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_hmac_final(nullptr, out.data(), &len), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_hmac_init(nullptr, key.data(), key.size()), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_hmac_init(m, nullptr, 3), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // An empty key is refused as a length error, not as a bad argument.
  EXPECT_EQ(vq_crypt_hmac_init(m, key.data(), 0), VQ_CRYPT_ERR_INVALID_LENGTH);
  vq_crypt_hmac_update(nullptr, msg.data(), msg.size());

  // Data fed before init must be discarded. The MAC check below would differ if it had been
  // absorbed.
  vq_crypt_hmac_update(m, bytes("ignored before init").data(), 19);
  ASSERT_EQ(vq_crypt_hmac_init(m, key.data(), key.size()), VQ_CRYPT_OK);
  vq_crypt_hmac_update(m, msg.data(), msg.size());
  len = 0;
  EXPECT_EQ(vq_crypt_hmac_final(m, nullptr, &len), VQ_CRYPT_OK);
  EXPECT_EQ(len, 32u);
  len = 31;
  // A buffer one byte short fails and reports 32, and the keyed state survives for the retry.
  EXPECT_EQ(vq_crypt_hmac_final(m, out.data(), &len), VQ_CRYPT_ERR_INVALID_LENGTH);
  EXPECT_EQ(len, 32u);
  // Still keyed and untouched: the retry gives the MAC.
  EXPECT_EQ(vq_crypt_hmac_final(m, out.data(), &len), VQ_CRYPT_OK);
  out.resize(len);
  EXPECT_EQ(hex(out), hex(hmac(1, key, msg)));
  // A successful final leaves the object unkeyed, so another final is refused until init is called
  // again.
  EXPECT_EQ(vq_crypt_hmac_final(m, out.data(), &len), VQ_CRYPT_ERR_NOT_INITIALIZED);
  // Re-keying starts a new message.
  ASSERT_EQ(vq_crypt_hmac_init(m, key.data(), key.size()), VQ_CRYPT_OK);
  vq_crypt_hmac_update(m, msg.data(), msg.size());
  out.resize(64);
  len = 64;
  EXPECT_EQ(vq_crypt_hmac_final(m, out.data(), &len), VQ_CRYPT_OK);
  out.resize(len);
  EXPECT_EQ(hex(out), hex(hmac(1, key, msg)));
  vq_crypt_hmac_destroy(m);
  vq_crypt_hmac_destroy(nullptr);
}
