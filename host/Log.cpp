/*
 * Sets up Boost.Log for the host. initLog adds a standard error sink and a core-wide severity
 * filter. setLogHandler adds or replaces a second sink, whose EventSink backend turns each record
 * into level, Unix nanoseconds and text for a callback. The filter sits on the core, so a handler
 * sees only the records that pass it. The other functions format OS, token and certificate details
 * into info records.
 */
#include "Log.h"

#include <ctime>
#include <iostream>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <openssl/pem.h>

#include "Version.h"
#include "openssl/Helpers.h"
#include "vqsysinfo/sysctl.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(logger, logging::sources::severity_logger_mt<LogLevel>)

boost::shared_ptr<sinks::unlocked_sink<EventSink>> gSink;

std::ostream& operator<<(std::ostream& out, LogLevel level) {
  static const char* const names[] = {"fatal", "error", "warning", "info", "debug", "trace"};
  const int index = static_cast<int>(level);
  // A value outside 0..5 prints nothing, so the level field stays empty.
  if (index >= 0 && index < 6) out << names[index];
  return out;
}

namespace detail {

std::int64_t localTimeToUnixNanos(const boost::posix_time::ptime& local) {
  std::tm parts = boost::posix_time::to_tm(local);
  // For 0.25 seconds at microsecond resolution, micros is 250000. A wall time one second past the
  // epoch then gives (1 * 1000000 + 250000) * 1000 = 1250000000 ns.
  parts.tm_isdst = -1;  // let the C library find the offset in force at that time
  const std::time_t seconds = std::mktime(&parts);
  const std::int64_t micros = local.time_of_day().fractional_seconds() *
                              (1000000 / boost::posix_time::time_duration::ticks_per_second());
  return (static_cast<std::int64_t>(seconds) * 1000000 + micros) * 1000;
}

}  // namespace detail

void EventSink::consume(const logging::record_view& record) {
  const auto severity = logging::extract<LogLevel>("Severity", record);
  const auto message = logging::extract<std::string>("Message", record);
  const auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", record);
  // A record lacking any of the three attributes is dropped without calling the handler. TimeStamp
  // comes from add_common_attributes, which reads the local clock, hence the conversion.
  if (!severity || !message || !stamp) return;
  m_handler(*severity, detail::localTimeToUnixNanos(*stamp), std::string_view(*message));
}

void initLog(LogLevel level) {
  try {
    auto core = logging::core::get();
    logging::add_common_attributes();
    // Lets %Severity% in the format string print through the operator<< above.
    logging::register_simple_formatter_factory<LogLevel, char>("Severity");

    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    backend->auto_flush(true);
    backend->set_auto_newline_mode(sinks::auto_newline_mode::insert_if_missing);
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    sink->set_formatter(logging::parse_formatter("[%TimeStamp%][%Severity%]: %Message%"));
    core->add_sink(sink);

    // Exceptions from sinks are swallowed rather than thrown into the logging call.
    core->set_exception_handler(logging::make_exception_suppressor());
    // Lower values are more severe. With info (3), fatal through info pass and debug and trace are
    // dropped.
    core->set_filter(expr::attr<LogLevel>("Severity") <= level);
  } catch (const std::exception& e) {
    // If setup fails, the message goes to standard error and the program continues with whatever
    // was already added.
    std::cerr << e.what() << std::endl;
  }
}

void setLogHandler(LogHandler handler) {
  auto core = logging::core::get();
  if (gSink) {
    // The old sink is removed first, so at most one handler sink is ever attached.
    core->remove_sink(gSink);
    gSink.reset();
  }
  if (!handler) return;
  // An unlocked sink applies no lock of its own, so the handler may be called from several logging
  // threads at once.
  gSink = boost::make_shared<sinks::unlocked_sink<EventSink>>(boost::make_shared<EventSink>(std::move(handler)));
  core->add_sink(gSink);
}

void logAppVersion() { VQ_LOG(info) << "version - " << kVersion; }

namespace {

std::string getInfo(const char* name) {
  size_t size = 0;
  // The first call asks only for the size; the second fills a buffer of that size.
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0) throw "Unable to retrieve OS info.";
  std::vector<char> buffer(size, '\0');
  if (sysctlbyname(name, buffer.data(), &size, nullptr, 0) != 0) throw "Unable to retrieve OS info.";
  // String values include their terminating NUL, which strnlen cuts off.
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace

std::string osInfo() {
  try {
    const std::string version = getInfo("kern.osproductversion");
    const std::string cpu = getInfo("machdep.cpu.brand_string");
    return (boost::format("macOS %1% %2%") % version % cpu).str();
  } catch (const char* text) {
    // A failure does not propagate: its message becomes the returned description.
    return text;
  }
}

void logSystemInfo() { VQ_LOG(info) << osInfo(); }

std::string tokenTypeToString(unsigned long type) {
  switch (type) {
    case 1:
    case 9:
    case 65:
    case 73:
    case 169:
    case 201:
      return "Velkor Sigma";
    case 2:
      return "Velkor Mini";
    case 105:
      return "Velkor Sigma Bluetooth";
    default:
      // Unlisted types print as two or more uppercase hex digits, e.g. 10 as "(0x0A)".
      return (boost::format("Velkor device with type (0x%|02X|)") % type).str();
  }
}

void logTokenInfo(TokenInfo info) {
  const std::string version = (boost::format("%1%.%2%.%3%.%4%") % unsigned(info.version[0]) %
                               unsigned(info.version[1]) % unsigned(info.version[2]) % unsigned(info.version[3]))
                                  .str();
  VQ_LOG(info) << boost::format(
                      "Detect attaching of %1% (%2%)[%3% KB free of %4% KB]. Rest User PIN attempts: %5%/%6%") %
                      tokenTypeToString(info.type) % version % info.freeMemory % info.totalMemory %
                      info.userRetryLeft % info.maxUserRetry;
}

void logCertInfo(X509* certificate) {
  const std::string pem = Openssl::toPem(certificate, PEM_write_bio_X509);
  // The leading newline starts the PEM block on its own line, after the record's prefix.
  VQ_LOG(info) << '\n' << pem;
}

void reportToLog(const char* text) { VQ_LOG(error) << text; }
