#pragma once
// Black-box reference: the Debian GOST engine, reached only through the `openssl`
// command in a child process. It is never loaded into a test process, because it
// registers the same algorithm names as our engine.

#include <map>
#include <string>
#include <vector>

#include "hex.h"

namespace vqtest {

struct ProcResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  Bytes out;
  std::string err;
  bool ok() const { return status == 0; }
};

// Runs argv[0] (looked up in PATH) with the given standard input and extra
// environment; captures stdout and stderr.
ProcResult runProcess(const std::vector<std::string>& argv, const Bytes& input = {},
                      const std::map<std::string, std::string>& env = {});

class GostOracle {
 public:
  // Whether the engine module and the openssl command are installed.
  static bool available();

  // `openssl <args...>` with a configuration that loads the gost engine with
  // default_algorithms = ALL. `cryptParams` selects the GOST 28147-89 parameter set
  // (e.g. "id-Gost28147-89-CryptoPro-A-ParamSet"); empty leaves the engine default (Z).
  static ProcResult openssl(const std::vector<std::string>& args, const Bytes& input = {},
                            const std::string& cryptParams = "");

  // Same as openssl() but throws std::runtime_error with stderr when it fails.
  static Bytes run(const std::vector<std::string>& args, const Bytes& input = {},
                   const std::string& cryptParams = "");

  // `openssl dgst -<md> -binary` over the input.
  static Bytes digest(const std::string& md, const Bytes& input);

  // The configuration file used for a parameter set (written once per process).
  static std::string configPath(const std::string& cryptParams = "");
};

// A temporary directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  void write(const std::string& name, const Bytes& data) const;
  Bytes read(const std::string& name) const;

 private:
  std::string m_path;
};

}  // namespace vqtest
