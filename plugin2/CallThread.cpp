#include "CallThread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

// One stack per call running at the same time is kept (the browser thread makes one call
// at a time); stacks beyond these go back to the kernel.
constexpr std::size_t kKeptStacks = 4;

struct Stack {
  char* mapping;     // a guard page, then the stack
  std::size_t size;  // of the stack alone
};

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// What a std::thread's stack would get: the process's default, which follows its stack
// limit, so that no call runs with less room than before.
std::size_t stackSize() {
  static const std::size_t size = [] {
    std::size_t bytes = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &bytes);
      pthread_attr_destroy(&attr);
    }
    if (bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) bytes = std::size_t{8} << 20;
    const std::size_t page = pageSize();
    return (bytes + page - 1) / page * page;
  }();
  return size;
}

class StackPool {
 public:
  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool() {
    for (const Stack& stack : m_free) release(stack);
  }

  Stack take() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_free.empty()) {
        const Stack stack = m_free.back();
        m_free.pop_back();
        return stack;
      }
    }
    return make();
  }

  // Only for a stack whose thread has been joined.
  void give(const Stack& stack) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_free.size() < kKeptStacks) {
        m_free.push_back(stack);
        return;
      }
    }
    release(stack);
  }

 private:
  static Stack make() {
    const std::size_t size = stackSize(), guard = pageSize();
    void* p = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category());
    if (mprotect(p, guard, PROT_NONE) != 0) {
      const int error = errno;
      munmap(p, guard + size);
      throw std::system_error(error, std::generic_category());
    }
    return {static_cast<char*>(p), size};
  }

  static void release(const Stack& stack) { munmap(stack.mapping, pageSize() + stack.size); }

  std::mutex m_mutex;
  std::vector<Stack> m_free;
};

void* entry(void* body) noexcept {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

void runOnOwnThread(const std::function<void()>& body) {
  static StackPool pool;
  const Stack stack = pool.take();
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstack(&attr, stack.mapping + pageSize(), stack.size);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      pthread_join(thread, nullptr);
      pool.give(stack);
      return;
    }
  }
  pool.give(stack);
  throw std::system_error(rc, std::generic_category());
}
