// Every code path of the block ciphers gives the same result: the interleaved runs of
// blocks against the single-block operations, and the vector-register Kuznyechik
// against the table-per-half form.

#include <gtest/gtest.h>

#include "random.h"
#include "core_fixture.h"
#include "kuznechik_tables.h"

namespace vqtest {
namespace {

// Pairs an id with its multi-block masked encrypt and decrypt, which take the key context, input,
// output and a block count.
struct BulkOps {
  unsigned id;
  void (*enc)(void*, const uint8_t*, uint8_t*, size_t);
  void (*dec)(void*, const uint8_t*, uint8_t*, size_t);
};

TEST(BlockPaths, RunsOfBlocksMatchSingleBlocks) {
  const BulkOps ops[] = {
      {16, vq_crypt_gost28147_encrypt_blocks_masked, vq_crypt_gost28147_decrypt_blocks_masked},
      {19, vq_crypt_gost28147_encrypt_blocks_masked, vq_crypt_gost28147_decrypt_blocks_masked},
      {32, vq_crypt_magma_encrypt_blocks_masked, vq_crypt_magma_decrypt_blocks_masked},
      {48, vq_crypt_kuznechik_encrypt_blocks_masked, vq_crypt_kuznechik_decrypt_blocks_masked},
  };
  auto ctx = makeCtx();
  for (const BulkOps& op : ops) {
    BlockCipher c(ctx.get(), op.id);
    ASSERT_EQ(c.setKey(randomBytes(32)), VQ_CRYPT_OK);
    // Zero blocks, single blocks, counts around 4 and 8, and 37, so interleaved runs also end with
    // leftover blocks.
    for (size_t blocks : {0u, 1u, 3u, 4u, 5u, 8u, 37u}) {
      const Bytes pt = randomBytes(blocks * c.blockSize());
      const Bytes ct = c.encrypt(pt);
      Bytes out(pt.size());
      op.enc(c.get()->key_context, pt.data(), out.data(), blocks);
      EXPECT_EQ(out, ct) << "id " << op.id << ", " << blocks << " blocks";
      op.dec(c.get()->key_context, ct.data(), out.data(), blocks);
      EXPECT_EQ(out, pt) << "id " << op.id << ", " << blocks << " blocks";
      // Input and output share one buffer, so the bulk path must read each block before
      // overwriting it.
      out = pt;
      op.enc(c.get()->key_context, out.data(), out.data(), blocks);
      EXPECT_EQ(out, ct) << "in place, id " << op.id << ", " << blocks << " blocks";
    }
  }
}

TEST(BlockPaths, KuznechikVectorAndPortableFormsAgree) {
  auto ctx = makeCtx();
  BlockCipher c(ctx.get(), VQ_CRYPT_CIPHER_KUZNECHIK);
  for (int round = 0; round < 8; ++round) {
    const Bytes key = randomBytes(32);
    ASSERT_EQ(c.setKey(key), VQ_CRYPT_OK);
    uint8_t plain[VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE];
    // The unmasked schedule of the same key, used by the plain single-block functions at the end.
    vq_crypt_kuznechik_key_schedule(plain, key.data());
    for (int i = 0; i < 16; ++i) {
      const Bytes in = randomBytes(16);
      uint8_t a[16], b[16];
      // The vector and portable forms read the same masked context, so any mismatch comes from the
      // code path, not the key.
      vq_crypt_kuznechik_encrypt_block_masked(c.get()->key_context, in.data(), a);
      vq_crypt::kuz::encrypt_block_masked_portable(c.get()->key_context, in.data(), b);
      EXPECT_EQ(hex(a, 16), hex(b, 16));
      // Decryption is checked on random input too, since agreement does not need a matching
      // ciphertext.
      vq_crypt_kuznechik_decrypt_block_masked(c.get()->key_context, in.data(), a);
      vq_crypt::kuz::decrypt_block_masked_portable(c.get()->key_context, in.data(), b);
      EXPECT_EQ(hex(a, 16), hex(b, 16));
      vq_crypt_kuznechik_encrypt_block(plain, in.data(), a);
      vq_crypt::kuz::encrypt_block_portable(plain, in.data(), b);
      EXPECT_EQ(hex(a, 16), hex(b, 16));
    }
  }
}

}  // namespace
}  // namespace vqtest
