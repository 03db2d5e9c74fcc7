// Hash throughput: Streebog-256/512 and GOST R 34.11-94 (CryptoPro set) on 8 KiB and
// 16-byte messages. Ours drives a reused hash object (init, update, final), as the
// engine's digester does; the reference does the same with a reused EVP_MD_CTX on the
// Debian GOST provider, loaded into a private library context in the child process.

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <vector>

#include "../crypt/src/hash_internal.h"
#include "bench.h"
#include "vq_crypt/hash.h"

namespace {

double ours(int type, size_t size, bool portable = false) {
  vq_crypt::streebog_force_portable(portable || vqbench::portableForced());
  vq_crypt_ctx ctx{};
  ctx.malloc = malloc;
  ctx.free = free;
  vq_crypt_hash* h = nullptr;
  if (vq_crypt_hash_create(&ctx, type, &h) != VQ_CRYPT_OK) return -1;
  std::vector<uint8_t> msg(size, 0x5a);
  uint8_t out[64];
  const double r = vqbench::mbps(
      [&] {
        size_t len = sizeof out;
        vq_crypt_hash_init(h);
        vq_crypt_hash_update(h, msg.data(), msg.size());
        vq_crypt_hash_final(h, out, &len);
        msg[0] ^= out[0];
      },
      size);
  vq_crypt_hash_destroy(h);
  vq_crypt::streebog_force_portable(vqbench::portableForced());
  return r;
}

double reference(const char* name, size_t size) {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* prov = lib ? OSSL_PROVIDER_load(lib, "gostprov") : nullptr;
  EVP_MD* md = prov ? EVP_MD_fetch(lib, name, nullptr) : nullptr;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  double r = -1;
  if (md != nullptr && mctx != nullptr) {
    std::vector<uint8_t> msg(size, 0x5a);
    uint8_t out[64];
    r = vqbench::mbps(
        [&] {
          unsigned len = sizeof out;
          EVP_DigestInit_ex(mctx, md, nullptr);
          EVP_DigestUpdate(mctx, msg.data(), msg.size());
          EVP_DigestFinal_ex(mctx, out, &len);
          msg[0] ^= out[0];
        },
        size);
  } else {
    std::fprintf(stderr, "gostprov digest %s unavailable\n", name);
  }
  EVP_MD_CTX_free(mctx);
  EVP_MD_free(md);
  if (prov) OSSL_PROVIDER_unload(prov);
  OSSL_LIB_CTX_free(lib);
  return r;
}

}  // namespace

VQ_BENCH(streebog256_8k, "MB/s", [] { return ours(1, 8192); }, [] { return reference("md_gost12_256", 8192); });
VQ_BENCH(streebog512_8k, "MB/s", [] { return ours(2, 8192); }, [] { return reference("md_gost12_512", 8192); });
VQ_BENCH(gost3411_94_8k, "MB/s", [] { return ours(0, 8192); }, [] { return reference("md_gost94", 8192); });
// The table path that processors without AVX-512 VBMI and GFNI run.
VQ_BENCH(streebog256_8k_portable, "MB/s", [] { return ours(1, 8192, true); },
         [] { return reference("md_gost12_256", 8192); });
VQ_BENCH(streebog256_16, "MB/s", [] { return ours(1, 16); }, [] { return reference("md_gost12_256", 16); });
VQ_BENCH(streebog512_16, "MB/s", [] { return ours(2, 16); }, [] { return reference("md_gost12_512", 16); });
VQ_BENCH(streebog256_16_portable, "MB/s", [] { return ours(1, 16, true); },
         [] { return reference("md_gost12_256", 16); });
VQ_BENCH(gost3411_94_16, "MB/s", [] { return ours(0, 16); }, [] { return reference("md_gost94", 16); });
