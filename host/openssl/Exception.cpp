/*
 * Builds an OpensslException from the newest error in the thread's OpenSSL queue and splits its
 * packed code into library and reason numbers.
 */
#include "openssl/Exception.h"

#include <openssl/err.h>

namespace {

unsigned long takeNewestError() {
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) throw RuntimeException(__FILE__, __LINE__, "Openssl error equals 0");
  ERR_clear_error();
  return code;
}

std::string errorText(unsigned long code) {
  char buffer[256] = {};
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

constexpr unsigned int kSystemFlag = 0x80000000u;

}  // namespace

OpensslException::OpensslException(const char* file, int line)
    : Exception(file, line), m_code(takeNewestError()), m_message(errorText(m_code)) {}

// The library is bits 23 to 30 unless the system flag is set, which gives 2; e.g. 0x01800005 gives
// lib 3 and reason 5, while 0x8000000C gives lib 2 and reason 12.
int OpensslException::lib() const {
  const unsigned int low = static_cast<unsigned int>(m_code);
  return (low & kSystemFlag) ? 2 : static_cast<int>((low >> 23) & 0xFF);
}

int OpensslException::reason() const {
  const unsigned int low = static_cast<unsigned int>(m_code);
  return (low & kSystemFlag) ? static_cast<int>(low & ~kSystemFlag) : static_cast<int>(low & 0x7FFFFF);
}
