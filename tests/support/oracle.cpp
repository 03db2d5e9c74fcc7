/*
 * Runs child processes with piped standard streams, and runs the openssl command with a generated
 * configuration that loads the GOST engine from a fixed path. GostOracle writes that configuration
 * once per parameter set through configPath, passes it to the child only through OPENSSL_CONF, and
 * turns failures into exceptions in run. TempDir gives those configuration files and callers'
 * scratch files a private directory that is deleted with its contents.
 */
#include "oracle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace vqtest {

namespace {

constexpr const char* kEnginePath = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so";

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcResult runProcess(const std::vector<std::string>& argv, const Bytes& input,
                      const std::map<std::string, std::string>& env) {
  // All three pipes are close-on-exec, so the child keeps only the copies that dup2 places on
  // descriptors 0, 1 and 2.
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  // The child's environment is the current one with `env` overriding shared keys, so an
  // OPENSSL_CONF from `env` replaces any inherited value.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy(argv);
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends at once; otherwise reading stdout would never see end of
  // file after the child exits.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  // Feed stdin and drain both outputs together so that no pipe fills up.
  ProcResult res;
  size_t written = 0;
  // Empty input closes stdin at once so the child sees end of file; otherwise writes are
  // non-blocking, so a full stdin pipe never stalls the loop while outputs need draining.
  if (input.empty()) closeFd(inPipe[1]);
  else fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  // Ignoring SIGPIPE turns a write to a child that has stopped reading into an error return
  // instead of ending this process; the old handler is restored after the loop.
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
  // The loop ends only when both outputs are closed; stdin is polled just while it is still open.
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outPipe[0] >= 0) { iOut = n; fds[n++] = {outPipe[0], POLLIN, 0}; }
    if (errPipe[0] >= 0) { iErr = n; fds[n++] = {errPipe[0], POLLIN, 0}; }
    if (inPipe[1] >= 0) { iIn = n; fds[n++] = {inPipe[1], POLLOUT, 0}; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    // A hang-up or error is read too, so end of file (read returns 0) or a failed read closes that
    // descriptor and drops it from the next poll.
    auto drain = [&](int idx, int& fd, auto&& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) sink(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) closeFd(fd);
    };
    drain(iOut, outPipe[0], [&](const char* b, size_t k) { res.out.insert(res.out.end(), b, b + k); });
    drain(iErr, errPipe[0], [&](const char* b, size_t k) { res.err.append(b, k); });
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inPipe[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) closeFd(inPipe[1]);
      // Closing stdin once every byte is written is what tells the child its input has ended.
      if (written == input.size()) closeFd(inPipe[1]);
    }
  }
  closeFd(inPipe[1]);
  signal(SIGPIPE, oldPipe);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1, so ok() is false for it.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

bool GostOracle::available() {
  return ::access(kEnginePath, R_OK) == 0 && runProcess({"openssl", "version"}).ok();
}

std::string GostOracle::configPath(const std::string& cryptParams) {
  // The mutex guards the cache, so each parameter set gets one file per process: the first is
  // openssl-0.cnf, the next openssl-1.cnf.
  static std::mutex mu;
  static std::map<std::string, std::string> paths;
  static TempDir dir;
  std::lock_guard<std::mutex> lock(mu);
  auto it = paths.find(cryptParams);
  if (it != paths.end()) return it->second;
  std::string conf =
      "openssl_conf = openssl_init\n"
      "[openssl_init]\n"
      "engines = engine_section\n"
      "[engine_section]\n"
      "gost = gost_section\n"
      "[gost_section]\n"
      "engine_id = gost\n"
      "dynamic_path = " + std::string(kEnginePath) + "\n"
      "default_algorithms = ALL\n";
  if (!cryptParams.empty()) conf += "CRYPT_PARAMS = " + cryptParams + "\n";
  std::string name = "openssl-" + std::to_string(paths.size()) + ".cnf";
  dir.write(name, Bytes(conf.begin(), conf.end()));
  return paths[cryptParams] = dir.file(name);
}

ProcResult GostOracle::openssl(const std::vector<std::string>& args, const Bytes& input,
                               const std::string& cryptParams) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // OPENSSL_CONF is set only in the child's environment, never in this process.
  return runProcess(argv, input, {{"OPENSSL_CONF", configPath(cryptParams)}});
}

Bytes GostOracle::run(const std::vector<std::string>& args, const Bytes& input,
                      const std::string& cryptParams) {
  ProcResult r = openssl(args, input, cryptParams);
  if (!r.ok()) {
    std::string cmd = "openssl";
    for (const auto& a : args) cmd += " " + a;
    // The message carries the whole command line, the exit status and stderr.
    throw std::runtime_error(cmd + " failed (" + std::to_string(r.status) + "): " + r.err);
  }
  return r.out;
}

Bytes GostOracle::digest(const std::string& md, const Bytes& input) {
  // For md "md_gost12_256" this runs `openssl dgst -md_gost12_256 -binary` and returns the raw
  // digest bytes.
  return run({"dgst", "-" + md, "-binary"}, input);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vqtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(m_path, ec);
}

void TempDir::write(const std::string& name, const Bytes& data) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The stream state is checked after writing, so a failed open and a short write both throw.
  if (!f) throw std::runtime_error("cannot write " + file(name));
}

Bytes TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + file(name));
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace vqtest
