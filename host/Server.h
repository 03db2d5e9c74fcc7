#pragma once
// The local server: one thread on which an io_context and fibers share the work. Each
// accepted connection on 127.0.0.1 is served on a fiber of its own by the handler.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/fiber/algo/algorithm.hpp>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/context.hpp>
#include <boost/context/stack_context.hpp>
#include <boost/fiber/mutex.hpp>

// Fiber scheduling of the server thread: ready fibers first in, first out; with none
// ready, the thread waits in the io_context.
class Scheduler : public boost::fibers::algo::algorithm {
 public:
  explicit Scheduler(boost::asio::io_context* io) : m_io(io) {}

  void awakened(boost::fibers::context* context) noexcept override;
  boost::fibers::context* pick_next() noexcept override;
  bool has_ready_fibers() const noexcept override;
  void suspend_until(const std::chrono::steady_clock::time_point& time) noexcept override;
  void notify() noexcept override;

 private:
  boost::asio::io_context* m_io;
  std::deque<boost::fibers::context*> m_ready;
};

// Stacks of ended fibers, kept for the next ones of the same server thread: unmapping a
// stack and faulting in a fresh one's pages cost a new connection more than all its
// other bookkeeping. What a stack held stays in the process, as freed heap memory does.
class StackCache {
 public:
  StackCache();
  ~StackCache();
  StackCache(const StackCache&) = delete;
  StackCache& operator=(const StackCache&) = delete;

  bool take(boost::context::stack_context& context);
  // False when the cache is full: the stack is the caller's to release.
  bool keep(const boost::context::stack_context& context);

 private:
  std::vector<boost::context::stack_context> m_stacks;
};

// The stack of every fiber of the server thread.
class FiberStack {
 public:
  explicit FiberStack(StackCache* cache) : m_cache(cache) {}
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& context) noexcept;

 private:
  StackCache* m_cache;
};

// A stack allocator for a fiber of the calling thread, with its server's cache if the
// thread is a server's.
FiberStack fiberStack();
std::size_t fiberStackSize();

// First thing in a catch block on a fiber of FiberStack. AddressSanitizer cannot clear
// the marks of the frames an exception unwound on such a stack (Boost.Context does not
// announce its stack switches), so later calls would meet them as overflows; this clears
// them. Nothing in other builds.
void clearUnwoundFrames() noexcept;

class Server {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket)>;

  // `onStop` runs on the server thread when the server stops, after accepting has
  // ended: it brings the handler's open connections to their end.
  explicit Server(Handler handler, std::function<void()> onStop = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void setPort(unsigned short port);
  void start();
  unsigned short port() const;
  void stop();

 private:
  void run();
  void accept();
  void serve(boost::asio::ip::tcp::socket socket);

  Handler m_handler;
  std::function<void()> m_onStop;
  unsigned short m_port = 0;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  // Before the thread: its fibers' stacks go back here until the thread has ended.
  StackCache m_stacks;
  std::thread m_thread;
  bool m_stop = false;
  // Connection fibers still running; the thread waits for them before it ends.
  std::size_t m_connections = 0;
  boost::fibers::mutex m_connectionsMutex;
  boost::fibers::condition_variable m_connectionsDone;
};
