#pragma once
// URL splitting and the system's HTTP proxy for the time-stamp exchange.

#include <string>

class Uri {
 public:
  // Throws BadParamsException ("Can't parse URI") for a text that is no
  // "[scheme://]host[:port][/path]" or that holds a control character or a blank.
  explicit Uri(const std::string& text);

  const std::string& scheme() const { return m_scheme; }
  const std::string& host() const { return m_host; }
  const std::string& port() const { return m_port; }
  const std::string& path() const { return m_path; }

 private:
  std::string m_scheme;
  std::string m_host;
  std::string m_port;
  std::string m_path;
};

// "host:port" of the HTTP proxy in force, or empty; read anew on every call.
std::string getSystemProxy();
