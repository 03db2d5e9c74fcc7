// The software token's persistent model: slots, tokens, objects and their byte form.
// Shared by the module and the control tool; nothing here calls Cryptoki.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "vqpkcs11/vendor.h"

namespace vqp11 {

using Bytes = std::vector<uint8_t>;

// Attribute types at and above this value are the module's own bookkeeping; they are
// never shown to callers nor matched by searches.
constexpr CK_ATTRIBUTE_TYPE kHiddenAttrBase = 0xFFFF0000UL;
constexpr CK_ATTRIBUTE_TYPE kHiddenFingerprintCredential = kHiddenAttrBase + 1;
// Present (one byte) when the object's secret attributes are sealed under the token's
// storage key.
constexpr CK_ATTRIBUTE_TYPE kHiddenSealed = kHiddenAttrBase + 2;

// Token object handles lie below this value, session object handles above it.
constexpr CK_OBJECT_HANDLE kSessionObjectBase = 0x40000000UL;

// The PIN lengths the token takes at all; formatting may raise the minimum of each PIN.
constexpr CK_ULONG kTokenMinPinLen = 4, kTokenMaxPinLen = 32;
// The most PIN tries formatting may set.
constexpr CK_ULONG kTokenMaxRetry = 15;

struct Object {
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;

  bool has(CK_ATTRIBUTE_TYPE t) const { return attrs.find(t) != attrs.end(); }
  const Bytes* get(CK_ATTRIBUTE_TYPE t) const {
    auto it = attrs.find(t);
    return it == attrs.end() ? nullptr : &it->second;
  }
  CK_ULONG ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG dflt = CK_UNAVAILABLE_INFORMATION) const;
  bool flag(CK_ATTRIBUTE_TYPE t, bool dflt = false) const;
  void setUlong(CK_ATTRIBUTE_TYPE t, CK_ULONG v);
  void setFlag(CK_ATTRIBUTE_TYPE t, bool v) { attrs[t] = Bytes{static_cast<uint8_t>(v ? 1 : 0)}; }
  void setBytes(CK_ATTRIBUTE_TYPE t, Bytes v) { attrs[t] = std::move(v); }
  void setText(CK_ATTRIBUTE_TYPE t, const std::string& s) { attrs[t] = Bytes(s.begin(), s.end()); }
  CK_OBJECT_CLASS objectClass() const { return ulong(CKA_CLASS); }
  // Bytes charged against the token's memory.
  size_t footprint() const;
};

// A PIN or fingerprint template as the token keeps it: a salted PBKDF2 digest that
// checks it, and the token's storage key wrapped (AES-256-GCM) under a second key
// derived from it. Never the secret itself.
struct Credential {
  Bytes salt;
  Bytes digest;
  Bytes wrapped;
  bool empty() const { return digest.empty(); }
};
// `storageKey` empty: a credential that only checks the secret.
Credential makeCredential(const uint8_t* secret, size_t len, const Bytes& storageKey);
// Checks the secret; on success stores the unwrapped storage key (empty when the
// credential wraps none) in `storageKey` when it is not null.
bool openCredential(const Credential& c, const uint8_t* secret, size_t len, Bytes* storageKey);
Bytes encodeCredential(const Credential& c);
Credential decodeCredential(const Bytes& b);  // empty credential when damaged

// The random key that seals the secret attributes of a token's objects.
Bytes newStorageKey();

// Private-key values and secret-key values: what sealing protects.
bool isSecretAttribute(const Object& o, CK_ATTRIBUTE_TYPE t);
bool isSealed(const Object& o);
// Encrypts the object's secret attributes under the storage key (no-op when sealed).
void seal(Object& o, const Bytes& storageKey);
// Decrypts them; false when the key does not open them (the object is unchanged).
bool unseal(Object& o, const Bytes& storageKey);
void wipe(Bytes& b);
void wipeSecrets(Object& o);

struct Token {
  std::string serial;  // unique key of the token in the state
  std::string profile;
  std::string label;
  std::string model;
  std::string manufacturer;
  uint8_t hwMajor = 0, hwMinor = 0, fwMajor = 0, fwMinor = 0;

  // Extended information words.
  CK_ULONG typeCode = 0;
  CK_ULONG level = 0;
  CK_ULONG extFlags = 0;
  CK_ULONG modelCode = 0;
  CK_ULONG totalMemory = 0;

  Credential soPin;
  Credential userPin;  // empty: user PIN not initialised
  CK_ULONG minSoPinLen = kTokenMinPinLen, minUserPinLen = kTokenMinPinLen, maxPinLen = kTokenMaxPinLen;
  CK_ULONG maxSoRetry = 10, soRetryLeft = 10;
  CK_ULONG maxUserRetry = 10, userRetryLeft = 10;

  std::map<CK_ULONG, Object> objects;  // token objects by handle; handle 0 never used
  CK_ULONG nextHandle = 1;
  Bytes journal;
  uint64_t journalSeq = 0;

  // Not stored: the token's stored values failed their checks on load. Such a token
  // answers as a damaged device.
  bool damaged = false;

  size_t usedMemory() const;
  CK_ULONG freeMemory() const {
    size_t used = usedMemory();
    return used >= totalMemory ? 0 : totalMemory - used;
  }
  void appendJournal(uint32_t event);
};

// Journal event codes (records of 16 bytes: sequence, event, UTC seconds, little-endian).
enum JournalEvent : uint32_t {
  kJournalLogin = 1,
  kJournalLoginFailed = 2,
  kJournalLogout = 3,
  kJournalKeyPairGenerated = 4,
  kJournalPinChanged = 5,
  kJournalFormatted = 6,
  kJournalSign = 7,
};

struct Slot {
  CK_SLOT_ID id = 0;
  std::string description;
  std::string tokenSerial;  // empty: no token
  uint64_t insertion = 0;   // unique per insertion; 0 when empty
};

struct State {
  std::vector<Slot> slots;
  std::map<std::string, Token> tokens;
  uint64_t insertionCounter = 0;

  Slot* findSlot(CK_SLOT_ID id);
  const Slot* findSlot(CK_SLOT_ID id) const;
  Token* tokenIn(CK_SLOT_ID id);
  const Token* tokenIn(CK_SLOT_ID id) const;
  // The slot that holds a token, or null.
  const Slot* slotOf(const std::string& serial) const;

  // Puts a token into an empty slot and gives the insertion a fresh number.
  void insert(Slot& slot, const std::string& serial);
  void eject(Slot& slot);
};

// The byte form ends in a SHA-256 digest of everything before it.
Bytes serialize(const State& s);
// Throws FormatError on a file that fails its digest or does not parse, or whose slots
// contradict each other; a token whose own values are out of range comes back damaged.
State deserialize(const Bytes& data);

// The module's own OpenSSL library context with the default provider: an engine that
// the host process makes default never takes the token's operations over.
namespace ossl {
OSSL_LIB_CTX* libctx();
// Fills `out` from the module's generator; false when it cannot (no bytes to rely on).
bool randomBytes(uint8_t* out, size_t len);
}

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace vqp11
