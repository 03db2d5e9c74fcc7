#pragma once
// The engine loaded, initialised and default for ciphers and digests for the whole test
// binary, and small EVP drivers over it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "random.h"
#include "engine_test.h"
#include "hex.h"
#include "vqengine/vqengine.h"

namespace vqtest {

class EvpEngineEnvironment : public EngineEnvironment {
 public:
  EvpEngineEnvironment() : EngineEnvironment(ENGINE_METHOD_CIPHERS | ENGINE_METHOD_DIGESTS) {}
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Whether the queue holds the engine reason; the queue is emptied.
inline bool drainFor(int reason, int lib = 0) {
  if (!lib) lib = ERR_VQENG_library_code();
  bool seen = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    seen |= ERR_GET_LIB(e) == lib && ERR_GET_REASON(e) == reason;
  return seen;
}

inline const EVP_CIPHER* cipherByName(const std::string& name) {
  const EVP_CIPHER* c = EVP_get_cipherbyname(name.c_str());
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// A context set up for `name` with key and IV (either may be empty: not given).
inline CipherCtx cipherCtx(const std::string& name, const Bytes& key, const Bytes& iv, bool enc,
                           bool pad = false) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* c = cipherByName(name);
  if (!c || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.empty() ? nullptr : key.data(),
                              iv.empty() ? nullptr : iv.data(), enc ? 1 : 0) != 1) {
    ADD_FAILURE() << "init " << name;
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  return ctx;
}

// Runs the input through the context in pieces of the given sizes (cycled), then final.
inline Bytes cipherRun(EVP_CIPHER_CTX* ctx, const Bytes& in, const std::vector<size_t>& pieces = {},
                       bool* ok = nullptr) {
  Bytes out(in.size() + 64);
  size_t done = 0, written = 0, k = 0;
  bool good = true;
  while (done < in.size()) {
    size_t n = pieces.empty() ? in.size() : std::min(pieces[k++ % pieces.size()], in.size() - done);
    int outl = 0;
    good &= EVP_CipherUpdate(ctx, out.data() + written, &outl, in.data() + done, static_cast<int>(n)) == 1;
    done += n;
    written += static_cast<size_t>(outl);
  }
  int outl = 0;
  good &= EVP_CipherFinal_ex(ctx, out.data() + written, &outl) == 1;
  written += static_cast<size_t>(outl);
  out.resize(written);
  if (ok)
    *ok = good;
  else
    EXPECT_TRUE(good);
  return out;
}

inline Bytes cipher(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
                    const std::vector<size_t>& pieces = {}, bool pad = false) {
  CipherCtx ctx = cipherCtx(name, key, iv, enc, pad);
  return ctx ? cipherRun(ctx.get(), in, pieces) : Bytes{};
}

// Equal byte strings; on a difference, the first differing offset and the lengths.
inline ::testing::AssertionResult same(const Bytes& a, const Bytes& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure()
         << "lengths " << a.size() << " and " << b.size() << ", first difference at " << i;
}

inline Bytes prefix(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

}  // namespace vqtest
