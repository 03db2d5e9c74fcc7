// The engine's object model.
//
// Every engine object is a two-word handle {operation table, instance}, passed by value.
// A handle with the class's table and no instance means "no object" and is safe to free;
// constructors report failure with the all-null pair. Each class keeps one static table,
// filled on first use under the process-wide class lock and never emptied again.
// A derived class's table starts with its base's slots (struct inheritance), and its
// instance record starts with its base's fields.
#pragma once

#include <atomic>

template <class VT, class Inst>
struct zq_eng_handle {
  const VT* vtable;
  Inst* instance;
};

// Releases an object whatever kind of handle it is, the all-null pair included.
template <class H>
inline void zq_eng_release(H* h) {
  if (h->vtable) h->vtable->free(h);
  h->instance = nullptr;
}

// The class lock: serialises only the filling of tables. It lives from engine creation
// to engine destruction.
int zq_eng_class_create();
int zq_eng_class_destroy();
int zq_eng_class_lock();
int zq_eng_class_unlock();

// Body of every `_vtable_get`: the flag is read without the lock and published only
// after every slot is written.
template <class VT>
const VT* zq_eng_vtable_fill(VT& table, std::atomic<unsigned char>& initialized, void (*init)(VT*)) {
  if (initialized.load(std::memory_order_acquire)) return &table;
  if (!zq_eng_class_lock()) return nullptr;
  if (!initialized.load(std::memory_order_relaxed)) {
    table = VT{};
    init(&table);
    initialized.store(1, std::memory_order_release);
  }
  if (!zq_eng_class_unlock()) return nullptr;
  return &table;
}
