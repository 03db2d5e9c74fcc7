/*
 * Turns a client's absolute-form proxy request into one for the upstream server and shapes the
 * proxy's own answers. The target URI is split into host, port as written and path, and that text
 * later rebuilds the URL sent to the login or error page. The proxy's secret header is checked in
 * constant time and then stripped before forwarding. Host and User-Agent are rewritten for the
 * upstream. The remaining helpers drain an unread body and close TLS streams, and both treat a
 * peer that went away as normal. The connection handler is instantiated at the end for the
 * SslCtxKeeper over the certificate manager.
 */
#include "ConnectionHandler.h"

#include <openssl/crypto.h>

#include "CertManager.h"
#include "SslCtxKeeper.h"

namespace proxy {

namespace {

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of a digit string, or none above 65535; leading zeros allowed.
std::optional<unsigned> portNumber(std::string_view text) {
  // A sign, space or empty text fails; overflow is checked after each digit, so "65536" fails at
  // its last digit and "000080" gives 80.
  if (!isDigits(text)) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
  // Each byte outside the unreserved set becomes %XX in upper-case hex: ':' gives %3A and '/'
  // gives %2F.
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Reserves the worst case, where every byte takes three characters.
  encoded.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

}  // namespace

Response ServerException::createResponse(http::status status) const {
  // HTTP/1.1 (version 11) with an empty body; the exception's message becomes the reason phrase.
  Response response(status, 11);
  response.set(http::field::content_length, "0");
  response.set(http::field::server, kServerName);
  response.reason(m_message);
  return response;
}

Response BadGateway::response() const {
  Response response = createResponse(http::status::bad_gateway);
  // A bad-gateway answer also closes the client connection.
  response.keep_alive(false);
  return response;
}

std::optional<BadRequest> parseTarget(std::string_view text, Target& target) {
  const size_t separator = text.find("://");
  if (text.size() < 3 || separator == std::string_view::npos) return BadRequest("Wrong URI: no scheme");
  // Only the exact lower-case scheme "http" is accepted.
  if (text.substr(0, separator) != "http") return BadRequest("Wrong URI: unknown scheme");
  const std::string_view rest = text.substr(separator + 3);
  const size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);

  target = Target{};
  if (authorityEnd != std::string_view::npos) target.path = rest.substr(authorityEnd);
  const size_t colon = authority.find(':');
  target.host = std::string(authority.substr(0, colon));
  if (target.host.empty()) return BadRequest("Wrong URI: empty host");
  if (colon == std::string_view::npos) {
    target.portText = "80";
    target.port = 80;
    return std::nullopt;
  }
  // portText keeps the digits as written, leading zeros included, for the redirect URL.
  target.portText = authority.substr(colon + 1);
  const auto port = portNumber(target.portText);
  if (!port || *port == 0) return BadRequest("Wrong URI: wrong port");
  target.port = static_cast<std::uint16_t>(*port);
  return std::nullopt;
}

std::string redirectLocation(const ProxyError& error, const Target& target, std::string_view loginPage,
                             std::string_view errorPage) {
  std::string url = "http://";
  url.append(target.host).append(":").append(target.portText).append(target.path);
  const std::string encoded = percentEncode(url);
  // needConnect leads to the login page; noTrustedCertChain and every other code lead to the error
  // page with their own error numbers.
  switch (error.code()) {
    case api::ProxyErrorCode::needConnect:
      return std::string(loginPage) + "?url=" + encoded;
    case api::ProxyErrorCode::noTrustedCertChain:
      return std::string(errorPage) + "?url=" + encoded + "&errorCode=" + std::to_string(kTrustedCertChainNotBuilt);
    default:
      return std::string(errorPage) + "?url=" + encoded + "&errorCode=" + std::to_string(kTargetConnectionFailed);
  }
}

std::optional<ProxyError> checkProxyAuth(const http::fields& fields, const std::string& token) {
  const auto field = fields.find(kAuthHeader);
  if (field == fields.end()) return ProxyError(api::ProxyErrorCode::general, "No proxy auth data");
  const auto value = field->value();
  // The lengths are compared first, then CRYPTO_memcmp compares the bytes in time that does not
  // depend on where they differ.
  if (value.size() != token.size() || CRYPTO_memcmp(value.data(), token.data(), token.size()) != 0)
    return ProxyError(api::ProxyErrorCode::general, "Wrong proxy auth data");
  return std::nullopt;
}

std::optional<BadRequest> rewriteRequest(http::request<http::buffer_body>& request, const Target& target) {
  std::string path(target.path);
  // An empty path becomes "/", or "*" for OPTIONS, because the request target cannot be empty.
  if (path.empty()) path = request.method() == http::verb::options ? "*" : "/";
  request.target(path);

  const auto hosts = request.equal_range(http::field::host);
  // Zero Host fields and several Host fields are both refused.
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second)
    return BadRequest("There must be exactly one Host field in HTTP header");
  const std::string value(hosts.first->value());
  const size_t colon = value.find(':');
  std::string host = value.substr(0, colon);
  unsigned port = 80;
  if (colon != std::string::npos) {
    const auto number = portNumber(std::string_view(value).substr(colon + 1));
    if (!number) return BadRequest("Wrong port value in HTTP header Host field");
    port = *number;
  }
  // The port stays in the Host value unless it is 443: "a" becomes "a:80", "a:8443" stays, and
  // "a:443" becomes "a".
  if (port != 443) host += ":" + std::to_string(port);
  request.set(http::field::host, host);

  const auto agent = request.find(http::field::user_agent);
  request.set(http::field::user_agent,
              agent == request.end() ? std::string(kUserAgent) : std::string(agent->value()) + " " + kUserAgent);
  // The secret header is removed, so the upstream request does not carry it.
  request.erase(kAuthHeader);
  return std::nullopt;
}

// These codes count as the peer going away rather than as errors.
bool endOfStream(const error_code& code) {
  return code == http::error::end_of_stream || code == asio::error::eof ||
         code == asio::ssl::error::stream_truncated || code == asio::error::broken_pipe ||
         code == asio::error::connection_reset;
}

bool drainBody(tcp::socket& client, beast::flat_buffer& buffer, RequestParser& parser) {
  // The body is read into a stack buffer and thrown away; need_buffer only means the buffer
  // filled, so reading goes on.
  char scratch[kPieceSize];
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    error_code code;
    http::async_read(client, buffer, parser, yield[code]);
    if (code == http::error::need_buffer) continue;
    // Returns false when the client closes before the body ends; other errors throw.
    if (endOfStream(code) || code == http::error::partial_message) return false;
    if (code) throw boost::system::system_error(code);
  }
  return true;
}

void closeTls(TlsStream& stream, bool sendCloseNotify) {
  error_code code;
  if (sendCloseNotify) {
    // The peer's close_notify counts as received: ours is sent, and nothing waits for
    // a peer that may never answer.
    SSL* ssl = stream.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    stream.async_shutdown(yield[code]);
  }
  error_code ignored;
  // The socket is closed whether or not the shutdown worked, and only unexpected shutdown errors
  // are logged.
  stream.next_layer().close(ignored);
  if (code && !endOfStream(code)) VQ_LOG(error) << code.message();
}

}  // namespace proxy

template class ConnectionHandlerTemplate<SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>>>;
