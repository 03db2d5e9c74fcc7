/*
 * Keeps the token model's persistent form and its secret handling. serialize writes the whole
 * State (slots, then tokens with their objects, credentials and journal) as length-prefixed
 * little-endian fields followed by a SHA-256 digest. deserialize checks the digest, magic and
 * version before reading the fields back, and flags tokens whose values are out of range or whose
 * slots conflict as damaged. A PIN becomes a Credential: a PBKDF2 check value and, optionally, the
 * storage key sealed with AES-256-GCM under a PIN-derived key; secret key attributes are in turn
 * sealed under that storage key. A private OpenSSL library context and a pooled CTR-DRBG supply
 * primitives and random bytes.
 */
#include "model.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include <sys/mman.h>

#include "profiles.h"

namespace vqp11 {

namespace {

constexpr uint32_t kMagic = 0x31505156;  // "VQP1"
// deserialize refuses every other version, so any change to the field order below needs a new
// number.
constexpr uint32_t kFormatVersion = 3;
constexpr size_t kDigestSize = 32;  // SHA-256 over the content before it
// Used for both derivations from a secret, the check value and the wrapping key, so opening a
// wrapped credential runs PBKDF2 twice.
constexpr int kPbkdf2Iterations = 4096;
// 4096 bytes, which is the last 256 journal records of 16 bytes each.
constexpr size_t kJournalLimit = 256 * 16;

class Writer {
 public:
  void u8(uint8_t v) { m_out.push_back(v); }
  // Little-endian: 0x0102 is written as 02 01 followed by six zero bytes.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Each variable field is its byte count as a u64, then the bytes, which is the form
  // Reader::bytes expects.
  void bytes(const Bytes& b) {
    u64(b.size());
    m_out.insert(m_out.end(), b.begin(), b.end());
  }
  void text(const std::string& s) {
    u64(s.size());
    m_out.insert(m_out.end(), s.begin(), s.end());
  }
  // The field order salt, digest, wrapped must match Reader::secret.
  void secret(const Credential& h) {
    bytes(h.salt);
    bytes(h.digest);
    bytes(h.wrapped);
  }
  Bytes take() { return std::move(m_out); }

 private:
  Bytes m_out;
};

// Bounds-checked reader: a truncated or damaged file ends in FormatError, never in
// reads past the buffer or huge allocations.
class Reader {
 public:
  // Reads the first `size` bytes of `in` (all of them by default).
  explicit Reader(const Bytes& in, size_t size = SIZE_MAX) : m_in(in), m_size(std::min(size, in.size())) {}
  uint8_t u8() {
    need(1);
    return m_in[m_pos++];
  }
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(m_in[m_pos + i]) << (8 * i);
    m_pos += 8;
    return v;
  }
  Bytes bytes() {
    uint64_t n = u64();
    // need runs before the vector is built, so a damaged length such as 2^60 fails instead of
    // allocating.
    need(n);
    Bytes b(m_in.begin() + m_pos, m_in.begin() + m_pos + n);
    m_pos += n;
    return b;
  }
  std::string text() {
    Bytes b = bytes();
    return std::string(b.begin(), b.end());
  }
  Credential secret() {
    Credential h;
    h.salt = bytes();
    h.digest = bytes();
    h.wrapped = bytes();
    return h;
  }
  uint64_t count() {
    uint64_t n = u64();
    // Each element takes at least one byte, so a count above the remaining bytes must be wrong;
    // refusing it stops loops over huge counts early.
    if (n > m_size - m_pos) throw FormatError("token state: bad element count");
    return n;
  }
  bool atEnd() const { return m_pos == m_size; }

 private:
  void need(uint64_t n) const {
    // Written as n > size - pos, not pos + n > size, so a huge n cannot overflow the sum; pos
    // never exceeds size.
    if (n > m_size - m_pos) throw FormatError("token state: truncated");
  }
  // Held by reference: the buffer passed in must outlive the Reader, as it does in deserialize and
  // decodeCredential.
  const Bytes& m_in;
  size_t m_size;
  size_t m_pos = 0;
};

void writeObject(Writer& w, const Object& o) {
  w.u64(o.attrs.size());
  for (const auto& [type, bytes] : o.attrs) {
    w.u64(type);
    w.bytes(bytes);
  }
}

Object readObject(Reader& r) {
  Object o;
  uint64_t n = r.count();
  for (uint64_t i = 0; i < n; ++i) {
    CK_ATTRIBUTE_TYPE t = r.u64();
    // A repeated attribute type keeps its later value.
    o.attrs[t] = r.bytes();
  }
  return o;
}

void writeToken(Writer& w, const Token& t) {
  w.text(t.serial);
  w.text(t.profile);
  w.text(t.label);
  w.text(t.model);
  w.text(t.manufacturer);
  w.u8(t.hwMajor);
  w.u8(t.hwMinor);
  w.u8(t.fwMajor);
  w.u8(t.fwMinor);
  // These 13 words must be listed in the same order as the loop in readToken; the order is part of
  // the file format.
  for (CK_ULONG v :
       {t.typeCode, t.level, t.extFlags, t.modelCode, t.totalMemory, t.minSoPinLen, t.minUserPinLen,
        t.maxPinLen, t.maxSoRetry, t.soRetryLeft, t.maxUserRetry, t.userRetryLeft, t.nextHandle})
    w.u64(v);
  w.secret(t.soPin);
  w.secret(t.userPin);
  w.u64(t.objects.size());
  for (const auto& [handle, obj] : t.objects) {
    w.u64(handle);
    writeObject(w, obj);
  }
  w.bytes(t.journal);
  // journalSeq is stored apart from the journal, so numbering continues after the oldest records
  // are cut.
  w.u64(t.journalSeq);
}

Token readToken(Reader& r) {
  Token t;
  t.serial = r.text();
  t.profile = r.text();
  t.label = r.text();
  t.model = r.text();
  t.manufacturer = r.text();
  t.hwMajor = r.u8();
  t.hwMinor = r.u8();
  t.fwMajor = r.u8();
  t.fwMinor = r.u8();
  for (CK_ULONG* v :
       {&t.typeCode, &t.level, &t.extFlags, &t.modelCode, &t.totalMemory, &t.minSoPinLen, &t.minUserPinLen,
        &t.maxPinLen, &t.maxSoRetry, &t.soRetryLeft, &t.maxUserRetry, &t.userRetryLeft, &t.nextHandle})
    *v = r.u64();
  t.soPin = r.secret();
  t.userPin = r.secret();
  uint64_t n = r.count();
  for (uint64_t i = 0; i < n; ++i) {
    CK_ULONG h = r.u64();
    // 0 is CK_INVALID_HANDLE in PKCS#11, so a stored object with that handle marks the file as
    // broken.
    if (h == 0) throw FormatError("token state: object handle 0");
    t.objects[h] = readObject(r);
  }
  t.journal = r.bytes();
  t.journalSeq = r.u64();
  return t;
}

}  // namespace

// A missing value, or one of another width, gives dflt; the bytes are read in host order, as
// setUlong writes them.
CK_ULONG Object::ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG dflt) const {
  const Bytes* b = get(t);
  if (!b || b->size() != sizeof(CK_ULONG)) return dflt;
  CK_ULONG v;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

// Only a one-byte value counts as a flag, and any nonzero byte is true.
bool Object::flag(CK_ATTRIBUTE_TYPE t, bool dflt) const {
  const Bytes* b = get(t);
  if (!b || b->size() != 1) return dflt;
  return (*b)[0] != 0;
}

void Object::setUlong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  attrs[t] = std::move(b);
}

size_t Object::footprint() const {
  // 32 bytes per object, plus 8 per attribute, plus the value sizes. Example: two values of 4 and
  // 10 bytes give 32 + 16 + 14 = 62.
  size_t n = 32;
  for (const auto& [type, bytes] : attrs) n += 8 + bytes.size();
  return n;
}

namespace {

constexpr size_t kGcmIv = 12, kGcmTag = 16;
constexpr size_t kSaltSize = 16, kCheckSize = 32, kStorageKeySize = 32;

bool pbkdf2(const uint8_t* secret, size_t len, const Bytes& salt, const char* label, uint8_t* out, size_t outLen) {
  // OpenSSL takes int lengths: a longer secret is refused, never cut.
  if (len > INT_MAX) return false;
  // The label is appended to the salt, so the same secret and salt give independent check and
  // wrapping outputs.
  Bytes s = salt;
  s.insert(s.end(), label, label + std::strlen(label));
  EVP_MD* md = EVP_MD_fetch(ossl::libctx(), "SHA256", nullptr);
  bool ok = md && PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret), static_cast<int>(len), s.data(),
                                    static_cast<int>(s.size()), kPbkdf2Iterations, md, static_cast<int>(outLen),
                                    out) == 1;
  EVP_MD_free(md);
  return ok;
}

const EVP_CIPHER* aes256Gcm() {
  // Fetched once, not for every key a signature unseals; released before the library
  // context it came from, when the module is unloaded.
  struct Fetched {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ossl::libctx(), "AES-256-GCM", nullptr);
    ~Fetched() { EVP_CIPHER_free(cipher); }
  };
  static Fetched fetched;
  return fetched.cipher;
}

// AES-256-GCM: iv || ciphertext || tag; the additional data binds the value to its place.
Bytes gcmSeal(const Bytes& key, const Bytes& plain, uint64_t aad) {
  // Example: sealing a 32-byte storage key gives 12 + 32 + 16 = 60 bytes, the wrapped size that
  // wellFormed requires.
  Bytes out(kGcmIv + plain.size() + kGcmTag);
  if (!ossl::randomBytes(out.data(), kGcmIv)) throw std::runtime_error("no random bytes");
  const EVP_CIPHER* c = aes256Gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The 64-bit aad is fed as its in-memory bytes. seal passes the attribute type, so a sealed
  // value moved under another attribute fails to open. Any failed step throws after the context is
  // freed.
  bool ok = c && ctx && EVP_EncryptInit_ex2(ctx, c, key.data(), out.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(&aad), sizeof aad) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + kGcmIv, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + kGcmIv + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTag, out.data() + kGcmIv + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("sealing failed");
  return out;
}

bool gcmOpen(const Bytes& key, const Bytes& in, uint64_t aad, Bytes& plain) {
  // Input shorter than IV plus tag cannot be a sealed value, and AES-256 needs a 32-byte key.
  if (in.size() < kGcmIv + kGcmTag || key.size() != 32) return false;
  size_t n = in.size() - kGcmIv - kGcmTag;
  Bytes out(n);
  Bytes tag(in.end() - kGcmTag, in.end());
  const EVP_CIPHER* c = aes256Gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The tag is set before the final call, and that call is where authentication fails. On failure
  // the partly decrypted bytes are wiped and plain is left as it was.
  bool ok = c && ctx && EVP_DecryptInit_ex2(ctx, c, key.data(), in.data(), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(&aad), sizeof aad) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, in.data() + kGcmIv, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    wipe(out);
    return false;
  }
  plain = std::move(out);
  return true;
}

constexpr uint64_t kWrapAad = 0x5641505f57524150ULL;  // the storage key under a credential

}  // namespace

OSSL_LIB_CTX* ossl::libctx() {
  // Freed when the module is unloaded: a plug-in that dlcloses the module must not
  // keep its library context.
  struct Holder {
    // Every fetch in this file goes through this context, not OpenSSL's default one.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* provider = ctx ? OSSL_PROVIDER_load(ctx, "default") : nullptr;
    ~Holder() {
      OSSL_PROVIDER_unload(provider);
      OSSL_LIB_CTX_free(ctx);
    }
  };
  static Holder holder;
  return holder.ctx;
}

namespace {

// OpenSSL's generator, one for the whole process: its own per-thread generators would be
// set up and torn down for every call a plug-in makes on a fresh thread. Its
// generators, this one included, reseed when they find themselves in a forked child.
class Generator {
 public:
  Generator() {
    OSSL_LIB_CTX* lib = ossl::libctx();
    EVP_RAND* rand = lib ? EVP_RAND_fetch(lib, "CTR-DRBG", nullptr) : nullptr;
    EVP_RAND_CTX* parent = lib ? RAND_get0_primary(lib) : nullptr;
    // Chained to the context's primary generator as its parent, which supplies its seed.
    m_ctx = rand && parent ? EVP_RAND_CTX_new(rand, parent) : nullptr;
    EVP_RAND_free(rand);
    // The cipher and reseed limits of OpenSSL's own per-thread generators.
    char cipher[] = "AES-256-CTR";
    unsigned int requests = 1u << 16;
    time_t interval = 7 * 60;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &requests),
        OSSL_PARAM_construct_time_t(OSSL_DRBG_PARAM_RESEED_TIME_INTERVAL, &interval),
        OSSL_PARAM_construct_end()};
    // Locking lets several threads share the one context. If either step fails, m_ctx stays null
    // and every generate call returns false.
    if (m_ctx &&
        (EVP_RAND_enable_locking(m_ctx) != 1 || EVP_RAND_instantiate(m_ctx, 0, 0, nullptr, 0, params) != 1)) {
      EVP_RAND_CTX_free(m_ctx);
      m_ctx = nullptr;
    }
    // The pool gets its own mapping because madvise works on whole pages; sizeof(Pool) is 4096
    // bytes.
    void* page = ::mmap(nullptr, sizeof(Pool), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    // Without wipe-on-fork the page is unmapped and m_pool stays null. The following MADV_DONTDUMP
    // keeps pool bytes out of core dumps, and its failure is ignored.
    if (::madvise(page, sizeof(Pool), MADV_WIPEONFORK) != 0) {
      ::munmap(page, sizeof(Pool));
      return;
    }
    ::madvise(page, sizeof(Pool), MADV_DONTDUMP);
    m_pool = static_cast<Pool*>(page);
  }
  ~Generator() {
    if (m_pool) {
      OPENSSL_cleanse(m_pool, sizeof(Pool));
      ::munmap(m_pool, sizeof(Pool));
    }
    EVP_RAND_CTX_free(m_ctx);
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Draws of a few bytes (a signature's nonce, an IV, a salt) are served from a page of
  // the generator's output: each call of the generator costs a system call (its check
  // for a fork) and a reseed check. The kernel empties the page in a forked child,
  // however it was forked, so a child never repeats what its parent draws; without such
  // a page every draw goes to the generator.
  bool draw(uint8_t* out, size_t len) {
    // Requests above 256 bytes bypass the pool.
    if (!m_pool || len > kPoolDraw) return generate(out, len);
    std::lock_guard<std::mutex> g(m_mutex);
    // A refill discards leftover bytes that are too few for the request. Example: on a 64-bit
    // build, left 10 with len 16 regenerates all 4088 bytes.
    if (m_pool->left < len) {
      if (!generate(m_pool->bytes, sizeof m_pool->bytes)) return false;
      m_pool->left = sizeof m_pool->bytes;
    }
    // Bytes are served from the end of the unserved region, so left alone tracks what remains.
    // Example: left 4088 with len 16 serves bytes 4072 to 4087 and leaves 4072.
    uint8_t* from = m_pool->bytes + m_pool->left - len;
    std::memcpy(out, from, len);
    OPENSSL_cleanse(from, len);  // served once only
    m_pool->left -= len;
    return true;
  }

 private:
  static constexpr size_t kPoolDraw = 256;
  struct Pool {
    size_t left;  // unserved bytes at the start of `bytes`; 0 in a fresh page
    uint8_t bytes[4096 - sizeof(size_t)];
  };

  bool generate(uint8_t* out, size_t len) {
    return m_ctx && EVP_RAND_generate(m_ctx, out, len, 0, 0, nullptr, 0) == 1;
  }

  EVP_RAND_CTX* m_ctx = nullptr;
  Pool* m_pool = nullptr;
  std::mutex m_mutex;
};

}  // namespace

bool ossl::randomBytes(uint8_t* out, size_t len) {
  // Built after the library context it draws from, so destroyed before it.
  static Generator generator;
  return generator.draw(out, len);
}

void wipe(Bytes& b) {
  // The vector is cleared after cleansing, so it ends empty either way.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

void wipeSecrets(Object& o) {
  for (auto& [type, bytes] : o.attrs)
    if (isSecretAttribute(o, type)) wipe(bytes);
}

Bytes newStorageKey() {
  Bytes k(kStorageKeySize);
  if (!ossl::randomBytes(k.data(), k.size())) throw std::runtime_error("no random bytes");
  return k;
}

// An empty storageKey gives a check-only credential with no wrapped field. Otherwise the key is
// sealed under a key derived from the same salt with the "wrap" label.
Credential makeCredential(const uint8_t* secret, size_t len, const Bytes& storageKey) {
  Credential c;
  c.salt.resize(kSaltSize);
  c.digest.resize(kCheckSize);
  if (!ossl::randomBytes(c.salt.data(), c.salt.size()) ||
      !pbkdf2(secret, len, c.salt, "check", c.digest.data(), c.digest.size()))
    throw std::runtime_error("secret hashing failed");
  if (!storageKey.empty()) {
    Bytes kek(32);
    if (!pbkdf2(secret, len, c.salt, "wrap", kek.data(), kek.size())) throw std::runtime_error("key derivation failed");
    c.wrapped = gcmSeal(kek, storageKey, kWrapAad);
    wipe(kek);
  }
  return c;
}

// A wrong secret fails the constant-time comparison before any unwrap. storageKey is cleared first
// and stays empty for a credential without wrapped data, which still returns true.
bool openCredential(const Credential& c, const uint8_t* secret, size_t len, Bytes* storageKey) {
  if (c.digest.empty()) return false;
  Bytes d(c.digest.size());
  if (!pbkdf2(secret, len, c.salt, "check", d.data(), d.size())) return false;
  if (CRYPTO_memcmp(d.data(), c.digest.data(), d.size()) != 0) return false;
  if (storageKey) {
    storageKey->clear();
    if (!c.wrapped.empty()) {
      Bytes kek(32);
      bool ok = pbkdf2(secret, len, c.salt, "wrap", kek.data(), kek.size()) &&
                gcmOpen(kek, c.wrapped, kWrapAad, *storageKey);
      wipe(kek);
      if (!ok) return false;
    }
  }
  return true;
}

Bytes encodeCredential(const Credential& c) {
  Writer w;
  w.secret(c);
  return w.take();
}

// Leftover bytes or a truncated encoding yield an empty Credential, which openCredential rejects
// because its digest is empty.
Credential decodeCredential(const Bytes& b) {
  try {
    Reader r(b);
    Credential c = r.secret();
    return r.atEnd() ? c : Credential();
  } catch (const FormatError&) {
    return Credential();
  }
}

// Only private-key material and secret-key values count; objects of every other class have no
// secret attributes.
bool isSecretAttribute(const Object& o, CK_ATTRIBUTE_TYPE t) {
  CK_OBJECT_CLASS c = o.objectClass();
  if (c == CKO_PRIVATE_KEY)
    return t == CKA_VALUE || t == CKA_PRIVATE_EXPONENT || t == CKA_PRIME_1 || t == CKA_PRIME_2 ||
           t == CKA_EXPONENT_1 || t == CKA_EXPONENT_2 || t == CKA_COEFFICIENT;
  return c == CKO_SECRET_KEY && t == CKA_VALUE;
}

bool isSealed(const Object& o) { return o.has(kHiddenSealed); }

void seal(Object& o, const Bytes& storageKey) {
  // Already sealed objects, and any object when the key is empty, are left as they are. The hidden
  // flag is set only if at least one attribute was sealed.
  if (isSealed(o) || storageKey.empty()) return;
  bool any = false;
  for (auto& [type, bytes] : o.attrs)
    if (isSecretAttribute(o, type)) {
      Bytes sealed = gcmSeal(storageKey, bytes, type);
      wipe(bytes);
      bytes = std::move(sealed);
      any = true;
    }
  if (any) o.setFlag(kHiddenSealed, true);
}

// All or nothing: each secret is opened into a side map first, and attrs are replaced only when
// all succeed. On failure the opened values are wiped and the object stays sealed.
bool unseal(Object& o, const Bytes& storageKey) {
  if (!isSealed(o)) return true;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> plain;
  for (const auto& [type, bytes] : o.attrs)
    if (isSecretAttribute(o, type)) {
      Bytes p;
      if (!gcmOpen(storageKey, bytes, type, p)) {
        for (auto& [t, b] : plain) wipe(b);
        return false;
      }
      plain[type] = std::move(p);
    }
  for (auto& [type, bytes] : plain) o.attrs[type] = std::move(bytes);
  o.attrs.erase(kHiddenSealed);
  return true;
}

size_t Token::usedMemory() const {
  size_t n = 0;
  for (const auto& [handle, obj] : objects) n += obj.footprint();
  // Journal bytes count toward used memory along with the object footprints.
  return n + journal.size();
}

void Token::appendJournal(uint32_t event) {
  if (!(extFlags & CKF_VQ_JOURNAL)) return;
  // Each record is 16 little-endian bytes: the low 32 bits of journalSeq, the event, then
  // time(nullptr) as 8 bytes.
  uint8_t rec[16];
  uint32_t seq = static_cast<uint32_t>(++journalSeq);
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<uint8_t>(seq >> (8 * i));
  for (int i = 0; i < 4; ++i) rec[4 + i] = static_cast<uint8_t>(event >> (8 * i));
  for (int i = 0; i < 8; ++i) rec[8 + i] = static_cast<uint8_t>(now >> (8 * i));
  journal.insert(journal.end(), rec, rec + sizeof rec);
  // Past 4096 bytes the oldest records are cut from the front. Both sizes are multiples of 16, so
  // only whole records are dropped.
  if (journal.size() > kJournalLimit) journal.erase(journal.begin(), journal.end() - kJournalLimit);
}

Slot* State::findSlot(CK_SLOT_ID id) {
  for (auto& s : slots)
    if (s.id == id) return &s;
  return nullptr;
}

// The const forms reuse the non-const search through const_cast; the search changes nothing.
const Slot* State::findSlot(CK_SLOT_ID id) const { return const_cast<State*>(this)->findSlot(id); }

Token* State::tokenIn(CK_SLOT_ID id) {
  Slot* s = findSlot(id);
  // An empty serial marks an empty slot; a serial not found among tokens also gives null.
  if (!s || s->tokenSerial.empty()) return nullptr;
  auto it = tokens.find(s->tokenSerial);
  return it == tokens.end() ? nullptr : &it->second;
}

const Token* State::tokenIn(CK_SLOT_ID id) const { return const_cast<State*>(this)->tokenIn(id); }

const Slot* State::slotOf(const std::string& serial) const {
  for (const auto& s : slots)
    if (s.tokenSerial == serial) return &s;
  return nullptr;
}

void State::insert(Slot& slot, const std::string& serial) {
  slot.tokenSerial = serial;
  // Each insertion takes a new number from the counter, so a token put back gets a different one,
  // and logins keyed on the old number no longer match.
  slot.insertion = ++insertionCounter;
}

void State::eject(Slot& slot) {
  slot.tokenSerial.clear();
  // 0 marks an empty slot; checkSlots treats 0 on an occupied slot as damage.
  slot.insertion = 0;
}

namespace {

Bytes sha256(const uint8_t* data, size_t len) {
  Bytes out(kDigestSize);
  EVP_MD* md = EVP_MD_fetch(ossl::libctx(), "SHA256", nullptr);
  bool ok = md && EVP_Digest(data, len, out.data(), nullptr, md, nullptr) == 1;
  EVP_MD_free(md);
  if (!ok) throw std::runtime_error("token state: no digest");
  return out;
}

bool wellFormed(const Credential& c, bool mayBeEmpty) {
  // When c.empty() is true, salt and wrapped must also be empty and mayBeEmpty must be set.
  // Otherwise the salt needs 16 bytes, the check value 32, and wrapped must be absent or exactly
  // 60 bytes.
  if (c.empty()) return mayBeEmpty && c.salt.empty() && c.wrapped.empty();
  return c.salt.size() == kSaltSize && c.digest.size() == kCheckSize &&
         (c.wrapped.empty() || c.wrapped.size() == kGcmIv + kStorageKeySize + kGcmTag);
}

// The values the module relies on when it counts PIN tries, checks PIN lengths and
// hands out object handles.
bool inRange(const Token& t) {
  if (!findProfile(t.profile) || t.label.size() > 32) return false;
  if (t.maxPinLen < kTokenMinPinLen || t.maxPinLen > kTokenMaxPinLen) return false;
  for (CK_ULONG min : {t.minSoPinLen, t.minUserPinLen})
    if (min < kTokenMinPinLen || min > t.maxPinLen) return false;
  for (auto [max, left] :
       {std::pair{t.maxSoRetry, t.soRetryLeft}, std::pair{t.maxUserRetry, t.userRetryLeft}})
    if (max < 1 || max > kTokenMaxRetry || left > max) return false;
  if (!wellFormed(t.soPin, false) || !wellFormed(t.userPin, true)) return false;
  // nextHandle must not pass kSessionObjectBase and must lie above every stored handle. The map is
  // ordered, so rbegin is the largest handle.
  if (t.nextHandle > kSessionObjectBase) return false;
  if (!t.objects.empty() && t.objects.rbegin()->first >= t.nextHandle) return false;
  for (const auto& [handle, o] : t.objects) {
    if (o.objectClass() != CKO_VQ_FINGERPRINT_SET) continue;
    const Bytes* cred = o.get(kHiddenFingerprintCredential);
    // A fingerprint set needs a well-formed stored credential and an attempts count no higher than
    // its maximum.
    CK_ULONG left = o.ulong(CKA_VQ_FINGERPRINT_ATTEMPTS), max = o.ulong(CKA_VQ_FINGERPRINT_MAX_ATTEMPTS);
    if (!cred || !wellFormed(decodeCredential(*cred), false) || max == CK_UNAVAILABLE_INFORMATION ||
        left > max)
      return false;
  }
  // The journal must hold whole 16-byte records and at most kJournalLimit bytes.
  return t.journal.size() % 16 == 0 && t.journal.size() <= kJournalLimit;
}

// Slot ids are unique and every slot names a stored token (else the file is refused);
// a token in two slots, or an insertion number that is not its own, leaves the tokens
// concerned damaged.
void checkSlots(State& s) {
  std::set<CK_SLOT_ID> ids;
  std::map<std::string, int> slotsOf;
  std::map<uint64_t, int> insertions;
  for (const auto& slot : s.slots) {
    if (!ids.insert(slot.id).second) throw FormatError("token state: slot listed twice");
    if (slot.tokenSerial.empty()) continue;
    if (s.tokens.find(slot.tokenSerial) == s.tokens.end())
      throw FormatError("token state: slot names a missing token");
    ++slotsOf[slot.tokenSerial];
    ++insertions[slot.insertion];
  }
  for (const auto& slot : s.slots) {
    if (slot.tokenSerial.empty()) continue;
    // Example: if two slots both carry insertion 5, both of their tokens are flagged damaged; so
    // is the token of a slot with insertion 9 when insertionCounter is 8.
    if (slotsOf[slot.tokenSerial] > 1 || slot.insertion == 0 || slot.insertion > s.insertionCounter ||
        insertions[slot.insertion] > 1)
      s.tokens[slot.tokenSerial].damaged = true;
  }
}

}  // namespace

Bytes serialize(const State& s) {
  Writer w;
  w.u64(kMagic);
  w.u64(kFormatVersion);
  w.u64(s.insertionCounter);
  w.u64(s.slots.size());
  for (const auto& slot : s.slots) {
    w.u64(slot.id);
    w.text(slot.description);
    w.text(slot.tokenSerial);
    w.u64(slot.insertion);
  }
  w.u64(s.tokens.size());
  for (const auto& [serial, token] : s.tokens) writeToken(w, token);
  Bytes out = w.take();
  // The digest covers every byte before it, the magic and version included.
  Bytes digest = sha256(out.data(), out.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

State deserialize(const Bytes& data) {
  // The digest is checked before anything is parsed, and the Reader is then limited to the bytes
  // before the digest.
  if (data.size() < kDigestSize) throw FormatError("token state: truncated");
  const size_t size = data.size() - kDigestSize;
  if (CRYPTO_memcmp(sha256(data.data(), size).data(), data.data() + size, kDigestSize) != 0)
    throw FormatError("token state: content does not match its digest");
  Reader r(data, size);
  if (r.u64() != kMagic) throw FormatError("token state: not a state file");
  if (r.u64() != kFormatVersion) throw FormatError("token state: unknown format version");
  State s;
  s.insertionCounter = r.u64();
  uint64_t n = r.count();
  for (uint64_t i = 0; i < n; ++i) {
    Slot slot;
    slot.id = r.u64();
    slot.description = r.text();
    slot.tokenSerial = r.text();
    slot.insertion = r.u64();
    s.slots.push_back(std::move(slot));
  }
  n = r.count();
  for (uint64_t i = 0; i < n; ++i) {
    Token t = readToken(r);
    // An empty serial is refused because an empty tokenSerial marks an empty slot.
    if (t.serial.empty()) throw FormatError("token state: token without serial");
    // Out-of-range values do not fail the load: the token is kept and flagged damaged.
    t.damaged = !inRange(t);
    std::string serial = t.serial;
    if (!s.tokens.emplace(serial, std::move(t)).second) throw FormatError("token state: token stored twice");
  }
  if (!r.atEnd()) throw FormatError("token state: trailing bytes");
  // checkSlots runs only after all tokens are read, because it looks up each slot's serial in
  // s.tokens.
  checkSlots(s);
  return s;
}

}  // namespace vqp11
