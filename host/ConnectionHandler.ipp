// Template definitions of ConnectionHandler.h. No fiber may switch inside a catch
// block or while an exception unwinds: the C++ runtime keeps the exceptions being
// handled per thread, not per fiber. Failures are taken out of their handlers first.

#include <exception>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/context/detail/exception.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/future.hpp>

#include "ScopeGuard.h"
#include "Server.h"

namespace proxy {

template <class Stream, class Parser>
bool readPiece(Stream& from, beast::flat_buffer& buffer, Parser& parser, Piece& piece, bool& peerEnded) {
  auto& body = parser.get().body();
  body.data = piece.bytes;
  body.size = kPieceSize;
  error_code code;
  http::async_read(from, buffer, parser, yield[code]);
  if (code == http::error::need_buffer) code = {};
  if (code == asio::ssl::error::stream_truncated && parser.got_some()) {
    // A body that ends with the stream, without the TLS close: complete all the same.
    peerEnded = true;
    code = {};
    parser.put_eof(code);
  }
  if (code) {
    if (endOfStream(code) || code == http::error::partial_message) {
      peerEnded = true;
      return false;
    }
    throw boost::system::system_error(code);
  }
  body.size = kPieceSize - body.size;
  // No bytes: the body's end came alone. A piece of none would be written as a chunk of
  // size zero, which ends a chunked body early.
  body.data = body.size > 0 ? piece.bytes : nullptr;
  body.more = !parser.is_done();
  return true;
}

// Writes the message's header alone, or what the serializer has next; the failure.
template <class Stream, class Serializer>
error_code writeAsync(Stream& to, Serializer& serializer, bool header) {
  error_code code;
  if (header)
    http::async_write_header(to, serializer, yield[code]);
  else
    http::async_write(to, serializer, yield[code]);
  return code;
}

// Each write to the target goes out of one contiguous copy of what the serializer has
// next. Beast's write operations would hand Asio's TLS stream a buffer sequence, which it
// copies into an 8 KiB array on the stack to encrypt below it: with their own frames,
// 12 KiB more stack reached, pages that then stay resident on every idle connection.
template <class Serializer>
error_code writeSome(TlsStream& to, Serializer& serializer, bool header) {
  serializer.split(header);
  std::string bytes;
  error_code code;
  while (header ? !serializer.is_header_done() : !serializer.is_done()) {
    bytes.clear();
    serializer.next(code, [&bytes](error_code&, const auto& buffers) {
      bytes.reserve(asio::buffer_size(buffers));
      for (const asio::const_buffer part : beast::buffers_range_ref(buffers))
        bytes.append(static_cast<const char*>(part.data()), part.size());
    });
    if (code) return code;
    if (!bytes.empty()) asio::async_write(to, asio::buffer(bytes), yield[code]);
    if (code) return code;
    serializer.consume(bytes.size());
  }
  return code;
}

// The browser's socket is non-blocking: what it takes at once goes out without a round
// through the io_context, which costs an epoll_wait; only the rest waits for it.
template <class Serializer>
error_code writeSome(tcp::socket& to, Serializer& serializer, bool header) {
  error_code code;
  if (header)
    http::write_header(to, serializer, code);
  else
    http::write(to, serializer, code);
  if (code != asio::error::would_block && code != asio::error::try_again) return code;
  return writeAsync(to, serializer, header);
}

template <class Stream, class Serializer>
bool writeSerializer(Stream& to, Serializer& serializer, bool header) {
  const error_code code = writeSome(to, serializer, header);
  if (code == http::error::need_buffer) return true;
  if (endOfStream(code)) return false;
  if (code) throw boost::system::system_error(code);
  return true;
}

// Feeds the parser the body bytes that the buffer already holds, without I/O, into
// `piece`; whether that gave a piece or the body has ended (then the piece is its end).
template <class Parser>
bool takeBuffered(beast::flat_buffer& buffer, Parser& parser, Piece& piece) {
  auto& body = parser.get().body();
  body.data = piece.bytes;
  body.size = kPieceSize;
  while (buffer.size() > 0 && body.size > 0 && !parser.is_done()) {
    error_code code;
    const std::size_t used = parser.put(buffer.data(), code);
    buffer.consume(used);
    if (code == http::error::need_buffer || code == http::error::need_more || used == 0) break;
    if (code) throw boost::system::system_error(code);
  }
  const std::size_t taken = kPieceSize - body.size;
  body.data = taken > 0 ? piece.bytes : nullptr;
  body.size = taken;
  body.more = !parser.is_done();
  return taken > 0 || parser.is_done();
}

// Nothing of a plain socket is at hand before a read.
inline bool decryptReceived(tcp::socket&, beast::flat_buffer&) { return false; }

// Decrypts into the buffer's free room the records that the TLS stream has already
// received, without I/O: a server that writes a header and its body in two records
// that travel together then has them relayed in one write. Whether that gave bytes.
inline bool decryptReceived(TlsStream& stream, beast::flat_buffer& buffer) {
  const std::size_t room = buffer.capacity() - buffer.size();
  if (room == 0) return false;
  ERR_clear_error();
  std::size_t size = 0;
  if (SSL_read_ex(stream.native_handle(), buffer.prepare(room).data(), room, &size) != 1) {
    // An incomplete record, or a failure that the next read reports.
    ERR_clear_error();
    return false;
  }
  buffer.commit(size);
  return true;
}

// Writes the last piece of a chunked body whose trailer has fields, then the last chunk
// with that trailer: the serializer would end the body with an empty one. False when the
// peer has gone.
template <class Stream, class Serializer, class Parser>
bool writeWithTrailer(Stream& to, Serializer& serializer, Parser& parser) {
  auto& body = parser.get().body();
  body.more = true;
  // Without a piece the serializer would write nothing, not even the header.
  if (!body.data && !serializer.is_header_done() && !writeSerializer(to, serializer, true)) return false;
  if (!writeSerializer(to, serializer, false)) return false;
  const std::string last = parser.takeLastChunk();
  error_code code;
  asio::async_write(to, asio::buffer(last), yield[code]);
  if (endOfStream(code)) return false;
  if (code) throw boost::system::system_error(code);
  return true;
}

// Relays the message whose header the parser holds; false when either side ended the
// stream. The header goes out in one write with the body bytes that came with it; with
// none, alone at once, so that a slow body never holds it back. A message without a
// body (a response to HEAD among them) ends with its header, whatever framing the
// header announces. The piece is taken from the heap, and only for a body: on the stack
// it would put the writes below it 4 KiB deeper, pages that then stay resident on every
// idle connection.
template <class From, class To, class Parser, class Serializer>
bool relayMessage(From& from, beast::flat_buffer& buffer, Parser& parser, To& to, Serializer& serializer,
                  bool& fromEnded, bool& toEnded) {
  const bool bodiless = parser.is_done();
  const std::unique_ptr<Piece> piece(bodiless ? nullptr : new Piece);
  bool ready = !bodiless && (takeBuffered(buffer, parser, *piece) ||
                             (decryptReceived(from, buffer) && takeBuffered(buffer, parser, *piece)));
  if (!ready) {
    if (!writeSerializer(to, serializer, true)) {
      toEnded = true;
      return false;
    }
    if (bodiless) return true;
  }
  for (;; ready = false) {
    if (!ready) {
      if (parser.is_done())
        takeBuffered(buffer, parser, *piece);
      else if (!readPiece(from, buffer, parser, *piece, fromEnded))
        return false;
    }
    const bool trailer = parser.is_done() && parser.hasTrailer();
    if (!(trailer ? writeWithTrailer(to, serializer, parser) : writeSerializer(to, serializer, false))) {
      toEnded = true;
      return false;
    }
    if (trailer || serializer.is_done()) return true;
  }
}

inline void OpenConnection::watchTarget(tcp::socket* socket) {
  target = socket;
  if (socket && *stopping) {
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
}

// A failure that ends the connection without an answer: one record.
inline std::monostate unreachable(const error_code& code) {
  VQ_LOG(error) << boost::system::system_error(code).what();
  return {};
}

// The TLS stream to the target; or the redirect that answers the request; or nothing
// when the connection is to end without an answer.
template <class Keeper>
std::variant<std::monostate, TlsStream, ProxyError> connectTarget(Keeper* keeper, tcp::socket& client,
                                                                  const Target& target, OpenConnection& open) {
  error_code code;
  tcp::resolver resolver(client.get_executor());
  const auto endpoints = resolver.async_resolve(target.host, std::string(target.portText), yield[code]);
  if (code) return unreachable(code);
  tcp::socket socket(client.get_executor());
  open.watchTarget(&socket);
  vt::scopeGuard::ScopeExit unwatch([&open] { open.watchTarget(nullptr); }, reportToLog);
  asio::async_connect(socket, endpoints, yield[code]);
  if (code) return unreachable(code);
  auto context = keeper->get(target.host, target.port);
  if (!context) return ProxyError(api::ProxyErrorCode::needConnect, "");
  std::optional<asio::ssl::context> wrapper(std::in_place, context.release());
  TlsStream stream(std::move(socket), *wrapper);
  wrapper.reset();
  open.watchTarget(&stream.next_layer());
  if (SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()) != 1) VQ_THROW_OPENSSL();
  stream.next_layer().set_option(tcp::no_delay(true));
  stream.async_handshake(asio::ssl::stream_base::client, yield[code]);
  if (!code) return stream;
  if (code.category() != asio::error::get_ssl_category()) return unreachable(code);
  const long result = SSL_get_verify_result(stream.native_handle());
  switch (result) {
    case X509_V_OK: {
      const std::string text = "handshake failed: " + code.message();
      VQ_LOG(error) << text;
      return ProxyError(api::ProxyErrorCode::general, text);
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return ProxyError(api::ProxyErrorCode::noTrustedCertChain, "");
    default: {
      const char* text = X509_verify_cert_error_string(result);
      VQ_LOG(error) << text;
      return ProxyError(api::ProxyErrorCode::general, text);
    }
  }
}

template <class Keeper, class Locate>
std::optional<TlsStream> initConnection(Keeper* keeper, tcp::socket& client, const std::string& token,
                                        beast::flat_buffer& buffer, std::optional<RequestParser>& parser,
                                        Target& target, Locate locate, OpenConnection& open) {
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    error_code code;
    http::async_read_header(client, buffer, *parser, yield[code]);
    if (code == http::error::end_of_stream || (code && open.unauthenticated.expired())) return std::nullopt;
    if (code) throw boost::system::system_error(code);
    const bool keepAlive = parser->keep_alive();

    std::optional<Response> answer;
    std::optional<ProxyError> redirect;
    if (auto bad = parseTarget(parser->get().target(), target)) {
      answer = bad->response();
    } else if (auto refused = checkProxyAuth(parser->get(), token)) {
      redirect = std::move(refused);
    } else {
      open.unauthenticated.authenticated();
      auto connected = connectTarget(keeper, client, target, open);
      if (auto* stream = std::get_if<TlsStream>(&connected)) return std::move(*stream);
      if (std::holds_alternative<std::monostate>(connected)) return std::nullopt;
      redirect = std::get<ProxyError>(std::move(connected));
    }
    if (redirect) {
      answer = redirect->response();
      answer->set(http::field::location, locate(*redirect, target));
    }
    if (!drainBody(client, buffer, *parser)) return std::nullopt;
    answer->keep_alive(keepAlive);
    http::async_write(client, *answer, yield[code]);
    if (code && !endOfStream(code)) unreachable(code);
    if (code || !keepAlive) return std::nullopt;
  }
}

// Forwards the request to the target. The proxy's own answer when it cannot; none when
// it was forwarded, or when the client ended the stream first (`clientEnded`).
template <class Keeper>
std::optional<Response> forwardRequest(Keeper* keeper, tcp::socket& client, TlsStream& stream,
                                       beast::flat_buffer& buffer, RequestParser& parser, const Target& target,
                                       bool& clientEnded) {
  const BadGateway closed("Connection closed");
  if (!keeper->get(target.host, target.port)) return closed.response();
  if (auto bad = rewriteRequest(parser.get(), target)) return bad->response();
  http::request_serializer<http::buffer_body> serializer(parser.get());
  bool targetEnded = false;
  if (relayMessage(client, buffer, parser, stream, serializer, clientEnded, targetEnded)) return std::nullopt;
  if (targetEnded) return closed.response();
  return std::nullopt;
}

template <class Stream, class Socket>
ResponseHandler<Stream, Socket>::ResponseHandler(Stream& stream, Socket& client, const bool& stopping)
    : m_stream(stream), m_client(client), m_stopping(stopping), m_queue(std::in_place), m_buffer(kReadLimit) {
  boost::fibers::packaged_task<void()> task([this] { run(); });
  m_fiber = task.get_future();
  boost::fibers::fiber(std::allocator_arg, fiberStack(), std::move(task)).detach();
}

template <class Stream, class Socket>
ResponseHandler<Stream, Socket>::~ResponseHandler() {
  finish(false);
}

template <class Stream, class Socket>
template <class F>
auto ResponseHandler<Stream, Socket>::locked(F action) {
  std::unique_lock<boost::fibers::mutex> lock(m_mutex);
  try {
    return action(lock);
  } catch (...) {
    clearUnwoundFrames();
    endQueue();
    throw;
  }
}

template <class Stream, class Socket>
void ResponseHandler<Stream, Socket>::endQueue() {
  m_queue.reset();
  m_changed.notify_all();
}

template <class Stream, class Socket>
std::optional<std::uint64_t> ResponseHandler<Stream, Socket>::append(bool keepAlive, bool head) {
  std::lock_guard<boost::fibers::mutex> lock(m_mutex);
  if (!m_queue) return std::nullopt;
  m_queue->push_back(Awaiting{keepAlive, head});
  return m_appended++;
}

template <class Stream, class Socket>
void ResponseHandler<Stream, Socket>::dropLast() {
  std::lock_guard<boost::fibers::mutex> lock(m_mutex);
  if (!m_queue || m_queue->empty() || !std::holds_alternative<Awaiting>(m_queue->back())) return;
  m_queue->pop_back();
  --m_appended;
  m_changed.notify_all();
}

template <class Stream, class Socket>
bool ResponseHandler<Stream, Socket>::answer(std::uint64_t sequence, Response response) {
  return locked([&](auto&) {
    if (!m_queue) return false;
    const std::uint64_t removed = m_appended - m_queue->size();
    if (sequence < removed) VQ_THROW_RUNTIME("Unexpected response");
    Slot& slot = (*m_queue)[sequence - removed];
    const auto* awaiting = std::get_if<Awaiting>(&slot);
    if (!awaiting) VQ_THROW_RUNTIME("Unexpected response");
    response.keep_alive(awaiting->keepAlive);
    slot = std::move(response);
    return sendResponses(true);
  });
}

template <class Stream, class Socket>
bool ResponseHandler<Stream, Socket>::sendResponses(bool ok) {
  if (!ok) {
    endQueue();
    return false;
  }
  while (!m_queue->empty()) {
    auto* pending = std::get_if<Response>(&m_queue->front());
    if (!pending) break;
    const Response response = std::move(*pending);
    m_queue->pop_front();
    error_code code;
    http::async_write(m_client, response, yield[code]);
    if (endOfStream(code) || (!code && !response.keep_alive())) {
      endQueue();
      return false;
    }
    if (code) throw boost::system::system_error(code);
  }
  m_changed.notify_all();
  return true;
}

template <class Stream, class Socket>
void ResponseHandler<Stream, Socket>::run() {
  std::exception_ptr failure;
  try {
    while (relayOne()) {
    }
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (...) {
    clearUnwoundFrames();
    failure = std::current_exception();
  }
  {
    std::lock_guard<boost::fibers::mutex> lock(m_mutex);
    endQueue();
  }
  error_code ignored;
  m_client.shutdown(tcp::socket::shutdown_both, ignored);
  if (failure) std::rethrow_exception(failure);
}

template <class Stream, class Socket>
bool ResponseHandler<Stream, Socket>::relayOne() {
  // The target is read while no request waits too: bytes that answer none end the
  // connection. Once the next response's first bytes are here its request is known, so a
  // HEAD request's response is parsed as one without a body.
  error_code code;
  if (m_buffer.size() == 0) {
    if (!m_queue) return false;
    const std::size_t room = beast::read_size(m_buffer, 65536);
    m_buffer.commit(m_stream.async_read_some(m_buffer.prepare(room), yield[code]));
    // The relay has ended meanwhile (finish cancels this read): the stream is still fit
    // for the close exchange.
    if (!m_queue) return false;
    if (code) {
      m_streamDone = true;
      if (endOfStream(code)) return false;
      throw boost::system::system_error(code);
    }
  }
  const std::optional<Awaiting> request = locked([&](auto&) -> std::optional<Awaiting> {
    if (!m_queue) return std::nullopt;
    const auto* awaiting = m_queue->empty() ? nullptr : std::get_if<Awaiting>(&m_queue->front());
    if (!awaiting) VQ_THROW_RUNTIME("Unexpected response from the server");
    return *awaiting;
  });
  if (!request) return false;

  ResponseParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (request->head) parser.skip(true);
  // A header already at hand is parsed on the spot: Beast's read would post its
  // completion, a round of the io_context for each response.
  m_buffer.consume(parser.put(m_buffer.data(), code));
  if (code == http::error::need_more) http::async_read_header(m_stream, m_buffer, parser, yield[code]);
  if (code) {
    m_streamDone = true;
    if (endOfStream(code)) return false;
    throw boost::system::system_error(code);
  }
  auto& response = parser.get();
  const unsigned status = response.result_int();
  // Interim responses go to the client ahead of the final one, in the same slot.
  const bool interim = status >= 100 && status < 200 && status != 101;
  const bool goOn = locked([&](auto&) {
    if (!m_queue) return false;
    if (m_queue->empty() || !std::holds_alternative<Awaiting>(m_queue->front()))
      VQ_THROW_RUNTIME("Unexpected response from the server");
    if (interim) {
      m_queue->front() = Relaying{};
      return true;
    }
    const bool keepAlive = request->keepAlive && parser.keep_alive() && status != 101;
    response.keep_alive(keepAlive);
    m_queue->front() = Relaying{};
    return keepAlive;
  });
  if (!m_queue) return false;

  http::response_serializer<http::buffer_body> serializer(response);
  bool clientEnded = false;
  if (!relayMessage(m_stream, m_buffer, parser, m_client, serializer, m_streamDone, clientEnded)) return false;

  return locked([&](auto&) {
    if (!m_queue) return false;
    if (interim) {
      m_queue->front() = *request;
      return true;
    }
    m_queue->pop_front();
    return sendResponses(goOn);
  });
}

template <class Stream, class Socket>
void ResponseHandler<Stream, Socket>::finish(bool deliver) {
  if (m_finished) return;
  m_finished = true;
  {
    std::unique_lock<boost::fibers::mutex> lock(m_mutex);
    if (deliver && !m_stopping) m_changed.wait(lock, [this] { return !m_queue || m_queue->empty(); });
    const bool idle = !m_queue || m_queue->empty();
    endQueue();
    // The relay waits for the target's next bytes even when idle.
    error_code ignored;
    m_stream.next_layer().cancel(ignored);
    // Responses that are not to be delivered any more: end the relay where it waits.
    if (!idle) m_client.shutdown(tcp::socket::shutdown_both, ignored);
  }
  try {
    m_fiber.get();
  } catch (const std::exception& e) {
    clearUnwoundFrames();
    VQ_LOG(error) << e.what();
  } catch (...) {
    clearUnwoundFrames();
    VQ_LOG(error) << vt::scopeGuard::kUnknownFailure;
  }
  closeTls(m_stream, !m_streamDone);
}

}  // namespace proxy

template <class Keeper>
struct ConnectionHandlerTemplate<Keeper>::Registration {
  Registration(ConnectionHandlerTemplate& handler, proxy::OpenConnection& open) : m_handler(handler) {
    m_position = handler.m_open.insert(handler.m_open.end(), &open);
    if (handler.m_stopping) {
      proxy::error_code ignored;
      open.client->shutdown(proxy::tcp::socket::shutdown_both, ignored);
    } else {
      handler.m_deadline.start(open.unauthenticated, *open.client);
    }
  }
  ~Registration() { m_handler.m_open.erase(m_position); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  ConnectionHandlerTemplate& m_handler;
  typename std::list<proxy::OpenConnection*>::iterator m_position;
};

template <class Keeper>
void ConnectionHandlerTemplate<Keeper>::shutdownConnections() {
  m_stopping = true;
  m_deadline.stop();
  for (proxy::OpenConnection* open : m_open) {
    proxy::error_code ignored;
    open->client->shutdown(proxy::tcp::socket::shutdown_both, ignored);
    if (open->target) open->target->shutdown(proxy::tcp::socket::shutdown_both, ignored);
  }
}

template <class Keeper>
void ConnectionHandlerTemplate<Keeper>::handle(proxy::tcp::socket client) {
  using namespace proxy;
  OpenConnection open{&client, nullptr, &m_stopping, {}};
  Registration registration(*this, open);
  error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  // For the relay's writes that complete at once (writeSome).
  client.non_blocking(true, ignored);

  beast::flat_buffer buffer(kReadLimit);
  std::optional<RequestParser> parser;
  Target target;
  const auto locate = [this](const ProxyError& error, const Target& failed) {
    std::lock_guard<std::mutex> lock(m_pathsMutex);
    return redirectLocation(error, failed, m_loginPage, m_errorPage);
  };
  std::optional<TlsStream> stream = initConnection(m_keeper, client, m_token, buffer, parser, target, locate, open);
  if (!stream) return;
  // A relay stuck on a target that takes nothing more ends when the server stops.
  open.watchTarget(&stream->next_layer());
  vt::scopeGuard::ScopeExit unwatch([&open] { open.watchTarget(nullptr); }, reportToLog);

  ResponseHandler<TlsStream, tcp::socket> responses(*stream, client, m_stopping);
  // Whether the responses owed to the client are still to be delivered at the end.
  bool deliver = true;
  std::exception_ptr failure;
  try {
    for (bool first = true;; first = false) {
      if (!first) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(kLaterBodyLimit);
        error_code code;
        http::async_read_header(client, buffer, *parser, yield[code]);
        if (code == http::error::end_of_stream || (code && responses.ended())) break;
        if (code) throw boost::system::system_error(code);
      }
      const bool keepAlive = parser->keep_alive();
      const auto sequence = responses.append(keepAlive, parser->get().method() == http::verb::head);
      if (!sequence) break;

      std::optional<Response> answer;
      if (!first) {
        Target next;
        if (auto bad = parseTarget(parser->get().target(), next)) {
          answer = bad->response();
        } else if (next.host != target.host || next.port != target.port) {
          VQ_LOG(error) << "DIFFERENT TARGET";
          responses.dropLast();
          break;
        } else {
          target = std::move(next);
        }
      }
      if (!answer) {
        bool clientEnded = false;
        answer = forwardRequest(m_keeper, client, *stream, buffer, *parser, target, clientEnded);
        if (clientEnded) {
          deliver = false;
          break;
        }
      }
      // A 502 ends the connection after it.
      const bool closing = answer && answer->result() == http::status::bad_gateway;
      if (answer) {
        if (!drainBody(client, buffer, *parser)) {
          deliver = false;
          break;
        }
        if (!responses.answer(*sequence, std::move(*answer)) || closing) break;
      }
      if (!keepAlive) break;
    }
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (...) {
    clearUnwoundFrames();
    failure = std::current_exception();
    deliver = false;
  }
  responses.finish(deliver);
  if (failure) std::rethrow_exception(failure);
}
