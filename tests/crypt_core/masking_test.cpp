// Masked key storage: results never depend on the masks, clear keys never rest in a
// key context, redraws follow the key-change counter, cleanups and copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "random.h"
#include "core_fixture.h"

namespace vqtest {
namespace {

const unsigned kAllIds[] = {16, 17, 18, 19, 20, 32, 48};

// Returns the Kuznyechik context size for that id and the 28147 size for every other id, Magma's
// 32 included.
size_t contextSize(unsigned id) {
  return id == VQ_CRYPT_CIPHER_KUZNECHIK ? VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE
                                         : VQ_CRYPT_GOST28147_KEY_CONTEXT_SIZE;
}

// Copies the whole key context out of the cipher so later setKey or cleanup calls can be compared
// against it; the length follows the cipher_id stored in the cipher, not the id the caller asked
// for.
Bytes contextBytes(const BlockCipher& c) {
  const auto* p = static_cast<const uint8_t*>(c.get()->key_context);
  return Bytes(p, p + contextSize(c.get()->cipher_id));
}

// Looks for needle as one contiguous run anywhere in hay; an empty needle would count as found in
// any non-empty hay, so callers pass only non-empty secrets.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Many independent mask draws (each init redraws) cover both polarities of every
// round mask; encryption, decryption and the MAC transform must not notice.
TEST(Masking, ResultsDoNotDependOnTheMasks) {
  auto ctx = makeCtx();
  for (unsigned id : kAllIds) {
    // One key per id, shared by the reference cipher and the redrawn one, so every draw must
    // reproduce the reference outputs exactly.
    const Bytes key = randomBytes(32);
    BlockCipher ref(ctx.get(), id);
    ASSERT_EQ(ref.setKey(key), VQ_CRYPT_OK);
    const Bytes pt = randomBytes(ref.blockSize() * 4);
    const Bytes ct = ref.encrypt(pt);
    // The MAC transform works in place on an 8-byte buffer; starting the reference and each draw
    // from the same 0x5a fill makes their results comparable.
    Bytes mac(8, 0x5a);
    if (id <= 20) vq_crypt_gost28147_mac(ref.get()->key_context, mac.data());

    BlockCipher c(ctx.get(), id);
    // Starts empty, so the first draw's comparison always differs.
    Bytes previous;
    for (int draw = 0; draw < 32; ++draw) {
      ASSERT_EQ(c.setKey(key), VQ_CRYPT_OK);  // counter 0: new masks every time
      const Bytes now = contextBytes(c);
      // With the key fixed, a change in the context bytes can only come from new masks.
      EXPECT_NE(now, previous) << "id " << id << ": masks were not redrawn";
      previous = now;
      EXPECT_EQ(c.encrypt(pt), ct) << "id " << id << " draw " << draw;
      EXPECT_EQ(c.decrypt(ct), pt) << "id " << id << " draw " << draw;
      if (id <= 20) {
        Bytes m(8, 0x5a);
        vq_crypt_gost28147_mac(c.get()->key_context, m.data());
        EXPECT_EQ(m, mac) << "id " << id << " draw " << draw;
      }
    }
  }
}

TEST(Masking, KeyContextHoldsNoClearKeyMaterial) {
  auto ctx = makeCtx();
  for (unsigned id : kAllIds) {
    // Eight fresh keys and ciphers per id, so the absence of clear key material is checked across
    // several layouts of masks.
    for (int round = 0; round < 8; ++round) {
      const Bytes key = randomBytes(32);
      BlockCipher c(ctx.get(), id);
      ASSERT_EQ(c.setKey(key), VQ_CRYPT_OK);
      const Bytes kc = contextBytes(c);
      std::vector<Bytes> secrets;
      if (id == VQ_CRYPT_CIPHER_KUZNECHIK) {
        // Every round key and decryption key of the unmasked schedule.
        uint8_t plain[VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE];
        // Builds the unmasked schedule into a local buffer; its first 288 bytes are split into
        // eighteen 16-byte keys, each of which must be absent from the masked context.
        vq_crypt_kuznechik_key_schedule(plain, key.data());
        for (size_t off = 0; off < 288; off += 16) secrets.emplace_back(plain + off, plain + off + 16);
      } else {
        // Each 32-bit subkey and its complement, in either byte order.
        for (size_t i = 0; i < 32; i += 4) {
          // Subkey i/4 is the i-th 4-byte slice of the raw key; it and its bitwise complement are
          // each pushed in both byte orders, so a word stored either way is caught.
          Bytes w(key.begin() + static_cast<long>(i), key.begin() + static_cast<long>(i) + 4);
          secrets.push_back(w);
          secrets.push_back(reversed(w));
          for (auto& b : w) b = static_cast<uint8_t>(~b);
          secrets.push_back(w);
          secrets.push_back(reversed(w));
        }
        // Only the key-dependent words: the substitution tables are public.
        const Bytes tail(kc.begin() + 4096, kc.end());
        for (const Bytes& s : secrets) EXPECT_FALSE(contains(tail, s)) << "id " << id << " " << hex(s);
        // The 28147-style layouts end here: continue skips the whole-context search below, which
        // would also scan the public tables.
        continue;
      }
      // Kuznyechik keys are searched across the whole context.
      for (const Bytes& s : secrets) EXPECT_FALSE(contains(kc, s)) << "id " << id << " " << hex(s);
    }
  }
}

// Redraws happen when the key-change counter's three low bits are zero.
TEST(Masking, RedrawsFollowTheKeyChangeCounter) {
  auto ctx = makeCtx();
  for (unsigned id : {16u, 32u, 48u}) {
    BlockCipher c(ctx.get(), id);
    // Offset and length of the byte range this test reads as the mask area; any change inside it
    // counts as a redraw.
    const size_t maskOff = id == VQ_CRYPT_CIPHER_KUZNECHIK ? 288 : 4 * 1040;
    const size_t maskLen = id == VQ_CRYPT_CIPHER_KUZNECHIK ? 288 : 4 * 49;
    auto masks = [&] {
      const Bytes kc = contextBytes(c);
      return Bytes(kc.begin() + static_cast<long>(maskOff),
                   kc.begin() + static_cast<long>(maskOff + maskLen));
    };
    // An initial key so the first snapshot has something to compare; before each later key the
    // counter is set by hand.
    ASSERT_EQ(c.setKey(randomBytes(32)), VQ_CRYPT_OK);
    for (size_t counter = 1; counter <= 17; ++counter) {
      const Bytes before = masks();
      // Writing the counter directly picks the case: of 1 to 17 only 8 and 16 have their three low
      // bits zero, so exactly those two iterations must change the masks.
      c.get()->key_change_counter = counter;
      const Bytes key = randomBytes(32);
      ASSERT_EQ(c.setKey(key), VQ_CRYPT_OK);
      // Because a new key without a redraw must leave these bytes as they were, the mask range may
      // hold no key-dependent bytes.
      EXPECT_EQ(masks() != before, (counter & 7) == 0) << "id " << id << " counter " << counter;
      // Whatever happened to the masks, the new key is in force.
      BlockCipher fresh(ctx.get(), id);
      // A fresh cipher with the same key is the reference, so matching it shows the reused context
      // took the new key whether or not its masks moved.
      ASSERT_EQ(fresh.setKey(key), VQ_CRYPT_OK);
      const Bytes pt = randomBytes(c.blockSize());
      EXPECT_EQ(c.encrypt(pt), fresh.encrypt(pt));
    }
  }
}

TEST(Masking, CleanupWipesKeyMaterialOnly) {
  auto ctx = makeCtx();
  for (unsigned id : kAllIds) {
    BlockCipher c(ctx.get(), id);
    ASSERT_EQ(c.setKey(randomBytes(32)), VQ_CRYPT_OK);
    const Bytes before = contextBytes(c);
    // Calls the cleanup hook directly, leaving the context allocated so its bytes can still be
    // read afterwards.
    c.get()->key_cleanup(c.get()->key_context);
    const Bytes after = contextBytes(c);
    if (id == VQ_CRYPT_CIPHER_KUZNECHIK) {
      EXPECT_EQ(after, Bytes(after.size(), 0));
    } else {
      // For the other layouts the first 4096 bytes, the public tables per the test above, must
      // survive unchanged and everything after them must be zero.
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4096, after.begin())) << id;
      EXPECT_EQ(Bytes(after.begin() + 4096, after.end()), Bytes(after.size() - 4096, 0)) << id;
    }
  }
}

TEST(Masking, GenMaskKeepsTheKey) {
  auto ctx = makeCtx();
  // The Magma id is included, so gen_mask must accept that context layout too.
  for (unsigned id : {16u, 20u, 32u}) {
    BlockCipher c(ctx.get(), id);
    ASSERT_EQ(c.setKey(randomBytes(32)), VQ_CRYPT_OK);
    const Bytes pt = randomBytes(64), ct = c.encrypt(pt);
    for (int i = 0; i < 4; ++i) {
      const Bytes before = contextBytes(c);
      // Each call draws new masks in place for the same key: the context bytes must change while
      // encryption still gives the first ciphertext.
      ASSERT_EQ(vq_crypt_gost28147_gen_mask(ctx.get(), c.get()->key_context), VQ_CRYPT_OK);
      EXPECT_NE(contextBytes(c), before);
      EXPECT_EQ(c.encrypt(pt), ct) << id;
    }
  }
  // Both pointers null gives the bad-argument code.
  EXPECT_EQ(vq_crypt_gost28147_gen_mask(nullptr, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
}

TEST(Masking, CopiedContextsAreWholeAndIndependent) {
  auto ctx = makeCtx();
  for (unsigned id : {17u, 32u, 48u}) {
    BlockCipher c(ctx.get(), id);
    ASSERT_EQ(c.setKey(randomBytes(32)), VQ_CRYPT_OK);
    const Bytes pt = randomBytes(32), ct = c.encrypt(pt);
    // Picks the copier by layout; both take the allocator first and the source context second.
    auto copier =
        id == VQ_CRYPT_CIPHER_KUZNECHIK ? vq_crypt_kuznechik_copy_context : vq_crypt_gost28147_copy_context;
    // Copied with the context's malloc and released below with its free, so both ends use the same
    // allocator.
    void* copy = copier(ctx->malloc, c.get()->key_context);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, c.get()->key_context, contextSize(id)), 0);
    // Wiping the source first shows that the copy holds its own key material.
    c.get()->key_cleanup(c.get()->key_context);
    Bytes out(pt.size());
    // Encrypts block by block through the encrypt_block hook on the copy, since c.encrypt would
    // read the wiped context.
    for (size_t i = 0; i < pt.size(); i += c.blockSize()) c.get()->encrypt_block(copy, &pt[i], &out[i]);
    EXPECT_EQ(out, ct) << id;
    ctx->free(copy);
  }
  // A malloc that always returns null makes the Kuznyechik copier return null.
  EXPECT_EQ(vq_crypt_kuznechik_copy_context([](size_t) -> void* { return nullptr; }, &ctx), nullptr);
}

// Scripted allocator: fails the allocation with the given ordinal, counts the rest.
thread_local int t_failAt = -1;
// Counts every allocation call, failed ones included, so an ordinal can be scripted.
thread_local int t_allocs = 0;
// Successful allocations not yet freed; it must return to its earlier value after a failed create.
thread_local int t_live = 0;
void* countingMalloc(size_t n) {
  // Post-increment: with t_failAt 0 the first call fails, with 1 the second; the failed call is
  // counted in t_allocs but not in t_live.
  if (t_allocs++ == t_failAt) return nullptr;
  ++t_live;
  return std::malloc(n);
}
void countingFree(void* p) {
  // A null free is not counted, so freeing a null result keeps t_live consistent.
  if (p != nullptr) --t_live;
  std::free(p);
}

TEST(BlockCreators, ErrorsAndCleanAllocationFailures) {
  // The second callback slot stays null; allocations go through the counting pair.
  vq_crypt_callbacks cb{systemRng, nullptr, countingMalloc, countingFree};
  vq_crypt_ctx* ctx = nullptr;
  t_failAt = -1;
  // t_failAt -1 means the context itself is created with no scripted failure.
  ASSERT_EQ(vq_crypt_create(&cb, &ctx), VQ_CRYPT_OK);
  vq_crypt_cipher* out = nullptr;
  // Ids the 28147 creator must refuse, including the ids used by the other two creators.
  for (unsigned bad : {0u, 15u, 21u, 32u, 48u}) {
    EXPECT_EQ(vq_crypt_gost28147_create_context(ctx, bad, &out), VQ_CRYPT_ERR_BAD_ALG) << bad;
  }
  EXPECT_EQ(vq_crypt_magma_create_context(nullptr, &out), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_kuznechik_create_context(ctx, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);

  using Creator = int (*)(vq_crypt_ctx*, vq_crypt_cipher**);
  // The three creators under one signature; the 28147 one is bound to id 19.
  const Creator creators[] = {
      [](vq_crypt_ctx* c, vq_crypt_cipher** o) { return vq_crypt_gost28147_create_context(c, 19, o); },
      vq_crypt_magma_create_context, vq_crypt_kuznechik_create_context};
  for (Creator create : creators) {
    for (int failing = 0; failing < 2; ++failing) {
      // Recorded before each attempt so the leak check covers only that attempt.
      const int live = t_live;
      t_allocs = 0;
      t_failAt = failing;  // the object, then the key context
      // A sentinel address placed in out beforehand; a failing creator must leave it untouched.
      out = reinterpret_cast<vq_crypt_cipher*>(&cb);
      EXPECT_EQ(create(ctx, &out), VQ_CRYPT_ERR_NO_MEMORY);
      EXPECT_EQ(out, reinterpret_cast<vq_crypt_cipher*>(&cb)) << "*out written on failure";
      EXPECT_EQ(t_live, live) << "allocation left behind";
    }
    t_failAt = -1;
    ASSERT_EQ(create(ctx, &out), VQ_CRYPT_OK);
    // A fresh cipher starts with state 0, no sub-cipher and a pointer back to its context.
    EXPECT_EQ(out->state, 0u);
    EXPECT_EQ(out->sub_cipher, nullptr);
    EXPECT_EQ(out->ctx, ctx);
    // Freed by hand, key context first and object last, so t_live drops back before the next
    // creator runs.
    ctx->free(out->key_context);
    ctx->free(out);
  }
  vq_crypt_destroy(ctx);
  // Every allocation made through the counting allocator, the context's own included, has been
  // freed.
  EXPECT_EQ(t_live, 0);
}

// A context without rng has no generator: a key schedule reports it instead of
// touching an uninitialised lock.
TEST(BlockCreators, KeyScheduleOnContextWithoutRng) {
  // Every callback is null, malloc and free included, yet creation still succeeds.
  vq_crypt_callbacks cb{nullptr, nullptr, nullptr, nullptr};
  vq_crypt_ctx* raw = nullptr;
  ASSERT_EQ(vq_crypt_create(&cb, &raw), VQ_CRYPT_OK);
  CtxPtr ctx(raw);
  for (unsigned id : {16u, 32u, 48u}) {
    BlockCipher c(ctx.get(), id);
    // Each id must report the missing generator from setKey.
    EXPECT_EQ(c.setKey(Bytes(32, 1)), VQ_CRYPT_ERR_RNG_NOT_INITIALIZED) << id;
  }
}

}  // namespace
}  // namespace vqtest
