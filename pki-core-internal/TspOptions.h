#pragma once
// The time-stamp options of signing and verification.

#include <boost/optional.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// OID text to (critical, extnValue bytes).
using TsExtensions = std::map<std::string, std::pair<bool, std::vector<unsigned char>>>;

struct TspOptions {
  std::string url;
  std::int32_t digestAlg = 0;
  boost::optional<std::string> policy;
  std::map<std::string, bool> options{{"cert", false}, {"nonce", true}};
  TsExtensions extensions;
  bool verifyTsToken = true;
  std::vector<std::string> certificates;
  std::vector<std::string> CA;
  std::vector<std::string> CRL;
};

