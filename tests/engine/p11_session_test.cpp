// The PKCS#11 session wrapper and attribute templates on real sessions of SoftHSM2.

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test.h"
#include "oracle.h"
#include "p11/session.h"
#include "p11/template.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::newestError;
using vqtest::zqeng;

// The suite needs SoftHSM2 installed at this path.
const char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kPin[] = "1234";

// A SoftHSM2 token in a private directory, the module loaded once for the suite.
struct SoftHsm {
  // The constructor writes a config, initialises a token, and loads and initialises the module.
  // Any failure stores a message in error and stops there, and SetUp then fails each test with
  // that message.
  vqtest::TempDir dir;
  void* module = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SLOT_ID slot = 0;
  std::string error;

  SoftHsm() {
    const std::string conf = dir.file("softhsm2.conf");
    dir.write("softhsm2.conf", vqtest::Bytes());
    const std::string text = "directories.tokendir = " + dir.file("tokens") + "\nobjectstore.backend = file\n" +
                             "log.level = ERROR\n";
    dir.write("softhsm2.conf", vqtest::Bytes(text.begin(), text.end()));
    // The token directory named in the config must exist before softhsm2-util runs.
    vqtest::runProcess({"mkdir", "-p", dir.file("tokens")});
    // SOFTHSM2_CONF is given only to this child process; the token gets user PIN kPin.
    const vqtest::ProcResult init = vqtest::runProcess(
        {"softhsm2-util", "--init-token", "--free", "--label", "engine", "--pin", kPin, "--so-pin", "123456"}, {},
        {{"SOFTHSM2_CONF", conf}});
    if (!init.ok()) {
      error = "softhsm2-util: " + init.err;
      return;
    }
    // The module reads the config at load and init, so the variable must be set in this process
    // before the dlopen below.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    module = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      error = dlerror();
      return;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
      error = "module initialisation failed";
      // f is reset so the destructor does not call C_Finalize on a module whose initialisation
      // failed.
      f = nullptr;
      return;
    }
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    // Only slots with a token present are listed; the token just made is taken from the first one.
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) {
      error = "no token";
      return;
    }
    slot = slots[0];
  }
  ~SoftHsm() {
    if (f) f->C_Finalize(nullptr);
    if (module) dlclose(module);
  }

  // The session defaults to read-write and serial. If the open fails, the invalid handle is
  // returned.
  CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // A handle counts as open while C_GetSessionInfo still accepts it.
  bool isOpen(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info;
    return f->C_GetSessionInfo(h, &info) == CKR_OK;
  }
};

SoftHsm* g_hsm = nullptr;

// The module's function list with a few entries counted, and the serial flag of
// C_GetSessionInfo removable.
CK_FUNCTION_LIST g_spy;
std::atomic<int> g_calls{0};
bool g_drop_serial_flag = false;

CK_RV spy_get_session_info(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  ++g_calls;
  const CK_RV rv = g_hsm->f->C_GetSessionInfo(h, info);
  // This clears the serial flag so the wrapper sees a session that is not serial.
  if (rv == CKR_OK && g_drop_serial_flag) info->flags &= ~CKF_SERIAL_SESSION;
  return rv;
}
CK_RV spy_generate_random(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
  ++g_calls;
  return g_hsm->f->C_GenerateRandom(h, out, len);
}
CK_RV spy_get_attribute_value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  ++g_calls;
  return g_hsm->f->C_GetAttributeValue(h, o, t, n);
}

class EngineP11Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The engine is loaded first because the class lock belongs to it. g_spy can only be copied
    // after the module is loaded.
    ASSERT_EQ(vq_eng_load_engine(), 1);  // the class lock lives with the engine
    g_hsm = new SoftHsm();
    g_spy = *g_hsm->f;
    g_spy.C_GetSessionInfo = spy_get_session_info;
    g_spy.C_GenerateRandom = spy_generate_random;
    g_spy.C_GetAttributeValue = spy_get_attribute_value;
  }
  static void TearDownTestSuite() {
    delete g_hsm;
    g_hsm = nullptr;
    vq_eng_unload_engine();
  }
  // Every test gets a fresh session in h, logged in as user, with the counters reset.
  void SetUp() override {
    ASSERT_TRUE(g_hsm->error.empty()) << g_hsm->error;
    ERR_clear_error();
    g_calls = 0;
    g_drop_serial_flag = false;
    h = g_hsm->open();
    ASSERT_EQ(g_hsm->f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 4), CKR_OK);
  }
  void TearDown() override {
    g_hsm->f->C_Logout(h);
    // Closing every session on the slot also closes any session a test opened and left.
    g_hsm->f->C_CloseAllSessions(g_hsm->slot);
  }

  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

TEST_F(EngineP11Session, WrapsSerialSessionsOnly) {
  CK_SESSION_HANDLE ro = g_hsm->open(CKF_SERIAL_SESSION);
  for (CK_SESSION_HANDLE s : {h, ro}) {
    vq_eng_p11_session w = vq_eng_p11_session_wrap(g_hsm->f, s, 0, nullptr);
    ASSERT_NE(w, nullptr);
    // A fresh wrapper holds one reference and its own lock, and converting back gives the same
    // wrapper.
    zq_eng_p11_sess sess = zq_eng_p11_sess_from_session(w);
    EXPECT_EQ(sess.instance->refs, 1);
    EXPECT_EQ(sess.instance->own_lock, 1);
    EXPECT_EQ(zq_eng_p11_session_from_sess(sess), w);
    vq_eng_p11_session_free(w);
  }

  g_drop_serial_flag = true;
  // With the serial flag gone, the wrap is refused without queuing an error.
  EXPECT_EQ(vq_eng_p11_session_wrap(&g_spy, h, 1, nullptr), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(g_hsm->isOpen(h));  // a refused session stays the caller's

  // A handle the module rejects makes the wrap fail with an invalid-handle reason.
  EXPECT_EQ(vq_eng_p11_session_wrap(g_hsm->f, 0x7fff1234, 0, nullptr), nullptr);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_SESSION_HANDLE_INVALID));

  // Freeing a null wrapper is allowed.
  vq_eng_p11_session_free(nullptr);
}

TEST_F(EngineP11Session, ReferencesKeepTheWrapperAndOnlyTheCloseFlagClosesTheSession) {
  // The test checks at 731 that the session stays open only for close flag 0; flags 1 and 2 both
  // close it at final release.
  for (int close_flag : {0, 1, 2}) {
    SCOPED_TRACE(close_flag);
    CK_SESSION_HANDLE s = g_hsm->open();
    vq_eng_p11_session w = vq_eng_p11_session_wrap(g_hsm->f, s, close_flag, nullptr);
    ASSERT_NE(w, nullptr);

    // An engine object takes its own reference; the caller then frees its wrapper.
    zq_eng_p11_sess held = zq_eng_p11_sess_from_session(w);
    ASSERT_EQ(held.vtable->up_ref(&held), 1);
    vq_eng_p11_session_free(w);
    // The reference taken by up_ref keeps the wrapper alive after the caller's free, which brings
    // the count back to 1.
    EXPECT_EQ(held.instance->refs, 1);

    CK_BYTE random[16] = {};
    // The token call runs under the session lock, as engine sequences do.
    ASSERT_EQ(held.vtable->lock(&held), 1);
    EXPECT_EQ(held.vtable->generate_random(&held, random, sizeof random), 1);
    ASSERT_EQ(held.vtable->unlock(&held), 1);
    CK_SESSION_INFO info;
    ASSERT_EQ(held.vtable->get_session_info(&held, &info), 1);
    EXPECT_EQ(info.slotID, g_hsm->slot);

    held.vtable->free(&held);
    // The final free also clears the instance pointer in the handle.
    EXPECT_EQ(held.instance, nullptr);
    EXPECT_EQ(g_hsm->isOpen(s), close_flag == 0);
  }
}

TEST_F(EngineP11Session, FailingCallsQueueTheReasonOfTheirReturnValue) {
  zq_eng_p11_sess sess = zq_eng_p11_sess_new(g_hsm->f, h, 0, nullptr);
  ASSERT_NE(sess.instance, nullptr);

  // A data object made from a template, read back through the wrapper.
  zq_eng_p11_template t = zq_eng_p11_template_new();
  const char label[] = "engine data";
  ASSERT_EQ(t.vtable->add_ulong_attr(&t, CKA_CLASS, CKO_DATA), 1);
  ASSERT_EQ(t.vtable->add_buffer_attr(&t, CKA_LABEL, label, sizeof label - 1), 1);
  ASSERT_EQ(t.vtable->add_buffer_attr(&t, CKA_VALUE, "0123456789", 10), 1);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  // attrs and count give the attribute array and its length to C_CreateObject.
  ASSERT_EQ(sess.vtable->create_object(&sess, t.vtable->attrs(&t), t.vtable->count(&t), &object), 1);

  char small[4];
  // The label is 11 bytes, so a 4-byte buffer makes the token report a buffer too small, which
  // queues its own reason.
  CK_ATTRIBUTE read = {CKA_LABEL, small, sizeof small};
  EXPECT_EQ(sess.vtable->get_attribute_value(&sess, object, &read, 1), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_BUFFER_TOO_SMALL));
  char full[32] = {};
  read = {CKA_LABEL, full, sizeof full};
  ERR_clear_error();
  ASSERT_EQ(sess.vtable->get_attribute_value(&sess, object, &read, 1), 1);
  // The token sets ulValueLen to the label's real length, 11.
  EXPECT_EQ(std::string(full, read.ulValueLen), label);

  CK_OBJECT_HANDLE found[4];
  CK_ULONG nfound = 0;
  ASSERT_EQ(sess.vtable->find_objects_init(&sess, t.vtable->attrs(&t), t.vtable->count(&t)), 1);
  ASSERT_EQ(sess.vtable->find_objects(&sess, found, 4, &nfound), 1);
  ASSERT_EQ(sess.vtable->find_objects_final(&sess), 1);
  // The token lives in this suite's private directory, so the template matches only the object
  // just made.
  ASSERT_EQ(nfound, 1u);
  EXPECT_EQ(found[0], object);

  ASSERT_EQ(sess.vtable->destroy_object(&sess, object), 1);
  // A second destroy of the same handle fails with an invalid object handle.
  EXPECT_EQ(sess.vtable->destroy_object(&sess, object), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_OBJECT_HANDLE_INVALID));
  // Finishing a search that was never started fails with operation not initialised.
  EXPECT_EQ(sess.vtable->find_objects_final(&sess), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_OPERATION_NOT_INITIALIZED));

  // Closed behind the wrapper's back: later calls fail, the wrapper stays valid.
  CK_SESSION_HANDLE s = g_hsm->open();
  zq_eng_p11_sess gone = zq_eng_p11_sess_new(g_hsm->f, s, 1, nullptr);
  ASSERT_NE(gone.instance, nullptr);
  ASSERT_EQ(g_hsm->f->C_CloseSession(s), CKR_OK);
  CK_SESSION_INFO info;
  // The session was closed under the wrapper, so the call fails with an invalid session handle,
  // yet the free at 780 still runs.
  EXPECT_EQ(gone.vtable->get_session_info(&gone, &info), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_PKCS11_SESSION_HANDLE_INVALID));
  gone.vtable->free(&gone);

  t.vtable->free(&t);
  sess.vtable->free(&sess);
}

// A caller-supplied lock that counts calls and returns configured results.
struct LockRecord {
  int lock_result = 1;
  int unlock_result = 1;
  int locks = 0;
  int unlocks = 0;
};
int record_lock(void* c) {
  auto* r = static_cast<LockRecord*>(c);
  ++r->locks;
  return r->lock_result;
}
int record_unlock(void* c) {
  auto* r = static_cast<LockRecord*>(c);
  ++r->unlocks;
  return r->unlock_result;
}

TEST_F(EngineP11Session, CallerLockRecordIsUsedAndItsFailureStopsTheSequence) {
  LockRecord record;
  // The fields are the context passed to both callbacks, then lock, then unlock; with a caller
  // lock, own_lock is 0.
  const vq_eng_p11_lock lock = {&record, record_lock, record_unlock};
  vq_eng_p11_session w = vq_eng_p11_session_wrap(&g_spy, h, 0, &lock);
  ASSERT_NE(w, nullptr);
  zq_eng_p11_sess sess = zq_eng_p11_sess_from_session(w);
  EXPECT_EQ(sess.instance->own_lock, 0);

  // How every locked engine sequence runs: nothing reaches the token without the lock.
  auto locked_random = [&sess] {
    if (!sess.vtable->lock(&sess)) return 0;
    CK_BYTE out[8];
    const int ok = sess.vtable->generate_random(&sess, out, sizeof out);
    return (sess.vtable->unlock(&sess) && ok) ? 1 : 0;
  };
  g_calls = 0;
  EXPECT_EQ(locked_random(), 1);
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(record.locks, 1);
  EXPECT_EQ(record.unlocks, 1);

  record.lock_result = 0;
  g_calls = 0;
  // A failing lock stops the sequence before the token is called and before any unlock.
  // MUTEX_LOCK_FAILED is queued, and unlocks stays at 1.
  EXPECT_EQ(locked_random(), 0);
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_MUTEX_LOCK_FAILED));
  EXPECT_EQ(record.unlocks, 1);

  record.lock_result = 1;
  record.unlock_result = 0;
  ERR_clear_error();
  // A failing unlock makes the sequence fail even though the random call succeeded.
  EXPECT_EQ(locked_random(), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_MUTEX_UNLOCK_FAILED));

  // The record is not called at release.
  const int locks = record.locks, unlocks = record.unlocks;
  vq_eng_p11_session_free(w);
  EXPECT_EQ(record.locks, locks);
  EXPECT_EQ(record.unlocks, unlocks);
}

TEST_F(EngineP11Session, ReferencesAndLockHoldAcrossThreads) {
  vq_eng_p11_session w = vq_eng_p11_session_wrap(g_hsm->f, h, 0, nullptr);
  ASSERT_NE(w, nullptr);
  int in_section = 0;  // guarded by the session lock
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([w, &in_section, &overlap] {
      for (int i = 0; i < 200; ++i) {
        zq_eng_p11_sess mine = zq_eng_p11_sess_from_session(w);
        mine.vtable->up_ref(&mine);
        if (i % 10 == 0) {
          ASSERT_EQ(mine.vtable->lock(&mine), 1);
          if (++in_section != 1) overlap = true;
          CK_BYTE out[4];
          EXPECT_EQ(mine.vtable->generate_random(&mine, out, sizeof out), 1);
          --in_section;
          ASSERT_EQ(mine.vtable->unlock(&mine), 1);
        }
        mine.vtable->free(&mine);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  // All up_ref and free pairs balanced, so only the caller's reference remains.
  EXPECT_EQ(zq_eng_p11_sess_from_session(w).instance->refs, 1);
  vq_eng_p11_session_free(w);
  // The wrap used close flag 0, so h survives the last free.
  EXPECT_TRUE(g_hsm->isOpen(h));
}

TEST(EngineP11Template, ValuesAreCopiedEightByteAlignedAndSurviveGrowth) {
  // Outside the suite, this test makes and at 931 destroys its own class lock.
  ASSERT_EQ(zq_eng_class_create(), 1);
  zq_eng_p11_template t = zq_eng_p11_template_new();
  ASSERT_NE(t.instance, nullptr);
  EXPECT_EQ(t.vtable->count(&t), 0u);

  const unsigned char three[3] = {1, 2, 3};
  unsigned char twenty[20];
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<unsigned char>(0xA0 + i);
  ASSERT_EQ(t.vtable->add_ulong_attr(&t, CKA_CLASS, CKO_PRIVATE_KEY), 1);
  ASSERT_EQ(t.vtable->add_buffer_attr(&t, CKA_ID, three, sizeof three), 1);
  ASSERT_EQ(t.vtable->add_buffer_attr(&t, CKA_LABEL, twenty, sizeof twenty), 1);
  // Values sit at 8-byte aligned offsets in one store. With an 8-byte CK_ULONG: 8 bytes at 0, 3 at
  // 8, and 20 at 16 ending at 36, padded to 40.
  EXPECT_EQ(t.instance->used, 40u);

  // Many more attributes force the store to move; the first three stay intact.
  for (CK_ULONG i = 0; i < 200; ++i) ASSERT_EQ(t.vtable->add_ulong_attr(&t, CKA_VENDOR_DEFINED + i, i), 1);
  ASSERT_EQ(t.vtable->count(&t), 203u);
  EXPECT_EQ(t.instance->used, 40u + 200 * 8);

  auto check = [&](zq_eng_p11_template& x) {
    CK_ATTRIBUTE* a = x.vtable->attrs(&x);
    EXPECT_EQ(a[0].type, CKA_CLASS);
    EXPECT_EQ(a[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(*static_cast<CK_ULONG*>(a[0].pValue), CKO_PRIVATE_KEY);
    EXPECT_EQ(a[1].ulValueLen, 3u);
    EXPECT_EQ(std::memcmp(a[1].pValue, three, 3), 0);
    EXPECT_EQ(a[2].ulValueLen, 20u);
    EXPECT_EQ(std::memcmp(a[2].pValue, twenty, 20), 0);
    for (size_t i = 0; i < x.vtable->count(&x); ++i) {
      auto* p = static_cast<unsigned char*>(a[i].pValue);
      // Every value pointer lies inside the used part of the current store at a multiple of 8, so
      // the pointers were moved along with the store.
      EXPECT_GE(p, x.instance->store);
      EXPECT_LE(p + a[i].ulValueLen, x.instance->store + x.instance->used);
      EXPECT_EQ((p - x.instance->store) % 8, 0);
      if (i >= 3) {
        EXPECT_EQ(*reinterpret_cast<CK_ULONG*>(p), i - 3);
      }
    }
  };
  check(t);

  // The clone copies the values into a store of its own and points its attributes there.
  zq_eng_p11_template c = zq_eng_p11_template_new_clone(&t);
  ASSERT_NE(c.instance, nullptr);
  EXPECT_NE(c.instance->store, t.instance->store);
  t.vtable->free(&t);  // the clone owns its own copies
  check(c);
  // A zero-length value is accepted.
  ASSERT_EQ(c.vtable->add_buffer_attr(&c, CKA_VALUE, "", 0), 1);
  EXPECT_EQ(c.vtable->count(&c), 204u);
  c.vtable->free(&c);

  zq_eng_p11_template empty = zq_eng_p11_template_new();
  zq_eng_p11_template empty_clone = zq_eng_p11_template_new_clone(&empty);
  ASSERT_NE(empty_clone.instance, nullptr);
  EXPECT_EQ(empty_clone.vtable->count(&empty_clone), 0u);
  // An empty template, or a clone of one, has a null attribute array.
  EXPECT_EQ(empty_clone.vtable->attrs(&empty_clone), nullptr);
  empty.vtable->free(&empty);
  empty_clone.vtable->free(&empty_clone);
  zq_eng_p11_template none = zq_eng_p11_template_new_null();
  none.vtable->free(&none);
  zq_eng_class_destroy();
}

}  // namespace
