// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/memory.h"

#include <cstdlib>

namespace platform {

// Large pages need a privilege on Windows: ordinary memory.
void* allocateLargeBlock(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void freeLargeBlock(void* block) { std::free(block); }

}  // namespace platform
