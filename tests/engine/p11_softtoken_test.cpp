// The PKCS#11 session wrapper on the software token, whose call trace shows exactly
// which Cryptoki calls the wrapper makes and whose failure injection reaches every
// return value.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test.h"
#include "oracle.h"
#include "p11.h"
#include "p11/session.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::hooks;
using vqtest::newestError;
using vqtest::zqeng;

CK_FUNCTION_LIST* f() { return vqtest::softToken().f; }

// Asks for the length with a null buffer, then reads into a buffer one byte larger; if the second
// length does not fit below that size the result is an empty string, never a cut-off trace.
std::string trace() {
  std::vector<char> buf(hooks().traceRead(nullptr, 0) + 1);
  const size_t len = hooks().traceRead(buf.data(), buf.size());
  return std::string(buf.data(), len < buf.size() ? len : 0);
}

class EngineP11SoftToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is static so it outlives the suite, and the variable is set before the token
    // is initialized.
    static vqtest::TempDir dir;
    setenv("VQPKCS11_STATE_DIR", dir.path().c_str(), 1);
    // Cryptoki is initialized before the engine loads, and teardown unloads the engine before
    // C_Finalize, the reverse order.
    ASSERT_EQ(vqtest::initialize(f()), CKR_OK);
    ASSERT_EQ(vq_eng_load_engine(), 1);
  }
  static void TearDownTestSuite() {
    vq_eng_unload_engine();
    f()->C_Finalize(nullptr);
  }
  void SetUp() override {
    const std::vector<CK_SLOT_ID> slots = vqtest::tokenSlots(f());
    ASSERT_FALSE(slots.empty());
    slot = slots[0];
    ASSERT_EQ(f()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    // Reset after C_OpenSession so neither the open call nor any earlier injection shows up in a
    // test's trace, and the error queue is cleared so newestError sees only the test's own errors.
    hooks().reset();
    ERR_clear_error();
  }
  void TearDown() override {
    hooks().reset();
    // Also closes the sessions a test opened itself, such as the one whose wrapper was built with
    // close flag 0.
    f()->C_CloseAllSessions(slot);
  }

  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

TEST_F(EngineP11SoftToken, WrapperMakesNoCallsOfItsOwnButTheQueryAndTheClose) {
  struct Case {
    int close_flag;
    std::string expected;
  };
  const Case cases[] = {
      {0, "C_GetSessionInfo 0x0\n"},
      {1, "C_GetSessionInfo 0x0\nC_CloseSession 0x0\n"},
  };
  for (const Case& c : cases) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ASSERT_EQ(f()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    // Tracing covers only the wrapper's life, so the C_OpenSession above is not recorded.
    hooks().trace(1);
    // Wrapping makes one C_GetSessionInfo; up_ref, lock and unlock add no entries, and the two
    // frees add a C_CloseSession only when the close flag is 1.
    vq_eng_p11_session w = vq_eng_p11_session_wrap(f(), s, c.close_flag, nullptr);
    ASSERT_NE(w, nullptr);
    zq_eng_p11_sess held = zq_eng_p11_sess_from_session(w);
    held.vtable->up_ref(&held);
    held.vtable->lock(&held);
    held.vtable->unlock(&held);
    vq_eng_p11_session_free(w);
    held.vtable->free(&held);
    hooks().trace(0);
    EXPECT_EQ(trace(), c.expected) << "close flag " << c.close_flag;
  }
}

TEST_F(EngineP11SoftToken, EveryReturnValueReachesTheQueueAndTheSessionStaysUsable) {
  // Close flag 0 and no lock callbacks, so the fixture's session stays open until TearDown.
  zq_eng_p11_sess sess = zq_eng_p11_sess_new(f(), h, 0, nullptr);
  ASSERT_NE(sess.instance, nullptr);
  struct Case {
    CK_RV rv;
    int reason;
  };
  const Case cases[] = {
      {CKR_BUFFER_TOO_SMALL, ZQENG_R_PKCS11_BUFFER_TOO_SMALL},
      {CKR_DEVICE_REMOVED, ZQENG_R_PKCS11_DEVICE_REMOVED},
      {CKR_SESSION_CLOSED, ZQENG_R_PKCS11_SESSION_CLOSED},
      {CKR_TOKEN_NOT_PRESENT, ZQENG_R_PKCS11_TOKEN_NOT_PRESENT},
      {CKR_USER_NOT_LOGGED_IN, ZQENG_R_PKCS11_USER_NOT_LOGGED_IN},
      {CKR_FUNCTION_REJECTED, ZQENG_R_PKCS11_FUNCTION_REJECTED},
      {CKR_VENDOR_DEFINED | 1, ZQENG_R_PKCS11_UNKNOWN_ERROR},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    // The injected value hits one call only: the first generate_random fails with the mapped
    // reason and the next one on the same session returns 1.
    hooks().inject("C_GenerateRandom", c.rv);
    CK_BYTE out[16];
    EXPECT_EQ(sess.vtable->generate_random(&sess, out, sizeof out), 0) << std::hex << c.rv;
    EXPECT_EQ(newestError(), zqeng(c.reason)) << std::hex << c.rv;
    EXPECT_EQ(sess.vtable->generate_random(&sess, out, sizeof out), 1) << std::hex << c.rv;
  }

  // Entries hand their arguments through unchanged, output pointers included.
  CK_ULONG len = 0;
  CK_MECHANISM digest = {CKM_SHA256, nullptr, 0};
  const CK_BYTE abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(sess.vtable->digest_init(&sess, &digest), 1);
  // A null output pointer makes this a length query; SHA-256 reports 32 bytes.
  ASSERT_EQ(sess.vtable->digest(&sess, const_cast<CK_BYTE*>(abc), sizeof abc, nullptr, &len), 1);
  ASSERT_EQ(len, 32u);
  std::vector<CK_BYTE> md(len);
  ASSERT_EQ(sess.vtable->digest(&sess, const_cast<CK_BYTE*>(abc), sizeof abc, md.data(), &len), 1);
  // The SHA-256 digest of "abc".
  EXPECT_EQ(vqtest::hex(md), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sess.vtable->free(&sess);
}

// Lock callbacks: refuse returns 0 so the lock fails, grant returns 1.
int refuse(void*) { return 0; }
int grant(void*) { return 1; }

TEST_F(EngineP11SoftToken, RefusedLockMakesNoCryptokiCall) {
  const vq_eng_p11_lock lock = {nullptr, refuse, grant};
  zq_eng_p11_sess sess = zq_eng_p11_sess_new(f(), h, 0, &lock);
  ASSERT_NE(sess.instance, nullptr);
  hooks().trace(1);
  // Every locked sequence of the engine starts with the lock and stops when it fails.
  int ok = sess.vtable->lock(&sess);
  if (ok) {
    CK_BYTE out[8];
    ok = sess.vtable->generate_random(&sess, out, sizeof out);
    sess.vtable->unlock(&sess);
  }
  hooks().trace(0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_MUTEX_LOCK_FAILED));
  // An empty trace shows that the failed lock stopped the sequence before any Cryptoki call.
  EXPECT_EQ(trace(), "");
  sess.vtable->free(&sess);
}

}  // namespace
