#pragma once
// Object layer over the Cryptoki module linked into the program: module, slots,
// tokens, sessions and objects. Every failing call surfaces as the exception class
// of its return code.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Attributes.h"
#include "Exceptions.h"
#include "vqpkcs11/cryptoki.h"

namespace velkor {
namespace pkcs11 {

namespace detail {

// One const call per Cryptoki function the host uses; a return value other than
// CKR_OK is thrown through Pkcs11Exception::emit.
class Wrapper {
 public:
  explicit Wrapper(CK_FUNCTION_LIST* functions) : m_functions(functions) {}

  void initialize(CK_C_INITIALIZE_ARGS* args) const;
  void finalize(void* reserved) const;
  void getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) const;
  void getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) const;
  void getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) const;
  void openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                   CK_SESSION_HANDLE* session) const;
  void closeSession(CK_SESSION_HANDLE session) const;
  void login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const unsigned char* pin,
             CK_ULONG pinLength) const;
  void getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                         CK_ATTRIBUTE* attributes, CK_ULONG count) const;
  void findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count) const;
  void findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                   CK_ULONG* count) const;
  void findObjectsFinal(CK_SESSION_HANDLE session) const;
  void waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) const;
  CK_FUNCTION_LIST* functionList() const { return m_functions; }

 private:
  CK_FUNCTION_LIST* m_functions;
};

}  // namespace detail

class Object {
 public:
  Object(const detail::Wrapper* wrapper, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
      : m_wrapper(wrapper), m_session(session), m_object(object) {}

  // The object's values of the requested types (two passes: lengths, then values).
  Template getAttributeValue(const std::vector<AttributeType>& types) const;

  CK_OBJECT_HANDLE handle() const { return m_object; }

 private:
  const detail::Wrapper* m_wrapper;
  CK_SESSION_HANDLE m_session;
  CK_OBJECT_HANDLE m_object;
};

// Owns one open session; closes it on destruction.
class Session {
 public:
  using Flags = CK_FLAGS;

  // Opens a serial session (CKF_SERIAL_SESSION is always added).
  Session(const detail::Wrapper* wrapper, CK_SLOT_ID slot, Flags flags);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  void login(const std::string& pin, UserType userType);
  std::vector<Object> findObjects(Template& search);

  CK_SESSION_HANDLE handle() const { return m_session; }

 private:
  const detail::Wrapper* m_wrapper;
  CK_SESSION_HANDLE m_session = 0;
};

class Token {
 public:
  Token(const detail::Wrapper* wrapper, CK_SLOT_ID slot);

  // Token information, read once from C_GetTokenInfo and cached; trailing blanks
  // are cut from the text fields. A detached token throws TokenNotPresentException.
  std::string serialNumber() const;
  std::string model() const;
  std::string manufacturerId() const;
  // Hardware major, hardware minor, firmware major, firmware minor.
  std::array<std::uint8_t, 4> version() const;

  Session openSession(Session::Flags flags);
  CK_SLOT_ID slotId() const { return m_slot; }
  // The token has left its slot; final.
  void detach();

 private:
  void checkPresent() const;
  CK_TOKEN_INFO readInfo() const;

  const detail::Wrapper* m_wrapper;
  CK_SLOT_ID m_slot;
  std::atomic<bool> m_present{true};
  mutable std::optional<std::string> m_serialNumber;
  mutable std::optional<std::string> m_model;
  mutable std::optional<std::string> m_manufacturerId;
  mutable std::optional<std::array<std::uint8_t, 4>> m_version;
};

class Slot {
 public:
  // Reads the slot information and creates the token when one is present.
  Slot(const detail::Wrapper* wrapper, CK_SLOT_ID slot);

  std::shared_ptr<Token> token() const { return m_token; }
  CK_SLOT_ID slotId() const { return m_slot; }
  void updateToken(const CK_SLOT_INFO& info);

 private:
  const detail::Wrapper* m_wrapper;
  CK_SLOT_ID m_slot;
  std::shared_ptr<Token> m_token;
};

// The one module of the process; must outlive every Slot, Token, Session and Object.
class Pkcs11 {
 public:
  // Binds C_GetFunctionList in the program's global symbol scope, initialises the
  // module for OS locking and records the slots that hold a token.
  Pkcs11();
  Pkcs11(const Pkcs11&) = delete;
  Pkcs11& operator=(const Pkcs11&) = delete;
  ~Pkcs11();

  void finalize();
  std::vector<std::shared_ptr<Slot>> getSlotList(bool tokenPresent) const;
  // Blocks until the module reports a slot event; returns the updated slot.
  std::shared_ptr<Slot> waitForSlotEvent();
  CK_FUNCTION_LIST* functionList() const { return m_wrapper.functionList(); }
  void* library() const { return m_library; }

 private:
  std::vector<CK_SLOT_ID> slotsWithToken() const;

  void* m_library;
  detail::Wrapper m_wrapper;
  bool m_initialized = false;
  mutable std::mutex m_mutex;
  std::unordered_map<CK_SLOT_ID, std::shared_ptr<Slot>> m_slots;
};

}  // namespace pkcs11
}  // namespace velkor
