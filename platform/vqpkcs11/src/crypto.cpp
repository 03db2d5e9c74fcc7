/*
 * Carries out the software token's cryptography with OpenSSL. Hash wraps the low-level digest
 * contexts, and mdOf maps mechanisms to EVP digests through one shared table. generateRsa and
 * generateEc write new keys as Cryptoki attributes into Object, and loadKey turns those attributes
 * back into a Key holding an RSA or EC key. sign, verify, encrypt, decrypt and ecdh take such a
 * Key and report results as CKR codes. They clear OpenSSL's error queue on their failure paths, so
 * no error is left behind for a later call.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace vqp11::ossl {

// Key's RSA and EC members are released through these deleters.
void RsaDeleter::operator()(RSA* p) const { RSA_free(p); }
void EcKeyDeleter::operator()(EC_KEY* p) const { EC_KEY_free(p); }

namespace {

struct BnDeleter {
  // Clears the number before freeing it, because these numbers hold private exponents, primes and
  // EC scalars.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;
using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyDeleter>;

// A non-zero width gives a fixed size with leading zeros, so a 256-bit scalar with a zero top byte
// still gives 32 bytes. Width 0 gives the minimal length, which is empty for zero. A number wider
// than width gives an empty result.
Bytes bnBytes(const BIGNUM* bn, size_t width = 0) {
  if (!bn) return {};
  size_t n = width ? width : static_cast<size_t>(BN_num_bytes(bn));
  Bytes out(n);
  if (n && BN_bn2binpad(bn, out.data(), static_cast<int>(n)) < 0) out.clear();
  return out;
}

// DER OCTET STRING around a byte string (the form of CKA_EC_POINT).
Bytes octetString(const Bytes& in) {
  Bytes out{0x04};
  // Example: a 65-byte P-256 point gives 04 41 + point. A 133-byte P-521 point gives 04 81 85 +
  // point.
  if (in.size() < 128) {
    out.push_back(static_cast<uint8_t>(in.size()));
  } else if (in.size() < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(in.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(in.size() >> 8));
    out.push_back(static_cast<uint8_t>(in.size()));
  }
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

// The point inside a CKA_EC_POINT value; a raw point (first byte 4, odd length) is
// taken as it is.
Bytes pointOf(const Bytes& v) {
  // Example: 67 bytes 04 41 04 … give hdr 2 and len 65. Since 2 + 65 = 67, the inner byte is 04
  // and 65 is odd, the 65-byte point is returned.
  if (v.size() >= 2 && v[0] == 0x04) {
    size_t hdr = 2, len = v[1];
    if (v[1] == 0x81 && v.size() >= 3) {
      hdr = 3;
      len = v[2];
    } else if (v[1] == 0x82 && v.size() >= 4) {
      hdr = 4;
      len = (static_cast<size_t>(v[2]) << 8) | v[3];
    }
    // Only short form and the 0x81 and 0x82 long forms are unwrapped. Any other value, or a length
    // that doesn't cover the rest exactly, is returned unchanged.
    if (v[1] < 0x80 || v[1] == 0x81 || v[1] == 0x82)
      if (hdr + len == v.size() && len > 0 && v[hdr] == 0x04 && (len & 1)) return Bytes(v.begin() + hdr, v.end());
  }
  return v;
}


// RSA_new and EC_KEY_new take the method of a default engine; the key is moved onto
// OpenSSL's own before it holds any value.
RsaPtr newRsa() {
  RsaPtr r(RSA_new());
  // Failure to switch methods gives a null pointer, which callers report as CKR_HOST_MEMORY.
  if (r && RSA_set_method(r.get(), RSA_PKCS1_OpenSSL()) != 1) r.reset();
  return r;
}

EcKeyPtr newEc(int nid) {
  EcKeyPtr k(EC_KEY_new());
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  // The key keeps its own copy of the group, so g is freed on every path. A failure at any step
  // gives a null key.
  if (!k || !g || EC_KEY_set_method(k.get(), EC_KEY_OpenSSL()) != 1 || EC_KEY_set_group(k.get(), g) != 1) k.reset();
  EC_GROUP_free(g);
  return k;
}

// The curve of DER-encoded EC parameters; NID_undef when unsupported.
int curveNid(const Bytes& ecParams) {
  const unsigned char* p = ecParams.data();
  // Only a named-curve OID is read. Explicit curve parameters fail to parse, and trailing bytes
  // after the OID are refused through whole.
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size()));
  if (!obj) return NID_undef;
  bool whole = p == ecParams.data() + ecParams.size();
  int nid = OBJ_obj2nid(obj);
  ASN1_OBJECT_free(obj);
  if (!whole) return NID_undef;
  switch (nid) {
    case NID_X9_62_prime256v1:
    case NID_secp384r1:
    case NID_secp521r1:
    case NID_secp256k1:
      return nid;
    default:
      return NID_undef;
  }
}

// Bytes of a coordinate, a private value and each half of an ECDSA signature.
size_t ecFieldBytes(const EC_KEY* k) {
  // Rounded up from bits: P-256 gives 32 bytes and P-521 (521 bits) gives 66.
  return (static_cast<size_t>(EC_GROUP_order_bits(EC_KEY_get0_group(k))) + 7) / 8;
}

size_t rsaBytes(const RSA* r) { return static_cast<size_t>(RSA_size(r)); }

// The PSS salt length as OpenSSL takes it; a length no key can hold is refused, never
// truncated into one of OpenSSL's negative codes.
bool pssSaltLength(const RsaParams& p, int& salt) {
  // Without this check, a saltLen of 0xFFFFFFFF would become -1, which OpenSSL reads as "salt
  // equals the hash length".
  if (p.saltLen > static_cast<CK_ULONG>(INT_MAX)) return false;
  salt = static_cast<int>(p.saltLen);
  return true;
}

// A non-null pointer for empty input, which some routines copy from.
const uint8_t* dataOf(const Bytes& b) {
  // Static, so the pointer stays valid after return.
  static const uint8_t kNone = 0;
  return b.empty() ? &kNone : b.data();
}

enum HashKind { kMd5 = 1, kSha1, kSha224, kSha256, kSha384, kSha512 };

struct HashRow {
  const char* name;
  HashKind kind;
  size_t size;
  // Rows with fewer mechanisms are zero-filled.
  CK_MECHANISM_TYPE mechs[3];
};

// mdOf uses a row's position as an index into its fetched digests, so rows must not be reordered
// without that in mind.
const HashRow kHashes[] = {
    {"MD5", kMd5, 16, {CKM_MD5}},
    {"SHA1", kSha1, 20, {CKM_SHA_1, CKM_SHA1_RSA_PKCS, CKM_ECDSA_SHA1}},
    {"SHA224", kSha224, 28, {CKM_SHA224}},
    {"SHA256", kSha256, 32, {CKM_SHA256, CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256}},
    {"SHA384", kSha384, 48, {CKM_SHA384, CKM_SHA384_RSA_PKCS, CKM_ECDSA_SHA384}},
    {"SHA512", kSha512, 64, {CKM_SHA512, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA512}},
};
// The number of rows, which sets the size of mdOf's digest array.
constexpr size_t kHashCount = sizeof kHashes / sizeof kHashes[0];

// 0 is itself a mechanism number (CKM_RSA_PKCS_KEY_PAIR_GEN), so the zero fill is skipped instead
// of matched.
const HashRow* hashRow(CK_MECHANISM_TYPE mech) {
  for (const HashRow& row : kHashes)
    for (CK_MECHANISM_TYPE m : row.mechs)
      if (m == mech && m != 0) return &row;
  return nullptr;
}

}  // namespace

// Signing mechanisms such as CKM_SHA256_RSA_PKCS map to their digest here too. An unknown
// mechanism gives null.
std::unique_ptr<Hash> Hash::start(CK_MECHANISM_TYPE mech) {
  const HashRow* row = hashRow(mech);
  if (!row) return nullptr;
  std::unique_ptr<Hash> h(new Hash());
  h->kind_ = row->kind;
  h->size_ = row->size;
  switch (row->kind) {
    case kMd5: MD5_Init(&h->c_.md5); break;
    case kSha1: SHA1_Init(&h->c_.sha1); break;
    // SHA-224 shares the SHA-256 context, and SHA-384 shares the SHA-512 one, as OpenSSL defines
    // them.
    case kSha224: SHA224_Init(&h->c_.sha256); break;
    case kSha256: SHA256_Init(&h->c_.sha256); break;
    case kSha384: SHA384_Init(&h->c_.sha512); break;
    case kSha512: SHA512_Init(&h->c_.sha512); break;
  }
  return h;
}

// Wipes the intermediate state, which reflects the data hashed so far.
Hash::~Hash() { OPENSSL_cleanse(&c_, sizeof c_); }

void Hash::update(const uint8_t* data, size_t len) {
  // An empty update returns early, so a null data pointer with zero length never reaches OpenSSL.
  if (!len) return;
  switch (kind_) {
    case kMd5: MD5_Update(&c_.md5, data, len); break;
    case kSha1: SHA1_Update(&c_.sha1, data, len); break;
    case kSha224: SHA224_Update(&c_.sha256, data, len); break;
    case kSha256: SHA256_Update(&c_.sha256, data, len); break;
    case kSha384: SHA384_Update(&c_.sha512, data, len); break;
    case kSha512: SHA512_Update(&c_.sha512, data, len); break;
  }
}

Bytes Hash::finish() {
  // The output size comes from the row chosen in start.
  Bytes out(size_);
  switch (kind_) {
    case kMd5: MD5_Final(out.data(), &c_.md5); break;
    case kSha1: SHA1_Final(out.data(), &c_.sha1); break;
    case kSha224: SHA224_Final(out.data(), &c_.sha256); break;
    case kSha256: SHA256_Final(out.data(), &c_.sha256); break;
    case kSha384: SHA384_Final(out.data(), &c_.sha512); break;
    case kSha512: SHA512_Final(out.data(), &c_.sha512); break;
  }
  return out;
}

const EVP_MD* mdOf(CK_MECHANISM_TYPE mech) {
  // Released before the library context they came from, when the module is unloaded.
  struct Fetched {
    EVP_MD* md[kHashCount] = {};
    Fetched() {
      // Fetched once, on the first call, in table order. A digest the library context cannot
      // supply stays null, and mdOf then returns null for it.
      for (size_t i = 0; i < kHashCount; ++i) md[i] = EVP_MD_fetch(libctx(), kHashes[i].name, nullptr);
    }
    ~Fetched() {
      for (EVP_MD* m : md) EVP_MD_free(m);
    }
  };
  static Fetched fetched;
  const HashRow* row = hashRow(mech);
  // The row's offset in kHashes is its index in md.
  return row ? fetched.md[row - kHashes] : nullptr;
}

const EVP_MD* mdOfMgf(CK_ULONG mgf) {
  // There is no MD5 MGF1, and any other value gives null, which callers report as a parameter
  // error.
  switch (mgf) {
    case CKG_MGF1_SHA1: return mdOf(CKM_SHA_1);
    case CKG_MGF1_SHA224: return mdOf(CKM_SHA224);
    case CKG_MGF1_SHA256: return mdOf(CKM_SHA256);
    case CKG_MGF1_SHA384: return mdOf(CKM_SHA384);
    case CKG_MGF1_SHA512: return mdOf(CKM_SHA512);
    default: return nullptr;
  }
}

CK_RV generateRsa(CK_ULONG bits, const Bytes& publicExponent, Object& pub, Object& priv) {
  // Sizes outside 512–4096 bits are refused before any work is done.
  if (bits < 512 || bits > 4096) return CKR_KEY_SIZE_RANGE;
  BnPtr e(publicExponent.empty() ? BN_new()
                                 : BN_bin2bn(publicExponent.data(), static_cast<int>(publicExponent.size()), nullptr));
  if (!e) return CKR_HOST_MEMORY;
  // An empty exponent means 65537 (RSA_F4). A given exponent is read big-endian and must be odd
  // and not 1, so 3 is accepted and 65536 refused.
  if (publicExponent.empty()) {
    if (BN_set_word(e.get(), RSA_F4) != 1) return CKR_HOST_MEMORY;
  } else if (!BN_is_odd(e.get()) || BN_is_one(e.get())) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  RsaPtr r = newRsa();
  if (!r) return CKR_HOST_MEMORY;
  if (RSA_generate_key_ex(r.get(), static_cast<int>(bits), e.get(), nullptr) != 1) {
    ERR_clear_error();
    return CKR_FUNCTION_FAILED;
  }
  const BIGNUM *n, *pe, *d, *p, *q, *dp, *dq, *qinv;
  RSA_get0_key(r.get(), &n, &pe, &d);
  RSA_get0_factors(r.get(), &p, &q);
  RSA_get0_crt_params(r.get(), &dp, &dq, &qinv);
  // The public object gets n, e and the bit count. The private object gets n and e plus the full
  // CRT set, each at its minimal byte length.
  pub.setBytes(CKA_MODULUS, bnBytes(n));
  pub.setBytes(CKA_PUBLIC_EXPONENT, bnBytes(pe));
  pub.setUlong(CKA_MODULUS_BITS, bits);
  priv.setBytes(CKA_MODULUS, bnBytes(n));
  priv.setBytes(CKA_PUBLIC_EXPONENT, bnBytes(pe));
  priv.setBytes(CKA_PRIVATE_EXPONENT, bnBytes(d));
  priv.setBytes(CKA_PRIME_1, bnBytes(p));
  priv.setBytes(CKA_PRIME_2, bnBytes(q));
  priv.setBytes(CKA_EXPONENT_1, bnBytes(dp));
  priv.setBytes(CKA_EXPONENT_2, bnBytes(dq));
  priv.setBytes(CKA_COEFFICIENT, bnBytes(qinv));
  return CKR_OK;
}

CK_RV generateEc(const Bytes& ecParams, Object& pub, Object& priv) {
  int nid = curveNid(ecParams);
  if (nid == NID_undef) return CKR_CURVE_NOT_SUPPORTED;
  EcKeyPtr k = newEc(nid);
  if (!k) return CKR_HOST_MEMORY;
  if (EC_KEY_generate_key(k.get()) != 1) {
    ERR_clear_error();
    return CKR_FUNCTION_FAILED;
  }
  const EC_GROUP* g = EC_KEY_get0_group(k.get());
  const EC_POINT* q = EC_KEY_get0_public_key(k.get());
  // Called twice: the first call learns the length, the second writes the uncompressed point into
  // a buffer of that size.
  size_t len = EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  Bytes point(len);
  if (!len || EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, point.data(), len, nullptr) != len)
    return CKR_FUNCTION_FAILED;
  // The parameters are stored exactly as given. The point is stored DER-wrapped, and the private
  // value is padded to the order size.
  pub.setBytes(CKA_EC_PARAMS, ecParams);
  pub.setBytes(CKA_EC_POINT, octetString(point));
  priv.setBytes(CKA_EC_PARAMS, ecParams);
  priv.setBytes(CKA_VALUE, bnBytes(EC_KEY_get0_private_key(k.get()), ecFieldBytes(k.get())));
  return CKR_OK;
}

Key loadKey(const Object& o) {
  // On any failure the returned Key has neither member set. A missing or empty attribute gives a
  // null number.
  CK_KEY_TYPE kt = o.ulong(CKA_KEY_TYPE);
  bool isPrivate = o.objectClass() == CKO_PRIVATE_KEY;
  auto bn = [&](CK_ATTRIBUTE_TYPE t) {
    const Bytes* b = o.get(t);
    return BnPtr(b && !b->empty() ? BN_bin2bn(b->data(), static_cast<int>(b->size()), nullptr) : nullptr);
  };
  Key key;
  if (kt == CKK_RSA) {
    BnPtr n = bn(CKA_MODULUS), e = bn(CKA_PUBLIC_EXPONENT), d;
    if (!n || !e) return key;
    if (isPrivate && !(d = bn(CKA_PRIVATE_EXPONENT))) return key;
    RsaPtr r = newRsa();
    // set0 takes ownership only on success, so the pointers are released only afterwards. On
    // failure the unique pointers still free them. d is null for a public key.
    if (!r || RSA_set0_key(r.get(), n.get(), e.get(), d.get()) != 1) return key;
    n.release();
    e.release();
    d.release();
    // The CRT values are optional: a key imported with n, e and d alone still works.
    if (isPrivate && o.has(CKA_PRIME_1) && o.has(CKA_PRIME_2) && o.has(CKA_EXPONENT_1) && o.has(CKA_EXPONENT_2) &&
        o.has(CKA_COEFFICIENT)) {
      BnPtr p = bn(CKA_PRIME_1), q = bn(CKA_PRIME_2), dp = bn(CKA_EXPONENT_1), dq = bn(CKA_EXPONENT_2),
            qinv = bn(CKA_COEFFICIENT);
      // If any of the five CRT values fails, the whole key is dropped, not just its CRT part.
      if (!p || !q || !dp || !dq || !qinv || RSA_set0_factors(r.get(), p.get(), q.get()) != 1) return key;
      p.release();
      q.release();
      if (RSA_set0_crt_params(r.get(), dp.get(), dq.get(), qinv.get()) != 1) return key;
      dp.release();
      dq.release();
      qinv.release();
    }
    key.rsa = std::move(r);
    return key;
  }
  if (kt == CKK_EC) {
    const Bytes* ecp = o.get(CKA_EC_PARAMS);
    int nid = ecp ? curveNid(*ecp) : NID_undef;
    if (nid == NID_undef) return key;
    EcKeyPtr k = newEc(nid);
    if (!k) return key;
    // A private EC key gets only its scalar from CKA_VALUE; no public point is set here.
    if (isPrivate) {
      BnPtr d = bn(CKA_VALUE);
      if (!d || EC_KEY_set_private_key(k.get(), d.get()) != 1) {
        ERR_clear_error();
        return key;
      }
    } else {
      const Bytes* v = o.get(CKA_EC_POINT);
      if (!v) return key;
      // CKA_EC_POINT is accepted either DER-wrapped or raw. A point that fails to decode on this
      // curve is refused.
      Bytes point = pointOf(*v);
      if (point.empty() ||
          EC_KEY_oct2key(k.get(), point.data(), point.size(), nullptr) != 1) {
        ERR_clear_error();
        return key;
      }
    }
    key.ec = std::move(k);
  }
  return key;
}

// The mechanism is not used. RSA gives the modulus size; EC gives r || s, for example 64 bytes on
// P-256 and 132 on P-521.
size_t signatureLength(const Key& key, CK_MECHANISM_TYPE) {
  return key.rsa ? rsaBytes(key.rsa.get()) : 2 * ecFieldBytes(key.ec.get());
}

namespace {

// RSA input checks shared by signing and verification; the input of RSA_X_509 comes
// back left-padded to the modulus size.
CK_RV rsaSignInput(const RSA* r, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
                   Bytes& input) {
  size_t k = rsaBytes(r);
  input = in;
  // Raw PKCS#1 v1.5 needs 11 bytes of padding, so a 2048-bit key (k = 256) signs at most 245
  // bytes. With a digest, RSA_sign checks the length itself.
  if (rawMech == CKM_RSA_PKCS && !md && in.size() + 11 > k) return CKR_DATA_LEN_RANGE;
  if (rawMech == CKM_RSA_X_509) {
    if (in.size() > k) return CKR_DATA_LEN_RANGE;
    // Example: 20 bytes under a 256-byte modulus get 236 leading zero bytes.
    input.insert(input.begin(), k - in.size(), 0);
  }
  if (rawMech == CKM_RSA_PKCS_PSS) {
    const EVP_MD* h = mdOf(p.hashAlg);
    // PSS input must already be a digest of hashAlg's size, for example 32 bytes for SHA-256.
    if (!h || static_cast<size_t>(EVP_MD_get_size(h)) != in.size()) return CKR_DATA_LEN_RANGE;
    int salt = 0;
    if (!mdOfMgf(p.mgf) || !pssSaltLength(p, salt)) return CKR_MECHANISM_PARAM_INVALID;
  }
  // Checked after the others, so an unknown mechanism always ends up as
  // CKR_MECHANISM_PARAM_INVALID.
  if (rawMech != CKM_RSA_PKCS && rawMech != CKM_RSA_X_509 && rawMech != CKM_RSA_PKCS_PSS)
    return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

CK_RV rsaSign(RSA* r, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in, Bytes& out) {
  Bytes input;
  CK_RV rv = rsaSignInput(r, rawMech, p, md, in, input);
  if (rv != CKR_OK) return rv;
  size_t k = rsaBytes(r);
  out.resize(k);
  int len = -1;
  if (rawMech == CKM_RSA_PKCS && md) {
    unsigned int n = 0;
    // With md set, input is a digest, and RSA_sign wraps it in a DigestInfo before padding.
    if (RSA_sign(EVP_MD_get_type(md), dataOf(input), static_cast<unsigned int>(input.size()), out.data(), &n, r) == 1)
      len = static_cast<int>(n);
  } else if (rawMech == CKM_RSA_PKCS) {
    len = RSA_private_encrypt(static_cast<int>(input.size()), dataOf(input), out.data(), r, RSA_PKCS1_PADDING);
  } else if (rawMech == CKM_RSA_X_509) {
    len = RSA_private_encrypt(static_cast<int>(k), input.data(), out.data(), r, RSA_NO_PADDING);
  } else {
    int salt = 0;
    // rsaSignInput has already accepted the salt length, so the result is not checked again.
    pssSaltLength(p, salt);
    Bytes em(k);
    if (RSA_padding_add_PKCS1_PSS_mgf1(r, em.data(), input.data(), mdOf(p.hashAlg), mdOfMgf(p.mgf), salt) == 1)
      len = RSA_private_encrypt(static_cast<int>(k), em.data(), out.data(), r, RSA_NO_PADDING);
  }
  if (len <= 0) {
    ERR_clear_error();
    // For X.509, a failure means the input is numerically too large for the modulus.
    return rawMech == CKM_RSA_X_509 ? CKR_DATA_INVALID : CKR_FUNCTION_FAILED;
  }
  out.resize(static_cast<size_t>(len));
  return CKR_OK;
}

CK_RV rsaVerify(RSA* r, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
                const Bytes& sig) {
  size_t k = rsaBytes(r);
  // The signature must be exactly the modulus size; a shorter, unpadded one is refused.
  if (sig.size() != k) return CKR_SIGNATURE_LEN_RANGE;
  Bytes input;
  CK_RV rv = rsaSignInput(r, rawMech, p, md, in, input);
  if (rv != CKR_OK) return rv;
  bool ok = false;
  if (rawMech == CKM_RSA_PKCS && md) {
    ok = RSA_verify(EVP_MD_get_type(md), dataOf(input), static_cast<unsigned int>(input.size()), sig.data(),
                    static_cast<unsigned int>(k), r) == 1;
  } else {
    Bytes recovered(k);
    int pad = rawMech == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_NO_PADDING;
    int n = RSA_public_decrypt(static_cast<int>(k), sig.data(), recovered.data(), r, pad);
    // PSS needs the full k-byte encoded message to verify the padding.
    if (n > 0 && rawMech == CKM_RSA_PKCS_PSS) {
      int salt = 0;
      pssSaltLength(p, salt);
      ok = static_cast<size_t>(n) == k && RSA_verify_PKCS1_PSS_mgf1(r, input.data(), mdOf(p.hashAlg), mdOfMgf(p.mgf),
                                                                    recovered.data(), salt) == 1;
    } else if (n > 0) {
      // For raw PKCS and X.509, the recovered block must equal the expected input exactly. The
      // comparison runs in constant time, and X.509's expected input is already padded to k.
      ok = static_cast<size_t>(n) == input.size() && CRYPTO_memcmp(recovered.data(), input.data(), input.size()) == 0;
    }
  }
  ERR_clear_error();
  return ok ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

CK_RV sign(const Key& key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
           Bytes& out) {
  if (key.rsa) return rsaSign(key.rsa.get(), rawMech, p, md, in, out);
  if (!key.ec) return CKR_KEY_HANDLE_INVALID;
  // The token's form is r || s, each the size of the group order.
  ECDSA_SIG* sig = ECDSA_do_sign(dataOf(in), static_cast<int>(in.size()), key.ec.get());
  if (!sig) {
    ERR_clear_error();
    return CKR_FUNCTION_FAILED;
  }
  size_t half = ecFieldBytes(key.ec.get());
  // Each half is padded to the order size, so on P-256 a short r still takes 32 bytes.
  Bytes r = bnBytes(ECDSA_SIG_get0_r(sig), half), s = bnBytes(ECDSA_SIG_get0_s(sig), half);
  ECDSA_SIG_free(sig);
  out = r;
  out.insert(out.end(), s.begin(), s.end());
  return CKR_OK;
}

CK_RV verify(const Key& key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
             const Bytes& sigBytes) {
  if (key.rsa) return rsaVerify(key.rsa.get(), rawMech, p, md, in, sigBytes);
  if (!key.ec) return CKR_KEY_HANDLE_INVALID;
  size_t half = ecFieldBytes(key.ec.get());
  // The signature must be exactly r || s at full width. It is split at half.
  if (sigBytes.size() != 2 * half) return CKR_SIGNATURE_LEN_RANGE;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(sigBytes.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(sigBytes.data() + half, static_cast<int>(half), nullptr);
  // set0 did not take ownership here, so each part is freed on its own.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    ECDSA_SIG_free(sig);
    BN_free(r);
    BN_free(s);
    return CKR_HOST_MEMORY;
  }
  int rc = ECDSA_do_verify(dataOf(in), static_cast<int>(in.size()), sig, key.ec.get());
  ECDSA_SIG_free(sig);
  ERR_clear_error();
  return rc == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV encrypt(const Key& key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out) {
  RSA* r = key.rsa.get();
  if (!r) return CKR_KEY_TYPE_INCONSISTENT;
  size_t k = rsaBytes(r);
  Bytes input = in;
  int len = -1;
  out.resize(k);
  if (mech == CKM_RSA_PKCS) {
    // The same 11-byte rule as for signing: at most 245 bytes under a 2048-bit key.
    if (in.size() + 11 > k) return CKR_DATA_LEN_RANGE;
    len = RSA_public_encrypt(static_cast<int>(in.size()), dataOf(in), out.data(), r, RSA_PKCS1_PADDING);
  } else if (mech == CKM_RSA_X_509) {
    if (in.size() > k) return CKR_DATA_LEN_RANGE;
    input.insert(input.begin(), k - in.size(), 0);
    len = RSA_public_encrypt(static_cast<int>(k), input.data(), out.data(), r, RSA_NO_PADDING);
  } else if (mech == CKM_RSA_PKCS_OAEP) {
    const EVP_MD* h = mdOf(p.hashAlg);
    const EVP_MD* mgf = mdOfMgf(p.mgf);
    if (!h || !mgf) return CKR_MECHANISM_PARAM_INVALID;
    Bytes em(k);
    // OAEP padding is built here, and the block is then encrypted raw. A message too long for k −
    // 2·hash − 2 bytes fails here, so for example 190 bytes is the limit with SHA-256 and 2048
    // bits. That is why OAEP failures are reported as CKR_DATA_LEN_RANGE.
    if (RSA_padding_add_PKCS1_OAEP_mgf1(em.data(), static_cast<int>(k), dataOf(in), static_cast<int>(in.size()),
                                        dataOf(p.label), static_cast<int>(p.label.size()), h, mgf) == 1)
      len = RSA_public_encrypt(static_cast<int>(k), em.data(), out.data(), r, RSA_NO_PADDING);
  } else {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (len <= 0) {
    ERR_clear_error();
    return mech == CKM_RSA_PKCS_OAEP ? CKR_DATA_LEN_RANGE : CKR_DATA_INVALID;
  }
  out.resize(static_cast<size_t>(len));
  return CKR_OK;
}

CK_RV decrypt(const Key& key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out) {
  RSA* r = key.rsa.get();
  if (!r) return CKR_KEY_TYPE_INCONSISTENT;
  size_t k = rsaBytes(r);
  // Ciphertext must be exactly the modulus size.
  if (in.size() != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  const EVP_MD* h = nullptr;
  const EVP_MD* mgf = nullptr;
  // The OAEP digests are resolved before any private-key operation.
  if (mech == CKM_RSA_PKCS_OAEP && (!(h = mdOf(p.hashAlg)) || !(mgf = mdOfMgf(p.mgf))))
    return CKR_MECHANISM_PARAM_INVALID;
  if (mech != CKM_RSA_PKCS && mech != CKM_RSA_X_509 && mech != CKM_RSA_PKCS_OAEP) return CKR_MECHANISM_PARAM_INVALID;
  out.resize(k);
  int len = -1;
  if (mech == CKM_RSA_PKCS) {
    len = RSA_private_decrypt(static_cast<int>(k), in.data(), out.data(), r, RSA_PKCS1_PADDING);
  } else if (mech == CKM_RSA_X_509) {
    len = RSA_private_decrypt(static_cast<int>(k), in.data(), out.data(), r, RSA_NO_PADDING);
  } else {
    Bytes em(k);
    // Decrypted raw first, then unpadded; em is wiped whatever the outcome.
    int n = RSA_private_decrypt(static_cast<int>(k), in.data(), em.data(), r, RSA_NO_PADDING);
    if (n > 0)
      len = RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), static_cast<int>(k), em.data(), n, n, dataOf(p.label),
                                              static_cast<int>(p.label.size()), h, mgf);
    OPENSSL_cleanse(em.data(), em.size());
  }
  // An empty plaintext (len 0) is a success. Every failure wipes the output and gives the same
  // code.
  if (len < 0) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    ERR_clear_error();
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  out.resize(static_cast<size_t>(len));
  return CKR_OK;
}

CK_RV ecdh(const Key& own, const Bytes& peerIn, Bytes& secret) {
  EC_KEY* k = own.ec.get();
  if (!k) return CKR_FUNCTION_FAILED;
  const EC_GROUP* g = EC_KEY_get0_group(k);
  Bytes peer = pointOf(peerIn);
  size_t field = ecFieldBytes(k);
  // The peer point may be raw or DER-wrapped, but must be uncompressed, for example 65 bytes on
  // P-256.
  if (peer.size() != 2 * field + 1 || peer[0] != 0x04) return CKR_MECHANISM_PARAM_INVALID;
  EC_POINT* q = EC_POINT_new(g);
  if (!q) return CKR_HOST_MEMORY;
  int len = -1;
  secret.assign(field, 0);
  // A point that fails to decode, or the point at infinity, is refused before the key is computed.
  if (EC_POINT_oct2point(g, q, peer.data(), peer.size(), nullptr) == 1 && !EC_POINT_is_at_infinity(g, q))
    len = ECDH_compute_key(secret.data(), field, q, k, nullptr);
  EC_POINT_free(q);
  if (len <= 0) {
    secret.clear();
    ERR_clear_error();
    return CKR_MECHANISM_PARAM_INVALID;
  }
  secret.resize(static_cast<size_t>(len));
  return CKR_OK;
}

CK_RV random(uint8_t* out, size_t len) {
  // A zero length succeeds without calling randomBytes.
  if (len == 0) return CKR_OK;
  return randomBytes(out, len) ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace vqp11::ossl
