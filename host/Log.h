#pragma once
// The host's one log: records go to the standard error stream (stdout carries the
// native-messaging channel) and, while a handler is installed, to that handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include "TokenInfo.h"

typedef struct x509_st X509;

// Same values as the interface's LogLevel.
enum class LogLevel : int { fatal = 0, error = 1, warning = 2, info = 3, debug = 4, trace = 5 };

// The level's name; nothing for a value outside the enumeration.
std::ostream& operator<<(std::ostream& out, LogLevel level);

BOOST_LOG_GLOBAL_LOGGER(logger, boost::log::sources::severity_logger_mt<LogLevel>)

#define VQ_LOG(level) BOOST_LOG_SEV(logger::get(), LogLevel::level)

using LogHandler = std::function<void(LogLevel, std::int64_t, std::string_view)>;

// Hands each record to the installed handler as severity, nanoseconds since the
// epoch and text; the view lives only for the call.
class EventSink : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  explicit EventSink(LogHandler handler) : m_handler(std::move(handler)) {}
  void consume(const boost::log::record_view& record);

 private:
  LogHandler m_handler;
};

extern boost::shared_ptr<boost::log::sinks::unlocked_sink<EventSink>> gSink;

// Standard error sink, common attributes and the severity filter; once, at start-up.
void initLog(LogLevel level);
// Installs the only handler, replacing an earlier one; an empty function removes it.
void setLogHandler(LogHandler handler);

void logAppVersion();
void logSystemInfo();
std::string osInfo();
void logTokenInfo(TokenInfo info);
std::string tokenTypeToString(unsigned long type);
// The certificate in PEM form; throws OpensslException when it cannot be written.
void logCertInfo(X509* certificate);

// Scope-guard reporter for the host's own components: one record at error.
void reportToLog(const char* text);

namespace detail {
// Nanoseconds since 1970-01-01 00:00 UTC of a local wall-clock time, using the
// offset in force at that time.
std::int64_t localTimeToUnixNanos(const boost::posix_time::ptime& local);
}  // namespace detail
