// The plug-in's CMS operations on the software token (GOST 2012-256 key generated on it,
// certificate of a P-256 test CA): attached signing with the signing time at 1 KiB and
// 8 MiB, verification of both, kuznyechik-ctr-acpkm-omac encryption and decryption at
// 8 MiB, and signing with the token's own hashing (no reference). The reference child
// does the same work — certificate parse, OpenSSL CMS call, DER, Base64 — with the Debian
// GOST engine and a software key. The plugin_ cases make sign (1 KiB and 1 MiB), verify,
// cmsEncrypt and cmsDecrypt (1 MiB) calls of a page through fbdriver against the same
// reference.
#if defined(VQ_BENCH_PKI)

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "PinCache.h"
#include "PrivateKey.h"
#include "Util.h"
#include "bench.h"
#include "plugin_folder.h"
#if defined(VQ_BENCH_PLUGIN)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "driver_child.h"
#endif

namespace {

constexpr std::size_t kSmall = 1 << 10;
constexpr std::size_t kLarge = 8 << 20;
constexpr double kSeconds = 0.3;
using Core = CryptoPluginCore;

using X509Ptr = Openssl::Owned<X509, X509_free>;
using KeyPtr = Openssl::Owned<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Openssl::Owned<BIO, BIO_free_all>;
using CmsPtr = Openssl::Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using StorePtr = Openssl::Owned<X509_STORE, X509_STORE_free>;

// MB/s of an 8 MiB operation done `perSecond` times a second (failures stay negative).
double largeMbps(double perSecond) {
  return perSecond > 0 ? perSecond * kLarge / 1e6 : -1;
}

std::string content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string pemOf(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

X509Ptr parse(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

bool addExtension(X509* x, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_nconf_nid(nullptr, nullptr, nid, value);
  const bool ok = e && X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A P-256 test CA that issues certificates for signing and key exchange; made with the
// default provider only, in either process.
struct TestCa {
  KeyPtr key{EVP_EC_gen("P-256")};
  X509Ptr root = make(key.get(), "CMS Bench Root", nullptr, 1);
  std::string pem = root ? pemOf(root.get()) : "";

  X509Ptr issue(EVP_PKEY* subjectKey) const { return make(subjectKey, "CMS Bench Signer", root.get(), 2); }

 private:
  X509Ptr make(EVP_PKEY* subjectKey, const char* cn, X509* issuer, long serial) const {
    if (!key || !subjectKey) return nullptr;
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    const bool ok =
        X509_set_pubkey(x.get(), subjectKey) == 1 &&
        (issuer ? addExtension(x.get(), NID_basic_constraints, "CA:FALSE") &&
                      addExtension(x.get(), NID_key_usage, "digitalSignature,keyEncipherment,keyAgreement")
                : addExtension(x.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                      addExtension(x.get(), NID_key_usage, "keyCertSign,cRLSign")) &&
        X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
    return ok ? std::move(x) : nullptr;
  }
};

// What a case of ours works with: the core over a fresh token, logged in, a GOST 2012-256
// pair generated on it and its certificate stored there.
struct Token {
  Core& core;
  std::string ca;           // the CA certificate, PEM
  std::string certificate;  // the key's certificate, PEM
  std::string keyId;
  std::string handle;  // the certificate on the token
};

// A GOST 2012-256 pair generated on the token of a logged-in core, with its certificate
// from `ca` stored beside it.
Token provision(Core& core, Crypto& crypto, const TestCa& ca) {
  core.enumerateDevices();
  core.login(1, vqbench::kUserPin);
  const std::string keyId = core.generateKeyPair(1, std::string("A"), "bench", {},
                                                 Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
                                                 512, {{"isExchange", true}}, {}, boost::none);
  const X509Ptr certificate = ca.issue(crypto.device(1, true)->key(keyId)->getEvpPkey());
  if (!certificate) throw std::runtime_error("no certificate");
  const std::string pem = pemOf(certificate.get());
  const std::string handle = core.importCertificate(1, pem, 1);
  return Token{core, ca.pem, pem, keyId, handle};
}

template <class Body>
double ours(Body body) {
  vqbench::PluginFolder folder("cms");
  if (!folder.ok) return -1;
  try {
    const TestCa ca;
    EmptyPinCache cache;
    Crypto crypto(&cache, folder.plugin());
    Core core(&crypto);
    return body(provision(core, crypto, ca));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cms: %s\n", e.what());
    return -1;
  }
}

std::string oursSign(const Token& t, const std::string& data, bool hardwareHash) {
  return t.core.sign(1, t.handle, {}, data, "", boost::none, Core::DATA_FORMAT_PLAIN,
                     Core::DATA_FORMAT_BASE64, boost::none,
                     {{"addSignTime", true}, {"useHardwareHash", hardwareHash}}, boost::none);
}

double oursSignRate(std::size_t size, bool hardwareHash) {
  return ours([&](const Token& t) {
    const std::string data = content(size);
    return vqbench::rate([&] { oursSign(t, data, hardwareHash); }, kSeconds);
  });
}

double oursVerifyRate(std::size_t size) {
  return ours([&](const Token& t) {
    const std::string cms = oursSign(t, content(size), false);
    bool ok = true;
    const double r = vqbench::rate(
        [&] { ok = t.core.verify(1, cms, "", {}, {t.ca}, {}, {}, boost::none) && ok; }, kSeconds);
    return ok ? r : -1;
  });
}

std::string oursEncrypt(const Token& t, const std::string& data) {
  return t.core.cmsEncrypt(1, "", {t.certificate}, data,
                           Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC,
                           Core::DATA_FORMAT_BASE64, {});
}

double oursEncryptRate() {
  return ours([](const Token& t) {
    const std::string data = content(kLarge);
    return vqbench::mbps([&] { oursEncrypt(t, data); }, kLarge, kSeconds);
  });
}

double oursDecryptRate() {
  return ours([](const Token& t) {
    const std::string data = content(kLarge);
    const std::string cms = oursEncrypt(t, data);
    bool ok = true;
    const double r = vqbench::mbps(
        [&] { ok = t.core.cmsDecrypt(1, t.keyId, cms).size() == data.size() && ok; }, kLarge, kSeconds);
    return ok ? r : -1;
  });
}

// The reference child: the Debian engine as the default, a software GOST 2012-256 key
// and its certificate from the same kind of CA.
struct Reference {
  ENGINE* engine = vqbench::debianGostEngine();
  TestCa ca;
  KeyPtr key = generate();
  X509Ptr issued = key ? ca.issue(key.get()) : nullptr;
  std::string pem = issued ? pemOf(issued.get()) : "";

  ~Reference() {
    issued.reset();
    key.reset();
    if (engine) {
      ENGINE_finish(engine);
      ENGINE_free(engine);
    }
  }
  bool ok() const { return engine && !pem.empty() && !ca.pem.empty(); }

  KeyPtr generate() const {
    if (!engine) return nullptr;
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, engine);
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0)
      EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    return KeyPtr(k);
  }

  // DER of a CMS object, Base64 on one line (as the plug-in returns a signature) or in
  // 64-character lines (as it returns an enveloped message).
  static std::string base64(CMS_ContentInfo* cms, bool lines) {
    BioPtr chain(BIO_new(BIO_f_base64()));
    if (!lines) BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_push(chain.get(), mem);
    if (i2d_CMS_bio(chain.get(), cms) != 1 || BIO_flush(chain.get()) != 1) return "";
    char* p = nullptr;
    const long n = BIO_get_mem_data(mem, &p);
    return std::string(p, static_cast<std::size_t>(n));
  }
  static CmsPtr fromBase64(const std::string& text, bool lines) {
    BioPtr chain(BIO_new(BIO_f_base64()));
    if (!lines) BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return CmsPtr(d2i_CMS_bio(chain.get(), nullptr));
  }

  std::string sign(const std::string& data) const {
    const X509Ptr signer = parse(pem);
    BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    const CmsPtr cms(CMS_sign(signer.get(), key.get(), nullptr, in.get(), CMS_BINARY | CMS_NOSMIMECAP));
    return cms ? base64(cms.get(), false) : "";
  }
  bool verify(const std::string& signature) const {
    const CmsPtr cms = fromBase64(signature, false);
    StorePtr store(X509_STORE_new());
    const X509Ptr root = parse(ca.pem);
    if (!cms || !store || !root || X509_STORE_add_cert(store.get(), root.get()) != 1) return false;
    BioPtr out(BIO_new(BIO_s_null()));
    return CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) == 1;
  }
  std::string encrypt(const std::string& data) const {
    const X509Ptr recipient = parse(pem);
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("kuznyechik-ctr-acpkm-omac");
    BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // Key parameters go to the recipient's context, which learns the content cipher.
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_KEY_PARAM;
    const CmsPtr cms(cipher ? CMS_encrypt(nullptr, in.get(), cipher, flags) : nullptr);
    CMS_RecipientInfo* info = cms ? CMS_add1_recipient_cert(cms.get(), recipient.get(), flags) : nullptr;
    EVP_PKEY_CTX* ctx = info ? CMS_RecipientInfo_get0_pkey_ctx(info) : nullptr;
    if (!ctx ||
        EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_CIPHER, EVP_CIPHER_get_nid(cipher), nullptr) < 0 ||
        CMS_final(cms.get(), in.get(), nullptr, flags) != 1)
      return "";
    return base64(cms.get(), true);
  }
  std::string decrypt(const std::string& message) const {
    const X509Ptr recipient = parse(pem);
    const CmsPtr cms = fromBase64(message, true);
    BioPtr out(BIO_new(BIO_s_mem()));
    // The Debian engine writes the whole content but then refuses its own OMAC, and past
    // the first 4 KiB its decryption of its own message differs (its section-size quirk):
    // the work is done all the same, so callers check only the length.
    if (!cms) return "";
    CMS_decrypt(cms.get(), key.get(), recipient.get(), nullptr, out.get(), CMS_BINARY);
    ERR_clear_error();
    char* p = nullptr;
    const long n = BIO_get_mem_data(out.get(), &p);
    return std::string(p, static_cast<std::size_t>(n));
  }
};

double referenceSignRate(std::size_t size) {
  const Reference r;
  const std::string data = content(size);
  if (!r.ok() || r.sign(data).empty()) return -1;
  return vqbench::rate([&] { r.sign(data); }, kSeconds);
}

double referenceVerifyRate(std::size_t size) {
  const Reference r;
  if (!r.ok()) return -1;
  const std::string signature = r.sign(content(size));
  bool ok = true;
  const double rate = vqbench::rate([&] { ok = r.verify(signature) && ok; }, kSeconds);
  return ok ? rate : -1;
}

double referenceEncryptRate(std::size_t size) {
  const Reference r;
  const std::string data = content(size);
  if (!r.ok() || r.encrypt(data).empty()) return -1;
  return vqbench::mbps([&] { r.encrypt(data); }, size, kSeconds);
}

double referenceDecryptRate(std::size_t size) {
  const Reference r;
  const std::string data = content(size);
  if (!r.ok()) return -1;
  const std::string message = r.encrypt(data);
  bool ok = true;
  const double rate =
      vqbench::mbps([&] { ok = r.decrypt(message).size() == data.size() && ok; }, size, kSeconds);
  return ok ? rate : -1;
}

#if defined(VQ_BENCH_PLUGIN)
// The same operations as a page calls them: the plug-in module in fbdriver, a child of its
// own, on a token provisioned as above; timed on the child's CPU clock with --cpu-time.
constexpr std::size_t kMiB = 1 << 20;

struct Provisioned {
  std::string ca, certificate, keyId, handle;
  std::string envelope;  // a message of kMiB bytes for the token's key
};

bool resolved(const Json::Value& answer) {
  return answer.isMember("resolved");
}

template <class Body>
double throughDriver(Body body) {
  vqbench::PluginFolder folder("plugin-cms");
  if (!folder.ok) return -1;
  try {
    const TestCa ca;
    Provisioned p;
    {
      // The in-process core and its sessions are gone before the driver's plug-in opens the token.
      EmptyPinCache cache;
      Crypto crypto(&cache, folder.plugin());
      Core core(&crypto);
      const Token t = provision(core, crypto, ca);
      p = {t.ca, t.certificate, t.keyId, t.handle, oursEncrypt(t, content(kMiB))};
    }
    const std::string module = folder.plugin() + "/VelkorPlugin.so";
    if (symlink((vqbench::exeDir() + "/../lib/VelkorPlugin.so").c_str(), module.c_str()) != 0) return -1;
    vqbench::DriverChild driver(module);
    Json::Value login(Json::arrayValue);
    login.append(1);
    login.append(vqbench::kUserPin);
    if (!resolved(driver.call("enumerateDevices", Json::Value(Json::arrayValue))) ||
        !resolved(driver.call("login", login)))
      return -1;
    return body(driver, p);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plug-in cms: %s\n", e.what());
    return -1;
  }
}

// Calls per second of `call`, which tells whether its call succeeded; -1 if one failed.
double driverRate(const vqbench::DriverChild& driver, const std::function<bool()>& call) {
  if (!call()) return -1;
  using Wall = std::chrono::steady_clock;
  const auto wall = [] { return std::chrono::duration<double>(Wall::now().time_since_epoch()).count(); };
  const auto clock = [&] { return vqbench::cpuTime() ? driver.cpuSeconds() : wall(); };
  // The child's clock ticks in hundredths: a second of it keeps the figure within a few per cent.
  const double seconds = 1.0, wallStart = wall(), start = clock();
  size_t calls = 0;
  double elapsed = 0;
  bool ok = true;
  while ((elapsed < seconds || calls < 3) && wall() - wallStart < 30) {
    ok = call() && ok;
    ++calls;
    elapsed = clock() - start;
  }
  return ok && elapsed > 0 ? static_cast<double>(calls) / elapsed : -1;
}

template <class... T>
Json::Value args(const T&... values) {
  Json::Value out(Json::arrayValue);
  (out.append(Json::Value(values)), ...);
  return out;
}

Json::Value signArgs(const Provisioned& p, const std::string& data) {
  Json::Value options;
  options["addSignTime"] = true;
  return args(1, p.handle, data, 0, options);  // DATA_FORMAT_PLAIN
}

double driverSignRate(std::size_t size) {
  return throughDriver([size](vqbench::DriverChild& d, const Provisioned& p) {
    const Json::Value a = signArgs(p, content(size));
    return driverRate(d, [&] { return resolved(d.call("sign", a)); });
  });
}

double driverVerifyRate(std::size_t size) {
  return throughDriver([size](vqbench::DriverChild& d, const Provisioned& p) {
    const Json::Value signature = d.call("sign", signArgs(p, content(size)))["resolved"];
    Json::Value options;
    options["CA"].append(p.ca);
    const Json::Value a = args(1, signature, options);
    return driverRate(d, [&] { return d.call("verify", a)["resolved"] == true; });
  });
}

double driverEncryptRate() {
  return throughDriver([](vqbench::DriverChild& d, const Provisioned& p) {
    Json::Value options;
    options["cipherAlgorithm"] = 512;  // CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC
    const Json::Value a = args(1, "", p.certificate, content(kMiB), options);
    return driverRate(d, [&] { return resolved(d.call("cmsEncrypt", a)); });
  });
}

double driverDecryptRate() {
  return throughDriver([](vqbench::DriverChild& d, const Provisioned& p) {
    const Json::Value a = args(1, p.keyId, p.envelope, Json::Value(Json::objectValue));
    return driverRate(d, [&] { return d.call("cmsDecrypt", a)["resolved"].asString().size() == kMiB; });
  });
}

double mibMbps(double perSecond) {
  return perSecond > 0 ? perSecond * kMiB / 1e6 : -1;
}

// fbdriver keeps the megabytes it frees (its mallopt settings, as a browser's allocator
// would); the reference child gets the same, or its figure would include page faults that
// ours does not pay.
std::function<double()> likeTheDriver(std::function<double()> reference) {
  return [reference] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return reference();
  };
}
#endif

}  // namespace

VQ_BENCH(
    cms_sign_streebog256_1kib, "signs/s", [] { return oursSignRate(kSmall, false); },
    [] { return referenceSignRate(kSmall); });
VQ_BENCH(
    cms_sign_streebog256_8mib, "MB/s", [] { return largeMbps(oursSignRate(kLarge, false)); },
    [] { return largeMbps(referenceSignRate(kLarge)); });
VQ_BENCH(
    cms_verify_streebog256_1kib, "verifies/s", [] { return oursVerifyRate(kSmall); },
    [] { return referenceVerifyRate(kSmall); });
VQ_BENCH(
    cms_verify_streebog256_8mib, "MB/s", [] { return largeMbps(oursVerifyRate(kLarge)); },
    [] { return largeMbps(referenceVerifyRate(kLarge)); });
VQ_BENCH(cms_encrypt_kuznyechik_omac_8mib, "MB/s", oursEncryptRate,
         [] { return referenceEncryptRate(kLarge); });
VQ_BENCH(cms_decrypt_kuznyechik_omac_8mib, "MB/s", oursDecryptRate,
         [] { return referenceDecryptRate(kLarge); });
VQ_BENCH(
    cms_sign_token_hash_8mib, "MB/s", [] { return largeMbps(oursSignRate(kLarge, true)); }, nullptr);
#if defined(VQ_BENCH_PLUGIN)
VQ_BENCH(
    plugin_sign_streebog256_1kib, "signs/s", [] { return driverSignRate(kSmall); },
    likeTheDriver([] { return referenceSignRate(kSmall); }));
VQ_BENCH(
    plugin_sign_streebog256_1mib, "MB/s", [] { return mibMbps(driverSignRate(kMiB)); },
    likeTheDriver([] { return mibMbps(referenceSignRate(kMiB)); }));
VQ_BENCH(
    plugin_verify_streebog256_1kib, "verifies/s", [] { return driverVerifyRate(kSmall); },
    likeTheDriver([] { return referenceVerifyRate(kSmall); }));
VQ_BENCH(
    plugin_verify_streebog256_1mib, "MB/s", [] { return mibMbps(driverVerifyRate(kMiB)); },
    likeTheDriver([] { return mibMbps(referenceVerifyRate(kMiB)); }));
VQ_BENCH(plugin_encrypt_kuznyechik_omac_1mib, "MB/s", driverEncryptRate,
         likeTheDriver([] { return referenceEncryptRate(kMiB); }));
VQ_BENCH(plugin_decrypt_kuznyechik_omac_1mib, "MB/s", driverDecryptRate,
         likeTheDriver([] { return referenceDecryptRate(kMiB); }));
#endif

#endif
