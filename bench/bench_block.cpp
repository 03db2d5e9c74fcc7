// Block-cipher throughput (ECB through the cipher object, 8 KiB and 16-byte updates)
// against the Debian GOST provider (gostprov in a private library context, in the
// reference child process). The provider has no ECB for Magma and GOST 28147-89; its
// CBC, which runs the same one-block-at-a-time cipher, stands in.
#include <cstdint>
#include <vector>

#include "bench.h"
#include "cipher_common.h"
#include "vq_crypt/vq_crypt.h"

namespace {

using vqbench::cryptContext;
using vqbench::die;
using vqbench::kCipherKey;

// ECB through the cipher object, without key meshing: the block cipher alone.
double oursEcb(unsigned id, size_t size) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(cryptContext(), id, &c) != VQ_CRYPT_OK) die("cipher");
  vq_crypt_cipher_params p{};
  p.mode = 0;
  p.meshing = 1;
  if (vq_crypt_cipher_encrypt_init(c, kCipherKey, 32, &p) != VQ_CRYPT_OK) die("init");
  return vqbench::cipherObjectMbps(c, true, size);
}

// A cipher object with its key schedule alone, for the block routines below it.
vq_crypt_cipher* scheduled(unsigned id) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(cryptContext(), id, &c) != VQ_CRYPT_OK) die("cipher");
  if (c->key_schedule(c, kCipherKey) != VQ_CRYPT_OK) die("key");
  return c;
}

using BulkFn = void (*)(void*, const uint8_t*, uint8_t*, size_t);

// Runs of independent blocks (interleaved) over 8 KiB, as ECB can drive them.
double oursBulk(unsigned id, BulkFn fn) {
  vq_crypt_cipher* c = scheduled(id);
  std::vector<uint8_t> buf(8192, 0x5a);
  const double mb = vqbench::mbps(
      [&] { fn(c->key_context, buf.data(), buf.data(), buf.size() / c->block_size); }, buf.size());
  vq_crypt_cipher_destroy(c);
  return mb;
}

// The single-block operation in a loop over 8 KiB, without the cipher object around it.
double oursBlocks(unsigned id) {
  vq_crypt_cipher* c = scheduled(id);
  std::vector<uint8_t> buf(8192, 0x5a);
  const size_t n = c->block_size;
  const double mb = vqbench::mbps(
      [&] {
        for (size_t i = 0; i < buf.size(); i += n) c->encrypt_block(c->key_context, &buf[i], &buf[i]);
      },
      buf.size());
  vq_crypt_cipher_destroy(c);
  return mb;
}

double reference(const char* name, size_t size) {
  const uint8_t iv[16] = {0};
  return vqbench::referenceCipherMbps(name, iv, true, size);
}

constexpr unsigned kKuz = VQ_CRYPT_CIPHER_KUZNECHIK, kMagma = VQ_CRYPT_CIPHER_MAGMA,
                   kGostA = VQ_CRYPT_CIPHER_GOST28147_A;

}  // namespace

VQ_BENCH(
    kuznyechik_ecb_8k, "MB/s", [] { return oursEcb(kKuz, 8192); },
    [] { return reference("kuznyechik-ecb", 8192); });
VQ_BENCH(
    kuznyechik_ecb_16, "MB/s", [] { return oursEcb(kKuz, 16); },
    [] { return reference("kuznyechik-ecb", 16); });
VQ_BENCH(
    kuznyechik_block_8k, "MB/s", [] { return oursBlocks(kKuz); },
    [] { return reference("kuznyechik-ecb", 8192); });
VQ_BENCH(
    kuznyechik_blocks_8k, "MB/s", [] { return oursBulk(kKuz, vq_crypt_kuznechik_encrypt_blocks_masked); },
    [] { return reference("kuznyechik-ecb", 8192); });
VQ_BENCH(
    magma_ecb_8k, "MB/s", [] { return oursEcb(kMagma, 8192); }, [] { return reference("magma-cbc", 8192); });
VQ_BENCH(
    magma_ecb_16, "MB/s", [] { return oursEcb(kMagma, 16); }, [] { return reference("magma-cbc", 16); });
VQ_BENCH(
    magma_block_8k, "MB/s", [] { return oursBlocks(kMagma); }, [] { return reference("magma-cbc", 8192); });
VQ_BENCH(
    magma_blocks_8k, "MB/s", [] { return oursBulk(kMagma, vq_crypt_magma_encrypt_blocks_masked); },
    [] { return reference("magma-cbc", 8192); });
VQ_BENCH(
    gost28147_ecb_8k, "MB/s", [] { return oursEcb(kGostA, 8192); },
    [] { return reference("gost89-cbc", 8192); });
VQ_BENCH(
    gost28147_ecb_16, "MB/s", [] { return oursEcb(kGostA, 16); }, [] { return reference("gost89-cbc", 16); });
VQ_BENCH(
    gost28147_block_8k, "MB/s", [] { return oursBlocks(kGostA); },
    [] { return reference("gost89-cbc", 8192); });
VQ_BENCH(
    gost28147_blocks_8k, "MB/s", [] { return oursBulk(kGostA, vq_crypt_gost28147_encrypt_blocks_masked); },
    [] { return reference("gost89-cbc", 8192); });
