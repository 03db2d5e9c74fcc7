// Bytes as a browser sends them to the local proxy, through the proxy's real handling
// of a connection's first requests: the parser with its limits, the request target,
// the secret header, the redirects and their Location, the body drained after an
// answer. Where a target would be contacted the harness cuts: by the port, the target
// is unreachable, refuses the credential or the chain, or is "connected", and then the
// request is rewritten for it and its header written out, as the relay would.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/context/detail/exception.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>
#include <boost/fiber/pooled_fixedsize_stack.hpp>
#include <boost/log/core.hpp>

#include "ConnectionHandler.h"
#include "Server.h"

namespace {

// Stands for the credential store, which the cut below never asks.
struct NoKeeper {};

const std::string kToken = "q0Jw6sVbWm3V2yqQ8mC1rT5uYx7zA9dE4fG6hJ8kL0M=";
const std::string kLoginPage = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/login.html";
const std::string kErrorPage = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/error.html";

boost::asio::io_context* gIo;
// The browser's fiber stacks, allocated once: a fresh one per input costs more than
// the input's handling.
boost::fibers::pooled_fixedsize_stack* gStacks;
// The request reached the point of contacting its target, with no redirect in place.
bool gConnected;

}  // namespace

namespace proxy {

template <>
std::variant<std::monostate, TlsStream, ProxyError> connectTarget<NoKeeper>(NoKeeper*, tcp::socket&,
                                                                            const Target& target,
                                                                            OpenConnection&) {
  switch (target.port % 4) {
    case 0:
      gConnected = true;
      return std::monostate{};
    case 1:
      return ProxyError(api::ProxyErrorCode::needConnect, "");
    case 2:
      return ProxyError(api::ProxyErrorCode::noTrustedCertChain, "");
    default:
      return ProxyError(api::ProxyErrorCode::general, "handshake failed");
  }
}

}  // namespace proxy

namespace {

using namespace proxy;

// The request's header as the relay would write it to the target.
void writeForTarget(RequestParser& parser, const Target& target) {
  if (auto bad = rewriteRequest(parser.get(), target)) {
    (void)bad->response();
    return;
  }
  http::request_serializer<http::buffer_body> serializer(parser.get());
  serializer.split(true);
  std::string header;
  error_code code;
  while (!code && !serializer.is_header_done()) {
    serializer.next(code, [&](error_code&, const auto& buffers) {
      header += beast::buffers_to_string(buffers);
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
}

void serve(tcp::socket& client) {
  NoKeeper keeper;
  bool stopping = false;
  OpenConnection open{&client, nullptr, &stopping};
  beast::flat_buffer buffer(kReadLimit);
  std::optional<RequestParser> parser;
  Target target;
  const auto locate = [](const ProxyError& error, const Target& failed) {
    return redirectLocation(error, failed, kLoginPage, kErrorPage);
  };
  bool failed = false;
  try {
    (void)initConnection(&keeper, client, kToken, buffer, parser, target, locate, open);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception&) {
    clearUnwoundFrames();
    failed = true;
  }
  if (!failed && gConnected) writeForTarget(*parser, target);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  gIo = new boost::asio::io_context;
  boost::fibers::use_scheduling_algorithm<Scheduler>(gIo);
  gStacks = new boost::fibers::pooled_fixedsize_stack;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tcp::socket proxySide(*gIo, tcp::v4(), fds[0]);
  tcp::socket browser(*gIo, tcp::v4(), fds[1]);
  gConnected = false;

  // The browser writes its bytes, ends its side and reads whatever comes back until the
  // proxy closes the connection; the proxy serves on the main fiber.
  boost::fibers::fiber browserFiber(std::allocator_arg, *gStacks, [&] {
    error_code code;
    asio::async_write(browser, asio::buffer(data, size), yield[code]);
    browser.shutdown(tcp::socket::shutdown_send, code);
    char sink[4096];
    for (code = {}; !code;) browser.async_read_some(asio::buffer(sink), yield[code]);
  });
  serve(proxySide);
  error_code ignored;
  proxySide.close(ignored);
  browserFiber.join();
  return 0;
}
