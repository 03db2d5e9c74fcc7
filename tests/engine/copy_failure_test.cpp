// Copies of cipher, digest and MAC contexts under allocation failure: whichever
// allocation fails, the copy fails without touching the source, which then finishes as
// if no copy had been tried, and nothing is left allocated.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include "evp_engine.h"
#include "failing_allocator.h"

namespace {

using namespace vqtest;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new EvpEngineEnvironment);

// Tries the copy with each allocation refused in turn until one run is not refused; after
// every failed copy the source must still give `expected` from `finish`.
template <class Ctx, class Copy, class Finish>
void copyUnderFailure(const std::function<Ctx()>& make, Copy copy, Finish finish, const Bytes& expected,
                      const std::string& what) {
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << what;
    Ctx src = make();
    const long live = g_live.load();
    Ctx dst = make();
    dst.reset();  // a fresh, empty context of the same kind below
    g_count = 0;
    g_fail_at = n;
    auto* raw = copy(src.get());
    g_fail_at = -1;
    const bool refused = g_count.load() > n;
    if (!raw) {
      ERR_clear_error();
      EXPECT_TRUE(refused) << what << " allocation " << n;
      EXPECT_EQ(g_live.load(), live) << what << " allocation " << n;
      EXPECT_TRUE(same(finish(src.get()), expected)) << what << " allocation " << n;
      continue;
    }
    Ctx copied(raw);
    EXPECT_TRUE(same(finish(copied.get()), expected)) << what;
    src.reset();
    if (!refused) {
      EXPECT_GT(n, 1) << what << ": the copy must allocate";
      return;
    }
  }
}

struct CipherCase {
  const char* name;
  size_t fed;  // bytes run through the source before the copy
};

TEST(CopyFailure, CipherCopiesNeverFreeTheSource) {
  for (const CipherCase& c :
       {CipherCase{"kuznyechik-ctr", 100}, CipherCase{"gost89", 0}, CipherCase{"magma-ctr-acpkm", 2000},
        CipherCase{"kuznyechik-ctr-acpkm-omac", 50}}) {
    const EVP_CIPHER* evp = cipherByName(c.name);
    const Bytes key = randomBytes(32), iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(evp)));
    const Bytes plain = randomBytes(3000);
    const Bytes whole = cipher(c.name, key, iv, plain, true);
    const Bytes rest(whole.begin() + static_cast<long>(c.fed), whole.end());
    const Bytes tail(plain.begin() + static_cast<long>(c.fed), plain.end());
    auto make = [&] {
      CipherCtx ctx = cipherCtx(c.name, key, iv, true);
      Bytes out(c.fed + 16);
      int outl = 0;
      if (c.fed) {
        EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &outl, plain.data(), static_cast<int>(c.fed)), 1);
      }
      return ctx;
    };
    auto copy = [](EVP_CIPHER_CTX* src) -> EVP_CIPHER_CTX* {
      EVP_CIPHER_CTX* dst = EVP_CIPHER_CTX_new();
      if (dst && EVP_CIPHER_CTX_copy(dst, src) == 1) return dst;
      EVP_CIPHER_CTX_free(dst);
      return nullptr;
    };
    auto finish = [&](EVP_CIPHER_CTX* ctx) { return cipherRun(ctx, tail); };
    copyUnderFailure<CipherCtx>(make, copy, finish, rest, c.name);
  }
}

TEST(CopyFailure, DigestAndMacCopiesNeverFreeTheSource) {
  const Bytes key = randomBytes(32), data = randomBytes(500);
  for (const char* name : {"md_gost12_256", "md_gost94", "kuznyechik-mac", "gost-mac"}) {
    const bool mac = std::string(name).find("mac") != std::string::npos;
    auto make = [&] {
      MdCtx ctx(EVP_MD_CTX_new());
      EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbyname(name), nullptr), 1);
      if (mac) {
        EXPECT_EQ(EVP_MD_CTX_ctrl(ctx.get(), 0x1000, 32, const_cast<uint8_t*>(key.data())), 1);
      }
      EXPECT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), 200), 1);
      return ctx;
    };
    auto copy = [](EVP_MD_CTX* src) -> EVP_MD_CTX* {
      EVP_MD_CTX* dst = EVP_MD_CTX_new();
      if (dst && EVP_MD_CTX_copy_ex(dst, src) == 1) return dst;
      EVP_MD_CTX_free(dst);
      return nullptr;
    };
    auto finish = [&](EVP_MD_CTX* ctx) {
      EXPECT_EQ(EVP_DigestUpdate(ctx, data.data() + 200, data.size() - 200), 1);
      Bytes out(64);
      unsigned len = 0;
      EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
      out.resize(len);
      return out;
    };
    MdCtx ref = make();
    const Bytes expected = finish(ref.get());
    copyUnderFailure<MdCtx>(make, copy, finish, expected, name);
  }
}

}  // namespace
