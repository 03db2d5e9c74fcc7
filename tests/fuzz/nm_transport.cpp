// Native-messaging frames as the browser writes them to stdin: the handshake, then data
// and close messages, through the multiplexer into both channels' transports, whose
// payloads are read back as a channel's processor would read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "Transport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  return 0;
}

namespace {

// The frames of the input. A payload that the multiplexer queues is read back from its
// channel before the next frame is read (once the input has ended, a channel's reading
// drops what is still queued), in one read that takes its whole compact text.
class ServedConnection : public ApiConnection {
 public:
  // Compact text is never 8 times as long as its source: white space and escapes shrink,
  // and only numbers grow, to 24 characters at most (5e22 is written 4.9999999999999996e+22).
  ServedConnection(std::istream* in, std::ostream* out, std::size_t inputSize)
      : m_frames(in, out), m_buffer(8 * inputSize + 1) {}

  void attach(const ApiTransportMultiplexer* multiplexer) { m_multiplexer = multiplexer; }

  std::optional<Json> read() override {
    serveQueued();
    auto message = m_frames.read();
    if (message) m_queued = queuedChannel(*message);
    return message;
  }

  void write(const Json& message) override { m_frames.write(message); }

 private:
  // Only a message that the read loop queues for certain: type 2, channel 0 or 1 as
  // numbers, a payload. Other spellings the loop accepts stay queued and unread.
  static std::optional<int> queuedChannel(const Json& message) {
    if (!message.is_object() || !message.contains("payload")) return std::nullopt;
    const auto type = message.find("type"), channel = message.find("channel");
    if (type == message.end() || channel == message.end() || !type->is_number() || !channel->is_number() ||
        *type != 2 || (*channel != 0 && *channel != 1))
      return std::nullopt;
    return *channel == 0 ? 0 : 1;
  }

  void serveQueued() {
    if (!m_queued) return;
    const auto transport = *m_queued == 0 ? m_multiplexer->mainTransport() : m_multiplexer->eventTransport();
    const uint32_t served = transport->read(m_buffer.data(), static_cast<uint32_t>(m_buffer.size()));
    // The whole text, one JSON value.
    if (served == 0 || served == m_buffer.size() ||
        !Json::accept(m_buffer.begin(), m_buffer.begin() + served))
      std::abort();
    m_queued.reset();
  }

  NmConnection m_frames;
  std::vector<uint8_t> m_buffer;
  const ApiTransportMultiplexer* m_multiplexer = nullptr;
  std::optional<int> m_queued;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  ServedConnection connection(&in, &out, size);
  try {
    ApiTransportMultiplexer multiplexer(&connection, size % 2 ? ApiTransportMultiplexer::checkVersions
                                                              : ApiTransportMultiplexer::noVersionCheck);
    connection.attach(&multiplexer);
    try {
      multiplexer.run();
    } catch (const std::exception&) {
    }
    // Both channels report the end of their input, queued payloads or not.
    uint8_t byte;
    if (multiplexer.mainTransport()->read(&byte, 1) != 0 || multiplexer.eventTransport()->read(&byte, 1) != 0)
      std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
