// Ciphers and digests through EVP with our engine as the default, 8 KiB per call, against
// the Debian GOST provider (gostprov in a private library context, in the reference child
// process; its CTR-ACPKM-OMAC cannot be set up, so that case has no reference). The
// figures show what the EVP layer costs on top of the primitives (compare
// kuznyechik_ctr_8k, magma_ctr_8k, gost89_cnt_meshing_8k, streebog256_8k, streebog512_8k).
#if defined(VQ_BENCH_ENGINE)

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench.h"
#include "cipher_common.h"
#include "vqengine/vqengine.h"

namespace {

using vqbench::die;
using vqbench::kCipherIv;

constexpr size_t kMessage = 8192;

// Our engine, default for ciphers and digests while a case runs.
struct EngineScope {
  EngineScope() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (vq_eng_load_engine() != 1 || ENGINE_init(vq_eng_get0_engine()) != 1 ||
        ENGINE_set_default(vq_eng_get0_engine(), ENGINE_METHOD_CIPHERS | ENGINE_METHOD_DIGESTS) != 1)
      die("engine");
  }
  ~EngineScope() {
    ENGINE* e = vq_eng_get0_engine();
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_digests(e);
    ENGINE_finish(e);
    vq_eng_unload_engine();
  }
};

double digest(const EVP_MD* md, const char* name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) die(name);
  std::vector<uint8_t> msg(kMessage, 0x5a);
  uint8_t out[64];
  const double mb = vqbench::mbps(
      [&] {
        unsigned len = sizeof out;
        if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, msg.data(), msg.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, out, &len) != 1)
          die(name);
        msg[0] ^= out[0];
      },
      kMessage);
  EVP_MD_CTX_free(ctx);
  return mb;
}

double oursCipher(const char* name) {
  EngineScope scope;
  const double mb = vqbench::evpCipherMbps(EVP_get_cipherbyname(name), kCipherIv, true, kMessage, name);
  if (mb < 0) die(name);
  return mb;
}

double oursDigest(const char* name) {
  EngineScope scope;
  return digest(EVP_get_digestbyname(name), name);
}

double referenceCipher(const char* name) {
  // -1 where the provider cannot set the cipher up (its CTR-ACPKM-OMAC cannot).
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(vqbench::referenceContext(), name, nullptr);
  const double mb = vqbench::evpCipherMbps(cipher, kCipherIv, true, kMessage, name);
  EVP_CIPHER_free(cipher);
  return mb;
}

double referenceDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(vqbench::referenceContext(), name, nullptr);
  const double mb = digest(md, name);
  EVP_MD_free(md);
  return mb;
}

}  // namespace

VQ_BENCH(
    engine_kuznyechik_ctr_8k, "MB/s", [] { return oursCipher("kuznyechik-ctr"); },
    [] { return referenceCipher("kuznyechik-ctr"); });
VQ_BENCH(
    engine_magma_ctr_8k, "MB/s", [] { return oursCipher("magma-ctr"); },
    [] { return referenceCipher("magma-ctr"); });
VQ_BENCH(
    engine_gost89_cnt_8k, "MB/s", [] { return oursCipher("gost89-cnt"); },
    [] { return referenceCipher("gost89-cnt"); });
VQ_BENCH(
    engine_kuznyechik_ctr_acpkm_omac_8k, "MB/s", [] { return oursCipher("kuznyechik-ctr-acpkm-omac"); },
    [] { return referenceCipher("kuznyechik-ctr-acpkm-omac"); });
VQ_BENCH(
    engine_md_gost12_256_8k, "MB/s", [] { return oursDigest("md_gost12_256"); },
    [] { return referenceDigest("md_gost12_256"); });
VQ_BENCH(
    engine_md_gost12_512_8k, "MB/s", [] { return oursDigest("md_gost12_512"); },
    [] { return referenceDigest("md_gost12_512"); });

#endif  // VQ_BENCH_ENGINE
