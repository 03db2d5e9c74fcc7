// The trusted-certificate store and the TLS context keeper. The store reads fixed
// directories under /var/opt, so the binary runs in a private mount namespace with a
// tmpfs over /var/opt (as root a plain mount namespace, otherwise a user namespace
// mapping the user to root); where namespaces are refused every test skips.
// Peers: certificates of the Debian GOST engine and its `openssl s_server`, in child
// processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "CertManager.h"
#include "SslCtxKeeper.h"
#include "host_env.h"
#include "openssl/Helpers.h"
#include "oracle.h"
#include "tls_harness.h"

namespace fs = std::filesystem;
using Store = CertManagerTemplate<CertManagerHelper>;
using Keeper = SslCtxKeeperTemplate<Store>;

namespace {

// Stays "not entered" unless main runs enterPrivateVarOpt, which leaves it empty on success or
// sets it to the failing step plus the errno text; a non-empty value makes every test skip.
std::string gNamespaceError = "not entered";

// Creates or truncates the file in binary mode and returns the stream's state after the write, so
// a file that cannot be opened reports false.
bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Enters a mount namespace where /var/opt is a fresh tmpfs. Returns an empty string on success,
// otherwise a message naming the step that failed.
std::string enterPrivateVarOpt() {
  const auto fail = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Only root tries a plain mount namespace; the || skips that unshare for any other user and
  // falls back to a user namespace when root is refused too.
  if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare");
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this order is
    // required; each map sends id 0 inside to the caller's single id outside.
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user to root";
  }
  // Makes every mount private and recursive first, so the tmpfs below cannot propagate back to the
  // host's mount tree.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
  // Hides the real /var/opt, so the store under test reads only files the tests write.
  if (mount("tmpfs", "/var/opt", "tmpfs", 0, "mode=0755") != 0) return fail("tmpfs over /var/opt");
  return "";
}

const std::string kCerts = "/var/opt/osmiraco/certs";
// Both directory constants end in a slash so file names can be appended directly.
const std::string kRoot = kCerts + "/root/";
const std::string kCa = kCerts + "/ca/";

// Certificates and keys of the Debian GOST engine, made once per run.
class Pki {
 public:
  // Order matters: every issuer must exist before issued() signs with its .pem and .key. It builds
  // two GOST CA roots, a server chain and a client chain under root-a, a self-signed non-CA, an
  // unrelated root with its own leaf, an RSA root and DER copies.
  Pki() {
    root("root-a", true);
    root("root-b", true);
    issued("inter", "root-a", "basicConstraints=critical,CA:TRUE\n");
    // Carries a DNS name and both loopback addresses as IP entries, for the SNI test.
    issued("server", "inter", "subjectAltName=DNS:www.example.test,IP:127.0.0.1,IP:::1\n");
    issued("server-dns-ip", "inter", "subjectAltName=DNS:127.0.0.1\n");
    issued("client-inter", "root-a", "basicConstraints=critical,CA:TRUE\n");
    issued("client", "client-inter", "");
    // Not a CA, self-signed, with the test host name, for the depth-zero self-signed case.
    root("lone", false, "subjectAltName=DNS:www.example.test");
    root("other-root", true);
    issued("other-leaf", "other-root", "subjectAltName=DNS:www.example.test\n");
    // Made directly with an RSA key instead of key(), giving a root that is not GOST.
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m_dir.file("rsa-root.key"), "-subj",
         "/CN=rsa-root", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-out",
         m_dir.file("rsa-root.pem")});
    // DER copies of one intermediate and one root, for the "der" case of the file-format test.
    for (const char* name : {"inter", "root-b"})
      run({"x509", "-in", pem(name), "-outform", "DER", "-out", m_dir.file(std::string(name) + ".der")});
  }

  const vqtest::TempDir& dir() const { return m_dir; }
  std::string pem(const std::string& name) const { return m_dir.file(name + ".pem"); }
  std::string text(const std::string& file) const {
    const vqtest::Bytes b = m_dir.read(file);
    return std::string(b.begin(), b.end());
  }

 private:
  // Each call runs the oracle's tool once with these arguments.
  void run(const std::vector<std::string>& args) { vqtest::GostOracle::run(args); }

  void key(const std::string& name) {
    run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
         m_dir.file(name + ".key")});
  }

  // Self-signs with the matching key; the CA constraint and the SAN are added as -addext only when
  // asked for.
  void root(const std::string& name, bool ca, const std::string& san = "") {
    key(name);
    std::vector<std::string> args{"req",    "-x509",       "-new",  "-key", m_dir.file(name + ".key"),
                                  "-subj",  "/CN=" + name, "-days", "30",   "-out",
                                  pem(name)};
    if (ca) args.insert(args.end(), {"-addext", "basicConstraints=critical,CA:TRUE"});
    if (!san.empty()) args.insert(args.end(), {"-addext", san});
    run(args);
  }

  // Generates a key and a CSR, writes the extension text to a file, then signs with the issuer's
  // key. Serials start at 101 because of the pre-increment, so each issued certificate gets a
  // distinct serial.
  void issued(const std::string& name, const std::string& issuer, const std::string& extensions) {
    key(name);
    run({"req", "-new", "-key", m_dir.file(name + ".key"), "-subj", "/CN=" + name, "-out",
         m_dir.file(name + ".csr")});
    m_dir.write(name + ".ext", vqtest::Bytes(extensions.begin(), extensions.end()));
    run({"x509", "-req", "-in", m_dir.file(name + ".csr"), "-CA", pem(issuer), "-CAkey",
         m_dir.file(issuer + ".key"), "-set_serial", std::to_string(++m_serial), "-days", "30", "-extfile",
         m_dir.file(name + ".ext"), "-out", pem(name)});
  }

  vqtest::TempDir m_dir;
  int m_serial = 100;
};

// Stays null when the namespace or the oracle is unavailable; TrustTest::SetUp skips on null.
std::unique_ptr<Pki> gPki;

class TrustEnvironment : public vqtest::HostEnvironment {
 public:
  void SetUp() override {
    HostEnvironment::SetUp();
    // The PKI is built once per run, and only when the namespace was entered and the oracle is
    // present.
    if (gNamespaceError.empty() && vqtest::GostOracle::available()) gPki = std::make_unique<Pki>();
  }
  void TearDown() override { gPki.reset(); }
};

// Registered during static initialisation; gtest takes ownership of the environment and runs its
// SetUp before any test.
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

// Counts every object in the store, not only certificates.
size_t storeSize(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// Collects each object's common name; the zeroed buffer yields an empty string when there is no
// CN, and longer names are cut to 255 characters.
std::vector<std::string> storeNames(X509_STORE* store) {
  std::vector<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    names.push_back(name);
  }
  return names;
}

class TrustTest : public ::testing::Test {
 protected:
  // Wipes the product tree on the tmpfs so each test starts empty. umask 022 gives directories
  // made by create_directories mode 0755.
  void SetUp() override {
    if (!gNamespaceError.empty()) GTEST_SKIP() << "no private mount namespace: " << gNamespaceError;
    if (!gPki) GTEST_SKIP() << "the Debian GOST engine is not installed";
    fs::remove_all("/var/opt/osmiraco");
    umask(022);
  }

  // The mode is set explicitly because the umask would strip bits such as group write (0664). The
  // ASSERTs only return from put, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  static void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writeText(path, content)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  }
  static std::string pemOf(const std::string& name) { return gPki->text(name + ".pem"); }
};

// Only ca/ exists and root/ is missing, so the store reports itself as not accessible yet still
// holds its built-in roots.
TEST_F(TrustTest, WithoutLocalRootsTheStoreHoldsTheSixBuiltins) {
  fs::create_directories(kCa);
  vqtest::LogCapture log;
  Store store;
  const std::vector<std::string> notAccessible{"Certificates storage is not accessible."};
  EXPECT_EQ(notAccessible, log.errors());
  EXPECT_EQ(6u, storeSize(store.m_trustedStore.get()));
  for (const std::string& name : storeNames(store.m_trustedStore.get()))
    EXPECT_EQ(0u, name.find("Velkor Root CA ")) << name;
  size_t gost2001 = 0, gost2012 = 0;
  // Parses each built-in PEM and counts key types: exactly one GOST 2001 and five GOST 2012-256,
  // each a self-signed CA.
  for (const auto& builtin : gBuiltinRootCerts) {
    X509* certificate = Openssl::fromPem(std::string_view(builtin.pem, builtin.length), PEM_read_bio_X509);
    const int id = EVP_PKEY_get_base_id(X509_get0_pubkey(certificate));
    gost2001 += id == NID_id_GostR3410_2001;
    gost2012 += id == NID_id_GostR3410_2012_256;
    EXPECT_TRUE(Openssl::isCA(certificate) && Openssl::isSelfSigned(certificate));
    X509_free(certificate);
  }
  EXPECT_EQ(1u, gost2001);
  EXPECT_EQ(5u, gost2012);

  // A rescan logs the same error again, so updateCerts reads the directories anew each time.
  log.clear();
  store.updateCerts();
  EXPECT_EQ(notAccessible, log.errors());
}

TEST_F(TrustTest, ReadsOnlyRootOwnedReadOnlyCertificateFiles) {
  const std::string wrongOwner =
      "Wrong owner (must be root) or permissions (must be read-only for group/other) of certificate file ";
  struct File {
    std::string path, content;
    mode_t mode = 0644;
    uid_t owner = 0;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> trusted, further, errors;
  };
  // Rules these cases pin down: one PEM may hold several roots; a writable-by-others file or one
  // not owned by root is refused, with the name quoted and its quote and backslash escaped. An RSA
  // root is not trusted but is kept as further when it sits in ca/. An intermediate in root/ is
  // ignored silently. DER is accepted, and a PEM followed by garbage keeps its certificate. An
  // empty file is an unknown format, and subdirectories are not searched.
  const Case cases[] = {
      {"two roots in one PEM",
       {{kRoot + "two.pem", pemOf("root-a") + pemOf("root-b")}},
       {"root-a", "root-b"},
       {},
       {}},
      {"group-writable", {{kRoot + "a.pem", pemOf("root-a"), 0664}}, {}, {}, {wrongOwner + "\"a.pem\"."}},
      {"not root's", {{kRoot + "a.pem", pemOf("root-a"), 0644, 65534}}, {}, {}, {wrongOwner + "\"a.pem\"."}},
      {"name to quote",
       {{kRoot + "we\"ird\\name.pem", pemOf("root-a"), 0666}},
       {},
       {},
       {wrongOwner + "\"we\\\"ird\\\\name.pem\"."}},
      {"rsa root dropped, kept as further",
       {{kRoot + "rsa.pem", pemOf("rsa-root")}, {kCa + "rsa.pem", pemOf("rsa-root")}},
       {},
       {"rsa-root"},
       {}},
      {"intermediate not a root", {{kRoot + "inter.pem", pemOf("inter")}}, {}, {}, {}},
      {"der",
       {{kRoot + "b.der", gPki->text("root-b.der")}, {kCa + "inter.der", gPki->text("inter.der")}},
       {"root-b"},
       {"inter"},
       {}},
      {"pem then garbage",
       {{kCa + "inter.pem", pemOf("inter") + "this is neither\nPEM nor DER\n"}},
       {},
       {"inter"},
       {}},
      {"empty",
       {{kRoot + "empty.pem", ""}},
       {},
       {},
       {"Unknown certificate file format \"empty.pem\": must be PEM or DER."}},
      {"subdirectory ignored", {{kRoot + "sub/a.pem", pemOf("root-a")}}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both directories from nothing, so files from an earlier case cannot leak
    // in.
    fs::remove_all("/var/opt/osmiraco");
    fs::create_directories(kRoot);
    fs::create_directories(kCa);
    bool chowned = true;
    for (const File& f : c.files) {
      ASSERT_NO_FATAL_FAILURE(put(f.path, f.content, f.mode));
      // Handing a file to uid 65534 fails when that id is not mapped in the user namespace; the
      // case is then skipped instead of failing.
      if (f.owner != 0) chowned = chown(f.path.c_str(), f.owner, f.owner) == 0;
    }
    if (!chowned) {
      std::cout << c.name << ": skipped, files cannot be given away in this namespace\n";
      continue;
    }
    vqtest::LogCapture log;
    Store store;
    // Built-ins are removed and the rest sorted, so the comparison does not depend on store order;
    // expected lists are written sorted.
    std::vector<std::string> trusted = storeNames(store.m_trustedStore.get());
    trusted.erase(std::remove_if(trusted.begin(), trusted.end(),
                                 [](const std::string& n) { return n.find("Velkor Root CA ") == 0; }),
                  trusted.end());
    std::sort(trusted.begin(), trusted.end());
    EXPECT_EQ(c.trusted, trusted);
    // Six built-ins plus the local roots must be the entire store, so no unnamed extra object
    // exists.
    EXPECT_EQ(6 + c.trusted.size(), storeSize(store.m_trustedStore.get()));
    std::vector<std::string> further;
    // Reads the current snapshot of further certificates; it is compared unsorted, which works
    // because each case expects at most one.
    for (const auto& certificate : *store.m_caCerts.load()) {
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof name);
      further.push_back(name);
    }
    EXPECT_EQ(c.further, further);
    EXPECT_EQ(c.errors, log.errors());
  }
}

// A socket bound under root/ with a .pem name is a non-regular file; the store must skip it and
// report nothing beyond the missing ca/.
TEST_F(TrustTest, SocketInACertificateDirectoryIsIgnored) {
  fs::create_directories(kRoot);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (kRoot + "socket.pem").c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  vqtest::LogCapture log;
  Store store;
  close(fd);
  EXPECT_EQ(6u, storeSize(store.m_trustedStore.get()));
  EXPECT_EQ(std::vector<std::string>{"Certificates storage is not accessible."}, log.errors());  // no ca/
}

TEST_F(TrustTest, UpdateSeesChangesAndKeepsTheOldStateWhenAReadFails) {
  ASSERT_NO_FATAL_FAILURE(put(kRoot + "a.pem", pemOf("root-a")));
  ASSERT_NO_FATAL_FAILURE(put(kCa + "inter.pem", pemOf("inter")));
  Store store;
  // Seven is the six built-ins plus root-a.
  EXPECT_EQ(7u, storeSize(store.m_trustedStore.get()));
  // Keeps its own reference to the current snapshot of further certificates.
  const auto held = store.m_caCerts.load();
  ASSERT_EQ(1u, held->size());

  ASSERT_NO_FATAL_FAILURE(put(kRoot + "b.pem", pemOf("root-b")));
  ASSERT_NO_FATAL_FAILURE(put(kCa + "client-inter.pem", pemOf("client-inter")));
  store.updateCerts();
  // Eight adds root-b, and two further certificates adds client-inter.
  EXPECT_EQ(8u, storeSize(store.m_trustedStore.get()));
  EXPECT_EQ(2u, store.m_caCerts.load()->size());
  // A snapshot taken earlier stays whole after the replacement.
  ASSERT_EQ(1u, held->size());
  // The old snapshot's certificate is still a usable CA after the snapshot was replaced.
  EXPECT_EQ(1, X509_check_ca(held->front().get()));

  // No descriptor left: the directory cannot be opened and the read fails.
  X509_STORE* before = store.m_trustedStore.get();
  // Snapshot pointer before the failing update, to show it is not replaced.
  const auto furtherBefore = store.m_caCerts.load();
  ASSERT_NO_FATAL_FAILURE(put(kRoot + "rsa.pem", pemOf("rsa-root")));
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlimit saved = limit;
  const int probe = dup(0);
  // dup returns the lowest free descriptor, for example 6 when 0–5 are open; a soft limit of 6
  // then forbids any new open, so reading the directory fails.
  limit.rlim_cur = probe;  // the lowest free descriptor: nothing more can be opened
  close(probe);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  store.updateCerts();
  // Restored at once so gtest and later tests can open files again.
  setrlimit(RLIMIT_NOFILE, &saved);
  // The failed update leaves the trusted store object and the further snapshot exactly as they
  // were.
  EXPECT_EQ(before, store.m_trustedStore.get());
  EXPECT_EQ(furtherBefore, store.m_caCerts.load());
  EXPECT_EQ(8u, storeSize(store.m_trustedStore.get()));
}

// --- TLS context keeper ---

struct Handshake {
  // True only when the handshake and the echoed line both succeed.
  bool ok = false;
  // Stays -1 when no TCP connection was made.
  long verifyResult = -1;
  int peerChain = -1;  // certificates the server sent
};

// Connects over TCP to loopback, optionally sends SNI, and runs the handshake and one echo; it
// returns the default Handshake when the socket or connect fails.
Handshake connectTo(SSL_CTX* ctx, int port, const char* serverName) {
  Handshake result;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return result;
  }
  SSL* ssl = SSL_new(ctx);
  if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
  SSL_set_fd(ssl, fd);
  result.ok = SSL_connect(ssl) == 1;
  // A line through s_server -rev proves the server accepted the client's chain.
  if (result.ok) {
    char reply[8] = {};
    result.ok =
        SSL_write(ssl, "abc\n", 4) == 4 && SSL_read(ssl, reply, 4) == 4 && std::string(reply) == "cba\n";
  }
  // Read even when the handshake failed, so a refusal records its reason.
  result.verifyResult = SSL_get_verify_result(ssl);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) result.peerChain = sk_X509_num(chain);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  // Clears errors left by a failed handshake, so later checks such as ERR_peek_error see only
  // their own errors.
  ERR_clear_error();
  return result;
}

class KeeperTest : public TrustTest {
 protected:
  // root-a is trusted and both intermediates are further certificates; the keeper is built on this
  // store, and the client key and certificate are loaded for registration.
  void SetUp() override {
    TrustTest::SetUp();
    // A skip in the base SetUp only returns from it, so this check is needed to stop here.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(put(kRoot + "root-a.pem", pemOf("root-a")));
    ASSERT_NO_FATAL_FAILURE(put(kCa + "inter.pem", pemOf("inter")));
    ASSERT_NO_FATAL_FAILURE(put(kCa + "client-inter.pem", pemOf("client-inter")));
    m_store = std::make_unique<Store>();
    m_keeper = std::make_unique<Keeper>(m_store.get());
    m_key = loadKey("client");
    m_cert = loadCert("client");
    ASSERT_TRUE(m_key && m_cert);
  }
  // The keeper goes first because it was given the store's raw pointer; the key and certificate
  // belong to the fixture.
  void TearDown() override {
    m_keeper.reset();
    m_store.reset();
    EVP_PKEY_free(m_key);
    X509_free(m_cert);
  }

  // Returns null when the file cannot be opened or parsed; keys are read as unencrypted PEM.
  static EVP_PKEY* loadKey(const std::string& name) {
    BIO* bio = BIO_new_file(gPki->dir().file(name + ".key").c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
  }
  static X509* loadCert(const std::string& name) {
    BIO* bio = BIO_new_file(gPki->pem(name).c_str(), "r");
    X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return certificate;
  }

  // s_server with the leaf `cert`, optionally sending `chain`, that requires a client
  // certificate leading to root-a.
  std::unique_ptr<vqtest::GostServer> server(const std::string& cert, const std::string& chain = "") {
    vqtest::ServerOptions options;
    options.cert = cert + ".pem";
    options.key = cert + ".key";
    options.caFile = "root-a.pem";
    // Makes s_server abort on a bad client certificate, so a completed echo in connectTo proves
    // the client chain was accepted.
    options.extraArgs = {"-verify_return_error"};
    // Sends the given certificate after the leaf, so the peer chain grows by one.
    if (!chain.empty()) options.extraArgs.insert(options.extraArgs.end(), {"-cert_chain", gPki->pem(chain)});
    auto s = std::make_unique<vqtest::GostServer>(gPki->dir(), "LEGACY-GOST2012-GOST8912-GOST8912", options);
    // A port of 0 means the server did not start; its output is printed for diagnosis.
    EXPECT_NE(0, s->port()) << s->output();
    return s;
  }

  SslCtxPtr registered() {
    m_keeper->set("www.example.test", 443, m_key, m_cert);
    return m_keeper->get("www.example.test", 443);
  }

  std::unique_ptr<Store> m_store;
  std::unique_ptr<Keeper> m_keeper;
  EVP_PKEY* m_key = nullptr;
  X509* m_cert = nullptr;
};

TEST_F(KeeperTest, VerifiesServerChainsAgainstTheTrustedStore) {
  const SslCtxPtr ctx = registered();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    std::string cert, chain;
    long verifyResult;
    int peerChain;
  };
  const Case cases[] = {
      {"intermediate sent; client sends its own from ca/", "server", "inter", X509_V_OK, 2},
      {"intermediate omitted but in ca/", "server", "", X509_V_OK, 1},
      {"self-signed server", "lone", "", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 1},
      {"untrusted root sent", "other-leaf", "other-root", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 2},
      {"unknown issuer", "other-leaf", "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, with its own leaf and optional chain.
    const auto s = server(c.cert, c.chain);
    const Handshake h = connectTo(ctx.get(), s->port(), "www.example.test");
    // The handshake must succeed exactly when verification is expected to pass.
    EXPECT_EQ(c.verifyResult == X509_V_OK, h.ok) << s->output();
    EXPECT_EQ(c.verifyResult, h.verifyResult);
    // The further certificates helped the verification without joining the peer chain.
    EXPECT_EQ(c.peerChain, h.peerChain);
  }
}

TEST_F(KeeperTest, ChecksTheServerNameSentAsSni) {
  const SslCtxPtr ctx = registered();
  ASSERT_TRUE(ctx);
  const auto named = server("server", "inter");
  const auto dnsOnly = server("server-dns-ip", "inter");
  struct Case {
    const vqtest::GostServer* server;
    const char* sni;
    bool ok;
  };
  // Only an exact DNS name or an IP matching an IP SAN passes; a parent domain, a different
  // address, no SNI, or an IP written as a DNS SAN all fail.
  const Case cases[] = {
      {named.get(), "www.example.test", true}, {named.get(), "example.test", false},
      {named.get(), "127.0.0.1", true},        {named.get(), "::1", true},
      {named.get(), "127.0.0.2", false},       {named.get(), nullptr, false},
      {dnsOnly.get(), "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni ? c.sni : "no SNI");
    const Handshake h = connectTo(ctx.get(), c.server->port(), c.sni);
    EXPECT_EQ(c.ok, h.ok);
    // The chain itself verifies; OpenSSL records a refusal at depth 0 as unspecified.
    EXPECT_EQ(c.ok ? X509_V_OK : X509_V_ERR_UNSPECIFIED, h.verifyResult);
  }
}

TEST_F(KeeperTest, KeepsOneContextPerHostAndPort) {
  const SslCtxPtr first = registered();
  ASSERT_TRUE(first);
  const SslCtxPtr second = registered();
  ASSERT_TRUE(second);
  // A second set replaces the context instead of returning the old one.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second.get(), m_keeper->get("www.example.test", 443).get());
  const auto s = server("server", "inter");
  // The replaced context stays usable because the caller still holds its SslCtxPtr.
  EXPECT_TRUE(connectTo(first.get(), s->port(), "www.example.test").ok);  // replaced, still usable

  // Lookups are case-sensitive on the host and distinguish ports.
  EXPECT_FALSE(m_keeper->get("WWW.example.test", 443));
  EXPECT_FALSE(m_keeper->get("www.example.test", 444));

  X509* foreign = loadCert("server");
  // A certificate that does not match the key throws, leaves no OpenSSL error queued and keeps the
  // registered context.
  EXPECT_THROW(m_keeper->set("www.example.test", 443, m_key, foreign), KeyCertMismatch);
  X509_free(foreign);
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_EQ(second.get(), m_keeper->get("www.example.test", 443).get());

  // Removing an unknown host and port changes nothing.
  m_keeper->remove("unknown.test", 443);
  EXPECT_EQ(second.get(), m_keeper->get("www.example.test", 443).get());
  m_keeper->remove("www.example.test", 443);
  EXPECT_FALSE(m_keeper->get("www.example.test", 443));
  // A removed context still works for a caller that holds it.
  EXPECT_TRUE(connectTo(second.get(), s->port(), "www.example.test").ok);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a user namespace is refused to threaded processes.
  gNamespaceError = enterPrivateVarOpt();
  return RUN_ALL_TESTS();
}
