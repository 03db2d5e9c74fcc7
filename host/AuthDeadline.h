#pragma once
// The proxy's one time limit: a connection that has not sent a request with the secret
// within it is closed without an answer, so that the idle connections of a local user
// who lacks the secret cannot take every descriptor of the process. A connection that
// has sent one keeps no limit, so that only the set-up of a connection is on the clock.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace proxy {

using AuthClock = std::chrono::steady_clock;

// A connection on the clock; it leaves the clock when it shows the secret or ends.
class Unauthenticated
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  void authenticated() { unlink(); }
  // Whether the deadline has shut the connection down.
  bool expired() const { return m_expired; }

 private:
  friend class AuthDeadline;
  boost::asio::ip::tcp::socket* m_client = nullptr;
  AuthClock::time_point m_due;
  bool m_expired = false;
};

// The connections on the clock, oldest first, and one timer for the oldest of them,
// awaited by a fiber of the server thread while any connection is on the clock.
class AuthDeadline {
 public:
  // 30 s; tests shorten it with VQ_TEST_AUTH_DEADLINE_MS.
  AuthDeadline();
  AuthDeadline(const AuthDeadline&) = delete;
  AuthDeadline& operator=(const AuthDeadline&) = delete;

  // On the server thread, from here on.
  void start(Unauthenticated& connection, boost::asio::ip::tcp::socket& client);
  // The server stops: the clock ends, and it closes nothing more.
  void stop();

 private:
  void run(const boost::asio::any_io_executor& executor);
  void expire(AuthClock::time_point now);

  AuthClock::duration m_limit;
  boost::intrusive::list<Unauthenticated, boost::intrusive::constant_time_size<false>> m_pending;
  bool m_running = false;
  bool m_stopped = false;
  boost::asio::steady_timer* m_timer = nullptr;
};

}  // namespace proxy
