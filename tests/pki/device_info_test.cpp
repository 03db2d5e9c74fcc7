// Token identity, hardware information and mechanisms, per profile of the software
// token, on SoftHSM2, and on function lists with one entry replaced for states that no
// token takes.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "pki_env.h"

namespace {

using vqtest::PluginEnv;
using Mechanisms = Pkcs11DeviceBase::Mechanisms;

// Masks from `pkcs11-tool -M` output, by the mechanism table of the device information.
Mechanisms masksFromTool(const std::string& listing) {
  struct Row {
    std::uint64_t Mechanisms::*software;
    std::uint64_t Mechanisms::*hardware;
    std::uint64_t value;
  };
  const std::map<std::string, Row> table = {
      {"GOST28147", {&Mechanisms::cipherSoftware, &Mechanisms::cipherHardware, 32}},
      {"GOSTR3411", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 1}},
      {"GOSTR3411-12-256", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 2}},
      {"GOSTR3411-12-512", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 4}},
      {"MD5", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 8}},
      {"SHA-1", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 16}},
      {"SHA256", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 32}},
      {"SHA384", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 48}},
      {"SHA512", {&Mechanisms::hashSoftware, &Mechanisms::hashHardware, 64}},
      {"GOSTR3410", {&Mechanisms::signSoftware, &Mechanisms::signHardware, 1}},
      {"GOSTR3410-WITH-GOSTR3411-12-256", {&Mechanisms::signSoftware, &Mechanisms::signHardware, 2}},
      {"GOSTR3410_512", {&Mechanisms::signSoftware, &Mechanisms::signHardware, 4}},
      {"RSA-PKCS", {&Mechanisms::signSoftware, &Mechanisms::signHardware, 8}},
      {"ECDSA", {&Mechanisms::signSoftware, &Mechanisms::signHardware, 16}},
      {"GOSTR3410-DERIVE", {&Mechanisms::keyExchangeSoftware, &Mechanisms::keyExchangeHardware, 1}},
      {"GOSTR3410-12-DERIVE", {&Mechanisms::keyExchangeSoftware, &Mechanisms::keyExchangeHardware, 2}},
      {"mechtype-0xD4321038", {&Mechanisms::keyExchangeSoftware, &Mechanisms::keyExchangeHardware, 4}},
      {"ECDH1-DERIVE", {&Mechanisms::keyExchangeSoftware, &Mechanisms::keyExchangeHardware, 8}},
  };
  const std::map<unsigned long, std::uint64_t> rsaSizes = {{512, 256},    {768, 512},   {1024, 1024},
                                                           {1280, 2048},  {1536, 4096}, {1792, 8192},
                                                           {2048, 16384}, {4096, 32768}};
  Mechanisms m;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("  ", 0) != 0) continue;
    const std::string name = line.substr(2, line.find(',') - 2);
    const auto row = table.find(name);
    if (row == table.end()) continue;
    const bool hw = line.find(", hw") != std::string::npos;
    std::uint64_t value = row->second.value;
    const std::size_t sizes = line.find("keySize={");
    if (name == "RSA-PKCS" && line.find(", sign") != std::string::npos && sizes != std::string::npos) {
      std::size_t next = 0;
      const unsigned long min = std::stoul(line.substr(sizes + 9), &next);
      const unsigned long max = std::stoul(line.substr(sizes + 9 + next + 1));
      for (const auto& [bits, v] : rsaSizes)
        if (bits >= min && bits <= max && (bits - min) % 256 == 0) value |= v;
    }
    m.*(row->second.software) |= value;
    if (hw) m.*(row->second.hardware) |= value;
  }
  return m;
}

std::vector<std::uint64_t> asVector(const Mechanisms& m) {
  return {m.cipherSoftware, m.cipherHardware, m.hashSoftware,        m.hashHardware,
          m.signSoftware,   m.signHardware,   m.keyExchangeSoftware, m.keyExchangeHardware};
}

// One field of `pkcs11-tool -L` for the slot with that id.
std::string toolField(const std::string& listing, unsigned long slot, const std::string& field) {
  std::ostringstream head;
  head << "(0x" << std::hex << slot << "): ";
  const std::size_t start = listing.find(head.str());
  if (start == std::string::npos) return "<no slot>";
  const std::size_t next = listing.find("\nSlot ", start);
  const std::string block =
      listing.substr(start, next == std::string::npos ? std::string::npos : next - start);
  if (field == "reader") return block.substr(head.str().size(), block.find('\n') - head.str().size());
  const std::size_t at = block.find("  " + field);
  if (at == std::string::npos) return "<no field>";
  const std::size_t colon = block.find(": ", at) + 2;
  return block.substr(colon, block.find('\n', colon) - colon);
}

struct ProfileCase {
  const char* profile;
  unsigned long slot;
  int type;
  const char* vendorModelName;  // null: UnsupportedByTokenException
  std::uint64_t speed;
  std::uint64_t sigmaSubType;
  bool fkn;
  // journal, sm, flashDrive, confirmation, interfaces, bio, smType, vendorModelName
  bool journal, sm, flashDrive, confirmation;
  std::uint64_t interfaces, bio, smType;
  bool vendorModelNameFlag;
};

const ProfileCase kProfiles[] = {
    {"sigma3", 10, 1, "Велкор Сигма 3.0 (3100)", 1, 2, false, true, false, false, false, 0x1, 0, 0, false},
    {"sigma3-nfc", 11, 1, "Велкор Сигма 3.0 NFC (3100)", 1, 2, false, true, true, false, false, 0x21, 0, 1,
     false},
    {"sigma3-3220", 12, 1, "Велкор Сигма 3.0 (3220)", 5, 2, false, true, false, false, false, 0x1, 0, 0,
     false},
    {"sigma2", 13, 1, nullptr, 3, 1, false, false, false, false, false, 0x1, 0, 3, false},
    {"mini", 14, 1, nullptr, 1, 3, false, false, false, false, false, 0x1, 0, 3, false},
    {"palm", 15, 1, nullptr, 1, 4, true, true, true, false, false, 0x1, 1, 2, false},
    {"sigma-sc", 16, 4, "Велкор Сигма 3.0 (3100)", 1, 2, false, false, false, false, false, 0x88, 0, 0,
     false},
    {"net", 17, 2, nullptr, 5, 2, true, false, false, true, true, 0x1, 0, 4, false},
    {"named", 18, 1, "Velkor Sigma 4.0 (4100)", 3, 2, false, true, false, false, false, 0x1, 0, 0, true},
    {"soft", 19, 1, "Велкор Сигма 3.0 (3100)", 1, 2, false, false, false, false, false, 0x1, 0, 0, false},
    {"standard", 20, 1, "Велкор Сигма 3.0 (3100)", 1, 2, false, false, false, false, false, 0x1, 0, 0, false},
};
const char kLongLabel[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
const unsigned long kDeduRezezSlot = 21;

class DeviceInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new PluginEnv;
    for (const auto& p : kProfiles) {
      env->tokenctl({"add-slot", std::to_string(p.slot), std::string("Reader of ") + p.profile});
      env->tokenctl({"create", std::string("S-") + p.profile, "--profile", p.profile, "--slot",
                     std::to_string(p.slot), "--label", p.slot == 10 ? kLongLabel : p.profile});
    }
    env->tokenctl({"add-slot", std::to_string(kDeduRezezSlot), "sAfEtEcH DeDuReZeZ Card Reader 2"});
    env->tokenctl({"create", "S-dedu", "--slot", std::to_string(kDeduRezezSlot)});
    env->tokenctl({"add-slot", "22", "SafeTech"});
    env->tokenctl({"create", "S-short", "--slot", "22"});
    crypto = new Crypto(&cache, env->folder());
    crypto->enumerateDevices();
    listing = [] {
      const auto r = env->pkcs11Tool({"-L"});
      return std::string(r.out.begin(), r.out.end());
    }();
    status = env->tokenctl({"status"});
  }
  static void TearDownTestSuite() {
    delete crypto;
    delete env;
  }

  static PluginEnv* env;
  static EmptyPinCache cache;
  static Crypto* crypto;
  static std::string listing;
  static std::string status;
};
PluginEnv* DeviceInfoTest::env = nullptr;
EmptyPinCache DeviceInfoTest::cache;
Crypto* DeviceInfoTest::crypto = nullptr;
std::string DeviceInfoTest::listing;
std::string DeviceInfoTest::status;

TEST_F(DeviceInfoTest, IdentityEqualsPkcs11Tool) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.profile);
    Pkcs11DeviceBase* d = crypto->device(p.slot, false);
    EXPECT_EQ(d->label(), toolField(listing, p.slot, "token label"));
    EXPECT_EQ(d->model(), toolField(listing, p.slot, "token model"));
    EXPECT_EQ(d->serialNumber(), toolField(listing, p.slot, "serial num"));
    EXPECT_EQ(d->reader(), toolField(listing, p.slot, "reader"));
    EXPECT_EQ(d->type(), p.type);
  }
  EXPECT_EQ(crypto->device(10, false)->label(), kLongLabel) << "all 32 characters";
  EXPECT_EQ(toolField(listing, 10, "token manufacturer"), "Velkor");
}

TEST_F(DeviceInfoTest, HardwareInformationPerProfile) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.profile);
    Pkcs11DeviceBase* d = crypto->device(p.slot, false);
    if (p.vendorModelName) {
      EXPECT_EQ(d->vendorModelName(), p.vendorModelName);
    } else {
      EXPECT_THROW(d->vendorModelName(), UnsupportedByTokenException);
    }
    EXPECT_EQ(d->speed(), p.speed);
    EXPECT_EQ(d->sigmaSubType(), p.sigmaSubType);
    EXPECT_EQ(d->fkn(), p.fkn);
    const auto f = d->features();
    EXPECT_EQ(f.journal, p.journal);
    EXPECT_EQ(f.sm, p.sm);
    EXPECT_EQ(f.flashDrive, p.flashDrive);
    EXPECT_FALSE(f.rtc);
    EXPECT_EQ(f.confirmation, p.confirmation);
    EXPECT_FALSE(f.externalAuth);
    EXPECT_FALSE(f.customPin);
    EXPECT_EQ(f.interfaces, p.interfaces);
    EXPECT_EQ(f.bio, p.bio);
    EXPECT_EQ(f.smType, p.smType);
    EXPECT_EQ(f.vendorModelName, p.vendorModelNameFlag);
    const auto pins = d->pins();
    EXPECT_FALSE(pins.isPinCached);
    EXPECT_TRUE(pins.canUserChangeUserPin);
    EXPECT_TRUE(pins.canAdminChangeUserPin);
    const std::string token = "token S-" + std::string(p.profile) + ":";
    const std::size_t line = status.find(token);
    ASSERT_NE(line, std::string::npos);
    const std::string tokenStatus = status.substr(line, status.find('\n', line) - line);
    EXPECT_NE(tokenStatus.find("user PIN " + std::to_string(pins.retriesLeft) + "/"), std::string::npos)
        << tokenStatus;
    EXPECT_NE(tokenStatus.find(", " + std::to_string(d->freeMemory()) + " bytes free"), std::string::npos)
        << tokenStatus;
    EXPECT_EQ(d->formats(), 1u);
    EXPECT_EQ(d->isGostVkoSupported(), std::string(p.profile) != "soft" &&
                                           std::string(p.profile) != "standard" &&
                                           std::string(p.profile) != "mini");
  }
  EXPECT_EQ(crypto->device(kDeduRezezSlot, false)->formats(), 17u);
  EXPECT_EQ(crypto->device(22, false)->formats(), 1u);
}

TEST_F(DeviceInfoTest, MechanismsEqualMasksFromPkcs11Tool) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.profile);
    const auto r = env->pkcs11Tool({"-M", "--slot", std::to_string(p.slot)});
    ASSERT_TRUE(r.ok()) << r.err;
    const Mechanisms expected = masksFromTool(std::string(r.out.begin(), r.out.end()));
    EXPECT_EQ(asVector(crypto->device(p.slot, false)->mechanisms()), asVector(expected));
  }
}

TEST(SoftHsmDevice, MechanismsEqualMasksFromPkcs11Tool) {
  vqtest::SoftHsm* hsm = vqtest::softHsm();
  if (!hsm) GTEST_SKIP() << "SoftHSM2 is not available";
  EmptyPinCache cache;
  vqtest::StandInCrypto crypto(hsm->functions, vqtest::standInExtensions(), &cache);
  Pkcs11Device device(&crypto, hsm->slot, boost::none);
  const auto r =
      vqtest::runProcess({"pkcs11-tool", "--module", hsm->module, "-M"}, {}, {{"SOFTHSM2_CONF", hsm->conf}});
  ASSERT_TRUE(r.ok()) << r.err;
  const Mechanisms expected = masksFromTool(std::string(r.out.begin(), r.out.end()));
  EXPECT_NE(expected.signSoftware & 8, 0u);
  EXPECT_EQ(asVector(device.mechanisms()), asVector(expected));
  EXPECT_EQ(device.label(), "pki tests");
  EXPECT_EQ(device.pins().retriesLeft, 10u);
  EXPECT_THROW(device.features(), InternalErrorException) << "no hardware-feature object";
}

// A copy of the software token's function list with one entry replaced.
CK_FUNCTION_LIST* g_original = nullptr;
CK_MECHANISM_INFO g_rsaInfo{};
std::vector<CK_MECHANISM_TYPE> g_mechanisms;

CK_RV blankModelTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  const CK_RV rv = g_original->C_GetTokenInfo(slot, info);
  std::memset(info->model, ' ', sizeof info->model);
  return rv;
}
CK_RV replacedMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (list) std::copy(g_mechanisms.begin(), g_mechanisms.end(), list);
  *count = g_mechanisms.size();
  return CKR_OK;
}
CK_RV replacedMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  *info = type == CKM_RSA_PKCS ? g_rsaInfo : CK_MECHANISM_INFO{0, 0, CKF_HW};
  return CKR_OK;
}

TEST_F(DeviceInfoTest, StatesNoTokenTakes) {
  g_original = crypto->getFlist();
  CK_FUNCTION_LIST copy = *g_original;
  copy.C_GetTokenInfo = &blankModelTokenInfo;
  copy.C_GetMechanismList = &replacedMechanismList;
  copy.C_GetMechanismInfo = &replacedMechanismInfo;
  vqtest::StandInCrypto stand(&copy, crypto->getFlistEx(), &cache);
  Pkcs11Device device(&stand, 10, boost::none);
  EXPECT_EQ(device.model(), "");
  EXPECT_EQ(device.type(), 0);

  g_mechanisms = {CKM_GOST28147, 0xD4321036, 0xD4321037, 0xD4321032, 0xD4321033, CKM_AES_ECB};
  EXPECT_EQ(device.mechanisms().cipherSoftware, 32u + 64 + 128 + 256 + 512);
  EXPECT_EQ(device.mechanisms().cipherHardware, 32u + 64 + 128 + 256 + 512);

  g_mechanisms = {CKM_RSA_PKCS};
  const struct {
    CK_ULONG min, max;
    CK_FLAGS flags;
    std::uint64_t sign;
  } ranges[] = {
      {512, 4096, CKF_SIGN, 8 | 256 | 512 | 1024 | 2048 | 4096 | 8192 | 16384 | 32768},
      {512, 4096, CKF_DECRYPT, 8},
      {1024, 2048, CKF_SIGN | CKF_HW, 8 | 1024 | 2048 | 4096 | 8192 | 16384},
      {1000, 4096, CKF_SIGN, 8},
      {0, std::numeric_limits<CK_ULONG>::max(), CKF_SIGN,
       8 | 256 | 512 | 1024 | 2048 | 4096 | 8192 | 16384 | 32768},
  };
  for (const auto& r : ranges) {
    g_rsaInfo = {r.min, r.max, r.flags};
    const auto m = device.mechanisms();
    EXPECT_EQ(m.signSoftware, r.sign) << r.min << "-" << r.max;
    EXPECT_EQ(m.signHardware, (r.flags & CKF_HW) ? r.sign : 0u);
  }
  g_mechanisms.clear();
  EXPECT_EQ(device.sigmaSubType(), 3u);
}

}  // namespace
