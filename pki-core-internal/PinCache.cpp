#include "PinCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Exception.h"

namespace bip = boost::interprocess;

namespace {

const int kVersion = 1;
const char kFileName[] = "pcache";
const char kKeyFileName[] = "pcache.key";
constexpr std::size_t kKeySize = 32;
const long kLockTimeoutSeconds = 10;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The value XORed with HMAC-SHA-256(key, serial || counter), counter big-endian from 0:
// the same call scrambles and unscrambles.
std::string scramble(const std::string& key, const std::string& serial, const std::string& value) {
  std::string out = value;
  unsigned char block[32];
  std::string input = serial + std::string(4, '\0');
  for (std::size_t offset = 0; offset < out.size(); offset += sizeof block) {
    const std::uint32_t counter = static_cast<std::uint32_t>(offset / sizeof block);
    for (int i = 0; i < 4; ++i) input[serial.size() + i] = static_cast<char>(counter >> (24 - 8 * i));
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), block, &length))
      BOOST_THROW_EXCEPTION(OpensslException());
    for (std::size_t i = 0; i < sizeof block && offset + i < out.size(); ++i) out[offset + i] ^= block[i];
  }
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

std::string configFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return config;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') throw std::runtime_error("No folder for the PIN cache key");
  return std::string(home) + "/.config";
}

// Reads the key; false when the file does not exist. A file that others could have
// read or replaced is no usable key.
bool readKey(const std::string& path, std::string& key) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error("Can't open the PIN cache key");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeySize))
    throw std::runtime_error("Unusable PIN cache key");
  key.assign(kKeySize, '\0');
  std::size_t done = 0;
  while (done < kKeySize) {
    const ssize_t n = ::read(fd.get(), &key[done], kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Can't read the PIN cache key");
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Publishes a new random key unless another process has just done so; true when this
// call created it.
bool createKey(const std::string& folder, const std::string& path) {
  std::string temporary = folder + "/.pcache.key.XXXXXX";
  FileDescriptor fd(::mkstemp(&temporary[0]));
  if (fd.get() < 0) throw std::runtime_error("Can't create the PIN cache key");
  unsigned char key[kKeySize];
  const bool written = RAND_bytes(key, sizeof key) == 1 && ::fchmod(fd.get(), 0600) == 0 &&
                       writeAll(fd.get(), reinterpret_cast<const char*>(key), sizeof key) &&
                       ::fsync(fd.get()) == 0;
  OPENSSL_cleanse(key, sizeof key);
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (!written) throw std::runtime_error("Can't write the PIN cache key");
  if (!linked && linkError != EEXIST) throw std::runtime_error("Can't publish the PIN cache key");
  return linked;
}

void makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("Can't create " + path);
}

// Releases the lock also when the operation throws.
class Locked {
 public:
  explicit Locked(NamedMutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~Locked() { m_mutex.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  NamedMutex& m_mutex;
};

}  // namespace

NamedMutex::NamedMutex(const std::string& name) {
  for (;;) {
    try {
      m_semaphore =
          std::make_unique<bip::named_semaphore>(bip::create_only, name.c_str(), 1, bip::permissions(0644));
      return;
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() != bip::already_exists_error) throw;
    }
    try {
      m_semaphore = std::make_unique<bip::named_semaphore>(bip::open_only, name.c_str());
      return;
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() != bip::not_found_error) throw;
    }
  }
}

NamedMutex::~NamedMutex() = default;

void NamedMutex::lock() {
  // A process that died holding the semaphore must not hang every other one for good.
  const auto deadline =
      boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(kLockTimeoutSeconds);
  if (!m_semaphore->timed_wait(deadline))
    BOOST_THROW_EXCEPTION(InternalErrorException("PIN cache lock timed out"));
}

void NamedMutex::unlock() {
  m_semaphore->post();
}

PinCache::PinCache(const std::string& folder, const std::string& mutexName)
    : m_path(folder + "/" + kFileName), m_mutex(mutexName) {
  {
    FileDescriptor fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw std::runtime_error("Can't open pcache file");
  }
  const std::string config = configFolder();
  const std::string keyFolder = config + "/velkor-plugin";
  const std::string keyPath = keyFolder + "/" + kKeyFileName;
  Locked lock(m_mutex);
  if (readKey(keyPath, m_key)) return;
  makePrivateFolder(config);
  makePrivateFolder(keyFolder);
  const bool created = createKey(keyFolder, keyPath);
  if (!readKey(keyPath, m_key)) throw std::runtime_error("Can't read the PIN cache key");
  // Entries scrambled under an earlier key would only cost PIN tries.
  if (created && ::truncate(m_path.c_str(), 0) != 0) throw std::runtime_error("Can't open pcache file");
}

PinCache::~PinCache() {
  OPENSSL_cleanse(&m_key[0], m_key.size());
}

void PinCache::save(const std::string& key, const std::string& pin) {
  if (key.empty()) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
  Locked lock(m_mutex);
  PinMap pins = readCache(m_path, m_key);
  pins[key] = pin;
  writeCache(m_path, pins, m_key);
}

boost::optional<std::string> PinCache::load(const std::string& key) {
  if (key.empty()) return boost::none;
  Locked lock(m_mutex);
  const PinMap pins = readCache(m_path, m_key);
  const auto it = pins.find(key);
  if (it == pins.end()) return boost::none;
  return it->second;
}

bool PinCache::remove(const std::string& key) {
  if (key.empty()) return false;
  Locked lock(m_mutex);
  PinMap pins = readCache(m_path, m_key);
  if (pins.erase(key) == 0) return false;
  writeCache(m_path, pins, m_key);
  return true;
}

void EmptyPinCache::save(const std::string&, const std::string&) {
  BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<std::string> EmptyPinCache::load(const std::string&) {
  return boost::none;
}

bool EmptyPinCache::remove(const std::string&) {
  return false;
}

PinMap readCache(const std::string& path, const std::string& scrambleKey) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  if (in.tellg() == 0) return {};
  in.seekg(0, std::ios::beg);
  int version = 0;
  PinMap pins;
  {
    boost::archive::xml_iarchive archive(in);
    archive >> boost::serialization::make_nvp("version", version);
    if (version != kVersion)
      BOOST_THROW_EXCEPTION(InternalErrorException("Unsupported version of cache file"));
    archive >> boost::serialization::make_nvp("pins", pins);
  }
  for (auto& [key, value] : pins) value = scramble(scrambleKey, key, value);
  return pins;
}

void writeCache(const std::string& path, const PinMap& pins, const std::string& scrambleKey) {
  PinMap scrambled;
  for (const auto& [key, value] : pins) scrambled.emplace(key, scramble(scrambleKey, key, value));
  std::ostringstream text;
  {
    boost::archive::xml_oarchive archive(text);
    archive << boost::serialization::make_nvp("kVersion", kVersion);
    archive << boost::serialization::make_nvp("pins", scrambled);
  }
  const std::string bytes = text.str();
  // A new file renamed over the old one: a writer killed half-way leaves the old file.
  std::string temporary = path + ".XXXXXX";
  FileDescriptor fd(::mkstemp(&temporary[0]));
  if (fd.get() < 0) throw std::runtime_error("Can't write pcache file");
  const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes.data(), bytes.size()) &&
                       ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Can't write pcache file");
  }
}
