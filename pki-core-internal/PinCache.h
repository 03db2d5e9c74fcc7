#pragma once
// Token PINs kept across page loads and browser restarts, by token serial number, in
// the file "pcache" next to the plug-in; a lock on "pcache.lock" beside it serialises all
// processes.

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include <map>
#include <mutex>
#include <string>

class PinCacheBase : private boost::noncopyable {
 public:
  virtual ~PinCacheBase() = default;
  virtual void save(const std::string& key, const std::string& pin) = 0;
  virtual boost::optional<std::string> load(const std::string& key) = 0;
  virtual bool remove(const std::string& key) = 0;
};

// A lock shared between processes: an exclusive flock on a file that is never removed, so
// the kernel releases it when its holder dies. Threads sharing one object wait on each
// other first, since a flock does not tell them apart.
class NamedMutex : private boost::noncopyable {
 public:
  // Opens the lock file, creating it private; throws std::runtime_error when it can't.
  explicit NamedMutex(const std::string& path);
  ~NamedMutex();
  // Throws InternalErrorException when the lock stays taken for 10 s.
  void lock();
  void unlock();

 private:
  int m_fd;
  std::timed_mutex m_threads;
};

class PinCache : public PinCacheBase {
 public:
  // Throws when the cache file, its lock or its key cannot be set up.
  explicit PinCache(const std::string& folder);
  ~PinCache() override;

  void save(const std::string& key, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& key) override;
  bool remove(const std::string& key) override;

 private:
  std::string m_path;
  NamedMutex m_mutex;
  std::string m_key;  // the scramble key
};

class EmptyPinCache : public PinCacheBase {
 public:
  void save(const std::string& key, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& key) override;
  bool remove(const std::string& key) override;
};

using PinMap = std::map<std::string, std::string>;
PinMap readCache(const std::string& path, const std::string& scrambleKey);
void writeCache(const std::string& path, const PinMap& pins, const std::string& scrambleKey);
