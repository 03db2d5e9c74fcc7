#pragma once
// Software tokens filled for the host tests, from C++; tests/support/token-fixture.sh
// does the same from the shell. One private state directory per fixture (set as
// VQPKCS11_STATE_DIR for this process and its children), a test CA of the Debian GOST
// engine with a server key and certificate for 127.0.0.1 / localhost, and vqtokenfill
// to put key pairs and certificates on a token.
//
// The item "standard" puts on a token (CKA_ID in hex):
//   0a  GOST key pair; certificates "alice" and "alice-shared"   both listed
//   0b  GOST key pair; certificate "bob"                          listed
//   0c  GOST key pair; certificate "twice", stored again with 0d  not listed
//   0e  two GOST key pairs; certificate "two-keys"                not listed
//   0f  GOST certificate "no-key" without a key on the token      not listed
//   10  RSA certificate "rsa", 11 EC certificate "ec"             not listed
//   12  certificate object whose value is not DER                 one error line

#include <string>
#include <vector>

#include "oracle.h"

namespace vqtest {

class TokenFixture {
 public:
  static constexpr const char* kUserPin = "12345678";
  static constexpr const char* kSoPin = "87654321";

  // A fresh state directory: slots 1, 4 and 9, a "sigma3" token 0000000001 in slot 1.
  TokenFixture();
  ~TokenFixture();
  TokenFixture(const TokenFixture&) = delete;
  TokenFixture& operator=(const TokenFixture&) = delete;

  const std::string& stateDir() const { return m_state.path(); }
  // ca.pem, ca.key, srv.pem, srv.key (what vqtest::GostServer serves).
  const TempDir& ca() const { return m_ca; }
  // NAME.der and NAME.pem of each certificate made, NAME.key of keys made outside.
  const TempDir& out() const { return m_out; }

  // vqtokenctl on the state directory; throws std::runtime_error with its output.
  std::string ctl(const std::vector<std::string>& args) const;
  // vqtokenfill on the token in `slot` (user PIN kUserPin); throws likewise.
  void fill(unsigned long slot, const std::vector<std::string>& items) const;

 private:
  TempDir m_state, m_ca, m_out;
};

}  // namespace vqtest
