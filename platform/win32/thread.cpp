// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/thread.h"

#include <cstring>
#include <new>
#include <thread>

namespace platform {

// The standard library's threads (their runtimes set up what the C and C++ libraries need on a
// thread); the heap is no concern here.
bool startThread(Thread* thread, void (*function)(void*), void* argument) {
  thread->function = function;
  thread->argument = argument;
  std::thread* t = nullptr;
  try {
    t = new std::thread(function, argument);
  } catch (...) {
    delete t;
    return false;
  }
  std::memcpy(thread->handle, &t, sizeof t);
  return true;
}

void joinThread(Thread* thread) {
  std::thread* t;
  std::memcpy(&t, thread->handle, sizeof t);
  t->join();
  delete t;
}

}  // namespace platform
