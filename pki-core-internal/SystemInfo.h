#pragma once
// Texts of the signing machine's description and of its security products, carried
// by the signed attributes systemInfo and securityProductsInfo.

#include <string>
#include <vector>

struct NetworkAdapterInfo {
  std::string mac;  // toHex form; empty when the interface has no link-layer address
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

struct SecurityProductInfo {
  int productType = 0;
  std::string name;
  int state = 0;
  std::string timestamp;  // "NULL": not known
  int signatureStatus = 0;
};

std::string getSystemInfo();
std::string machineGuid();
std::string osInfo();
std::string userName();
std::vector<NetworkAdapterInfo> adapterInfos();

// Always throws std::runtime_error here: no security-product query on this platform.
std::vector<SecurityProductInfo> getSecurityProducts();
std::string getSecurityProductsInfo();
int getSecurityProductsInfoVersion();
std::string securityProductInfoToStr(const SecurityProductInfo& product);
