#include "CertManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "Log.h"
#include "ScopeGuard.h"
#include "openssl/Exception.h"
#include "openssl/Helpers.h"

namespace fs = std::filesystem;
using vt::scopeGuard::ScopeExit;

std::shared_ptr<const CertList> SharedCertList::load() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_certs;
}

void SharedCertList::store(CertList certificates) {
  auto replacement = std::make_shared<const CertList>(std::move(certificates));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_certs.swap(replacement);
}

namespace {

// The last path component in double quotes, `"` and `\` escaped with a backslash.
std::string quotedName(const fs::path& path) {
  std::ostringstream out;
  out << std::quoted(path.filename().string());
  return out.str();
}

struct FileFree {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The file opened for reading when it is a regular file that belongs to root and is
// not writable by group or other; null otherwise (problems logged). Opened first and
// checked through the descriptor, so that the file checked is the file read.
std::unique_ptr<FILE, FileFree> openOwnedByRoot(const fs::path& path) {
  // errno is taken at once: opening a log record may change it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    VQ_LOG(error) << "Cant open certificate file " << quotedName(path) << ": " << std::strerror(error);
    return nullptr;
  }
  struct stat attributes {};
  if (::fstat(fd, &attributes) != 0) {
    const int error = errno;
    ::close(fd);
    VQ_LOG(error) << "Error get certificate file attributes " << quotedName(path) << ": "
                  << std::strerror(error);
    return nullptr;
  }
  if (!S_ISREG(attributes.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (attributes.st_uid != 0 || (attributes.st_mode & 022) != 0) {
    VQ_LOG(error)
        << "Wrong owner (must be root) or permissions (must be read-only for group/other) of certificate "
           "file "
        << quotedName(path) << ".";
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<FILE, FileFree> file(::fdopen(fd, "rb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    VQ_LOG(error) << "Cant open certificate file " << quotedName(path) << ": " << std::strerror(error);
  }
  return file;
}

// Certificates one after another, each PEM or else DER; the first attempt that
// yields none ends the file.
CertList readCertificates(FILE* file) {
  CertList certificates;
  for (;;) {
    const long position = std::ftell(file);
    ERR_set_mark();
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    if (!certificate && position >= 0 && std::fseek(file, position, SEEK_SET) == 0)
      certificate = d2i_X509_fp(file, nullptr);
    ERR_pop_to_mark();
    if (!certificate) return certificates;
    certificates.emplace_back(certificate);
  }
}

// Certificates of the regular files in `directory` (not recursing), PEM or DER, in
// directory order. A file is read only when it belongs to root and is not writable by
// group or other; every file skipped for a problem is logged.
CertList getLocalStoredCerts(const std::string& directory) {
  CertList certificates;
  std::error_code missing;
  if (!fs::is_directory(directory, missing)) {
    VQ_LOG(error) << "Certificates storage is not accessible.";
    return certificates;
  }
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& path = entry.path();
    std::unique_ptr<FILE, FileFree> file = openOwnedByRoot(path);
    if (!file) continue;
    CertList read = readCertificates(file.get());
    if (read.empty()) {
      VQ_LOG(error) << "Unknown certificate file format " << quotedName(path) << ": must be PEM or DER.";
      continue;
    }
    for (auto& certificate : read) certificates.push_back(std::move(certificate));
  }
  return certificates;
}

// Removes, in place, each certificate for which `keep` is false or throws; the
// exception goes to `onError`.
void filter(CertList& certificates, const std::function<bool(X509*)>& keep,
            const std::function<void(const std::exception&)>& onError) {
  CertList kept;
  for (auto& certificate : certificates) {
    try {
      if (keep(certificate.get())) kept.push_back(std::move(certificate));
    } catch (const std::exception& e) {
      onError(e);
    }
  }
  certificates = std::move(kept);
}

void addBuiltinRootCerts(X509_STORE* store) {
  for (const BuiltinRootCert& builtin : gBuiltinRootCerts) {
    X509* certificate = Openssl::fromPem(std::string_view(builtin.pem, builtin.length), PEM_read_bio_X509);
    ScopeExit release([certificate] { X509_free(certificate); }, reportToLog);
    if (X509_STORE_add_cert(store, certificate) != 1) VQ_THROW_OPENSSL();
  }
}

}  // namespace

X509StorePtr CertManagerHelper::readTrustedCerts() {
  X509StorePtr store(X509_STORE_new());
  if (!store) VQ_THROW_OPENSSL();
  CertList roots = getLocalStoredCerts(kTrustedRootDir);
  filter(
      roots,
      [](X509* certificate) {
        return Openssl::isGost(certificate) && Openssl::isCA(certificate) &&
               Openssl::isSelfSigned(certificate);
      },
      [](const std::exception& e) { VQ_LOG(error) << e.what(); });
  for (const auto& root : roots)
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) VQ_THROW_OPENSSL();
  addBuiltinRootCerts(store.get());
  return store;
}

template <class Helper>
CertManagerTemplate<Helper>::CertManagerTemplate() : m_trustedStore(Helper::readTrustedCerts()) {
  m_caCerts.store(getLocalStoredCerts(kTrustedCaDir));
}

template <class Helper>
void CertManagerTemplate<Helper>::updateCerts() {
  try {
    m_trustedStore = Helper::readTrustedCerts();
    m_caCerts.store(getLocalStoredCerts(kTrustedCaDir));
  } catch (...) {
  }
}

template class CertManagerTemplate<CertManagerHelper>;
