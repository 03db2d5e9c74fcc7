/*
 * Keeps token PINs in one XML file shared by every process of the user, each value XOR-scrambled
 * with a random per-user key stored in a private file under the config folder. Each PinCache
 * operation takes the NamedMutex first (a timed mutex for threads, then flock for processes),
 * reads the whole file into a map, changes it and writes it back through a temporary renamed over
 * the old file. The constructor creates the cache and lock files and loads or creates the key,
 * emptying the cache when it made a new key. EmptyPinCache stores nothing and refuses saves.
 */
#include "PinCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Exception.h"

namespace {

// Written as the archive's first value; readCache refuses a file holding any other number.
const int kVersion = 1;
const char kFileName[] = "pcache";
const char kKeyFileName[] = "pcache.key";
const char kLockFileName[] = "pcache.lock";
// The key file must be exactly this long; readKey rejects any other size.
constexpr std::size_t kKeySize = 32;
// One deadline per lock call covers both the thread wait and the flock polling.
constexpr std::chrono::seconds kLockTimeout{10};
// The flock pause doubles from 1 ms up to this cap: 1, 2, 4, 8, 16, 32, 50, 50 ms.
constexpr std::chrono::milliseconds kLockPollLimit{50};

// Closes the descriptor on scope exit unless release() has handed it over; -1 means none is held.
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

// Loops because write may store fewer bytes than asked; an interrupted call retries, any other
// error or a zero-byte write gives false.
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
  // The serial is followed by four counter bytes rewritten per 32-byte block: a 40-byte value uses
  // counters 0 and 1, the second block covering only bytes 32 to 39.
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

// XDG_CONFIG_HOME is used only when it is an absolute path, otherwise HOME plus "/.config"; a
// missing or relative HOME throws.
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
  // O_NOFOLLOW makes a symbolic link at the key path fail the open, which then throws, instead of
  // being followed.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error("Can't open the PIN cache key");
  }
  struct stat st {};
  // Accepted only as a regular file owned by this user, with no group or other permission bits and
  // exactly 32 bytes: mode 0600 passes, 0640 throws.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeySize))
    throw std::runtime_error("Unusable PIN cache key");
  key.assign(kKeySize, '\0');
  std::size_t done = 0;
  // read may return fewer bytes than asked, so it loops until all 32 arrive; an early end of file
  // throws.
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
  // The temporary sits in the key folder itself so that link() below stays on one file system.
  std::string temporary = folder + "/.pcache.key.XXXXXX";
  FileDescriptor fd(::mkstemp(&temporary[0]));
  if (fd.get() < 0) throw std::runtime_error("Can't create the PIN cache key");
  unsigned char key[kKeySize];
  // The steps stop at the first failure; the key bytes are wiped from the stack whatever the
  // outcome.
  const bool written = RAND_bytes(key, sizeof key) == 1 && ::fchmod(fd.get(), 0600) == 0 &&
                       writeAll(fd.get(), reinterpret_cast<const char*>(key), sizeof key) &&
                       ::fsync(fd.get()) == 0;
  OPENSSL_cleanse(key, sizeof key);
  // Unlike rename, link() refuses an existing target: when another process published its key
  // first, that key stays and EEXIST makes this call return false.
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  // Saved before unlink, which can overwrite errno.
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (!written) throw std::runtime_error("Can't write the PIN cache key");
  if (!linked && linkError != EEXIST) throw std::runtime_error("Can't publish the PIN cache key");
  return linked;
}

// An existing entry is accepted as it stands; its mode is not changed.
void makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("Can't create " + path);
}

// A writer killed between making its temporary and renaming it leaves the temporary
// behind. Under the lock no other writer's is in the making: every regular file of ours
// named like one (the cache's name, a dot and mkstemp's six letters or digits) goes.
void removeLeftovers(const std::string& path) {
  // For "/dir/pcache" the prefix is "pcache." and the folder "/dir": "pcache.a1B2c3" matches,
  // while "pcache.lock" fails on length.
  const std::size_t slash = path.rfind('/');
  const std::string prefix = path.substr(slash + 1) + ".";
  DIR* dir = ::opendir(path.substr(0, slash).c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }))
      continue;
    struct stat st {};
    // Only regular files owned by the current user go; symbolic links and directories are left.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::getuid())
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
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

// O_NOFOLLOW refuses a symbolic link at the lock path; the descriptor stays open for the object's
// lifetime.
NamedMutex::NamedMutex(const std::string& path)
    : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (m_fd < 0) throw std::runtime_error("Can't open the PIN cache lock");
}

NamedMutex::~NamedMutex() {
  ::close(m_fd);
}

void NamedMutex::lock() {
  // flock has no time limit of its own: it is tried until the deadline, at growing pauses.
  const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  // The in-process mutex comes first, so threads of this object queue here and only one of them
  // polls flock.
  if (!m_threads.try_lock_until(deadline))
    BOOST_THROW_EXCEPTION(InternalErrorException("PIN cache lock timed out"));
  std::chrono::milliseconds pause{1};
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    // EINTR counts as busy and is retried; any other errno means flock itself failed.
    const bool held = errno == EWOULDBLOCK || errno == EINTR;
    const auto now = std::chrono::steady_clock::now();
    if (!held || now >= deadline) {
      // The thread mutex is given back before throwing, since no Locked guard exists yet to
      // release it.
      m_threads.unlock();
      BOOST_THROW_EXCEPTION(
          InternalErrorException(held ? "PIN cache lock timed out" : "PIN cache lock failed"));
    }
    // Sleeps no longer than the time left, so the last try happens at the deadline rather than
    // past it.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLockPollLimit);
  }
}

// Reverse order of lock(): the file lock goes first, then the thread mutex.
void NamedMutex::unlock() {
  ::flock(m_fd, LOCK_UN);
  m_threads.unlock();
}

PinCache::PinCache(const std::string& folder)
    : m_path(folder + "/" + kFileName), m_mutex(folder + "/" + kLockFileName) {
  {
    // Creates an empty cache file if none exists without changing an existing one; readCache reads
    // a zero-length file as an empty map.
    FileDescriptor fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw std::runtime_error("Can't open pcache file");
  }
  const std::string config = configFolder();
  const std::string keyFolder = config + "/velkor-plugin";
  const std::string keyPath = keyFolder + "/" + kKeyFileName;
  // The key is read or made under the cache lock, so processes starting together agree on one key.
  Locked lock(m_mutex);
  // A usable existing key ends the set-up; an unusable one throws instead of being replaced.
  if (readKey(keyPath, m_key)) return;
  makePrivateFolder(config);
  makePrivateFolder(keyFolder);
  const bool created = createKey(keyFolder, keyPath);
  // Read back from the published file, so a key that another process linked first is used too.
  if (!readKey(keyPath, m_key)) throw std::runtime_error("Can't read the PIN cache key");
  // Entries scrambled under an earlier key would only cost PIN tries.
  if (created && ::truncate(m_path.c_str(), 0) != 0) throw std::runtime_error("Can't open pcache file");
}

PinCache::~PinCache() {
  OPENSSL_cleanse(&m_key[0], m_key.size());
}

// Reads, changes and rewrites the whole file under one lock; an existing PIN for the key is
// overwritten, and an empty key throws.
void PinCache::save(const std::string& key, const std::string& pin) {
  if (key.empty()) BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
  Locked lock(m_mutex);
  PinMap pins = readCache(m_path, m_key);
  pins[key] = pin;
  // Leftover temporaries are swept only on writes, while the lock ensures none is in the making.
  removeLeftovers(m_path);
  writeCache(m_path, pins, m_key);
}

// An empty key or empty cache file gives none without error; a damaged file or one of another
// version throws.
boost::optional<std::string> PinCache::load(const std::string& key) {
  if (key.empty()) return boost::none;
  Locked lock(m_mutex);
  const PinMap pins = readCache(m_path, m_key);
  const auto it = pins.find(key);
  if (it == pins.end()) return boost::none;
  return it->second;
}

// False leaves the file untouched when the key was absent; true after rewriting the file without
// the entry.
bool PinCache::remove(const std::string& key) {
  if (key.empty()) return false;
  Locked lock(m_mutex);
  PinMap pins = readCache(m_path, m_key);
  if (pins.erase(key) == 0) return false;
  removeLeftovers(m_path);
  writeCache(m_path, pins, m_key);
  return true;
}

// Every save throws; load finds nothing and remove reports no change.
void EmptyPinCache::save(const std::string&, const std::string&) {
  BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<std::string> EmptyPinCache::load(const std::string&) {
  return boost::none;
}

bool EmptyPinCache::remove(const std::string&) {
  return false;
}

namespace {

// True when the text after the map, trimmed of surrounding whitespace, is exactly the closing tag:
// "  </boost_serialization>\n" passes, an empty or cut-off tail fails.
bool isClosingTag(const std::string& rest) {
  const char* const space = " \t\r\n";
  const auto first = rest.find_first_not_of(space);
  const auto last = rest.find_last_not_of(space);
  return first != std::string::npos && rest.compare(first, last + 1 - first, "</boost_serialization>") == 0;
}

}  // namespace

PinMap readCache(const std::string& path, const std::string& scrambleKey) {
  std::ifstream in(path, std::ios::binary);
  // A zero-length file, as the constructor creates or empties it, reads as an empty map.
  in.seekg(0, std::ios::end);
  if (in.tellg() == 0) return {};
  in.seekg(0, std::ios::beg);
  int version = 0;
  PinMap pins;
  {
    // Boost's end-tag check reads its expected name as far as the file's tag is long,
    // past the end of a shorter name; the values are read by position either way.
    boost::archive::xml_iarchive archive(in, boost::archive::no_xml_tag_checking);
    archive >> boost::serialization::make_nvp("version", version);
    if (version != kVersion)
      BOOST_THROW_EXCEPTION(InternalErrorException("Unsupported version of cache file"));
    archive >> boost::serialization::make_nvp("pins", pins);
    // The archive's destructor parses the closing tag and can report its absence only by
    // ending the process: the rest is checked here, where an exception can still leave.
    const std::streampos end = in.tellg();
    // The check consumes the rest of the stream, so the position is saved first and restored with
    // the error state cleared, leaving the closing tag for the archive's destructor.
    if (!isClosingTag(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())))
      BOOST_THROW_EXCEPTION(InternalErrorException("Damaged cache file"));
    in.clear();
    in.seekg(end);
  }
  // scramble is its own inverse, so applying it to the stored values recovers the PINs, each keyed
  // with its own serial.
  for (auto& [key, value] : pins) value = scramble(scrambleKey, key, value);
  return pins;
}

void writeCache(const std::string& path, const PinMap& pins, const std::string& scrambleKey) {
  PinMap scrambled;
  // Each PIN is scrambled under its map key, the token serial, before anything is serialized.
  for (const auto& [key, value] : pins) scrambled.emplace(key, scramble(scrambleKey, key, value));
  std::ostringstream text;
  {
    // The archive writes its closing tag when destroyed, so the text is taken only after this
    // scope ends.
    boost::archive::xml_oarchive archive(text);
    archive << boost::serialization::make_nvp("kVersion", kVersion);
    archive << boost::serialization::make_nvp("pins", scrambled);
  }
  const std::string bytes = text.str();
  // A new file renamed over the old one: a writer killed half-way leaves the old file.
  std::string temporary = path + ".XXXXXX";
  FileDescriptor fd(::mkstemp(&temporary[0]));
  if (fd.get() < 0) throw std::runtime_error("Can't write pcache file");
  // fsync comes before the rename so the new name never points at unwritten data; close is checked
  // too, as it can report a write error.
  const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes.data(), bytes.size()) &&
                       ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  // On any failure the temporary is removed and the old file stays in place.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Can't write pcache file");
  }
}
