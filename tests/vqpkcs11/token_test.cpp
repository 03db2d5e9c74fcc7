// Behaviour of the software token beyond standard Cryptoki: slots and events, PIN
// counters, the extended function list, the token model and profiles, state shared by
// several processes, the control tool, test hooks and OpenSC's pkcs11-tool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "factory_pins.h"
#include "model.h"
#include "p11.h"

using namespace vqtest;

namespace {

using Clock = std::chrono::steady_clock;

// The factory user PIN. Each test gets a new state directory, so a test that changes the PIN does
// not affect the next test, which starts again from this value.
const std::string kUserPin = kFactoryUserPin;
const std::string kSoPin = kFactorySoPin;

// Each test gets its own TempDir as the module's state directory, and the module is initialised in
// SetUp and finalised in TearDown. The module stays loaded for the whole process, so this
// Initialize and Finalize cycle is what separates one test's state from another's.
class Token : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third argument 1 overwrites the value left by the previous test. It is set before
    // initialize, so every state read in this test uses this test's directory.
    setenv("VQPKCS11_STATE_DIR", dir.path().c_str(), 1);
    f = softToken().f;
    ex = softToken().ex;
    // The fixture needs the extended list. softToken() leaves it null for modules without the
    // extension, and ASSERT in SetUp skips the test body.
    ASSERT_NE(nullptr, ex);
    P11_OK(initialize(f));
  }
  // The return value is ignored because several tests finalise the module themselves and do not
  // reinitialise it. Finalize then answers CKR_CRYPTOKI_NOT_INITIALIZED, which is harmless here.
  void TearDown() override {
    f->C_Finalize(nullptr);
    // Runs after every test, including tests that never armed an injection or the trace.
    hooks().reset();
  }

  // Runs the control tool on this test's state directory.
  ProcResult ctl(std::vector<std::string> args) {
    // args is taken by value, so prepending the tool path leaves the caller's list unchanged.
    args.insert(args.begin(), VQTOKENCTL_PATH);
    ProcResult r = runProcess(args, {}, {{"VQPKCS11_STATE_DIR", dir.path()}});
    // EXPECT rather than ASSERT: a failing tool run records a failure, but the result and its
    // stderr still reach the caller.
    EXPECT_TRUE(r.ok()) << r.err;
    return r;
  }

  // Slot 1 is the default because it is the only slot holding a token when a test starts.
  // CKF_SERIAL_SESSION is always set; rw adds CKF_RW_SESSION. On failure the EXPECT records the
  // error and the handle stays 0.
  CK_SESSION_HANDLE open(CK_SLOT_ID slot = 1, bool rw = true) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ("CKR_OK", rvName(f->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr,
                                                nullptr, &s)));
    return s;
  }

  // Logs the session's user in and makes a P-256 session key pair with the defaults.
  void userEcPair(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    // P11_OK is an ASSERT, which only returns from this helper. Callers therefore wrap the helper
    // in ASSERT_NO_FATAL_FAILURE to stop the test.
    P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
    // vt stays empty, so the private key takes every default. pt names only the curve. Neither
    // template sets CKA_TOKEN, so both keys are session objects.
    Tpl pt, vt;
    pt.add(CKA_EC_PARAMS, kP256Oid);
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    P11_OK(f->C_GenerateKeyPair(s, &gen, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  }

  CK_TOKEN_INFO_EXTENDED extInfo(CK_SLOT_ID slot = 1) {
    // The zero fill plus ulSize = sizeof asks for the whole structure. The module fills only up to
    // the size word (see ExtendedInformationWordsFollowTheToken), so an unset size would leave
    // fields unwritten.
    CK_TOKEN_INFO_EXTENDED x;
    std::memset(&x, 0, sizeof x);
    x.ulSize = sizeof x;
    EXPECT_EQ("CKR_OK", rvName(ex->C_EX_GetTokenInfoExtended(slot, &x)));
    return x;
  }

  CK_OBJECT_HANDLE dataObject(CK_SESSION_HANDLE s, const std::string& label, size_t size = 4) {
    Tpl t;
    // A token object whose value is `size` bytes, each equal to 7. It is written to the state
    // file, so it outlives Finalize and is counted against the token's free memory.
    t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).add(CKA_LABEL, label).add(CKA_VALUE, Bytes(size, 7));
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ("CKR_OK", rvName(f->C_CreateObject(s, t.data(), t.size(), &h)));
    return h;
  }

  // Replaces the state file as the module does, by a rename: a new file is read afresh.
  void replaceState(const Bytes& state) {
    // The file is written beside the target and chmod'ed to 0600 before the rename. A file open to
    // group or others is refused (see StateOpenToOthersIsRefusedWhereverItIsOpened), and the
    // rename swaps in the whole file at once.
    dir.write("state.new", state);
    ASSERT_EQ(0, ::chmod(dir.file("state.new").c_str(), 0600));
    ASSERT_EQ(0, std::rename(dir.file("state.new").c_str(), dir.file("state").c_str()));
  }

  // A state with a valid digest whose content was changed through the module's own
  // byte form.
  Bytes changedState(const Bytes& from, const std::function<void(vqp11::State&)>& change) {
    // The state goes through the module's own deserialize and serialize, so the result carries a
    // digest that checks out. Only the content contradicts itself, which tests the checks that run
    // after the digest.
    vqp11::State s = vqp11::deserialize(from);
    change(s);
    return vqp11::serialize(s);
  }

  // What the module answers while the state cannot be used at all.
  void expectStateUnusable() {
    // Each function has its own answer for unusable state: the slot list fails, token info and
    // session opening report a device error, and a non-blocking wait reports no event.
    CK_ULONG n = 0;
    EXPECT_EQ("CKR_FUNCTION_FAILED", rvName(f->C_GetSlotList(CK_FALSE, nullptr, &n)));
    CK_TOKEN_INFO ti;
    EXPECT_EQ("CKR_DEVICE_ERROR", rvName(f->C_GetTokenInfo(1, &ti)));
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ("CKR_DEVICE_ERROR", rvName(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s)));
    CK_SLOT_ID slot = 0;
    EXPECT_EQ("CKR_NO_EVENT", rvName(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr)));
  }

  TempDir dir;
  CK_FUNCTION_LIST* f = nullptr;
  CK_FUNCTION_LIST_EXTENDED* ex = nullptr;
};

// ---------------------------------------------------------------------------
// Slots and events

TEST_F(Token, StartsWithOneTokenInNonContiguousSlots) {
  // Two-call pattern: a null list returns the count, then a buffer of that size is filled.
  CK_ULONG n = 0;
  P11_OK(f->C_GetSlotList(CK_FALSE, nullptr, &n));
  std::vector<CK_SLOT_ID> all(n);
  P11_OK(f->C_GetSlotList(CK_FALSE, all.data(), &n));
  // Slot IDs are not contiguous, and only slot 1 holds a token.
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 4, 9}), all);
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1}), tokenSlots(f));
  CK_ULONG one = 0;
  // A count of 0 with a non-null buffer is too small. The module sets the count to the needed 3.
  EXPECT_EQ("CKR_BUFFER_TOO_SMALL", rvName(f->C_GetSlotList(CK_FALSE, all.data(), &one)));
  EXPECT_EQ(3u, one);
  CK_TOKEN_INFO ti;
  // Slot 4 exists but is empty. Slot 2 was never a slot, so it gets a different code.
  EXPECT_EQ("CKR_TOKEN_NOT_PRESENT", rvName(f->C_GetTokenInfo(4, &ti)));
  EXPECT_EQ("CKR_SLOT_ID_INVALID", rvName(f->C_GetTokenInfo(2, &ti)));
  CK_SLOT_ID slot = 0;
  // A freshly initialised module has no pending slot event.
  EXPECT_EQ("CKR_NO_EVENT", rvName(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr)));
}

TEST_F(Token, InsertionWakesABlockedWait) {
  CK_SLOT_ID slot = 0;
  CK_RV rv = CKR_GENERAL_ERROR;
  // Flags 0 make the wait blocking. rv starts as CKR_GENERAL_ERROR, so a wait that never returned
  // cleanly cannot look like success.
  std::thread waiter([&] { rv = f->C_WaitForSlotEvent(0, &slot, nullptr); });
  // Gives the thread time to enter the wait before the insertion. The test does not rely on it for
  // correctness, only for exercising the wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The tool is a separate process that changes the shared state directory. The waiting thread in
  // this process must notice that change.
  ctl({"create", "0000000002", "--slot", "4"});
  waiter.join();
  EXPECT_EQ("CKR_OK", rvName(rv));
  EXPECT_EQ(4u, slot);
  CK_SLOT_INFO si;
  P11_OK(f->C_GetSlotInfo(4, &si));
  EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
  // The blocked wait consumed the insertion event, so none is left.
  EXPECT_EQ("CKR_NO_EVENT", rvName(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr)));
}

TEST_F(Token, RemovalEndsSessionsAndReinsertionStartsAfresh) {
  CK_SESSION_HANDLE s = open();
  // The login is on the session that the removal must end.
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  ctl({"remove", "1"});
  CK_TOKEN_INFO ti;
  EXPECT_EQ("CKR_TOKEN_NOT_PRESENT", rvName(f->C_GetTokenInfo(1, &ti)));
  CK_SESSION_INFO si;
  // A session opened before the removal is closed by it.
  EXPECT_EQ("CKR_SESSION_HANDLE_INVALID", rvName(f->C_GetSessionInfo(s, &si)));
  CK_SESSION_HANDLE none = 0;
  EXPECT_EQ("CKR_TOKEN_NOT_PRESENT",
            rvName(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &none)));
  CK_SLOT_ID slot = 0;
  // The removal itself queues an event for slot 1.
  P11_OK(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
  EXPECT_EQ(1u, slot);
  // Puts the same serial back into slot 1, which queues a second event.
  ctl({"insert", "0000000001", "1"});
  P11_OK(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
  CK_SESSION_HANDLE again = open();
  // The old handle stays invalid after reinsertion; it is not revived with the token.
  EXPECT_EQ("CKR_SESSION_HANDLE_INVALID", rvName(f->C_GetSessionInfo(s, &si)));
  P11_OK(f->C_GetSessionInfo(again, &si));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, si.state);  // the login went with the removal
}

TEST_F(Token, MovingATokenReportsBothSlots) {
  // Moves the token from slot 1 to slot 9.
  ctl({"move", "1", "9"});
  std::set<CK_SLOT_ID> events;
  CK_SLOT_ID slot = 0;
  while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) events.insert(slot);
  EXPECT_EQ((std::set<CK_SLOT_ID>{1, 9}), events);
  EXPECT_EQ((std::vector<CK_SLOT_ID>{9}), tokenSlots(f));
}

// The waiter records when its blocking wait returned. The main thread records when Finalize
// started, and the difference must be under 100 ms.
TEST_F(Token, FinalizeReleasesABlockedWaitWithin100ms) {
  CK_SLOT_ID slot = 0;
  CK_RV rv = CKR_OK;
  Clock::time_point woke;
  std::thread waiter([&] {
    rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
    woke = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Clock::time_point before = Clock::now();
  P11_OK(f->C_Finalize(nullptr));
  waiter.join();
  EXPECT_EQ("CKR_CRYPTOKI_NOT_INITIALIZED", rvName(rv));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(woke - before).count(), 100);
  // Reinitialise so the test ends like the others, with the module running.
  P11_OK(initialize(f));
}

// Four threads share one private key, which is a session object created under a login on s. In
// Cryptoki the login state is shared by every session of the application, so the threads' own
// unlogged sessions can still use the key.
TEST_F(Token, ThreadsSignOnTheirOwnSessionsWhileAWaitBlocks) {
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_NO_FATAL_FAILURE(userEcPair(s, pub, priv));
  // The waiter never gets a slot event. Only the Finalize later releases it, so without that call
  // join would hang.
  CK_RV waitRv = CKR_OK;
  std::thread waiter([&] {
    CK_SLOT_ID slot;
    waitRv = f->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  std::vector<std::thread> signers;
  // One counter per thread, indexed by t, so no two threads write the same int.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    signers.emplace_back([&, t] {
      CK_SESSION_HANDLE mine = 0;
      if (f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) {
        ++failures[t];
        return;
      }
      CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
      // Each thread signs different data, filled with its own index. 64 bytes is the size of a
      // P-256 ECDSA signature.
      Bytes hash(32, static_cast<uint8_t>(t)), sig(64);
      for (int i = 0; i < 50; ++i) {
        // Reset on every round, because C_Sign overwrites len with the signature's length, which
        // Verify then uses.
        CK_ULONG len = sig.size();
        if (f->C_SignInit(mine, &mech, priv) != CKR_OK ||
            f->C_Sign(mine, hash.data(), hash.size(), sig.data(), &len) != CKR_OK)
          ++failures[t];
        if (f->C_VerifyInit(mine, &mech, pub) != CKR_OK ||
            f->C_Verify(mine, hash.data(), hash.size(), sig.data(), len) != CKR_OK)
          ++failures[t];
      }
    });
  for (auto& th : signers) th.join();
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), failures);
  // Releases the still-blocked waiter, which must answer not-initialised.
  P11_OK(f->C_Finalize(nullptr));
  waiter.join();
  EXPECT_EQ("CKR_CRYPTOKI_NOT_INITIALIZED", rvName(waitRv));
  P11_OK(initialize(f));
}

TEST_F(Token, ReinitialisingKeepsTheTokenState) {
  CK_SESSION_HANDLE s = open();
  dataObject(s, "kept");
  // One wrong PIN moves the user counter from its maximum of 10 down to 9; the check is at the end
  // of the test.
  EXPECT_EQ("CKR_PIN_INCORRECT", rvName(f->C_Login(s, CKU_USER, pin("99999999"), 8)));
  // A second initialize on a running module is refused, and so is a second Finalize.
  EXPECT_EQ("CKR_CRYPTOKI_ALREADY_INITIALIZED", rvName(initialize(f)));
  P11_OK(f->C_Finalize(nullptr));
  EXPECT_EQ("CKR_CRYPTOKI_NOT_INITIALIZED", rvName(f->C_Finalize(nullptr)));
  P11_OK(initialize(f));
  s = open();
  Tpl t;
  t.add(CKA_LABEL, "kept");
  // Both the object and the spent try come back from the state file after reinitialising, not from
  // the process's memory.
  EXPECT_EQ(1u, find(f, s, t).size());
  EXPECT_EQ(9u, extInfo().ulUserRetryLeft);
}

// A file that fails its digest or contradicts itself is never used, nor overwritten:
// the module still starts, and every call that needs the state fails until the file is
// repaired or replaced.
TEST_F(Token, StateFileThatFailsItsChecksIsNeverUsed) {
  // Finalised first, so the module holds no state while the file is swapped. good is the file
  // exactly as the module wrote it.
  P11_OK(f->C_Finalize(nullptr));
  const Bytes good = dir.read("state");
  std::vector<std::pair<std::string, Bytes>> damaged;
  // Truncations at 0, 7, half, and one byte short. A cut at 0 gives an empty file.
  for (size_t cut : {size_t(0), size_t(7), good.size() / 2, good.size() - 1})
    damaged.emplace_back("cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut));
  damaged.emplace_back("trailing byte", good);
  damaged.back().second.push_back(0);
  // Single-bit flips at the start, at byte 40, at a third, at half and at the last byte. Each must
  // fail the digest.
  for (size_t at : {size_t(0), size_t(40), good.size() / 3, good.size() / 2, good.size() - 1}) {
    damaged.emplace_back("bit flipped at " + std::to_string(at), good);
    damaged.back().second[at] ^= 0x01;
  }
  damaged.emplace_back("slot naming a missing token", changedState(good, [](vqp11::State& s) {
                         // The second slot entry names a serial that has no token.
                         s.slots[1].tokenSerial = "NOPE";
                         // The insertion number is taken from the counter, so the only fault in
                         // this case is the missing token.
                         s.slots[1].insertion = ++s.insertionCounter;
                       }));
  damaged.emplace_back("slot listed twice",
                       changedState(good, [](vqp11::State& s) { s.slots.push_back(s.slots[2]); }));
  for (const auto& [name, state] : damaged) {
    SCOPED_TRACE(name);
    replaceState(state);
    // initialize succeeds even on a bad file; only the calls that need the state fail.
    P11_OK(initialize(f));
    expectStateUnusable();
    P11_OK(f->C_Finalize(nullptr));
    // After Finalize the bytes on disk are exactly the damaged ones: the module neither repaired
    // nor rewrote the file.
    EXPECT_TRUE(state == dir.read("state"));
  }
  // The control tool replaces a state that cannot be used.
  ctl({"reset"});
  P11_OK(initialize(f));
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1}), tokenSlots(f));
}

// A token whose stored values are out of range answers as a damaged device; the other
// tokens and the slots go on working.
TEST_F(Token, OutOfRangeValuesDamageOnlyTheirToken) {
  // A second, healthy token in slot 9, to show that damage stays with its own token.
  ctl({"create", "OTHER", "--slot", "9"});
  // The state with both tokens, from which every case starts.
  const Bytes good = dir.read("state");
  using Change = std::function<void(vqp11::Token&, vqp11::State&)>;
  const std::pair<const char*, Change> cases[] = {
      {"retry counter 2^64-1", [](vqp11::Token& t, vqp11::State&) { t.userRetryLeft = ~CK_ULONG(0); }},
      {"more SO tries left than allowed",
       [](vqp11::Token& t, vqp11::State&) { t.soRetryLeft = t.maxSoRetry + 1; }},
      {"no tries allowed", [](vqp11::Token& t, vqp11::State&) { t.maxUserRetry = t.userRetryLeft = 0; }},
      {"minimum PIN length 0", [](vqp11::Token& t, vqp11::State&) { t.minUserPinLen = 0; }},
      {"maximum PIN length 2^32", [](vqp11::Token& t, vqp11::State&) { t.maxPinLen = 0x100000000ULL; }},
      {"handle counter behind the objects", [](vqp11::Token& t, vqp11::State&) { t.nextHandle = 1; }},
      {"PIN digest cut short", [](vqp11::Token& t, vqp11::State&) { t.userPin.digest.resize(16); }},
      {"token in two slots", [](vqp11::Token& t, vqp11::State& s) { s.insert(*s.findSlot(4), t.serial); }},
      {"insertion number never given",
       [](vqp11::Token&, vqp11::State& s) { s.findSlot(1)->insertion += 100; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Every case damages token 0000000001, the token in slot 1. The module stays initialised, and
    // the next calls read the replaced file.
    replaceState(changedState(good, [&](vqp11::State& s) { change(s.tokens.at("0000000001"), s); }));
    CK_TOKEN_INFO ti;
    EXPECT_EQ("CKR_DEVICE_ERROR", rvName(f->C_GetTokenInfo(1, &ti)));
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ("CKR_DEVICE_ERROR", rvName(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s)));
    CK_TOKEN_INFO_EXTENDED x;
    // Only the size is set because the call is expected to fail before anything is written.
    x.ulSize = sizeof x;
    EXPECT_EQ("CKR_DEVICE_ERROR", rvName(ex->C_EX_GetTokenInfoExtended(1, &x)));
    // The other token still answers, and slot 9 still comes last among the slots with a token.
    P11_OK(f->C_GetTokenInfo(9, &ti));
    EXPECT_EQ(9u, tokenSlots(f).back());
  }
  // A session opened before the damage fails too; the PIN counter is left alone.
  replaceState(good);
  // The session is opened while the state is good; the damage comes afterwards.
  CK_SESSION_HANDLE s = open();
  replaceState(changedState(good, [](vqp11::State& st) { st.tokens.at("0000000001").maxUserRetry = 99; }));
  // A wrong PIN gets a device error instead of CKR_PIN_INCORRECT.
  EXPECT_EQ("CKR_DEVICE_ERROR", rvName(f->C_Login(s, CKU_USER, pin("00000000"), 8)));
  // The file still holds 99, so the failed login wrote nothing back to the state.
  EXPECT_EQ(99u, vqp11::deserialize(dir.read("state")).tokens.at("0000000001").maxUserRetry);
  ProcResult status = ctl({"status"});
  EXPECT_NE(std::string::npos,
            std::string(status.out.begin(), status.out.end()).find("token 0000000001: DAMAGED"));
}

// Only this user may change the directory or read and change the state file; the
// check runs wherever the state is opened, not only when the module starts.
TEST_F(Token, StateOpenToOthersIsRefusedWhereverItIsOpened) {
  // Opened while the permissions are fine. Each case then checks that this existing session sees
  // the change.
  CK_SESSION_HANDLE s = open();
  struct Case {
    std::string path;
    mode_t mode;
    bool safe;
  } cases[] = {
      {dir.path(), 0777, false},        {dir.path(), 0770, false},        {dir.path(), 0720, false},
      {dir.path(), 0702, false},        {dir.path(), 0755, true},         {dir.file("state"), 0640, false},
      {dir.file("state"), 0604, false}, {dir.file("state"), 0620, false}, {dir.file("state"), 0602, false},
      {dir.file("state"), 0400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
    ASSERT_EQ(0, ::chmod(c.path.c_str(), c.mode));
    CK_SESSION_INFO si;
    // The session call re-checks the permissions, not just initialize.
    EXPECT_EQ(c.safe ? "CKR_OK" : "CKR_DEVICE_ERROR", rvName(f->C_GetSessionInfo(s, &si)));
    P11_OK(f->C_Finalize(nullptr));
    P11_OK(initialize(f));  // the module starts either way
    if (!c.safe) expectStateUnusable();
    // Restores 0700 or 0600; the 0400 case needs this too, so the module can write the file again.
    ASSERT_EQ(0, ::chmod(c.path.c_str(), c.path == dir.path() ? 0700 : 0600));
    s = open();
  }
}

// A search or an operation goes on with what its first call took from the state. A
// change from outside in between is seen by the next call that reads the state; a
// removal closes the session for every call, those of the search or operation too.
TEST_F(Token, ChangesDuringASearchOrOperationAreSeenByTheNextCallThatReadsTheState) {
  const Bytes good = dir.read("state");
  Bytes in(32, 5), out(128);
  CK_ULONG n = 0;
  // Room for four handles per C_FindObjects call.
  CK_OBJECT_HANDLE found[4];
  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0}, ecdsa = {CKM_ECDSA, nullptr, 0};
  struct Running {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> start;
    std::function<CK_RV(CK_SESSION_HANDLE)> goOn;
  } running[] = {
      {"search", [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) { return f->C_FindObjectsInit(s, nullptr, 0); },
       [&](CK_SESSION_HANDLE s) { return f->C_FindObjects(s, found, 4, &n); }},
      {"digest", [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) { return f->C_DigestInit(s, &sha); },
       [&](CK_SESSION_HANDLE s) { return f->C_DigestUpdate(s, in.data(), in.size()); }},
      {"signature", [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) { return f->C_SignInit(s, &ecdsa, key); },
       [&](CK_SESSION_HANDLE s) { return f->C_Sign(s, in.data(), in.size(), out.data(), &(n = out.size())); }},
  };
  struct Change {
    const char* name;
    std::function<void()> make, undo;
    CK_RV answer;  // of the next call that reads the state
  } changes[] = {
      {"token removed", [&] { ctl({"remove", "1"}); }, [&] { ctl({"insert", "0000000001", "1"}); },
       CKR_SESSION_HANDLE_INVALID},
      {"state damaged",
       [&] {
         // Byte 40 gets a flipped bit so the file fails its digest.
         Bytes bad = good;
         bad[40] ^= 0x01;
         replaceState(bad);
       },
       [&] { replaceState(good); }, CKR_DEVICE_ERROR},
  };
  for (const auto& change : changes)
    for (const auto& r : running) {
      SCOPED_TRACE(std::string(change.name) + " during a " + r.name);
      // A new session and key pair for every pairing, because the previous iteration closed all
      // sessions on slot 1.
      CK_SESSION_HANDLE s = open();
      CK_OBJECT_HANDLE pub = 0, priv = 0;
      userEcPair(s, pub, priv);
      // priv is used only by the signature start; the search and digest starts ignore the key
      // argument.
      P11_OK(r.start(s, priv));
      change.make();
      const CK_RV goneOn = r.goOn(s);
      // Either outcome passes: the continuing call may finish with what its first call took from
      // the state, or fail with the change's answer.
      EXPECT_TRUE(goneOn == CKR_OK || goneOn == change.answer) << rvName(goneOn);
      CK_SESSION_INFO si;
      // GetSessionInfo reads the state, so it must see the change.
      EXPECT_EQ(rvName(change.answer), rvName(f->C_GetSessionInfo(s, &si)));
      // After a removal even the running operation's own call fails.
      if (change.answer == CKR_SESSION_HANDLE_INVALID) {
        EXPECT_EQ(rvName(change.answer), rvName(r.goOn(s)));
      }
      // Undo first, so the state is usable again. CloseAllSessions then clears the sessions and
      // login for the next pairing; its return value is ignored.
      change.undo();
      f->C_CloseAllSessions(1);
    }
}

// ---------------------------------------------------------------------------
// PINs

TEST_F(Token, UserPinLocksAfterTheLastAttemptAndTheSoUnblocksIt) {
  CK_SESSION_HANDLE s = open();
  // Ten wrong PINs use up the ten tries.
  for (int i = 0; i < 10; ++i) EXPECT_EQ("CKR_PIN_INCORRECT", rvName(f->C_Login(s, CKU_USER, pin("00000000"), 8)));
  // The correct PIN is refused once the PIN is locked.
  EXPECT_EQ("CKR_PIN_LOCKED", rvName(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size())));
  EXPECT_EQ(0u, extInfo().ulUserRetryLeft);
  CK_TOKEN_INFO ti;
  P11_OK(f->C_GetTokenInfo(1, &ti));
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_LOCKED);
  // Unblocking needs an SO login; without it the call is refused.
  EXPECT_EQ("CKR_USER_NOT_LOGGED_IN", rvName(ex->C_EX_UnblockUserPIN(s)));
  P11_OK(f->C_Login(s, CKU_SO, pin(kSoPin), kSoPin.size()));
  P11_OK(ex->C_EX_UnblockUserPIN(s));
  P11_OK(f->C_Logout(s));
  // Unblocking restores the counter to its maximum of 10.
  EXPECT_EQ(10u, extInfo().ulUserRetryLeft);
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
}

TEST_F(Token, InitPinAndSetPinChangeTheUserPin) {
  CK_SESSION_HANDLE s = open();
  // The not-default flag is clear while the factory PIN is in place.
  EXPECT_FALSE(extInfo().flags & CKF_VQ_USER_PIN_NOT_DEFAULT);
  // InitPIN needs an SO login.
  EXPECT_EQ("CKR_USER_NOT_LOGGED_IN", rvName(f->C_InitPIN(s, pin("11112222"), 8)));
  P11_OK(f->C_Login(s, CKU_SO, pin(kSoPin), kSoPin.size()));
  // A 3-character PIN is below the minimum length.
  EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(f->C_InitPIN(s, pin("123"), 3)));
  P11_OK(f->C_InitPIN(s, pin("11112222"), 8));
  P11_OK(f->C_Logout(s));
  EXPECT_TRUE(extInfo().flags & CKF_VQ_USER_PIN_NOT_DEFAULT);
  EXPECT_EQ("CKR_PIN_INCORRECT", rvName(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size())));
  P11_OK(f->C_Login(s, CKU_USER, pin("11112222"), 8));
  // SetPIN checks the old PIN.
  EXPECT_EQ("CKR_PIN_INCORRECT", rvName(f->C_SetPIN(s, pin("22221111"), 8, pin("33334444"), 8)));
  P11_OK(f->C_SetPIN(s, pin("11112222"), 8, pin("33334444"), 8));
  CK_SESSION_HANDLE ro = open(1, false);
  // A read-only session is refused even though the user is logged in on s, because the login is
  // shared by the application's sessions.
  EXPECT_EQ("CKR_SESSION_READ_ONLY", rvName(f->C_SetPIN(ro, pin("33334444"), 8, pin("55556666"), 8)));
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Login(s, CKU_USER, pin("33334444"), 8));
}

TEST_F(Token, KeyValuesAreSealedAndSurvivePinChanges) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  // A known private value, so the test can look for its raw bytes in the state file.
  Bytes d = unhex("4a1b7c9e5d3f2a6b8c0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d");
  Tpl t;
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).flag(CKA_TOKEN, true).flag(CKA_SIGN, true);
  t.add(CKA_EC_PARAMS, kP256Oid).add(CKA_VALUE, d).add(CKA_LABEL, "sealed");
  CK_OBJECT_HANDLE key = 0;
  P11_OK(f->C_CreateObject(s, t.data(), t.size(), &key));
  Bytes state = dir.read("state");
  // The raw value does not appear anywhere in the state file.
  EXPECT_EQ(state.end(), std::search(state.begin(), state.end(), d.begin(), d.end()));
  // The key is found again by its label on every call, because handles are not kept after the
  // reinitialise.
  auto signs = [&] {
    Tpl byLabel;
    byLabel.add(CKA_LABEL, "sealed");
    std::vector<CK_OBJECT_HANDLE> k = find(f, s, byLabel);
    if (k.size() != 1) return std::string("key not found");
    CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
    Bytes hash(32, 3), sig(64);
    CK_ULONG len = sig.size();
    CK_RV rv = f->C_SignInit(s, &mech, k[0]);
    if (rv == CKR_OK) rv = f->C_Sign(s, hash.data(), hash.size(), sig.data(), &len);
    return rvName(rv);
  };
  EXPECT_EQ("CKR_OK", signs());
  // The user changes their own PIN.
  P11_OK(f->C_SetPIN(s, pin(kUserPin), kUserPin.size(), pin("24682468"), 8));
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Login(s, CKU_USER, pin("24682468"), 8));
  EXPECT_EQ("CKR_OK", signs());
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Login(s, CKU_SO, pin(kSoPin), kSoPin.size()));
  // The SO resets the user PIN, a second kind of PIN change.
  P11_OK(f->C_InitPIN(s, pin("13571357"), 8));
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Finalize(nullptr));  // a fresh process state: nothing cached
  P11_OK(initialize(f));
  s = open();
  // After the reinitialise, the key still signs under the PIN that the SO set.
  P11_OK(f->C_Login(s, CKU_USER, pin("13571357"), 8));
  EXPECT_EQ("CKR_OK", signs());
}

TEST_F(Token, StateFilesArePrivateAndHoldNoPinInTheClear) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  // 13 is the length of the new PIN.
  P11_OK(f->C_SetPIN(s, pin(kUserPin), kUserPin.size(), pin("secret-pin-77"), 13));
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.file("state").c_str(), &st));
  // Only the permission bits are compared, and they must be exactly 0600.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  Bytes state = dir.read("state");
  std::string text(state.begin(), state.end());
  // Neither factory PIN nor the new PIN appears in the file as text.
  for (const std::string& secret : {kUserPin, kSoPin, std::string("secret-pin-77")})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
}

TEST_F(Token, FactoryPinsAreTheMakersDefaultsUnlessSet) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin("51930486"), 8));
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Login(s, CKU_SO, pin("30692047"), 8));
  // runProcess is called directly, not through ctl, so the two VQPKCS11_INIT_* variables can set
  // the new token's PINs.
  ProcResult made = runProcess({VQTOKENCTL_PATH, "create", "SET", "--slot", "4"}, {},
                               {{"VQPKCS11_STATE_DIR", dir.path()},
                                {"VQPKCS11_INIT_USER_PIN", "24682468"},
                                {"VQPKCS11_INIT_SO_PIN", "13571357"}});
  ASSERT_TRUE(made.ok()) << made.err;
  s = open(4);
  P11_OK(f->C_Login(s, CKU_USER, pin("24682468"), 8));
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Login(s, CKU_SO, pin("13571357"), 8));
}

// A PIN or fingerprint longer than the token takes is refused before it is hashed and
// costs no try, whatever its 64-bit length: each buffer starts with the right secret.
TEST_F(Token, OverlongPinsAreRefusedBeforeHashing) {
  // The palm profile has a fingerprint reader. Set 7 is enrolled with three data bytes.
  ctl({"create", "PALM", "--profile", "palm", "--slot", "4"});
  ctl({"enroll", "PALM", "7", "0f0e0d"});
  // A separate token for the formatting calls, so slot 1 is not wiped if a length slips through.
  ctl({"create", "FMT", "--slot", "9"});
  // The right PIN followed by 40 filler bytes. A length cut to its low 32 bits or reduced another
  // way would still find the correct secret at the start.
  const std::string user = kUserPin + std::string(40, 'x'), so = kSoPin + std::string(40, 'x');
  // 43 bytes, starting with the enrolled data.
  const Bytes print = unhex("0f0e0d" + std::string(80, '0'));
  CK_SESSION_HANDLE s = open(), bio = open(4);
  Tpl sets;
  sets.ulong(CKA_CLASS, CKO_VQ_FINGERPRINT_SET);
  const std::vector<CK_OBJECT_HANDLE> set = find(f, bio, sets);
  ASSERT_EQ(1u, set.size());
  std::string label(32, ' ');
  // Correct PINs with their real lengths, so only the over-long SO PIN length passed to
  // C_EX_InitToken can cause the refusal.
  CK_VQ_INIT_TOKEN_PARAMS p = {112, 0, pin(kSoPin), 8, pin(kUserPin), 8, {3, 6, 6, 10, 10}, nullptr, 0, 0};
  for (CK_ULONG len :
       {CK_ULONG(0x100000008ULL), CK_ULONG(0xFFFFFFFFUL), vqp11::kTokenMaxPinLen + 1, ~CK_ULONG(0)}) {
    SCOPED_TRACE(len);
    EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(f->C_Login(s, CKU_USER, pin(user), len)));
    EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(f->C_Login(s, CKU_SO, pin(so), len)));
    EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(f->C_SetPIN(s, pin(user), len, pin("11223344"), 8)));
    EXPECT_EQ("CKR_PIN_LEN_RANGE",
              rvName(ex->C_EX_FingerprintLogin(bio, set[0], const_cast<uint8_t*>(print.data()), len)));
    EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(f->C_InitToken(9, pin(so), len, pin(label))));
    EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(ex->C_EX_InitToken(9, pin(so), len, &p)));
  }
  CK_SESSION_INFO si;
  // No call logged in or spent a try: the session is still public, both tokens keep 10 user and 10
  // SO tries, and the fingerprint set still has 5 attempts.
  P11_OK(f->C_GetSessionInfo(s, &si));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, si.state);
  for (CK_SLOT_ID slot : {1, 9}) {
    EXPECT_EQ(10u, extInfo(slot).ulUserRetryLeft);
    EXPECT_EQ(10u, extInfo(slot).ulSoRetryLeft);
  }
  EXPECT_EQ(5u, attrUlong(f, bio, set[0], CKA_VQ_FINGERPRINT_ATTEMPTS));
  // The enrolled fingerprint must itself fit.
  ProcResult r = runProcess({VQTOKENCTL_PATH, "enroll", "PALM", "8", hex(print)}, {},
                            {{"VQPKCS11_STATE_DIR", dir.path()}});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("fingerprint data longer than 32 bytes")) << r.err;
}

// Formatting sets the minimum PIN lengths and who may change the user PIN; the token
// reports and enforces them, also after the state was read back.
TEST_F(Token, FormattedPinPolicyIsReportedAndEnforced) {
  const std::string so = kSoPin, user = "87654321";
  // Only the SO may change the user PIN; SO PINs of 6 and more, user PINs of 8 and more.
  CK_VQ_INIT_TOKEN_PARAMS p = {112, 0, pin(so), so.size(), pin(user), 7, {1, 6, 8, 10, 10}, nullptr, 0, 0};
  // A user PIN of length 7 is below the minimum of 8 that this same call sets.
  EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(ex->C_EX_InitToken(1, pin(kSoPin), kSoPin.size(), &p)));
  p.ulUserPinLen = user.size();
  P11_OK(ex->C_EX_InitToken(1, pin(kSoPin), kSoPin.size(), &p));
  // Reinitialised so the checks below read the policy back from the file.
  P11_OK(f->C_Finalize(nullptr));
  P11_OK(initialize(f));
  CK_TOKEN_INFO_EXTENDED x = extInfo();
  EXPECT_EQ(6u, x.ulMinSoPinLen);
  EXPECT_EQ(8u, x.ulMinUserPinLen);
  EXPECT_EQ(vqp11::kTokenMaxPinLen, x.ulMaxUserPinLen);
  EXPECT_TRUE(x.flags & CKF_VQ_ADMIN_CHANGE_USER_PIN);
  EXPECT_FALSE(x.flags & CKF_VQ_USER_CHANGE_USER_PIN);
  CK_TOKEN_INFO ti;
  P11_OK(f->C_GetTokenInfo(1, &ti));
  // The standard token info reports 6.
  EXPECT_EQ(6u, ti.ulMinPinLen);
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(user), user.size()));
  // The user may not change their own PIN under this policy.
  EXPECT_EQ("CKR_ACTION_PROHIBITED", rvName(f->C_SetPIN(s, pin(user), user.size(), pin("11223344"), 8)));
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Login(s, CKU_SO, pin(so), so.size()));
  // 7 is below the user minimum of 8.
  EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(f->C_InitPIN(s, pin("1234567"), 7)));
  P11_OK(f->C_InitPIN(s, pin("12345678"), 8));
  // 5 is below the SO minimum of 6.
  EXPECT_EQ("CKR_PIN_LEN_RANGE", rvName(f->C_SetPIN(s, pin(so), so.size(), pin("12345"), 5)));
  P11_OK(f->C_SetPIN(s, pin(so), so.size(), pin("123456"), 6));
  // Minimums below the token's own are raised to it.
  P11_OK(f->C_CloseAllSessions(1));
  // Minimums of 1 are requested here. The SO PIN is now 123456, set just above.
  p = {112, 0, pin(so), so.size(), pin(user), user.size(), {3, 1, 1, 10, 10}, nullptr, 0, 0};
  P11_OK(ex->C_EX_InitToken(1, pin("123456"), 6, &p));
  x = extInfo();
  // Both minimums come back raised to the token's own minimum.
  EXPECT_EQ(vqp11::kTokenMinPinLen, x.ulMinSoPinLen);
  EXPECT_EQ(vqp11::kTokenMinPinLen, x.ulMinUserPinLen);
}

// ---------------------------------------------------------------------------
// Extended function list

TEST_F(Token, ExtendedListPlacesEntryNAtOffset8n) {
  // The list is read as raw bytes. Entry n is the pointer at byte 8n, copied with memcpy so no
  // aligned pointer read is needed.
  const uint8_t* base = reinterpret_cast<const uint8_t*>(ex);
  auto entry = [&](int n) {
    void* p;
    std::memcpy(&p, base + 8 * n, sizeof p);
    return p;
  };
  EXPECT_EQ(reinterpret_cast<void*>(ex->C_EX_InitToken), entry(2));
  EXPECT_EQ(reinterpret_cast<void*>(ex->C_EX_GetTokenInfoExtended), entry(3));
  EXPECT_EQ(reinterpret_cast<void*>(ex->C_EX_UnblockUserPIN), entry(4));
  EXPECT_EQ(reinterpret_cast<void*>(ex->C_EX_GetJournal), entry(22));
  EXPECT_EQ(reinterpret_cast<void*>(ex->C_EX_SlotManage), entry(25));
  EXPECT_EQ(reinterpret_cast<void*>(ex->C_EX_FingerprintLogin), entry(32));
  EXPECT_EQ(reinterpret_cast<void*>(ex->C_EX_FingerprintLogout), entry(33));
  // Entry 0 is not checked. Every other entry up to 33 that is not a known function must be a
  // non-null stub that answers CKR_FUNCTION_NOT_SUPPORTED when called with no arguments.
  for (int n = 1; n <= 33; ++n) {
    if (n == 2 || n == 3 || n == 4 || n == 22 || n == 25 || n == 32 || n == 33) continue;
    ASSERT_NE(nullptr, entry(n)) << n;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, reinterpret_cast<CK_RV (*)()>(entry(n))()) << n;
  }
}

TEST_F(Token, ExtendedInformationWordsFollowTheToken) {
  CK_TOKEN_INFO_EXTENDED x = extInfo();
  // The module reports a structure size of 256.
  EXPECT_EQ(256u, x.ulSize);
  EXPECT_EQ(1u, x.ulTokenType);
  EXPECT_EQ(30u, x.ulLevel);
  EXPECT_TRUE(x.flags & CKF_VQ_JOURNAL);
  EXPECT_EQ(10u, x.ulMaxUserRetry);
  EXPECT_EQ(10u, x.ulUserRetryLeft);
  EXPECT_EQ(1u, x.ulModelCode);
  CK_SESSION_HANDLE s = open();
  dataObject(s, "takes memory", 1000);
  // Free memory drops by at least the 1000 bytes of the new object.
  EXPECT_LE(extInfo().ulFreeMemory + 1000, x.ulFreeMemory);
  // A shorter structure is filled only up to its size word.
  CK_TOKEN_INFO_EXTENDED small;
  // The 0xAB fill marks fields that the module leaves untouched.
  std::memset(&small, 0xAB, sizeof small);
  small.ulSize = 64;
  P11_OK(ex->C_EX_GetTokenInfoExtended(1, &small));
  EXPECT_EQ(1u, small.ulTokenType);
  // ulMaxUserRetry lies past the 64-byte size and keeps the fill.
  EXPECT_EQ(0xABABABABABABABABull, small.ulMaxUserRetry);
  // Slot 4 is empty.
  EXPECT_EQ("CKR_TOKEN_NOT_PRESENT", rvName(ex->C_EX_GetTokenInfoExtended(4, &x)));
}

TEST_F(Token, JournalRecordsLoginsAndAnswersInTwoCalls) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  CK_ULONG len = 0;
  // Size query: a null buffer returns the journal length.
  P11_OK(ex->C_EX_GetJournal(1, nullptr, &len));
  ASSERT_GE(len, 16u);
  Bytes j(len);
  // One byte short must be refused.
  CK_ULONG shortLen = len - 1;
  EXPECT_EQ("CKR_BUFFER_TOO_SMALL", rvName(ex->C_EX_GetJournal(1, j.data(), &shortLen)));
  P11_OK(ex->C_EX_GetJournal(1, j.data(), &len));
  // Records are read from the end, so the newest one comes last.
  EXPECT_EQ(1, j[len - 12]);  // event code of the newest record: a login
  // A token without the journal feature answers an empty journal, also after a login.
  ctl({"create", "J2", "--profile", "sigma2", "--slot", "4"});
  P11_OK(f->C_Login(open(4), CKU_USER, pin(kUserPin), kUserPin.size()));
  // Preset to 99 so the test shows the module writing 0.
  len = 99;
  P11_OK(ex->C_EX_GetJournal(4, nullptr, &len));
  EXPECT_EQ(0u, len);
  P11_OK(ex->C_EX_GetJournal(4, j.data(), &len));
  EXPECT_EQ(0u, len);
}

TEST_F(Token, SlotManagementReportsAndChecksItsWords) {
  // The count is preset to 99; a token without slot words answers 0.
  CK_VQ_SLOT_MANAGE_LIST rec = {nullptr, 99};
  P11_OK(ex->C_EX_SlotManage(1, VQ_SLOT_MANAGE_QUERY, &rec));
  EXPECT_EQ(0u, rec.ulCount);
  // A token of the net profile has two words.
  ctl({"create", "N1", "--profile", "net", "--slot", "9"});
  rec = {nullptr, 0};
  P11_OK(ex->C_EX_SlotManage(9, VQ_SLOT_MANAGE_QUERY, &rec));
  ASSERT_EQ(2u, rec.ulCount);
  std::vector<CK_ULONG> words(2, 0);
  rec.pWords = words.data();
  P11_OK(ex->C_EX_SlotManage(9, VQ_SLOT_MANAGE_QUERY, &rec));
  // Applying the words just read back is accepted.
  P11_OK(ex->C_EX_SlotManage(9, VQ_SLOT_MANAGE_APPLY, words.data()));
  // Flipping the low bit of the second word makes the set invalid.
  words[1] ^= 1;
  EXPECT_EQ("CKR_ARGUMENTS_BAD", rvName(ex->C_EX_SlotManage(9, VQ_SLOT_MANAGE_APPLY, words.data())));
  // Operation code 7 is neither query nor apply.
  EXPECT_EQ("CKR_ARGUMENTS_BAD", rvName(ex->C_EX_SlotManage(9, 7, words.data())));
}

TEST_F(Token, FormattingWithThePluginsStructure) {
  std::string so = "30692047", user = "51930486", label = "formatted";
  // The label is passed with its length, unpadded.
  CK_VQ_INIT_TOKEN_PARAMS p = {112, 0, pin(so), 8, pin(user), 8, {2, 6, 6, 10, 10}, pin(label), label.size(), 0};
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE old = dataObject(s, "wiped");
  // Formatting is refused while a session is open on the token.
  EXPECT_EQ("CKR_SESSION_EXISTS", rvName(ex->C_EX_InitToken(1, pin(kSoPin), kSoPin.size(), &p)));
  P11_OK(f->C_CloseAllSessions(1));
  // A wrong SO PIN is refused.
  EXPECT_EQ("CKR_PIN_INCORRECT", rvName(ex->C_EX_InitToken(1, pin("00000000"), 8, &p)));
  P11_OK(ex->C_EX_InitToken(1, pin(kSoPin), kSoPin.size(), &p));
  s = open();
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  // The object made before formatting is gone.
  EXPECT_EQ("CKR_OBJECT_HANDLE_INVALID", rvName(f->C_GetAttributeValue(s, old, &a, 1)));
  Tpl hw;
  hw.ulong(CKA_CLASS, CKO_HW_FEATURE);
  EXPECT_EQ(1u, find(f, s, hw).size());  // the hardware features stay
  CK_TOKEN_INFO ti;
  P11_OK(f->C_GetTokenInfo(1, &ti));
  // The label is padded with spaces to the 32-byte field.
  EXPECT_EQ("formatted", std::string(reinterpret_cast<char*>(ti.label), 9));
  EXPECT_EQ(' ', ti.label[9]);
  P11_OK(f->C_Login(s, CKU_USER, pin(user), user.size()));
  P11_OK(f->C_Logout(s));
  P11_OK(f->C_Login(s, CKU_SO, pin(so), so.size()));
  CK_TOKEN_INFO_EXTENDED x = extInfo();
  EXPECT_FALSE(x.flags & (CKF_VQ_USER_PIN_NOT_DEFAULT | CKF_VQ_ADMIN_PIN_NOT_DEFAULT));
  EXPECT_TRUE(x.flags & CKF_VQ_USER_CHANGE_USER_PIN);
}

// ---------------------------------------------------------------------------
// Token model and profiles

TEST_F(Token, HardwareFeatureObjectCarriesTheVendorAttributes) {
  // Three tokens of different profiles, in slots 1, 4 and 9.
  ctl({"create", "NFC1", "--profile", "sigma3-nfc", "--slot", "4"});
  ctl({"create", "NAMED", "--profile", "named", "--slot", "9"});
  struct Case {
    CK_SLOT_ID slot;
    CK_ULONG interfaces, smType, bio;
    std::string modelName;
  } cases[] = {{1, 0x1, 1, 0, ""}, {4, 0x61, 2, 0, ""}, {9, 0x1, 1, 0, "Velkor Sigma 4.0 (4100)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // A read-only session is enough for the reads. The destroy at the end opens its own read-write
    // session.
    CK_SESSION_HANDLE s = open(c.slot, false);
    Tpl t;
    t.ulong(CKA_CLASS, CKO_HW_FEATURE).ulong(CKA_HW_FEATURE_TYPE, CKH_VQ_HW_FEATURES);
    std::vector<CK_OBJECT_HANDLE> hw = find(f, s, t);
    ASSERT_EQ(1u, hw.size());
    // One read of the eleven attributes with their widths, as the plug-in makes it.
    CK_ULONG w[4] = {};
    CK_BBOOL b[7] = {};
    CK_ATTRIBUTE a[] = {{CKA_VQ_HW_SM_TYPE, &w[0], 8},       {CKA_VQ_HW_3003, &w[1], 8},
                        {CKA_VQ_HW_INTERFACES, &w[2], 8},    {CKA_VQ_HW_BIO, &w[3], 8},
                        {CKA_VQ_HW_SM, &b[0], 1},            {CKA_VQ_HW_EXTERNAL_AUTH, &b[1], 1},
                        {CKA_VQ_HW_CUSTOM_PIN, &b[2], 1},    {CKA_VQ_HW_3008, &b[3], 1},
                        {CKA_VQ_HW_3009, &b[4], 1},          {CKA_VQ_HW_800D, &b[5], 1},
                        {CKA_VQ_HW_FKN, &b[6], 1}};
    // One call must fill all eleven attributes. Only the three words below are compared.
    P11_OK(f->C_GetAttributeValue(s, hw[0], a, 11));
    EXPECT_EQ(c.smType, w[0]);
    EXPECT_EQ(c.interfaces, w[2]);
    EXPECT_EQ(c.bio, w[3]);
    CK_RV rv;
    // Only the named profile has a model name. The others answer CKR_ATTRIBUTE_TYPE_INVALID and
    // attr returns empty bytes.
    Bytes name = attr(f, s, hw[0], CKA_VQ_HW_MODEL_NAME, &rv);
    EXPECT_EQ(c.modelName, std::string(name.begin(), name.end()));
    EXPECT_EQ(c.modelName.empty() ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_OK, rv);
    // The hardware feature object cannot be destroyed.
    EXPECT_EQ("CKR_ACTION_PROHIBITED", rvName(f->C_DestroyObject(open(c.slot), hw[0])));
  }
}

TEST_F(Token, ProfilesSetIdentityVersionsAndMechanisms) {
  struct Case {
    const char* profile;
    const char* model;
    CK_BYTE hw, fw;
    CK_ULONG mechanisms;  // 0: none at all
    bool gostInHardware;
  } cases[] = {
      {"sigma3", "Velkor Sigma", 60, 30, 1, true},  {"sigma3-3220", "Velkor Sigma", 65, 30, 1, true},
      {"sigma2", "Velkor Sigma", 59, 24, 1, true},  {"mini", "Velkor Sigma", 54, 28, 0, false},
      {"sigma-sc", "Velkor Sigma SC", 60, 30, 1, true}, {"net", "Velkor Net", 67, 31, 1, true},
      {"soft", "Velkor Sigma", 60, 30, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // A new serial for each case, because a serial cannot be created twice (see the "token exists"
    // case in ControlToolCommandsAndRefusals).
    std::string serial = "P" + std::to_string(n++);
    // Every profile uses slot 4, which the removal at the end of the loop frees again.
    ctl({"create", serial, "--profile", c.profile, "--slot", "4"});
    CK_TOKEN_INFO ti;
    P11_OK(f->C_GetTokenInfo(4, &ti));
    // The model field is 16 blank-padded bytes; only the expected prefix is compared.
    EXPECT_EQ(c.model, std::string(reinterpret_cast<char*>(ti.model), 16).substr(0, std::strlen(c.model)));
    EXPECT_EQ(c.hw, ti.hardwareVersion.major);
    EXPECT_EQ(c.fw, ti.firmwareVersion.major);
    CK_ULONG count = 0;
    P11_OK(f->C_GetMechanismList(4, nullptr, &count));
    // The mini profile lists no mechanisms; every other profile lists some.
    EXPECT_EQ(c.mechanisms == 0, count == 0);
    if (count) {
      CK_MECHANISM_INFO mi;
      P11_OK(f->C_GetMechanismInfo(4, CKM_RSA_PKCS, &mi));
      EXPECT_TRUE(mi.flags & CKF_SIGN);
      EXPECT_EQ(512u, mi.ulMinKeySize);
      EXPECT_EQ(4096u, mi.ulMaxKeySize);
      P11_OK(f->C_GetMechanismInfo(4, CKM_SHA256, &mi));
      EXPECT_FALSE(mi.flags & CKF_HW);
      // GOST signing is checked only where the profile offers it.
      if (f->C_GetMechanismInfo(4, CKM_GOSTR3410, &mi) == CKR_OK) {
        EXPECT_EQ(c.gostInHardware, (mi.flags & CKF_HW) != 0);
      }
    } else {
      CK_MECHANISM_INFO mi;
      // Without mechanisms, even RSA is unknown.
      EXPECT_EQ("CKR_MECHANISM_INVALID", rvName(f->C_GetMechanismInfo(4, CKM_RSA_PKCS, &mi)));
    }
    ctl({"remove", "4"});
  }
}

TEST_F(Token, FingerprintLoginCountsAttempts) {
  ctl({"create", "PALM", "--profile", "palm", "--slot", "4"});
  // Enrolls set 77 with 3 attempts instead of the default.
  ctl({"enroll", "PALM", "77", "a1b2c3d4e5", "--attempts", "3"});
  CK_SESSION_HANDLE s = open(4);
  Tpl t;
  t.ulong(CKA_CLASS, CKO_VQ_FINGERPRINT_SET).ulong(CKA_VQ_FINGERPRINT_SET_TYPE, 1).ulong(CKA_VQ_CONVOLUTIONS_ID, 77);
  std::vector<CK_OBJECT_HANDLE> sets = find(f, s, t);
  ASSERT_EQ(1u, sets.size());
  Bytes good = unhex("a1b2c3d4e5"), bad = unhex("a1b2c3d4e6");
  EXPECT_EQ("CKR_PIN_INCORRECT", rvName(ex->C_EX_FingerprintLogin(s, sets[0], bad.data(), bad.size())));
  // One bad print leaves 2 of the 3 attempts.
  EXPECT_EQ(2u, attrUlong(f, s, sets[0], CKA_VQ_FINGERPRINT_ATTEMPTS));
  EXPECT_EQ(3u, attrUlong(f, s, sets[0], CKA_VQ_FINGERPRINT_MAX_ATTEMPTS));
  P11_OK(ex->C_EX_FingerprintLogin(s, sets[0], good.data(), good.size()));
  CK_SESSION_INFO si;
  P11_OK(f->C_GetSessionInfo(s, &si));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, si.state);
  // A good print restores the counter to its maximum.
  EXPECT_EQ(3u, attrUlong(f, s, sets[0], CKA_VQ_FINGERPRINT_ATTEMPTS));
  P11_OK(ex->C_EX_FingerprintLogout(s, sets[0]));
  // A second logout on the same set is refused.
  EXPECT_EQ("CKR_USER_NOT_LOGGED_IN", rvName(ex->C_EX_FingerprintLogout(s, sets[0])));
  // Three bad prints use up the attempts. Their return values are not checked.
  for (int i = 0; i < 3; ++i) ex->C_EX_FingerprintLogin(s, sets[0], bad.data(), bad.size());
  EXPECT_EQ("CKR_PIN_LOCKED", rvName(ex->C_EX_FingerprintLogin(s, sets[0], good.data(), good.size())));
  // Formatting removes the enrolled sets with everything else but the hardware features.
  P11_OK(f->C_CloseAllSessions(4));
  CK_VQ_INIT_TOKEN_PARAMS p = {112, 0, pin(kSoPin), 8, pin(kUserPin), 8, {2, 6, 6, 10, 10}, nullptr, 0, 0};
  P11_OK(ex->C_EX_InitToken(4, pin(kSoPin), kSoPin.size(), &p));
  // The enrolled set is gone after formatting.
  EXPECT_TRUE(find(f, open(4), t).empty());
}

TEST_F(Token, FingerprintLoginOpensTheSealedKeys) {
  ctl({"create", "PALM", "--profile", "palm", "--slot", "4"});
  CK_SESSION_HANDLE s = open(4);
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  Tpl pt, vt;
  // Both halves are token objects, made under the user PIN before any set is enrolled.
  pt.flag(CKA_TOKEN, true).add(CKA_EC_PARAMS, kP256Oid);
  vt.flag(CKA_TOKEN, true).add(CKA_LABEL, "bio key");
  CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  P11_OK(f->C_GenerateKeyPair(s, &gen, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  P11_OK(f->C_Logout(s));
  ctl({"enroll", "PALM", "5", "0f0e0d"});
  Tpl t;
  t.ulong(CKA_CLASS, CKO_VQ_FINGERPRINT_SET);
  std::vector<CK_OBJECT_HANDLE> sets = find(f, s, t);
  ASSERT_EQ(1u, sets.size());
  Bytes data = unhex("0f0e0d");
  // The fingerprint login alone lets the session sign with the private key made under the PIN.
  P11_OK(ex->C_EX_FingerprintLogin(s, sets[0], data.data(), data.size()));
  CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
  Bytes hash(32, 9), sig(64);
  CK_ULONG len = sig.size();
  P11_OK(f->C_SignInit(s, &mech, priv));
  P11_OK(f->C_Sign(s, hash.data(), hash.size(), sig.data(), &len));
  // Enrolling needs the user PIN, which opens the keys for the set.
  ProcResult r = runProcess({VQTOKENCTL_PATH, "enroll", "PALM", "6", "01", "--user-pin", "00000000"}, {},
                            {{"VQPKCS11_STATE_DIR", dir.path()}});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("wrong user PIN"));
}

TEST_F(Token, KeyObjectsCarryTheDefaultsTheSystemRelyOn) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  Tpl pt, vt;
  pt.flag(CKA_TOKEN, true).add(CKA_EC_PARAMS, kP256Oid).add(CKA_ID, Bytes{1, 2});
  vt.flag(CKA_TOKEN, true).add(CKA_ID, Bytes{1, 2});
  CK_MECHANISM mech = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  P11_OK(f->C_GenerateKeyPair(s, &mech, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  EXPECT_NE(0u, pub);
  EXPECT_NE(0u, priv);
  // The public key defaults to public, and the private key to private and able to sign.
  EXPECT_EQ(Bytes{0}, attr(f, s, pub, CKA_PRIVATE));
  EXPECT_EQ(Bytes{1}, attr(f, s, priv, CKA_PRIVATE));
  EXPECT_EQ(Bytes{1}, attr(f, s, priv, CKA_SIGN));
  for (CK_OBJECT_HANDLE h : {pub, priv}) EXPECT_EQ(Bytes{0}, attr(f, s, h, CKA_VQ_JOURNAL_KEY));
  // Start and end dates are present but empty: attr answers CKR_OK with length 0, not an invalid
  // type.
  for (CK_OBJECT_HANDLE h : {pub, priv})
    for (CK_ATTRIBUTE_TYPE t : {CKA_START_DATE, CKA_END_DATE}) {
      CK_RV rv;
      EXPECT_TRUE(attr(f, s, h, t, &rv).empty());
      EXPECT_EQ(CKR_OK, rv);
    }
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  // Handle 0 is never a valid object.
  EXPECT_EQ("CKR_OBJECT_HANDLE_INVALID", rvName(f->C_GetAttributeValue(s, 0, &a, 1)));
  // The private key disappears from searches and reads without the login.
  P11_OK(f->C_Logout(s));
  Tpl byId;
  byId.add(CKA_ID, Bytes{1, 2});
  // After logout a search by the shared ID finds only the public key, and the private handle
  // cannot be read.
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{pub}), find(f, s, byId));
  EXPECT_EQ("CKR_OBJECT_HANDLE_INVALID", rvName(f->C_GetAttributeValue(s, priv, &a, 1)));
}

TEST_F(Token, KeyGenerationRefusesWhatTheTokenCannotMake) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    const char* rv;
  } cases[] = {
      {"secp224r1", CKM_EC_KEY_PAIR_GEN, CKA_EC_PARAMS, unhex("06052b81040021"), "CKR_CURVE_NOT_SUPPORTED"},
      {"explicit parameters", CKM_EC_KEY_PAIR_GEN, CKA_EC_PARAMS, unhex("3003020101"), "CKR_CURVE_NOT_SUPPORTED"},
      {"no curve", CKM_EC_KEY_PAIR_GEN, CKA_LABEL, bytes("x"), "CKR_TEMPLATE_INCOMPLETE"},
      {"RSA 8192", CKM_RSA_PKCS_KEY_PAIR_GEN, CKA_MODULUS_BITS, Bytes{0, 0x20, 0, 0, 0, 0, 0, 0},
       "CKR_KEY_SIZE_RANGE"},
      {"RSA without size", CKM_RSA_PKCS_KEY_PAIR_GEN, CKA_LABEL, bytes("x"), "CKR_TEMPLATE_INCOMPLETE"},
      {"AES", CKM_AES_KEY_GEN, CKA_LABEL, bytes("x"), "CKR_MECHANISM_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tpl pt, vt;
    // Only the public template gets the attribute; the private template stays empty.
    pt.add(c.type, c.value);
    CK_MECHANISM mech = {c.mech, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(c.rv, rvName(f->C_GenerateKeyPair(s, &mech, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv)));
  }
}

// Key-pair generation stores both halves or neither: the sealed values of a token
// private key need a login, so without one the call leaves nothing behind.
TEST_F(Token, KeyPairGenerationStoresBothHalvesOrNeither) {
  CK_SESSION_HANDLE s = open();
  Tpl pt, vt, all;
  // The public half is a session object and the private half a non-private token object. Only the
  // private half is stored in the state file.
  pt.flag(CKA_TOKEN, false).ulong(CKA_MODULUS_BITS, 1024);
  vt.flag(CKA_TOKEN, true).flag(CKA_PRIVATE, false);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // An empty template matches every visible object.
  const size_t before = find(f, s, all).size();
  const Bytes state = dir.read("state");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The handles start invalid so the test can see that a refused call leaves them alone.
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
    EXPECT_EQ("CKR_USER_NOT_LOGGED_IN",
              rvName(f->C_GenerateKeyPair(s, &gen, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv)));
    EXPECT_EQ(CK_INVALID_HANDLE, pub);
    EXPECT_EQ(CK_INVALID_HANDLE, priv);
    EXPECT_EQ(before, find(f, s, all).size());
  }
  // Three refused calls left the state file byte for byte the same.
  EXPECT_TRUE(state == dir.read("state"));
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  P11_OK(f->C_GenerateKeyPair(s, &gen, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  // With the login, the same templates store both halves.
  EXPECT_EQ(before + 2, find(f, s, all).size());
}

// A single-part call after an update is refused and, as every single-part call that
// is no size query, ends the operation.
TEST_F(Token, SinglePartCallAfterAnUpdateEndsTheOperation) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  Tpl pt, vt;
  pt.ulong(CKA_MODULUS_BITS, 1024);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  P11_OK(f->C_GenerateKeyPair(s, &gen, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0}, shaRsa = {CKM_SHA256_RSA_PKCS, nullptr, 0},
               rsa = {CKM_RSA_PKCS, nullptr, 0};
  Bytes in(16, 5), out(128);
  CK_ULONG n = 0;
  struct Case {
    const char* name;
    // The four calls of one operation type: init, update, single-part and final.
    std::function<CK_RV()> init, update, single, final;
  } cases[] = {
      {"digest", [&] { return f->C_DigestInit(s, &sha); },
       [&] { return f->C_DigestUpdate(s, in.data(), in.size()); },
       [&] { return f->C_Digest(s, in.data(), in.size(), out.data(), &(n = out.size())); },
       [&] { return f->C_DigestFinal(s, out.data(), &(n = out.size())); }},
      {"sign", [&] { return f->C_SignInit(s, &shaRsa, priv); },
       [&] { return f->C_SignUpdate(s, in.data(), in.size()); },
       [&] { return f->C_Sign(s, in.data(), in.size(), out.data(), &(n = out.size())); },
       [&] { return f->C_SignFinal(s, out.data(), &(n = out.size())); }},
      {"verify", [&] { return f->C_VerifyInit(s, &shaRsa, pub); },
       [&] { return f->C_VerifyUpdate(s, in.data(), in.size()); },
       [&] { return f->C_Verify(s, in.data(), in.size(), out.data(), out.size()); },
       [&] { return f->C_VerifyFinal(s, out.data(), out.size()); }},
      {"encrypt", [&] { return f->C_EncryptInit(s, &rsa, pub); },
       [&] { return f->C_EncryptUpdate(s, in.data(), in.size(), out.data(), &(n = out.size())); },
       [&] { return f->C_Encrypt(s, in.data(), in.size(), out.data(), &(n = out.size())); },
       [&] { return f->C_EncryptFinal(s, out.data(), &(n = out.size())); }},
      {"decrypt", [&] { return f->C_DecryptInit(s, &rsa, priv); },
       [&] { return f->C_DecryptUpdate(s, out.data(), out.size(), in.data(), &(n = in.size())); },
       [&] { return f->C_Decrypt(s, out.data(), out.size(), in.data(), &(n = in.size())); },
       [&] { return f->C_DecryptFinal(s, in.data(), &(n = in.size())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P11_OK(c.init());
    P11_OK(c.update());
    // The single-part call is refused after an update.
    EXPECT_EQ("CKR_OPERATION_ACTIVE", rvName(c.single()));
    // Final then finds no operation, which shows the refused call ended it.
    EXPECT_EQ("CKR_OPERATION_NOT_INITIALIZED", rvName(c.final()));
    // A new init succeeds, so nothing was left active. This operation stays open when the loop
    // moves to the next type.
    P11_OK(c.init());
  }
}

// A PSS salt length counts bytes: one that no key can hold is refused, never cut down
// to a small salt or to one of OpenSSL's negative codes (the digest length, or any
// salt on verification).
TEST_F(Token, PssSaltLengthsBeyondAnyKeyAreRefused) {
  CK_SESSION_HANDLE s = open();
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  Tpl pt, vt;
  pt.ulong(CKA_MODULUS_BITS, 1024).flag(CKA_VERIFY, true);
  vt.flag(CKA_SIGN, true);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  P11_OK(f->C_GenerateKeyPair(s, &gen, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv));
  Bytes hash(32, 1), sig(128);
  CK_ULONG len = sig.size();
  // First a valid 32-byte salt, to produce a real signature for the verify cases.
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM mech = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
  P11_OK(f->C_SignInit(s, &mech, priv));
  P11_OK(f->C_Sign(s, hash.data(), hash.size(), sig.data(), &len));
  struct Case {
    const char* name;
    CK_ULONG saltLen;
  } cases[] = {{"2^32 + 32", static_cast<CK_ULONG>(0x100000020ULL)},
               {"32-bit -1", 0xFFFFFFFFUL},
               {"32-bit -2", 0xFFFFFFFEUL},
               {"all ones", ~CK_ULONG(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pss.sLen = c.saltLen;
    P11_OK(f->C_SignInit(s, &mech, priv));
    len = sig.size();
    Bytes other(128);
    // The output goes to another buffer so sig keeps the valid signature for Verify.
    EXPECT_EQ("CKR_MECHANISM_PARAM_INVALID", rvName(f->C_Sign(s, hash.data(), hash.size(), other.data(), &len)));
    P11_OK(f->C_VerifyInit(s, &mech, pub));
    // Even a valid signature is refused when the salt length is invalid.
    EXPECT_EQ("CKR_MECHANISM_PARAM_INVALID", rvName(f->C_Verify(s, hash.data(), hash.size(), sig.data(), sig.size())));
  }
}

TEST_F(Token, NullLengthPointerEndsTheOperation) {
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_NO_FATAL_FAILURE(userEcPair(s, pub, priv));
  CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
  Bytes hash(32, 1);
  P11_OK(f->C_SignInit(s, &mech, priv));
  // A second SignInit while one is active is refused.
  EXPECT_EQ("CKR_OPERATION_ACTIVE", rvName(f->C_SignInit(s, &mech, priv)));
  // A null length pointer is refused and ends the operation, so the next SignInit succeeds.
  EXPECT_EQ("CKR_ARGUMENTS_BAD", rvName(f->C_Sign(s, hash.data(), hash.size(), nullptr, nullptr)));
  P11_OK(f->C_SignInit(s, &mech, priv));
  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
  // A digest can start while the sign operation is active.
  P11_OK(f->C_DigestInit(s, &sha));
  EXPECT_EQ("CKR_ARGUMENTS_BAD", rvName(f->C_Digest(s, hash.data(), hash.size(), nullptr, nullptr)));
  P11_OK(f->C_DigestInit(s, &sha));
}

TEST_F(Token, FullMemoryRefusesNewObjects) {
  ctl({"create", "M1", "--profile", "mini", "--slot", "4"});
  CK_SESSION_HANDLE s = open(4);
  Tpl t;
  // 30000-byte token objects on the small mini profile.
  t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).add(CKA_VALUE, Bytes(30000, 1));
  CK_OBJECT_HANDLE h = 0;
  P11_OK(f->C_CreateObject(s, t.data(), t.size(), &h));
  P11_OK(f->C_CreateObject(s, t.data(), t.size(), &h));
  // The third object does not fit.
  EXPECT_EQ("CKR_DEVICE_MEMORY", rvName(f->C_CreateObject(s, t.data(), t.size(), &h)));
  CK_TOKEN_INFO ti;
  P11_OK(f->C_GetTokenInfo(4, &ti));
  EXPECT_LT(ti.ulFreePublicMemory, 30000u);
}

// ---------------------------------------------------------------------------
// Several processes on one state directory

TEST_F(Token, AnotherProcessSeesObjectsAndPinCounters) {
  CK_SESSION_HANDLE s = open();
  dataObject(s, "from-the-test");
  std::map<std::string, std::string> env = toolEnv(dir.path());
  // A separate pkcs11-tool process loads the module on the same state directory.
  ProcResult list = runProcess({"pkcs11-tool", "--module", VQPKCS11_MODULE_PATH, "-O"}, {}, env);
  ASSERT_TRUE(list.ok()) << list.err;
  EXPECT_NE(std::string::npos, std::string(list.out.begin(), list.out.end()).find("from-the-test"));
  dir.write("payload", bytes("written by pkcs11-tool"));
  ProcResult write = runProcess({"pkcs11-tool", "--module", VQPKCS11_MODULE_PATH, "--write-object",
                                 dir.file("payload"), "--type", "data", "--label", "from-the-tool"},
                                {}, env);
  ASSERT_TRUE(write.ok()) << write.err;
  Tpl t;
  t.add(CKA_LABEL, "from-the-tool");
  // A fresh search sees the tool's object, so the state was read again.
  std::vector<CK_OBJECT_HANDLE> found = find(f, s, t);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(hex(bytes("written by pkcs11-tool")), hex(attr(f, s, found[0], CKA_VALUE)));
  // A wrong PIN in the tool costs a try that this process sees.
  ProcResult bad = runProcess({"pkcs11-tool", "--module", VQPKCS11_MODULE_PATH, "-l", "--pin", "00000000", "-O"},
                              {}, env);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(9u, extInfo().ulUserRetryLeft);
}

TEST_F(Token, ConcurrentWritersLoseNothing) {
  // Finalised before forking so each child starts its module uninitialised and initialises it
  // itself.
  P11_OK(f->C_Finalize(nullptr));
  constexpr int kProcs = 4, kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The failed calls are summed and become the child's exit status.
      int failures = initialize(f) != CKR_OK;
      CK_SESSION_HANDLE s = 0;
      failures += f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK;
      for (int i = 0; i < kEach; ++i) {
        Tpl t;
        t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).add(CKA_LABEL, "w" + std::to_string(p) + "-" + std::to_string(i));
        CK_OBJECT_HANDLE h;
        failures += f->C_CreateObject(s, t.data(), t.size(), &h) != CKR_OK;
      }
      f->C_Finalize(nullptr);
      // _exit leaves the child without running the parent's exit handlers or destructors.
      _exit(failures);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Reinitialised after the children finish.
  P11_OK(initialize(f));
  CK_SESSION_HANDLE s = open();
  Tpl t;
  t.ulong(CKA_CLASS, CKO_DATA);
  std::set<std::string> labels;
  // The labels are unique, so a lost write shows as fewer than 60.
  for (CK_OBJECT_HANDLE h : find(f, s, t)) {
    Bytes l = attr(f, s, h, CKA_LABEL);
    labels.insert(std::string(l.begin(), l.end()));
  }
  EXPECT_EQ(static_cast<size_t>(kProcs * kEach), labels.size());
}

// A child forked from a process that uses the module changes the token through the
// module it inherited; the parent's next calls see the change, and the child's.
TEST_F(Token, ChangesOfAForkedChildAreSeenByItsParent) {
  CK_SESSION_HANDLE s = open();
  dataObject(s, "before-the-fork");
  Tpl byLabel;
  byLabel.add(CKA_LABEL, "from-the-child");
  ASSERT_TRUE(find(f, s, byLabel).empty());
  // The child inherits the module in use and session s.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Tpl t;
    t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).add(CKA_LABEL, "from-the-child");
    CK_OBJECT_HANDLE h = 0;
    int failures = f->C_CreateObject(s, t.data(), t.size(), &h) != CKR_OK;
    // The child must also see its own object.
    failures += find(f, s, byLabel).size() != 1;
    _exit(failures);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's next search sees the child's object.
  EXPECT_EQ(1u, find(f, s, byLabel).size());
}

// Children that inherited a module in use write alongside their parent: each must take
// the state's lock through a file of its own, or their writes overwrite each other.
TEST_F(Token, WritersForkedFromAModuleInUseLoseNothing) {
  CK_SESSION_HANDLE s = open();
  dataObject(s, "before-the-fork");  // the parent's lock file is open now
  // Two children, p = 1 and 2, and the parent as p = 0, all write at once.
  constexpr int kProcs = 3, kEach = 15;
  auto write = [&](int p) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      Tpl t;
      t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).add(CKA_LABEL, "w" + std::to_string(p) + "-" + std::to_string(i));
      CK_OBJECT_HANDLE h;
      failures += f->C_CreateObject(s, t.data(), t.size(), &h) != CKR_OK;
    }
    return failures;
  };
  std::vector<pid_t> kids;
  for (int p = 1; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(write(p));
    kids.push_back(pid);
  }
  EXPECT_EQ(0, write(0));
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Tpl t;
  t.ulong(CKA_CLASS, CKO_DATA);
  // 45 new objects plus the one from before the fork.
  EXPECT_EQ(static_cast<size_t>(kProcs * kEach + 1), find(f, s, t).size());
}

// The module's random generator serves every thread, and a forked child, which starts
// with a copy of its state, must not repeat what its parent draws.
TEST_F(Token, RandomBytesAreFreshAcrossThreadsAndForks) {
  CK_SESSION_HANDLE s = open();
  auto draw = [&] {
    Bytes b(32);
    EXPECT_EQ(CKR_OK, f->C_GenerateRandom(s, b.data(), b.size()));
    return b;
  };
  // One draw before the threads. Its result is not kept in `seen`.
  draw();
  std::set<Bytes> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Bytes b = draw();
        // `seen` is shared by the four threads, so it is guarded.
        std::lock_guard<std::mutex> lock(m);
        seen.insert(b);
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads × 50 draws; any repeat leaves fewer than 200.
  EXPECT_EQ(200u, seen.size());

  // _Fork runs no fork handlers, as a process that clones itself directly.
  for (const auto& [name, forkFn] : {std::make_pair("fork", &fork), std::make_pair("_Fork", &_Fork)}) {
    SCOPED_TRACE(name);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = forkFn();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Bytes b = draw();
      // The child writes its draw to the pipe; the exit status reports whether the whole write
      // succeeded.
      _exit(write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1);
    }
    // The parent closes its write end, so the read ends if the child dies without writing.
    close(fds[1]);
    // The parent draws after the fork. Its bytes must differ from the child's.
    const Bytes parent = draw();
    Bytes child(parent.size());
    EXPECT_EQ(static_cast<ssize_t>(child.size()), read(fds[0], child.data(), child.size()));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(parent, child);
  }
}

TEST_F(Token, ControlToolCommandsAndRefusals) {
  // The tool path is prepended here rather than through ctl, because ctl fails the test on a
  // non-zero status and several cases must fail.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VQTOKENCTL_PATH);
    return runProcess(args, {}, {{"VQPKCS11_STATE_DIR", dir.path()}});
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // expected in stdout or stderr
  } cases[] = {
      {{"profiles"}, 0, "sigma3-nfc"},
      {{"add-slot", "0x20", "SAFETECH DEDUREZEZ reader"}, 0, ""},
      {{"add-slot", "4"}, 1, "slot exists"},
      {{"create", "T2", "--profile", "nosuch"}, 1, "unknown profile"},
      {{"create", "T2", "--user-pin", "12"}, 1, "PIN length"},
      {{"create", "T2", "--slot", "32"}, 0, ""},
      {{"create", "T2"}, 1, "token exists"},
      {{"insert", "0000000001", "4"}, 1, "already inserted"},
      {{"move", "4", "9"}, 1, "need a full and an empty slot"},
      {{"enroll", "T2", "1", "aa"}, 1, "no fingerprint reader"},
      {{"status"}, 0, "token T2: profile sigma3"},
      {{"delete", "T2"}, 0, ""},
      {{"frobnicate"}, 2, "unknown command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcResult r = run(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    // Cases with no expected output match anywhere, so only their status is checked.
    EXPECT_NE(std::string::npos, (std::string(r.out.begin(), r.out.end()) + r.err).find(c.output));
  }
  // The new slot carries its description; the deleted token left slot 32 empty.
  CK_SLOT_INFO si;
  P11_OK(f->C_GetSlotInfo(32, &si));
  // The slot description keeps the text given to add-slot.
  EXPECT_EQ("SAFETECH DEDUREZEZ reader", std::string(reinterpret_cast<char*>(si.slotDescription), 25));
  EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
  // Reset returns to the three starting slots.
  EXPECT_EQ(0, run({"reset"}).status);
  CK_ULONG n = 0;
  P11_OK(f->C_GetSlotList(CK_FALSE, nullptr, &n));
  EXPECT_EQ(3u, n);
}

// ---------------------------------------------------------------------------
// Test hooks and independent tools

TEST_F(Token, InjectedFailuresAndTheCallTrace) {
  // Tracing starts here, so SetUp's C_Initialize is not in the trace.
  hooks().trace(1);
  hooks().inject("C_Login", CKR_DEVICE_REMOVED);
  CK_SESSION_HANDLE s = open();
  // The injection makes the next C_Login fail with the given code.
  EXPECT_EQ(CKR_DEVICE_REMOVED, f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));
  P11_OK(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()));  // one-shot
  hooks().inject("C_EX_GetJournal", CKR_DEVICE_ERROR);
  CK_ULONG len = 0;
  EXPECT_EQ(CKR_DEVICE_ERROR, ex->C_EX_GetJournal(1, nullptr, &len));
  // The size query with a null buffer returns the trace length; the second call fills it.
  std::string trace(hooks().traceRead(nullptr, 0), '\0');
  hooks().traceRead(trace.data(), trace.size());
  // Each line is a function name and its return value in hex. 0x32 is CKR_DEVICE_REMOVED and 0x30
  // is CKR_DEVICE_ERROR.
  EXPECT_EQ("C_OpenSession 0x0\nC_Login 0x32\nC_Login 0x0\nC_EX_GetJournal 0x30\n", trace);
}

TEST_F(Token, TraceFileRecordsTheCallsOfAnotherProgram) {
  std::map<std::string, std::string> env = toolEnv(dir.path());
  env["VQPKCS11_TRACE"] = dir.file("trace");
  f->C_Finalize(nullptr);
  std::map<std::string, std::string> failing = env;
  // The same injection, given to a child process as a function=value variable.
  failing["VQPKCS11_INJECT"] = "C_GetSlotList=0x30";
  EXPECT_FALSE(runProcess({"pkcs11-tool", "--module", VQPKCS11_MODULE_PATH, "-L"}, {}, failing).ok());
  ASSERT_TRUE(runProcess({"pkcs11-tool", "--module", VQPKCS11_MODULE_PATH, "-L"}, {}, env).ok());
  Bytes raw = dir.read("trace");
  std::string trace(raw.begin(), raw.end());
  // Both runs append; the first one's slot list fails by injection.
  EXPECT_EQ(0u, trace.find("C_Initialize 0x0\n")) << trace;
  EXPECT_NE(std::string::npos, trace.find("C_GetSlotList 0x30\n")) << trace;
  EXPECT_NE(std::string::npos, trace.find("C_GetSlotList 0x0\n")) << trace;
  // There is a second C_Initialize and no third, so both runs appended to one file.
  size_t second = trace.find("C_Initialize 0x0\n", 1);
  ASSERT_NE(std::string::npos, second) << trace;
  EXPECT_EQ(std::string::npos, trace.find("C_Initialize", second + 1)) << trace;
}

TEST_F(Token, Pkcs11ToolWorksAgainstTheModule) {
  std::map<std::string, std::string> env = toolEnv(dir.path());
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", VQPKCS11_MODULE_PATH});
    ProcResult r = runProcess(args, {}, env);
    EXPECT_TRUE(r.ok()) << r.err;
    return std::string(r.out.begin(), r.out.end()) + r.err;
  };
  // Finalised while pkcs11-tool runs, and reinitialised at the end.
  f->C_Finalize(nullptr);
  EXPECT_NE(std::string::npos, tool({"-L"}).find("Velkor Sigma"));
  EXPECT_NE(std::string::npos, tool({"-M"}).find("ECDSA"));
  // Two key pairs, told apart by ID: 0a for EC and 0b for RSA.
  tool({"-l", "--pin", kUserPin, "--keypairgen", "--key-type", "EC:prime256v1", "--id", "0a", "--label", "ec"});
  tool({"-l", "--pin", kUserPin, "--keypairgen", "--key-type", "rsa:1024", "--id", "0b", "--label", "rsa"});
  EXPECT_NE(std::string::npos, tool({"-O"}).find("ec"));
  dir.write("msg", bytes("signed by pkcs11-tool"));
  tool({"-l", "--pin", kUserPin, "--sign", "--id", "0b", "-m", "SHA256-RSA-PKCS", "-i", dir.file("msg"), "-o",
        dir.file("sig")});
  // The RSA public key is exported as DER, and OpenSSL checks the token's signature against it.
  tool({"--read-object", "--type", "pubkey", "--id", "0b", "-o", dir.file("pub.der")});
  ProcResult v = runProcess({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", dir.file("pub.der"),
                             "-signature", dir.file("sig"), dir.file("msg")});
  EXPECT_TRUE(v.ok()) << v.err;
  // pkcs11-tool's self-test must report no errors.
  std::string test = tool({"-l", "--pin", kUserPin, "--test"});
  EXPECT_NE(std::string::npos, test.find("No errors")) << test;
  P11_OK(initialize(f));
}

}  // namespace
