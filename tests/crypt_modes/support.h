// Fixtures for the cipher-object tests: a library context with a working random
// callback, RAII objects and one-call helpers over the cipher object.
#pragma once

#include <memory>
#include <string>

#include "random.h"
#include "hex.h"
#include "vq_crypt/vq_crypt.h"

namespace vqtest {

// A context whose rng draws from the operating system.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  vq_crypt_ctx* get() const { return ctx_; }

 private:
  vq_crypt_ctx* ctx_ = nullptr;
};

struct CipherDeleter {
  void operator()(vq_crypt_cipher* c) const { vq_crypt_cipher_destroy(c); }
};
using CipherPtr = std::unique_ptr<vq_crypt_cipher, CipherDeleter>;

// Creates a cipher object; fails the test (throws) when creation fails.
CipherPtr makeCipher(vq_crypt_ctx* ctx, unsigned cipherId);

// Cipher id of a vector file's name ("kuznyechik", "magma", a GOST 28147-89 paramset).
unsigned cipherIdOf(const std::string& name);

vq_crypt_cipher_params params(int mode, const Bytes& iv = {}, int meshing = VQ_CRYPT_MESHING_DEFAULT,
                              size_t section = 0, size_t segment = 0);

// One init and update over `data` (split into pieces of `piece` bytes, 0 = one update);
// throws with the code when a call fails.
Bytes crypt(vq_crypt_cipher* c, bool encrypt, const Bytes& key, const vq_crypt_cipher_params& p,
            const Bytes& data, size_t piece = 0);

// The full MAC of `data` with the given parameters (split as above).
Bytes mac(vq_crypt_cipher* c, const Bytes& key, const vq_crypt_mac_params& p, const Bytes& data,
          size_t piece = 0);

// A context whose allocation callbacks audit releases: while auditing is on, every block
// released with a non-zero byte left in it is counted.
vq_crypt_ctx* makeAuditedContext();
void auditReleases(bool on);
int dirtyReleases();

}  // namespace vqtest
