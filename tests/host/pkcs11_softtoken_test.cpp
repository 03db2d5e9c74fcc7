// The PKCS#11 wrapper against the software token module, linked into this program
// as the token module is linked into vqbridge. Tokens are created, inserted and
// removed by vqtokenctl in a child process, through the module's state directory.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "data_objects.h"
#include "factory_pins.h"
#include "oracle.h"
#include "pkcs11/Pkcs11.h"
#include "pkcs11/Pkcs11Sigma.h"
#include "vqpkcs11/softtoken_test.h"

using namespace velkor::pkcs11;

namespace {

// Runs between the count query and the fill of C_GetSlotList when set.
std::function<void()> gBetweenSlotListCalls;
// Copy of the module's real function list, filled once by C_GetFunctionList below. The shim
// forwards its calls through it.
CK_FUNCTION_LIST gModuleList;

// Forwards every call. Only a successful count query (null list) runs the hook, and the hook is
// moved out and cleared first. It therefore fires at most once, even though the wrapper's retry
// makes a second count query.
extern "C" CK_RV slotListShim(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  const CK_RV rv = gModuleList.C_GetSlotList(present, list, count);
  if (!list && rv == CKR_OK && gBetweenSlotListCalls) {
    auto hook = std::move(gBetweenSlotListCalls);
    gBetweenSlotListCalls = nullptr;
    hook();
  }
  return rv;
}

}  // namespace

// The module's own list with C_GetSlotList passed through the shim above. The wrapper
// finds this definition first in the program's symbol scope.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  // Built once, on the first call. RTLD_NEXT finds the next C_GetFunctionList after this one,
  // which is the module's; if it is missing or fails, the program aborts. The returned copy
  // differs from the module's list only in C_GetSlotList.
  static CK_FUNCTION_LIST shimmed = [] {
    auto next = reinterpret_cast<CK_C_GetFunctionList>(dlsym(RTLD_NEXT, "C_GetFunctionList"));
    CK_FUNCTION_LIST* module = nullptr;
    if (!next || next(&module) != CKR_OK) abort();
    gModuleList = *module;
    CK_FUNCTION_LIST copy = *module;
    copy.C_GetSlotList = slotListShim;
    return copy;
  }();
  *out = &shimmed;
  return CKR_OK;
}

namespace {

class Pkcs11SoftToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own state directory. The vqtokenctl reset and vqpkcs11_test_reset then
    // give every test the same starting tokens; the tests rely on serial 0000000001 being in slot
    // 1.
    setenv("VQPKCS11_STATE_DIR", m_dir.path().c_str(), 1);
    ctl({"reset"});
    vqpkcs11_test_reset();
  }
  void TearDown() override {
    // Clears any hook a test set but never triggered, and switches tracing off, so neither carries
    // into the next test.
    gBetweenSlotListCalls = nullptr;
    vqpkcs11_test_trace(0);
  }

  void ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VQTOKENCTL_PATH, "--dir", m_dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = vqtest::runProcess(argv);
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // Names of the traced calls, in order.
  static std::vector<std::string> trace() {
    // The first call, with no buffer, returns the trace length, which sizes the string; the second
    // copies the trace with room for the terminator. Each record is a name followed by a return
    // value, and only the names are kept.
    std::string text(vqpkcs11_test_trace_read(nullptr, 0), '\0');
    vqpkcs11_test_trace_read(text.data(), text.size() + 1);
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string name, rv;
    while (lines >> name >> rv) names.push_back(name);
    return names;
  }

  // Lists every slot, with or without a token, and returns null for an id that is not listed.
  static std::shared_ptr<Slot> slot(Pkcs11& p11, CK_SLOT_ID id) {
    for (auto& s : p11.getSlotList(false))
      if (s->slotId() == id) return s;
    return nullptr;
  }

  vqtest::TempDir m_dir;
};

TEST_F(Pkcs11SoftToken, ReadsTokenIdentityTrimmed) {
  // The serial keeps its leading and inner spaces, and the token goes into slot 4 explicitly.
  ctl({"create", "  77 7", "--slot", "4"});
  Pkcs11 p11;
  auto first = slot(p11, 1);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, first->token());
  EXPECT_EQ("0000000001", first->token()->serialNumber());
  EXPECT_EQ("Velkor Sigma", first->token()->model());
  EXPECT_EQ((std::array<std::uint8_t, 4>{60, 0, 30, 1}), first->token()->version());
  EXPECT_FALSE(first->token()->manufacturerId().empty());
  // The trailing padding of the fixed-width manufacturer field must be trimmed.
  EXPECT_NE(' ', first->token()->manufacturerId().back());

  auto second = slot(p11, 4);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ("  77 7", second->token()->serialNumber());
  EXPECT_EQ(nullptr, slot(p11, 9));  // empty at start: not known yet
}

TEST_F(Pkcs11SoftToken, SlotListGrowingBetweenTheTwoCallsIsQueriedAgain) {
  // The hook creates a token in slot 9 between the wrapper's count query and its fill. The first
  // buffer then cannot hold the grown list, and the wrapper has to query again.
  gBetweenSlotListCalls = [this] { ctl({"create", "0000000099", "--slot", "9"}); };
  vqpkcs11_test_trace(1);
  Pkcs11 p11;
  std::vector<std::string> calls;
  for (const auto& name : trace())
    if (name == "C_GetSlotList") calls.push_back(name);
  EXPECT_EQ(4u, calls.size());  // count, fill (too small), count, fill
  std::set<CK_SLOT_ID> ids;
  // The retried list must contain both the token from reset and the one the hook created.
  for (auto& s : p11.getSlotList(true)) ids.insert(s->slotId());
  EXPECT_EQ((std::set<CK_SLOT_ID>{1, 9}), ids);
  EXPECT_EQ("0000000099", slot(p11, 9)->token()->serialNumber());
}

TEST_F(Pkcs11SoftToken, FindsSeventyObjectsInBatches) {
  Pkcs11 p11;
  Session session = slot(p11, 1)->token()->openSession(CKF_RW_SESSION);
  ASSERT_NO_FATAL_FAILURE(vqtest::createDataObjects(p11.functionList(), session.handle(), 70));
  Template search;
  search.emplaceAttributes(Attr<AttributeType::Class>(ObjectClass::Data));
  // Tracing starts only now, so the calls that created the objects stay out of the trace.
  vqpkcs11_test_trace(1);
  auto found = session.findObjects(search);
  const auto calls = trace();
  ASSERT_EQ(70u, found.size());
  // For 70 objects the wrapper must make four C_FindObjects calls between one init and one final,
  // which pins the batching it uses.
  EXPECT_EQ((std::vector<std::string>{"C_FindObjectsInit", "C_FindObjects", "C_FindObjects", "C_FindObjects",
                                      "C_FindObjects", "C_FindObjectsFinal"}),
            calls);
  EXPECT_EQ(70u, vqtest::labelsOf(found).size());
}

TEST_F(Pkcs11SoftToken, RemovedTokenIsNotPresent) {
  Pkcs11 p11;
  auto token = slot(p11, 1)->token();
  ASSERT_EQ("0000000001", token->serialNumber());
  ctl({"remove", "1"});

  // The module reports the removal before the wrapper has seen the event.
  EXPECT_THROW(token->openSession(0), TokenNotPresentException);
  EXPECT_THROW(token->serialNumber(), TokenNotPresentException);

  // The event names slot 1, which is now empty. With no token left, the list of slots with a token
  // is empty.
  auto changed = p11.waitForSlotEvent();
  EXPECT_EQ(1u, changed->slotId());
  EXPECT_EQ(nullptr, changed->token());
  EXPECT_TRUE(p11.getSlotList(true).empty());

  // Reinserting the same serial into slot 4 reports slot 4 with its token. The full slot list then
  // holds two slots, 1 and 4.
  ctl({"insert", "0000000001", "4"});
  auto inserted = p11.waitForSlotEvent();
  EXPECT_EQ(4u, inserted->slotId());
  ASSERT_NE(nullptr, inserted->token());
  EXPECT_EQ("0000000001", inserted->token()->serialNumber());
  EXPECT_EQ(2u, p11.getSlotList(false).size());
}

TEST_F(Pkcs11SoftToken, FinalizeReleasesBlockedWait) {
  Pkcs11 p11;
  // The waiter runs on its own thread and returns true only if the wait ended with
  // CryptokiNotInitializedException.
  auto waiter = std::async(std::launch::async, [&] {
    try {
      p11.waitForSlotEvent();
      return false;
    } catch (const CryptokiNotInitializedException&) {
      return true;
    }
  });
  // Still pending after 100 ms shows that the wait really blocks until finalize is called.
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(100)));
  p11.finalize();
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(waiter.get());
}

TEST_F(Pkcs11SoftToken, ExtensionFunctions) {
  Pkcs11 p11;
  Pkcs11Sigma sigma(p11.library());
  CK_TOKEN_INFO_EXTENDED info{};
  // ulSize tells the extension how large the caller's structure is.
  info.ulSize = sizeof info;
  sigma.getTokenInfoExtended(1, &info);
  EXPECT_EQ(10u, info.ulMaxUserRetry);
  EXPECT_EQ(10u, info.ulUserRetryLeft);
  EXPECT_GT(info.ulTotalMemory, info.ulFreeMemory);
  // After reset, slot 4 has no token.
  EXPECT_THROW(sigma.getTokenInfoExtended(4, &info), TokenNotPresentException);

  // A first query with no buffer fills in the word count. Only if there are words is a buffer of
  // that size queried and then applied back unchanged.
  CK_VQ_SLOT_MANAGE_LIST list{nullptr, 0};
  sigma.slotManage(1, VQ_SLOT_MANAGE_QUERY, &list);
  if (list.ulCount > 0) {
    std::vector<CK_ULONG> words(list.ulCount, 0);
    list.pWords = words.data();
    sigma.slotManage(1, VQ_SLOT_MANAGE_QUERY, &list);
    sigma.slotManage(1, VQ_SLOT_MANAGE_APPLY, words.data());
  }
}

TEST_F(Pkcs11SoftToken, LoginChecksThePin) {
  Pkcs11 p11;
  Session session = slot(p11, 1)->token()->openSession(CKF_RW_SESSION);
  EXPECT_THROW(session.login("wrong", UserType::User), PinIncorrectException);
  // With CKR_PIN_LOCKED injected for C_Login, even the correct factory PIN must give
  // PinLockedException.
  vqpkcs11_test_inject("C_Login", CKR_PIN_LOCKED);
  EXPECT_THROW(session.login(vqtest::kFactoryUserPin, UserType::User), PinLockedException);
}

}  // namespace
