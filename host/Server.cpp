#include "Server.h"

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/context/detail/exception.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>
#include <boost/fiber/protected_fixedsize_stack.hpp>
#include <boost/system/system_error.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#endif

#include "Log.h"
#include "Yield.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Stacks are mappings of their own, below a guard page: only the pages a fiber has
// reached are resident (about 8 KiB per connection less than stacks taken from the heap,
// measured with vq_bench_proxy's idle connections), and an overflow faults instead of
// writing over the heap.
using StackAllocator = boost::fibers::protected_fixedsize_stack;

// The library's default, 128 KiB, as on the dispatcher fiber, where the io_context's
// completions run and with them a handshake's token signature (engine, PKCS#11, software
// token): about 14 KiB deep (vq_bench_proxy measures it). Sanitizer instrumentation needs
// several times more.
#if defined(__SANITIZE_ADDRESS__)
const std::size_t kStackSize = 4 * StackAllocator::traits_type::default_size();
#else
const std::size_t kStackSize = StackAllocator::traits_type::default_size();
#endif

// Failures that pass: the process or the system is out of descriptors or memory for
// a moment, or the client gave up before it was accepted.
bool passingAcceptFailure(const boost::system::error_code& code) {
  if (code.category() != boost::system::system_category()) return false;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Enough for the connections that start and end around the same time; more would keep
// pages resident for bursts that are rare.
constexpr std::size_t kCachedStacks = 16;

// The cache of the server whose thread this is.
thread_local StackCache* tStackCache = nullptr;

#if defined(__SANITIZE_ADDRESS__)
// The fiber stacks in use, by their top.
std::mutex gStacksMutex;
std::map<const char*, std::size_t> gStacks;
#endif

}  // namespace

// Room for all at once: keeping a stack must not allocate, as a fiber's release can't fail.
StackCache::StackCache() { m_stacks.reserve(kCachedStacks); }

StackCache::~StackCache() {
  for (boost::context::stack_context& context : m_stacks) StackAllocator(kStackSize).deallocate(context);
}

bool StackCache::take(boost::context::stack_context& context) {
  if (m_stacks.empty()) return false;
  context = m_stacks.back();
  m_stacks.pop_back();
  return true;
}

bool StackCache::keep(const boost::context::stack_context& context) {
  if (m_stacks.size() >= kCachedStacks) return false;
  m_stacks.push_back(context);
  return true;
}

FiberStack fiberStack() { return FiberStack(tStackCache); }

boost::context::stack_context FiberStack::allocate() {
  boost::context::stack_context context;
  if (!m_cache || !m_cache->take(context)) context = StackAllocator(kStackSize).allocate();
#if defined(__SANITIZE_ADDRESS__)
  // A kept stack, or a new mapping where an ended fiber's stack was: AddressSanitizer
  // would still hold that fiber's frame marks for it.
  __asan_unpoison_memory_region(static_cast<char*>(context.sp) - context.size, context.size);
  std::lock_guard<std::mutex> lock(gStacksMutex);
  gStacks[static_cast<const char*>(context.sp)] = context.size;
#endif
  return context;
}

void FiberStack::deallocate(boost::context::stack_context& context) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  {
    std::lock_guard<std::mutex> lock(gStacksMutex);
    gStacks.erase(static_cast<const char*>(context.sp));
  }
#endif
  if (!m_cache || !m_cache->keep(context)) StackAllocator(kStackSize).deallocate(context);
}

#if defined(__SANITIZE_ADDRESS__)
namespace {

// Clears the marks of the FiberStack stack that holds `here`, from its base up to `here`,
// or up to its top with `wholeStack`; nothing on other stacks.
void clearFiberStack(const char* here, bool wholeStack) noexcept {
  std::lock_guard<std::mutex> lock(gStacksMutex);
  const auto stack = gStacks.upper_bound(here);
  if (stack == gStacks.end()) return;
  const char* base = stack->first - stack->second;
  if (here <= base) return;
  const char* end = wholeStack ? stack->first : here;
  __asan_unpoison_memory_region(base, static_cast<std::size_t>(end - base));
}

}  // namespace

// On a thread's stack AddressSanitizer clears every frame's marks when an exception is
// thrown, since unwinding skips the clearing that a frame does on return. On a fiber's
// stack it does not, and the check it makes in a landing pad on the way then meets the
// marks of a frame that was unwound, as a bad write of its own. Throws on a FiberStack
// stack get that clearing here, before the runtime's handling of the throw.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  clearFiberStack(static_cast<const char*>(__builtin_frame_address(0)), true);
  next(object, type, destroy);
  __builtin_unreachable();
}
#endif

__attribute__((noinline)) void clearUnwoundFrames() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  // Everything below this call's frame is dead.
  clearFiberStack(static_cast<const char*>(__builtin_frame_address(0)), false);
#endif
}

std::size_t fiberStackSize() { return kStackSize; }

void Scheduler::awakened(boost::fibers::context* context) noexcept { m_ready.push_back(context); }

boost::fibers::context* Scheduler::pick_next() noexcept {
  if (m_ready.empty()) return nullptr;
  boost::fibers::context* next = m_ready.front();
  m_ready.pop_front();
  return next;
}

bool Scheduler::has_ready_fibers() const noexcept { return !m_ready.empty(); }

void Scheduler::suspend_until(const std::chrono::steady_clock::time_point& time) noexcept {
  if (m_io->stopped()) m_io->restart();
  try {
    // Without a fiber's deadline the wait has no timeout: run_one_until would wait in
    // slices of at most a second, arming a kernel timer on every sleep of the thread.
    if (time == std::chrono::steady_clock::time_point::max())
      m_io->run_one();
    else
      m_io->run_one_until(time);
  } catch (const std::exception& e) {
    VQ_LOG(error) << e.what();
  } catch (...) {
  }
}

void Scheduler::notify() noexcept { m_io->stop(); }

Server::Server(Handler handler, std::function<void()> onStop)
    : m_handler(std::move(handler)), m_onStop(std::move(onStop)), m_acceptor(m_io) {}

Server::~Server() {
  if (!m_thread.joinable()) return;
  try {
    stop();
  } catch (const std::exception& e) {
    VQ_LOG(error) << e.what();
  }
}

void Server::setPort(unsigned short port) { m_port = port; }

void Server::start() {
  m_stop = false;
  m_acceptor.open(tcp::v4());
  m_acceptor.set_option(tcp::acceptor::reuse_address(m_port != 0));
  m_acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), m_port));
  m_acceptor.listen(128);
  m_thread = std::thread([this] { run(); });
}

unsigned short Server::port() const { return m_acceptor.local_endpoint().port(); }

void Server::stop() {
  asio::post(m_io, [this] {
    boost::fibers::fiber([this] {
      m_stop = true;
      boost::system::error_code ignored;
      m_acceptor.cancel(ignored);
      if (m_onStop) m_onStop();
    }).detach();
  });
  m_thread.join();
  m_acceptor.close();
}

void Server::run() {
  tStackCache = &m_stacks;
  boost::fibers::use_scheduling_algorithm<Scheduler>(&m_io);
  accept();
  // Every connection's fiber ends before the thread does.
  std::unique_lock<boost::fibers::mutex> lock(m_connectionsMutex);
  m_connectionsDone.wait(lock, [this] { return m_connections == 0; });
}

void Server::accept() {
  // The failure of the retries going on, recorded once for them all: a record every
  // retry would flood the log's consumers while the descriptors stay taken.
  boost::system::error_code failing;
  while (!m_stop) {
    boost::system::error_code code;
    tcp::socket socket = m_acceptor.async_accept(yield[code]);
    if (code == asio::error::operation_aborted) return;
    if (code) {
      if (code != failing) VQ_LOG(error) << "accept: " << code.message();
      if (!passingAcceptFailure(code)) return;
      failing = code;
      boost::this_fiber::sleep_for(kAcceptRetryDelay);
      continue;
    }
    failing = {};
    ++m_connections;
    boost::fibers::fiber(std::allocator_arg, FiberStack(&m_stacks),
                         [this, socket = std::move(socket)]() mutable { serve(std::move(socket)); })
        .detach();
  }
}

void Server::serve(tcp::socket socket) {
  try {
    m_handler(std::move(socket));
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    clearUnwoundFrames();
    VQ_LOG(error) << e.what();
  } catch (...) {
    clearUnwoundFrames();
  }
  std::lock_guard<boost::fibers::mutex> lock(m_connectionsMutex);
  if (--m_connections == 0) m_connectionsDone.notify_all();
}
