#pragma once
// The test time-stamp authority (tests/support/tsa_server.py) in a child process, and
// what it recorded.

#include <sys/types.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace vqtest {

class TsaServer {
 public:
  // Starts the server and waits until it listens; throws when it cannot.
  TsaServer();
  ~TsaServer();
  TsaServer(const TsaServer&) = delete;
  TsaServer& operator=(const TsaServer&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:<port>/<mode>".
  std::string url(const std::string& mode) const;
  // A file the authority made ("rsa_ca.pem", "gost_tsa.pem", ...).
  std::string file(const std::string& name) const;
  std::string path(const std::string& name) const { return m_dir.file(name); }
  // One JSON line per request received so far.
  std::vector<std::string> requests() const;
  // `openssl <args>` under the authority's configuration (the Debian engine), in a
  // child process.
  ProcResult openssl(const std::vector<std::string>& args, const Bytes& input = {}) const;

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

// A listener on 127.0.0.1 with a full backlog: a connection to it never completes.
class StuckListener {
 public:
  StuckListener();
  ~StuckListener();
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;
  int port() const { return m_port; }

 private:
  int m_listener = -1;
  int m_queued = -1;
  int m_port = 0;
};

}  // namespace vqtest
