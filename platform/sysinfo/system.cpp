/*
 * Supplies machine facts from Linux sources: a UUID built from machine-id, user names from the
 * passwd database, a version string built from sysctlbyname and uname, and link-layer address
 * bytes. The two user-name functions share effectivePasswd, which owns the string storage that the
 * passwd entry points into. Each call reads its sources afresh.
 */
#include "vqsysinfo/system.h"

#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "vqsysinfo/sysctl.h"

namespace vqsysinfo {

// Example: "0123456789abcdef0123456789abcdef\n" gives "01234567-89AB-CDEF-0123-456789ABCDEF". Only
// one trailing line feed is stripped, so a CR LF ending fails the length check.
std::string uuidFromMachineId(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  if (digits.size() != 32) return {};
  std::string uuid;
  for (size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    uuid += c;
  }
  return uuid;
}

std::string platformUuid() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path, std::ios::binary);
    // The first file that opens decides the result. An empty or malformed /etc/machine-id gives an
    // empty UUID, and the dbus copy is not tried.
    if (!in) continue;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return uuidFromMachineId(text);
  }
  return {};
}

namespace {

// The passwd entry of the effective user; false when there is none.
bool effectivePasswd(passwd& entry, std::vector<char>& buffer) {
  // The entry's strings point into buffer, so callers keep buffer alive while they read entry. The
  // buffer starts at the sysconf hint, or 1024 bytes, and doubles on ERANGE until it reaches 1
  // MiB; after that ERANGE gives false.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

std::string userName() {
  passwd entry{};
  std::vector<char> buffer;
  if (!effectivePasswd(entry, buffer) || !entry.pw_name) return {};
  return entry.pw_name;
}

std::string fullUserName() {
  passwd entry{};
  std::vector<char> buffer;
  if (!effectivePasswd(entry, buffer) || !entry.pw_gecos) return {};
  const std::string gecos = entry.pw_gecos;
  // "Full Name,Room,Phone" gives "Full Name". A GECOS field without a comma is returned whole.
  return gecos.substr(0, gecos.find(','));
}

std::string operatingSystemVersionString() {
  std::string version;
  size_t size = 0;
  // The size query is made first, and its size counts the NUL; strnlen then drops it. An
  // unavailable version leaves an empty gap, as in "Version  (Build <release>)".
  if (sysctlbyname("kern.osproductversion", nullptr, &size, nullptr, 0) == 0 && size > 0) {
    std::vector<char> value(size);
    if (sysctlbyname("kern.osproductversion", value.data(), &size, nullptr, 0) == 0)
      version.assign(value.data(), strnlen(value.data(), size));
  }
  utsname names{};
  // An empty release is used if uname fails.
  const std::string release = uname(&names) == 0 ? names.release : "";
  return "Version " + version + " (Build " + release + ")";
}

bool linkLevelAddress(const sockaddr* address, std::vector<unsigned char>& bytes) {
  if (!address || address->sa_family != AF_PACKET) return false;
  const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
  // sll_halen is capped at sll_addr's size, so a corrupt length never reads past the structure. An
  // Ethernet address gives 6 bytes.
  const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
  bytes.assign(link->sll_addr, link->sll_addr + length);
  return true;
}

}  // namespace vqsysinfo
