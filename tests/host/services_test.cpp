// The host's GUIDs against an independent Streebog (nettle-hash in a child process),
// the UTF-8 repair of texts for the extension, the event queue's rules, and the API
// service over the software token (linked in as in vqbridge) with a credential keeper
// that records what it is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ApiServiceTemplate.h"
#include "EventServiceTemplate.h"
#include "Guid.h"
#include "Utf8.h"
#include "host_env.h"
#include "oracle.h"
#include "token_fixture.h"

namespace {

// Registering at namespace scope runs the host environment's setup once, before any test in this
// binary; Google Test owns the environment object, and the pointer exists only so the call has a
// place to run.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new vqtest::HostEnvironment);

// Passes only when the call throws api::Exception with both the given code and text. A call that
// returns adds a failure, and an exception of any other type is not caught here, so Google Test
// reports it as an error of the whole test.
void expectFailure(const std::function<void()>& call, const std::string& text,
                   api::ErrorCode::type code = api::ErrorCode::general) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const api::Exception& e) {
    EXPECT_EQ(code, e.code);
    EXPECT_EQ(text, e.additionalInfo);
  }
}

// The shell pipeline hashes the raw bytes and prints the 64-byte digest as Base64 on one line. A
// failed run is only a non-fatal expectation, so the caller then compares against whatever was
// printed.
std::string streebog512Base64(const std::string& text) {
  const auto result = vqtest::runProcess({"sh", "-c", "nettle-hash -a streebog512 --raw | base64 -w0"},
                                         vqtest::Bytes(text.begin(), text.end()));
  EXPECT_TRUE(result.ok()) << result.err;
  return std::string(result.out.begin(), result.out.end());
}

TEST(Guid, TokenGuidFromTheIdentityText) {
  // This fixed value is checked before the skip below, so it holds even where nettle-hash is
  // absent.
  EXPECT_EQ("1#gBeGS3jO41oZJEkQqMIe4kWHb8Lmx2VLfq8rJmaduqBnvHYtoVUcqrkNJ2zA1R3hCEk5OjP+rHc8lv8PpGGt2g==",
            api::detail::tokenGuid("Maker", "Model 2", "0a1b2c3d"));
  if (!vqtest::runProcess({"nettle-hash", "--version"}).ok()) GTEST_SKIP() << "nettle-hash not installed";
  struct Row {
    std::string manufacturer, model, serial, identity;
  };
  // Each field is written as its byte length, '#', then its bytes, with '#' between fields. The
  // two Cyrillic letters therefore count 4, an embedded '#' in "a#b" cannot shift a boundary, and
  // three empty fields give "0##0##0#".
  const Row rows[] = {
      {"", "", "", "0##0##0#"},
      {"Velkor", "\xD0\x90\xD0\x91", "0000000001", "6#Velkor#4#\xD0\x90\xD0\x91#10#0000000001"},
      {"a#b", "m", "s", "3#a#b#1#m#1#s"},
  };
  for (const Row& row : rows) {
    const std::string guid = api::detail::tokenGuid(row.manufacturer, row.model, row.serial);
    EXPECT_EQ("1#" + streebog512Base64(row.identity), guid) << row.identity;
    // The 64 digest bytes make 88 Base64 characters, two of them '=' padding; the "1#" prefix
    // brings the total to 90.
    EXPECT_EQ(90u, guid.size());
  }
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
  // U+FFFD, the replacement character, encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Replacement follows maximal subparts. A valid but cut prefix such as E2 82 becomes one U+FFFD,
  // while bytes that follow a lead they cannot follow, as in C0 AF, ED A0 80 or F4 90 80 80, each
  // get their own. The NUL row is built with an explicit length so the bytes after the NUL are
  // kept.
  const std::pair<std::string, std::string> rows[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                  // cut at the end
      {"\xE2\x82", r},                              // maximal subpart: one replacement
      {"\xE2\x82" "x", r + "x"},
      {"\xC0\xAF", r + r},                          // overlong
      {"\xED\xA0\x80", r + r + r},                  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // beyond U+10FFFF
      {"\x80\xBF", r + r},                          // stray continuations
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(out, toValidUtf8(in)) << in;
}

TEST(Guid, ThrowExceptionRepairsItsText) {
  // The text reaches additionalInfo through the same repair: the cut C3 turns into one
  // replacement, and the closing quote survives.
  expectFailure([] { api::throwException(api::ErrorCode::wrongArguments, "last read: '\xC3'"); },
                "last read: '\xEF\xBF\xBD'", api::ErrorCode::wrongArguments);
  // Without a text argument, additionalInfo stays empty.
  expectFailure([] { api::throwException(api::ErrorCode::privateKeyNotFound); }, "",
                api::ErrorCode::privateKeyNotFound);
}

using EventService = EventServiceTemplate<EventServiceHelper>;

TEST(EventService, GettersFollowTheCurrentEvent) {
  EventService events;
  std::string guid;
  api::LogEntry entry;
  // Before the first waitForEvent there is no current event, so every getter refuses.
  expectFailure([&] { events.logEntry(entry); }, "Wrong event type");

  events.handleLogEvent(LogLevel::error, 1700000000123456000, "first \xFF");
  // Levels outside the known range are queued without complaint; both 7 and -1 are read back as
  // trace below.
  events.handleLogEvent(static_cast<LogLevel>(7), 2, "second");
  events.handleLogEvent(static_cast<LogLevel>(-1), 3, "third");

  ASSERT_EQ(api::EventType::logEntry, events.waitForEvent());
  expectFailure([&] { events.tokenConnected(guid); }, "Wrong event type");
  expectFailure([&] { events.tokenDisconnected(guid); }, "Wrong event type");
  // Reading the current event does not consume it: the same entry is returned twice, until
  // waitForEvent advances.
  for (int i = 0; i < 2; ++i) {
    events.logEntry(entry);
    EXPECT_EQ(1700000000123456000, entry.timestamp);
    EXPECT_EQ(api::LogLevel::error, entry.level);
    // The stray FF in the handler's text was repaired when the event was queued.
    EXPECT_EQ("first \xEF\xBF\xBD", entry.message);
  }
  for (const char* message : {"second", "third"}) {
    ASSERT_EQ(api::EventType::logEntry, events.waitForEvent());
    events.logEntry(entry);
    EXPECT_EQ(api::LogLevel::trace, entry.level) << message;  // 5 or more taken as unsigned
    EXPECT_EQ(message, entry.message);
  }
}

TEST(EventService, StopReleasesAWaiterAndIsFinal) {
  EventService events;
  // The waiter must still be blocked after 50 ms because nothing is queued yet; stop then has to
  // wake it.
  auto waiter = std::async(std::launch::async, [&] { return events.waitForEvent(); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
  events.stop();
  // Posted after stop, this entry must not reach the waiter, which gets exit instead.
  events.handleLogEvent(LogLevel::info, 1, "after exit");
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(api::EventType::exit, waiter.get());
  api::LogEntry entry;
  expectFailure([&] { events.logEntry(entry); }, "Wrong event type");
  // Once exit has been returned, waiting again is an error rather than a second exit.
  expectFailure([&] { events.waitForEvent(); }, "One does not simply call waitForEvent after exit");
}

// Credential keeper that records each call as "verb host port", in order. set also demands a key
// and a certificate, and it throws for fail.test only after recording, so a failed registration
// still shows in calls.
struct RecordingKeeper : CredentialKeeper {
  std::vector<std::string> calls;

  void set(std::string_view host, unsigned short port, EVP_PKEY* key, X509* certificate) override {
    calls.push_back("set " + std::string(host) + " " + std::to_string(port));
    EXPECT_NE(nullptr, key);
    EXPECT_NE(nullptr, certificate);
    if (host == "fail.test") throw std::runtime_error("context failed");
  }
  void remove(std::string_view host, unsigned short port) override {
    calls.push_back("remove " + std::string(host) + " " + std::to_string(port));
  }
};

TEST(ApiService, RegisteredTargetsAndTheirRemoval) {
  vqtest::TokenFixture tokens;
  tokens.fill(1, {"pair:0a", "cert:0a:alice", "pair:0b", "cert:0b:bob"});
  velkor::pkcs11::Pkcs11 pkcs11;
  TokenManagerTemplate<TokenManagerHelper> manager(&pkcs11);
  CertManagerTemplate<CertManagerHelper> store;
  RecordingKeeper keeper;
  // proxyInfo hands this port and auth text back unchanged.
  ApiServiceTemplate<ApiServiceHelper> service(&manager, &store, &keeper, 8080, "secret");

  api::ProxyInfo proxy;
  service.proxyInfo(proxy);
  EXPECT_EQ(8080, proxy.port);
  EXPECT_EQ("secret", proxy.auth);

  std::vector<api::Token> tokenList;
  service.queryTokens(tokenList);
  ASSERT_EQ(1u, tokenList.size());
  service.login(tokenList[0].guid, vqtest::TokenFixture::kUserPin);
  std::vector<api::Cert> certs;
  service.queryCerts(certs, R"({"tags":[0]})");
  ASSERT_EQ(2u, certs.size());

  // Ports are kept as 16 bits: 70000 minus 65536 is 4464, -1 becomes 65535 and 65536 becomes 0.
  // Hosts keep their case, so B.test and b.test are separate entries.
  service.connect("b.test", 70000, certs[0].guid);
  service.connect("a.test", 443, certs[1].guid);
  service.connect("a.test", -1, certs[0].guid);
  service.connect("B.test", 65536, certs[1].guid);
  // A std::runtime_error from the keeper reaches the caller as api::Exception with the general
  // code and the error's text.
  expectFailure([&] { service.connect("fail.test", 1, certs[0].guid); }, "context failed");
  const std::vector<std::string> sets{"set b.test 4464", "set a.test 443", "set a.test 65535", "set B.test 0",
                                      "set fail.test 1"};
  EXPECT_EQ(sets, keeper.calls);

  keeper.calls.clear();
  // Disconnecting the token drops every registration made with its certificates. In the list
  // below, 'B' (0x42) sorts before 'a' (0x61), and the two a.test entries follow in numeric port
  // order.
  service.handleTokenEvent(manager.tokens().at(0), TokenState::disconnected);
  // Host byte-wise, then port; the failed registration is dropped as well.
  const std::vector<std::string> removes{"remove B.test 0", "remove a.test 443", "remove a.test 65535",
                                         "remove b.test 4464", "remove fail.test 1"};
  EXPECT_EQ(removes, keeper.calls);

  // The certificate's token is gone, so its guid no longer resolves.
  expectFailure([&] { service.connect("a.test", 443, certs[0].guid); }, "Token with such guid is absent",
                api::ErrorCode::wrongArguments);
  pkcs11.finalize();
}

}  // namespace
