#pragma once
// Token PINs kept across page loads and browser restarts, by token serial number, in
// the file "pcache" next to the plug-in; a named semaphore serialises all processes.

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include <map>
#include <memory>
#include <string>

namespace boost::interprocess {
class named_semaphore;
}

class PinCacheBase : private boost::noncopyable {
 public:
  virtual ~PinCacheBase() = default;
  virtual void save(const std::string& key, const std::string& pin) = 0;
  virtual boost::optional<std::string> load(const std::string& key) = 0;
  virtual bool remove(const std::string& key) = 0;
};

// A lock shared between processes, on a POSIX named semaphore that is never removed.
class NamedMutex : private boost::noncopyable {
 public:
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  // Throws InternalErrorException when the semaphore stays taken for 10 s.
  void lock();
  void unlock();

 private:
  std::unique_ptr<boost::interprocess::named_semaphore> m_semaphore;
};

class PinCache : public PinCacheBase {
 public:
  // Throws when the cache file or its key cannot be set up.
  PinCache(const std::string& folder, const std::string& mutexName);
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
