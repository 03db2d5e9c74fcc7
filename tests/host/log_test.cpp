// Host logging: the standard error line, the records the handler receives, the
// fixed texts and the scope guards' reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <sstream>
#include <tuple>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <openssl/pem.h>

#include "Log.h"
#include "ScopeGuard.h"
#include "oracle.h"

namespace {

// One record as the handler received it: level, time stamp in nanoseconds since the Unix epoch,
// and text.
struct Received {
  LogLevel level;
  std::int64_t nanos;
  std::string text;
};

// Wall-clock nanoseconds since the epoch, used to bracket the stamp of a record.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends std::cerr into m_err and installs a handler that appends each record under m_mutex.
// TearDown removes the handler before it restores cerr, so no later record reaches a fixture that
// is gone.
class HostLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static's initializer makes initLog run once per process, even across many tests.
    static const bool initialised = (initLog(LogLevel::info), true);
    (void)initialised;
    m_old = std::cerr.rdbuf(m_err.rdbuf());
    setLogHandler([this](LogLevel level, std::int64_t nanos, std::string_view text) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_received.push_back({level, nanos, std::string(text)});
    });
  }
  void TearDown() override {
    setLogHandler({});
    std::cerr.rdbuf(m_old);
  }
  std::string err() const { return m_err.str(); }

  std::stringstream m_err;
  std::streambuf* m_old = nullptr;
  std::mutex m_mutex;
  std::vector<Received> m_received;
};

// Date, time and six fractional digits, so the stderr line shows microseconds.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";

// Levels are filtered numerically against info: debug, trace and 9 are dropped, while -1 passes
// and prints an empty level name between the brackets.
TEST_F(HostLog, LineFormatAndFilter) {
  VQ_LOG(error) << "disk on fire";
  VQ_LOG(debug) << "too chatty";
  VQ_LOG(trace) << "too chatty";
  VQ_LOG(info) << "ends with a line end\n";
  BOOST_LOG_SEV(logger::get(), static_cast<LogLevel>(9)) << "filtered as less severe than info";
  BOOST_LOG_SEV(logger::get(), static_cast<LogLevel>(-1)) << "negative level";

  const std::regex expected("\\[" + kStamp + "\\]\\[error\\]: disk on fire\n" +
                            "\\[" + kStamp + "\\]\\[info\\]: ends with a line end\n" +
                            "\\[" + kStamp + "\\]\\[\\]: negative level\n");
  EXPECT_TRUE(std::regex_match(err(), expected)) << err();

  // The handler sees what passes the filter, with the same text.
  ASSERT_EQ(3u, m_received.size());
  EXPECT_EQ(LogLevel::error, m_received[0].level);
  EXPECT_EQ("disk on fire", m_received[0].text);
  EXPECT_EQ("ends with a line end\n", m_received[1].text);
  EXPECT_EQ(-1, static_cast<int>(m_received[2].level));
}

// The handler's stamp has microsecond precision, so it ends in three zeros. The lower bound
// truncates before to match: 1700000000123456789 becomes 1700000000123456000.
TEST_F(HostLog, TimeStampIsLocalTimeOnStderrAndUnixNanosForHandler) {
  const std::int64_t before = nowNanos();
  VQ_LOG(error) << "when";
  const std::int64_t after = nowNanos();
  ASSERT_EQ(1u, m_received.size());
  const std::int64_t stamp = m_received[0].nanos;
  EXPECT_EQ(0, stamp % 1000);
  EXPECT_LE(before / 1000 * 1000, stamp);
  EXPECT_GE(after, stamp);

  // The stderr line shows the same instant as local (here UTC) wall-clock time.
  const std::time_t seconds = stamp / 1000000000;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  char micros[16];
  // The microsecond field is stamp / 1000 % 1000000: for 1700000000123456000 it gives ".123456".
  // rfind at position 0 returning 0 means err() starts with this line.
  std::snprintf(micros, sizeof micros, ".%06lld", static_cast<long long>(stamp / 1000 % 1000000));
  EXPECT_EQ(0u, err().rfind("[" + std::string(text) + micros + "][error]: when\n", 0)) << err();
}

// Sets TZ and calls tzset so later conversions use the zone. The destructor puts back the previous
// value, or unsets TZ if there was none, and calls tzset again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_hadOld) setenv("TZ", m_old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool m_hadOld = false;
  std::string m_old;
};

// Each local wall time plus 123456 µs must give epochSeconds * 1e9 + 123456000. The first case,
// UTC 1970-01-01 00:00:00, gives 123456000.
TEST(HostLogTime, LocalTimeConvertsWithTheOffsetInForceThen) {
  struct Case {
    const char* zone;
    const char* local;
    std::int64_t epochSeconds;
  } cases[] = {
      {"UTC", "1970-01-01 00:00:00", 0},
      {"Europe/Berlin", "2024-07-01 12:00:00", 1719828000},     // summer time, +2 (+1 in 1970)
      {"Europe/Berlin", "2024-01-15 12:00:00", 1705316400},
      {"Australia/Sydney", "2024-12-01 12:00:00", 1733014800},  // daylight time, +11
      {"America/New_York", "2024-07-04 08:00:00", 1720094400},
      {"Asia/Kolkata", "2024-03-10 05:30:00", 1710028800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    // The zone object is created inside the loop, so each case restores TZ before the next one is
    // set.
    ScopedTimeZone zone(c.zone);
    const auto local = boost::posix_time::time_from_string(c.local) + boost::posix_time::microseconds(123456);
    EXPECT_EQ(c.epochSeconds * 1000000000 + 123456000, detail::localTimeToUnixNanos(local));
  }
}

TEST_F(HostLog, HandlerTimeIsRightInZonesWithDaylightSaving) {
  // At any date one of these two is on daylight time while its 1970 offset was standard.
  for (const char* name : {"Europe/Berlin", "Australia/Sydney"}) {
    // Each zone is set and restored in turn, and m_received is cleared so that index 0 is this
    // zone's record.
    ScopedTimeZone zone(name);
    m_received.clear();
    const std::int64_t before = nowNanos();
    VQ_LOG(error) << name;
    const std::int64_t after = nowNanos();
    ASSERT_EQ(1u, m_received.size());
    EXPECT_LE(before / 1000 * 1000, m_received[0].nanos) << name;
    EXPECT_GE(after, m_received[0].nanos) << name;
  }
}

// There is one handler slot: a new handler replaces the fixture's one, and an empty function
// leaves none, yet the record still reaches stderr.
TEST_F(HostLog, HandlerIsReplacedAndRemoved) {
  std::vector<std::string> second;
  setLogHandler([&](LogLevel, std::int64_t, std::string_view text) { second.emplace_back(text); });
  VQ_LOG(error) << "to second";
  EXPECT_TRUE(m_received.empty());
  ASSERT_EQ(1u, second.size());
  setLogHandler({});
  VQ_LOG(error) << "to nobody";
  EXPECT_EQ(1u, second.size());
  EXPECT_NE(std::string::npos, err().find("to nobody"));
}

// One version record and two token records, all at info. Type 300 has no name and shows as hex
// 0x12C. The version's four parts are joined by dots, and free and total memory are printed as
// given.
TEST_F(HostLog, FixedRecords) {
  logAppVersion();
  TokenInfo token;
  token.type = 2;
  token.version = {2, 0, 20, 1};
  token.freeMemory = 100;
  token.totalMemory = 128;
  token.userRetryLeft = 10;
  token.maxUserRetry = 10;
  logTokenInfo(token);
  token.type = 300;
  token.version = {255, 9, 0, 10};
  token.userRetryLeft = 0;
  logTokenInfo(token);

  ASSERT_EQ(3u, m_received.size());
  EXPECT_EQ("version - 6.2.4", m_received[0].text);
  EXPECT_EQ("Detect attaching of Velkor Mini (2.0.20.1)[100 KB free of 128 KB]. Rest User PIN attempts: 10/10",
            m_received[1].text);
  EXPECT_EQ("Detect attaching of Velkor device with type (0x12C) (255.9.0.10)[100 KB free of 128 KB]. "
            "Rest User PIN attempts: 0/10",
            m_received[2].text);
  for (const auto& r : m_received) EXPECT_EQ(LogLevel::info, r.level);
}

// Several type numbers share the name Velkor Sigma. An unknown type shows as uppercase hex with at
// least two digits: 3 gives 0x03 and 300 gives 0x12C.
TEST(HostLogTexts, TokenTypeNames) {
  const std::pair<unsigned long, const char*> cases[] = {
      {1, "Velkor Sigma"},  {9, "Velkor Sigma"},   {65, "Velkor Sigma"}, {73, "Velkor Sigma"},
      {169, "Velkor Sigma"}, {201, "Velkor Sigma"}, {2, "Velkor Mini"},   {105, "Velkor Sigma Bluetooth"},
      {0, "Velkor device with type (0x00)"},       {31, "Velkor device with type (0x1F)"},
      {300, "Velkor device with type (0x12C)"},    {3, "Velkor device with type (0x03)"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(text, tokenTypeToString(type)) << type;
}

// Expects osInfo to be "macOS ", then VERSION_ID from /etc/os-release, a space, then the first
// model name in /proc/cpuinfo.
TEST(HostLogTexts, SystemDescription) {
  const auto version = vqtest::runProcess({"sh", "-c", ". /etc/os-release && printf %s \"$VERSION_ID\""});
  const auto cpu = vqtest::runProcess(
      {"sh", "-c", "grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*:[ \\t]*//' | tr -d '\\n'"});
  ASSERT_TRUE(version.ok() && cpu.ok());
  EXPECT_EQ("macOS " + std::string(version.out.begin(), version.out.end()) + " " +
                std::string(cpu.out.begin(), cpu.out.end()),
            osInfo());
}

// logCertInfo logs the certificate's PEM after a leading line end, so on stderr the PEM begins on
// its own line after the "][info]: " prefix.
TEST_F(HostLog, CertificateRecordStartsWithALineEnd) {
  vqtest::TempDir dir;
  const auto made = vqtest::runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=log", "-keyout",
                                        dir.file("k.pem"), "-out", dir.file("c.pem")});
  ASSERT_TRUE(made.ok()) << made.err;
  const auto pemBytes = dir.read("c.pem");
  const std::string pem(pemBytes.begin(), pemBytes.end());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(nullptr, cert);
  logCertInfo(cert);
  X509_free(cert);
  ASSERT_EQ(1u, m_received.size());
  EXPECT_EQ("\n" + pem, m_received[0].text);
  EXPECT_NE(std::string::npos, err().find("][info]: \n-----BEGIN CERTIFICATE-----\n"));
}

TEST_F(HostLog, ScopeGuardsReportAndCarryOn) {
  using vt::scopeGuard::ScopeExit;
  using vt::scopeGuard::ScopeFail;
  int ran = 0;
  {
    // a throws something that is not a std::exception and is reported with a fixed text; b's
    // std::exception is reported with its what(). Neither escapes the block. c does not run
    // because the block ends normally, so ran is 2.
    ScopeExit a([&] { ++ran; throw 42; }, reportToLog);
    ScopeExit b([&] { ++ran; throw std::runtime_error("undo failed"); }, reportToLog);
    ScopeFail c([&] { ran += 100; }, reportToLog);
  }
  EXPECT_EQ(2, ran);
  try {
    // d runs because an exception leaves its scope, which makes ran 2 + 10 = 12.
    ScopeFail d([&] { ran += 10; }, reportToLog);
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(12, ran);
  ASSERT_EQ(2u, m_received.size());
  EXPECT_EQ("undo failed", m_received[0].text);  // guards run in reverse order
  EXPECT_EQ("An error occured in scope guard", m_received[1].text);
  EXPECT_EQ(LogLevel::error, m_received[1].level);
}

}  // namespace
