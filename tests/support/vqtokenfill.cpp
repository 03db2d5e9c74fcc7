// vqtokenfill: fills a software token for tests with GOST key pairs, certificates for
// them from a test CA of the Debian GOST engine (run as a child `openssl`), and the odd
// objects that token listings must skip. See token_fixture.h for the items.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "hex.h"
#include "oracle.h"
#include "vqpkcs11/cryptoki.h"

using namespace vqtest;

namespace {

const char kUsage[] =
    "usage: vqtokenfill --module LIB --slot ID --pin PIN --ca DIR --out DIR ITEM...\n"
    "  Makes DIR/ca.{pem,key} and DIR/srv.{pem,key} (CN localhost) when --ca has no ca.pem.\n"
    "items (ID in hex):\n"
    "  pair:ID                  GOST R 34.10-2012 256-bit key pair on the token\n"
    "  cert:ID:NAME             certificate from the CA (CN NAME) for the one public key ID;\n"
    "                           stored with ID, written to OUT/NAME.{der,pem}\n"
    "  foreign:ID:NAME:ALG      certificate for a key of ALG (gost, rsa, ec) made outside the\n"
    "                           token (OUT/NAME.{der,pem,key}); stored with ID\n"
    "  file:ID:PATH             stores the DER certificate in PATH with ID\n"
    "  raw:ID:TEXT              certificate object whose value is TEXT (not DER)\n"
    "  standard                 the shared layout (see token_fixture.h)\n";

// The shared layout: alice, alice-shared and bob are listed; the rest must not be.
const std::vector<std::string> kStandard = {
    "pair:0a",
    "cert:0a:alice",
    "cert:0a:alice-shared",
    "pair:0b",
    "cert:0b:bob",
    "pair:0c",
    "cert:0c:twice",
    "file:0d:@OUT@/twice.der",
    "pair:0e",
    "pair:0e",
    "cert:0e:two-keys",
    "foreign:0f:no-key:gost",
    "foreign:10:rsa:rsa",
    "foreign:11:ec:ec",
    "raw:12:not a certificate",
};

// Errors raised here are Failures; main catches them along with any other std::exception and exits
// with 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any result other than CKR_OK throws, naming the call and the returned value in hex.
void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed: 0x%lX", what, static_cast<unsigned long>(rv));
    throw Failure(text);
  }
}

// At most parts-1 colons split the item and the rest stays whole, so "raw:12:not a certificate"
// with 3 parts gives raw, 12 and "not a certificate", and a path may contain colons. Fewer fields
// throws; "pair:0a:x" with 2 parts gives "0a:x", which then fails as hex.
std::vector<std::string> split(const std::string& item, size_t parts) {
  std::vector<std::string> fields;
  size_t from = 0;
  while (fields.size() + 1 < parts) {
    const size_t colon = item.find(':', from);
    if (colon == std::string::npos) break;
    fields.push_back(item.substr(from, colon - from));
    from = colon + 1;
  }
  fields.push_back(item.substr(from));
  if (fields.size() != parts) throw Failure("malformed item: " + item);
  return fields;
}

// Reads 4096-byte chunks until fread returns 0, whether at end of file or on an error.
Bytes readFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw Failure("cannot read " + path);
  Bytes data;
  unsigned char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    data.insert(data.end(), buffer, buffer + n);
  std::fclose(file);
  return data;
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size())
    throw Failure("cannot write " + path);
  std::fclose(file);
}

// Each 48-byte slice encodes to 64 Base64 characters, and the 65th buffer byte takes the NUL that
// EVP_EncodeBlock writes; a 100-byte DER gives lines of 64, 64 and 8 characters.
std::string pem(const char* label, const Bytes& der) {
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  for (size_t at = 0; at < der.size(); at += 48) {
    unsigned char line[65] = {};
    const int n =
        EVP_EncodeBlock(line, der.data() + at, static_cast<int>(std::min<size_t>(48, der.size() - at)));
    out.append(reinterpret_cast<char*>(line), n);
    out += '\n';
  }
  return out + "-----END " + label + "-----\n";
}

// DER: tag, definite length, content.
Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // Short form below 128 bytes, then 0x81 with one length byte, then 0x82 with two: 200 bytes of
  // content get 81 C8, and 300 get 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string randomSerial() {
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) throw Failure("no random serial");
  // Clearing the top bit keeps the 8-byte serial positive when read as a DER INTEGER.
  serial[0] &= 0x7F;
  return "0x" + hex(Bytes(serial, serial + sizeof serial));
}

// GOST R 34.10-2012 256-bit algorithm; CryptoPro A parameters; GOST R 34.11-2012 256-bit.
const Bytes kGost2012_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
const Bytes kParamSetA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kDigest2012_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};

class Filler {
 public:
  // Loads the module privately, initialises it, opens a read-write session on the slot and logs in
  // as user; every later step uses this session, and any failing call throws here.
  Filler(const std::string& module, CK_SLOT_ID slot, const std::string& pin, std::string ca, std::string out)
      : m_ca(std::move(ca)), m_out(std::move(out)) {
    m_module = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_module) throw Failure(dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_module, "C_GetFunctionList"));
    if (!get) throw Failure("no C_GetFunctionList in " + module);
    check(get(&m_f), "C_GetFunctionList");
    check(m_f->C_Initialize(nullptr), "C_Initialize");
    check(m_f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session),
          "C_OpenSession");
    check(m_f->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                       pin.size()),
          "C_Login");
  }
  ~Filler() {
    if (m_f) m_f->C_Finalize(nullptr);
  }

  // Only ca.pem is checked, so when it exists nothing is made even if the srv files are absent.
  // Both keys use parameter set A, and the CA issues the server certificate for localhost and
  // 127.0.0.1.
  void makeCaIfMissing() {
    if (::access((m_ca + "/ca.pem").c_str(), R_OK) == 0) return;
    for (const char* who : {"ca", "srv"})
      openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
               m_ca + "/" + who + ".key"});
    openssl({"req", "-x509", "-new", "-key", m_ca + "/ca.key", "-subj", "/CN=Token Fixture CA", "-days", "30",
             "-set_serial", randomSerial(), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-out", m_ca + "/ca.pem"});
    openssl({"req", "-new", "-key", m_ca + "/srv.key", "-subj", "/CN=localhost", "-out", m_ca + "/srv.csr"});
    writeFile(m_ca + "/srv.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    issue({"-req", "-in", m_ca + "/srv.csr", "-extfile", m_ca + "/srv.ext"}, m_ca + "/srv.pem");
  }

  void apply(const std::string& item) {
    const std::string kind = item.substr(0, item.find(':'));
    if (kind == "standard") {
      // The list order matters: file:0d reads OUT/twice.der, which cert:0c:twice writes just
      // before it. @OUT@ is replaced by the output directory in each copy first.
      for (std::string expanded : kStandard) {
        const size_t at = expanded.find("@OUT@");
        if (at != std::string::npos) expanded.replace(at, 5, m_out);
        apply(expanded);
      }
    } else if (kind == "pair") {
      generatePair(unhex(split(item, 2)[1]));
    } else if (kind == "cert") {
      // The certificate is for the token's own public key: publicKeyInfo writes it as NAME.pub.pem
      // and -force_pubkey has the CA certify that key, signing with the CA key alone.
      const auto f = split(item, 3);
      const Bytes id = unhex(f[1]);
      writeFile(m_out + "/" + f[2] + ".pub.pem", pem("PUBLIC KEY", publicKeyInfo(id)));
      storeCert(id, issueFor(f[2], {"-new", "-force_pubkey", m_out + "/" + f[2] + ".pub.pem"}));
    } else if (kind == "foreign") {
      const auto f = split(item, 4);
      const std::string key = m_out + "/" + f[2] + ".key";
      // The key of a foreign item stays in OUT/NAME.key; only the certificate goes on the token,
      // so no token key matches it.
      if (f[3] == "gost")
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
      else if (f[3] == "rsa")
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key});
      else if (f[3] == "ec")
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
      else
        throw Failure("unknown key algorithm: " + f[3]);
      const std::string pub = m_out + "/" + f[2] + ".pub.pem";
      openssl({"pkey", "-in", key, "-pubout", "-out", pub});
      storeCert(unhex(f[1]), issueFor(f[2], {"-new", "-force_pubkey", pub}));
    } else if (kind == "file") {
      const auto f = split(item, 3);
      storeCert(unhex(f[1]), readFile(f[2]));
    } else if (kind == "raw") {
      const auto f = split(item, 3);
      // The text's bytes become the certificate value unchanged, with no DER check.
      storeCert(unhex(f[1]), Bytes(f[2].begin(), f[2].end()));
    } else {
      throw Failure("unknown item: " + item);
    }
  }

 private:
  // A failure names the openssl subcommand and carries its stderr.
  static Bytes openssl(const std::vector<std::string>& args) {
    const ProcResult r = GostOracle::openssl(args);
    if (!r.ok()) throw Failure("openssl " + args[0] + ": " + r.err);
    return r.out;
  }

  // Signs with the CA; DER and PEM of the result under OUT/NAME.
  Bytes issueFor(const std::string& name, std::vector<std::string> args) {
    // The subject is always CN=NAME; the PEM lands in OUT/NAME.pem and the DER copy is converted
    // from it.
    args.insert(args.end(), {"-subj", "/CN=" + name});
    const std::string path = m_out + "/" + name;
    issue(args, path + ".pem");
    const Bytes der = openssl({"x509", "-in", path + ".pem", "-outform", "DER"});
    writeFile(path + ".der", std::string(der.begin(), der.end()));
    return der;
  }

  void issue(std::vector<std::string> args, const std::string& out) {
    // "x509" goes first and the CA, a fresh random serial, 30 days and the output path go last, so
    // callers pass only the request or key options.
    args.insert(args.begin(), "x509");
    args.insert(args.end(), {"-CA", m_ca + "/ca.pem", "-CAkey", m_ca + "/ca.key", "-set_serial",
                             randomSerial(), "-days", "30", "-out", out});
    openssl(args);
  }

  void generatePair(const Bytes& id) {
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string label = "vqtokenfill " + hex(id);
    // The public half is a non-private token object that can verify; the private half is private,
    // sensitive and can sign and derive. Both share the id and a label such as "vqtokenfill 0a".
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_PRIVATE, &no, 1},
        {CKA_VERIFY, &yes, 1},
        {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_GOSTR3410_PARAMS, const_cast<uint8_t*>(kParamSetA.data()), kParamSetA.size()},
        {CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(kDigest2012_256.data()), kDigest2012_256.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_SENSITIVE, &yes, 1},
                           {CKA_SIGN, &yes, 1},
                           {CKA_DERIVE, &yes, 1},
                           {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                           {CKA_LABEL, label.data(), label.size()}};
    CK_MECHANISM mechanism{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
    check(m_f->C_GenerateKeyPair(m_session, &mechanism, pub, sizeof pub / sizeof *pub, priv,
                                 sizeof priv / sizeof *priv, &hpub, &hpriv),
          "C_GenerateKeyPair");
  }

  // SubjectPublicKeyInfo of the one public key with the id (the first, when several).
  Bytes publicKeyInfo(const Bytes& id) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
    // Only one handle is fetched, so with two pairs on one id the first match is used; the search
    // is finalized before its result is checked, so a failure does not leave it open.
    check(m_f->C_FindObjectsInit(m_session, search, 2), "C_FindObjectsInit");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    const CK_RV rv = m_f->C_FindObjects(m_session, &key, 1, &count);
    m_f->C_FindObjectsFinal(m_session);
    check(rv, "C_FindObjects");
    if (count == 0) throw Failure("no public key with id " + hex(id));
    unsigned char value[64], params[32];
    CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}, {CKA_GOSTR3410_PARAMS, params, sizeof params}};
    check(m_f->C_GetAttributeValue(m_session, key, read, 2), "C_GetAttributeValue");
    // A 256-bit GOST public key value is 64 bytes; any other length stops here.
    if (read[0].ulValueLen != 64) throw Failure("not a 256-bit GOST public key");
    // The algorithm identifier wraps the algorithm OID and a sequence of the key's own parameter
    // OID from the token and the digest OID.
    const Bytes algorithm =
        tlv(0x30, concat({kGost2012_256,
                          tlv(0x30, concat({Bytes(params, params + read[1].ulValueLen), kDigest2012_256}))}));
    // The point is an OCTET STRING inside a BIT STRING with no unused bits: 64 bytes become 04 40
    // plus the point (66 bytes), the leading 00 makes 67, and the header is 03 43.
    Bytes bits{0x00};
    const Bytes point = tlv(0x04, Bytes(value, value + 64));
    bits.insert(bits.end(), point.begin(), point.end());
    return tlv(0x30, concat({algorithm, tlv(0x03, bits)}));
  }

  void storeCert(const Bytes& id, const Bytes& value) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // The certificate is a token object of type X.509 with only the id and the value; no label or
    // subject is set.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE handle = 0;
    check(m_f->C_CreateObject(m_session, t, sizeof t / sizeof *t, &handle), "C_CreateObject");
  }

  std::string m_ca, m_out;
  void* m_module = nullptr;
  CK_FUNCTION_LIST_PTR m_f = nullptr;
  CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
};

}  // namespace

int main(int argc, char** argv) {
  std::string module, pin, ca, out;
  CK_SLOT_ID slot = 0;
  std::vector<std::string> items;
  // An option needs a following value; an option without one, or an unknown option, prints usage
  // and exits with 2. Any other argument is an item.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--module" && hasValue)
      module = argv[++i];
    else if (arg == "--slot" && hasValue)
      slot = std::stoul(argv[++i]);
    else if (arg == "--pin" && hasValue)
      pin = argv[++i];
    else if (arg == "--ca" && hasValue)
      ca = argv[++i];
    else if (arg == "--out" && hasValue)
      out = argv[++i];
    else if (arg.rfind("--", 0) == 0)
      return std::cerr << kUsage, 2;
    else
      items.push_back(arg);
  }
  // The slot alone may be omitted, and then it is 0.
  if (module.empty() || pin.empty() || ca.empty() || out.empty()) return std::cerr << kUsage, 2;
  try {
    Filler filler(module, slot, pin, ca, out);
    // The CA must exist before items run, since cert and foreign items are signed with it.
    filler.makeCaIfMissing();
    // Items apply in command-line order, and the first failure stops the rest, leaving earlier
    // objects on the token.
    for (const std::string& item : items) filler.apply(item);
  } catch (const std::exception& e) {
    std::cerr << "vqtokenfill: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
