// Jacobian point arithmetic, scalar multiplication, point checks and random scalars.
// Operations on secret scalars (the ladder, the windowed variable-base multiplication, the
// base-point tables) keep a fixed flow and fixed memory accesses; verification's double
// multiplication and the inversions of public values depend on their data.
#include <string.h>

#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "ec_field_mulx.h"
#include "ec_reduce.h"
#include "util.h"
#include "vq_crypt/ec.h"
#include "vq_crypt/mp.h"

using namespace vq_ec;

namespace {

using vq_crypt::wipe;

// Curve policies: the word count, the reduction and the doubling of each record, so
// that the field arithmetic inlines. Records other than the seven (test curves) go
// through their function pointers.
enum DoublingKind { kDoubleMinus3, kDoubleDefault, kDoubleViaRecord };

using ReduceFn = void (*)(const u64*, u64*);

// FastReduce is the same reduction in BMI2/ADX code where there is one, used alongside
// the 4-word products of that kind.
template <int N_, ReduceFn Reduce, DoublingKind D, ReduceFn FastReduce = Reduce>
struct FixedCurve {
  static constexpr int N = N_;
  static constexpr DoublingKind kDouble = D;
  __attribute__((always_inline)) static void reduce(const vq_crypt_ec_work*, const u64* in, u64* out) {
    Reduce(in, out);
  }
  __attribute__((always_inline)) static void reduce_fast(const vq_crypt_ec_work*, const u64* in, u64* out) {
    FastReduce(in, out);
  }
};

template <int N_>
struct RecordCurve {
  static constexpr int N = N_;
  static constexpr DoublingKind kDouble = kDoubleViaRecord;
  static void reduce(const vq_crypt_ec_work* w, const u64* in, u64* out) { w->curve->reduce(in, out); }
  static void reduce_fast(const vq_crypt_ec_work* w, const u64* in, u64* out) { w->curve->reduce(in, out); }
};

#ifndef VQ_EC_MULX
constexpr ReduceFn reduce_256m617_mulx = reduce_256m617;
constexpr ReduceFn reduce_255p3225_mulx = reduce_255p3225;
#endif

using Curve42 = FixedCurve<4, reduce_256m617, kDoubleDefault, reduce_256m617_mulx>;
using Curve43 = FixedCurve<4, reduce_256m617, kDoubleMinus3, reduce_256m617_mulx>;
using Curve44 = FixedCurve<4, reduce_255p3225, kDoubleMinus3, reduce_255p3225_mulx>;
using Curve45 = FixedCurve<4, reduce_cryptopro_c, kDoubleMinus3>;
using Curve74 = FixedCurve<8, reduce_512m569, kDoubleMinus3>;
using Curve75 = FixedCurve<8, reduce_511p111, kDoubleMinus3>;
using Curve76 = FixedCurve<8, reduce_512m569, kDoubleDefault>;

template <class P>
struct Tag {
  using type = P;
};

// Calls fn(Tag<policy>) for the curve of a record.
template <class Fn>
auto dispatch(const vq_crypt_ec_curve* c, Fn&& fn) {
  if (c == &ec_gost_paramset_A_Edwards) return fn(Tag<Curve42>{});
  if (c == &ec_gost_paramset_A) return fn(Tag<Curve43>{});
  if (c == &ec_gost_paramset_B) return fn(Tag<Curve44>{});
  if (c == &ec_gost_paramset_C) return fn(Tag<Curve45>{});
  if (c == &ec_gost_paramset_A512) return fn(Tag<Curve74>{});
  if (c == &ec_gost_paramset_B512) return fn(Tag<Curve75>{});
  if (c == &ec_gost_paramset_C512_Edwards) return fn(Tag<Curve76>{});
  if (c->words == 4) return fn(Tag<RecordCurve<4>>{});
  return fn(Tag<RecordCurve<8>>{});
}

#define VQ_EC_DISPATCH(curve, call) dispatch(curve, [&](auto tag) { using P = typename decltype(tag)::type; return call; })

// One call per field product, with the multiplication and the reduction inlined into it:
// no call between them, while the point formulas that use it many times stay small.
// The choice of the 4-word product depends only on the processor.
template <class P>
__attribute__((noinline)) void fmul(vq_crypt_ec_work* w, u64* r, const u64* a, const u64* b) {
  constexpr int N = P::N;
  u64 t[2 * N];
#ifdef VQ_EC_MULX
  if (N == 4 && mulx_words_enabled()) {
    mul4_mulx(t, a, b);
    P::reduce_fast(w, t, r);
    return;
  }
#endif
  mul<N>(t, a, b);
  P::reduce(w, t, r);
}

template <class P>
__attribute__((noinline)) void fsqr(vq_crypt_ec_work* w, u64* r, const u64* a) {
  constexpr int N = P::N;
  u64 t[2 * N];
#ifdef VQ_EC_MULX
  if (N == 4 && mulx_words_enabled()) {
    sqr4_mulx(t, a);
    P::reduce_fast(w, t, r);
    return;
  }
#endif
  sqr<N>(t, a);
  P::reduce(w, t, r);
}

template <class P>
void double_minus3(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* pt);
template <class P>
void double_default(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* pt);

template <class P>
inline void dbl(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* pt) {
  if constexpr (P::kDouble == kDoubleMinus3) double_minus3<P>(w, pt);
  else if constexpr (P::kDouble == kDoubleDefault) double_default<P>(w, pt);
  else w->curve->dbl(w, pt);
}

template <class P>
inline void fadd(vq_crypt_ec_work* w, u64* r, const u64* a, const u64* b) {
  constexpr int N = P::N;
  add_mod<N>(r, a, b, w->curve->p);
}

template <class P>
inline void fsub(vq_crypt_ec_work* w, u64* r, const u64* a, const u64* b) {
  constexpr int N = P::N;
  sub_mod<N>(r, a, b, w->curve->p);
}

template <int N>
inline void set_one(u64* r) {
  set_zero<N>(r);
  r[0] = 1;
}

template <int N>
void set_infinity(vq_crypt_ec_jacobian* p) {
  set_one<N>(p->x);
  set_one<N>(p->y);
  set_zero<N>(p->z);
}

template <int N>
void select_point(vq_crypt_ec_jacobian* r, const vq_crypt_ec_jacobian* a, u64 mask) {
  select<N>(r->x, a->x, mask);
  select<N>(r->y, a->y, mask);
  select<N>(r->z, a->z, mask);
}

template <int N>
void cswap_point(vq_crypt_ec_jacobian* a, vq_crypt_ec_jacobian* b, u64 mask) {
  for (int i = 0; i < N; ++i) {
    u64 t = (a->x[i] ^ b->x[i]) & mask;
    a->x[i] ^= t;
    b->x[i] ^= t;
    t = (a->y[i] ^ b->y[i]) & mask;
    a->y[i] ^= t;
    b->y[i] ^= t;
    t = (a->z[i] ^ b->z[i]) & mask;
    a->z[i] ^= t;
    b->z[i] ^= t;
  }
}

// Common tail of both doublings, from the halved slope M' = M / 2:
// X3 = M'^2 - 2 X Y^2, Y3 = M' (X Y^2 - X3) - Y^4, Z3 = Y Z.
template <class P>
void double_tail(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* pt, const u64* m) {
  constexpr int N = P::N;
  u64 y2[N], xy2[N], y4[N], t[N], x3[N], mh[N];
  half_mod<N>(mh, m, w->curve->p);
  fsqr<P>(w, y2, pt->y);
  fmul<P>(w, xy2, pt->x, y2);
  fsqr<P>(w, y4, y2);
  fsqr<P>(w, x3, mh);
  fsub<P>(w, x3, x3, xy2);
  fsub<P>(w, x3, x3, xy2);
  fsub<P>(w, t, xy2, x3);
  fmul<P>(w, t, mh, t);
  fmul<P>(w, pt->z, pt->y, pt->z);  // Z = 0 stays 0: infinity is left at infinity
  fsub<P>(w, pt->y, t, y4);
  copy<N>(pt->x, x3);
}

template <class P>
void double_minus3(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* pt) {
  constexpr int N = P::N;
  u64 saved[3][N];
  u64 inf = zero_mask<N>(pt->z);
  copy<N>(saved[0], pt->x);
  copy<N>(saved[1], pt->y);
  copy<N>(saved[2], pt->z);
  u64 z2[N], a[N], b[N], m[N];
  fsqr<P>(w, z2, pt->z);
  fsub<P>(w, a, pt->x, z2);
  fadd<P>(w, b, pt->x, z2);
  fmul<P>(w, a, a, b);  // (X - Z^2)(X + Z^2)
  fadd<P>(w, m, a, a);
  fadd<P>(w, m, m, a);
  double_tail<P>(w, pt, m);
  select<N>(pt->x, saved[0], inf);
  select<N>(pt->y, saved[1], inf);
  select<N>(pt->z, saved[2], inf);
}

template <class P>
void double_default(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* pt) {
  constexpr int N = P::N;
  u64 saved[3][N];
  u64 inf = zero_mask<N>(pt->z);
  copy<N>(saved[0], pt->x);
  copy<N>(saved[1], pt->y);
  copy<N>(saved[2], pt->z);
  u64 x2[N], z2[N], z4[N], m[N];
  fsqr<P>(w, x2, pt->x);
  fsqr<P>(w, z2, pt->z);
  fsqr<P>(w, z4, z2);
  fmul<P>(w, z4, w->curve->a, z4);
  fadd<P>(w, m, x2, x2);
  fadd<P>(w, m, m, x2);
  fadd<P>(w, m, m, z4);  // 3 X^2 + a Z^4
  double_tail<P>(w, pt, m);
  select<N>(pt->x, saved[0], inf);
  select<N>(pt->y, saved[1], inf);
  select<N>(pt->z, saved[2], inf);
}

// P1 = P1 + P2 (both Jacobian). Infinity on either side is handled by selection; only
// the addition of a point to itself branches (to the doubling).
template <class P>
void jacobian_add(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* p1, const vq_crypt_ec_jacobian* p2) {
  constexpr int N = P::N;
  u64 inf1 = zero_mask<N>(p1->z), inf2 = zero_mask<N>(p2->z);
  u64 z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], r[N], t[N];
  fsqr<P>(w, z1z1, p1->z);
  fsqr<P>(w, z2z2, p2->z);
  fmul<P>(w, u1, p1->x, z2z2);
  fmul<P>(w, u2, p2->x, z1z1);
  fmul<P>(w, s1, p1->y, p2->z);
  fmul<P>(w, s1, s1, z2z2);
  fmul<P>(w, s2, p2->y, p1->z);
  fmul<P>(w, s2, s2, z1z1);
  fsub<P>(w, h, u2, u1);
  fsub<P>(w, r, s2, s1);
  if (~inf1 & ~inf2 & zero_mask<N>(h) & zero_mask<N>(r)) {
    dbl<P>(w, p1);
    return;
  }
  vq_crypt_ec_jacobian sum;
  u64 h2[N], h3[N], v[N];
  fmul<P>(w, sum.z, p1->z, p2->z);
  fmul<P>(w, sum.z, sum.z, h);
  fsqr<P>(w, h2, h);
  fmul<P>(w, h3, h2, h);
  fmul<P>(w, v, u1, h2);
  fsqr<P>(w, sum.x, r);
  fsub<P>(w, sum.x, sum.x, h3);
  fsub<P>(w, sum.x, sum.x, v);
  fsub<P>(w, sum.x, sum.x, v);
  fsub<P>(w, t, v, sum.x);
  fmul<P>(w, t, r, t);
  fmul<P>(w, s1, s1, h3);
  fsub<P>(w, sum.y, t, s1);
  select_point<N>(&sum, p2, inf1);
  select_point<N>(&sum, p1, inf2);
  // A point plus its negative: (1, 1, 0).
  u64 inf3 = zero_mask<N>(sum.z);
  u64 one[N];
  set_one<N>(one);
  select<N>(sum.x, one, inf3);
  select<N>(sum.y, one, inf3);
  *p1 = sum;
}

// P1 = P1 + (x2, y2, 1) without the cases the callers rule out or select around:
// returns the sum's H and R so that the caller sees P1 = +-P2.
template <class P>
void mixed_add_raw(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* out, const vq_crypt_ec_jacobian* p1,
                   const u64* x2, const u64* y2, u64* h, u64* r) {
  constexpr int N = P::N;
  u64 z1z1[N], u2[N], s2[N], h2[N], h3[N], v[N], t[N];
  fsqr<P>(w, z1z1, p1->z);
  fmul<P>(w, u2, x2, z1z1);
  fmul<P>(w, s2, y2, p1->z);
  fmul<P>(w, s2, s2, z1z1);
  fsub<P>(w, h, u2, p1->x);
  fsub<P>(w, r, s2, p1->y);
  fmul<P>(w, out->z, p1->z, h);
  fsqr<P>(w, h2, h);
  fmul<P>(w, h3, h2, h);
  fmul<P>(w, v, p1->x, h2);
  fsqr<P>(w, out->x, r);
  fsub<P>(w, out->x, out->x, h3);
  fsub<P>(w, out->x, out->x, v);
  fsub<P>(w, out->x, out->x, v);
  fsub<P>(w, t, v, out->x);
  fmul<P>(w, t, r, t);
  fmul<P>(w, h3, p1->y, h3);
  fsub<P>(w, out->y, t, h3);
}

// Variable-time mixed addition for verification.
template <class P>
void mixed_add_vartime(vq_crypt_ec_work* w, vq_crypt_ec_jacobian* p1, const vq_crypt_ec_affine* p2) {
  constexpr int N = P::N;
  if (zero_mask<N>(p1->z)) {
    vq_crypt_ec_affine_to_jacobian(w, p1, p2, nullptr);
    return;
  }
  vq_crypt_ec_jacobian sum;
  u64 h[N], r[N];
  mixed_add_raw<P>(w, &sum, p1, p2->x, p2->y, h, r);
  if (zero_mask<N>(h)) {
    if (zero_mask<N>(r)) {
      dbl<P>(w, p1);
    } else {
      set_infinity<N>(p1);
    }
    return;
  }
  *p1 = sum;
}

// r = a^(p-2) = a^-1 mod p (a != 0). The exponent is public; its bits choose the steps.
// For p = 2^(64n) - c the exponent is one long run of ones and a short tail: a^(2^L - 1)
// for the run comes from a chain of a^(2^(2^k) - 1), which saves most multiplications
// of a windowed exponentiation; other primes use 4-bit windows.
template <class P>
void field_inverse(vq_crypt_ec_work* w, u64* r, const u64* a) {
  constexpr int N = P::N;
  u64 e[N], two[N];
  set_zero<N>(two);
  two[0] = 2;
  sub<N>(e, w->curve->p, two);
  auto bit = [&](int i) { return static_cast<unsigned>(e[i / 64] >> (i % 64)) & 1; };
  int top = 64 * N - 1;
  while (top > 0 && !bit(top)) --top;
  int run = 0;
  while (top - run >= 0 && bit(top - run)) ++run;
  u64 acc[N];
  if (run >= 32) {
    // ones[k] = a^(2^(2^k) - 1)
    u64 ones[10][N];
    copy<N>(ones[0], a);
    int levels = 1;
    while ((2 << (levels - 1)) <= run && levels < 10) {
      int half = 1 << (levels - 1);
      copy<N>(ones[levels], ones[levels - 1]);
      for (int i = 0; i < half; ++i) fsqr<P>(w, ones[levels], ones[levels]);
      fmul<P>(w, ones[levels], ones[levels], ones[levels - 1]);
      ++levels;
    }
    // acc = a^(2^L - 1) for a run of L ones appended to acc (acc^(2^L) a^(2^L - 1)).
    bool started = false;
    auto append_ones = [&](int len) {
      for (int k = levels - 1; k >= 0; --k) {
        if (!(len & (1 << k))) continue;
        if (!started) {
          copy<N>(acc, ones[k]);
          started = true;
          continue;
        }
        for (int i = 0; i < (1 << k); ++i) fsqr<P>(w, acc, acc);
        fmul<P>(w, acc, acc, ones[k]);
      }
    };
    append_ones(run);
    int i = top - run;
    while (i >= 0) {
      int len = 0;
      unsigned b = bit(i);
      while (i - len >= 0 && bit(i - len) == b) ++len;
      if (b) {
        append_ones(len);
      } else {
        for (int k = 0; k < len; ++k) fsqr<P>(w, acc, acc);
      }
      i -= len;
    }
    wipe(ones, sizeof ones);
  } else {
    u64 tab[16][N];
    set_one<N>(tab[0]);
    copy<N>(tab[1], a);
    for (int i = 2; i < 16; ++i) fmul<P>(w, tab[i], tab[i - 1], a);
    set_one<N>(acc);
    for (int i = 16 * N - 1; i >= 0; --i) {
      for (int k = 0; k < 4; ++k) fsqr<P>(w, acc, acc);
      unsigned d = static_cast<unsigned>(e[i / 16] >> (4 * (i % 16))) & 15;
      if (d) fmul<P>(w, acc, acc, tab[d]);
    }
    wipe(tab, sizeof tab);
  }
  copy<N>(r, acc);
  wipe(acc, sizeof acc);
}

// a^-1 mod p for a public a != 0: the binary extended Euclid of the multi-precision
// layer, faster than the fixed exponentiation and used only where nothing is secret.
template <class P>
void field_inverse_public(vq_crypt_ec_work* w, u64* r, const u64* a) {
  constexpr int N = P::N;
  u64 work[3 * N];
  vq_crypt_mp_inv_mod(N, a, w->curve->p, work, r);
}

template <class P>
int to_affine(vq_crypt_ec_work* w, const vq_crypt_ec_jacobian* pt, vq_crypt_ec_affine* out, bool secret = true) {
  constexpr int N = P::N;
  if (zero_mask<N>(pt->z)) return 0;
  u64 z[N], z2[N], z3[N];
  if (secret) field_inverse<P>(w, z, pt->z);
  else field_inverse_public<P>(w, z, pt->z);
  fsqr<P>(w, z2, z);
  fmul<P>(w, z3, z2, z);
  fmul<P>(w, out->x, pt->x, z2);
  fmul<P>(w, out->y, pt->y, z3);
  for (int i = N; i < VQ_CRYPT_EC_MAX_WORDS; ++i) out->x[i] = out->y[i] = 0;
  return 1;
}

inline unsigned scalar_bit(const u64* k, unsigned i) { return static_cast<unsigned>(k[i / 64] >> (i % 64)) & 1; }

template <class P>
int ladder(vq_crypt_ec_work* w, const u64* scalar, unsigned bits, vq_crypt_ec_affine* out) {
  constexpr int N = P::N;
  vq_crypt_ec_jacobian r0, r1 = w->point[0];
  set_infinity<N>(&r0);
  u64 swapped = 0;
  for (unsigned i = bits; i-- > 0;) {
    // Slot r0 holds R(b) and slot r1 holds R(1-b) for this bit.
    u64 b = 0 - static_cast<u64>(scalar_bit(scalar, i));
    cswap_point<N>(&r0, &r1, b ^ swapped);
    swapped = b;
    jacobian_add<P>(w, &r1, &r0);
    dbl<P>(w, &r0);
  }
  cswap_point<N>(&r0, &r1, swapped);
  int ok = to_affine<P>(w, &r0, out);
  wipe(&r0, sizeof r0);
  wipe(&r1, sizeof r1);
  return ok;
}

template <class P>
int on_curve(vq_crypt_ec_work* w, const vq_crypt_ec_affine* pt) {
  constexpr int N = P::N;
  const vq_crypt_ec_curve* c = w->curve;
  u64 d[N];
  if (!sub<N>(d, pt->x, c->p) || !sub<N>(d, pt->y, c->p)) return 0;  // x, y < p
  u64 lhs[N], rhs[N];
  fsqr<P>(w, lhs, pt->y);
  fsqr<P>(w, rhs, pt->x);
  fadd<P>(w, rhs, rhs, c->a);
  fmul<P>(w, rhs, rhs, pt->x);
  fadd<P>(w, rhs, rhs, c->b);
  return equal_mask<N>(lhs, rhs) != 0;
}

// The candidates for an x-coordinate below p that is r modulo q: r, r + q, ... below p.
// fn(candidate) returns true to stop; the result is whether it did.
template <int N, class Fn>
bool for_each_x_candidate(const vq_crypt_ec_curve* c, const u64* r, Fn&& fn) {
  u64 cand[N], d[N];
  copy<N>(cand, r);
  while (sub<N>(d, cand, c->p)) {  // cand < p
    if (fn(static_cast<const u64*>(cand))) return true;
    if (add<N>(cand, cand, c->q)) break;
  }
  return false;
}

// How a double multiplication ends: with `r` null, the affine result (1, or 0 at
// infinity); otherwise whether its x-coordinate is r modulo q (1 or 0, -1 at infinity),
// which needs no inversion.
template <class P>
int finish_jacobian(vq_crypt_ec_work* w, const vq_crypt_ec_jacobian* acc, vq_crypt_ec_affine* out, const u64* r) {
  constexpr int N = P::N;
  if (!r) return to_affine<P>(w, acc, out, false);
  if (zero_mask<N>(acc->z)) return -1;
  u64 z2[N], rhs[N];
  fsqr<P>(w, z2, acc->z);
  return for_each_x_candidate<N>(w->curve, r, [&](const u64* cand) {
    fmul<P>(w, rhs, cand, z2);  // x = X / Z^2
    return equal_mask<N>(rhs, acc->x) != 0;
  });
}

// k1 G + k2 P over joint 2-bit windows: a table of i G + j P (i, j in 0..3) in affine
// form, two doublings and at most one addition per window. Public data only.
template <class P>
int shamir_weierstrass(vq_crypt_ec_work* w, const u64* k1, const vq_crypt_ec_affine* p, const u64* k2,
                       vq_crypt_ec_affine* out, const u64* r) {
  constexpr int N = P::N;
  const vq_crypt_ec_curve* c = w->curve;
  unsigned b1 = 0, b2 = 0;
  for (int i = N - 1; i >= 0 && !b1; --i)
    if (k1[i]) b1 = 64 * i + 64 - __builtin_clzll(k1[i]);
  for (int i = N - 1; i >= 0 && !b2; --i)
    if (k2[i]) b2 = 64 * i + 64 - __builtin_clzll(k2[i]);
  unsigned top = b1 > b2 ? b1 : b2;
  if (top == 0) return r ? -1 : 0;
  vq_crypt_ec_affine g;
  memset(&g, 0, sizeof g);
  copy<N>(g.x, c->gx);
  copy<N>(g.y, c->gy);
  // Jacobian table, then one inversion for all its finite entries.
  vq_crypt_ec_jacobian jt[4][4];
  vq_crypt_ec_affine_to_jacobian(w, &jt[1][0], &g, nullptr);
  vq_crypt_ec_affine_to_jacobian(w, &jt[0][1], p, nullptr);
  for (int k = 2; k < 4; ++k) {
    jt[k][0] = jt[k - 1][0];
    mixed_add_vartime<P>(w, &jt[k][0], &g);
    jt[0][k] = jt[0][k - 1];
    mixed_add_vartime<P>(w, &jt[0][k], p);
  }
  for (int i = 1; i < 4; ++i)
    for (int j = 1; j < 4; ++j) {
      jt[i][j] = jt[0][j];
      jacobian_add<P>(w, &jt[i][j], &jt[i][0]);
    }
  vq_crypt_ec_affine table[4][4];
  bool finite[4][4] = {};
  u64 prefix[16][N], inv[N], zi[N], zi2[N];
  int count = 0;
  int order[16][2];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      if ((i | j) == 0 || zero_mask<N>(jt[i][j].z)) continue;
      finite[i][j] = true;
      if (count == 0) copy<N>(prefix[0], jt[i][j].z);
      else fmul<P>(w, prefix[count], prefix[count - 1], jt[i][j].z);
      order[count][0] = i;
      order[count][1] = j;
      ++count;
    }
  if (count > 0) {
    field_inverse_public<P>(w, inv, prefix[count - 1]);
    for (int k = count - 1; k >= 0; --k) {
      const vq_crypt_ec_jacobian& src = jt[order[k][0]][order[k][1]];
      if (k > 0) {
        fmul<P>(w, zi, inv, prefix[k - 1]);
        fmul<P>(w, inv, inv, src.z);
      } else {
        copy<N>(zi, inv);
      }
      vq_crypt_ec_affine& dst = table[order[k][0]][order[k][1]];
      memset(&dst, 0, sizeof dst);
      fsqr<P>(w, zi2, zi);
      fmul<P>(w, dst.x, src.x, zi2);
      fmul<P>(w, zi2, zi2, zi);
      fmul<P>(w, dst.y, src.y, zi2);
    }
  }
  auto digit1 = [&](unsigned i) { return 2 * scalar_bit(k1, i + 1) + scalar_bit(k1, i); };
  auto digit2 = [&](unsigned i) { return 2 * scalar_bit(k2, i + 1) + scalar_bit(k2, i); };
  unsigned windows = (top + 1) / 2;
  vq_crypt_ec_jacobian acc;
  set_infinity<N>(&acc);
  for (unsigned wi = windows; wi-- > 0;) {
    unsigned i = digit1(2 * wi), j = digit2(2 * wi);
    if (wi + 1 != windows) {
      dbl<P>(w, &acc);
      dbl<P>(w, &acc);
    }
    if ((i | j) && finite[i][j]) mixed_add_vartime<P>(w, &acc, &table[i][j]);
  }
  return finish_jacobian<P>(w, &acc, out, r);
}

// Base-point tables: entry [i][j-1] = j 32^i G (j = 1..16) in affine form, built once
// per curve. A multiplication adds one entry per signed 5-bit window of the scalar
// (digits -16..16), chosen by scanning the whole window's row and negated by a mask.
constexpr int kWindowBits = 5;
constexpr int kRowSize = 16;
constexpr int kMaxWindows = (512 + kWindowBits) / kWindowBits;  // 103

// Windows for scalars below 2^bits: the last window's sign bit must be 0.
inline int window_count(unsigned bits) { return static_cast<int>((bits + kWindowBits) / kWindowBits); }

// Signed digit of window i: bits 5i-1 .. 5i+4 of the scalar (bit -1 is 0) read as
// (v >> 1) + (v & 1) - 32 (v >> 5). The digits times 32^i sum to the scalar.
template <int N>
inline void window_digit(const u64* scalar, int i, u64* magnitude, u64* negative) {
  u64 v;
  if (i == 0) {
    v = (scalar[0] << 1) & 63;
  } else {
    unsigned pos = static_cast<unsigned>(kWindowBits * i - 1), word = pos / 64, off = pos % 64;
    v = word < N ? scalar[word] >> off : 0;
    if (off > 58 && word + 1 < N) v |= scalar[word + 1] << (64 - off);
    v &= 63;
  }
  u64 sign = v >> 5, value = (v >> 1) + (v & 1);
  *negative = 0 - sign;
  *magnitude = value + (*negative & (32 - 2 * value));  // 32 - value when negative
}

template <int N>
struct BaseTable {
  u64 entry[kMaxWindows][kRowSize][2 * N];
};

template <class P>
void build_table(const vq_crypt_ec_curve* c, BaseTable<P::N>* t) {
  constexpr int N = P::N;
  vq_crypt_ec_work w;
  vq_crypt_ec_work_init(&w, c);
  int windows = window_count(c->q_bits);
  vq_crypt_ec_affine base;
  memset(&base, 0, sizeof base);
  copy<N>(base.x, c->gx);
  copy<N>(base.y, c->gy);
  for (int i = 0; i < windows; ++i) {
    // j base for j = 1..16, then 32 base, all to affine with one inversion.
    vq_crypt_ec_jacobian row[kRowSize + 1];
    vq_crypt_ec_affine_to_jacobian(&w, &row[0], &base, nullptr);
    for (int j = 1; j < kRowSize; ++j) {
      row[j] = row[j - 1];
      mixed_add_vartime<P>(&w, &row[j], &base);
    }
    row[kRowSize] = row[kRowSize - 1];
    dbl<P>(&w, &row[kRowSize]);
    u64 prefix[kRowSize + 1][N], inv[N], zi[N], zi2[N];
    copy<N>(prefix[0], row[0].z);
    for (int j = 1; j <= kRowSize; ++j) fmul<P>(&w, prefix[j], prefix[j - 1], row[j].z);
    field_inverse<P>(&w, inv, prefix[kRowSize]);
    for (int j = kRowSize; j >= 0; --j) {
      if (j > 0) {
        fmul<P>(&w, zi, inv, prefix[j - 1]);
        fmul<P>(&w, inv, inv, row[j].z);
      } else {
        copy<N>(zi, inv);
      }
      u64* x = j < kRowSize ? t->entry[i][j] : base.x;
      u64* y = j < kRowSize ? t->entry[i][j] + N : base.y;
      fsqr<P>(&w, zi2, zi);
      fmul<P>(&w, x, row[j].x, zi2);
      fmul<P>(&w, zi2, zi2, zi);
      fmul<P>(&w, y, row[j].y, zi2);
    }
  }
}

// Tables of the Weierstrass curves; the two Edwards curves have their own below.
const vq_crypt_ec_curve* const kTableCurves4[3] = {&ec_gost_paramset_A, &ec_gost_paramset_B,
                                                   &ec_gost_paramset_C};
const vq_crypt_ec_curve* const kTableCurves8[2] = {&ec_gost_paramset_A512, &ec_gost_paramset_B512};
BaseTable<4> g_tables4[3];
BaseTable<8> g_tables8[2];
std::once_flag g_once4[3], g_once8[2];

template <class P>
const BaseTable<P::N>* table_for(const vq_crypt_ec_curve* c) {
  if constexpr (P::N == 4) {
    for (int i = 0; i < 3; ++i)
      if (kTableCurves4[i] == c) {
        std::call_once(g_once4[i], [&] { build_table<P>(c, &g_tables4[i]); });
        return &g_tables4[i];
      }
  } else {
    for (int i = 0; i < 2; ++i)
      if (kTableCurves8[i] == c) {
        std::call_once(g_once8[i], [&] { build_table<P>(c, &g_tables8[i]); });
        return &g_tables8[i];
      }
  }
  return nullptr;
}

template <class P>
int base_mult_weierstrass(vq_crypt_ec_work* w, const u64* scalar, vq_crypt_ec_affine* out) {
  constexpr int N = P::N;
  const vq_crypt_ec_curve* c = w->curve;
  const BaseTable<N>* table = table_for<P>(c);
  if (!table) {
    vq_crypt_ec_affine g;
    memset(&g, 0, sizeof g);
    copy<N>(g.x, c->gx);
    copy<N>(g.y, c->gy);
    return vq_crypt_ec_compute_point(w, &g, scalar, c->q_bits, out);
  }
  int windows = window_count(c->q_bits);
  vq_crypt_ec_jacobian acc, sum;
  set_infinity<N>(&acc);
  u64 one[N], zero[N], entry[2 * N], h[N], r[N], neg_y[N];
  set_one<N>(one);
  set_zero<N>(zero);
  u64 degenerate = 0;
  for (int i = 0; i < windows; ++i) {
    u64 digit, negative;
    window_digit<N>(scalar, i, &digit, &negative);
    set_zero<2 * N>(entry);
    for (u64 j = 1; j <= kRowSize; ++j) {
      u64 hit = ((digit ^ j) - 1) >> 63;  // 1 when digit == j
      select<2 * N>(entry, table->entry[i][j - 1], 0 - hit);
    }
    fsub<P>(w, neg_y, zero, entry + N);  // -(x, y) = (x, -y)
    select<N>(entry + N, neg_y, negative);
    mixed_add_raw<P>(w, &sum, &acc, entry, entry + N, h, r);
    u64 inf = zero_mask<N>(acc.z);
    u64 skip = 0 - ((digit - 1) >> 63);  // digit == 0
    // The accumulator equal to the entry would need a doubling; it takes a sum of lower
    // windows equal to a multiple of a higher one, which no scalar below q gives short
    // of a negligible chance. It is caught here and settled by the ladder below.
    degenerate |= ~inf & ~skip & zero_mask<N>(h) & zero_mask<N>(r);
    select<N>(sum.x, entry, inf);
    select<N>(sum.y, entry + N, inf);
    select<N>(sum.z, one, inf);
    select_point<N>(&sum, &acc, skip);
    acc = sum;
  }
  int ok;
  if (degenerate) {
    vq_crypt_ec_affine g;
    memset(&g, 0, sizeof g);
    copy<N>(g.x, c->gx);
    copy<N>(g.y, c->gy);
    ok = vq_crypt_ec_compute_point(w, &g, scalar, c->q_bits, out);
  } else {
    ok = to_affine<P>(w, &acc, out) && on_curve<P>(w, out);
  }
  wipe(&acc, sizeof acc);
  wipe(&sum, sizeof sum);
  wipe(entry, sizeof entry);
  return ok;
}


// The two curves that their standard defines in twisted Edwards form, e x^2 + y^2 =
// 1 + d x^2 y^2 with e = 1, are multiplied in that form: d is not a square, so its
// addition law is complete (no special cases, hence a fixed flow for secret scalars),
// and it costs less than the Weierstrass formulas with a general a. Points enter and
// leave in Weierstrass form: x_W = s (1 + y) / (1 - y) + t, y_W = s (1 + y) / ((1 - y) x)
// with s = (e - d) / 4, t = (e + d) / 6.
template <class P>
struct Edwards {
  static constexpr bool kUsed = false;
};

template <>
struct Edwards<Curve42> {
  static constexpr bool kUsed = true;
  static constexpr u64 d[4] = {0xe522c32d6dc7bffbULL, 0x2b9df62897009af7ULL, 0x578bc39cfad51813ULL,
                               0x0605f6b7c183fa81ULL};
  static constexpr u64 s[4] = {0x06b74f34a48e0ecdULL, 0x35188275da3fd942ULL, 0xaa1d0f18c14ab9fbULL,
                               0x7e7e82520f9f015fULL};
  static constexpr u64 t[4] = {0xa63075dce7a14aaaULL, 0x8744fe5c192ac47eULL, 0x8e974b44d478d958ULL,
                               0x0100fe73f595ff15ULL};
};

template <>
struct Edwards<Curve76> {
  static constexpr bool kUsed = true;
  static constexpr u64 d[8] = {0xca302dbb33ee7550ULL, 0x91a0cfc2bc2a22b4ULL, 0x04e2ce43e79e369eULL,
                               0xa6b39e0a515c06b3ULL, 0xde28a0621050439cULL, 0xab402d54198e31ebULL,
                               0x13a5cf3cdf5bfe4dULL, 0x9e4f5d8c017d8d9fULL};
  static constexpr u64 s[8] = {0xcd73f4913304621eULL, 0x5b97cc0f50f57752ULL, 0x3ec74c6f06187258ULL,
                               0xd653187d6ba8fe53ULL, 0x0875d7e77bebef18ULL, 0x952ff4aaf99c7385ULL,
                               0x3b168c30c829006cULL, 0x186c289cffa09c98ULL};
  static constexpr u64 t[8] = {0x21b2b249ddfd1271ULL, 0x6d9acd4b1f5c5b1eULL, 0xd625cd0b5145091aULL,
                               0xc6734501b83a011dULL, 0xfa5c1abb02b80b44ULL, 0x9c8ab238aeed0851ULL,
                               0xd89ba28a2539ffb7ULL, 0x9a628f975594ecefULL};
};

// Extended coordinates: x = X/Z, y = Y/Z, T = X Y / Z.
struct EdPoint {
  u64 x[VQ_CRYPT_EC_MAX_WORDS], y[VQ_CRYPT_EC_MAX_WORDS], z[VQ_CRYPT_EC_MAX_WORDS], t[VQ_CRYPT_EC_MAX_WORDS];
};

template <class P>
void ed_identity(EdPoint* p) {
  constexpr int N = P::N;
  set_zero<N>(p->x);
  set_one<N>(p->y);
  set_one<N>(p->z);
  set_zero<N>(p->t);
}

// The doubling reads no T; it writes T only when an addition follows.
template <class P>
void ed_dbl(vq_crypt_ec_work* w, EdPoint* p, bool need_t) {
  constexpr int N = P::N;
  u64 a[N], b[N], c[N], e[N], f[N], g[N], h[N];
  fsqr<P>(w, a, p->x);
  fsqr<P>(w, b, p->y);
  fsqr<P>(w, c, p->z);
  fadd<P>(w, c, c, c);
  fadd<P>(w, e, p->x, p->y);
  fsqr<P>(w, e, e);
  fsub<P>(w, e, e, a);
  fsub<P>(w, e, e, b);
  fadd<P>(w, g, a, b);
  fsub<P>(w, f, g, c);
  fsub<P>(w, h, a, b);
  fmul<P>(w, p->x, e, f);
  fmul<P>(w, p->y, g, h);
  fmul<P>(w, p->z, f, g);
  if (need_t) fmul<P>(w, p->t, e, h);
}

// p += q, where q is given by x2, y2, (x2 + y2) and d T2 (its dT), with Z2 = 1 when z2
// is null.
template <class P>
void ed_add(vq_crypt_ec_work* w, EdPoint* p, const u64* x2, const u64* y2, const u64* sum2, const u64* dt2,
            const u64* z2, bool need_t) {
  constexpr int N = P::N;
  u64 a[N], b[N], c[N], dd[N], e[N], f[N], g[N], h[N];
  fmul<P>(w, a, p->x, x2);
  fmul<P>(w, b, p->y, y2);
  fmul<P>(w, c, p->t, dt2);
  if (z2) fmul<P>(w, dd, p->z, z2);
  else copy<N>(dd, p->z);
  fadd<P>(w, e, p->x, p->y);
  fmul<P>(w, e, e, sum2);
  fsub<P>(w, e, e, a);
  fsub<P>(w, e, e, b);
  fsub<P>(w, f, dd, c);
  fadd<P>(w, g, dd, c);
  fsub<P>(w, h, b, a);
  fmul<P>(w, p->x, e, f);
  fmul<P>(w, p->y, g, h);
  fmul<P>(w, p->z, f, g);
  if (need_t) fmul<P>(w, p->t, e, h);
}

// Weierstrass affine to Edwards affine (x, y); false for the points without an image
// (the point of order 2, which no caller passes except as an invalid key).
template <class P>
bool ed_from_weierstrass(vq_crypt_ec_work* w, const vq_crypt_ec_affine* in, u64* x, u64* y) {
  constexpr int N = P::N;
  using E = Edwards<P>;
  u64 u[N], den[N], us[N], inv[N], t[N];
  fsub<P>(w, u, in->x, E::t);
  fadd<P>(w, us, u, E::s);
  fmul<P>(w, den, in->y, us);
  if (zero_mask<N>(den)) return false;
  field_inverse<P>(w, inv, den);
  fmul<P>(w, t, us, inv);
  fmul<P>(w, x, u, t);  // u / y_W
  fsub<P>(w, t, u, E::s);
  fmul<P>(w, t, t, in->y);
  fmul<P>(w, y, t, inv);  // (u - s) / (u + s)
  return true;
}

// Edwards to Weierstrass affine; 0 for the neutral element (the point at infinity).
template <class P>
int ed_to_weierstrass(vq_crypt_ec_work* w, const EdPoint* p, vq_crypt_ec_affine* out, bool secret = true) {
  constexpr int N = P::N;
  using E = Edwards<P>;
  u64 zmy[N], zpy[N], den[N], inv[N], k[N];
  fsub<P>(w, zmy, p->z, p->y);
  fmul<P>(w, den, zmy, p->x);
  memset(out, 0, sizeof *out);
  if (zero_mask<N>(den)) {
    if (zero_mask<N>(zmy)) return 0;
    copy<N>(out->x, E::t);  // (0, -1) is the point of order 2, (t, 0)
    return 1;
  }
  if (secret) field_inverse<P>(w, inv, den);
  else field_inverse_public<P>(w, inv, den);
  fadd<P>(w, zpy, p->z, p->y);
  fmul<P>(w, k, zpy, inv);
  fmul<P>(w, k, k, E::s);
  fmul<P>(w, out->x, k, p->x);
  fadd<P>(w, out->x, out->x, E::t);
  fmul<P>(w, out->y, k, p->z);
  return 1;
}

// Base-point tables in Edwards form: entry [i][j-1] = j 32^i G as x, y, d x y.
template <int N>
struct EdTable {
  u64 entry[kMaxWindows][kRowSize][3 * N];
};

EdTable<4> g_ed_table42;
EdTable<8> g_ed_table76;
std::once_flag g_ed_once[2];

template <class P>
void build_ed_table(const vq_crypt_ec_curve* c, EdTable<P::N>* table) {
  constexpr int N = P::N;
  using E = Edwards<P>;
  vq_crypt_ec_work w;
  vq_crypt_ec_work_init(&w, c);
  vq_crypt_ec_affine g;
  memset(&g, 0, sizeof g);
  copy<N>(g.x, c->gx);
  copy<N>(g.y, c->gy);
  u64 bx[N], by[N], bsum[N], bdt[N];
  ed_from_weierstrass<P>(&w, &g, bx, by);
  int windows = window_count(c->q_bits);
  for (int i = 0; i < windows; ++i) {
    fadd<P>(&w, bsum, bx, by);
    fmul<P>(&w, bdt, bx, by);
    fmul<P>(&w, bdt, bdt, E::d);
    // row[j] = (j + 1) base for j = 0..15, row[16] = 32 base; one inversion for all.
    EdPoint row[kRowSize + 1];
    ed_identity<P>(&row[0]);
    ed_add<P>(&w, &row[0], bx, by, bsum, bdt, nullptr, true);
    for (int j = 1; j < kRowSize; ++j) {
      row[j] = row[j - 1];
      ed_add<P>(&w, &row[j], bx, by, bsum, bdt, nullptr, true);
    }
    row[kRowSize] = row[kRowSize - 1];
    ed_dbl<P>(&w, &row[kRowSize], false);
    u64 prefix[kRowSize + 1][N], inv[N], zi[N];
    copy<N>(prefix[0], row[0].z);
    for (int j = 1; j <= kRowSize; ++j) fmul<P>(&w, prefix[j], prefix[j - 1], row[j].z);
    field_inverse<P>(&w, inv, prefix[kRowSize]);
    for (int j = kRowSize; j >= 0; --j) {
      if (j > 0) {
        fmul<P>(&w, zi, inv, prefix[j - 1]);
        fmul<P>(&w, inv, inv, row[j].z);
      } else {
        copy<N>(zi, inv);
      }
      if (j == kRowSize) {
        fmul<P>(&w, bx, row[j].x, zi);
        fmul<P>(&w, by, row[j].y, zi);
        continue;
      }
      u64* e = table->entry[i][j];
      fmul<P>(&w, e, row[j].x, zi);
      fmul<P>(&w, e + N, row[j].y, zi);
      fmul<P>(&w, e + 2 * N, e, e + N);
      fmul<P>(&w, e + 2 * N, e + 2 * N, E::d);
    }
  }
}

template <class P>
const EdTable<P::N>* ed_table_for(const vq_crypt_ec_curve* c) {
  if constexpr (P::N == 4) {
    std::call_once(g_ed_once[0], [&] { build_ed_table<P>(c, &g_ed_table42); });
    return &g_ed_table42;
  } else {
    std::call_once(g_ed_once[1], [&] { build_ed_table<P>(c, &g_ed_table76); });
    return &g_ed_table76;
  }
}

template <class P>
int base_mult_edwards(vq_crypt_ec_work* w, const u64* scalar, vq_crypt_ec_affine* out) {
  constexpr int N = P::N;
  const vq_crypt_ec_curve* c = w->curve;
  const EdTable<N>* table = ed_table_for<P>(c);
  int windows = window_count(c->q_bits);
  EdPoint acc;
  ed_identity<P>(&acc);
  u64 entry[3 * N], sum[N], zero[N], neg[N];
  set_zero<N>(zero);
  for (int i = 0; i < windows; ++i) {
    u64 digit, negative;
    window_digit<N>(scalar, i, &digit, &negative);
    // Digit 0 adds the neutral element (0, 1), which the complete law handles.
    set_zero<3 * N>(entry);
    entry[N] = 1;
    for (u64 j = 1; j <= kRowSize; ++j) {
      u64 hit = ((digit ^ j) - 1) >> 63;
      select<3 * N>(entry, table->entry[i][j - 1], 0 - hit);
    }
    // -(x, y) = (-x, y): x and d x y change sign.
    fsub<P>(w, neg, zero, entry);
    select<N>(entry, neg, negative);
    fsub<P>(w, neg, zero, entry + 2 * N);
    select<N>(entry + 2 * N, neg, negative);
    fadd<P>(w, sum, entry, entry + N);
    ed_add<P>(w, &acc, entry, entry + N, sum, entry + 2 * N, nullptr, true);
  }
  int ok = ed_to_weierstrass<P>(w, &acc, out) && on_curve<P>(w, out);
  wipe(&acc, sizeof acc);
  wipe(entry, sizeof entry);
  wipe(sum, sizeof sum);
  return ok;
}

constexpr int kNoEdwardsImage = -2;

template <class P>
int finish_edwards(vq_crypt_ec_work* w, const EdPoint* acc, vq_crypt_ec_affine* out, const u64* r) {
  constexpr int N = P::N;
  using E = Edwards<P>;
  if (!r) return ed_to_weierstrass<P>(w, acc, out, false);
  u64 zmy[N], lhs[N], rhs[N];
  fsub<P>(w, zmy, acc->z, acc->y);
  if (zero_mask<N>(zmy)) return -1;  // y = 1: the neutral element
  // x_W = s (Z + Y) / (Z - Y) + t
  fadd<P>(w, lhs, acc->z, acc->y);
  fmul<P>(w, lhs, lhs, E::s);
  return for_each_x_candidate<N>(w->curve, r, [&](const u64* cand) {
    fsub<P>(w, rhs, cand, E::t);
    fmul<P>(w, rhs, rhs, zmy);
    return equal_mask<N>(lhs, rhs) != 0;
  });
}

// Width-5 NAF of a public scalar below 2^(64N): digits odd in -15..15 or 0, at most one
// non-zero digit in any five; returns the number of digits.
template <int N>
int wnaf5(const u64* k, int8_t* digits) {
  u64 v[N + 1];
  copy<N>(v, k);
  v[N] = 0;
  int len = 0;
  while (!zero_mask<N + 1>(v)) {
    int d = 0;
    if (v[0] & 1) {
      d = static_cast<int>(v[0] & 31);
      if (d > 15) d -= 32;
      // v -= d
      u64 m[N + 1] = {0};
      if (d > 0) {
        m[0] = static_cast<u64>(d);
        sub<N + 1>(v, v, m);
      } else {
        m[0] = static_cast<u64>(-d);
        add<N + 1>(v, v, m);
      }
    }
    digits[len++] = static_cast<int8_t>(d);
    for (int i = 0; i < N; ++i) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
    v[N] >>= 1;
  }
  return len;
}

// k1 G + k2 P with both scalars in width-5 NAF sharing one chain of doublings: odd
// multiples up to 15 G come from the base-point table, those of P are computed here in
// projective form (P enters without an inversion). Public data only.
template <class P>
int shamir_edwards(vq_crypt_ec_work* w, const u64* k1, const vq_crypt_ec_affine* p, const u64* k2,
                   vq_crypt_ec_affine* out, const u64* r) {
  constexpr int N = P::N;
  using E = Edwards<P>;
  const EdTable<N>* table = ed_table_for<P>(w->curve);
  // Odd multiples of P: X, Y, Z, d T of (2i + 1) P.
  EdPoint q[8], q2;
  u64 u[N], us[N], um[N];
  fsub<P>(w, u, p->x, E::t);
  fadd<P>(w, us, u, E::s);
  fsub<P>(w, um, u, E::s);
  fmul<P>(w, q[0].z, p->y, us);
  if (zero_mask<N>(q[0].z)) return kNoEdwardsImage;
  fmul<P>(w, q[0].x, u, us);
  fmul<P>(w, q[0].y, um, p->y);
  fmul<P>(w, q[0].t, u, um);
  q2 = q[0];
  ed_dbl<P>(w, &q2, true);
  u64 q2sum[N], q2dt[N];
  fadd<P>(w, q2sum, q2.x, q2.y);
  fmul<P>(w, q2dt, q2.t, E::d);
  for (int i = 1; i < 8; ++i) {
    q[i] = q[i - 1];
    ed_add<P>(w, &q[i], q2.x, q2.y, q2sum, q2dt, q2.z, true);
  }
  for (int i = 0; i < 8; ++i) fmul<P>(w, q[i].t, q[i].t, E::d);  // keep d T

  int8_t d1[64 * N + 1], d2[64 * N + 1];
  int len1 = wnaf5<N>(k1, d1), len2 = wnaf5<N>(k2, d2);
  int len = len1 > len2 ? len1 : len2;
  if (len == 0) return r ? -1 : 0;
  u64 zero[N], nx[N], ndt[N], sum[N];
  set_zero<N>(zero);
  EdPoint acc;
  ed_identity<P>(&acc);
  for (int i = len - 1; i >= 0; --i) {
    int a = i < len1 ? d1[i] : 0, b = i < len2 ? d2[i] : 0;
    if (i != len - 1) ed_dbl<P>(w, &acc, a != 0 || b != 0);
    if (a) {
      const u64* g = table->entry[0][(a < 0 ? -a : a) - 1];
      const u64* x = g;
      const u64* dt = g + 2 * N;
      if (a < 0) {  // -(x, y) = (-x, y)
        fsub<P>(w, nx, zero, g);
        fsub<P>(w, ndt, zero, g + 2 * N);
        x = nx;
        dt = ndt;
      }
      fadd<P>(w, sum, x, g + N);
      ed_add<P>(w, &acc, x, g + N, sum, dt, nullptr, b != 0);
    }
    if (b) {
      const EdPoint& e = q[((b < 0 ? -b : b) - 1) / 2];
      const u64* x = e.x;
      const u64* dt = e.t;
      if (b < 0) {
        fsub<P>(w, nx, zero, e.x);
        fsub<P>(w, ndt, zero, e.t);
        x = nx;
        dt = ndt;
      }
      fadd<P>(w, sum, x, e.y);
      ed_add<P>(w, &acc, x, e.y, sum, dt, e.z, false);
    }
  }
  return finish_edwards<P>(w, &acc, out, r);
}

// Variable-base multiplication by a secret scalar on the seven curves: the signed 5-bit
// windows of the base-point tables over a per-call table of 1..16 P, each entry chosen
// by scanning the whole table with masks and negated by a mask, so that neither the
// flow nor the memory accesses follow the scalar. Only the low `bits` bits of the scalar
// count, as in the ladder. The point is public: its own special cases may branch.
constexpr int kUseLadder = -3;

// The low `bits` bits of a scalar (bits <= 64 N).
template <int N>
void low_bits(const u64* scalar, unsigned bits, u64* out) {
  for (int i = 0; i < N; ++i) {
    unsigned lo = 64u * static_cast<unsigned>(i);
    u64 mask = bits >= lo + 64 ? ~0ULL : bits <= lo ? 0 : (1ULL << (bits - lo)) - 1;
    out[i] = scalar[i] & mask;
  }
}

// Affine table of j P, j = 1..16, with one public inversion; false when some multiple
// is the point at infinity (never for a point of prime order q).
template <class P>
bool affine_multiples(vq_crypt_ec_work* w, const vq_crypt_ec_affine* pt, u64 (*table)[2 * P::N]) {
  constexpr int N = P::N;
  vq_crypt_ec_jacobian row[kRowSize];
  vq_crypt_ec_affine_to_jacobian(w, &row[0], pt, nullptr);
  for (int j = 1; j < kRowSize; ++j) {
    row[j] = row[j - 1];
    mixed_add_vartime<P>(w, &row[j], pt);
    if (zero_mask<N>(row[j].z)) return false;
  }
  u64 prefix[kRowSize][N], inv[N], zi[N], zi2[N];
  copy<N>(prefix[0], row[0].z);
  for (int j = 1; j < kRowSize; ++j) fmul<P>(w, prefix[j], prefix[j - 1], row[j].z);
  field_inverse_public<P>(w, inv, prefix[kRowSize - 1]);
  for (int j = kRowSize - 1; j >= 0; --j) {
    if (j > 0) {
      fmul<P>(w, zi, inv, prefix[j - 1]);
      fmul<P>(w, inv, inv, row[j].z);
    } else {
      copy<N>(zi, inv);
    }
    fsqr<P>(w, zi2, zi);
    fmul<P>(w, table[j], row[j].x, zi2);
    fmul<P>(w, zi2, zi2, zi);
    fmul<P>(w, table[j] + N, row[j].y, zi2);
  }
  return true;
}

// Entry |digit| of a table of `Width`-word rows for digits 1..16; all zeros for digit 0.
template <int Width>
void scan_table(const u64 (*table)[Width], u64 digit, u64* entry) {
  set_zero<Width>(entry);
  for (u64 j = 1; j <= kRowSize; ++j) {
    u64 hit = ((digit ^ j) - 1) >> 63;  // 1 when digit == j
    select<Width>(entry, table[j - 1], 0 - hit);
  }
}

// Jacobian accumulator with mixed additions. The incomplete addition's special cases
// (accumulator at infinity, equal to the entry or to its negative, digit 0) are all
// computed and chosen by masks. On these curves of prime order q the accumulator can
// equal the entry, which needs its doubling, only in the last window when the scalar has
// at most q_bits bits (all that these curves' words hold): before it, accumulator and
// entry are multiples below q / 8 whose difference is a non-zero multiple of P.
template <class P>
int window_mult_weierstrass(vq_crypt_ec_work* w, const vq_crypt_ec_affine* pt, const u64* k, unsigned bits,
                            unsigned doublings, vq_crypt_ec_affine* out) {
  constexpr int N = P::N;
  u64 table[kRowSize][2 * N];
  if (bits > w->curve->q_bits || !affine_multiples<P>(w, pt, table)) return kUseLadder;
  int windows = window_count(bits);
  vq_crypt_ec_jacobian acc, sum, twice;
  set_infinity<N>(&acc);
  set_infinity<N>(&twice);
  u64 one[N], zero[N], entry[2 * N], h[N], r[N], neg_y[N];
  set_one<N>(one);
  set_zero<N>(zero);
  for (int i = windows - 1; i >= 0; --i) {
    if (i != windows - 1)
      for (int s = 0; s < kWindowBits; ++s) dbl<P>(w, &acc);
    u64 digit, negative;
    window_digit<N>(k, i, &digit, &negative);
    scan_table<2 * N>(table, digit, entry);
    fsub<P>(w, neg_y, zero, entry + N);  // -(x, y) = (x, -y)
    select<N>(entry + N, neg_y, negative);
    mixed_add_raw<P>(w, &sum, &acc, entry, entry + N, h, r);
    if (i == 0) {
      twice = acc;
      dbl<P>(w, &twice);
    }
    u64 inf = zero_mask<N>(acc.z);
    u64 skip = 0 - ((digit - 1) >> 63);  // digit == 0
    u64 same_x = ~inf & zero_mask<N>(h);
    u64 r_zero = zero_mask<N>(r);
    select_point<N>(&sum, &twice, same_x & r_zero);  // acc = entry
    u64 opposite = same_x & ~r_zero;                 // acc = -entry: (1, 1, 0), Z3 = Z1 H = 0
    select<N>(sum.x, one, opposite);
    select<N>(sum.y, one, opposite);
    select<N>(sum.x, entry, inf);
    select<N>(sum.y, entry + N, inf);
    select<N>(sum.z, one, inf);
    select_point<N>(&sum, &acc, skip);
    acc = sum;
  }
  for (unsigned s = 0; s < doublings; ++s) dbl<P>(w, &acc);
  int ok = to_affine<P>(w, &acc, out);
  wipe(&acc, sizeof acc);
  wipe(&sum, sizeof sum);
  wipe(&twice, sizeof twice);
  wipe(entry, sizeof entry);
  wipe(h, sizeof h);
  wipe(r, sizeof r);
  return ok;
}

// The Edwards curves: the complete addition law needs no special case at all.
template <class P>
int window_mult_edwards(vq_crypt_ec_work* w, const vq_crypt_ec_affine* pt, const u64* k, unsigned bits,
                        unsigned doublings, vq_crypt_ec_affine* out) {
  constexpr int N = P::N;
  using E = Edwards<P>;
  // P in extended projective form, without an inversion (as in verification).
  EdPoint base, row[kRowSize];
  u64 u[N], us[N], um[N], bsum[N], bdt[N];
  fsub<P>(w, u, pt->x, E::t);
  fadd<P>(w, us, u, E::s);
  fsub<P>(w, um, u, E::s);
  fmul<P>(w, base.z, pt->y, us);
  if (zero_mask<N>(base.z)) return kUseLadder;  // the point of order 2
  fmul<P>(w, base.x, u, us);
  fmul<P>(w, base.y, um, pt->y);
  fmul<P>(w, base.t, u, um);
  fadd<P>(w, bsum, base.x, base.y);
  fmul<P>(w, bdt, base.t, E::d);
  row[0] = base;
  for (int j = 1; j < kRowSize; ++j) {
    row[j] = row[j - 1];
    ed_add<P>(w, &row[j], base.x, base.y, bsum, bdt, base.z, true);
  }
  // Projective entries (x, y, z, d t): a multiplication more per addition costs less
  // than bringing the table to affine form.
  u64 table[kRowSize][4 * N];
  for (int j = 0; j < kRowSize; ++j) {
    u64* e = table[j];
    copy<N>(e, row[j].x);
    copy<N>(e + N, row[j].y);
    copy<N>(e + 2 * N, row[j].z);
    fmul<P>(w, e + 3 * N, row[j].t, E::d);
  }
  int windows = window_count(bits);
  EdPoint acc;
  ed_identity<P>(&acc);
  u64 entry[4 * N], sum[N], zero[N], neg[N];
  set_zero<N>(zero);
  for (int i = windows - 1; i >= 0; --i) {
    if (i != windows - 1)
      for (int s = 0; s < kWindowBits; ++s) ed_dbl<P>(w, &acc, s == kWindowBits - 1);
    u64 digit, negative;
    window_digit<N>(k, i, &digit, &negative);
    scan_table<4 * N>(table, digit, entry);
    u64 none = (digit - 1) >> 63;  // digit 0: the neutral element (0 : 1 : 1)
    entry[N] |= none;
    entry[2 * N] |= none;
    // -(X : Y : Z) = (-X : Y : Z): X and d T change sign.
    fsub<P>(w, neg, zero, entry);
    select<N>(entry, neg, negative);
    fsub<P>(w, neg, zero, entry + 3 * N);
    select<N>(entry + 3 * N, neg, negative);
    fadd<P>(w, sum, entry, entry + N);
    ed_add<P>(w, &acc, entry, entry + N, sum, entry + 3 * N, entry + 2 * N, false);
  }
  for (unsigned s = 0; s < doublings; ++s) ed_dbl<P>(w, &acc, false);
  int ok = ed_to_weierstrass<P>(w, &acc, out);
  wipe(&acc, sizeof acc);
  wipe(entry, sizeof entry);
  wipe(sum, sizeof sum);
  wipe(neg, sizeof neg);
  return ok;
}

// 2^doublings k P for an affine point on one of the seven curves; kUseLadder for anything
// else (test curves, points off the curve, P of order 2, more bits than words), which
// the ladder then computes as before.
template <class P>
int mult_secret(vq_crypt_ec_work* w, const vq_crypt_ec_affine* pt, const u64* scalar, unsigned bits,
                unsigned doublings, vq_crypt_ec_affine* out) {
  constexpr int N = P::N;
  if constexpr (P::kDouble == kDoubleViaRecord) {
    return kUseLadder;
  } else {
    if (bits > 64u * N || !on_curve<P>(w, pt)) return kUseLadder;
    u64 k[N];
    low_bits<N>(scalar, bits, k);
    int rc;
    if constexpr (Edwards<P>::kUsed) rc = window_mult_edwards<P>(w, pt, k, bits, doublings, out);
    else rc = window_mult_weierstrass<P>(w, pt, k, bits, doublings, out);
    wipe(k, sizeof k);
    return rc;
  }
}

template <class P>
int base_mult(vq_crypt_ec_work* w, const u64* scalar, vq_crypt_ec_affine* out) {
  if constexpr (Edwards<P>::kUsed) return base_mult_edwards<P>(w, scalar, out);
  else return base_mult_weierstrass<P>(w, scalar, out);
}

template <class P>
int shamir(vq_crypt_ec_work* w, const u64* k1, const vq_crypt_ec_affine* p, const u64* k2,
           vq_crypt_ec_affine* out, const u64* r) {
  if constexpr (Edwards<P>::kUsed) {
    int rc = shamir_edwards<P>(w, k1, p, k2, out, r);
    if (rc != kNoEdwardsImage) return rc;
  }
  return shamir_weierstrass<P>(w, k1, p, k2, out, r);
}

// A scalar in [2, q - 1] from N + 1 random words reduced modulo q: the 64 bits beyond
// q's length keep every scalar's chance within 2^-64 of uniform, and a draw is only
// refused when it lands on 0 or 1, so the search ends after one draw in practice. With
// R = 2^(64N), v = hi R + lo and lo R^-1 + hi = v R^-1 (mod q), which one Montgomery
// product with R^2 turns into v mod q; the flow does not depend on the value.
template <int N>
int random_mod_q(vq_crypt_rng_fn callback, const vq_crypt_ec_curve* c, u64* out) {
  u64 big[2 * N + 1] = {0}, mod_work[2 * N + 1], r2[N] = {0};
  big[2 * N] = 1;
  vq_crypt_mp_mod(mod_work, big, 2 * N + 1, c->q, N, r2);  // R^2 mod q, public
  const u64 q_inv = mont_neg_inv(c->q[0]);
  uint8_t buf[8 * (N + 1)];
  u64 v[N + 1], t[N], hi[N] = {0}, one[N] = {1};
  int ok = 0;
  for (int draw = 0; draw < 32 && !ok; ++draw) {
    if (callback(buf, sizeof buf) != 0) break;
    for (int i = 0; i <= N; ++i) v[i] = vq_crypt::load_le64(buf + 8 * i);
    mont_mul<N>(t, v, one, c->q, q_inv);  // lo R^-1
    hi[0] = v[N];                         // below 2^64 < q
    add_mod<N>(t, t, hi, c->q);
    mont_mul<N>(t, t, r2, c->q, q_inv);
    u64 high = 0;
    for (int i = 1; i < N; ++i) high |= t[i];
    ok = (high | (t[0] >> 1)) != 0;  // neither 0 nor 1
  }
  if (ok) copy<N>(out, t);
  wipe(buf, sizeof buf);
  wipe(v, sizeof v);
  wipe(t, sizeof t);
  wipe(hi, sizeof hi);
  return ok;
}

// 2^doublings scalar point, checked to be on the curve.
int compute_point(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point, const uint64_t* scalar, unsigned bits,
                  unsigned doublings, vq_crypt_ec_affine* out) {
  int rc = VQ_EC_DISPATCH(work->curve, mult_secret<P>(work, point, scalar, bits, doublings, out));
  if (rc != kUseLadder) return rc && vq_crypt_ec_check_point_on_curve(work, out);
  vq_crypt_ec_affine_to_jacobian(work, &work->point[0], point, nullptr);
  if (!vq_crypt_ec_mult_mont_ladder(work, scalar, bits, out)) return 0;
  if (doublings != 0) {
    vq_crypt_ec_jacobian* acc = &work->point[1];
    vq_crypt_ec_affine_to_jacobian(work, acc, out, nullptr);
    for (unsigned s = 0; s < doublings; ++s) work->curve->dbl(work, acc);
    if (!ec_jacobian_to_affine(work, acc, out)) return 0;
  }
  return vq_crypt_ec_check_point_on_curve(work, out);
}

}  // namespace

namespace vq_ec {

#ifdef VQ_EC_MULX
// From CPUID itself: not every compiler's __builtin_cpu_supports knows ADX.
bool mulx_words_supported() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const unsigned kBmi2 = 1u << 8, kAdx = 1u << 19;  // leaf 7, EBX
  return (b & kBmi2) && (b & kAdx);
}

std::atomic<bool> g_mulx_words{mulx_words_supported()};
#endif

void mulx_words_force_portable(bool portable) {
#ifdef VQ_EC_MULX
  g_mulx_words.store(!portable && mulx_words_supported(), std::memory_order_relaxed);
#else
  (void)portable;
#endif
}

}  // namespace vq_ec

extern "C" {

void vq_crypt_ec_work_init(vq_crypt_ec_work* work, const vq_crypt_ec_curve* curve) {
  memset(work, 0, sizeof *work);
  work->curve = curve;
}

void vq_crypt_ec_work_wipe(vq_crypt_ec_work* work) {
  const vq_crypt_ec_curve* curve = work->curve;
  wipe(work, sizeof *work);
  work->curve = curve;
}

void vq_crypt_ec_init_affine_point(const vq_crypt_ec_curve* curve, vq_crypt_ec_affine* point,
                                   const uint8_t* x, const uint8_t* y) {
  memset(point, 0, sizeof *point);
  for (size_t i = 0; i < curve->size; ++i) {
    point->x[i / 8] |= static_cast<u64>(x[i]) << (8 * (i % 8));
    point->y[i / 8] |= static_cast<u64>(y[i]) << (8 * (i % 8));
  }
}

void vq_crypt_ec_affine_to_bytes(const vq_crypt_ec_curve* curve, const vq_crypt_ec_affine* point,
                                 uint8_t* out) {
  for (size_t i = 0; i < curve->size; ++i) {
    out[i] = static_cast<uint8_t>(point->x[i / 8] >> (8 * (i % 8)));
    out[curve->size + i] = static_cast<uint8_t>(point->y[i / 8] >> (8 * (i % 8)));
  }
}

int vq_crypt_ec_is_equal_points(const vq_crypt_ec_curve* curve, const vq_crypt_ec_affine* a,
                                const vq_crypt_ec_affine* b) {
  u64 acc = 0;
  for (size_t i = 0; i < curve->words; ++i) acc |= (a->x[i] ^ b->x[i]) | (a->y[i] ^ b->y[i]);
  return acc == 0;
}

void vq_crypt_ec_affine_to_jacobian(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* out,
                                    const vq_crypt_ec_affine* point, const uint64_t* z) {
  if (!z) {
    memset(out, 0, sizeof *out);
    memcpy(out->x, point->x, sizeof out->x);
    memcpy(out->y, point->y, sizeof out->y);
    out->z[0] = 1;
    return;
  }
  u64 z2[VQ_CRYPT_EC_MAX_WORDS] = {0}, z3[VQ_CRYPT_EC_MAX_WORDS] = {0};
  vq_crypt_ec_jacobian r;
  memset(&r, 0, sizeof r);
  VQ_EC_DISPATCH(work->curve, (fsqr<P>(work, z2, z), fmul<P>(work, z3, z2, z), fmul<P>(work, r.x, point->x, z2),
                                fmul<P>(work, r.y, point->y, z3), copy<P::N>(r.z, z)));
  *out = r;
}

int ec_jacobian_to_affine(vq_crypt_ec_work* work, const vq_crypt_ec_jacobian* point,
                          vq_crypt_ec_affine* out) {
  return VQ_EC_DISPATCH(work->curve, to_affine<P>(work, point, out));
}

void ec_jacobian_add(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* p1, const vq_crypt_ec_jacobian* p2) {
  VQ_EC_DISPATCH(work->curve, jacobian_add<P>(work, p1, p2));
}

void vq_crypt_ec_jacobian_double_minus3(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* point) {
  VQ_EC_DISPATCH(work->curve, double_minus3<P>(work, point));
}

void vq_crypt_ec_jacobian_double_default(vq_crypt_ec_work* work, vq_crypt_ec_jacobian* point) {
  VQ_EC_DISPATCH(work->curve, double_default<P>(work, point));
}

int vq_crypt_ec_mult_mont_ladder(vq_crypt_ec_work* work, const uint64_t* scalar, unsigned bits,
                                 vq_crypt_ec_affine* out) {
  return VQ_EC_DISPATCH(work->curve, ladder<P>(work, scalar, bits, out));
}

int vq_crypt_ec_compute_point(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point,
                              const uint64_t* scalar, unsigned bits, vq_crypt_ec_affine* out) {
  return compute_point(work, point, scalar, bits, 0, out);
}

int vq_crypt_ec_compute_point_cofactor(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point,
                                       const uint64_t* scalar, vq_crypt_ec_affine* out) {
  unsigned doublings = 0;
  while ((2u << doublings) <= work->curve->cofactor) ++doublings;
  return compute_point(work, point, scalar, work->curve->q_bits, doublings, out);
}

int vq_crypt_ec_compute_base_point(vq_crypt_ec_work* work, const uint64_t* scalar,
                                   vq_crypt_ec_affine* out) {
  return VQ_EC_DISPATCH(work->curve, base_mult<P>(work, scalar, out));
}

int vq_crypt_ec_shamir_trick(vq_crypt_ec_work* work, const uint64_t* k1, const vq_crypt_ec_affine* p,
                             const uint64_t* k2, vq_crypt_ec_affine* out) {
  return VQ_EC_DISPATCH(work->curve, shamir<P>(work, k1, p, k2, out, nullptr));
}

int vq_crypt_ec_shamir_check_x(vq_crypt_ec_work* work, const uint64_t* k1, const vq_crypt_ec_affine* p,
                               const uint64_t* k2, const uint64_t* r) {
  return VQ_EC_DISPATCH(work->curve, shamir<P>(work, k1, p, k2, nullptr, r));
}

int vq_crypt_ec_check_point_on_curve(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point) {
  return VQ_EC_DISPATCH(work->curve, on_curve<P>(work, point));
}

int vq_crypt_ec_check_point(vq_crypt_ec_work* work, const vq_crypt_ec_affine* point) {
  const vq_crypt_ec_curve* c = work->curve;
  if (!vq_crypt_ec_check_point_on_curve(work, point)) return 0;
  size_t n = c->words;
  if (memcmp(point->x, c->gx, n * 8) != 0) return 1;
  if (memcmp(point->y, c->gy, n * 8) == 0) return 0;  // G
  u64 neg[VQ_CRYPT_EC_MAX_WORDS];
  if (n == 4) sub<4>(neg, c->p, c->gy);
  else sub<8>(neg, c->p, c->gy);
  return memcmp(point->y, neg, n * 8) != 0;  // -G
}

int ec_get_random_mod_q(vq_crypt_rng_fn callback, vq_crypt_ec_work* work, uint64_t* out) {
  return work->curve->words == 4 ? random_mod_q<4>(callback, work->curve, out)
                                 : random_mod_q<8>(callback, work->curve, out);
}

}  // extern "C"
