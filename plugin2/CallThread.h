#pragma once
// A thread of its own for one call: started, then waited for.

#include <functional>

// Runs `body` on a new thread and returns when that thread has ended. Throws
// std::system_error, as std::thread does, when no thread can be started. Whatever `body`
// throws ends the process (std::terminate), as on a std::thread.
//
// Each call gets a new thread; its stack is taken from a small pool and given back once
// the thread has been joined. glibc caches thread stacks too, but returns most of a
// stack's pages to the kernel at every thread exit (madvise) and keeps its cache under a
// lock: a short call, a 1 KiB signature, ran about 7% slower for it.
void runOnOwnThread(const std::function<void()>& body);
