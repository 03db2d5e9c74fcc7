#include "Options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

constexpr const char kEnvironmentPrefix[] = "VQBRIDGE_";

// A port is decimal digits only. The library's conversion to an unsigned type takes a
// sign and wraps a negative value around ("-1" becomes 65535); such a value is refused
// as the library refuses one above 65535.
class PortValue : public po::typed_value<std::uint16_t> {
 public:
  PortValue() : po::typed_value<std::uint16_t>(nullptr) {}

  void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
    for (const std::string& token : tokens)
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos)
        throw po::invalid_option_value(token);
    po::typed_value<std::uint16_t>::xparse(store, tokens);
  }
};

po::options_description hiddenOptions() {
  po::options_description hidden;
  hidden.add_options()("args", po::value<std::vector<std::string>>());
  return hidden;
}

po::options_description allOptions() {
  po::options_description all;
  all.add(visibleOptions()).add(hiddenOptions());
  return all;
}

}  // namespace

po::options_description visibleOptions() {
  po::options_description visible("Program options");
  visible.add_options()
      ("help,h", "Show help")
      ("port,p", (new PortValue)->value_name("port"), "Port to listen on")
      ("version,v", "Show product version");
  return visible;
}

std::string environmentOptionName(const std::string& variable) {
  const size_t prefixLength = sizeof kEnvironmentPrefix - 1;
  if (variable.compare(0, prefixLength, kEnvironmentPrefix) != 0) return {};
  std::string name = variable.substr(prefixLength);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static const po::options_description all = allOptions();
  // The library throws on names it does not know: keep only declared long names.
  return all.find_nothrow(name, false, true, true) ? name : std::string();
}

po::variables_map parseOptions(int argc, const char* const argv[]) {
  const po::options_description all = allOptions();
  po::positional_options_description positional;
  positional.add("args", -1);

  po::variables_map values;
  po::store(po::command_line_parser(argc, argv).options(all).positional(positional).allow_unregistered().run(),
            values);
  po::store(po::parse_environment(all, environmentOptionName), values);
  po::notify(values);
  return values;
}
