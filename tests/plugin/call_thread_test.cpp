// The thread of a call: a new one each time, on a stack of full size that no two running
// calls share.
#include <gtest/gtest.h>
#include <pthread.h>

#include <alloca.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "CallThread.h"

namespace {

std::size_t defaultStackSize() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(CallThread, RunsOnANewThreadAndIsDoneOnReturn) {
  thread_local int calls = 0;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 3; ++i) runOnOwnThread([&] {
      ids.push_back(std::this_thread::get_id());
      ++calls;
    });
  ASSERT_EQ(3u, ids.size());  // each body ran to its end before the call returned
  for (const std::thread::id& id : ids) EXPECT_NE(std::this_thread::get_id(), id);
  EXPECT_EQ(0, calls);  // the bodies' thread-local counter was never the caller's
}

TEST(CallThread, ACallHasTheStackAStdThreadWouldHave) {
  // Three quarters of the default, touched page by page: a smaller stack would overflow
  // into its guard page and end the test.
  const std::size_t size = defaultStackSize() / 4 * 3;
  ASSERT_GT(size, 0u);
  bool done = false;
  runOnOwnThread([&] {
    volatile char* area = static_cast<volatile char*>(alloca(size));
    for (std::size_t i = 0; i < size; i += 4096) area[i] = 1;
    done = area[0] == 1;
  });
  EXPECT_TRUE(done);
}

TEST(CallThread, CallsRunningAtOnceHaveStacksOfTheirOwn) {
  // Each body fills a buffer on its stack with its own pattern, waits until all bodies
  // are running, then checks its buffer: a stack handed to two threads shows here.
  constexpr int kCallers = 6;
  constexpr std::size_t kBuffer = 64 << 10;
  std::atomic<int> running{0};
  std::atomic<int> intact{0};
  std::vector<std::thread> callers;
  for (int round = 0; round < 3; ++round) {
    running = 0;
    callers.clear();
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        runOnOwnThread([&] {
          std::vector<char> expected(kBuffer, static_cast<char>('a' + c));
          char* buffer = static_cast<char*>(alloca(kBuffer));
          std::memset(buffer, 'a' + c, kBuffer);
          ++running;
          while (running.load() < kCallers) std::this_thread::yield();
          if (std::memcmp(buffer, expected.data(), kBuffer) == 0) ++intact;
        });
      });
    for (std::thread& t : callers) t.join();
  }
  EXPECT_EQ(3 * kCallers, intact.load());
}

}  // namespace
