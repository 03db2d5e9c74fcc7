#pragma once
// The host's own errors. Each remembers its throw site (file and line) for
// diagnostics; what() carries only the message.

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  Exception(const char* file, int line) : m_file(file), m_line(line) {}
  const char* what() const noexcept override = 0;
  const char* file() const { return m_file; }
  int line() const { return m_line; }

 private:
  const char* m_file;
  int m_line;
};

class RuntimeException : public Exception {
 public:
  RuntimeException(const char* file, int line, const char* message) : Exception(file, line), m_message(message) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

class KeyCertMismatch : public Exception {
 public:
  KeyCertMismatch(const char* file, int line) : Exception(file, line) {}
  const char* what() const noexcept override { return "Private key and the certificate do not match"; }
};

// The newest error of this thread's OpenSSL queue; the queue is emptied. With an
// empty queue construction throws RuntimeException "Openssl error equals 0".
class OpensslException : public Exception {
 public:
  OpensslException(const char* file, int line);
  static OpensslException generate(const char* file, int line) { return OpensslException(file, line); }

  const char* what() const noexcept override { return m_message.c_str(); }
  unsigned long code() const { return m_code; }
  int lib() const;
  int reason() const;

 private:
  unsigned long m_code;
  std::string m_message;
};

#define VQ_THROW_OPENSSL() throw OpensslException::generate(__FILE__, __LINE__)
#define VQ_THROW_RUNTIME(message) throw RuntimeException(__FILE__, __LINE__, message)
