#include "platform/file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/text.h"

namespace platform {

std::FILE* openFile(const char16_t* path, const char16_t* mode) {
  std::string narrowPath;
  std::string narrowMode;
  if (!wideToNarrow(path, narrowPath) || !wideToNarrow(mode, narrowMode)) return nullptr;
  if (narrowPath.empty()) return nullptr;
  std::FILE* f = std::fopen(narrowPath.c_str(), narrowMode.c_str());
  if (f == nullptr) return nullptr;
  if (narrowMode.find('r') != std::string::npos) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
      std::fclose(f);
      return nullptr;
    }
  }
  return f;
}

bool isRegularFile(std::FILE* stream) {
  struct stat st;
  return stream != nullptr && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool removeFile(const char16_t* path) {
  std::string narrowPath;
  if (!wideToNarrow(path, narrowPath)) return false;
  return unlink(narrowPath.c_str()) == 0;
}

int64_t fileSize(std::FILE* stream) {
  struct stat st;
  if (stream == nullptr || fstat(fileno(stream), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool truncateFile(std::FILE* stream, int64_t length) {
  if (stream == nullptr || length < 0) return false;
  __fpurge(stream);
  std::clearerr(stream);
  if (ftruncate(fileno(stream), static_cast<off_t>(length)) != 0) return false;
  return fseeko(stream, static_cast<off_t>(length), SEEK_SET) == 0;
}

bool isTerminal(std::FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

int32_t mapFile(const char16_t* path, uint64_t maxBytes, FileView* view) {
  view->data = nullptr;
  view->size = 0;
  // Converted into a heap buffer of its own size: paths of any length, and nothing that throws.
  const int32_t bytes = wideToMultiByte(path, nullptr, 0);
  if (bytes <= 1) return kMapFailed;
  char* narrowPath = static_cast<char*>(std::malloc(static_cast<size_t>(bytes)));
  if (narrowPath == nullptr) return kMapFailed;
  int fd = -1;
  if (wideToMultiByte(path, narrowPath, bytes) == bytes) fd = open(narrowPath, O_RDONLY | O_CLOEXEC);
  std::free(narrowPath);
  if (fd < 0) return kMapFailed;
  struct stat st;
  int32_t result = kMapFailed;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > maxBytes || size > SIZE_MAX) {
      result = kMapTooLarge;
    } else {
      void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        view->data = static_cast<const uint8_t*>(p);
        view->size = size;
        result = kMapOk;
      }
    }
  }
  close(fd);
  return result;
}

void unmapFile(FileView* view) {
  if (view->data != nullptr) {
    munmap(const_cast<uint8_t*>(view->data), static_cast<size_t>(view->size));
  }
  view->data = nullptr;
  view->size = 0;
}

}  // namespace platform
