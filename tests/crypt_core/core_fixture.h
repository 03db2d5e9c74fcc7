#pragma once
// Shared helpers of the primitives-core tests: contexts with a working random
// callback and keyed cipher objects made straight from the block-cipher creators.

#include <gtest/gtest.h>
#include <sys/random.h>

#include <memory>

#include "hex.h"
#include "vq_crypt/vq_crypt.h"

namespace vqtest {

inline int systemRng(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = getrandom(p, length, 0);
    if (n <= 0) return 1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

struct CtxDeleter {
  void operator()(vq_crypt_ctx* c) const { vq_crypt_destroy(c); }
};
using CtxPtr = std::unique_ptr<vq_crypt_ctx, CtxDeleter>;

inline CtxPtr makeCtx(vq_crypt_rng_fn rng = systemRng) {
  vq_crypt_callbacks cb{rng, nullptr, nullptr, nullptr};
  vq_crypt_ctx* ctx = nullptr;
  EXPECT_EQ(vq_crypt_create(&cb, &ctx), VQ_CRYPT_OK);
  return CtxPtr(ctx);
}

// A cipher object made by the block-cipher creator for `id`, released with its key
// context through the context's free.
class BlockCipher {
 public:
  BlockCipher(vq_crypt_ctx* ctx, unsigned id) {
    int rc;
    if (id == VQ_CRYPT_CIPHER_KUZNECHIK) {
      rc = vq_crypt_kuznechik_create_context(ctx, &m_cipher);
    } else if (id == VQ_CRYPT_CIPHER_MAGMA) {
      rc = vq_crypt_magma_create_context(ctx, &m_cipher);
    } else {
      rc = vq_crypt_gost28147_create_context(ctx, id, &m_cipher);
    }
    EXPECT_EQ(rc, VQ_CRYPT_OK);
  }
  ~BlockCipher() {
    if (m_cipher == nullptr) return;
    m_cipher->key_cleanup(m_cipher->key_context);
    m_cipher->ctx->free(m_cipher->key_context);
    m_cipher->ctx->free(m_cipher);
  }
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  vq_crypt_cipher* get() const { return m_cipher; }
  size_t blockSize() const { return m_cipher->block_size; }
  int setKey(const Bytes& key) {
    EXPECT_EQ(key.size(), 32u);
    return m_cipher->key_schedule(m_cipher, key.data());
  }
  // Block-by-block encryption or decryption of whole blocks.
  Bytes encrypt(const Bytes& in) const { return run(m_cipher->encrypt_block, in); }
  Bytes decrypt(const Bytes& in) const { return run(m_cipher->decrypt_block, in); }

 private:
  Bytes run(vq_crypt_block_fn op, const Bytes& in) const {
    EXPECT_EQ(in.size() % blockSize(), 0u);
    Bytes out(in.size());
    for (size_t i = 0; i + blockSize() <= in.size(); i += blockSize()) {
      op(m_cipher->key_context, in.data() + i, out.data() + i);
    }
    return out;
  }
  vq_crypt_cipher* m_cipher = nullptr;
};

}  // namespace vqtest
