#pragma once
// The local proxy's connection handler: takes the browser's plain HTTP requests for an
// absolute http:// URL, opens a GOST TLS connection to that host with the credential
// registered for it, and relays requests and responses in order. Everything runs on
// fibers of the server thread; every wait goes through Yield.

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/future.hpp>
#include <boost/fiber/mutex.hpp>

#include "AuthDeadline.h"
#include "Log.h"
#include "Transport.h"
#include "Yield.h"
#include "api_types.h"
#include "openssl/Exception.h"

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The target's socket under its TLS stream. A write that the socket takes at once
// completes on the spot: Asio would post its completion, and the fiber would wait for a
// round of the io_context (an epoll_wait and two fiber switches) for each record sent.
// Only what the socket does not take waits for it; the socket is made non-blocking for
// that.
class TargetSocket : public tcp::socket {
 public:
  explicit TargetSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {
    error_code ignored;
    non_blocking(true, ignored);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& pending) {
          error_code code;
          const std::size_t written = write_some(pending, code);
          if (code == asio::error::would_block || code == asio::error::try_again)
            tcp::socket::async_write_some(pending, std::move(handler));
          else
            std::move(handler)(code, written);
        },
        token, buffers);
  }
};

using TlsStream = asio::ssl::stream<TargetSocket>;
using Response = http::response<http::empty_body>;

inline constexpr const char* kAuthHeader = "X-Vqbridge-Proxy-Auth";
inline constexpr const char* kServerName = "vqbridge/6.2.4";
inline constexpr const char* kUserAgent = "VelkorBridge/6.2.4";
inline constexpr int kTargetConnectionFailed = 1;
inline constexpr int kTrustedCertChainNotBuilt = 2;
inline constexpr std::uint32_t kHeaderLimit = 8192;
inline constexpr std::uint64_t kLaterBodyLimit = 1048576;
inline constexpr std::size_t kPieceSize = 4096;
// What a connection's read buffer holds at most, either way: a header or a chunk line or
// trailer section that does not fit is malformed, and fails the read with Beast's
// buffer_overflow. Unbounded, one endless element would keep growing it.
inline constexpr std::size_t kReadLimit = kHeaderLimit + kPieceSize;

// A message parser that keeps the trailer of a chunked body apart from the header. Beast
// adds trailer fields to the header's, which then go out with the header when the
// trailer is parsed before the header is written, and not at all when after. They are
// relayed after the last chunk instead, without the secret header.
template <bool isRequest>
class MessageParser : public http::parser<isRequest, http::buffer_body> {
 public:
  // Whether the trailer has fields to relay.
  bool hasTrailer() const { return !m_lastChunk.empty(); }
  // The last chunk with the trailer, as written to the peer; once, since it is moved out.
  std::string takeLastChunk() {
    m_lastChunk.append("\r\n");
    return std::move(m_lastChunk);
  }

 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code&) override {
    if (!this->is_header_done()) {
      this->get().insert(name, nameText, value);
    } else if (!beast::iequals(nameText, kAuthHeader)) {
      if (m_lastChunk.empty()) m_lastChunk = "0\r\n";
      m_lastChunk.append(nameText.data(), nameText.size()).append(": ");
      m_lastChunk.append(value.data(), value.size()).append("\r\n");
    }
  }

  // "0" CRLF and each field as "name: value" CRLF; empty without any field.
  std::string m_lastChunk;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// The room for one step of a body relay.
struct Piece {
  char bytes[kPieceSize];
};

// The proxy's own failures, answered with an empty-bodied HTTP/1.1 response in the
// place of the request that failed. Routine ones travel as values, not thrown.
class ServerException : public std::exception {
 public:
  explicit ServerException(std::string message) : m_message(std::move(message)) {}
  const char* what() const noexcept override { return m_message.c_str(); }
  virtual Response response() const = 0;

 protected:
  Response createResponse(http::status status) const;

 private:
  std::string m_message;
};

class BadRequest : public ServerException {
 public:
  using ServerException::ServerException;
  Response response() const override { return createResponse(http::status::bad_request); }
};

class BadGateway : public ServerException {
 public:
  using ServerException::ServerException;
  Response response() const override;
};

class ProxyError : public ServerException {
 public:
  ProxyError(api::ProxyErrorCode::type code, std::string message)
      : ServerException(std::move(message)), m_code(code) {}
  api::ProxyErrorCode::type code() const { return m_code; }
  Response response() const override { return createResponse(http::status::temporary_redirect); }

 private:
  api::ProxyErrorCode::type m_code;
};

struct Target {
  std::string_view path;
  std::string host;
  std::string_view portText;
  std::uint16_t port = 0;
};

// Fills `target` from an absolute http:// URL; the failure when it is not one.
std::optional<BadRequest> parseTarget(std::string_view text, Target& target);
// The Location of the redirect that answers `error` for `target`.
std::string redirectLocation(const ProxyError& error, const Target& target, std::string_view loginPage,
                             std::string_view errorPage);
// Rewrites a request for the target's server: origin form, Host, User-Agent, no secret.
// The failure for an unusable Host field.
std::optional<BadRequest> rewriteRequest(http::request<http::buffer_body>& request, const Target& target);
// The redirect for a missing or wrong secret header.
std::optional<ProxyError> checkProxyAuth(const http::fields& fields, const std::string& token);
// Whether the failure only says that the peer has gone.
bool endOfStream(const error_code& code);
// Reads and drops the rest of the request's body; false when the client ended first.
bool drainBody(tcp::socket& client, beast::flat_buffer& buffer, RequestParser& parser);
// One step of a body relay: reads the next piece into `piece`. False when the peer
// ended the stream first (after the last piece, for a body that ends with the stream).
template <class Stream, class Parser>
bool readPiece(Stream& from, beast::flat_buffer& buffer, Parser& parser, Piece& piece, bool& peerEnded);
// The relay's writing step for the serializer: the header alone, or what comes next;
// throws for failures other than the end of the stream, which it reports as false.
template <class Stream, class Serializer>
bool writeSerializer(Stream& to, Serializer& serializer, bool header);

// The target's TLS connection, set up from the first request that can be served.
// A TLS close sends close_notify and closes the socket without waiting for the peer.
void closeTls(TlsStream& stream, bool sendCloseNotify);

// A client connection and, once it has one, its target's socket; shut down when the
// server stops.
struct OpenConnection {
  tcp::socket* client = nullptr;
  tcp::socket* target = nullptr;
  const bool* stopping = nullptr;
  Unauthenticated unauthenticated;

  // A target socket made while the server stops is shut down at once.
  void watchTarget(tcp::socket* socket);
};

// Answers requests until a TLS stream to the target exists. None: the client closed
// the connection.
// `locate` gives the Location of a redirect.
template <class Keeper, class Locate>
std::optional<TlsStream> initConnection(Keeper* keeper, tcp::socket& client, const std::string& token,
                                        beast::flat_buffer& buffer, std::optional<RequestParser>& parser,
                                        Target& target, Locate locate, OpenConnection& open);

// The relay's response side: one slot per forwarded request, answered in order either
// by the target's response (relayed by a fiber of its own) or by the proxy's.
template <class Stream, class Socket>
class ResponseHandler {
 public:
  ResponseHandler(Stream& stream, Socket& client, const bool& stopping);
  ~ResponseHandler();
  ResponseHandler(const ResponseHandler&) = delete;
  ResponseHandler& operator=(const ResponseHandler&) = delete;

  // The new request's sequence number; none when the connection is to end.
  std::optional<std::uint64_t> append(bool keepAlive, bool head);
  // Puts the proxy's response in the request's place; false when the connection ends.
  bool answer(std::uint64_t sequence, Response response);
  // Forgets the request appended last, which will not be forwarded.
  void dropLast();
  // Whether the relay of responses has ended for good.
  bool ended() const { return !m_queue; }
  // Ends the relay: with `deliver`, after the responses owed to the client have been
  // written; then one TLS close towards the target.
  void finish(bool deliver);

 private:
  struct Awaiting {
    bool keepAlive;
    bool head;
  };
  struct Relaying {};
  using Slot = std::variant<Awaiting, Relaying, Response>;

  void run();
  bool relayOne();
  bool sendResponses(bool ok);
  void endQueue();
  // Runs `action(lock)` under the mutex; a failure leaves the queue absent.
  template <class F>
  auto locked(F action);

  Stream& m_stream;
  Socket& m_client;
  const bool& m_stopping;
  boost::fibers::mutex m_mutex;
  boost::fibers::condition_variable m_changed;
  std::uint64_t m_appended = 0;
  std::optional<std::deque<Slot>> m_queue;
  // The target ended its side, or the stream failed: no close exchange is possible.
  bool m_streamDone = false;
  bool m_finished = false;
  beast::flat_buffer m_buffer;
  boost::fibers::future<void> m_fiber;
};

}  // namespace proxy

template <class Keeper>
class ConnectionHandlerTemplate {
 public:
  ConnectionHandlerTemplate(std::string_view token, Keeper* keeper) : m_token(token), m_keeper(keeper) {}

  void setExtensionPaths(ExtensionPaths paths) {
    std::lock_guard<std::mutex> lock(m_pathsMutex);
    m_loginPage.assign(paths.loginPage);
    m_errorPage.assign(paths.errorPage);
  }

  void handle(proxy::tcp::socket client);

  // On the server thread when the server stops: every open connection is shut down so
  // that its fiber ends at its next wait; connections that open later end at once.
  void shutdownConnections();

 private:
  struct Registration;

  std::string m_token;
  std::mutex m_pathsMutex;
  std::string m_loginPage;
  std::string m_errorPage;
  Keeper* m_keeper;
  // Server-thread state.
  std::list<proxy::OpenConnection*> m_open;
  bool m_stopping = false;
  proxy::AuthDeadline m_deadline;
};

#include "ConnectionHandler.ipp"
