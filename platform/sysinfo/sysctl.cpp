/*
 * Answers sysctlbyname for two names by reading system files anew on each call. Callers normally
 * call twice: first with null oldp to learn the size, including the NUL, then with a buffer of
 * that size. The helpers give std::nullopt when no value is found, which becomes ENOENT.
 */
#include "vqsysinfo/sysctl.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Removes one pair of matching quotes, so "\"22.04\"" becomes 22.04. A value whose quotes don't
// match is kept as it is.
std::string unquoted(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

std::optional<std::string> osProductVersion() {
  // The second path is read only if the first is unreadable or has no VERSION_ID line. The first
  // matching line wins.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VERSION_ID=", 0) == 0) return unquoted(line.substr(11));
  }
  return std::nullopt;
}

std::optional<std::string> cpuBrand() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first "model name" line that contains a colon counts. An empty value after the
    // colon is still a found value, of size 1 with its NUL.
    if (line.rfind("model name", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
  if (!name || !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  // Setting is refused before the name is looked up, so even an unknown name gives EPERM here.
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  std::optional<std::string> value;
  if (std::strcmp(name, "kern.osproductversion") == 0) value = osProductVersion();
  else if (std::strcmp(name, "machdep.cpu.brand_string") == 0) value = cpuBrand();
  if (!value) {
    errno = ENOENT;
    return -1;
  }
  // Counts the terminator, so "22.04" reports 6.
  const size_t size = value->size() + 1;
  if (!oldp) {
    *oldlenp = size;
    return 0;
  }
  // On ENOMEM neither the buffer nor *oldlenp is changed.
  if (*oldlenp < size) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, value->c_str(), size);
  *oldlenp = size;
  return 0;
}
