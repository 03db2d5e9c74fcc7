// One TJSON call as a channel's payload, through the generated ApiService and
// EventService processors to handlers that answer from fixed data.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "ApiProtocol.h"
#include "ApiService.h"
#include "EventService.h"

namespace {

using apache::thrift::transport::TMemoryBuffer;

// Answers every ApiService call from constants or from its own arguments and keeps nothing between
// calls, so a reply depends only on the decoded request.
struct FixedApi : api::ApiServiceIf {
  void startEventLoop() override {}
  void proxyInfo(api::ProxyInfo& out) override {
    out.port = 48123;
    out.auth = "c2VjcmV0";
  }
  void nativeInfo(api::NativeInfo& out) override {
    out.platform = "linux";
    out.version = "1.0";
  }
  // An empty filter gives an empty list; any other filter gives one certificate whose guid repeats
  // the filter, so bytes from the input reach the reply's serializer. The body is three bytes with
  // a zero byte inside it. tokenGuid goes through __set_ so that its isset flag is raised and the
  // field is written.
  void queryCerts(std::vector<api::Cert>& out, const std::string& filter) override {
    if (filter.empty()) return;
    api::Cert cert;
    cert.guid = filter;
    cert.body = std::string("\x30\x00\xff", 3);
    cert.tags = {api::CertTag::user};
    cert.__set_tokenGuid("1#tok");
    out.push_back(cert);
  }
  void queryTokens(std::vector<api::Token>& out) override {
    api::Token token;
    token.guid = "1#tok";
    out.push_back(token);
  }
  // An empty PIN throws the service's own api::Exception with wrongPin, while connect throws a
  // plain std::runtime_error for an empty host, so both kinds of failure from a handler reach the
  // processor.
  void login(const std::string&, const std::string& pin) override {
    if (pin.empty()) {
      api::Exception e;
      e.__set_code(api::ErrorCode::wrongPin);
      throw e;
    }
  }
  void connect(const std::string& host, int32_t, const std::string&) override {
    if (host.empty()) throw std::runtime_error("no host");
  }
};

struct FixedEvents : api::EventServiceIf {
  api::EventType::type waitForEvent() override { return api::EventType::logEntry; }
  void tokenConnected(std::string& out) override { out = "1#tok"; }
  void tokenDisconnected(std::string& out) override { out = "1#tok"; }
  void logEntry(api::LogEntry& out) override {
    out.timestamp = 1700000000123456000;
    out.level = api::LogLevel::error;
    out.message = "text";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The handlers keep no state: one pair for the whole run.
  static api::ApiServiceProcessorT<ApiJsonProtocol> apiProcessor(std::make_shared<FixedApi>());
  static api::EventServiceProcessorT<ApiJsonProtocol> eventProcessor(std::make_shared<FixedEvents>());
  // An empty input has no channel byte, and data + 1 and size - 1 would then be wrong, so it stops
  // here.
  if (size == 0) return 0;
  // The first byte picks the channel.
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data + 1), static_cast<uint32_t>(size - 1));
  auto out = std::make_shared<TMemoryBuffer>();
  auto inProtocol = std::make_shared<ApiJsonProtocol>(in);
  auto outProtocol = std::make_shared<ApiJsonProtocol>(out);
  // Malformed TJSON makes the protocol throw; catching std::exception means only crashes and
  // sanitizer reports end a run.
  try {
    // An odd first byte (0x01, 0x03, ...) goes to EventService and an even one (0x00, 0x02, ...)
    // to ApiService.
    if (data[0] & 1)
      eventProcessor.process(inProtocol, outProtocol, nullptr);
    else
      apiProcessor.process(inProtocol, outProtocol, nullptr);
  } catch (const std::exception&) {
  }
  return 0;
}
