/*
 * Fills a buffer of any length from getrandom, retrying after signals and accepting partial reads
 * until every byte is set.
 */
#include "random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace vqtest {

Bytes randomBytes(size_t n) {
  Bytes b(n);
  for (size_t done = 0; done < n;) {
    const ssize_t r = getrandom(b.data() + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("getrandom failed");
    done += static_cast<size_t>(r);
  }
  return b;
}

}  // namespace vqtest
