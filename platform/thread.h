// SPDX-License-Identifier: MIT OR Apache-2.0
// Threads that cost the heap nothing: neither the thread that starts one nor the thread itself
// allocates (a thread's first free would otherwise make it a heap of its own, three system calls
// and a 64 MiB mapping on Linux, at its end where its joiner waits for it).
#pragma once

#include <cstdint>

namespace platform {

struct Thread {
  void (*function)(void*);
  void* argument;
  alignas(8) unsigned char handle[16];  // the system's own
};

// Runs function(argument) on a new thread; `thread` must stay where it is until joined. False
// when the system gives no thread.
bool startThread(Thread* thread, void (*function)(void*), void* argument);
void joinThread(Thread* thread);

}  // namespace platform
