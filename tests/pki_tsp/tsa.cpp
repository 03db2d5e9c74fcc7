#include "tsa.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace vqtest {

TsaServer::TsaServer() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork");
  if (m_pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    execl("/usr/bin/python3", "python3", VQ_TSA_SERVER, m_dir.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    throw std::runtime_error("the time-stamp authority did not start");
  }
  m_port = std::stoi(line);
}

TsaServer::~TsaServer() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
}

std::string TsaServer::url(const std::string& mode) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/" + mode;
}

std::string TsaServer::file(const std::string& name) const {
  const Bytes bytes = m_dir.read(name);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> TsaServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(m_dir.file("requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ProcResult TsaServer::openssl(const std::vector<std::string>& args, const Bytes& input) const {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, input, {{"OPENSSL_CONF", m_dir.file("openssl.cnf")}});
}

StuckListener::StuckListener() {
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 0) != 0 ||
      getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("listener");
  m_port = ntohs(address.sin_port);
  // One connection fills the backlog and is never accepted.
  m_queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(m_queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("queued connection");
}

StuckListener::~StuckListener() {
  close(m_queued);
  close(m_listener);
}

}  // namespace vqtest
