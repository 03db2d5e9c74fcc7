// Random cross-checks of the block ciphers against the Debian GOST engine, run as a
// child openssl process. Many blocks share one child call.

#include <gtest/gtest.h>
#include <sys/random.h>

#include "random.h"
#include "core_fixture.h"
#include "oracle.h"

namespace vqtest {
namespace {

// CBC over whole blocks with our block operation (IV of one block).
Bytes cbcEncrypt(const BlockCipher& c, const Bytes& iv, const Bytes& pt) {
  const size_t n = c.blockSize();
  Bytes out(pt.size()), chain = iv;
  for (size_t i = 0; i < pt.size(); i += n) {
    for (size_t k = 0; k < n; ++k) chain[k] ^= pt[i + k];
    c.get()->encrypt_block(c.get()->key_context, chain.data(), chain.data());
    std::copy(chain.begin(), chain.end(), out.begin() + static_cast<long>(i));
  }
  return out;
}

class BlockOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GostOracle::available()) GTEST_SKIP() << "reference engine not installed";
  }
};

TEST_F(BlockOracle, KuznechikSingleBlocksBothDirections) {
  auto ctx = makeCtx();
  for (int round = 0; round < 4; ++round) {
    BlockCipher c(ctx.get(), VQ_CRYPT_CIPHER_KUZNECHIK);
    const Bytes key = randomBytes(32), pt = randomBytes(16 * 64);
    ASSERT_EQ(c.setKey(key), VQ_CRYPT_OK);
    const Bytes ref = GostOracle::run({"enc", "-kuznyechik-ecb", "-nopad", "-K", hex(key)}, pt);
    EXPECT_EQ(hex(c.encrypt(pt)), hex(ref)) << "key " << hex(key);
    EXPECT_EQ(hex(c.decrypt(ref)), hex(pt)) << "key " << hex(key);
  }
}

// gost89-cbc with a zero IV; 512 bytes stay below the 1 KiB key-meshing section.
TEST_F(BlockOracle, Gost28147EveryParameterSet) {
  static const std::pair<unsigned, const char*> sets[] = {
      {16, "id-tc26-gost-28147-param-Z"},           {17, "id-Gost28147-89-CryptoPro-A-ParamSet"},
      {18, "id-Gost28147-89-CryptoPro-B-ParamSet"}, {19, "id-Gost28147-89-CryptoPro-C-ParamSet"},
      {20, "id-Gost28147-89-CryptoPro-D-ParamSet"},
  };
  auto ctx = makeCtx();
  for (const auto& [id, name] : sets) {
    BlockCipher c(ctx.get(), id);
    const Bytes key = randomBytes(32), pt = randomBytes(512), iv(8, 0);
    ASSERT_EQ(c.setKey(key), VQ_CRYPT_OK);
    const Bytes ref =
        GostOracle::run({"enc", "-gost89-cbc", "-nopad", "-K", hex(key), "-iv", hex(iv)}, pt, name);
    EXPECT_EQ(hex(cbcEncrypt(c, iv, pt)), hex(ref)) << name << " key " << hex(key);
    // Single blocks: CBC with a zero IV over one block is the block cipher.
    Bytes first(ref.begin(), ref.begin() + 8);
    EXPECT_EQ(hex(c.decrypt(first)), hex(Bytes(pt.begin(), pt.begin() + 8))) << name;
  }
}

TEST_F(BlockOracle, MagmaChainedBlocks) {
  auto ctx = makeCtx();
  BlockCipher c(ctx.get(), VQ_CRYPT_CIPHER_MAGMA);
  const Bytes key = randomBytes(32), pt = randomBytes(512), iv = randomBytes(8);
  ASSERT_EQ(c.setKey(key), VQ_CRYPT_OK);
  const Bytes ref = GostOracle::run({"enc", "-magma-cbc", "-nopad", "-K", hex(key), "-iv", hex(iv)}, pt);
  EXPECT_EQ(hex(cbcEncrypt(c, iv, pt)), hex(ref)) << "key " << hex(key);
}

}  // namespace
}  // namespace vqtest
