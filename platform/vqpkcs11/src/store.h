// The state directory shared by every process that uses the software token: one state
// file replaced atomically (temporary file and rename) under an exclusive file lock.
// A process keeps the parsed state and re-reads it only after a change in the directory
// (a write, a rename, a changed mode or owner), which a directory watch reports.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "model.h"

namespace vqp11 {

// Every failure to use the state directory: unsafe, unreadable or damaged.
struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // `dir` empty: the directory from VQPKCS11_STATE_DIR, else $XDG_STATE_HOME/vqpkcs11,
  // else $HOME/.local/state/vqpkcs11. Created (mode 0700) with a default state at first
  // use. Every use checks that only this user can change the directory and read or
  // change the state file.
  explicit Store(std::string dir = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static std::string defaultDir();
  const std::string& dir() const { return m_dir; }

  // Runs `fn` on an up-to-date state under a shared lock.
  void read(const std::function<void(const State&)>& fn);
  // Runs `fn` under the exclusive lock; when it returns true the state is written back.
  void write(const std::function<bool(State&)>& fn);
  // Replaces the state without reading it, so a damaged file can be replaced.
  void replace(const State& s);

 private:
  void checkDirectory();
  void lock(int op);
  void unlock();
  // Whether m_state is still the file's content: nothing in the directory has changed
  // since it was read. One non-blocking read of the watch, no lock.
  bool unchanged();
  // Arms the directory watch in this process and drops what it has reported so far;
  // the caller reads the state afterwards, so a later change is reported again.
  void rewatch();
  void refresh();  // caller holds the file lock
  void save();     // caller holds the exclusive file lock

  std::string m_dir;
  std::string m_file;
  int m_lockFd = -1;
  pid_t m_pid = 0;  // process that opened m_lockFd
  std::recursive_mutex m_mutex;  // flock does not exclude threads of one process
  State m_state;
  bool m_loaded = false;
  // Identity of the file that m_state was read from; without a watch it decides
  // whether the file is read again.
  ino_t m_ino = 0;
  long long m_mtimeNs = 0;
  off_t m_size = -1;
  int m_watchFd = -1;               // inotify descriptor, -1 without a watch
  unsigned m_watchGeneration = 0;  // fork generation the watch was armed in
  bool m_current = false;           // m_state read under the watch, nothing reported since
};

// The state a fresh directory starts with: three slots with non-contiguous ids, a
// token of the default profile in the first one.
State initialState();

// The PINs a new token gets unless told otherwise: the settings VQPKCS11_INIT_USER_PIN
// and VQPKCS11_INIT_SO_PIN, by default the maker's factory PINs.
std::string initialUserPin();
std::string initialSoPin();

}  // namespace vqp11
