// Context creation and the Kuznyechik CTR_DRBG: argument checks, the rng calls at
// creation and reseed, the reseed interval, output structure, and an independent
// recomputation with the reference engine's Kuznyechik.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core_fixture.h"
#include "drbg.h"
#include "oracle.h"

namespace vqtest {
namespace {

// Scripted rng: counts calls and lengths, fails while t_failRng is set. The callback
// has no user pointer, so the script is per thread (plus a process-wide call count
// for the multi-threaded test).
thread_local int t_rngCalls = 0;
// While set, every call fails. Calls and lengths are recorded before that check, so failed calls
// are counted too.
thread_local bool t_failRng = false;
thread_local std::vector<size_t> t_rngLengths;
// Atomic and shared by all threads, unlike the per-thread counters.
std::atomic<int> g_rngCalls{0};

int scriptedRng(void* buffer, size_t length) {
  ++t_rngCalls;
  ++g_rngCalls;
  t_rngLengths.push_back(length);
  if (t_failRng) return 1;
  std::memset(buffer, 0x42, length);
  return 0;
}
// Succeeds without writing anything. It is used only to check which pointer ends up in rng2.
int otherRng(void*, size_t) {
  return 0;
}

// Does not reset g_rngCalls; the concurrent test sets that itself.
void resetScript() {
  t_rngCalls = 0;
  t_failRng = false;
  t_rngLengths.clear();
}

thread_local int t_live = 0;
void* countingMalloc(size_t n) {
  ++t_live;
  return std::malloc(n);
}
void countingFree(void* p) {
  if (p != nullptr) --t_live;
  std::free(p);
}

TEST(Context, CreateArgumentChecks) {
  // A non-null value that is never dereferenced. It shows whether create wrote to its output on
  // failure.
  vq_crypt_ctx* const sentinel = reinterpret_cast<vq_crypt_ctx*>(0x1);
  struct Case {
    const char* what;
    vq_crypt_callbacks cb;
    int expected;
  } cases[] = {
      {"rng2 without rng", {nullptr, otherRng, nullptr, nullptr}, VQ_CRYPT_ERR_BAD_ARGUMENT},
      {"malloc without free", {scriptedRng, nullptr, countingMalloc, nullptr}, VQ_CRYPT_ERR_BAD_ARGUMENT},
      {"free without malloc", {scriptedRng, nullptr, nullptr, countingFree}, VQ_CRYPT_ERR_BAD_ARGUMENT},
      {"no callbacks at all", {nullptr, nullptr, nullptr, nullptr}, VQ_CRYPT_OK},
      {"rng only", {scriptedRng, nullptr, nullptr, nullptr}, VQ_CRYPT_OK},
      {"everything", {scriptedRng, otherRng, countingMalloc, countingFree}, VQ_CRYPT_OK},
  };
  // A rejected case must leave ctx untouched. An accepted one stores rng as given, uses rng for
  // rng2 when rng2 is null, always fills in malloc, and sets the clmul flag to match the support
  // query.
  for (const Case& c : cases) {
    resetScript();
    vq_crypt_ctx* ctx = sentinel;
    EXPECT_EQ(vq_crypt_create(&c.cb, &ctx), c.expected) << c.what;
    if (c.expected != VQ_CRYPT_OK) {
      EXPECT_EQ(ctx, sentinel) << c.what;
      continue;
    }
    ASSERT_NE(ctx, sentinel);
    EXPECT_EQ(ctx->rng, c.cb.rng) << c.what;
    EXPECT_EQ(ctx->rng2, c.cb.rng2 != nullptr ? c.cb.rng2 : c.cb.rng) << c.what;
    EXPECT_NE(ctx->malloc, nullptr) << c.what;
    EXPECT_EQ(ctx->clmul, vq_crypt_clmul_is_supported() ? 1 : 0);
    // One rng call of 32 bytes at creation, none without rng.
    EXPECT_EQ(t_rngLengths, c.cb.rng ? std::vector<size_t>{32} : std::vector<size_t>{}) << c.what;
    vq_crypt_destroy(ctx);
  }
  // A null callbacks pointer or a null output pointer is rejected. t_live at zero shows that the
  // counting case freed everything on destroy. destroy(nullptr) must simply return.
  vq_crypt_ctx* ctx = sentinel;
  vq_crypt_callbacks none{};
  EXPECT_EQ(vq_crypt_create(nullptr, &ctx), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_create(&none, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ctx, sentinel);
  EXPECT_EQ(t_live, 0);
  vq_crypt_destroy(nullptr);
}

// A failing rng at creation is tried only once, unlike a reseed, which makes ten attempts at 757.
TEST(Context, FailingRngAtCreationIsCalledOnce) {
  resetScript();
  t_failRng = true;
  vq_crypt_callbacks cb{scriptedRng, nullptr, countingMalloc, countingFree};
  vq_crypt_ctx* ctx = nullptr;
  EXPECT_EQ(vq_crypt_create(&cb, &ctx), VQ_CRYPT_ERR_RNG);
  EXPECT_EQ(t_rngCalls, 1);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(t_live, 0) << "context not released";
  resetScript();
}

TEST(Context, AllocationFailureGivesNoMemory) {
  // A malloc that returns null gives NO_MEMORY and no context.
  vq_crypt_callbacks cb{scriptedRng, nullptr, [](size_t) -> void* { return nullptr; }, countingFree};
  vq_crypt_ctx* ctx = nullptr;
  EXPECT_EQ(vq_crypt_create(&cb, &ctx), VQ_CRYPT_ERR_NO_MEMORY);
  EXPECT_EQ(ctx, nullptr);
}

TEST(Drbg, ArgumentChecksAndContextWithoutRng) {
  auto ctx = makeCtx();
  uint8_t buf[4];
  EXPECT_EQ(vq_crypt_ctr_drbg_get_random(nullptr, buf, 4), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_ctr_drbg_get_random(ctx.get(), nullptr, 4), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // A null buffer is accepted only when zero bytes are asked for.
  EXPECT_EQ(vq_crypt_ctr_drbg_get_random(ctx.get(), nullptr, 0), VQ_CRYPT_OK);

  vq_crypt_callbacks cb{};
  vq_crypt_ctx* raw = nullptr;
  ASSERT_EQ(vq_crypt_create(&cb, &raw), VQ_CRYPT_OK);
  CtxPtr bare(raw);
  // A context created without an rng cannot generate at all.
  EXPECT_EQ(vq_crypt_ctr_drbg_get_random(bare.get(), buf, 4), VQ_CRYPT_ERR_RNG_NOT_INITIALIZED);

  vq_crypt_ctr_drbg drbg;
  const uint8_t seed[48] = {};
  // A 9-byte personalization string is rejected, while the same call with 8 bytes is used
  // successfully at 716.
  EXPECT_EQ(vq_crypt_ctr_drbg_init(seed, 32, seed, 8, seed, 9, &drbg), VQ_CRYPT_ERR_INVALID_LENGTH);
  EXPECT_EQ(vq_crypt_ctr_drbg_init(seed, 32, seed, 8, seed, 8, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_ctr_drbg_init(nullptr, 32, seed, 8, seed, 8, &drbg), VQ_CRYPT_ERR_BAD_ARGUMENT);
}

// A context whose generator is instantiated from fixed seed material.
struct SeededCtx {
  // Fills in the context by hand instead of calling create, so no rng call happens at set-up. The
  // seed is 32 bytes of `fill`, 8 of 0x22 and the 8 bytes "vq_crypt". The rng fields point at the
  // scripted rng, so reseeds go through the script.
  vq_crypt_ctx ctx{};
  explicit SeededCtx(uint8_t fill = 0x11) {
    uint8_t entropy[32], nonce[8];
    std::memset(entropy, fill, sizeof entropy);
    std::memset(nonce, 0x22, sizeof nonce);
    ctx.rng = ctx.rng2 = scriptedRng;
    ctx.malloc = std::malloc;
    ctx.free = std::free;
    EXPECT_EQ(vq_crypt_ctr_drbg_init(entropy, 32, nonce, 8, reinterpret_cast<const uint8_t*>("vq_crypt"), 8,
                                     &ctx.drbg),
              VQ_CRYPT_OK);
  }
  ~SeededCtx() { vq_crypt_ctr_drbg_deinit(&ctx.drbg); }
  Bytes get(size_t n) {
    Bytes b(n);
    EXPECT_EQ(vq_crypt_ctr_drbg_get_random(&ctx, b.data(), n), VQ_CRYPT_OK);
    return b;
  }
};

TEST(Drbg, SeededInstancesAreDeterministicAndPrefixConsistent) {
  // Two instances with the same fill start in the same state. An instance with a different fill
  // gives different output; that is checked with a fresh instance, so `a` stays untouched.
  SeededCtx a, b, other(0x12);
  EXPECT_EQ(a.ctx.drbg.reseed_counter, 1u);
  EXPECT_EQ(a.get(40), b.get(40));
  EXPECT_NE(SeededCtx().get(16), other.get(16));
  // A request of n bytes is the prefix of a request of the next multiple of 16.
  for (size_t n : {1u, 15u, 17u, 31u}) {
    // Example: n = 17 is compared with the first 17 of 32 bytes. The following 16-byte requests
    // still agree, so the state update does not depend on the requested length.
    const Bytes shortOut = a.get(n), longOut = b.get((n + 15) / 16 * 16);
    EXPECT_EQ(shortOut, Bytes(longOut.begin(), longOut.begin() + static_cast<long>(n))) << n;
    EXPECT_EQ(a.get(16), b.get(16)) << "state diverged after " << n;
  }
  // The counter goes from 1, to 2 after the 40-byte request, plus two requests in each of four
  // loop passes, giving 10.
  EXPECT_EQ(a.ctx.drbg.reseed_counter, 10u);
  // The schedule always matches the key between requests.
  uint8_t expect[VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE];
  // The cached schedule is 160 bytes, ten 16-byte round keys, and it must equal a fresh schedule
  // of the current key.
  vq_crypt_kuznechik_key_schedule(expect, a.ctx.drbg.key);
  EXPECT_EQ(std::memcmp(expect, a.ctx.drbg.schedule, 160), 0);
}

TEST(Drbg, ReseedsBeforeTheRequestAfterTenThousand) {
  SeededCtx s;
  resetScript();
  // Zero-length requests with a null buffer still count, taking the counter from 1 to 10001
  // without any rng call.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(vq_crypt_ctr_drbg_get_random(&s.ctx, nullptr, 0), VQ_CRYPT_OK);
  EXPECT_EQ(t_rngCalls, 0);
  EXPECT_EQ(s.ctx.drbg.reseed_counter, 10001u);
  // The counter now exceeds 10000, so this request first reseeds with one 32-byte rng call. It is
  // then counted from the reset, giving 2.
  s.get(0);
  EXPECT_EQ(t_rngLengths, std::vector<size_t>{32});
  EXPECT_EQ(s.ctx.drbg.reseed_counter, 2u);
}

TEST(Drbg, FailingRngAtReseedFallsBackAfterTenCalls) {
  SeededCtx s;
  // Puts the generator right at the reseed point without making 10000 requests.
  s.ctx.drbg.reseed_counter = 10001;
  resetScript();
  t_failRng = true;
  const Bytes out = s.get(32);
  // Exactly ten failing rng calls happen, and the request still succeeds with non-zero output and
  // a reset counter.
  EXPECT_EQ(t_rngCalls, 10);
  EXPECT_EQ(s.ctx.drbg.reseed_counter, 2u);
  EXPECT_NE(out, Bytes(32, 0));
  resetScript();
}

TEST(Drbg, ConcurrentRequestsReseedOnce) {
  auto ctx = makeCtx(scriptedRng);
  // Cleared after creation, so the single call made at creation is not counted.
  g_rngCalls = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint8_t buf[8];
      for (int i = 0; i < 3000; ++i) vq_crypt_ctr_drbg_get_random(ctx.get(), buf, sizeof buf);
    });
  }
  for (auto& th : threads) th.join();
  // The four threads make 12000 requests together. The counter passes 10000 once, and because only
  // one reseed happens, requests that cross the limit are serialized.
  EXPECT_EQ(g_rngCalls.load(), 1);  // 12000 requests after creation: exactly one reseed
  // After creation the counter is 1. The reseed happens at request 10001 and resets it, and the
  // 2000 requests from there on leave it at 2001.
  EXPECT_EQ(ctx->drbg.reseed_counter, 12000u - 10000u + 1u);
}

// SP 800-90A CTR_DRBG recomputed over the engine's Kuznyechik: the derivation
// function's BCC is a CBC-MAC and its final three encryptions a CBC chain over zeros.
class DrbgOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GostOracle::available()) GTEST_SKIP() << "reference engine not installed";
  }
  // Uses no padding, so `data` must be a whole number of 16-byte blocks.
  static Bytes ecb(const Bytes& key, const Bytes& data) {
    return GostOracle::run({"enc", "-kuznyechik-ecb", "-nopad", "-K", hex(key)}, data);
  }
  // Uses a zero IV, so the last 16 bytes of the output are the CBC-MAC of `data`.
  static Bytes cbc(const Bytes& key, const Bytes& data) {
    return GostOracle::run({"enc", "-kuznyechik-cbc", "-nopad", "-K", hex(key), "-iv", hex(Bytes(16, 0))},
                           data);
  }
  // Before each block, v is incremented as a 128-bit big-endian counter, so the first block is
  // v+1. The carry moves left from byte 15, for example ...00ff becomes ...0100.
  static Bytes counterBlocks(Bytes v, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
      for (int k = 15; k >= 0 && ++v[static_cast<size_t>(k)] == 0; --k) {
      }
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }
  static Bytes xorBytes(Bytes a, const Bytes& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
  }
  // K0 is the bytes 00..1f. S is the input length as 4 big-endian bytes, then the 48 requested
  // output bytes, then the input and 0x80, zero-padded to 64 bytes. The length is written in as
  // 48, so only a 48-byte input fits.
  static Bytes df(const Bytes& input) {
    Bytes k0(32);
    for (size_t i = 0; i < 32; ++i) k0[i] = static_cast<uint8_t>(i);
    Bytes s = {0, 0, 0, 48, 0, 0, 0, 48};
    s.insert(s.end(), input.begin(), input.end());
    s.push_back(0x80);
    s.resize(64, 0);
    Bytes temp;
    // Each BCC puts the 32-bit big-endian counter i in front of S as a 16-byte block and keeps the
    // last CBC block. Three of them give 48 bytes.
    for (uint8_t i = 0; i < 3; ++i) {
      Bytes chain(16, 0);
      chain[3] = i;
      chain.insert(chain.end(), s.begin(), s.end());
      const Bytes mac = cbc(k0, chain);
      temp.insert(temp.end(), mac.end() - 16, mac.end());
    }
    // The last 16 bytes are X, and zero padding to 48 makes the zero-IV CBC produce E(X), E(E(X))
    // and E(E(E(X))) under the first 32 bytes as key.
    Bytes x(temp.begin() + 32, temp.end());
    x.resize(48, 0);
    return cbc(Bytes(temp.begin(), temp.begin() + 32), x);
  }
};

TEST_F(DrbgOracle, InstantiateGenerateAndUpdate) {
  // Entropy, nonce and personalization exactly as SeededCtx uses them, 48 bytes in total, which
  // matches the length written into df.
  Bytes seedInput(32, 0x11);
  seedInput.insert(seedInput.end(), 8, 0x22);
  const std::string pers = "vq_crypt";
  seedInput.insert(seedInput.end(), pers.begin(), pers.end());

  // Instantiate: update from key 0, v 0 with the derived seed.
  const Bytes seed = df(seedInput);
  // Encrypts three counter blocks from a zero v under a zero key and XORs them with the seed. The
  // first 32 bytes become the key and the last 16 become v.
  const Bytes t = xorBytes(ecb(Bytes(32, 0), counterBlocks(Bytes(16, 0), 3)), seed);
  const Bytes key(t.begin(), t.begin() + 32), v(t.begin() + 32, t.end());

  // 40 bytes: three counter blocks (the last cut), then three more for the update.
  const Bytes stream = ecb(key, counterBlocks(v, 6));
  const Bytes expectOut(stream.begin(), stream.begin() + 40);
  // Blocks four to six, bytes 48..95, give the new key (48..79) and v (80..95) for the update
  // after the request.
  const Bytes key2(stream.begin() + 48, stream.begin() + 80), v2(stream.begin() + 80, stream.end());
  // The next 16-byte request uses one counter block from the updated v under the updated key.
  const Bytes expectNext = ecb(key2, counterBlocks(v2, 1));

  SeededCtx s;
  // The instantiated key and v must equal the recomputed ones before any output is compared.
  EXPECT_EQ(hex(Bytes(s.ctx.drbg.key, s.ctx.drbg.key + 32)), hex(key));
  EXPECT_EQ(hex(Bytes(s.ctx.drbg.v, s.ctx.drbg.v + 16)), hex(v));
  EXPECT_EQ(hex(s.get(40)), hex(expectOut));
  EXPECT_EQ(hex(s.get(16)), hex(expectNext));
}

}  // namespace
}  // namespace vqtest
