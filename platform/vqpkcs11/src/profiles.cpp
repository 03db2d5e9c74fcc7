/*
 * Describes the token variants the module can emulate, and builds new tokens from them. A fixed
 * mechanism table lists every mechanism with its key-size range, its capability flags and whether
 * it needs GOST. A profile table gives each variant its identity, extended-information words,
 * hardware-feature values and which part of the mechanism table it offers. profileMechanisms
 * filters the mechanism table for one profile and marks mechanisms that run on the chip with
 * CKF_HW. makeToken looks a profile up by name, validates the inputs, wraps one fresh storage key
 * under both PINs and adds the profile's hardware-feature object. Both tables are function-local
 * statics built on first use and returned by reference.
 */
#include "profiles.h"

#include <stdexcept>

namespace vqp11 {

namespace {

// Capability flags shared by every EC mechanism entry below: EC over prime fields, named-curve
// parameters and uncompressed points.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;

// Interface bits of the hardware-feature object.
constexpr CK_ULONG kIfUsb = 0x1, kIfIso = 0x8, kIfNfcB = 0x20, kIfInternal = 0x40, kIfNfcA = 0x80;

}  // namespace

// Decided at compile time; profileMechanisms uses it to drop every entry marked gost when the
// primitives are absent.
bool gostAvailable() {
#ifdef VQP11_HAVE_GOST
  return true;
#else
  return false;
#endif
}

const std::vector<MechanismSpec>& allMechanisms() {
  // Built once, on the first call, by the immediately invoked lambda; later calls return the same
  // vector. Digest entries use 0 for both key sizes because they take no key. The last column
  // marks entries that profileMechanisms removes when GOST is missing or when a profile is
  // StandardOnly.
  static const std::vector<MechanismSpec> table = [] {
    std::vector<MechanismSpec> t = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, CKF_GENERATE_KEY_PAIR, false},
        {CKM_RSA_PKCS, 512, 4096, CKF_ENCRYPT | CKF_DECRYPT | kSignVerify, false},
        {CKM_RSA_X_509, 512, 4096, CKF_ENCRYPT | CKF_DECRYPT | kSignVerify, false},
        {CKM_RSA_PKCS_OAEP, 512, 4096, CKF_ENCRYPT | CKF_DECRYPT, false},
        {CKM_RSA_PKCS_PSS, 512, 4096, kSignVerify, false},
        {CKM_SHA1_RSA_PKCS, 512, 4096, kSignVerify, false},
        {CKM_SHA256_RSA_PKCS, 512, 4096, kSignVerify, false},
        {CKM_SHA384_RSA_PKCS, 512, 4096, kSignVerify, false},
        {CKM_SHA512_RSA_PKCS, 512, 4096, kSignVerify, false},
        {CKM_EC_KEY_PAIR_GEN, 256, 521, CKF_GENERATE_KEY_PAIR | kEcFlags, false},
        {CKM_ECDSA, 256, 521, kSignVerify | kEcFlags, false},
        {CKM_ECDSA_SHA1, 256, 521, kSignVerify | kEcFlags, false},
        {CKM_ECDSA_SHA256, 256, 521, kSignVerify | kEcFlags, false},
        {CKM_ECDSA_SHA384, 256, 521, kSignVerify | kEcFlags, false},
        {CKM_ECDSA_SHA512, 256, 521, kSignVerify | kEcFlags, false},
        {CKM_ECDH1_DERIVE, 256, 521, CKF_DERIVE | kEcFlags, false},
        {CKM_MD5, 0, 0, CKF_DIGEST, false},
        {CKM_SHA_1, 0, 0, CKF_DIGEST, false},
        {CKM_SHA224, 0, 0, CKF_DIGEST, false},
        {CKM_SHA256, 0, 0, CKF_DIGEST, false},
        {CKM_SHA384, 0, 0, CKF_DIGEST, false},
        {CKM_SHA512, 0, 0, CKF_DIGEST, false},
        {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR, true},
        {CKM_GOSTR3410, 256, 256, kSignVerify, true},
        {CKM_VQ_GOSTR3410_256, 256, 256, kSignVerify, true},
        {CKM_GOSTR3410_DERIVE, 256, 256, CKF_DERIVE, true},
        {CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, CKF_GENERATE_KEY_PAIR, true},
        {CKM_VQ_GOSTR3410_512, 512, 512, kSignVerify, true},
        {CKM_VQ_GOSTR3410_12_DERIVE, 256, 512, CKF_DERIVE, true},
        {CKM_VQ_GOSTR3410_12_512_DERIVE, 512, 512, CKF_DERIVE, true},
        {CKM_VQ_KEG, 256, 512, CKF_DERIVE, true},
        {CKM_GOSTR3411, 0, 0, CKF_DIGEST, true},
        {CKM_VQ_GOSTR3411_12_256, 0, 0, CKF_DIGEST, true},
        {CKM_VQ_GOSTR3411_12_512, 0, 0, CKF_DIGEST, true},
    };
    return t;
  }();
  return table;
}

const std::vector<Profile>& profiles() {
  using M = Profile::Mechs;
  constexpr CK_ULONG kPinPolicy = CKF_VQ_ADMIN_CHANGE_USER_PIN | CKF_VQ_USER_CHANGE_USER_PIN;
  // Entries are positional and must follow Profile's field order: name, description, model, the
  // four version bytes, typeCode, level, extFlags, modelCode, totalMemory, interfaces, smType,
  // bio, sm, fkn, modelName, mechs, gostInHardware, prepareWords. Adding or reordering a field in
  // Profile shifts every row. For "net", 4 is smType, 0 is bio, true is fkn and 2 is prepareWords.
  static const std::vector<Profile> table = {
      {"sigma3", "Sigma 3.0 (3100), USB", "Velkor Sigma", 60, 0, 30, 1, 1, 30, kPinPolicy | CKF_VQ_JOURNAL, 1,
       262144, kIfUsb, 1, 0, false, false, "", M::All, true, 0},
      {"sigma3-nfc", "Sigma 3.0 NFC (3100), USB and NFC", "Velkor Sigma", 60, 0, 30, 1, 1, 30,
       kPinPolicy | CKF_VQ_JOURNAL, 1, 262144, kIfUsb | kIfNfcB | kIfInternal, 2, 0, true, false, "", M::All, true,
       0},
      {"sigma3-3220", "Sigma 3.0 (3220)", "Velkor Sigma", 65, 0, 30, 2, 1, 30, kPinPolicy | CKF_VQ_JOURNAL, 1,
       262144, kIfUsb, 1, 0, false, false, "", M::All, true, 0},
      {"sigma2", "Sigma 2.0, firmware 24", "Velkor Sigma", 59, 1, 24, 0, 1, 20, kPinPolicy, 1, 131072, kIfUsb, 255,
       0, false, false, "", M::All, true, 0},
      {"mini", "Mini: storage only, no mechanisms", "Velkor Sigma", 54, 0, 28, 0, 1, 10, kPinPolicy, 1, 65536,
       kIfUsb, 255, 0, false, false, "", M::None, false, 0},
      {"palm", "Palm: fingerprint reader", "Velkor Sigma", 60, 2, 32, 0, 1, 30, kPinPolicy | CKF_VQ_JOURNAL, 1,
       262144, kIfUsb, 3, 1, true, true, "", M::All, true, 0},
      {"sigma-sc", "Sigma smart card, contact and NFC", "Velkor Sigma SC", 60, 0, 30, 1, 9, 30, kPinPolicy, 1,
       131072, kIfIso | kIfNfcA, 1, 0, false, false, "", M::All, true, 0},
      {"net", "Net token with flash drive", "Velkor Net", 67, 0, 31, 0, 105, 31,
       kPinPolicy | CKF_VQ_FLASH_DRIVE | CKF_VQ_CONFIRMATION | CKF_VQ_SUPPORT_FKN, 2, 524288, kIfUsb, 4, 0, false,
       true, "", M::All, true, 2},
      {"named", "Token reporting its own product name", "Velkor Sigma", 70, 0, 40, 0, 1, 32,
       kPinPolicy | CKF_VQ_JOURNAL, 1, 262144, kIfUsb, 1, 0, false, false, "Velkor Sigma 4.0 (4100)", M::All, true,
       0},
      {"soft", "Software mechanisms only", "Velkor Sigma", 60, 0, 30, 1, 1, 30, kPinPolicy, 1, 262144, kIfUsb, 1, 0,
       false, false, "", M::All, false, 0},
      {"standard", "RSA and EC only", "Velkor Sigma", 60, 0, 30, 1, 1, 30, kPinPolicy, 1, 262144, kIfUsb, 1, 0,
       false, false, "", M::StandardOnly, false, 0},
  };
  return table;
}

const Profile* findProfile(const std::string& name) {
  // Linear scan by exact name. The returned pointer refers into the static table, so it stays
  // valid for the rest of the program; an unknown name gives nullptr.
  for (const auto& p : profiles())
    if (p.name == name) return &p;
  return nullptr;
}

const std::string& defaultProfileName() {
  // Must name an entry of profiles(), or findProfile on it returns nullptr.
  static const std::string name = "sigma3";
  return name;
}

std::vector<MechanismSpec> profileMechanisms(const Profile& p) {
  std::vector<MechanismSpec> out;
  // A None profile offers nothing, so no entry is copied at all.
  if (p.mechs == Profile::Mechs::None) return out;
  // Iterates by value, so adding CKF_HW changes only the copy pushed to the result, never the
  // shared table.
  for (MechanismSpec m : allMechanisms()) {
    // GOST entries are dropped when the build lacks the primitives or when the profile asks for
    // standard mechanisms only.
    if (m.gost && (!gostAvailable() || p.mechs == Profile::Mechs::StandardOnly)) continue;
    // On a chip profile everything but the MD5/SHA digests runs on the chip.
    bool hardware = p.gostInHardware && !(m.flags == CKF_DIGEST && !m.gost);
    // Example: on sigma3 (gostInHardware true), CKM_RSA_PKCS and CKM_GOSTR3411 gain CKF_HW.
    // CKM_SHA256 does not, because its flags are exactly CKF_DIGEST and it is not GOST. On soft,
    // no entry gains it.
    if (hardware) m.flags |= CKF_HW;
    out.push_back(m);
  }
  return out;
}

namespace {
// The hardware-feature object of a profile, created with the token.
void addHardwareFeatures(Token& t, const Profile& p) {
  // The object is a public, non-modifiable token object. Its SM, interface, biometric and FKN
  // attributes come from the profile, and the remaining attributes get fixed values.
  Object o;
  o.setUlong(CKA_CLASS, CKO_HW_FEATURE);
  o.setUlong(CKA_HW_FEATURE_TYPE, CKH_VQ_HW_FEATURES);
  o.setFlag(CKA_TOKEN, true);
  o.setFlag(CKA_PRIVATE, false);
  o.setFlag(CKA_MODIFIABLE, false);
  o.setFlag(CKA_VQ_HW_SM, p.sm);
  o.setUlong(CKA_VQ_HW_SM_TYPE, p.smType);
  o.setUlong(CKA_VQ_HW_3003, 0);
  o.setUlong(CKA_VQ_HW_INTERFACES, p.interfaces);
  o.setFlag(CKA_VQ_HW_EXTERNAL_AUTH, false);
  o.setUlong(CKA_VQ_HW_BIO, p.bio);
  o.setFlag(CKA_VQ_HW_CUSTOM_PIN, false);
  o.setFlag(CKA_VQ_HW_3008, false);
  o.setFlag(CKA_VQ_HW_3009, false);
  o.setFlag(CKA_VQ_HW_FKN, p.fkn);
  o.setFlag(CKA_VQ_HW_800D, false);
  // The model-name attribute is added only when the profile sets one, so for most profiles the
  // object has no such attribute at all.
  if (!p.modelName.empty()) o.setText(CKA_VQ_HW_MODEL_NAME, p.modelName);
  // Takes the next token handle and advances the counter, so objects added later get higher
  // handles.
  t.objects[t.nextHandle++] = std::move(o);
}
}  // namespace

Token makeToken(const std::string& profile, const std::string& serial, const std::string& label,
                const std::string& userPin, const std::string& soPin) {
  // Inputs are checked before anything is built: the profile name, a serial of 1 to 16 characters,
  // a label of at most 32, then both PIN lengths. Each failure throws std::invalid_argument.
  const Profile* p = findProfile(profile);
  if (!p) throw std::invalid_argument("unknown profile: " + profile);
  if (serial.empty() || serial.size() > 16) throw std::invalid_argument("serial must have 1 to 16 characters");
  if (label.size() > 32) throw std::invalid_argument("label longer than 32 characters");
  Token t;
  t.serial = serial;
  t.profile = p->name;
  t.label = label;
  t.model = p->model;
  t.manufacturer = "Velkor";
  t.hwMajor = p->hwMajor;
  t.hwMinor = p->hwMinor;
  t.fwMajor = p->fwMajor;
  t.fwMinor = p->fwMinor;
  t.typeCode = p->typeCode;
  t.level = p->level;
  t.extFlags = p->extFlags;
  t.modelCode = p->modelCode;
  t.totalMemory = p->totalMemory;
  // Checked after the identity fields are copied; on failure the partly filled local token is
  // simply discarded.
  for (const std::string* pin : {&userPin, &soPin})
    if (pin->size() < kTokenMinPinLen || pin->size() > kTokenMaxPinLen)
      throw std::invalid_argument("PIN length out of range");
  // One fresh storage key is wrapped under both PINs, so either login unwraps the same key. The
  // plain key is wiped once both credentials exist.
  Bytes storageKey = newStorageKey();
  t.userPin = makeCredential(reinterpret_cast<const uint8_t*>(userPin.data()), userPin.size(), storageKey);
  t.soPin = makeCredential(reinterpret_cast<const uint8_t*>(soPin.data()), soPin.size(), storageKey);
  wipe(storageKey);
  addHardwareFeatures(t, *p);
  return t;
}

}  // namespace vqp11
