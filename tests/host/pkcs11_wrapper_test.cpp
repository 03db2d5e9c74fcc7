// The PKCS#11 wrapper against a scripted module linked into this test program:
// the wrapper finds C_GetFunctionList in the program's own symbol scope, exactly
// as it finds the token module in vqbridge.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkcs11/Pkcs11.h"
#include "pkcs11/Pkcs11Sigma.h"

using namespace velkor::pkcs11;

namespace {

// An object's attributes, keyed by attribute type. Handles are the object's index plus one, so
// handle 0 never names an object and the first object is handle 1.
struct FakeObject {
  std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> attributes;
};

// The present flag decides both the CKF_TOKEN_PRESENT bit in slot info and whether token and
// session calls answer CKR_TOKEN_NOT_PRESENT. The three texts are padded with blanks into the
// fixed-size token info fields.
struct FakeSlot {
  bool present = true;
  std::string serial = "1234";
  std::string model = "Model";
  std::string manufacturer = "Maker";
};

// Everything the scripted module knows and counts; reset by each test.
struct FakeModule {
  // Guards every field of the module. fakeGetSlotList's hook must run outside it, because the hook
  // takes it itself.
  std::mutex mutex;
  // Wakes fakeWaitForSlotEvent when an event is queued or the module is finalised.
  std::condition_variable eventReady;
  bool initialized = false;
  CK_FLAGS initFlags = 0;
  // Counted before the initialised check, so a finalize that fails with
  // CKR_CRYPTOKI_NOT_INITIALIZED is still counted.
  int finalizeCalls = 0;
  std::map<CK_SLOT_ID, FakeSlot> slots;
  // Called after each count query of C_GetSlotList (lets a test add a slot in between).
  std::function<void()> afterCountQuery;
  // Slot ids handed out front first by fakeWaitForSlotEvent, one per call.
  std::deque<CK_SLOT_ID> events;
  std::vector<FakeObject> objects;
  // One entry per C_FindObjects call, holding the number of handles that call returned, not the
  // maximum asked for.
  std::vector<CK_ULONG> findBatches;
  int findFinalCalls = 0;
  int openSessionCalls = 0;
  int getTokenInfoCalls = 0;
  CK_FLAGS sessionFlags = 0;
  // Starts as a text no test logs in with, so an empty PIN can be told apart from no login at all.
  std::string lastPin = "unset";
  CK_RV initializeResult = CKR_OK;
  CK_RV slotListResult = CKR_OK;
  // The attribute types of each C_GetAttributeValue call in the order the caller passed them,
  // recorded on failing calls too.
  std::vector<std::vector<CK_ATTRIBUTE_TYPE>> attributeCalls;
  // Number of objects the current search has handed out. Only fakeFindObjectsInit resets it.
  size_t cursor = 0;

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    initialized = false;
    initFlags = 0;
    finalizeCalls = 0;
    slots.clear();
    afterCountQuery = nullptr;
    events.clear();
    objects.clear();
    findBatches.clear();
    findFinalCalls = openSessionCalls = getTokenInfoCalls = 0;
    sessionFlags = 0;
    lastPin = "unset";
    initializeResult = slotListResult = CKR_OK;
    attributeCalls.clear();
    cursor = 0;
  }
};

// A global, because the C entry points get no context pointer to reach per-test state through.
FakeModule gModule;

// Fills the whole field with blanks, then copies at most size bytes, with no terminator. For
// example, "1234" in a 16-byte serial leaves 12 trailing blanks, and a longer text is cut at the
// field size.
void padded(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

extern "C" {

// Rejects a second initialize before looking at the injected result. It reads the flags through
// args, so the caller must pass real CK_C_INITIALIZE_ARGS.
CK_RV fakeInitialize(void* args) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  if (gModule.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (gModule.initializeResult != CKR_OK) return gModule.initializeResult;
  gModule.initialized = true;
  gModule.initFlags = static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags;
  return CKR_OK;
}

// The notify lets a blocked fakeWaitForSlotEvent see initialized go false and return.
CK_RV fakeFinalize(void*) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  ++gModule.finalizeCalls;
  if (!gModule.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  gModule.initialized = false;
  gModule.eventReady.notify_all();
  return CKR_OK;
}

// Follows the two-call protocol: with a null list it reports the count, and with a list it fills
// it or answers CKR_BUFFER_TOO_SMALL with the needed count. The hook is copied under the lock but
// run after the lock is released, because std::mutex is not recursive and the hook locks it
// itself.
CK_RV fakeGetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> lock(gModule.mutex);
    if (gModule.slotListResult != CKR_OK) return gModule.slotListResult;
    std::vector<CK_SLOT_ID> ids;
    for (auto& [id, slot] : gModule.slots)
      if (!present || slot.present) ids.push_back(id);
    if (!list) {
      *count = ids.size();
      after = gModule.afterCountQuery;
    } else {
      // The needed count is written back, so a caller can retry with a bigger buffer.
      if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
      }
      std::copy(ids.begin(), ids.end(), list);
      *count = ids.size();
    }
  }
  if (after) after();
  return CKR_OK;
}

CK_RV fakeGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  auto it = gModule.slots.find(id);
  if (it == gModule.slots.end()) return CKR_SLOT_ID_INVALID;
  *info = CK_SLOT_INFO{};
  info->flags = it->second.present ? CKF_TOKEN_PRESENT : 0;
  return CKR_OK;
}

// Counted before any check, so failing calls also show in getTokenInfoCalls.
CK_RV fakeGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  ++gModule.getTokenInfoCalls;
  auto it = gModule.slots.find(id);
  if (it == gModule.slots.end()) return CKR_SLOT_ID_INVALID;
  if (!it->second.present) return CKR_TOKEN_NOT_PRESENT;
  *info = CK_TOKEN_INFO{};
  padded(info->serialNumber, sizeof info->serialNumber, it->second.serial);
  padded(info->model, sizeof info->model, it->second.model);
  padded(info->manufacturerID, sizeof info->manufacturerID, it->second.manufacturer);
  // Together with the firmware version, these give the token version {2, 0, 20, 1} that the
  // trimming test expects.
  info->hardwareVersion = {2, 0};
  info->firmwareVersion = {20, 1};
  return CKR_OK;
}

// The call and its flags are recorded before the slot checks, so an open on a removed token still
// counts. Every session gets handle 77.
CK_RV fakeOpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  ++gModule.openSessionCalls;
  gModule.sessionFlags = flags;
  auto it = gModule.slots.find(id);
  if (it == gModule.slots.end()) return CKR_SLOT_ID_INVALID;
  if (!it->second.present) return CKR_TOKEN_NOT_PRESENT;
  *session = 77;
  return CKR_OK;
}

CK_RV fakeCloseSession(CK_SESSION_HANDLE) { return CKR_OK; }

// Takes exactly length bytes, so an empty PIN and embedded NULs both survive. The PIN "bad" is
// refused with CKR_PIN_INCORRECT.
CK_RV fakeLogin(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR* pin, CK_ULONG length) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  gModule.lastPin.assign(reinterpret_cast<char*>(pin), length);
  return gModule.lastPin == "bad" ? CKR_PIN_INCORRECT : CKR_OK;
}

// Handles each entry independently. A missing type gets CK_UNAVAILABLE_INFORMATION and sets
// CKR_ATTRIBUTE_TYPE_INVALID. A null pValue only receives the size. A short buffer sets
// CKR_BUFFER_TOO_SMALL and keeps its length. Otherwise the value is copied. An error set by an
// earlier entry is not cleared by later successful ones.
CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs,
                            CK_ULONG count) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  if (object == 0 || object > gModule.objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  auto& values = gModule.objects[object - 1].attributes;
  std::vector<CK_ATTRIBUTE_TYPE> types;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    types.push_back(attrs[i].type);
    auto it = values.find(attrs[i].type);
    if (it == values.end()) {
      attrs[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!attrs[i].pValue) {
      attrs[i].ulValueLen = it->second.size();
    } else if (attrs[i].ulValueLen < it->second.size()) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(attrs[i].pValue, it->second.data(), it->second.size());
      attrs[i].ulValueLen = it->second.size();
    }
  }
  gModule.attributeCalls.push_back(types);
  return rv;
}

// Ignores the template, so every search matches all objects in order.
CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  gModule.cursor = 0;
  return CKR_OK;
}

// Hands out handles cursor+1 onward. For example, with 70 objects and max 32, the calls return 32,
// 32, 6 and then 0. The recorded max is replaced by the number actually returned.
CK_RV fakeFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  gModule.findBatches.push_back(max);
  *count = 0;
  while (*count < max && gModule.cursor < gModule.objects.size()) out[(*count)++] = ++gModule.cursor;
  gModule.findBatches.back() = *count;
  return CKR_OK;
}

CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE) {
  std::lock_guard<std::mutex> lock(gModule.mutex);
  ++gModule.findFinalCalls;
  return CKR_OK;
}

// A finalize wins over queued events: once initialized is false, the wait ends with
// CKR_CRYPTOKI_NOT_INITIALIZED even if ids remain in the queue.
CK_RV fakeWaitForSlotEvent(CK_FLAGS, CK_SLOT_ID* slot, void*) {
  std::unique_lock<std::mutex> lock(gModule.mutex);
  gModule.eventReady.wait(lock, [] { return !gModule.initialized || !gModule.events.empty(); });
  if (!gModule.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  *slot = gModule.events.front();
  gModule.events.pop_front();
  return CKR_OK;
}

// Built once on the first call, so every call returns the same pointer. Entry points not set here
// stay null.
CK_FUNCTION_LIST* fakeFunctionList() {
  static CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l{};
    l.version = {2, 40};
    l.C_Initialize = fakeInitialize;
    l.C_Finalize = fakeFinalize;
    l.C_GetSlotList = fakeGetSlotList;
    l.C_GetSlotInfo = fakeGetSlotInfo;
    l.C_GetTokenInfo = fakeGetTokenInfo;
    l.C_OpenSession = fakeOpenSession;
    l.C_CloseSession = fakeCloseSession;
    l.C_Login = fakeLogin;
    l.C_GetAttributeValue = fakeGetAttributeValue;
    l.C_FindObjectsInit = fakeFindObjectsInit;
    l.C_FindObjects = fakeFindObjects;
    l.C_FindObjectsFinal = fakeFindObjectsFinal;
    l.C_WaitForSlotEvent = fakeWaitForSlotEvent;
    return l;
  }();
  return &list;
}

}  // extern "C"

}  // namespace

// Exported with default visibility so that a lookup in the program's own symbol scope finds it.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  *list = fakeFunctionList();
  return CKR_OK;
}

namespace {

// Not touched by FakeModule::reset, so its records persist across tests.
struct FakeExtensions {
  std::vector<std::pair<CK_SLOT_ID, CK_ULONG>> manageCalls;  // slot, mode
  std::vector<CK_ULONG> applied;                              // words seen by mode 131
  std::vector<CK_ULONG> words{11, 22, 33};
} gExtensions;

// The size check comes before the slot check, so a wrong ulSize is reported even for a valid slot.
// Only slot 1 exists here.
extern "C" CK_RV fakeTokenInfoExtended(CK_SLOT_ID slot, CK_TOKEN_INFO_EXTENDED* info) {
  if (info->ulSize != sizeof(CK_TOKEN_INFO_EXTENDED)) return CKR_ARGUMENTS_BAD;
  if (slot != 1) return CKR_SLOT_ID_INVALID;
  info->ulTokenType = 0x100000002ULL;  // high bits are not the host's concern
  info->ulMaxUserRetry = 10;
  info->ulUserRetryLeft = 9;
  info->ulTotalMemory = 128;
  info->ulFreeMemory = 100;
  return CKR_OK;
}

// A query with null pWords reports the word count. A query with a buffer fills it or refuses a
// short one. An apply reads as many words from data as the module holds, so the caller's array
// must be at least that long. Every call is recorded, including those with unknown modes.
extern "C" CK_RV fakeSlotManage(CK_SLOT_ID slot, CK_ULONG mode, CK_VOID_PTR data) {
  gExtensions.manageCalls.emplace_back(slot, mode);
  if (mode == VQ_SLOT_MANAGE_QUERY) {
    auto* list = static_cast<CK_VQ_SLOT_MANAGE_LIST*>(data);
    if (!list->pWords) {
      list->ulCount = gExtensions.words.size();
    } else {
      if (list->ulCount < gExtensions.words.size()) return CKR_BUFFER_TOO_SMALL;
      std::copy(gExtensions.words.begin(), gExtensions.words.end(), list->pWords);
    }
    return CKR_OK;
  }
  if (mode == VQ_SLOT_MANAGE_APPLY) {
    auto* words = static_cast<CK_ULONG*>(data);
    gExtensions.applied.assign(words, words + gExtensions.words.size());
    return CKR_OK;
  }
  return CKR_ARGUMENTS_BAD;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_EX_GetFunctionListExtended(
    CK_FUNCTION_LIST_EXTENDED_PTR_PTR list) {
  static CK_FUNCTION_LIST_EXTENDED extended = [] {
    CK_FUNCTION_LIST_EXTENDED l{};
    l.C_EX_GetTokenInfoExtended = fakeTokenInfoExtended;
    l.C_EX_SlotManage = fakeSlotManage;
    return l;
  }();
  *list = &extended;
  return CKR_OK;
}

namespace {

// Resets gModule before each test. addSlot replaces an existing slot, and event creates the slot
// if it is missing, setting presence before queuing the id and waking waiters.
class Pkcs11Wrapper : public ::testing::Test {
 protected:
  void SetUp() override { gModule.reset(); }
  void addSlot(CK_SLOT_ID id, FakeSlot slot = {}) {
    std::lock_guard<std::mutex> lock(gModule.mutex);
    gModule.slots[id] = slot;
  }
  void event(CK_SLOT_ID id, bool present) {
    std::lock_guard<std::mutex> lock(gModule.mutex);
    gModule.slots[id].present = present;
    gModule.events.push_back(id);
    gModule.eventReady.notify_all();
  }
};

// The second finalize throws but the fake still counts it, giving 2. A wrapper finalised by hand
// adds nothing on destruction, while one left alone finalises in its destructor, giving 3.
TEST_F(Pkcs11Wrapper, InitialisesForOsLockingAndFinalisesOnce) {
  {
    Pkcs11 p11;
    EXPECT_EQ(CKF_OS_LOCKING_OK, gModule.initFlags);
    EXPECT_EQ(fakeFunctionList(), p11.functionList());
    EXPECT_NE(nullptr, p11.library());
    p11.finalize();
    EXPECT_EQ(1, gModule.finalizeCalls);
    EXPECT_THROW(p11.finalize(), CryptokiNotInitializedException);
  }
  EXPECT_EQ(2, gModule.finalizeCalls);  // the destructor makes no further call
  { Pkcs11 p11; }
  EXPECT_EQ(3, gModule.finalizeCalls);
}

// A failing initialize must not be followed by a finalize. A failure after a successful initialize
// must finalise once, leaving the module uninitialised so the next construction succeeds.
TEST_F(Pkcs11Wrapper, FailedConstructionLeavesModuleFinalised) {
  gModule.initializeResult = CKR_CANT_LOCK;
  EXPECT_THROW(Pkcs11(), CantLockException);
  EXPECT_EQ(0, gModule.finalizeCalls);

  gModule.initializeResult = CKR_OK;
  gModule.slotListResult = CKR_DEVICE_ERROR;
  EXPECT_THROW(Pkcs11(), DeviceErrorException);
  EXPECT_EQ(1, gModule.finalizeCalls);
  EXPECT_FALSE(gModule.initialized);

  gModule.slotListResult = CKR_OK;
  Pkcs11 p11;  // initialises again
  EXPECT_TRUE(gModule.initialized);
}

// The hook adds slot 11 after the first count query and slot 12 after the second, so each fill
// finds more slots than counted. Expecting the hook to have run twice shows the wrapper goes back
// to a fresh count query after each shortfall.
TEST_F(Pkcs11Wrapper, SlotListThatGrowsBetweenCountAndFillIsQueriedAgain) {
  addSlot(1);
  int grown = 0;
  gModule.afterCountQuery = [&] {
    if (grown < 2) {
      ++grown;
      std::lock_guard<std::mutex> lock(gModule.mutex);
      gModule.slots[10 + grown] = FakeSlot{};
    }
  };
  addSlot(5, FakeSlot{false});
  Pkcs11 p11;
  EXPECT_EQ(2, grown);
  auto slots = p11.getSlotList(false);
  std::set<CK_SLOT_ID> ids;
  for (auto& s : slots) ids.insert(s->slotId());
  EXPECT_EQ((std::set<CK_SLOT_ID>{1, 11, 12}), ids);  // the empty slot 5 is not known yet
  // All three known slots hold tokens.
  EXPECT_EQ(3u, p11.getSlotList(true).size());
}

// A slot without a token is unknown until an event names it. It then exists without a token, and
// the next event returns the same slot object with a token attached.
TEST_F(Pkcs11Wrapper, NoTokenGivesEmptyMapUntilFirstEvent) {
  addSlot(3, FakeSlot{false});
  Pkcs11 p11;
  EXPECT_TRUE(p11.getSlotList(false).empty());

  event(3, false);
  auto slot = p11.waitForSlotEvent();
  EXPECT_EQ(3u, slot->slotId());
  EXPECT_EQ(nullptr, slot->token());
  EXPECT_EQ(1u, p11.getSlotList(false).size());
  EXPECT_TRUE(p11.getSlotList(true).empty());

  event(3, true);
  auto same = p11.waitForSlotEvent();
  EXPECT_EQ(slot, same);
  ASSERT_NE(nullptr, same->token());
  EXPECT_EQ(1u, p11.getSlotList(true).size());
}

// After removal, the old token object refuses even values it already read. Reinsertion yields a
// new token object.
TEST_F(Pkcs11Wrapper, RemovalDetachesTokenAndReinsertionMakesANewOne) {
  addSlot(2);
  Pkcs11 p11;
  auto token = p11.getSlotList(true).at(0)->token();
  EXPECT_EQ("1234", token->serialNumber());

  event(2, false);
  auto slot = p11.waitForSlotEvent();
  EXPECT_EQ(nullptr, slot->token());
  EXPECT_THROW(token->serialNumber(), TokenNotPresentException);  // although cached
  EXPECT_THROW(token->openSession(CKF_RW_SESSION), TokenNotPresentException);

  event(2, true);
  auto fresh = p11.waitForSlotEvent()->token();
  ASSERT_NE(nullptr, fresh);
  EXPECT_NE(token, fresh);
  EXPECT_EQ("1234", fresh->serialNumber());
}

// Only the blank padding added by the fake is trimmed. Leading and inner spaces and a trailing tab
// stay, and a 16-character text fills the 16-byte serial and model fields with no padding at all.
// The manufacturer gets " x" appended, so its inner blank must survive.
TEST_F(Pkcs11Wrapper, TokenTextsAreTrimmedOfTrailingBlanksOnly) {
  struct Case {
    std::string raw, expected;
  } cases[] = {
      {"1234", "1234"},
      {"", ""},
      {"  12 34", "  12 34"},
      {"1234567890ABCDEF", "1234567890ABCDEF"},
      {"12\t", "12\t"},
  };
  CK_SLOT_ID id = 1;
  // Fields in order: present, serial, model, manufacturer.
  for (const Case& c : cases) addSlot(id++, FakeSlot{true, c.raw, c.raw, c.raw + " x"});
  Pkcs11 p11;
  for (CK_SLOT_ID i = 1; i < id; ++i) {
    const Case& c = cases[i - 1];
    std::shared_ptr<Token> token;
    for (auto& s : p11.getSlotList(true))
      if (s->slotId() == i) token = s->token();
    ASSERT_NE(nullptr, token);
    EXPECT_EQ(c.expected, token->serialNumber());
    EXPECT_EQ(c.expected, token->model());
    EXPECT_EQ(c.raw + " x", token->manufacturerId());
    EXPECT_EQ((std::array<std::uint8_t, 4>{2, 0, 20, 1}), token->version());
  }
}

// Six reads cost two C_GetTokenInfo calls, one per distinct value.
TEST_F(Pkcs11Wrapper, TokenInformationIsReadOncePerValue) {
  addSlot(1);
  Pkcs11 p11;
  auto token = p11.getSlotList(true).at(0)->token();
  for (int i = 0; i < 3; ++i) {
    token->serialNumber();
    token->model();
  }
  EXPECT_EQ(2, gModule.getTokenInfoCalls);
}

// The wrapper adds CKF_SERIAL_SESSION to the flags it is given. Once an open fails with token not
// present, the token is detached: the next open makes no module call and the call count stays at
// 2.
TEST_F(Pkcs11Wrapper, SessionNotPresentDetachesTokenWithoutFurtherCalls) {
  addSlot(4);
  Pkcs11 p11;
  auto token = p11.getSlotList(true).at(0)->token();
  {
    Session s = token->openSession(CKF_RW_SESSION);
    EXPECT_EQ(CKF_RW_SESSION | CKF_SERIAL_SESSION, gModule.sessionFlags);
    EXPECT_EQ(77u, s.handle());
  }
  gModule.slots[4].present = false;  // pulled out, no event seen yet
  EXPECT_THROW(token->openSession(0), TokenNotPresentException);
  EXPECT_EQ(2, gModule.openSessionCalls);
  EXPECT_THROW(token->openSession(0), TokenNotPresentException);
  EXPECT_EQ(2, gModule.openSessionCalls);
  EXPECT_THROW(token->model(), TokenNotPresentException);
}

// The empty PIN and the five bytes with an embedded NUL must reach the module unchanged.
TEST_F(Pkcs11Wrapper, LoginPassesPinBytesWithoutTerminator) {
  addSlot(1);
  Pkcs11 p11;
  Session s = p11.getSlotList(true).at(0)->token()->openSession(0);
  s.login("", UserType::User);
  EXPECT_EQ("", gModule.lastPin);
  s.login(std::string("12\0" "34", 5), UserType::User);
  EXPECT_EQ(std::string("12\0" "34", 5), gModule.lastPin);
  EXPECT_THROW(s.login("bad", UserType::User), PinIncorrectException);
}

TEST_F(Pkcs11Wrapper, FindObjectsFetchesInBatchesOf32) {
  addSlot(1);
  Pkcs11 p11;
  Session s = p11.getSlotList(true).at(0)->token()->openSession(0);
  Template search;
  search.emplaceAttributes(Attr<AttributeType::Class>(ObjectClass::Certificate));

  EXPECT_TRUE(s.findObjects(search).empty());
  // An empty search still costs one C_FindObjects call returning 0, then a final call.
  EXPECT_EQ(std::vector<CK_ULONG>{0}, gModule.findBatches);
  EXPECT_EQ(1, gModule.findFinalCalls);

  gModule.findBatches.clear();
  gModule.objects.resize(70);
  auto found = s.findObjects(search);
  ASSERT_EQ(70u, found.size());
  for (size_t i = 0; i < found.size(); ++i) ASSERT_EQ(i + 1, found[i].handle());
  // 70 = 32 + 32 + 6, and a batch of 0 ends the search.
  EXPECT_EQ((std::vector<CK_ULONG>{32, 32, 6, 0}), gModule.findBatches);
  EXPECT_EQ(2, gModule.findFinalCalls);
}

// The first call passes the types in the order requested, to learn the sizes. The second passes
// them in ascending type value: CKA_CLASS 0, CKA_LABEL 3, CKA_VALUE 0x11, CKA_ID 0x102.
TEST_F(Pkcs11Wrapper, GetAttributeValueSizesThenFillsInTypeOrder) {
  addSlot(1);
  gModule.objects.resize(1);
  gModule.objects[0].attributes = {
      {CKA_ID, {0xAA, 0xBB}},
      {CKA_CLASS, std::vector<unsigned char>(sizeof(CK_ULONG), 0)},
      {CKA_LABEL, {'k', 'e', 'y'}},
      {CKA_VALUE, {}},
  };
  // The class is written into the lowest-addressed byte only, which a CK_ULONG reads as
  // CKO_PRIVATE_KEY on a little-endian host.
  gModule.objects[0].attributes[CKA_CLASS][0] = CKO_PRIVATE_KEY;
  Pkcs11 p11;
  Session s = p11.getSlotList(true).at(0)->token()->openSession(0);
  // A placeholder that the search result overwrites.
  Object object(nullptr, 0, 0);
  {
    Template search;
    auto found = s.findObjects(search);
    ASSERT_EQ(1u, found.size());
    object = found[0];
  }
  Template t = object.getAttributeValue({AttributeType::Label, AttributeType::Id, AttributeType::Class,
                                         AttributeType::Value});
  ASSERT_EQ(2u, gModule.attributeCalls.size());
  EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_ID, CKA_CLASS, CKA_VALUE}), gModule.attributeCalls[0]);
  EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_ID}), gModule.attributeCalls[1]);
  EXPECT_EQ("key", dynamic_cast<Attr<AttributeType::Label>*>(t.attribute(AttributeType::Label))->value());
  EXPECT_EQ((std::vector<unsigned char>{0xAA, 0xBB}),
            dynamic_cast<Attr<AttributeType::Id>*>(t.attribute(AttributeType::Id))->value());
  EXPECT_EQ(ObjectClass::PrivateKey,
            dynamic_cast<Attr<AttributeType::Class>*>(t.attribute(AttributeType::Class))->value());
  // An attribute present with zero length yields an empty value, not an error.
  EXPECT_EQ(0u, t.attribute(AttributeType::Value)->valueLen());

  // The object has no subject, so the module's CKR_ATTRIBUTE_TYPE_INVALID becomes an exception.
  EXPECT_THROW(object.getAttributeValue({AttributeType::Subject}), AttributeTypeInvalidException);
}

TEST_F(Pkcs11Wrapper, FinalizeReleasesBlockedSlotEventWait) {
  addSlot(1);
  Pkcs11 p11;
  auto waiter = std::async(std::launch::async, [&] {
    try {
      p11.waitForSlotEvent();
      return std::string("returned");
    } catch (const CryptokiNotInitializedException&) {
      return std::string("not initialized");
    }
  });
  // The waiter must still be blocked after 50 ms, since no event is queued.
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
  // Finalising wakes the fake's wait, which then answers CKR_CRYPTOKI_NOT_INITIALIZED.
  p11.finalize();
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ("not initialized", waiter.get());
  EXPECT_THROW(p11.waitForSlotEvent(), CryptokiNotInitializedException);
}

TEST_F(Pkcs11Wrapper, ExtensionFunctionsReachTheModule) {
  addSlot(1);
  Pkcs11 p11;
  Pkcs11Sigma sigma(p11.library());

  CK_TOKEN_INFO_EXTENDED info{};
  // fakeTokenInfoExtended refuses any other size.
  info.ulSize = sizeof info;
  sigma.getTokenInfoExtended(1, &info);
  // The bits above 32 must come through untouched.
  EXPECT_EQ(0x100000002ULL, info.ulTokenType);
  EXPECT_EQ(9u, info.ulUserRetryLeft);
  EXPECT_THROW(sigma.getTokenInfoExtended(2, &info), SlotIdInvalidException);

  // The two-step query of the word list, then the apply call with the bare array.
  CK_VQ_SLOT_MANAGE_LIST list{nullptr, 0};
  sigma.slotManage(1, VQ_SLOT_MANAGE_QUERY, &list);
  ASSERT_EQ(3u, list.ulCount);
  std::vector<CK_ULONG> words(list.ulCount, 0);
  list.pWords = words.data();
  sigma.slotManage(1, VQ_SLOT_MANAGE_QUERY, &list);
  // The apply mode takes the bare word array, not the list struct.
  sigma.slotManage(1, VQ_SLOT_MANAGE_APPLY, words.data());
  EXPECT_EQ(gExtensions.words, gExtensions.applied);
  // Mode 7 is neither query nor apply, so the fake answers CKR_ARGUMENTS_BAD.
  EXPECT_THROW(sigma.slotManage(1, 7, nullptr), ArgumentsBadException);
}

}  // namespace
