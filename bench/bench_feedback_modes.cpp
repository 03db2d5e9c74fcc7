// Throughput of the feedback modes on 8 KiB updates against the Debian GOST provider
// (gostprov in a private library context, in the reference child process): CBC both ways
// (encryption is one chain, decryption runs of blocks) and CFB decryption (runs of blocks).
#include <cstdint>

#include "bench.h"
#include "cipher_common.h"
#include "vq_crypt/vq_crypt.h"

namespace {

using vqbench::cryptContext;
using vqbench::die;
using vqbench::kCipherIv;
using vqbench::kCipherKey;

constexpr size_t kMessage = 8192;

// One object keyed once (IV of one block), 8 KiB in-place updates continuing the message.
double ours(unsigned id, int mode, int meshing, bool encrypt) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(cryptContext(), id, &c) != VQ_CRYPT_OK) die("cipher");
  vq_crypt_cipher_params p{};
  p.mode = mode;
  p.meshing = meshing;
  p.iv = kCipherIv;
  p.iv_len = c->block_size;
  const int rc = encrypt ? vq_crypt_cipher_encrypt_init(c, kCipherKey, 32, &p)
                         : vq_crypt_cipher_decrypt_init(c, kCipherKey, 32, &p);
  if (rc != VQ_CRYPT_OK) die("init");
  return vqbench::cipherObjectMbps(c, encrypt, kMessage);
}

double reference(const char* name, bool encrypt) {
  return vqbench::referenceCipherMbps(name, kCipherIv, encrypt, kMessage);
}

constexpr unsigned kKuz = VQ_CRYPT_CIPHER_KUZNECHIK, kMagma = VQ_CRYPT_CIPHER_MAGMA,
                   kGostA = VQ_CRYPT_CIPHER_GOST28147_A;
constexpr int kCbc = VQ_CRYPT_MODE_CBC, kCfb = VQ_CRYPT_MODE_CFB, kNone = VQ_CRYPT_MESHING_NONE,
              kDefault = VQ_CRYPT_MESHING_DEFAULT;

}  // namespace

VQ_BENCH(
    kuznyechik_cbc_encrypt_8k, "MB/s", [] { return ours(kKuz, kCbc, kNone, true); },
    [] { return reference("kuznyechik-cbc", true); });
VQ_BENCH(
    kuznyechik_cbc_decrypt_8k, "MB/s", [] { return ours(kKuz, kCbc, kNone, false); },
    [] { return reference("kuznyechik-cbc", false); });
VQ_BENCH(
    magma_cbc_encrypt_8k, "MB/s", [] { return ours(kMagma, kCbc, kNone, true); },
    [] { return reference("magma-cbc", true); });
VQ_BENCH(
    magma_cbc_decrypt_8k, "MB/s", [] { return ours(kMagma, kCbc, kNone, false); },
    [] { return reference("magma-cbc", false); });
// Ours changes the key every 1024 bytes (CryptoPro key meshing, the default for ids 16-20).
VQ_BENCH(
    gost89_cbc_decrypt_8k, "MB/s", [] { return ours(kGostA, kCbc, kDefault, false); },
    [] { return reference("gost89-cbc", false); });
VQ_BENCH(
    kuznyechik_cfb_decrypt_8k, "MB/s", [] { return ours(kKuz, kCfb, kNone, false); },
    [] { return reference("kuznyechik-cfb", false); });
// Both sides change the key every 1024 bytes.
VQ_BENCH(
    gost89_cfb_decrypt_8k, "MB/s", [] { return ours(kGostA, kCfb, kDefault, false); },
    [] { return reference("gost89", false); });
