#pragma once
// fbdriver in a child process with the plug-in module loaded, fed one call at a time, as a
// page would drive the plug-in; its CPU time is what the plug-in and the browser side cost.
#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace vqbench {

class DriverChild {
 public:
  // Runs the fbdriver beside this program on the module; the child inherits this
  // process's environment without OPENSSL_CONF.
  explicit DriverChild(const std::string& module);
  ~DriverChild();
  DriverChild(const DriverChild&) = delete;
  DriverChild& operator=(const DriverChild&) = delete;

  bool ok() const { return m_pid > 0; }
  // Calls a method and waits for its settlement; null when the driver went away.
  Json::Value call(const std::string& method, const Json::Value& args);
  // User and system time of the child so far, in seconds.
  double cpuSeconds() const;

 private:
  bool readLine(std::string& line);
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  int m_next = 0;
  std::string m_buffer;
};

}  // namespace vqbench
