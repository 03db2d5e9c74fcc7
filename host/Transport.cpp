/*
 * Implements native-messaging frames on stdin and stdout and the multiplexer that runs two Thrift
 * channels over them. The multiplexer's constructor exchanges handshakes. run then reads frames
 * and queues each data payload on the channel 0 or channel 1 ApiTransport. That transport's
 * read_virt blocks for the payload and serves its JSON text to Thrift as bytes. Outgoing Thrift
 * bytes gather in the transport until writeEnd sends them as one payload through writeData, whose
 * mutex also guards the close flag.
 */
#include "Transport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/stream.hpp>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "Log.h"
#include "openssl/Exception.h"

using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;

NmConnectionInstance gNmConnectionInstance(&std::cin, &std::cout);

NmConnection& NmConnection::instance() { return gNmConnectionInstance; }

namespace {

// Yields exactly the frame's bytes of the input, then its own end; never asks the
// input for more, so the next frame stays unread.
class FixedLengthSource : public boost::iostreams::source {
 public:
  FixedLengthSource(std::istream* in, std::uint32_t length) : m_in(in), m_left(length) {}

  // Returning -1 tells boost::iostreams the sequence has ended, which the parser then reads as end
  // of input.
  std::streamsize read(char* buffer, std::streamsize size) {
    if (m_left == 0) return -1;
    m_in->read(buffer, std::min<std::streamsize>(size, m_left));
    const std::streamsize got = m_in->gcount();
    // Nothing read with the stream failed means the input ended inside the frame; a short read
    // that got bytes is returned as is.
    if (got == 0 && !*m_in) VQ_THROW_RUNTIME("FixedLengthSource: unexpected EOF");
    m_left -= got;
    return got;
  }

 private:
  std::istream* m_in;
  std::streamsize m_left;
};

// The member as an integer, fractions cut off; a number outside int gives -1, which
// no message type or channel has. Another JSON type throws the library's error.
int intMember(const Json& message, const char* key) {
  const Json& value = message.at(key);
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // For example, 3000000000 gives -1.
    return v > INT_MAX ? -1 : static_cast<int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v > INT_MAX || v < INT_MIN ? -1 : static_cast<int>(v);
  }
  if (value.is_number_float()) {
    const auto v = value.get<double>();
    // The open bounds keep truncation inside int: 2147483647.9 gives 2147483647, -2147483648.5
    // gives -2147483648, and 2147483648.0 gives -1.
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : -1;
  }
  return value.get<int>();
}

const Json& hostHandshake() {
  static const Json handshake = {
      {"type", 0},
      {"transportVersion", {{"major", 2}, {"minor", 0}, {"patch", 0}}},
      {"apiVersion", {{"major", 2}, {"minor", 0}, {"patch", 0}}},
      {"paths", {{"loginPage", ""}, {"errorPage", ""}}},
  };
  return handshake;
}

// The Thrift exception reply to call `name` #`seqid` that stands in for a reply too large
// to send: the caller gets an error and the channel stays open.
Json replyTooLarge(const std::string& name, std::int32_t seqid, std::size_t size) {
  // Written with TJSONProtocol, as the channel's replies are, and parsed back to Json so writeData
  // can embed it as a payload.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TJSONProtocol protocol(buffer);
  protocol.writeMessageBegin(name, apache::thrift::protocol::T_EXCEPTION, seqid);
  TApplicationException(TApplicationException::INTERNAL_ERROR,
                        "The reply of " + std::to_string(size) + " bytes exceeds the native-messaging limit of " +
                            std::to_string(kMaxOutgoingMessageSize) + " bytes")
      .write(&protocol);
  protocol.writeMessageEnd();
  return Json::parse(buffer->getBufferAsString());
}

void checkVersion(const Json& version, const char* error) {
  // Any 2.x.y is accepted; at throws when a member is missing, and that exception rejects the
  // handshake.
  if (!(version.at("major") == 2 && version.at("minor") >= 0 && version.at("patch") >= 0)) VQ_THROW_RUNTIME(error);
}

// The proxy writes the paths into the Location field of its redirects as they are: a line
// end would start a header of the extension's choosing.
bool hasControlCharacter(const std::string& path) {
  return std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Each payload is serialised again for its channel, and the library serialises with one
// call per level: a frame nested deeper than this is malformed, like invalid JSON.
constexpr int kMaxFrameDepth = 512;

bool boundDepth(int depth, Json::parse_event_t event, Json&) {
  // Only opening an object or array at depth 512 or deeper throws; returning true keeps every
  // value. The parse_error makes it fail like malformed JSON.
  if (depth >= kMaxFrameDepth &&
      (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
    throw Json::parse_error::create(
        101, 0, "nested deeper than " + std::to_string(kMaxFrameDepth) + " levels", nullptr);
  return true;
}

}  // namespace

std::optional<Json> NmConnection::read() {
  char prefix[4];
  m_in->read(prefix, sizeof prefix);
  if (!*m_in) return std::nullopt;
  std::uint32_t length;
  // memcpy avoids reading an unaligned integer from the char array.
  std::memcpy(&length, prefix, sizeof length);
  boost::iostreams::stream<FixedLengthSource> body(FixedLengthSource(m_in, length), 4096);
  // A zero length gives empty input, which fails to parse; parse errors reach the caller as
  // exceptions.
  return Json::parse(body, boundDepth);
}

MessageTooLarge::MessageTooLarge(std::size_t size)
    : std::runtime_error("A message of " + std::to_string(size) + " bytes exceeds the native-messaging limit"),
      m_size(size) {}

void NmConnection::write(const Json& message) {
  const std::string text = message.dump();
  // Checked before any byte is written, so the output stays on a frame boundary.
  if (text.size() > kMaxOutgoingMessageSize) throw MessageTooLarge(text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  m_out->write(reinterpret_cast<const char*>(&length), sizeof length);
  m_out->write(text.data(), static_cast<std::streamsize>(text.size()));
  m_out->flush();
  // A failed write or flush surfaces here, after the attempt.
  if (m_out->fail()) throw TTransportException(TTransportException::END_OF_FILE);
}

uint32_t ApiTransport::read_virt(uint8_t* buffer, uint32_t length) {
  // Waits only once the current message is used up; partial reads continue within it.
  if (m_position == m_message.size()) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_finished || !m_queue.empty(); });
    // Finishing wins even with payloads still queued: the read returns 0 at this boundary.
    if (m_finished) return 0;
    m_message = m_queue.front().dump();
    m_queue.pop_front();
    m_position = 0;
  }
  // For example, a 10-byte message read with length 4 is served as 4, 4, 2, and then the next
  // message is awaited.
  const size_t count = std::min<size_t>(length, m_message.size() - m_position);
  std::memcpy(buffer, m_message.data() + m_position, count);
  m_position += count;
  return static_cast<uint32_t>(count);
}

void ApiTransport::write_virt(const uint8_t* bytes, uint32_t length) {
  m_outgoing.insert(m_outgoing.end(), bytes, bytes + length);
}

uint32_t ApiTransport::writeEnd() {
  // Taken out first, so that a message that fails leaves nothing behind for the next.
  std::vector<uint8_t> message;
  message.swap(m_outgoing);
  // Parsed so the payload is embedded as JSON rather than as a string.
  Json payload = Json::parse(message.begin(), message.end());
  // A TJSON message: [version, name, type, seqid, body].
  const std::string name = payload.at(1).get<std::string>();
  const auto seqid = payload.at(3).get<std::int32_t>();
  try {
    m_multiplexer->writeData(m_channel, std::move(payload));
  } catch (const MessageTooLarge& e) {
    VQ_LOG(error) << e.what() << "; the reply to " << name << " is an error instead";
    // The substitute reply is small, so it fits; a closed multiplexer still throws END_OF_FILE
    // from either write.
    m_multiplexer->writeData(m_channel, replyTooLarge(name, seqid, e.size()));
  }
  return static_cast<uint32_t>(message.size());
}

void ApiTransport::handleMessage(Json payload) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(payload));
  }
  // Notified after unlocking, so the woken reader can take the mutex at once.
  m_condition.notify_one();
}

void ApiTransport::finish() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
  }
  m_condition.notify_one();
}

ApiTransportMultiplexer::ApiTransportMultiplexer(ApiConnection* connection, Mode mode)
    : m_connection(connection),
      m_mainTransport(std::make_shared<ApiTransport>(this, 0)),
      m_eventTransport(std::make_shared<ApiTransport>(this, 1)) {
  {
    // Taken as writeData and close take it, so every connection write is under m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection->write(hostHandshake());
  }
  const auto message = m_connection->read();
  if (!message) VQ_THROW_RUNTIME("Unexpected EOF during handshake");
  if (intMember(*message, "type") != 0) VQ_THROW_RUNTIME("Wrong transport message: handshake was expected");
  if (mode == checkVersions) {
    checkVersion(message->at("transportVersion"), "Unsupported transport version");
    checkVersion(message->at("apiVersion"), "Unsupported API version");
  }
  const Json& paths = message->at("paths");
  m_loginPage = paths.at("loginPage").get<std::string>();
  m_errorPage = paths.at("errorPage").get<std::string>();
  if (hasControlCharacter(m_loginPage) || hasControlCharacter(m_errorPage))
    VQ_THROW_RUNTIME("Wrong transport message: control character in a page path");
}

void ApiTransportMultiplexer::run() {
  struct FinishTransports {
    ApiTransportMultiplexer* self;
    // Runs on return and on throw, so Thrift readers blocked in read_virt wake with 0 instead of
    // waiting forever.
    ~FinishTransports() {
      self->m_mainTransport->finish();
      self->m_eventTransport->finish();
    }
  } finishTransports{this};
  readLoop();
}

void ApiTransportMultiplexer::readLoop() {
  // End of input leaves the loop without sending a close message.
  while (auto message = m_connection->read()) {
    switch (intMember(*message, "type")) {
      case 1:
        // The extension's close is answered, then reading stops.
        close();
        return;
      case 2:
        switch (intMember(*message, "channel")) {
          case 0:
            m_mainTransport->handleMessage(std::move(message->at("payload")));
            break;
          case 1:
            m_eventTransport->handleMessage(std::move(message->at("payload")));
            break;
          default:
            VQ_THROW_RUNTIME("Wrong transport message: wrong data channel");
        }
        break;
      default:
        VQ_THROW_RUNTIME("Wrong transport message: unexpected type of message");
    }
  }
}

void ApiTransportMultiplexer::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Repeated calls write nothing more; m_closed is set only after the write, so a failed write
  // leaves it unset.
  if (m_closed) return;
  m_connection->write({{"type", 1}});
  m_closed = true;
}

void ApiTransportMultiplexer::writeData(int channel, Json payload) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_closed) throw TTransportException(TTransportException::END_OF_FILE);
  m_connection->write({{"type", 2}, {"channel", channel}, {"payload", std::move(payload)}});
}
