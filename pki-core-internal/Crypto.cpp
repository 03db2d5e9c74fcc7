/*
 * Starts OpenSSL with the token engine as its default and registers the plug-in's object
 * identifiers, then loads the PKCS#11 module from the plug-in folder and initializes it. It keeps
 * a registry of Pkcs11Device objects keyed by slot. enumerateDevices rebuilds the registry in
 * full, while waitForDeviceEvent and updateDevices update it slot by slot. Teardown has two steps:
 * close() marks m_closing under m_mutex, drops the devices, stops OpenSSL and finalizes the
 * module. The destructor then waits until m_waiting reaches zero before unloading the module.
 */
#include "Crypto.h"

#include <dlfcn.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <set>

#include "Exception.h"
#include "PinCache.h"
#include "Pkcs10Request.h"
#include "Pkcs11Device.h"
#include "Util.h"
#include "vqengine/vqengine.h"

namespace {

// Joined to the constructor's folder with a slash, so folder "/x" gives
// "/x/vqpkcs11.framework/vqpkcs11".
const char kModulePath[] = "vqpkcs11.framework/vqpkcs11";
// These are the keys of the map that updateDevices returns and the first member of
// waitForDeviceEvent's pair.
const char kConnected[] = "connected";
const char kDisconnected[] = "disconnected";

// OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_LOAD_CONFIG
constexpr uint64_t kOpensslInit = 0x86;
// Every method class but random numbers.
constexpr unsigned int kEngineMethods = ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND;
// The object library's "OID exists" error.
constexpr unsigned long kOidExists = 0x4000066;

// The NID of a new or already known object; NID_undef leaves the cause on the queue.
int createObject(const char* oid, const char* shortName, const char* longName) {
  const int nid = OBJ_create(oid, shortName, longName);
  // Returns at once on success or on any error other than "OID exists"; peeking leaves that error
  // on the queue for the caller.
  if (nid != NID_undef || ERR_peek_error() != kOidExists) return nid;
  // Known already: OpenSSL itself has some of them, and a second start has them all.
  ERR_get_error();
  return OBJ_txt2nid(longName);
}

// Registers the plug-in's object identifiers and the Russian name attributes with their
// string-table entries; false leaves the cause on the error queue.
bool registerObjects() {
  // Each row holds a name attribute's names and OID, plus the size range, string-type mask and
  // flags given to ASN1_STRING_TABLE_add.
  struct StringObject {
    const char* shortName;
    const char* longName;
    const char* oid;
    long minSize;
    long maxSize;
    unsigned long mask;
    unsigned long flags;
  };
  static const StringObject kRuOpensslStringObjects[] = {
      {"INN", "INN", "1.2.643.3.131.1.1", 1, 12, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
      {"OGRN", "OGRN", "1.2.643.100.1", 1, 13, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
      {"SNILS", "SNILS", "1.2.643.100.3", 1, 11, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
      {"INNLE", "INNLE", "1.2.643.100.4", 1, 10, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
      {"OGRNIP", "OGRNIP", "1.2.643.100.5", 1, 15, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
      {"kpFSS", "KP FSS", "1.2.643.3.141.1.2", 1, 5, 0x2806, 0},
      {"rnsFSS", "RNS FSS", "1.2.643.3.141.1.1", 1, 10, 0x2806, 0},
  };
  // Cleared so that ERR_peek_error in createObject sees only errors raised by this registration.
  ERR_clear_error();
  // The two signer attribute objects come first; if either fails, no string-table entry is added.
  if (createObject("1.2.643.2.74.2.1.1.1", "systemInfo", "Velkor Plugin Sign Function System Information") ==
          NID_undef ||
      createObject("1.2.643.2.74.2.1.1.2", "securityProductsInfo",
                   "Velkor Plugin Sign Function Security Products Information") == NID_undef)
    return false;
  for (const auto& row : kRuOpensslStringObjects) {
    const int nid = createObject(row.oid, row.shortName, row.longName);
    // Stops at the first failing row and leaves the earlier rows registered.
    if (nid == NID_undef || ASN1_STRING_TABLE_add(nid, row.minSize, row.maxSize, row.mask, row.flags) != 1)
      return false;
  }
  return true;
}

// OpenSSL with the engine as default and the plug-in's objects; the engine is finished
// and unloaded again when a later step fails.
void startOpenssl() {
  // Failures return without throwing; the constructor learns of them only from vq_eng_get0_engine
  // yielding no engine.
  if (OPENSSL_init_crypto(kOpensslInit, nullptr) != 1 || vq_eng_load_engine() != 1) return;
  ENGINE* engine = vq_eng_get0_engine();
  if (!engine || ENGINE_init(engine) != 1) {
    // ENGINE_init did not succeed, so only the load is undone.
    vq_eng_unload_engine();
    return;
  }
  if (ENGINE_set_default(engine, kEngineMethods) != 1 || !registerObjects()) {
    // The cause stays first on the queue for the exception.
    ERR_set_mark();
    ENGINE_finish(engine);
    vq_eng_unload_engine();
    ERR_pop_to_mark();
  }
}

void stopOpenssl() {
  ENGINE* engine = vq_eng_get0_engine();
  if (!engine) return;
  // Undoes startOpenssl in reverse: table entries and engine registrations first, then the
  // functional reference, then the load.
  ASN1_STRING_TABLE_cleanup();
  ENGINE_unregister_pkey_asn1_meths(engine);
  ENGINE_unregister_pkey_meths(engine);
  ENGINE_unregister_digests(engine);
  ENGINE_unregister_ciphers(engine);
  ENGINE_finish(engine);
  vq_eng_unload_engine();
  // Errors raised during teardown are dropped so they are not reported as the cause of a later
  // failure.
  ERR_clear_error();
}

}  // namespace

// OpenSSL and the engine start before the module; the catch below undoes OpenSSL if the module
// step fails.
Crypto::Crypto(PinCacheBase* pinCache, const std::string& folder) : m_pinCache(pinCache) {
  startOpenssl();
  m_engine = vq_eng_get0_engine();
  if (!m_engine) BOOST_THROW_EXCEPTION(OpensslException());

  const std::string path = folder + "/" + kModulePath;
  m_module = dlopen(path.c_str(), RTLD_NOW);
  try {
    if (!m_module) BOOST_THROW_EXCEPTION(Pkcs11ModuleLoadException());
    // Both the standard and the extended function lists are required; a missing symbol counts as a
    // load failure.
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_module, "C_GetFunctionList"));
    auto getFunctionListExtended = reinterpret_cast<decltype(&C_EX_GetFunctionListExtended)>(
        dlsym(m_module, "C_EX_GetFunctionListExtended"));
    if (!getFunctionList || !getFunctionListExtended || getFunctionList(&m_functions) != CKR_OK ||
        getFunctionListExtended(&m_extensions) != CKR_OK || !m_functions || !m_extensions)
      BOOST_THROW_EXCEPTION(Pkcs11ModuleLoadException());
    CK_C_INITIALIZE_ARGS args{};
    // Lets the module use the operating system's locks, since waitForDeviceEvent calls it from
    // another thread without m_mutex.
    args.flags = CKF_OS_LOCKING_OK;
    if (m_functions->C_Initialize(&args) != CKR_OK) BOOST_THROW_EXCEPTION(Pkcs11ModuleLoadException());
  } catch (...) {
    // m_module is null when dlopen failed.
    if (m_module) dlclose(m_module);
    // Nothing of the failed start stays in the process.
    stopOpenssl();
    throw;
  }
}

Crypto::~Crypto() {
  close();
  boost::unique_lock<boost::mutex> lock(m_mutex);
  while (m_waiting > 0) m_waitDone.wait(lock);
  dlclose(m_module);
}

void Crypto::close() {
  // m_closing turns a second call, such as the one from the destructor, into a no-op.
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (m_closing) return;
  m_closing = true;
  try {
    // Devices go before C_Finalize because closing their sessions needs the module. Exceptions are
    // swallowed so that the rest of the teardown still runs.
    m_devices.clear();
  } catch (...) {
  }
  stopOpenssl();
  // Ends a wait blocked in the module on another thread.
  m_functions->C_Finalize(nullptr);
}

std::vector<std::uint64_t> Crypto::enumerateDevices() {
  // PINs are keyed by token serial number, not by slot, so a token keeps its PIN when it reappears
  // in another slot.
  std::map<std::string, std::string> pins;
  for (const auto& [slot, device] : m_devices) {
    const std::string pin = device->getPin();
    if (!pin.empty()) pins[device->serialNumber()] = pin;
  }
  m_devices.clear();

  CK_ULONG count = 0;
  // The first call yields the count. The second call fills the list and may lower the count, hence
  // the resize.
  checkPkcs11Rv(m_functions->C_GetSlotList(CK_TRUE, nullptr, &count));
  std::vector<CK_SLOT_ID> list(count);
  checkPkcs11Rv(m_functions->C_GetSlotList(CK_TRUE, list.data(), &count));
  list.resize(count);

  std::vector<std::uint64_t> slots;
  slots.reserve(list.size());
  for (CK_SLOT_ID slot : list) {
    CK_TOKEN_INFO info{};
    checkPkcs11Rv(m_functions->C_GetTokenInfo(slot, &info));
    const auto pin = pins.find(trimmedInfoString(info.serialNumber));
    boost::optional<std::string> remembered;
    if (pin != pins.end()) remembered = pin->second;
    m_devices[slot] = std::make_unique<Pkcs11Device>(this, slot, remembered);
    slots.push_back(slot);
  }
  return slots;
}

bool Crypto::updateSlot(CK_SLOT_ID slot) {
  CK_SLOT_INFO info{};
  checkPkcs11Rv(m_functions->C_GetSlotInfo(slot, &info));
  if (info.flags & CKF_TOKEN_PRESENT) {
    // An existing device is kept together with its state; a new one starts without a remembered
    // PIN.
    if (!m_devices.count(slot)) m_devices[slot] = std::make_unique<Pkcs11Device>(this, slot, boost::none);
    return true;
  }
  m_devices.erase(slot);
  return false;
}

std::pair<std::string, std::uint64_t> Crypto::waitForDeviceEvent() {
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    // After close() the module is finalized, so a new wait is refused before it enters the module.
    if (m_closing) throw Pkcs11ModuleLoadException();
    ++m_waiting;
  }
  CK_SLOT_ID slot = 0;
  // Blocks without m_mutex, so other token calls can proceed; C_Finalize in close() ends the wait.
  const CK_RV rv = m_functions->C_WaitForSlotEvent(0, &slot, nullptr);
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (--m_waiting == 0) m_waitDone.notify_all();
  // A wait ended by close() discards its result and leaves the registry untouched.
  if (m_closing) throw Pkcs11ModuleLoadException();
  checkPkcs11Rv(rv);
  return {updateSlot(slot) ? kConnected : kDisconnected, slot};
}

std::map<std::string, std::vector<std::uint64_t>> Crypto::updateDevices() {
  std::map<std::string, std::vector<std::uint64_t>> result = {{kConnected, {}}, {kDisconnected, {}}};
  // An empty registry, at the first call or after every token has left, is rebuilt by full
  // enumeration and reported as connected.
  if (m_devices.empty()) {
    result[kConnected] = enumerateDevices();
    return result;
  }
  std::set<CK_SLOT_ID> slots;
  // Drains events without blocking until CKR_NO_EVENT; the set merges repeated events for one
  // slot, so each slot is reported once in its current state.
  for (;;) {
    CK_SLOT_ID slot = 0;
    const CK_RV rv = m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    if (rv == CKR_NO_EVENT) break;
    checkPkcs11Rv(rv);
    slots.insert(slot);
  }
  // For example, events for slots 1, 3 and 1, where only slot 3 holds a token, give connected [3]
  // and disconnected [1].
  for (CK_SLOT_ID slot : slots) result[updateSlot(slot) ? kConnected : kDisconnected].push_back(slot);
  return result;
}

Pkcs11DeviceBase* Crypto::device(unsigned long id, bool loggedIn) {
  const auto it = m_devices.find(id);
  if (it == m_devices.end()) BOOST_THROW_EXCEPTION(DeviceNotFoundException());
  it->second->updateState(loggedIn);
  return it->second.get();
}

Pkcs10RequestBase* Crypto::pkcs10() const {
  // The caller owns the returned object.
  return new Pkcs10Request(this);
}
