#include "store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "profiles.h"

namespace vqp11 {

namespace {

StateError sysError(const std::string& what) {
  return StateError(what + ": " + std::strerror(errno));
}

void makeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) throw sysError("cannot create " + cur);
  }
}

std::string envOr(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

Bytes readAll(int fd) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sysError("cannot read token state");
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void writeAll(int fd, const Bytes& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sysError("cannot write token state");
    }
    off += static_cast<size_t>(n);
  }
}

// Counts the forks this process descends through. A forked child shares its parent's
// watch descriptor and with it the queue of reports: it must arm its own before use.
std::atomic<unsigned> g_forkGeneration{0};
// The process id as of the last fork, so that a lock need not ask the kernel each time.
std::atomic<pid_t> g_pid{0};

bool forkHandlerRegistered() {
  static const bool registered = [] {
    g_pid = ::getpid();
    return ::pthread_atfork(nullptr, nullptr, [] {
             g_forkGeneration.fetch_add(1);
             g_pid = ::getpid();
           }) == 0;
  }();
  return registered;
}

unsigned forkGeneration() {
  // Without the handler the generation cannot tell a child: no watch is used at all.
  return forkHandlerRegistered() ? g_forkGeneration.load() : ~0u;
}

pid_t processId() { return forkHandlerRegistered() ? g_pid.load() : ::getpid(); }

// Everything in the directory that can change what the state file holds or who may use
// it: the directory's own mode and owner, and any entry created, written, renamed,
// removed or given another mode (the state file is replaced by a rename).
constexpr uint32_t kWatchedEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::string initialUserPin() {
  return envOr("VQPKCS11_INIT_USER_PIN", "51930486");
}

std::string initialSoPin() {
  return envOr("VQPKCS11_INIT_SO_PIN", "30692047");
}

State initialState() {
  State s;
  Token t = makeToken(defaultProfileName(), "0000000001", "Velkor Sigma", initialUserPin(), initialSoPin());
  s.tokens.emplace(t.serial, std::move(t));
  s.slots = {{1, "Velkor Sigma 0", "", 0}, {4, "Velkor Sigma 1", "", 0}, {9, "Velkor Sigma 2", "", 0}};
  s.insert(s.slots[0], "0000000001");
  return s;
}

std::string Store::defaultDir() {
  if (const char* d = std::getenv("VQPKCS11_STATE_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::string(x) + "/vqpkcs11";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/vqpkcs11";
  return "/tmp/vqpkcs11-" + std::to_string(::getuid());
}

Store::Store(std::string dir)
    : m_dir(dir.empty() ? defaultDir() : std::move(dir)), m_file(m_dir + "/state") {}

Store::~Store() {
  if (m_lockFd >= 0) ::close(m_lockFd);
  if (m_watchFd >= 0) ::close(m_watchFd);
}

void Store::checkDirectory() {
  struct stat st;
  if (::stat(m_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw sysError("cannot stat " + m_dir);
    makeDirs(m_dir);
    if (::stat(m_dir.c_str(), &st) != 0) throw sysError("cannot stat " + m_dir);
  }
  // Another user who owns the directory, or may write to it, could replace the state
  // (and with it PIN counters and keys): such a directory is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    throw StateError("unsafe token state directory " + m_dir +
                     ": not owned by this user or writable by others");
}

void Store::lock(int op) {
  checkDirectory();
  // A forked child shares the parent's open lock file, and flock does not exclude
  // holders of one open file: each process needs its own.
  if (m_lockFd < 0 || m_pid != processId()) {
    const std::string path = m_dir + "/lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw sysError("cannot open " + path);
    if (m_lockFd >= 0) ::close(m_lockFd);
    m_lockFd = fd;
    m_pid = processId();
  }
  while (::flock(m_lockFd, op) != 0)
    if (errno != EINTR) throw sysError("cannot lock token state");
}

void Store::unlock() { ::flock(m_lockFd, LOCK_UN); }

bool Store::unchanged() {
  if (!m_current || m_watchFd < 0 || m_watchGeneration != forkGeneration()) return false;
  alignas(inotify_event) char reports[4096];
  if (::read(m_watchFd, reports, sizeof reports) < 0 && errno == EAGAIN) return true;
  // Something changed (or the watch failed): what was reported is dropped, the state
  // is read again.
  m_current = false;
  return false;
}

void Store::rewatch() {
  m_current = false;
  const unsigned generation = forkGeneration();
  if (m_watchFd >= 0 && m_watchGeneration != generation) {
    ::close(m_watchFd);  // the parent's queue stays with the parent
    m_watchFd = -1;
  }
  if (generation == ~0u) return;
  if (m_watchFd < 0) {
    m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watchFd < 0) return;  // no watch: the file's identity decides each time
    m_watchGeneration = generation;
  }
  // Again each time: a directory replaced under the same name gets a watch of its own.
  if (::inotify_add_watch(m_watchFd, m_dir.c_str(), kWatchedEvents) < 0) {
    ::close(m_watchFd);
    m_watchFd = -1;
    return;
  }
  alignas(inotify_event) char reports[4096];
  while (::read(m_watchFd, reports, sizeof reports) > 0) {
  }
}

void Store::refresh() {
  int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) throw sysError("cannot open " + m_file);
    // First use of the directory: the caller holds the lock exclusively (see read()).
    m_state = initialState();
    save();
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw sysError("cannot stat " + m_file);
  }
  // Others who may read the file could try PINs offline against its digests, others
  // who may change it could reset PIN counters: such a file is never used.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO))) {
    ::close(fd);
    throw StateError("unsafe token state file " + m_file + ": not owned by this user or open to others");
  }
  long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Under a watch the file is read whenever the directory reported a change: a reused
  // inode number within one tick of the file clock would look unchanged.
  if (m_watchFd < 0 && m_loaded && st.st_ino == m_ino && mtime == m_mtimeNs && st.st_size == m_size) {
    ::close(fd);
    return;
  }
  Bytes data;
  try {
    data = readAll(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  m_loaded = false;
  m_state = deserialize(data);
  m_ino = st.st_ino;
  m_mtimeNs = mtime;
  m_size = st.st_size;
  m_loaded = true;
  m_current = m_watchFd >= 0;
}

void Store::save() {
  Bytes data = serialize(m_state);
  std::string tmp = m_file + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw sysError("cannot create " + tmp);
  try {
    // A file left behind by an earlier process keeps its mode through O_CREAT.
    if (::fchmod(fd, 0600) != 0) throw sysError("cannot protect " + tmp);
    writeAll(fd, data);
    if (::fsync(fd) != 0) throw sysError("cannot sync token state");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), m_file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    throw sysError("cannot replace " + m_file);
  }
  struct stat st;
  if (::stat(m_file.c_str(), &st) == 0) {
    m_ino = st.st_ino;
    m_mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    m_size = st.st_size;
    m_loaded = true;
  } else {
    m_loaded = false;
  }
}

void Store::read(const std::function<void(const State&)>& fn) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (unchanged()) {
    fn(m_state);
    return;
  }
  if (::access(m_file.c_str(), F_OK) != 0) {
    // The file may have to be created: take the lock exclusively for that.
    lock(LOCK_EX);
  } else {
    lock(LOCK_SH);
  }
  try {
    rewatch();
    refresh();
    fn(m_state);
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
}

void Store::replace(const State& s) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  lock(LOCK_EX);
  try {
    m_state = s;
    save();
  } catch (...) {
    m_loaded = false;
    unlock();
    throw;
  }
  unlock();
}

void Store::write(const std::function<bool(State&)>& fn) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  lock(LOCK_EX);
  try {
    if (!unchanged()) {
      rewatch();
      refresh();
    }
    State backup = m_state;
    bool changed = false;
    try {
      changed = fn(m_state);
      if (changed)
        save();
      else
        m_state = std::move(backup);
    } catch (...) {
      m_state = std::move(backup);
      throw;
    }
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
}

}  // namespace vqp11
