// SPDX-License-Identifier: MIT OR Apache-2.0
// Large working buffers.
#pragma once

#include <cstddef>

namespace platform {

// A block of `bytes` for buffers that are filled once and used for a while (the pieces of a
// decode on several threads), or null. Where the system has large pages, the block is aligned
// to them and advised to use them: a few faults instead of one per 4 KiB page when it is first
// written. Given back with freeLargeBlock.
void* allocateLargeBlock(size_t bytes);
void freeLargeBlock(void* block);

}  // namespace platform
