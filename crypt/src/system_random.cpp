// The operating system's random source: getrandom, or /dev/urandom where the system
// call is missing.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "drbg.h"

namespace vq_crypt {
namespace {

// Reads /dev/urandom until the buffer is full; false when the device fails.
bool read_urandom(uint8_t* p, size_t length) {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  while (length > 0) {
    const ssize_t n = read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

}  // namespace

void get_system_random(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = getrandom(p, length, 0);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // no system call (ENOSYS) or another failure: use the device
  }
  if (length > 0 && !read_urandom(p, length)) {
    // Key masks and nonces must never come from an unfilled buffer.
    std::fputs("vq_crypt: no secure random source available\n", stderr);
    std::abort();
  }
}

}  // namespace vq_crypt
