#pragma once
// The native-messaging channel: length-prefixed JSON frames on stdin and stdout, the
// transport handshake, and two Thrift channels multiplexed over the one pipe pair.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <thrift/transport/TTransport.h>

using Json = nlohmann::json;

// Chromium ends the whole channel on a message from the host larger than this.
constexpr std::size_t kMaxOutgoingMessageSize = 1024 * 1024;

// A message that would exceed kMaxOutgoingMessageSize; nothing of it was written.
class MessageTooLarge : public std::runtime_error {
 public:
  explicit MessageTooLarge(std::size_t size);
  std::size_t size() const { return m_size; }

 private:
  std::size_t m_size;
};

class ApiConnection {
 public:
  virtual ~ApiConnection() = default;
  // One message; empty at the end of the input.
  virtual std::optional<Json> read() = 0;
  virtual void write(const Json& message) = 0;
};

// Frames over a pair of streams (not owned): a 4-byte native-order length, then that
// many bytes of one JSON value.
class NmConnection : public ApiConnection {
 public:
  NmConnection(std::istream* in, std::ostream* out) : m_in(in), m_out(out) {}

  // Reads no byte past the frame. A partial length prefix is a clean end of input.
  std::optional<Json> read() override;
  // Throws TTransportException END_OF_FILE when the output has failed, MessageTooLarge
  // before writing a message the browser would refuse.
  void write(const Json& message) override;

  // The connection over the process's standard input and output.
  static NmConnection& instance();

 private:
  std::istream* m_in;
  std::ostream* m_out;
};

class NmConnectionInstance : public NmConnection {
 public:
  using NmConnection::NmConnection;
  ~NmConnectionInstance() override {}
};

extern NmConnectionInstance gNmConnectionInstance;

struct ExtensionPaths {
  std::string_view loginPage;
  std::string_view errorPage;
};

class ApiTransportMultiplexer;

// One channel's Thrift transport: the queued payloads of the channel, served as one
// byte stream; each complete outgoing message leaves as one data message.
class ApiTransport : public apache::thrift::transport::TTransport {
 public:
  ApiTransport(ApiTransportMultiplexer* multiplexer, int channel) : m_multiplexer(multiplexer), m_channel(channel) {}

  uint32_t read_virt(uint8_t* buffer, uint32_t length) override;
  void write_virt(const uint8_t* bytes, uint32_t length) override;
  uint32_t writeEnd() override;
  bool isOpen() const override { return true; }

  void handleMessage(Json payload);
  // The channel's input has ended; reading returns 0 at the next message boundary.
  void finish();

 private:
  ApiTransportMultiplexer* m_multiplexer;
  int m_channel;
  std::string m_message;
  size_t m_position = 0;
  std::vector<uint8_t> m_outgoing;
  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::deque<Json> m_queue;
  bool m_finished = false;
};

class ApiTransportMultiplexer {
 public:
  enum Mode { checkVersions = 0, noVersionCheck = 1 };

  // Writes the host's handshake, then reads and accepts the extension's.
  ApiTransportMultiplexer(ApiConnection* connection, Mode mode);
  ApiTransportMultiplexer(const ApiTransportMultiplexer&) = delete;
  ApiTransportMultiplexer& operator=(const ApiTransportMultiplexer&) = delete;

  // Reads stdin until a close message or the end of input; both transports are
  // finished when it returns or throws.
  void run();
  void close();
  // Throws TTransportException END_OF_FILE once the close has been answered.
  void writeData(int channel, Json payload);

  ExtensionPaths extensionPaths() const { return {m_loginPage, m_errorPage}; }
  std::shared_ptr<apache::thrift::transport::TTransport> mainTransport() const { return m_mainTransport; }
  std::shared_ptr<apache::thrift::transport::TTransport> eventTransport() const { return m_eventTransport; }

 private:
  void readLoop();

  std::mutex m_mutex;
  ApiConnection* m_connection;
  bool m_closed = false;
  std::shared_ptr<ApiTransport> m_mainTransport;
  std::shared_ptr<ApiTransport> m_eventTransport;
  std::string m_loginPage;
  std::string m_errorPage;
};
