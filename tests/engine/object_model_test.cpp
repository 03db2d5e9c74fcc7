// Object model: class lock and table filling, the mutex, the copy-on-write buffer and the
// abstract digester.

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test.h"
#include "util/cow_buffer.h"
#include "util/digester.h"
#include "util/mtx.h"

namespace {

class EngineObjectModel : public ::testing::Test {
 protected:
  // The class lock is made once for the suite; a test that destroys it must create it again before
  // returning, as 394 does.
  static void SetUpTestSuite() { ASSERT_EQ(zq_eng_class_create(), 1); }
  static void TearDownTestSuite() { zq_eng_class_destroy(); }
};

// The buffer is read through its vtable; an empty buffer has a null pointer, which is read as an
// empty string.
std::string contents(zq_eng_cow_buffer& b) {
  const void* p = b.vtable->get_ptr(&b);
  return p ? std::string(static_cast<const char*>(p), b.vtable->get_len(&b)) : std::string();
}

TEST_F(EngineObjectModel, TablesFillOnceAndNeedTheClassLock) {
  const zq_eng_mtx_vtable* first = zq_eng_mtx_vtable_get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->free, &zq_eng_mtx_free);
  EXPECT_EQ(first->lock, &zq_eng_mtx_lock);

  // A table filled once survives the class lock going away; one never filled cannot be
  // made, so its constructor fails with the all-null pair.
  zq_eng_class_destroy();
  // The mutex table was filled at 381, so it is still returned without a class lock.
  EXPECT_EQ(zq_eng_mtx_vtable_get(), first);
  // The null digester's table was never filled, so without the class lock its constructor returns
  // a null vtable and a null instance.
  zq_eng_digester d = zq_eng_digester_new_null();
  EXPECT_EQ(d.vtable, nullptr);
  EXPECT_EQ(d.instance, nullptr);
  // Without a class lock, taking the lock fails with 0.
  EXPECT_EQ(zq_eng_class_lock(), 0);
  ASSERT_EQ(zq_eng_class_create(), 1);

  d = zq_eng_digester_new_null();
  ASSERT_NE(d.vtable, nullptr);
  EXPECT_EQ(d.vtable->free, &zq_eng_digester_free);
  // The null digester's table has only free set.
  EXPECT_EQ(d.vtable->clone, nullptr);
  EXPECT_EQ(d.vtable->update, nullptr);
  EXPECT_EQ(d.vtable->final, nullptr);
  d.vtable->free(&d);  // null instance: nothing to do
}

TEST_F(EngineObjectModel, MutexExcludesOtherThreads) {
  zq_eng_mtx m = zq_eng_mtx_new();
  ASSERT_NE(m.instance, nullptr);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(m.vtable->lock(&m), 1);
        ++counter;
        ASSERT_EQ(m.vtable->unlock(&m), 1);
      }
    });
  for (auto& th : threads) th.join();
  // Four threads times 20000 gives 80000; any increment lost to overlapping threads would leave
  // the counter lower.
  EXPECT_EQ(counter, 80000);
  m.vtable->free(&m);

  zq_eng_mtx none = zq_eng_mtx_new_null();
  // The null mutex still has a vtable: its lock fails with 0, and its free may be called.
  EXPECT_EQ(none.vtable->lock(&none), 0);
  none.vtable->free(&none);
}

// Capacity starts at 16 and doubles until the total length fits. For {20, 20}, the first 20 bytes
// need 32 and the total of 40 needs 64. For {5, 5, 5, 5}, the total of 20 gives 32. Even a
// zero-byte append allocates the block, since get_ptr is non-null at 446.
TEST_F(EngineObjectModel, BufferCapacityGrowsByPowersOfTwoFrom16) {
  struct Case {
    std::vector<size_t> appends;
    uint64_t capacity;
  };
  const Case cases[] = {
      {{0}, 16}, {{1}, 16}, {{16}, 16}, {{17}, 32}, {{16, 1}, 32}, {{20, 20}, 64}, {{100}, 128}, {{5, 5, 5, 5}, 32},
  };
  for (const Case& c : cases) {
    zq_eng_cow_buffer b = zq_eng_cow_buffer_new();
    ASSERT_NE(b.instance, nullptr);
    EXPECT_EQ(b.vtable->get_ptr(&b), nullptr);
    EXPECT_EQ(b.vtable->get_len(&b), 0u);
    std::string expect;
    for (size_t n : c.appends) {
      // Each piece's letter depends on the length so far, so pieces copied out of order would show
      // in the contents.
      const std::string piece(n, static_cast<char>('a' + expect.size() % 26));
      ASSERT_EQ(b.vtable->add(&b, piece.data(), piece.size()), 1);
      expect += piece;
    }
    EXPECT_NE(b.vtable->get_ptr(&b), nullptr);
    EXPECT_EQ(contents(b), expect);
    EXPECT_EQ(b.instance->block->capacity, c.capacity) << "first append " << c.appends[0];
    b.vtable->free(&b);
  }
}

TEST_F(EngineObjectModel, ClonesShareUntilOneAppends) {
  zq_eng_cow_buffer src = zq_eng_cow_buffer_new();
  const std::string first(20, 'x'), more(20, 'y');
  ASSERT_EQ(src.vtable->add(&src, first.data(), first.size()), 1);
  // 20 bytes exceed 16, so the capacity doubles once to 32.
  ASSERT_EQ(src.instance->block->capacity, 32u);

  // A clone shares the block and raises its reference count instead of copying.
  zq_eng_cow_buffer clone = src.vtable->clone(&src);
  ASSERT_NE(clone.instance, nullptr);
  EXPECT_EQ(clone.instance->block, src.instance->block);
  EXPECT_EQ(src.instance->block->refs, 2);

  // Appending to a shared block copies into a new block sized for the total: 40 bytes gives 64.
  ASSERT_EQ(clone.vtable->add(&clone, more.data(), more.size()), 1);
  EXPECT_NE(clone.instance->block, src.instance->block);
  EXPECT_EQ(clone.instance->block->capacity, 64u);
  EXPECT_EQ(contents(clone), first + more);
  EXPECT_EQ(contents(src), first);
  EXPECT_EQ(src.instance->block->refs, 1);
  EXPECT_EQ(clone.instance->block->refs, 1);

  // The source, exclusive again, appends in place.
  const zq_eng_cow_block* before = src.instance->block;
  ASSERT_EQ(src.vtable->add(&src, "z", 1), 1);
  // With 21 of 32 bytes used and the block no longer shared, the append happens in place.
  EXPECT_EQ(src.instance->block, before);
  EXPECT_EQ(contents(src), first + "z");
  EXPECT_EQ(contents(clone), first + more);

  src.vtable->free(&src);
  clone.vtable->free(&clone);

  zq_eng_cow_buffer empty = zq_eng_cow_buffer_new();
  zq_eng_cow_buffer empty_clone = empty.vtable->clone(&empty);
  // Cloning an empty buffer gives a clone that is also empty, with a null pointer.
  EXPECT_EQ(empty_clone.vtable->get_ptr(&empty_clone), nullptr);
  empty.vtable->free(&empty);
  empty_clone.vtable->free(&empty_clone);
  zq_eng_cow_buffer none = zq_eng_cow_buffer_new_null();
  none.vtable->free(&none);
}

// Clones released on many threads free the block exactly once (checked under the
// sanitizers, which see a double or missing free).
TEST_F(EngineObjectModel, ClonesReleasedOnManyThreadsFreeTheBlockOnce) {
  for (int round = 0; round < 50; ++round) {
    zq_eng_cow_buffer src = zq_eng_cow_buffer_new();
    ASSERT_EQ(src.vtable->add(&src, "shared", 6), 1);
    std::vector<zq_eng_cow_buffer> clones;
    for (int i = 0; i < 8; ++i) clones.push_back(src.vtable->clone(&src));
    // The source is freed before the threads start, so the eight clones are the block's only
    // owners.
    src.vtable->free(&src);
    std::vector<std::thread> threads;
    for (auto& c : clones)
      threads.emplace_back([&c] {
        zq_eng_cow_buffer mine = c.vtable->clone(&c);
        EXPECT_EQ(std::string(static_cast<const char*>(mine.vtable->get_ptr(&mine)), 6), "shared");
        // The append lands on a shared block and so copies, which keeps the other threads' reads
        // at 504 unchanged.
        mine.vtable->add(&mine, "!", 1);
        mine.vtable->free(&mine);
        c.vtable->free(&c);
      });
    for (auto& th : threads) th.join();
  }
}

// probe_init fills a, sleeps, then fills b, so a caller handed the table before init finished
// would see b still null.
struct ProbeTable {
  int (*a)();
  int (*b)();
};
int probe_one() { return 1; }
std::atomic<int> g_probe_inits{0};
void probe_init(ProbeTable* t) {
  g_probe_inits.fetch_add(1);
  t->a = probe_one;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
  t->b = probe_one;
}

TEST_F(EngineObjectModel, ConcurrentFirstUseFillsTheTableOnce) {
  static ProbeTable table;
  static std::atomic<unsigned char> initialized{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // zq_eng_vtable_fill runs the init function under the flag. Every caller must get the table
      // only once it is fully filled.
      const ProbeTable* got = zq_eng_vtable_fill(table, initialized, probe_init);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->a, &probe_one);
      EXPECT_EQ(got->b, &probe_one);
    });
  go = true;
  for (auto& th : threads) th.join();
  // The init function ran exactly once among the eight racing threads.
  EXPECT_EQ(g_probe_inits.load(), 1);
}

}  // namespace
