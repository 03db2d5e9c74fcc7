#pragma once
// The pass a device monitor holds around each wait on the process-wide token context.
// Tearing the context down closes the gate, ends the waits, and frees the context only
// when no monitor is inside; a monitor of an earlier context never gets in again.

#include <condition_variable>
#include <mutex>

class CryptoGate {
 public:
  // Held around one call into the context of `generation`; false when it is closed.
  class Pass {
   public:
    explicit Pass(unsigned generation);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return m_entered; }

   private:
    bool m_entered;
  };

  // The generation of the current context (the one a monitor started now will use).
  static unsigned generation();
  // A new context is in place.
  static void open();
  // No new pass is given out for the current context.
  static void close();
  // Returns when no pass is held.
  static void waitUntilEmpty();

 private:
  static CryptoGate& instance();
  std::mutex m_mu;
  std::condition_variable m_empty;
  unsigned m_generation = 0;
  bool m_open = false;
  unsigned m_inside = 0;
};
