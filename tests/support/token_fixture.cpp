/*
 * Sets up a private token state directory and runs vqtokenctl and vqtokenfill on it as child
 * processes, turning any non-zero exit into an exception.
 */
#include "token_fixture.h"

#include <cstdlib>
#include <stdexcept>

namespace vqtest {

namespace {

// The error text names the program and argv[3], which for ctl is the first argument after the
// directory, such as "reset".
std::string run(std::vector<std::string> argv) {
  const ProcResult r = runProcess(argv);
  if (!r.ok())
    throw std::runtime_error(argv[0] + " " + argv[argv.size() > 3 ? 3 : argv.size() - 1] + ": " + r.err);
  return std::string(r.out.begin(), r.out.end());
}

}  // namespace

// The PIN settings must be set before the reset so the token it makes gets the fixture's PINs;
// children see them because runProcess copies this environment.
TokenFixture::TokenFixture() {
  // Tokens made from the settings get the fixture's PINs, whatever the defaults are.
  setenv("VQPKCS11_INIT_USER_PIN", kUserPin, 1);
  setenv("VQPKCS11_INIT_SO_PIN", kSoPin, 1);
  setenv("VQPKCS11_STATE_DIR", m_state.path().c_str(), 1);
  ctl({"reset"});
}

TokenFixture::~TokenFixture() {
  // Only the state directory is unset; the PIN settings stay set.
  unsetenv("VQPKCS11_STATE_DIR");
}

std::string TokenFixture::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{VQTOKENCTL_PATH, "--dir", m_state.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

void TokenFixture::fill(unsigned long slot, const std::vector<std::string>& items) const {
  std::vector<std::string> argv{
      VQTOKENFILL_PATH, "--module", VQ_SOFT_TOKEN_MODULE, "--slot", std::to_string(slot), "--pin",
      kUserPin,         "--ca",     m_ca.path(),          "--out",  m_out.path()};
  argv.insert(argv.end(), items.begin(), items.end());
  run(argv);
}

}  // namespace vqtest
