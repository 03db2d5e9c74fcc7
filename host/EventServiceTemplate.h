#pragma once
// The event queue that the extension drains by long polling on the event channel:
// token insertions and removals, the host's log records and the exit event.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "EventService.h"
#include "Guid.h"
#include "Log.h"
#include "Token.h"
#include "TokenManager.h"
#include "Utf8.h"

struct EventServiceHelper {};

template <class Helper>
class EventServiceTemplate : public api::EventServiceIf {
 public:
  struct Event {
    int type;
    std::variant<std::monostate, std::string, api::LogEntry> value;
  };

  api::EventType::type waitForEvent() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_current && m_current->type == api::EventType::exit)
      api::throwException(api::ErrorCode::general, "One does not simply call waitForEvent after exit");
    m_condition.wait(lock, [this] { return !m_queue.empty(); });
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    return static_cast<api::EventType::type>(m_current->type);
  }

  void tokenConnected(std::string& guid) override { guid = currentValue<std::string>(api::EventType::tokenConnected); }
  void tokenDisconnected(std::string& guid) override {
    guid = currentValue<std::string>(api::EventType::tokenDisconnected);
  }
  void logEntry(api::LogEntry& entry) override { entry = currentValue<api::LogEntry>(api::EventType::logEntry); }

  void handleTokenEvent(const std::shared_ptr<TokenTemplate<TokenHelper>>& token, TokenState state) {
    int type;
    if (state == TokenState::connected)
      type = api::EventType::tokenConnected;
    else if (state == TokenState::disconnected)
      type = api::EventType::tokenDisconnected;
    else
      return;
    // Before the lock: a failing digest may log, and logging reaches this queue.
    std::string guid = api::tokenGuid(*token);
    queue(Event{type, std::move(guid)});
  }

  void handleLogEvent(LogLevel level, std::int64_t timestamp, std::string_view message) {
    api::LogEntry entry;
    entry.timestamp = timestamp;
    entry.level = static_cast<api::LogLevel::type>(std::min(static_cast<unsigned>(level), 5u));
    // Stderr keeps the bytes; the channel needs valid UTF-8.
    entry.message = toValidUtf8(message);
    queue(Event{api::EventType::logEntry, std::move(entry)});
  }

  void stop() { queue(Event{api::EventType::exit, std::monostate()}); }

 private:
  void queue(Event event) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(std::move(event));
    }
    m_condition.notify_one();
  }

  // Only waitForEvent changes the current event, on the same channel thread.
  template <class T>
  const T& currentValue(int type) const {
    if (!m_current || m_current->type != type) api::throwException(api::ErrorCode::general, "Wrong event type");
    return std::get<T>(m_current->value);
  }

  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::deque<Event> m_queue;
  std::optional<Event> m_current;
};
