#include "platform/file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The build sets _FILE_OFFSET_BITS to 64, so off_t has 64 bits on 32-bit systems as well.
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

int64_t tellFile(std::FILE* stream) {
  if (stream == nullptr) return -1;
  return static_cast<int64_t>(ftello(stream));
}

bool seekFile(std::FILE* stream, int64_t offset, int origin) {
  return stream != nullptr && fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}

bool truncateFile(std::FILE* stream, int64_t length) {
  if (stream == nullptr || length < 0) return false;
  __fpurge(stream);
  std::clearerr(stream);
  if (ftruncate(fileno(stream), static_cast<off_t>(length)) != 0) return false;
  return fseeko(stream, static_cast<off_t>(length), SEEK_SET) == 0;
}

bool isTerminal(std::FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

namespace {

// Reads [0, size) of the regular file behind fd into `into`, which holds zeros. Holes of a sparse
// file are zeros already and are not read. A file that shrinks meanwhile leaves zeros past its
// new end. Returns false when a read fails.
bool readWholeFile(int fd, uint64_t size, uint8_t* into) {
  const off_t end = static_cast<off_t>(size);
  off_t at = 0;
  while (at < end) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // nothing but a hole up to the end
      data = at;                        // no answer: read everything
    }
    if (data >= end) return true;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    while (data < hole) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - data, off_t{1} << 30));
      const ssize_t got = pread(fd, into + data, want, data);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;  // cut short by someone else
      data += got;
    }
    at = hole;
  }
  return true;
}

}  // namespace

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
      // Read, not mapped: pages mapped from a file that another program then cuts short fault
      // (SIGBUS) when touched, and Linux has no way to forbid the cut while the view lives.
      // Zeroed memory lets the read skip the holes of a sparse file.
      uint8_t* copy = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
      if (copy == nullptr) {
        result = kMapOutOfMemory;
      } else if (!readWholeFile(fd, size, copy)) {
        std::free(copy);
      } else {
        view->data = copy;
        view->size = size;
        result = kMapOk;
      }
    }
  }
  close(fd);
  return result;
}

void unmapFile(FileView* view) {
  std::free(const_cast<uint8_t*>(view->data));
  view->data = nullptr;
  view->size = 0;
}

}  // namespace platform
