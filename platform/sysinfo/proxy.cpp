/*
 * Reads an HTTP proxy setting from the environment. httpProxySetting picks the variable and passes
 * its text to parseHttpProxy, which checks the scheme, path, credentials and port. The setting is
 * written only when the whole text is accepted.
 */
#include "proxy.h"

#include <cstdlib>

namespace vqsysinfo {

bool parseHttpProxy(const std::string& text, HttpProxySetting& setting) {
  std::string rest = text;
  const std::string::size_type schemeEnd = rest.find("://");
  if (schemeEnd != std::string::npos) {
    if (rest.compare(0, schemeEnd, "http") != 0) return false;
    rest.erase(0, schemeEnd + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) return false;
  const std::string::size_type at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  const std::string::size_type colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string digits = rest.substr(colon + 1);
  // Up to five decimal digits, and 1–65535 only, so "host:0" and "host:99999" give false.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return false;
  setting.enabled = true;
  setting.host = rest.substr(0, colon);
  setting.port = port;
  return true;
}

bool httpProxySetting(HttpProxySetting& setting) {
  // A set but unreadable http_proxy gives false without HTTP_PROXY being consulted.
  const char* value = std::getenv("http_proxy");
  if (!value) value = std::getenv("HTTP_PROXY");
  return value && parseHttpProxy(value, setting);
}

}  // namespace vqsysinfo
