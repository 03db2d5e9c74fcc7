/*
 * Gives a Cryptoki module an object layer. Pkcs11 finds C_GetFunctionList in the program's global
 * symbol scope, initialises the module and keeps one Slot per slot that holds a token. A Slot
 * makes a Token while a token is present, a Token opens Sessions, and a Session's search yields
 * Objects that read attributes. Every call goes through detail::Wrapper, which hands any return
 * code other than CKR_OK to Pkcs11Exception::emit. Each of these objects keeps a raw pointer to
 * the Pkcs11 instance's Wrapper, and m_mutex guards the slot map in getSlotList and
 * waitForSlotEvent.
 */
#include "Pkcs11.h"

#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>

#include "../ScopeGuard.h"

namespace velkor {
namespace pkcs11 {

using vt::scopeGuard::reportToStderr;
using vt::scopeGuard::ScopeExit;
using vt::scopeGuard::ScopeFail;

namespace detail {

namespace {

// Shared by every Wrapper method, so a failing Cryptoki call never returns normally through the
// wrapper.
inline void check(CK_RV rv) {
  if (rv != CKR_OK) Pkcs11Exception::emit(rv);
}

}  // namespace

void Wrapper::initialize(CK_C_INITIALIZE_ARGS* args) const { check(m_functions->C_Initialize(args)); }

void Wrapper::finalize(void* reserved) const { check(m_functions->C_Finalize(reserved)); }

void Wrapper::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) const {
  check(m_functions->C_GetSlotList(tokenPresent, slots, count));
}

void Wrapper::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) const {
  check(m_functions->C_GetSlotInfo(slot, info));
}

void Wrapper::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) const {
  check(m_functions->C_GetTokenInfo(slot, info));
}

void Wrapper::openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                          CK_SESSION_HANDLE* session) const {
  check(m_functions->C_OpenSession(slot, flags, application, notify, session));
}

void Wrapper::closeSession(CK_SESSION_HANDLE session) const {
  check(m_functions->C_CloseSession(session));
}

void Wrapper::login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const unsigned char* pin,
                    CK_ULONG pinLength) const {
  // C_Login's prototype takes a non-const pointer, but the PIN is only an input there.
  check(m_functions->C_Login(session, userType, const_cast<unsigned char*>(pin), pinLength));
}

void Wrapper::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                CK_ATTRIBUTE* attributes, CK_ULONG count) const {
  check(m_functions->C_GetAttributeValue(session, object, attributes, count));
}

void Wrapper::findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const {
  check(m_functions->C_FindObjectsInit(session, attributes, count));
}

void Wrapper::findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                          CK_ULONG* count) const {
  check(m_functions->C_FindObjects(session, objects, maxCount, count));
}

void Wrapper::findObjectsFinal(CK_SESSION_HANDLE session) const {
  check(m_functions->C_FindObjectsFinal(session));
}

void Wrapper::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) const {
  check(m_functions->C_WaitForSlotEvent(flags, slot, reserved));
}

}  // namespace detail

// ---- Object

Template Object::getAttributeValue(const std::vector<AttributeType>& types) const {
  std::vector<CK_ATTRIBUTE> query;
  query.reserve(types.size());
  // First pass: a null pValue makes C_GetAttributeValue report only each value's length in
  // ulValueLen. Any code but CKR_OK, such as an invalid or sensitive attribute, throws here, so
  // one unavailable type fails the whole call.
  for (AttributeType type : types) query.push_back({static_cast<CK_ATTRIBUTE_TYPE>(type), nullptr, 0});
  m_wrapper->getAttributeValue(m_session, m_object, query.data(), query.size());

  Template result;
  // The entries now carry the lengths from the first pass; the second call writes the values
  // through the pValue pointers of the Template's raw attributes.
  for (const CK_ATTRIBUTE& entry : query) result.addUninitializedAttribute(entry);
  std::vector<CK_ATTRIBUTE> raw = result.rawAttributes();
  m_wrapper->getAttributeValue(m_session, m_object, raw.data(), raw.size());
  return result;
}

// ---- Session

Session::Session(const detail::Wrapper* wrapper, CK_SLOT_ID slot, Flags flags) : m_wrapper(wrapper) {
  // Cryptoki requires the serial flag on every session, so callers pass only the other flags. No
  // notification callback or application pointer is given.
  m_wrapper->openSession(slot, flags | CKF_SERIAL_SESSION, nullptr, nullptr, &m_session);
}

Session::Session(Session&& other) noexcept : m_wrapper(other.m_wrapper), m_session(other.m_session) {
  // Handle 0 stands for "no session", so the moved-from destructor skips C_CloseSession and the
  // session closes once.
  other.m_session = 0;
}

Session::~Session() {
  if (m_session == 0) return;
  // A destructor must not throw, so a failed close is swallowed.
  try {
    m_wrapper->closeSession(m_session);
  } catch (const std::exception&) {
    // Nothing to do about a session the module will not close.
  }
}

void Session::login(const std::string& pin, UserType userType) {
  m_wrapper->login(m_session, static_cast<CK_USER_TYPE>(userType),
                   reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
}

std::vector<Object> Session::findObjects(Template& search) {
  constexpr CK_ULONG kBatch = 32;
  std::vector<CK_ATTRIBUTE> raw = search.rawAttributes();
  m_wrapper->findObjectsInit(m_session, raw.data(), raw.size());
  // Runs C_FindObjectsFinal however the function leaves, including a throw from findObjects, so
  // the session is not left in an active search. An error from it goes to reportToStderr rather
  // than being thrown.
  ScopeExit finalGuard([this] { m_wrapper->findObjectsFinal(m_session); }, reportToStderr);

  std::vector<Object> found;
  CK_OBJECT_HANDLE handles[kBatch];
  // Reads batches until a call returns none. For example, 70 matches take calls returning 32, 32,
  // 6 and 0.
  for (;;) {
    CK_ULONG count = 0;
    m_wrapper->findObjects(m_session, handles, kBatch, &count);
    if (count == 0) break;
    // The i < kBatch bound keeps the copy inside handles even if a module reports more than
    // maxCount.
    for (CK_ULONG i = 0; i < count && i < kBatch; ++i) found.emplace_back(m_wrapper, m_session, handles[i]);
  }
  return found;
}

// ---- Token

namespace {

// Bytes up to the last non-blank: the fields are blank-padded, never NUL-terminated.
template <size_t N>
std::string trimmed(const CK_UTF8CHAR (&field)[N]) {
  // For example, a 16-byte field holding "1234" and twelve blanks gives "1234"; an all-blank field
  // gives "".
  size_t length = N;
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

}  // namespace

Token::Token(const detail::Wrapper* wrapper, CK_SLOT_ID slot) : m_wrapper(wrapper), m_slot(slot) {}

void Token::checkPresent() const {
  // Atomic so that detach() and these checks may run on different threads without a data race.
  if (!m_present.load()) throw TokenNotPresentException();
}

CK_TOKEN_INFO Token::readInfo() const {
  CK_TOKEN_INFO info{};
  m_wrapper->getTokenInfo(m_slot, &info);
  return info;
}

std::string Token::serialNumber() const {
  checkPresent();
  // The first call for each field reads C_GetTokenInfo; later calls return the cached text, but
  // only while the token is still present.
  if (!m_serialNumber) m_serialNumber = trimmed(readInfo().serialNumber);
  return *m_serialNumber;
}

std::string Token::model() const {
  checkPresent();
  if (!m_model) m_model = trimmed(readInfo().model);
  return *m_model;
}

std::string Token::manufacturerId() const {
  checkPresent();
  if (!m_manufacturerId) m_manufacturerId = trimmed(readInfo().manufacturerID);
  return *m_manufacturerId;
}

std::array<std::uint8_t, 4> Token::version() const {
  checkPresent();
  if (!m_version) {
    const CK_TOKEN_INFO info = readInfo();
    m_version = std::array<std::uint8_t, 4>{info.hardwareVersion.major, info.hardwareVersion.minor,
                                            info.firmwareVersion.major, info.firmwareVersion.minor};
  }
  return *m_version;
}

Session Token::openSession(Session::Flags flags) {
  checkPresent();
  try {
    // If the open fails because the token is gone, the token marks itself absent, so later calls
    // fail at checkPresent without reaching the module. Other errors pass through unchanged.
    return Session(m_wrapper, m_slot, flags);
  } catch (const TokenNotPresentException&) {
    m_present.exchange(false);
    throw TokenNotPresentException();
  }
}

// Nothing sets m_present back to true; a re-inserted token gets a new Token from
// Slot::updateToken.
void Token::detach() { m_present.exchange(false); }

// ---- Slot

Slot::Slot(const detail::Wrapper* wrapper, CK_SLOT_ID slot) : m_wrapper(wrapper), m_slot(slot) {
  CK_SLOT_INFO info{};
  m_wrapper->getSlotInfo(m_slot, &info);
  if (info.flags & CKF_TOKEN_PRESENT) m_token = std::make_shared<Token>(m_wrapper, m_slot);
}

// When a token is present and one is already held, the same Token object is kept for existing
// holders. When it is absent, the old Token is detached before it is dropped, so anyone still
// holding it gets TokenNotPresentException.
void Slot::updateToken(const CK_SLOT_INFO& info) {
  if (info.flags & CKF_TOKEN_PRESENT) {
    if (!m_token) m_token = std::make_shared<Token>(m_wrapper, m_slot);
    return;
  }
  if (m_token) {
    m_token->detach();
    m_token.reset();
  }
}

// ---- Pkcs11

namespace {

void* openGlobalScope() {
  // A null file name yields the main program and the libraries in its global scope, so the module
  // must be linked in or loaded globally.
  void* handle = dlopen(nullptr, RTLD_NOW);
  if (!handle) throw std::runtime_error(std::string("Cannot open the program's symbol scope: ") + dlerror());
  return handle;
}

CK_FUNCTION_LIST* bindFunctionList(void* library) {
  // This runs in a member initialiser, which the constructor body's try does not cover, so the
  // handle is closed here on any failure.
  try {
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (!getFunctionList) throw std::runtime_error("C_GetFunctionList is not linked into the program");
    CK_FUNCTION_LIST* functions = nullptr;
    const CK_RV rv = getFunctionList(&functions);
    if (rv != CKR_OK) Pkcs11Exception::emit(rv);
    if (!functions) throw std::runtime_error("C_GetFunctionList returned no function list");
    return functions;
  } catch (...) {
    dlclose(library);
    throw;
  }
}

}  // namespace

Pkcs11::Pkcs11() : m_library(openGlobalScope()), m_wrapper(bindFunctionList(m_library)) {
  try {
    CK_C_INITIALIZE_ARGS args{};
    // Zeroed args give no mutex callbacks; the flag lets the module use the operating system's own
    // locking.
    args.flags = CKF_OS_LOCKING_OK;
    m_wrapper.initialize(&args);
    m_initialized = true;

    // Armed only after initialize succeeded: if slot enumeration throws, the module is finalised
    // before the catch below unmaps it. A failed initialize is never finalised.
    ScopeFail undo(
        [this] {
          m_initialized = false;
          m_wrapper.finalize(nullptr);
        },
        reportToStderr);
    for (CK_SLOT_ID id : slotsWithToken()) {
      // emplace would ignore a duplicate anyway, but this skips building a Slot, which costs a
      // C_GetSlotInfo call.
      if (m_slots.count(id)) continue;
      m_slots.emplace(id, std::make_shared<Slot>(&m_wrapper, id));
    }
  } catch (...) {
    dlclose(m_library);
    throw;
  }
}

std::vector<CK_SLOT_ID> Pkcs11::slotsWithToken() const {
  for (;;) {
    CK_ULONG count = 0;
    // Two-call pattern: a null buffer asks only for the number of slots with a token.
    m_wrapper.getSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    try {
      m_wrapper.getSlotList(CK_TRUE, slots.data(), &count);
    } catch (const BufferTooSmallException&) {
      continue;  // a token arrived between the two calls
    }
    // The count may shrink between the calls if a token left. For example, 3 then 2 trims the
    // vector to 2.
    slots.resize(count);
    return slots;
  }
}

Pkcs11::~Pkcs11() {
  // The constructor's catch handles its own failures, so this runs only for a fully built module.
  if (m_initialized) {
    try {
      m_wrapper.finalize(nullptr);
      m_initialized = false;
    } catch (const std::exception&) {
      return;  // the module may still use its code: keep it mapped
    }
  }
  dlclose(m_library);
}

void Pkcs11::finalize() {
  // If this throws, m_initialized stays true and the destructor tries again; after success the
  // destructor only unmaps.
  m_wrapper.finalize(nullptr);
  m_initialized = false;
}

std::vector<std::shared_ptr<Slot>> Pkcs11::getSlotList(bool tokenPresent) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::shared_ptr<Slot>> slots;
  slots.reserve(m_slots.size());
  // Slots whose token left stay in the map and are listed when tokenPresent is false. Order
  // follows the unordered_map.
  for (const auto& [id, slot] : m_slots)
    if (!tokenPresent || slot->token()) slots.push_back(slot);
  return slots;
}

std::shared_ptr<Slot> Pkcs11::waitForSlotEvent() {
  CK_SLOT_ID id = 0;
  // Flags 0 makes the call block. It runs before the lock is taken, so other threads can list
  // slots meanwhile.
  m_wrapper.waitForSlotEvent(0, &id, nullptr);
  CK_SLOT_INFO info{};
  m_wrapper.getSlotInfo(id, &info);

  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_slots.find(id);
  // A slot not seen before is added; its constructor and updateToken then agree on the fresh info.
  if (it == m_slots.end()) it = m_slots.emplace(id, std::make_shared<Slot>(&m_wrapper, id)).first;
  it->second->updateToken(info);
  return it->second;
}

}  // namespace pkcs11
}  // namespace velkor
