// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/text.h"

namespace platform {
namespace {

// A path as the system takes it: any length. The system refuses a path of PATH_MAX bytes or more
// in one call (ENAMETOOLONG), so a longer one is walked: pieces shorter than PATH_MAX that end at
// a "/" are opened one after the other as folders, each relative to the last (openat), and the
// rest is named relative to the folder reached. Symbolic links and ".." resolve as in one call,
// from the folder where they stand.
struct PathAt {
  int folder = AT_FDCWD;  // an open folder, or AT_FDCWD
  const char* rest = nullptr;

  PathAt() = default;
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;
  ~PathAt() {
    if (folder != AT_FDCWD) close(folder);
  }
};

// Sets `at` for `path`. False (errno set) when a folder on the way cannot be opened, or one name
// alone is too long for the system.
bool resolvePath(const char* path, PathAt& at) {
  const char* p = path;
  while (std::strlen(p) >= PATH_MAX) {
    // The last "/" among the first PATH_MAX - 1 bytes ends the piece.
    const char* cut = static_cast<const char*>(memrchr(p, '/', PATH_MAX - 1));
    if (cut == nullptr) {
      errno = ENAMETOOLONG;
      return false;
    }
    char piece[PATH_MAX];
    const size_t length = static_cast<size_t>(cut - p) + 1;  // "/" alone is the root
    std::memcpy(piece, p, length);
    piece[length] = '\0';
    const int next = openat(at.folder, piece, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return false;
    if (at.folder != AT_FDCWD) close(at.folder);
    at.folder = next;
    p = cut + 1;
    while (*p == '/') ++p;
  }
  at.rest = *p != '\0' ? p : ".";
  return true;
}

int openPath(const char* path, int flags, mode_t mode = 0) {
  PathAt at;
  if (!resolvePath(path, at)) return -1;
  return openat(at.folder, at.rest, flags | O_CLOEXEC, mode);
}

// The open flags of a C mode string ("rb", "wb", "ab+", ...).
bool flagsOfMode(const std::string& mode, int* flags) {
  const bool update = mode.find('+') != std::string::npos;
  switch (mode.empty() ? '\0' : mode[0]) {
    case 'r': *flags = update ? O_RDWR : O_RDONLY; return true;
    case 'w': *flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; return true;
    case 'a': *flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; return true;
    default: return false;
  }
}

// The reason given for a file that is not a regular file: a folder, a pipe or socket, a device.
int refusalOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return ESPIPE;
  return ENODEV;
}

bool identityOf(const struct stat& st, FileIdentity* id) {
  id->volume = static_cast<uint64_t>(st.st_dev);
  id->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace

std::FILE* openFile(const char16_t* path, const char16_t* mode) {
  std::string narrowPath;
  std::string narrowMode;
  if (!wideToNarrow(path, narrowPath) || !wideToNarrow(mode, narrowMode)) return nullptr;
  return openNamedFile(narrowPath.c_str(), narrowMode.c_str());
}

std::FILE* openNamedFile(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  const std::string narrowPath = name;
  const std::string narrowMode = mode;
  int flags = 0;
  if (narrowPath.empty() || !flagsOfMode(narrowMode, &flags)) return nullptr;
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  // A file to read is opened without waiting (a FIFO would block the open until a writer
  // comes), and must be a regular file: a pipe or device (/dev/zero) may never end.
  const int fd = openPath(narrowPath.c_str(), reading ? flags | O_NONBLOCK : flags, 0666);
  if (fd < 0) return nullptr;
  if (reading) {
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
      const int reason = known ? refusalOf(st) : errno;
      close(fd);
      errno = reason;
      return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::FILE* f = fdopen(fd, narrowMode.c_str());
  if (f == nullptr) close(fd);
  return f;
}

std::FILE* openOutputFile(const char16_t* path, const FileIdentity* keep, int keepCount,
                          bool* kept) {
  if (kept != nullptr) *kept = false;
  std::string narrowPath;
  if (!wideToNarrow(path, narrowPath) || narrowPath.empty()) return nullptr;
  // Opened without O_TRUNC, so that nothing is lost before the file is known.
  const int fd = openPath(narrowPath.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  FileIdentity id;
  if (fstat(fd, &st) != 0 || !identityOf(st, &id)) {
    close(fd);
    return nullptr;
  }
  for (int i = 0; i < keepCount; ++i) {
    if (keep[i].volume == id.volume && keep[i].index == id.index) {
      close(fd);
      if (kept != nullptr) *kept = true;
      return nullptr;
    }
  }
  // A device or a pipe has nothing to empty.
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) close(fd);
  return f;
}

bool fileIdentity(std::FILE* stream, FileIdentity* id) {
  struct stat st;
  return stream != nullptr && fstat(fileno(stream), &st) == 0 && identityOf(st, id);
}

bool pathIdentity(const char16_t* path, FileIdentity* id) {
  std::string narrowPath;
  if (!wideToNarrow(path, narrowPath) || narrowPath.empty()) return false;
  PathAt at;
  struct stat st;
  return resolvePath(narrowPath.c_str(), at) && fstatat(at.folder, at.rest, &st, 0) == 0 &&
         identityOf(st, id);
}

bool isRegularFile(std::FILE* stream) {
  struct stat st;
  return stream != nullptr && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool removeFile(const char16_t* path) {
  std::string narrowPath;
  if (!wideToNarrow(path, narrowPath) || narrowPath.empty()) return false;
  PathAt at;
  return resolvePath(narrowPath.c_str(), at) && unlinkat(at.folder, at.rest, 0) == 0;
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

bool writeQuietly(std::FILE* stream, const char* text) {
  sigset_t pipeOnly, saved, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // A SIGPIPE pending already is the host's: only one raised by this write is taken back.
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  bool ok = std::fputs(text, stream) >= 0;
  ok = std::fflush(stream) == 0 && ok;
  if (!pendingBefore) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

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
  // Without waiting for a FIFO's writer: only a regular file is read.
  if (wideToMultiByte(path, narrowPath, bytes) == bytes) {
    fd = openPath(narrowPath, O_RDONLY | O_NONBLOCK);
  }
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
