// Token profiles: the models and firmware variants a token can be created as, with
// their identity, extended-information words, hardware features and mechanism sets.
#pragma once

#include <string>
#include <vector>

#include "model.h"

namespace vqp11 {

struct MechanismSpec {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKey, maxKey;
  CK_FLAGS flags;  // without CKF_HW; profiles add it
  bool gost;       // needs the GOST primitives
};

// Every mechanism the module implements.
const std::vector<MechanismSpec>& allMechanisms();
// Whether this build carries the GOST primitives.
bool gostAvailable();

struct Profile {
  std::string name;
  std::string description;
  std::string model;
  uint8_t hwMajor, hwMinor, fwMajor, fwMinor;
  CK_ULONG typeCode, level, extFlags, modelCode, totalMemory;
  // Hardware-feature object.
  CK_ULONG interfaces, smType, bio;
  bool sm, fkn;
  std::string modelName;  // vendor model name attribute; empty: none
  // Mechanisms: all standard and GOST ones, none, or the standard ones only.
  enum class Mechs { All, None, StandardOnly } mechs;
  bool gostInHardware;     // key and GOST mechanisms carry CKF_HW
  CK_ULONG prepareWords;   // words reported by slot management mode 130
};

const std::vector<Profile>& profiles();
const Profile* findProfile(const std::string& name);
const std::string& defaultProfileName();

// The mechanisms a token of this profile offers, with flags as reported.
std::vector<MechanismSpec> profileMechanisms(const Profile& p);

// A fresh token: identity from the profile, the given PINs, the hardware-feature
// object. Throws std::invalid_argument for an unknown profile or a PIN of bad length.
Token makeToken(const std::string& profile, const std::string& serial, const std::string& label,
                const std::string& userPin, const std::string& soPin);

}  // namespace vqp11
