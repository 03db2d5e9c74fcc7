// The host's GUIDs against an independent Streebog (nettle-hash in a child process),
// the UTF-8 repair of texts for the extension, and the event queue's rules.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "EventServiceTemplate.h"
#include "Guid.h"
#include "Run.h"
#include "Utf8.h"
#include "oracle.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { init(); }
  void TearDown() override { teardownEngine(); }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

std::string streebog512Base64(const std::string& text) {
  const auto result = vqtest::runProcess({"sh", "-c", "nettle-hash -a streebog512 --raw | base64 -w0"},
                                         vqtest::Bytes(text.begin(), text.end()));
  EXPECT_TRUE(result.ok()) << result.err;
  return std::string(result.out.begin(), result.out.end());
}

TEST(Guid, TokenGuidFromTheIdentityText) {
  EXPECT_EQ("1#gBeGS3jO41oZJEkQqMIe4kWHb8Lmx2VLfq8rJmaduqBnvHYtoVUcqrkNJ2zA1R3hCEk5OjP+rHc8lv8PpGGt2g==",
            api::detail::tokenGuid("Maker", "Model 2", "0a1b2c3d"));
  if (!vqtest::runProcess({"nettle-hash", "--version"}).ok()) GTEST_SKIP() << "nettle-hash not installed";
  struct Row {
    std::string manufacturer, model, serial, identity;
  };
  const Row rows[] = {
      {"", "", "", "0##0##0#"},
      {"Velkor", "\xD0\x90\xD0\x91", "0000000001", "6#Velkor#4#\xD0\x90\xD0\x91#10#0000000001"},
      {"a#b", "m", "s", "3#a#b#1#m#1#s"},
  };
  for (const Row& row : rows) {
    const std::string guid = api::detail::tokenGuid(row.manufacturer, row.model, row.serial);
    EXPECT_EQ("1#" + streebog512Base64(row.identity), guid) << row.identity;
    EXPECT_EQ(90u, guid.size());
  }
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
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
  try {
    api::throwException(api::ErrorCode::wrongArguments, "last read: '\xC3'");
  } catch (const api::Exception& e) {
    EXPECT_EQ(api::ErrorCode::wrongArguments, e.code);
    EXPECT_EQ("last read: '\xEF\xBF\xBD'", e.additionalInfo);
  }
  try {
    api::throwException(api::ErrorCode::privateKeyNotFound);
  } catch (const api::Exception& e) {
    EXPECT_EQ(api::ErrorCode::privateKeyNotFound, e.code);
    EXPECT_EQ("", e.additionalInfo);
  }
}

using EventService = EventServiceTemplate<EventServiceHelper>;

void expectFailure(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const api::Exception& e) {
    EXPECT_EQ(api::ErrorCode::general, e.code);
    EXPECT_EQ(text, e.additionalInfo);
  }
}

TEST(EventService, GettersFollowTheCurrentEvent) {
  EventService events;
  std::string guid;
  api::LogEntry entry;
  expectFailure([&] { events.logEntry(entry); }, "Wrong event type");

  events.handleLogEvent(LogLevel::error, 1700000000123456000, "first \xFF");
  events.handleLogEvent(static_cast<LogLevel>(7), 2, "second");
  events.handleLogEvent(static_cast<LogLevel>(-1), 3, "third");

  ASSERT_EQ(api::EventType::logEntry, events.waitForEvent());
  expectFailure([&] { events.tokenConnected(guid); }, "Wrong event type");
  expectFailure([&] { events.tokenDisconnected(guid); }, "Wrong event type");
  for (int i = 0; i < 2; ++i) {
    events.logEntry(entry);
    EXPECT_EQ(1700000000123456000, entry.timestamp);
    EXPECT_EQ(api::LogLevel::error, entry.level);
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
  auto waiter = std::async(std::launch::async, [&] { return events.waitForEvent(); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
  events.stop();
  events.handleLogEvent(LogLevel::info, 1, "after exit");
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(api::EventType::exit, waiter.get());
  api::LogEntry entry;
  expectFailure([&] { events.logEntry(entry); }, "Wrong event type");
  expectFailure([&] { events.waitForEvent(); }, "One does not simply call waitForEvent after exit");
}

}  // namespace
