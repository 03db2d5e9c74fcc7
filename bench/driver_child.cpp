/*
 * Starts fbdriver from this program's directory as a child process joined by two pipes. Requests
 * go to its standard input as one JSON line each, with an increasing id; answers come back on its
 * standard output and are read line by line through m_buffer. call writes a request and skips
 * lines until one carries the same id. The destructor closes the input, drains what the driver
 * still prints and then reaps it, while cpuSeconds reads the child's user and system time from
 * /proc.
 */
#ifdef VQ_BENCH_PLUGIN

#include "driver_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "fbjson.h"
#include "plugin_folder.h"

namespace vqbench {

DriverChild::DriverChild(const std::string& module) {
  int in[2], out[2];
  // O_CLOEXEC keeps all pipe ends out of the exec'd driver. The dup2 copies on 0 and 1 do not
  // carry the flag, so the child keeps only those.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // Lines of megabytes: pipes that take a whole line spare a wake-up every 64 KiB.
  for (int fd : {in[1], out[0]}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  const std::string driver = exeDir() + "/fbdriver";
  m_pid = fork();
  if (m_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Removed only in the child, before exec.
    unsetenv("OPENSSL_CONF");
    execl(driver.c_str(), driver.c_str(), module.c_str(), static_cast<char*>(nullptr));
    // _exit skips the atexit handlers and stdio flushing copied from the parent. 127 is the usual
    // status for a command that could not be run.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  m_in = in[1];
  m_out = out[0];
  // If fork failed, both parent ends are closed and set to -1, and ok() is false.
  if (m_pid < 0) {
    close(m_in);
    close(m_out);
    m_in = m_out = -1;
  }
}

DriverChild::~DriverChild() {
  if (m_in >= 0) close(m_in);
  if (m_pid > 0) {
    // The driver ends at the end of its input; wait for it to shut the module down.
    std::string rest;
    while (readLine(rest)) {
    }
    waitpid(m_pid, nullptr, 0);
  }
  if (m_out >= 0) close(m_out);
}

Json::Value DriverChild::call(const std::string& method, const Json::Value& args) {
  // Without a child, the result is null, the same as when the driver has gone away.
  if (m_pid <= 0) return Json::Value();
  Json::Value request;
  request["id"] = ++m_next;
  request["call"] = method;
  request["args"] = args;
  std::string text = fbjson::write(request);
  text += '\n';
  for (size_t done = 0; done < text.size();) {
    // write may take only part of the request, so the loop continues until the whole line, newline
    // included, is in the pipe.
    const ssize_t n = write(m_in, text.data() + done, text.size() - done);
    if (n <= 0) return Json::Value();
    done += static_cast<size_t>(n);
  }
  // Lines with another id, or that do not parse, are skipped. End of output returns null.
  for (std::string line; readLine(line);) {
    Json::Value answer;
    if (fbjson::parse(line, answer) && answer.isObject() && answer["id"] == m_next) return answer;
  }
  return Json::Value();
}

double DriverChild::cpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state is field 3,
  // utime and stime are 14 and 15.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  // Collects 13 fields starting with the state, so utime and stime sit at indexes 11 and 12. For
  // example, 150 plus 50 ticks at 100 ticks per second gives 2.0 seconds.
  for (std::string s; f.size() < 13 && fields >> s;) f.push_back(s);
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool DriverChild::readLine(std::string& line) {
  for (size_t scanned = 0;;) {
    // scanned skips the bytes already searched, so each chunk read is scanned for a newline only
    // once.
    const size_t nl = m_buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return true;
    }
    scanned = m_buffer.size();
    if (m_out < 0) return false;
    char chunk[1 << 16];
    const ssize_t n = read(m_out, chunk, sizeof chunk);
    // End of file or a read error stops reading. A partial line left in m_buffer is not returned.
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace vqbench

#endif
