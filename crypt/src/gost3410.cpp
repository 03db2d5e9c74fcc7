// GOST R 34.10 keys, signatures and VKO.
#include "vq_crypt/gost3410.h"

#include <string.h>

#include <new>

#include "ec_field.h"
#include "ec_key.h"
#include "util.h"
#include "vq_crypt/hash.h"
#include "vq_crypt/mp.h"

using namespace vq_ec;
using vq_crypt::wipe;

namespace {

// Every number buffer holds this many words so one layout serves every curve; only the low
// c->words words are used, and the code that loads a value zeroes the rest.
constexpr size_t kMaxWords = VQ_CRYPT_EC_MAX_WORDS;

// Reads size bytes as a little-endian integer after clearing all kMaxWords words, so size must not
// exceed 8 * kMaxWords. Example: bytes {0x01, 0x02} give out[0] = 0x0201 and every other word 0.
void load_number(const uint8_t* in, size_t size, u64* out) {
  memset(out, 0, kMaxWords * sizeof(u64));
  for (size_t i = 0; i < size; ++i) out[i / 8] |= static_cast<u64>(in[i]) << (8 * (i % 8));
}

// Writes exactly size bytes, least significant first, which is the inverse of load_number; bytes
// of in above size are dropped.
void store_number(const u64* in, size_t size, uint8_t* out) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(in[i / 8] >> (8 * (i % 8)));
}

bool is_zero(size_t n, const u64* a) { return vq_crypt_mp_is_zero(n, a) != 0; }

// a < b, both n words.
bool less_than(size_t n, const u64* a, const u64* b) {
  u64 d[kMaxWords];
  // a < b exactly when a - b borrows, so the nonzero result of the subtraction is taken as the
  // answer; d only receives the unused difference.
  return vq_crypt_mp_sub(n, a, b, d) != 0;
}

// Arithmetic modulo q. Products of secret values go through Montgomery multiplication,
// whose flow does not depend on them.
struct ScalarField {
  const u64* q;
  size_t n;
  u64 r2[kMaxWords];  // 2^(128n) mod q
  u64 q_inv;

  // Builds 2^(128n) as a (2n + 1)-word number with only word 2n set, then reduces it modulo q into
  // r2. Example: for n = 4, big[8] = 1 stands for 2^512.
  explicit ScalarField(const vq_crypt_ec_curve* c) : q(c->q), n(c->words), q_inv(mont_neg_inv(c->q[0])) {
    u64 big[2 * kMaxWords + 1] = {0}, work[2 * kMaxWords + 1];
    big[2 * n] = 1;
    memset(r2, 0, sizeof r2);
    vq_crypt_mp_mod(work, big, 2 * n + 1, q, n, r2);
  }

  // r = a b mod q for a < 2^(64n) and b < q.
  void mul(u64* r, const u64* a, const u64* b) const {
    // With R = 2^(64n), the first Montgomery product gives t = a b R^-1 and the second gives t R^2
    // R^-1 = a b mod q. Any n other than 4 takes the 8-word path.
    u64 t[kMaxWords];
    if (n == 4) {
      mont_mul<4>(t, a, b, q, q_inv);
      mont_mul<4>(r, t, r2, q, q_inv);
    } else {
      mont_mul<8>(t, a, b, q, q_inv);
      mont_mul<8>(r, t, r2, q, q_inv);
    }
    // t holds a product of possibly secret values, so it is cleared before returning.
    wipe(t, sizeof t);
  }

  void add(u64* r, const u64* a, const u64* b) const {
    if (n == 4) add_mod<4>(r, a, b, q);
    else add_mod<8>(r, a, b, q);
  }

  // r = a mod q for a public n-word value.
  void reduce(u64* r, const u64* a) const {
    // The flow of vq_crypt_mp_mod may depend on a, so only public inputs such as digests, UKM and
    // point coordinates come here.
    u64 work[kMaxWords + 1];
    vq_crypt_mp_mod(work, a, n, q, n, r);
  }
};

bool has(const vq_crypt_ec_key* key, unsigned flag) {
  // The acquire load pairs with the release stores that set the flags, so a caller that sees a
  // flag also sees the key words written before it.
  return (key->flags.load(std::memory_order_acquire) & flag) != 0;
}

void public_point(const vq_crypt_ec_key* key, vq_crypt_ec_affine* out) {
  // Zeroing first leaves the words above curve->words at zero. y is read from kMaxWords words past
  // x, the layout that every writer of public_key uses.
  memset(out, 0, sizeof *out);
  memcpy(out->x, key->public_key, key->curve->words * sizeof(u64));
  memcpy(out->y, key->public_key + kMaxWords, key->curve->words * sizeof(u64));
}

// The size rule shared by every variable-length output.
int check_output(const uint8_t* out, size_t* length, size_t needed) {
  // length always receives the needed size. A null out is a size query that returns OK, and
  // callers stop there when out is null.
  size_t given = *length;
  *length = needed;
  if (out && given < needed) return VQ_CRYPT_ERR_INVALID_LENGTH;
  return VQ_CRYPT_OK;
}

// e = digest mod q, 1 when that is 0.
void digest_scalar(const ScalarField& f, const uint8_t* digest, size_t size, u64* e) {
  u64 raw[kMaxWords];
  load_number(digest, size, raw);
  memset(e, 0, kMaxWords * sizeof(u64));
  f.reduce(e, raw);
  // A digest that is 0 modulo q is replaced by 1, so e is never zero and verification can invert
  // it.
  if (is_zero(f.n, e)) e[0] = 1;
}

}  // namespace

int vq_crypt_ec_init_public(vq_crypt_ec_key* key) {
  if (!has(key, VQ_CRYPT_EC_HAS_PRIVATE)) return VQ_CRYPT_ERR_NOT_INITIALIZED;
  if (has(key, VQ_CRYPT_EC_HAS_PUBLIC)) return VQ_CRYPT_OK;
  // A spin lock guards the lazy derivation; the flag is checked again under the lock, so two
  // threads never both compute and store the point.
  while (key->lock.exchange(1, std::memory_order_acquire) != 0) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  int rc = VQ_CRYPT_OK;
  if (!has(key, VQ_CRYPT_EC_HAS_PUBLIC)) {
    const vq_crypt_ec_curve* c = key->curve;
    vq_crypt_ec_work work;
    vq_crypt_ec_work_init(&work, c);
    // The scalar is taken modulo q, as signing and VKO take it, so that a private half
    // set without checks still matches its own signatures.
    u64 d[kMaxWords] = {0}, one[kMaxWords] = {1};
    // Multiplying by one meets mul's bound b < q and gives d R^-1 R^2 R^-1 = d mod q. A private
    // half stored unchecked by vq_crypt_ec_set_key_pair may be q or above.
    ScalarField(c).mul(d, key->private_key, one);  // d mod q with a fixed flow
    vq_crypt_ec_affine q;
    if (!is_zero(c->words, d) && vq_crypt_ec_compute_base_point(&work, d, &q)) {
      memcpy(key->public_key, q.x, sizeof q.x);
      memcpy(key->public_key + kMaxWords, q.y, sizeof q.y);
      key->flags.fetch_or(VQ_CRYPT_EC_HAS_PUBLIC, std::memory_order_release);
    } else {
      // A scalar of 0 modulo q has no public point, so the key stays without the public flag and
      // later calls try again.
      rc = VQ_CRYPT_ERR_FATAL;
    }
    wipe(d, sizeof d);
    vq_crypt_ec_work_wipe(&work);
  }
  // The lock is released on both outcomes, after the flag, if any, is published.
  key->lock.store(0, std::memory_order_release);
  return rc;
}

extern "C" {

size_t vq_crypt_ec_get_private_key_size(int curve_id) {
  // Identifiers 42 to 45 give 32-byte keys, 74 to 76 give 64-byte keys, and every other identifier
  // gives 0.
  if (curve_id >= 42 && curve_id <= 45) return 32;
  if (curve_id >= 74 && curve_id <= 76) return 64;
  return 0;
}

int vq_crypt_ec_key_create(vq_crypt_ctx* ctx, int algorithm, int curve_id, vq_crypt_ec_key** out) {
  if (!ctx || !out) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (algorithm != VQ_CRYPT_EC_ALG_GOST3410) return VQ_CRYPT_ERR_BAD_ALG;
  const vq_crypt_ec_curve* curve = ec_get_group(curve_id);
  if (!curve) return VQ_CRYPT_ERR_INVALID_PARAMSET;
  void* mem = ctx->malloc(sizeof(vq_crypt_ec_key));
  if (!mem) return VQ_CRYPT_ERR_NO_MEMORY;
  memset(mem, 0, sizeof(vq_crypt_ec_key));
  // The object is built in place in zeroed memory, so vq_crypt_ec_key_destroy must run its
  // destructor explicitly before the memory is wiped and freed.
  vq_crypt_ec_key* key = new (mem) vq_crypt_ec_key;
  key->ctx = ctx;
  key->algorithm = algorithm;
  key->curve_id = curve_id;
  key->curve = curve;
  key->flags.store(0, std::memory_order_relaxed);
  key->lock.store(0, std::memory_order_relaxed);
  *out = key;
  return VQ_CRYPT_OK;
}

void vq_crypt_ec_key_destroy(vq_crypt_ec_key* key) {
  if (!key) return;
  // ctx is read before the destructor and the wipe, because the wipe clears the pointer that is
  // needed to free the memory.
  vq_crypt_ctx* ctx = key->ctx;
  key->~vq_crypt_ec_key();
  wipe(key, sizeof *key);
  ctx->free(key);
}

int vq_crypt_ec_set_key_pair(vq_crypt_ec_key* key, const uint8_t* public_key, size_t public_length,
                             const uint8_t* private_key, size_t private_length, int check) {
  // At least one half must be given, and a missing half must come with length 0.
  if (!key || (!public_key && !private_key) || (!public_key && public_length) ||
      (!private_key && private_length))
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  const vq_crypt_ec_curve* c = key->curve;
  size_t n = c->words;
  // The public key is x followed by y, c->size bytes each.
  if ((public_key && public_length != 2 * c->size) || (private_key && private_length != c->size))
    return VQ_CRYPT_ERR_INVALID_LENGTH;
  vq_crypt_ec_affine pub;
  memset(&pub, 0, sizeof pub);
  if (public_key) vq_crypt_ec_init_affine_point(c, &pub, public_key, public_key + c->size);
  u64 d[kMaxWords] = {0};
  if (private_key) load_number(private_key, c->size, d);
  int rc = VQ_CRYPT_OK;
  if (check) {
    vq_crypt_ec_work work;
    vq_crypt_ec_work_init(&work, c);
    // With check set, d must lie in [1, q - 1], the point must pass the curve check, and when both
    // halves are given d times the base point must equal the given point.
    if (private_key && (is_zero(n, d) || !less_than(n, d, c->q))) rc = VQ_CRYPT_ERR_INVALID_KEY;
    if (rc == VQ_CRYPT_OK && public_key && !vq_crypt_ec_check_point(&work, &pub)) rc = VQ_CRYPT_ERR_INVALID_KEY;
    if (rc == VQ_CRYPT_OK && public_key && private_key) {
      vq_crypt_ec_affine computed;
      if (!vq_crypt_ec_compute_base_point(&work, d, &computed)) rc = VQ_CRYPT_ERR_FATAL;
      else if (!vq_crypt_ec_is_equal_points(c, &computed, &pub)) rc = VQ_CRYPT_ERR_INVALID_KEY;
    }
    vq_crypt_ec_work_wipe(&work);
  }
  if (rc == VQ_CRYPT_OK) {
    // Clearing the flags before writing means a reader never sees a flag next to a half that is
    // still changing. A missing private half is wiped, while a missing public half keeps its words
    // but loses its flag.
    key->flags.store(0, std::memory_order_relaxed);
    unsigned flags = 0;
    if (private_key) {
      memcpy(key->private_key, d, sizeof d);
      flags |= VQ_CRYPT_EC_HAS_PRIVATE;
    } else {
      wipe(key->private_key, sizeof key->private_key);
    }
    if (public_key) {
      memcpy(key->public_key, pub.x, sizeof pub.x);
      memcpy(key->public_key + kMaxWords, pub.y, sizeof pub.y);
      flags |= VQ_CRYPT_EC_HAS_PUBLIC;
    }
    key->flags.store(flags, std::memory_order_release);
  }
  wipe(d, sizeof d);
  return rc;
}

int vq_crypt_ec_generate_key_pair(vq_crypt_ec_key* key) {
  if (!key) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!key->ctx->rng2) return VQ_CRYPT_ERR_RNG_NOT_INITIALIZED;
  // The old public point loses its flag here, and vq_crypt_ec_init_public derives the new one on
  // demand.
  key->flags.store(0, std::memory_order_release);
  wipe(key->private_key, sizeof key->private_key);
  vq_crypt_ec_work work;
  vq_crypt_ec_work_init(&work, key->curve);
  int ok = ec_get_random_mod_q(key->ctx->rng2, &work, key->private_key);
  vq_crypt_ec_work_wipe(&work);
  if (!ok) {
    wipe(key->private_key, sizeof key->private_key);
    return VQ_CRYPT_ERR_RNG;
  }
  key->flags.store(VQ_CRYPT_EC_HAS_PRIVATE, std::memory_order_release);
  return VQ_CRYPT_OK;
}

int vq_crypt_ec_get_public_key(vq_crypt_ec_key* key, uint8_t* out, size_t* length) {
  if (!key || !length) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!has(key, VQ_CRYPT_EC_HAS_PUBLIC)) {
    int rc = vq_crypt_ec_init_public(key);
    if (rc != VQ_CRYPT_OK) return rc;
  }
  const vq_crypt_ec_curve* c = key->curve;
  // A null out returns OK with only the size filled in.
  int rc = check_output(out, length, 2 * c->size);
  if (rc != VQ_CRYPT_OK || !out) return rc;
  store_number(key->public_key, c->size, out);
  store_number(key->public_key + kMaxWords, c->size, out + c->size);
  return VQ_CRYPT_OK;
}

int vq_crypt_ec_get_private_key(const vq_crypt_ec_key* key, uint8_t* out, size_t* length) {
  if (!key || !length) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!has(key, VQ_CRYPT_EC_HAS_PRIVATE)) return VQ_CRYPT_ERR_NOT_INITIALIZED;
  int rc = check_output(out, length, key->curve->size);
  if (rc != VQ_CRYPT_OK || !out) return rc;
  store_number(key->private_key, key->curve->size, out);
  return VQ_CRYPT_OK;
}

int vq_crypt_ec_get_params(const vq_crypt_ec_key* key) { return key ? key->curve_id : 0; }

int vq_crypt_ec_sign(vq_crypt_ec_key* key, const uint8_t* digest, size_t digest_length, uint8_t* signature,
                     size_t* signature_length) {
  if (!digest || !key || !signature_length) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (key->algorithm != VQ_CRYPT_EC_ALG_GOST3410) return VQ_CRYPT_ERR_UNSUPPORTED_ALG;
  if (!has(key, VQ_CRYPT_EC_HAS_PRIVATE)) return VQ_CRYPT_ERR_INVALID_KEY;
  if (!key->ctx->rng) return VQ_CRYPT_ERR_RNG_NOT_INITIALIZED;
  const vq_crypt_ec_curve* c = key->curve;
  if (digest_length != c->size) return VQ_CRYPT_ERR_INVALID_LENGTH;
  int rc = check_output(signature, signature_length, 2 * c->size);
  if (rc != VQ_CRYPT_OK || !signature) return rc;

  ScalarField f(c);
  u64 e[kMaxWords];
  digest_scalar(f, digest, c->size, e);
  vq_crypt_ec_work work;
  vq_crypt_ec_work_init(&work, c);
  u64 k[kMaxWords] = {0}, r[kMaxWords] = {0}, s[kMaxWords] = {0}, t[kMaxWords] = {0};
  vq_crypt_ec_affine point;
  rc = VQ_CRYPT_ERR_FATAL;
  // Each attempt draws a new k. If 32 attempts all give an infinite point, r = 0 or s = 0, the
  // result stays VQ_CRYPT_ERR_FATAL.
  for (int attempt = 0; attempt < 32; ++attempt) {
    if (!ec_get_random_mod_q(key->ctx->rng, &work, k)) {
      rc = VQ_CRYPT_ERR_RNG;
      break;
    }
    if (!vq_crypt_ec_compute_base_point(&work, k, &point)) continue;
    f.reduce(r, point.x);
    if (is_zero(f.n, r)) continue;
    // Together with the next two lines this gives s = (r d + k e) mod q.
    f.mul(s, r, key->private_key);  // r d; d below 2^(64n), r below q
    f.mul(t, k, e);
    f.add(s, s, t);
    if (is_zero(f.n, s)) continue;
    store_number(r, c->size, signature);
    store_number(s, c->size, signature + c->size);
    rc = VQ_CRYPT_OK;
    break;
  }
  wipe(k, sizeof k);
  wipe(t, sizeof t);
  wipe(s, sizeof s);
  wipe(&point, sizeof point);
  vq_crypt_ec_work_wipe(&work);
  return rc;
}

int vq_crypt_ec_verify(vq_crypt_ec_key* key, const uint8_t* digest, size_t digest_length,
                       const uint8_t* signature, size_t signature_length) {
  if (!key || !digest || !signature) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (key->algorithm != VQ_CRYPT_EC_ALG_GOST3410) return VQ_CRYPT_ERR_UNSUPPORTED_ALG;
  if (!has(key, VQ_CRYPT_EC_HAS_PUBLIC)) {
    int rc = vq_crypt_ec_init_public(key);
    if (rc != VQ_CRYPT_OK) return rc;
  }
  const vq_crypt_ec_curve* c = key->curve;
  size_t n = c->words;
  if (digest_length != c->size || signature_length != 2 * c->size) return VQ_CRYPT_ERR_INVALID_LENGTH;
  u64 r[kMaxWords], s[kMaxWords];
  load_number(signature, c->size, r);
  load_number(signature + c->size, c->size, s);
  // Both halves must lie in [1, q - 1] before any arithmetic is done.
  if (is_zero(n, r) || is_zero(n, s) || !less_than(n, r, c->q) || !less_than(n, s, c->q))
    return VQ_CRYPT_ERR_INVALID_SIGNATURE;

  ScalarField f(c);
  u64 e[kMaxWords], v[kMaxWords] = {0}, z1[kMaxWords] = {0}, z2[kMaxWords] = {0}, inv_work[3 * kMaxWords];
  digest_scalar(f, digest, c->size, e);
  // v = e^-1 mod q; a nonzero return is treated as a failure.
  if (vq_crypt_mp_inv_mod(n, e, c->q, inv_work, v) != 0) return VQ_CRYPT_ERR_FATAL;
  f.mul(z1, s, v);
  f.mul(z2, r, v);
  // z2 becomes q - r v, which is -r v mod q, so the check combines s v on the first point with -r
  // v on the public point.
  vq_crypt_mp_sub(n, c->q, z2, z2);

  vq_crypt_ec_work work;
  vq_crypt_ec_work_init(&work, c);
  vq_crypt_ec_affine q;
  public_point(key, &q);
  // A negative result stands for the point at infinity, zero for a mismatch, and any other value
  // for a match.
  int match = vq_crypt_ec_shamir_check_x(&work, z1, &q, z2, r);
  if (match < 0) return VQ_CRYPT_ERR_FATAL;  // the point at infinity
  return match ? VQ_CRYPT_OK : VQ_CRYPT_ERR_INVALID_SIGNATURE;
}

int vq_crypt_vko(int variant, vq_crypt_ec_key* key, const uint8_t* peer, size_t peer_length, const uint8_t* ukm,
                 size_t ukm_length, uint8_t* out, size_t* out_length) {
  if (!peer || !key || !out_length) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!has(key, VQ_CRYPT_EC_HAS_PRIVATE)) return VQ_CRYPT_ERR_NOT_INITIALIZED;
  if (!ukm && ukm_length) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  const vq_crypt_ec_curve* c = key->curve;
  size_t n = c->words;
  if (ukm_length > c->size || peer_length != 2 * c->size) return VQ_CRYPT_ERR_INVALID_LENGTH;

  // 32-byte curves reject variant 2. 64-byte curves reject variants 0 and 3, and only variant 2
  // yields 64 bytes of output.
  if (variant < 0 || variant > 3) return VQ_CRYPT_ERR_BAD_ALG;
  size_t needed;
  if (c->size == 32) {
    if (variant == 2) return VQ_CRYPT_ERR_BAD_ARGUMENT;
    needed = 32;
  } else {
    if (variant == 0 || variant == 3) return VQ_CRYPT_ERR_BAD_ARGUMENT;
    needed = variant == 2 ? 64 : 32;
  }
  int rc = check_output(out, out_length, needed);
  if (rc != VQ_CRYPT_OK || !out) return rc;

  u64 ukm_value[kMaxWords] = {0};
  if (ukm_length == 0) {
    // An empty UKM counts as 1, while a given UKM that is all zero is rejected.
    ukm_value[0] = 1;
  } else {
    load_number(ukm, ukm_length, ukm_value);
    if (is_zero(n, ukm_value)) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  }

  vq_crypt_ec_work work;
  vq_crypt_ec_work_init(&work, c);
  vq_crypt_ec_affine peer_point;
  vq_crypt_ec_init_affine_point(c, &peer_point, peer, peer + c->size);
  if (!vq_crypt_ec_check_point(&work, &peer_point)) return VQ_CRYPT_ERR_INVALID_KEY;

  // K = cofactor (d UKM mod q) peer. For a peer of order q that is the agreed point; the
  // cofactor applied to the point rather than to the scalar modulo q also sends any part
  // of small order to the neutral element, so a peer outside the subgroup learns nothing
  // of d, and one of small order alone gives the point at infinity.
  ScalarField f(c);
  u64 ukm_mod[kMaxWords] = {0}, k[kMaxWords] = {0};
  // UKM is reduced first because mul needs its second factor below q; the private key only needs
  // to fit in n words.
  f.reduce(ukm_mod, ukm_value);
  f.mul(k, key->private_key, ukm_mod);
  vq_crypt_ec_affine shared;
  uint8_t buf[2 * 8 * kMaxWords];
  if (!vq_crypt_ec_compute_point_cofactor(&work, &peer_point, k, &shared)) {
    // A scalar of 0 (UKM or d a multiple of q) gives infinity for every peer; otherwise
    // the peer is at fault.
    rc = is_zero(n, k) ? VQ_CRYPT_ERR_FATAL : VQ_CRYPT_ERR_INVALID_KEY;
  } else {
    vq_crypt_ec_affine_to_bytes(c, &shared, buf);
    // The hash is taken over x followed by y, 2 * c->size bytes, and variant picks the hash
    // function and with it the output size checked above.
    vq_crypt_hash_single(variant, buf, 2 * c->size, out);
  }
  wipe(k, sizeof k);
  wipe(&shared, sizeof shared);
  wipe(buf, sizeof buf);
  vq_crypt_ec_work_wipe(&work);
  return rc;
}

}  // extern "C"
