/*
 * Builds library contexts for the tests, drawing random bytes from getrandom, and wraps cipher and
 * MAC calls into one-call helpers that throw std::runtime_error naming the failed step and its
 * code. The audited context routes allocation through a process-wide map of live blocks, so each
 * release can be checked for bytes left non-zero. auditReleases switches that counting on or off,
 * and dirtyReleases reads a total that is only ever incremented. crypt and mac call init on every
 * use, so one cipher object can be reused across records.
 */
#include "random.h"
#include "support.h"

#include <sys/random.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace vqtest {

namespace {

// Loops because one getrandom call may return fewer bytes than asked. Returns 0 once every byte is
// written, and 1 on any call that yields zero or an error.
int osRandom(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length != 0) {
    ssize_t r = getrandom(p, length, 0);
    if (r <= 0) return 1;
    p += r;
    length -= static_cast<size_t>(r);
  }
  return 0;
}

void check(int rc, const char* what) {
  if (rc != VQ_CRYPT_OK)
    throw std::runtime_error(std::string(what) + " failed with code " + std::to_string(rc));
}

std::map<void*, size_t>& liveBlocks() {
  static std::map<void*, size_t> blocks;
  return blocks;
}
bool auditing = false;
int dirty = 0;

void* auditedMalloc(size_t size) {
  void* p = std::malloc(size);
  if (p != nullptr) liveBlocks()[p] = size;
  return p;
}

// Only blocks recorded by auditedMalloc are scanned. Any non-zero byte adds one to dirty, but only
// while auditing is on.
void auditedFree(void* p) {
  if (p == nullptr) return;
  auto it = liveBlocks().find(p);
  if (it != liveBlocks().end()) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    bool clean = true;
    for (size_t i = 0; i < it->second; ++i) clean = clean && bytes[i] == 0;
    if (auditing && !clean) ++dirty;
    liveBlocks().erase(it);
  }
  std::free(p);
}

}  // namespace

vq_crypt_ctx* makeAuditedContext() {
  vq_crypt_callbacks cb{osRandom, nullptr, auditedMalloc, auditedFree};
  vq_crypt_ctx* ctx = nullptr;
  check(vq_crypt_create(&cb, &ctx), "vq_crypt_create");
  return ctx;
}

void auditReleases(bool on) {
  auditing = on;
}

int dirtyReleases() {
  return dirty;
}

Context::Context() {
  vq_crypt_callbacks cb{osRandom, nullptr, nullptr, nullptr};
  check(vq_crypt_create(&cb, &ctx_), "vq_crypt_create");
}

Context::~Context() {
  vq_crypt_destroy(ctx_);
}

CipherPtr makeCipher(vq_crypt_ctx* ctx, unsigned cipherId) {
  vq_crypt_cipher* c = nullptr;
  check(vq_crypt_cipher_create(ctx, cipherId, &c), "vq_crypt_cipher_create");
  return CipherPtr(c);
}

unsigned cipherIdOf(const std::string& name) {
  if (name == "kuznyechik") return VQ_CRYPT_CIPHER_KUZNECHIK;
  if (name == "magma") return VQ_CRYPT_CIPHER_MAGMA;
  if (name == "id-tc26-gost-28147-param-Z") return 16;
  if (name == "id-Gost28147-89-CryptoPro-A-ParamSet") return 17;
  if (name == "id-Gost28147-89-CryptoPro-B-ParamSet") return 18;
  if (name == "id-Gost28147-89-CryptoPro-C-ParamSet") return 19;
  if (name == "id-Gost28147-89-CryptoPro-D-ParamSet") return 20;
  return 0;
}

vq_crypt_cipher_params params(int mode, const Bytes& iv, int meshing, size_t section, size_t segment) {
  vq_crypt_cipher_params p{};
  p.mode = mode;
  p.meshing = meshing;
  p.section_size = section;
  p.segment_size = segment;
  // An empty iv goes in as a null pointer with length 0.
  p.iv = iv.empty() ? nullptr : iv.data();
  p.iv_len = iv.size();
  return p;
}

Bytes crypt(vq_crypt_cipher* c, bool encrypt, const Bytes& key, const vq_crypt_cipher_params& p,
            const Bytes& data, size_t piece) {
  check(encrypt ? vq_crypt_cipher_encrypt_init(c, key.data(), key.size(), &p)
                : vq_crypt_cipher_decrypt_init(c, key.data(), key.size(), &p),
        "init");
  Bytes out(data.size());
  // With 10 bytes and piece 4, updates run at offsets 0, 4 and 8 with lengths 4, 4 and 2. Empty
  // data makes piece 1 only to keep it non-zero; then no update runs, and only init and final
  // reach the cipher.
  if (piece == 0) piece = data.size() == 0 ? 1 : data.size();
  for (size_t off = 0; off < data.size(); off += piece) {
    size_t k = std::min(piece, data.size() - off);
    check(encrypt ? vq_crypt_cipher_encrypt_update(c, data.data() + off, out.data() + off, k)
                  : vq_crypt_cipher_decrypt_update(c, data.data() + off, out.data() + off, k),
          "update");
  }
  if (encrypt)
    vq_crypt_cipher_encrypt_final(c);
  else
    vq_crypt_cipher_decrypt_final(c);
  return out;
}

Bytes mac(vq_crypt_cipher* c, const Bytes& key, const vq_crypt_mac_params& p, const Bytes& data,
          size_t piece) {
  check(vq_crypt_mac_init(c, key.data(), key.size(), &p), "mac init");
  if (piece == 0) piece = data.size() == 0 ? 1 : data.size();
  for (size_t off = 0; off < data.size(); off += piece)
    check(vq_crypt_mac_update(c, data.data() + off, std::min(piece, data.size() - off)), "mac update");
  // mac_final reports the length it wrote through len, and the 16-byte buffer is cut to that
  // length.
  Bytes out(16);
  size_t len = out.size();
  check(vq_crypt_mac_final(c, out.data(), &len), "mac final");
  out.resize(len);
  return out;
}

}  // namespace vqtest
