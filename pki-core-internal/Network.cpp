/*
 * Splits a URL into scheme, host, port and path with one anchored regular expression, after
 * refusing control characters and blanks, and reads the system's HTTP proxy setting as a
 * "host:port" string.
 */
#include "Network.h"

#include <boost/regex.hpp>

#include <algorithm>

#include "Exception.h"
#include "proxy.h"

Uri::Uri(const std::string& text) {
  // The pattern would let CR, LF and tab through into the request line and headers.
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes up to 0x20 cover every control character and the blank; 0x7F is DEL.
    return byte <= 0x20 || byte == 0x7F;
  });
  static const boost::regex pattern("(?:(\\w[a-zA-Z0-9+-.]*)://)?([^/ :]+)(?::([^/ ]*))?(/[^ #?]*)?");
  boost::smatch match;
  bool matched = false;
  if (!control) {
    try {
      matched = boost::regex_match(text, match, pattern);
    } catch (const std::runtime_error&) {  // the matcher's own complexity limit
      matched = false;
    }
  }
  if (!matched) BOOST_THROW_EXCEPTION(BadParamsException("Can't parse URI"));
  // Groups that took no part give empty strings: "host:8080" yields scheme "", host "host", port
  // "8080", path "".
  m_scheme = match[1].str();
  m_host = match[2].str();
  m_port = match[3].str();
  m_path = match[4].str();
}

std::string getSystemProxy() {
  vqsysinfo::HttpProxySetting setting;
  if (!vqsysinfo::httpProxySetting(setting) || !setting.enabled) return {};
  return setting.host + ":" + std::to_string(setting.port);
}
