// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace platform {

namespace {

// Reads the function and argument from the Thread, so the Thread must stay alive until the thread
// ends.
void* run(void* started) {
  auto* thread = static_cast<Thread*>(started);
  thread->function(thread->argument);
  return nullptr;
}

}  // namespace

static_assert(sizeof(pthread_t) <= sizeof(Thread::handle), "room for the handle");

// Both are stored before pthread_create, since the new thread may run at once; on failure the
// handle is left untouched.
bool startThread(Thread* thread, void (*function)(void*), void* argument) {
  thread->function = function;
  thread->argument = argument;
  pthread_t id;
  if (pthread_create(&id, nullptr, run, thread) != 0) return false;
  std::memcpy(thread->handle, &id, sizeof id);
  return true;
}

void joinThread(Thread* thread) {
  pthread_t id;
  std::memcpy(&id, thread->handle, sizeof id);
  pthread_join(id, nullptr);
}

}  // namespace platform
