// Native-messaging frames as the browser writes them to stdin: the handshake, then data
// and close messages, through the multiplexer into both channels' transports.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include <boost/log/core.hpp>

#include "Transport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  return 0;
}

namespace {

// Everything a channel's processor would read; the input has ended, so nothing blocks.
void drain(apache::thrift::transport::TTransport& transport) {
  uint8_t buffer[256];
  while (transport.read(buffer, sizeof buffer) != 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  NmConnection connection(&in, &out);
  try {
    ApiTransportMultiplexer multiplexer(&connection, size % 2 ? ApiTransportMultiplexer::checkVersions
                                                              : ApiTransportMultiplexer::noVersionCheck);
    try {
      multiplexer.run();
    } catch (const std::exception&) {
    }
    drain(*multiplexer.mainTransport());
    drain(*multiplexer.eventTransport());
  } catch (const std::exception&) {
  }
  return 0;
}
