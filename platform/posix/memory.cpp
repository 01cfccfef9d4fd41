// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace platform {

namespace {
// Transparent huge pages of x86-64 and of aarch64 with 4 KiB pages.
constexpr size_t kLargePage = size_t(2) << 20;
}  // namespace

void* allocateLargeBlock(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes < kLargePage) return std::malloc(bytes);
  const size_t rounded = (bytes + kLargePage - 1) & ~(kLargePage - 1);
  if (rounded < bytes) return nullptr;
  void* block = nullptr;
  if (posix_memalign(&block, kLargePage, rounded) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only advice: where the system has no such pages or refuses, the block is as malloc's.
  (void)madvise(block, rounded, MADV_HUGEPAGE);
#endif
  return block;
}

void freeLargeBlock(void* block) { std::free(block); }

}  // namespace platform
