// The system random source under a scripted getrandom (this binary defines the
// symbol, so the library's calls land here): interrupted and short calls are
// retried, and a missing system call falls back to /dev/urandom.

#include <gtest/gtest.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "drbg.h"

namespace {

// Each entry is one scripted result: > 0 bytes delivered (0xA5), or -errno.
thread_local std::deque<long> t_script;
thread_local int t_calls = 0;

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int) {
  ++t_calls;
  if (t_script.empty()) {
    std::memset(buffer, 0xA5, length);
    return static_cast<ssize_t>(length);
  }
  const long step = t_script.front();
  t_script.pop_front();
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  const size_t n = std::min(length, static_cast<size_t>(step));
  std::memset(buffer, 0xA5, n);
  return static_cast<ssize_t>(n);
}

namespace {

TEST(SystemRandom, RetriesInterruptedAndShortCalls) {
  t_calls = 0;
  t_script = {-EINTR, 3, -EINTR, 5};
  uint8_t buf[32] = {};
  vq_crypt::get_system_random(buf, sizeof buf);
  EXPECT_EQ(t_calls, 5);  // two interruptions, 3 + 5 bytes, then the remaining 24 at once
  for (uint8_t b : buf) EXPECT_EQ(b, 0xA5);
}

TEST(SystemRandom, FallsBackToTheDeviceWithoutTheSystemCall) {
  t_calls = 0;
  t_script = {7, -ENOSYS};
  uint8_t buf[4096];
  std::memset(buf, 0, sizeof buf);
  vq_crypt::get_system_random(buf, sizeof buf);
  EXPECT_EQ(t_calls, 2);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(buf[i], 0xA5);
  // The rest came from /dev/urandom: not the scripted pattern and not left zero.
  size_t scripted = 0, zero = 0;
  for (size_t i = 7; i < sizeof buf; ++i) {
    scripted += buf[i] == 0xA5;
    zero += buf[i] == 0;
  }
  EXPECT_LT(scripted, 64u);
  EXPECT_LT(zero, 64u);
}

}  // namespace
