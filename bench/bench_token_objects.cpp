// Token objects of the plug-in's device: certificate listing and lookup with 50
// certificates on the token, certificate import with 30 key pairs present, and a 1 MiB
// token digest, against the bare Cryptoki loops (searches in batches of 64, SHA-1 by
// EVP) in the reference child, each on a token of its own process.
#if defined(VQ_BENCH_PKI)

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Crypto.h"
#include "Hex.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "bench.h"
#include "plugin_folder.h"
#include "vqpkcs11/vendor.h"

namespace {

using vqbench::kUserPin;
// Certificates stored on the token for listing and lookup. Certificates makes one more (index 50),
// which only the import cases use, so it is never on the token at the start.
constexpr int kCertificates = 50;
// Public key objects for the import case: 29 generated pairs, plus the public key of the
// certificates' own key, which addKeyPairs creates last.
constexpr int kKeyPairs = 30;
// 1 << 20 = 1 048 576 bytes, the input of each digest call on both sides.
constexpr std::size_t kDigestBytes = 1 << 20;
using Bytes = std::vector<unsigned char>;

// The reference side opens this path directly with dlopen. The plug-in side reaches the same
// module through the symlink that PluginFolder puts under its plugin folder.
std::string modulePath() {
  return vqbench::moduleFramework();
}

// Self-signed certificates over one P-256 key, made before the engine is the default.
struct Certificates {
  // DER encodings indexed 0..kCertificates. Certificate i has serial i + 1 and subject CN "bench
  // i".
  std::vector<Bytes> der;
  // DER subject names with the same indexing as der, passed along when each certificate object is
  // created.
  std::vector<Bytes> subject;
  Bytes keyPoint;  // the key's public point, as CKA_EC_POINT holds it
  // Generates one key and kCertificates + 1 self-signed SHA-256 certificates over it, each valid
  // for 86400 seconds from now. If key generation fails, the vectors stay empty and Setup reports
  // a failed set-up.
  Certificates() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return;
    for (int i = 0; i < kCertificates + 1; ++i) {
      X509* x = X509_new();
      // Version value 2 marks an X.509 v3 certificate.
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
      X509_NAME* name = X509_get_subject_name(x);
      const std::string cn = "bench " + std::to_string(i);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0);
      X509_set_issuer_name(x, name);
      X509_gmtime_adj(X509_getm_notBefore(x), 0);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400);
      X509_set_pubkey(x, key);
      X509_sign(x, key, EVP_sha256());
      unsigned char* p = nullptr;
      // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into der,
      // and the buffer is then freed.
      int n = i2d_X509(x, &p);
      der.emplace_back(p, p + n);
      OPENSSL_free(p);
      // p must be null again so that i2d_X509_NAME allocates a fresh buffer instead of writing
      // into the one just freed.
      p = nullptr;
      n = i2d_X509_NAME(name, &p);
      subject.emplace_back(p, p + n);
      OPENSSL_free(p);
      X509_free(x);
    }
    unsigned char* p = nullptr;
    // For an EC key, i2d_PublicKey gives the uncompressed point, 65 bytes for P-256.
    const int n = i2d_PublicKey(key, &p);
    const Bytes raw(p, p + n);
    OPENSSL_free(p);
    // CKA_EC_POINT holds the point as a DER OCTET STRING: tag 0x04, then a one-byte length (0x41
    // for 65 bytes), then the point. The short length form holds because the point is under 128
    // bytes.
    keyPoint = {0x04, static_cast<unsigned char>(raw.size())};
    keyPoint.insert(keyPoint.end(), raw.begin(), raw.end());
    EVP_PKEY_free(key);
  }
};

const Certificates& certificates() {
  // A function-local static: built on the first call, then shared by every fill and measured body
  // in this process.
  static const Certificates c;
  return c;
}

// A state directory with one token, and a plug-in folder over the built module.
struct Setup : vqbench::PluginFolder {
  // Set-up also fails when certificate generation failed, so both sides return before indexing
  // empty vectors.
  Setup() : PluginFolder("objects") { ok = ok && !certificates().der.empty(); }
};

// The token's objects: 50 user certificates, or 30 P-256 key pairs with the certificates'
// key the last one.
bool addCertificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
  const Certificates& c = certificates();
  for (int i = 0; i < kCertificates; ++i) {
    const Bytes id = {static_cast<unsigned char>(i)};
    // Each certificate gets the one-byte CKA_ID i. The first creation that does not return CKR_OK
    // fails the whole fill.
    if (createCertificateObject(f, s, "bench", id, 1, c.der[i], c.subject[i]) != CKR_OK) return false;
  }
  return true;
}

bool addKeyPairs(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
  // DER curve parameters, used as CKA_EC_PARAMS for the generated keys and for the created public
  // key alike.
  const Bytes params = getOidByParams("secp256r1", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA);
  // kKeyPairs - 1 = 29 generated pairs, with ids 0x4b 0x00 through 0x4b 0x1c. The 30th key object
  // is created below.
  for (int i = 0; i < kKeyPairs - 1; ++i) {
    const Bytes id = {0x4b, static_cast<unsigned char>(i)};
    CK_ATTRIBUTE pub[] = {ckBytes(CKA_ID, id.data(), id.size()), ckAttribute(CKA_TOKEN, ckTrue),
                          ckBytes(CKA_EC_PARAMS, params.data(), params.size())};
    CK_ATTRIBUTE priv[] = {ckBytes(CKA_ID, id.data(), id.size()), ckAttribute(CKA_TOKEN, ckTrue)};
    CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    if (f->C_GenerateKeyPair(s, &m, pub, std::size(pub), priv, std::size(priv), &a, &b) != CKR_OK)
      return false;
  }
  // The certificates' own key, as a public key object only: the import looks at nothing else.
  const Bytes id = {0x4b, 0xff};
  // C_CreateObject has no mechanism that implies class and key type, so both are given explicitly,
  // along with the params and the point.
  const CK_KEY_TYPE ec = CKK_EC;
  const Bytes& point = certificates().keyPoint;
  CK_ATTRIBUTE pub[] = {ckAttribute(CKA_CLASS, kPubKeyObj),
                        ckAttribute(CKA_KEY_TYPE, ec),
                        ckBytes(CKA_ID, id.data(), id.size()),
                        ckAttribute(CKA_TOKEN, ckTrue),
                        ckBytes(CKA_EC_PARAMS, params.data(), params.size()),
                        ckBytes(CKA_EC_POINT, point.data(), point.size())};
  CK_OBJECT_HANDLE h = 0;
  return f->C_CreateObject(s, pub, std::size(pub), &h) == CKR_OK;
}

// Our side: Crypto over the plug-in folder, the device of slot 1 logged in.
template <class Fill, class Body>
double ours(Fill fill, Body body) {
  // Each case builds its own folder and token state, so no objects carry over from another case.
  // Setup is declared first and therefore destroyed after crypto.
  Setup setup;
  if (!setup.ok) return -1;
  try {
    EmptyPinCache cache;
    Crypto crypto(&cache, setup.plugin());
    crypto.enumerateDevices();
    auto* device = dynamic_cast<Pkcs11Device*>(crypto.device(1, false));
    device->login(kUserPin);
    // The fill uses the device's own function list and session, so the objects exist in the token
    // the measured body then reads.
    if (!fill(device->getFlist(), device->getSession())) return -1;
    return body(*device);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "token objects: %s\n", e.what());
    // -1 marks failure. main prints it as our figure; as a reference figure it shows as "-".
    return -1;
  }
}

// The reference side: the module alone, one logged-in session on slot 1.
template <class Fill, class Body>
double reference(Fill fill, Body body) {
  Setup setup;
  // Setup runs before dlopen and C_Initialize, so the state directory and the initial PIN
  // variables are already in the environment when the module starts.
  void* h = dlopen(modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!setup.ok || !h) return -1;
  auto gfl = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  CK_C_INITIALIZE_ARGS args = {};
  // CKF_OS_LOCKING_OK with no mutex callbacks lets the module use its own operating-system
  // locking.
  args.flags = CKF_OS_LOCKING_OK;
  if (!gfl || gfl(&f) != CKR_OK || f->C_Initialize(&args) != CKR_OK) return -1;
  CK_SESSION_HANDLE s = 0;
  std::string pin = kUserPin;
  double r = -1;
  // The session is read-write because the fills create token objects and the import body destroys
  // them.
  if (f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK &&
      f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) == CKR_OK &&
      fill(f, s))
    r = body(f, s);
  // Finalisation runs on every path past a successful C_Initialize, including a failed session,
  // login or fill.
  f->C_Finalize(nullptr);
  return r;
}

// Collects every matching handle in batches of 64 until a batch comes back short. With 50
// certificates, one call returns 50 and the loop ends. With 128 objects, the calls return 64, 64,
// then 0.
std::vector<CK_OBJECT_HANDLE> rawFind(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* t, CK_ULONG n) {
  std::vector<CK_OBJECT_HANDLE> out;
  f->C_FindObjectsInit(s, t, n);
  CK_OBJECT_HANDLE batch[64];
  CK_ULONG found = 0;
  do {
    f->C_FindObjects(s, batch, 64, &found);
    out.insert(out.end(), batch, batch + found);
  } while (found == 64);
  f->C_FindObjectsFinal(s);
  return out;
}

std::vector<CK_OBJECT_HANDLE> rawCertificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
  // Only X.509 certificate objects. The same filter serves listing, lookup, and the import's
  // duplicate check and clean-up.
  CK_ATTRIBUTE t[] = {ckAttribute(CKA_CLASS, kCertObj), ckAttribute(CKA_CERTIFICATE_TYPE, kX509Cert)};
  return rawFind(f, s, t, 2);
}

// Two-call pattern: the first call, with a null pValue, learns the length of the attribute; the
// second fills a vector of that size. When category is given, CKA_CERTIFICATE_CATEGORY is read
// into it alongside.
Bytes rawValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
               CK_ULONG* category = nullptr) {
  CK_ULONG unused = 0;
  CK_ATTRIBUTE q[] = {{type, nullptr, 0},
                      {CKA_CERTIFICATE_CATEGORY, category ? category : &unused, sizeof unused}};
  const CK_ULONG n = category ? 2 : 1;
  f->C_GetAttributeValue(s, o, q, n);
  Bytes v(q[0].ulValueLen);
  q[0].pValue = v.data();
  f->C_GetAttributeValue(s, o, q, n);
  return v;
}

// Hex of the SHA-1 of a certificate's DER. This is the form of handle that lastHandle passes to
// d.certificate.
std::string sha1Handle(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
  return toHex(md, md + n);
}

// The target is the last certificate added (index 49). A linear search on the reference side
// therefore reads every certificate before it.
std::string lastHandle() {
  return sha1Handle(certificates().der[kCertificates - 1]);
}

double oursEnumerate() {
  // The first listing checks that all 50 certificates come back. Any other count returns -1
  // instead of a rate.
  return ours(addCertificates, [](Pkcs11Device& d) {
    return d.enumerateCertificates(1).size() == kCertificates
               ? vqbench::rate([&] { d.enumerateCertificates(1); })
               : -1;
  });
}

double referenceEnumerate() {
  return reference(addCertificates, [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    // Each timed call redoes the whole listing: find the certificates, read each value with its
    // category, and hash those of category 1 into a fresh vector.
    return vqbench::rate([&] {
      std::vector<std::string> handles;
      for (CK_OBJECT_HANDLE o : rawCertificates(f, s)) {
        CK_ULONG category = 0;
        const Bytes v = rawValue(f, s, o, CKA_VALUE, &category);
        if (category == 1) handles.push_back(sha1Handle(v));
      }
    });
  });
}

double oursCertificate() {
  return ours(addCertificates, [](Pkcs11Device& d) {
    // The handle is computed once, outside the timed body.
    const std::string handle = lastHandle();
    return vqbench::rate([&] { d.certificate(handle); });
  });
}

double referenceCertificate() {
  return reference(addCertificates, [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    const std::string handle = lastHandle();
    return vqbench::rate([&] {
      // Reads and hashes certificates until one matches, then parses its DER and reads its CKA_ID.
      // With the target last, that is 50 reads and hashes per call.
      for (CK_OBJECT_HANDLE o : rawCertificates(f, s)) {
        CK_ULONG category = 0;
        const Bytes v = rawValue(f, s, o, CKA_VALUE, &category);
        if (sha1Handle(v) != handle) continue;
        const unsigned char* p = v.data();
        X509_free(d2i_X509(nullptr, &p, static_cast<long>(v.size())));
        rawValue(f, s, o, CKA_ID);
        break;
      }
    });
  });
}

double oursImport() {
  return ours(addKeyPairs, [](Pkcs11Device& d) {
    // Certificate 50 is absent from the token, but its key's point matches the last public key
    // object that addKeyPairs created.
    const Bytes& der = certificates().der[kCertificates];
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    Certificate certificate(*x, 0, Pkcs11Obj(nullptr, 0, 0));
    X509_free(x);
    // Importing and then deleting in each timed call starts every iteration from a token with no
    // certificate.
    return vqbench::rate([&] { d.deleteCertificate(d.importCertificate(certificate)); });
  });
}

// Duplicate check by value, the key found by its point, then create and destroy.
double referenceImport() {
  return reference(addKeyPairs, [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    const Bytes& der = certificates().der[kCertificates];
    const Bytes& subject = certificates().subject[kCertificates];
    return vqbench::rate([&] {
      for (CK_OBJECT_HANDLE o : rawCertificates(f, s))
        if (rawValue(f, s, o, CKA_VALUE) == der) return;
      CK_ATTRIBUTE t[] = {ckAttribute(CKA_CLASS, kPubKeyObj)};
      Bytes id;
      // Every public key object is compared by CKA_EC_POINT. The match's CKA_ID (0x4b 0xff)
      // becomes the new certificate's id, tying it to the key.
      for (CK_OBJECT_HANDLE o : rawFind(f, s, t, 1))
        if (rawValue(f, s, o, CKA_EC_POINT) == certificates().keyPoint) {
          id = rawValue(f, s, o, CKA_ID);
          break;
        }
      createCertificateObject(f, s, "Velkor Plugin", id, 1, der, subject);
      // Destroys every certificate. Since this one is the only certificate on the token, that
      // undoes the import.
      for (CK_OBJECT_HANDLE o : rawCertificates(f, s)) f->C_DestroyObject(s, o);
    });
  });
}

// Fill for the digest cases, which need no objects.
bool nothing(CK_FUNCTION_LIST*, CK_SESSION_HANDLE) {
  return true;
}

double oursDigest() {
  return ours(nothing, [](Pkcs11Device& d) {
    // 1 MiB of 0x5a bytes. The rate is in MB/s over data.size() bytes per call.
    const Bytes data(kDigestBytes, 0x5a);
    return vqbench::mbps(
        [&] { d.digest(data.data(), data.size(), Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, false); },
        data.size());
  });
}

double referenceDigest() {
  return reference(nothing, [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    Bytes data(kDigestBytes, 0x5a);
    // The mechanism parameter is a copy of the 10 OID bytes, held in a vector so that pValue
    // points at writable memory.
    Bytes oid(gost3411_2012_256_cryptopro_der_oid, gost3411_2012_256_cryptopro_der_oid + 10);
    CK_MECHANISM m = {CKM_VQ_GOSTR3411_12_256, oid.data(), oid.size()};
    // Room for a 256-bit digest. n is reset on each call because C_Digest writes the produced
    // length back into it.
    unsigned char out[32];
    return vqbench::mbps(
        [&] {
          CK_ULONG n = sizeof out;
          // A single-part C_Digest ends the digest operation, so each call must initialise it
          // again.
          f->C_DigestInit(s, &m);
          f->C_Digest(s, data.data(), data.size(), out, &n);
        },
        data.size());
  });
}

}  // namespace

// main's filter and its --reference child run both look cases up by the name given here.
VQ_BENCH(plugin_enumerate_certificates_50, "lists/s", oursEnumerate, referenceEnumerate);
VQ_BENCH(plugin_certificate_by_handle_50, "finds/s", oursCertificate, referenceCertificate);
VQ_BENCH(plugin_import_certificate_30_pairs, "imports/s", oursImport, referenceImport);
VQ_BENCH(plugin_digest_streebog256_1mib, "MB/s", oursDigest, referenceDigest);

#endif
