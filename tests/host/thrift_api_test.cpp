// The generated api code against an independent client: Python's Thrift library with
// code generated from the same definition writes the calls and reads the replies.
#include <gtest/gtest.h>

#include <sstream>

#include <thrift/transport/TBufferTransports.h>

#include "ApiProtocol.h"
#include "ApiService.h"
#include "EventService.h"
#include "oracle.h"

namespace {

using TJSONProtocol = ApiJsonProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Handler for the generated API processor. Calls that carry arguments are recorded in calls, and
// special argument values select the failure paths the Python side must see: a std::runtime_error,
// a declared Exception with code 42 outside the enum, and an Exception with only a code.
struct Api : api::ApiServiceIf {
  std::vector<std::string> calls;
  int nativeInfoCalls = 0;

  void startEventLoop() override { calls.push_back("startEventLoop"); }
  void proxyInfo(api::ProxyInfo& out) override {
    out.port = 48123;
    out.auth = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0MTI=";
  }
  // Only the second nativeInfo call fails, so the two nativeInfo frames get different replies.
  void nativeInfo(api::NativeInfo& out) override {
    if (++nativeInfoCalls == 2) throw api::Exception();  // not declared here: an application error
    out.platform = "linux";
    out.version = "6.2.4";
  }
  void queryCerts(std::vector<api::Cert>& out, const std::string& filter) override {
    calls.push_back("queryCerts " + filter);
    if (filter == "none") return;
    if (filter == "throw-std") throw std::runtime_error("plain failure \"quoted\"");
    api::Cert user;
    // A guid with '+', '/' and '=' and a body with NUL and 0xFF check that strings and binary data
    // survive the JSON round trip unchanged.
    user.guid = "1#1#abc+/=";
    user.body = std::string("\x30\x00\xff\x7f", 4);
    user.tags = {api::CertTag::user};
    // __set_ also marks the optional tokenGuid as present; trusted below leaves it unset, and the
    // Python side sees None.
    user.__set_tokenGuid("1#tok");
    api::Cert trusted;
    trusted.guid = "1#0#def";
    trusted.body = "x";
    // Tag value 7 is not in the enum but is still carried as a plain integer.
    trusted.tags = {api::CertTag::trusted, static_cast<api::CertTag::type>(7)};
    out = {user, trusted};
  }
  void queryTokens(std::vector<api::Token>& out) override {
    api::Token t;
    t.guid = "1#tok";
    out.push_back(t);
  }
  void login(const std::string& token, const std::string& pin) override {
    calls.push_back("login " + token + " [" + pin + "]");
    api::Exception e;
    if (pin == "bad") {
      e.__set_code(api::ErrorCode::wrongPin);
      e.__set_additionalInfo("PKCS11: CKR_PIN_INCORRECT");
      throw e;
    }
    // Only code is assigned here, yet the reply still shows an empty additionalInfo.
    if (pin.empty()) {
      e.code = api::ErrorCode::wrongArguments;
      throw e;
    }
  }
  void connect(const std::string& host, int32_t port, const std::string& cert) override {
    calls.push_back("connect " + host + " " + std::to_string(port) + " " + cert);
    if (port == 0) {
      api::Exception e;
      e.code = static_cast<api::ErrorCode::type>(42);
      e.additionalInfo = "no such code";
      throw e;
    }
  }
};

// Event handler with fixed answers. tokenDisconnected throws a declared Exception, and logEntry's
// message holds a non-ASCII letter, a quote, a newline and a backslash to exercise JSON escaping.
struct Events : api::EventServiceIf {
  api::EventType::type waitForEvent() override { return api::EventType::logEntry; }
  void tokenConnected(std::string& out) override { out = "1#tok"; }
  void tokenDisconnected(std::string&) override {
    api::Exception e;
    e.code = api::ErrorCode::general;
    e.additionalInfo = "Event service stopped";
    throw e;
  }
  void logEntry(api::LogEntry& out) override {
    out.timestamp = 1700000000123456000;
    out.level = api::LogLevel::error;
    out.message = "t\u00e9xt \"q\"\n\\";
  }
};

// Directory of the Python code generated from the same definition, fixed at build time.
std::string pythonDir() { return VQ_IDL_PY_DIR; }

// Runs the Python client with the generated code's directory and a mode; its output and exit
// status come back in the ProcResult.
vqtest::ProcResult client(const std::string& mode, const vqtest::Bytes& input = {}) {
  return vqtest::runProcess({"/usr/bin/python3", VQ_API_CLIENT, pythonDir(), mode}, input);
}

// Reads four bytes at pos as a big-endian length; for example, 00 00 01 02 gives 258. The caller
// must make sure that pos + 4 does not pass the end.
uint32_t readLength(const vqtest::Bytes& data, size_t pos) {
  return (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) | (uint32_t(data[pos + 2]) << 8) | data[pos + 3];
}

TEST(ThriftApi, GeneratedServerAndPythonClientUnderstandEachOther) {
  // The encoder prints a sequence of frames, each with one channel byte, a four-byte length and a
  // JSON message.
  const auto calls = client("encode");
  ASSERT_TRUE(calls.ok()) << calls.err;

  auto api = std::make_shared<Api>();
  auto events = std::make_shared<Events>();
  api::ApiServiceProcessorT<TJSONProtocol> apiProcessor(api);
  api::EventServiceProcessorT<TJSONProtocol> eventProcessor(events);

  vqtest::Bytes replies;
  std::vector<bool> processed;
  // Each frame goes to the API processor for channel 0 and to the event processor otherwise. Every
  // frame gets exactly one reply frame, even an empty one, so the decoder can pair replies with
  // calls by position.
  for (size_t pos = 0; pos < calls.out.size();) {
    const uint8_t channel = calls.out[pos];
    const uint32_t length = readLength(calls.out, pos + 1);
    pos += 5;
    // The const_cast is needed only because TMemoryBuffer's constructor takes a non-const pointer;
    // the input is read here, not written.
    auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(calls.out.data() + pos), length);
    auto out = std::make_shared<TMemoryBuffer>();
    pos += length;
    auto inProtocol = std::make_shared<TJSONProtocol>(in);
    auto outProtocol = std::make_shared<TJSONProtocol>(out);
    processed.push_back(channel == 0 ? apiProcessor.process(inProtocol, outProtocol, nullptr)
                                     : eventProcessor.process(inProtocol, outProtocol, nullptr));
    const std::string reply = out->getBufferAsString();
    // The length is written most significant byte first, as readLength reads it; reply frames
    // carry no channel byte.
    for (int shift = 24; shift >= 0; shift -= 8) replies.push_back(uint8_t(reply.size() >> shift));
    replies.insert(replies.end(), reply.begin(), reply.end());
  }

  const auto decoded = client("decode", replies);
  ASSERT_TRUE(decoded.ok()) << decoded.err;
  // Sequence ids come back as sent, including -2147483648. Declared Exceptions arrive as replies
  // in field e, while the std::runtime_error and the undeclared Exception from the second
  // nativeInfo come back as exceptions carrying their text. Method names are matched
  // case-sensitively, so "Login" is refused.
  const std::string expected =
      "startEventLoop 0 reply \n"
      "proxyInfo 0 reply success=ProxyInfo(port=48123, auth='c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0MTI=')\n"
      "nativeInfo 0 reply success=NativeInfo(platform='linux', version='6.2.4')\n"
      "queryCerts 0 reply success=[Cert(guid='1#1#abc+/=', body=b'0\\x00\\xff\\x7f', tags=[0], tokenGuid='1#tok'), "
      "Cert(guid='1#0#def', body=b'x', tags=[1, 7], tokenGuid=None)]\n"
      "queryCerts 0 reply success=[]\n"
      "queryCerts 0 exception 0 plain failure \"quoted\"\n"
      "queryTokens 0 reply success=[Token(guid='1#tok')]\n"
      "login 0 reply e=Exception(code=3, additionalInfo='PKCS11: CKR_PIN_INCORRECT')\n"
      "login 0 reply e=Exception(code=1, additionalInfo='')\n"
      "connect 0 reply \n"
      "connect 0 reply e=Exception(code=42, additionalInfo='no such code')\n"
      "nativeInfo 0 exception 0 TException - service has thrown: Exception(code=general, additionalInfo=)\n"
      "waitForEvent 0 reply success=3\n"
      "logEntry 0 reply success=LogEntry(timestamp=1700000000123456000, level=1, message='t\u00e9xt \"q\"\\n\\\\')\n"
      "tokenConnected 0 reply success='1#tok'\n"
      "tokenDisconnected 0 reply e=Exception(code=0, additionalInfo='Event service stopped')\n"
      "queryTokens 7 exception 1 Invalid method name: 'queryTokens'\n"
      "Login 8 exception 1 Invalid method name: 'Login'\n"
      "login -2147483648 reply e=Exception(code=1, additionalInfo='')\n"
      "no reply\n"
      "login 10 reply e=Exception(code=1, additionalInfo='')\n"
      "connect 11 reply e=Exception(code=42, additionalInfo='no such code')\n";
  EXPECT_EQ(expected, std::string(decoded.out.begin(), decoded.out.end()));

  // A reply sent to the host is not processed.
  ASSERT_EQ(22u, processed.size());
  // Frame 19 is a reply-type message. The processor declines it, and its reply frame decodes as
  // "no reply".
  EXPECT_FALSE(processed[19]);
  for (size_t i = 0; i < processed.size(); ++i)
    if (i != 19) {
      EXPECT_TRUE(processed[i]) << i;
    }

  // What the handlers received from the Python side.
  const std::vector<std::string> received{
      "startEventLoop",
      "queryCerts {\"tokenGuid\":\"1#\u00fcml\u00e4ut\"}",
      "queryCerts none",
      "queryCerts throw-std",
      "login 1#tok [bad]",
      "login 1#tok []",
      "connect example.test 443 1#cert",
      "connect example.test 0 1#cert",
      "login one-way []",
      "login no pin []",
      "connect h 0 ",
  };
  // Only handlers that record appear here. The umlauted filter shows UTF-8 from Python arriving
  // intact, and the last three entries come from the frames with sequence ids -2147483648, 10 and
  // 11.
  EXPECT_EQ(received, api->calls);
}

// what() names the code when the enum knows it and prints the number otherwise, as 99 shows.
TEST(ThriftApi, ExceptionTextAndOptionalField) {
  api::Exception e;
  e.code = api::ErrorCode::blockedPin;
  e.additionalInfo = "x";
  EXPECT_STREQ("TException - service has thrown: Exception(code=blockedPin, additionalInfo=x)", e.what());
  e.code = static_cast<api::ErrorCode::type>(99);
  EXPECT_STREQ("TException - service has thrown: Exception(code=99, additionalInfo=x)", e.what());

  // A Cert without tokenGuid is written without field 4; binary bodies are unpadded Base64.
  api::Cert cert;
  cert.guid = "g";
  cert.body = "ab";
  auto buffer = std::make_shared<TMemoryBuffer>();
  TJSONProtocol protocol(buffer);
  // Field 4 is absent because tokenGuid was never set. tags is written as an empty i32 list, and
  // "ab" becomes "YWI", which is "YWI=" without its padding.
  cert.write(&protocol);
  EXPECT_EQ("{\"1\":{\"str\":\"g\"},\"2\":{\"str\":\"YWI\"},\"3\":{\"lst\":[\"i32\",0]}}", buffer->getBufferAsString());
}

TEST(ThriftApi, ByteOutOfRangeIsRefusedNotFatal) {
  api::ApiServiceProcessorT<TJSONProtocol> processor(std::make_shared<Api>());
  for (const char* value : {"443", "-129"}) {
    // The message is version 1, "connect", message type 1 (a call), sequence id 0 and the
    // arguments, whose field 9 is an i8 outside -128..127: 443 is far above the range and -129 one
    // below it. Reading it must surface as a TProtocolException from process rather than end the
    // program.
    const std::string call = std::string("[1,\"connect\",1,0,{\"9\":{\"i8\":") + value + "}}]";
    auto in = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(call.data())),
                                              static_cast<uint32_t>(call.size()));
    auto inProtocol = std::make_shared<TJSONProtocol>(in);
    auto outProtocol = std::make_shared<TJSONProtocol>(std::make_shared<TMemoryBuffer>());
    EXPECT_THROW(processor.process(inProtocol, outProtocol, nullptr), apache::thrift::protocol::TProtocolException)
        << value;
  }
}

}  // namespace
