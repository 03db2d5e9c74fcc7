// Engine creation and initialisation under allocation failure: whichever allocation
// fails, the call fails cleanly, leaves no engine and no memory behind, and the next
// attempt works.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include "failing_allocator.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::g_count;
using vqtest::g_fail_at;
using vqtest::g_live;

void full_cycle() {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* e = vq_eng_get0_engine();
  ASSERT_EQ(ENGINE_init(e), 1);
  ASSERT_EQ(ENGINE_set_default(e, 0xffff), 1);
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_ciphers(e);
  ASSERT_EQ(ENGINE_finish(e), 1);
  ASSERT_EQ(vq_eng_unload_engine(), 1);
}

class EngineAllocFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr), 1);
    // One full cycle first, so that OpenSSL's own once-only set-up is behind us.
    full_cycle();
    // Every slot of the error queue keeps copies of its last error's texts; with all of
    // them in use, raising an error allocates as much as it frees, so the live count
    // shows only what the engine keeps. The queue is therefore never cleared below.
    for (int i = 0; i < 2 * ERR_NUM_ERRORS; ++i) ERR_raise_data(ERR_LIB_USER, 1, "%s", "fill");
  }
};

// Refuses each allocation of `step` in turn until one run makes no more allocations than
// that; `undo` cleans up after a run that succeeded all the same (a refused allocation
// that the code may tolerate, such as an error text that is not loaded). Every run must
// leave the live allocation count as it found it.
// OpenSSL keeps an exit-time cleanup entry each time its engine list stops being empty;
// `undone_growth` is what a successful step and its undo leave behind for that reason.
template <class Step, class Undo>
void refuseEachAllocation(Step step, Undo undo, long undone_growth) {
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 50000);
    const long live = g_live.load();
    g_count = 0;
    g_fail_at = n;
    const int ok = step();
    g_fail_at = -1;
    const bool refused = g_count.load() > n;
    if (ok) undo();
    EXPECT_EQ(g_live.load(), live + (ok ? undone_growth : 0)) << "allocation " << n;
    if (!refused) {
      EXPECT_EQ(ok, 1);
      EXPECT_GT(n, 5);
      return;
    }
  }
}

TEST_F(EngineAllocFailure, LoadFailsCleanlyAtEveryAllocation) {
  const long before = g_live.load();
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ASSERT_EQ(vq_eng_unload_engine(), 1);
  const long growth = g_live.load() - before;
  EXPECT_LE(growth, 1);
  refuseEachAllocation(
      vq_eng_load_engine, [] { ASSERT_EQ(vq_eng_unload_engine(), 1); }, growth);
  EXPECT_EQ(vq_eng_get0_engine(), nullptr);
  EXPECT_EQ(ENGINE_get_first(), nullptr);
  full_cycle();
}

TEST_F(EngineAllocFailure, InitFailsCleanlyAtEveryAllocation) {
  ASSERT_EQ(vq_eng_load_engine(), 1);
  ENGINE* e = vq_eng_get0_engine();
  refuseEachAllocation([e] { return ENGINE_init(e); }, [e] { ASSERT_EQ(ENGINE_finish(e), 1); }, 0);
  ASSERT_EQ(vq_eng_unload_engine(), 1);
  full_cycle();
}

}  // namespace
