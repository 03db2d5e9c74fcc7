/*
 * Counts held passes under one mutex: open starts a new generation, close stops new passes, and
 * the last pass to end wakes waitUntilEmpty.
 */
#include "CryptoGate.h"

CryptoGate& CryptoGate::instance() {
  static CryptoGate* gate = new CryptoGate;  // monitors may outlive static destruction
  return *gate;
}

CryptoGate::Pass::Pass(unsigned generation) {
  CryptoGate& g = instance();
  std::lock_guard<std::mutex> l(g.m_mu);
  // A pass for an older generation is refused even after a later open, because the numbers differ.
  m_entered = g.m_open && g.m_generation == generation;
  if (m_entered) ++g.m_inside;
}

CryptoGate::Pass::~Pass() {
  // Refused passes were never counted, so they must not decrement.
  if (!m_entered) return;
  CryptoGate& g = instance();
  std::lock_guard<std::mutex> l(g.m_mu);
  if (--g.m_inside == 0) g.m_empty.notify_all();
}

unsigned CryptoGate::generation() {
  CryptoGate& g = instance();
  std::lock_guard<std::mutex> l(g.m_mu);
  return g.m_generation;
}

void CryptoGate::open() {
  CryptoGate& g = instance();
  std::lock_guard<std::mutex> l(g.m_mu);
  ++g.m_generation;
  g.m_open = true;
}

void CryptoGate::close() {
  CryptoGate& g = instance();
  std::lock_guard<std::mutex> l(g.m_mu);
  g.m_open = false;
}

void CryptoGate::waitUntilEmpty() {
  CryptoGate& g = instance();
  std::unique_lock<std::mutex> l(g.m_mu);
  g.m_empty.wait(l, [&] { return g.m_inside == 0; });
}
