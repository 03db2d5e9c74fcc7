/*
 * Builds two texts about the signing machine: a semicolon-separated description and a bracketed
 * list of security-product objects. getSystemInfo joins the local time, platform UUID, OS version,
 * user name and the per-interface addresses that adapterInfos collects from getifaddrs.
 * getSecurityProductsInfo formats each product from getSecurityProducts through
 * securityProductInfoToStr, which turns the numeric codes into words with the lookup tables in the
 * anonymous namespace. Here getSecurityProducts always throws, so that text comes back empty.
 */
#include "SystemInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>

#include <boost/format.hpp>

#include "Hex.h"
#include "vqsysinfo/system.h"

namespace {

// tzset runs before localtime_r so that the conversion uses the current zone setting. The format
// gives the date, the time, then "UTC" and the numeric offset, such as "+0200". If the clock
// cannot be converted, or no buffer fits, the result is the empty string.
std::string localDateTime() {
  const std::time_t now = std::time(nullptr);
  tzset();
  std::tm local{};
  if (!localtime_r(&now, &local)) return {};
  // The text is never empty, so a zero length only means the buffer is too small.
  for (size_t size = 100; size <= 6400; size *= 2) {
    std::string buffer(size, '\0');
    const size_t length = std::strftime(&buffer[0], size, "%F %T UTC%z", &local);
    if (length > 0) return buffer.substr(0, length);
  }
  return {};
}

// This table and the two below feed securityProductInfoToStr. Each one maps any code outside its
// cases, including negative codes, to "Unknown".
const char* productTypeText(int type) {
  switch (type) {
    case 0:
      return "Antivirus";
    case 1:
      return "Antispyware";
    case 2:
      return "Firewall";
    default:
      return "Unknown";
  }
}

const char* productStateText(int state) {
  switch (state) {
    case 0:
      return "On";
    case 1:
      return "Off";
    case 2:
      return "Snoozed";
    case 3:
      return "Out of date";
    default:
      return "Unknown";
  }
}

const char* signatureStatusText(int status) {
  switch (status) {
    case 0:
      return "Out of date";
    case 1:
      return "Up to date";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string machineGuid() {
  return vqsysinfo::platformUuid();
}

std::string osInfo() {
  return "macOS " + (boost::format(" %s") % vqsysinfo::operatingSystemVersionString()).str();
}

std::string userName() {
  return vqsysinfo::userName() + (boost::format(" (%s)") % vqsysinfo::fullUserName()).str();
}

// Interfaces are grouped by name in a std::map, so the adapters come out sorted by interface name,
// one for each name that has at least one usable address. Entries with no address or no name are
// skipped. When several link-layer entries share a name, the last one sets the mac.
std::vector<NetworkAdapterInfo> adapterInfos() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // freeifaddrs runs on every return from here on, including when an emplace throws.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);

  std::map<std::string, NetworkAdapterInfo> byName;
  std::vector<unsigned char> link;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    if (!address || !entry->ifa_name) continue;
    if (address->sa_family == AF_INET) {
      // These buffers are 16 and 46 bytes, the sizes of INET_ADDRSTRLEN and INET6_ADDRSTRLEN. A
      // failed conversion drops that address.
      char text[16];
      if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
        byName[entry->ifa_name].ipv4.emplace_back(text);
    } else if (address->sa_family == AF_INET6) {
      char text[46];
      if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text))
        byName[entry->ifa_name].ipv6.emplace_back(text);
    } else if (vqsysinfo::linkLevelAddress(address, link)) {
      byName[entry->ifa_name].mac = toHex(link.begin(), link.end());
    }
  }
  std::vector<NetworkAdapterInfo> adapters;
  adapters.reserve(byName.size());
  for (auto& named : byName) adapters.push_back(std::move(named.second));
  return adapters;
}

std::string getSystemInfo() {
  std::string text = "DateTime:" + localDateTime();
  text += ";MachineId:" + machineGuid();
  text += ";OS:" + osInfo();
  text += ";Username:" + userName();
  text += ";IP-MAC:";
  bool first = true;
  for (const NetworkAdapterInfo& adapter : adapterInfos()) {
    if (!first) text += ',';
    first = false;
    text += adapter.mac.empty() ? "00:00:00:00:00:00" : adapter.mac;
    for (const std::string& address : adapter.ipv4) text += ' ' + address;
    for (const std::string& address : adapter.ipv6) text += ' ' + address;
  }
  return text;
}

std::vector<SecurityProductInfo> getSecurityProducts() {
  throw std::runtime_error("getSecurityProducts() is unsupported");
}

// A runtime_error from the query gives an empty string rather than "[]". An empty product list
// would give "[]", and two products give "[a,b]".
std::string getSecurityProductsInfo() {
  std::vector<SecurityProductInfo> products;
  try {
    products = getSecurityProducts();
  } catch (const std::runtime_error&) {
    return {};
  }
  std::string text = "[";
  for (size_t i = 0; i < products.size(); ++i) {
    if (i) text += ',';
    text += securityProductInfoToStr(products[i]);
  }
  return text + "]";
}

int getSecurityProductsInfoVersion() {
  return 1;
}

std::string securityProductInfoToStr(const SecurityProductInfo& product) {
  // A timestamp of "NULL" leaves the key out entirely. Any other value is placed with its trailing
  // comma just before signatureStatus.
  const std::string timestamp = product.timestamp == "NULL"
                                    ? std::string()
                                    : (boost::format("\"timestamp\":\"%s\",") % product.timestamp).str();
  return (boost::format(
              "{\"productType\":\"%s\",\"name\":\"%s\",\"state\":\"%s\",%s\"signatureStatus\":\"%s\"}") %
          productTypeText(product.productType) % product.name % productStateText(product.state) % timestamp %
          signatureStatusText(product.signatureStatus))
      .str();
}
