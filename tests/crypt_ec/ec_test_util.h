/*
 * Converts between the library's little-endian 64-bit word arrays and OpenSSL BIGNUMs, and builds
 * OpenSSL groups and points from a curve record so tests can recompute the library's results
 * independently. Each OpenSSL object is held by a unique_ptr whose deleter calls the matching free
 * function, so early returns, thrown errors and failed assertions release it. Every helper goes
 * through little-endian byte strings via toBn and fromBn, and the record's word count n fixes
 * every width.
 */
#pragma once
// OpenSSL BN/EC_GROUP counterparts of the curve records, for cross-checks.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vq_crypt/ec.h"

namespace ectest {

using Words = std::vector<uint64_t>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

// Byte j of word i becomes byte 8i + j. For example, the word 0x0102 at index 0 gives bytes 02 01
// followed by zeros, so the BIGNUM equals the whole array read as one number.
inline Bn toBn(const uint64_t* w, size_t n) {
  std::vector<uint8_t> le(8 * n);
  for (size_t i = 0; i < 8 * n; ++i) le[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

inline Words fromBn(const BIGNUM* b, size_t n) {
  std::vector<uint8_t> le(8 * n);
  // A value needing more than 8n bytes makes the pad call fail, and the helper throws rather than
  // truncating.
  if (BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size())) < 0) throw std::runtime_error("BN too long");
  Words w(n, 0);
  for (size_t i = 0; i < 8 * n; ++i) w[i / 8] |= static_cast<uint64_t>(le[i]) << (8 * (i % 8));
  return w;
}

inline Words randomWords(size_t n) {
  Words w(n);
  RAND_bytes(reinterpret_cast<unsigned char*>(w.data()), static_cast<int>(8 * n));
  return w;
}

// A uniform value below m.
inline Words randomBelow(const uint64_t* m, size_t n) {
  // BN_rand_range draws from 0 to m - 1 inclusive.
  Bn bm = toBn(m, n), r(BN_new());
  BN_rand_range(r.get(), bm.get());
  return fromBn(r.get(), n);
}

inline Group makeGroup(const vq_crypt_ec_curve* c, BN_CTX* ctx) {
  size_t n = c->words;
  Bn p = toBn(c->p, n), a = toBn(c->a, n), b = toBn(c->b, n);
  // The group uses y² = x³ + ax + b over p, and the generator is set with order q and the record's
  // cofactor, so OpenSSL works with the same parameters as the record.
  Group g(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx));
  if (!g) throw std::runtime_error("EC_GROUP_new_curve_GFp");
  Point gen(EC_POINT_new(g.get()));
  Bn gx = toBn(c->gx, n), gy = toBn(c->gy, n), q = toBn(c->q, n);
  Bn h(BN_new());
  BN_set_word(h.get(), c->cofactor);
  if (!EC_POINT_set_affine_coordinates(g.get(), gen.get(), gx.get(), gy.get(), ctx) ||
      !EC_GROUP_set_generator(g.get(), gen.get(), q.get(), h.get()))
    throw std::runtime_error("EC_GROUP_set_generator");
  return g;
}

inline vq_crypt_ec_affine toAffine(const EC_GROUP* g, const EC_POINT* pt, size_t n, BN_CTX* ctx) {
  Bn x(BN_new()), y(BN_new());
  // The point at infinity has no affine coordinates, so this throws for it.
  if (!EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), ctx)) throw std::runtime_error("at infinity");
  vq_crypt_ec_affine a;
  // Zeroing first leaves every word above n at 0, so whole records can be compared.
  std::memset(&a, 0, sizeof a);
  Words wx = fromBn(x.get(), n), wy = fromBn(y.get(), n);
  std::memcpy(a.x, wx.data(), 8 * n);
  std::memcpy(a.y, wy.data(), 8 * n);
  return a;
}

inline Point fromAffine(const EC_GROUP* g, const vq_crypt_ec_affine& a, size_t n, BN_CTX* ctx) {
  Point pt(EC_POINT_new(g));
  Bn x = toBn(a.x, n), y = toBn(a.y, n);
  // Throws when the coordinates do not lie on the group's curve.
  if (!EC_POINT_set_affine_coordinates(g, pt.get(), x.get(), y.get(), ctx)) throw std::runtime_error("not on curve");
  return pt;
}

// Computes k·G with the group's generator. k is read at its full word count, so values of q and
// above are accepted.
inline Point mulG(const EC_GROUP* g, const Words& k, BN_CTX* ctx) {
  Point pt(EC_POINT_new(g));
  Bn bk = toBn(k.data(), k.size());
  EC_POINT_mul(g, pt.get(), bk.get(), nullptr, nullptr, ctx);
  return pt;
}

inline const int kCurveIds[] = {42, 43, 44, 45, 74, 75, 76};

}  // namespace ectest
