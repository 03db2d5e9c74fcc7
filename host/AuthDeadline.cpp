#include "AuthDeadline.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <boost/context/detail/exception.hpp>
#include <boost/fiber/fiber.hpp>

#include "Log.h"
#include "ScopeGuard.h"
#include "Server.h"
#include "Yield.h"

namespace proxy {

namespace {

constexpr auto kLimit = std::chrono::seconds(30);
// The closings are recorded together, one record a second at most.
constexpr auto kRecordInterval = std::chrono::seconds(1);

AuthClock::duration limit() {
  const char* setting = std::getenv("VQ_TEST_AUTH_DEADLINE_MS");
  if (!setting || !*setting) return kLimit;
  char* end = nullptr;
  const unsigned long milliseconds = std::strtoul(setting, &end, 10);
  if (*end != '\0' || milliseconds == 0 || milliseconds > 3600000) return kLimit;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace

AuthDeadline::AuthDeadline() : m_limit(limit()) {}

void AuthDeadline::start(Unauthenticated& connection, boost::asio::ip::tcp::socket& client) {
  if (m_stopped) return;
  connection.m_client = &client;
  connection.m_due = AuthClock::now() + m_limit;
  // The limit is the same for all: the list stays in the order of the deadlines.
  m_pending.push_back(connection);
  if (m_running) return;
  boost::fibers::fiber(std::allocator_arg, fiberStack(), [this, executor = client.get_executor()] {
    run(executor);
  }).detach();
  m_running = true;
}

void AuthDeadline::stop() {
  m_stopped = true;
  if (m_timer) m_timer->cancel();
}

// An Asio timer, not a fiber's sleep: with a fiber asleep, every wait of the server
// thread would arm a kernel timer of its own.
void AuthDeadline::run(const boost::asio::any_io_executor& executor) {
  vt::scopeGuard::ScopeExit ended(
      [this] {
        m_timer = nullptr;
        m_running = false;
      },
      reportToLog);
  try {
    boost::asio::steady_timer timer(executor);
    m_timer = &timer;
    AuthClock::time_point nextRecord;
    while (!m_stopped && !m_pending.empty()) {
      timer.expires_at(std::max(m_pending.front().m_due, nextRecord));
      boost::system::error_code ignored;
      timer.async_wait(yield[ignored]);
      if (m_stopped) break;
      const AuthClock::time_point now = AuthClock::now();
      if (m_pending.empty() || m_pending.front().m_due > now) continue;
      expire(now);
      nextRecord = now + kRecordInterval;
    }
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    clearUnwoundFrames();
    VQ_LOG(error) << e.what();
  }
}

void AuthDeadline::expire(AuthClock::time_point now) {
  unsigned long closed = 0;
  while (!m_pending.empty() && m_pending.front().m_due <= now) {
    Unauthenticated& connection = m_pending.front();
    m_pending.pop_front();
    connection.m_expired = true;
    // Its fiber ends at its next wait on the client, without an answer.
    boost::system::error_code ignored;
    connection.m_client->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    ++closed;
  }
  VQ_LOG(warning) << "Closed " << closed << (closed == 1 ? " connection" : " connections")
                  << " that showed no secret within " << std::chrono::duration<double>(m_limit).count() << " s";
}

}  // namespace proxy
