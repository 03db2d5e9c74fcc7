#pragma once
// What the host's component tests share: OpenSSL and the engine started as vqbridge
// starts them (so that libssl sees the GOST suites and GOST keys decode), and the log
// records captured through the host's log handler.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Log.h"
#include "Run.h"

namespace vqtest {

class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    initLog(LogLevel::info);
    init();
  }
};

// The records logged while the object lives.
class LogCapture {
 public:
  LogCapture() {
    setLogHandler([this](LogLevel level, std::int64_t, std::string_view text) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_records.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { setLogHandler({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> at(LogLevel level) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& [l, text] : m_records)
      if (l == level) texts.push_back(text);
    return texts;
  }
  std::vector<std::string> errors() const { return at(LogLevel::error); }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<LogLevel, std::string>> m_records;
};

}  // namespace vqtest
