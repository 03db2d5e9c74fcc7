/* The system's HTTP proxy setting on Linux: the values a desktop's network settings
 * would hold, read from the environment (http_proxy, else HTTP_PROXY) on every call. */
#ifndef VQSYSINFO_PROXY_H
#define VQSYSINFO_PROXY_H

#include <string>

namespace vqsysinfo {

struct HttpProxySetting {
  bool enabled = false;
  std::string host;
  unsigned port = 0;
};

// "[http://][user[:password]@]host:port[/]" sets all three (credentials are dropped);
// a value without a port, with another scheme or otherwise unreadable gives false.
bool httpProxySetting(HttpProxySetting& setting);

// The same reading of one text.
bool parseHttpProxy(const std::string& text, HttpProxySetting& setting);

}  // namespace vqsysinfo

#endif
