// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

PathAt::~PathAt() {
  if (folder != AT_FDCWD) ::close(folder);
}

bool resolvePath(const std::string& path, PathAt& at) {
  static_assert(AT_FDCWD == -100, "PathAt's default folder is AT_FDCWD");
  const char* p = path.c_str();
  // For a 5000-byte path with PATH_MAX 4096, and the last "/" among the first 4095 bytes at offset
  // 4000, the first 4001 bytes open as a folder and the remaining 999 bytes are short enough to
  // end the loop.
  while (std::strlen(p) >= PATH_MAX) {
    // The last "/" among the first PATH_MAX - 1 bytes ends the piece.
    const char* cut = static_cast<const char*>(memrchr(p, '/', PATH_MAX - 1));
    if (cut == nullptr) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string piece(p, static_cast<size_t>(cut - p) + 1);  // "/" alone is the root
    const int next = ::openat(at.folder, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return false;
    // The old folder closes only after the next one is open, since the piece was relative to it;
    // when openat fails above, PathAt's destructor closes the old folder.
    if (at.folder != AT_FDCWD) ::close(at.folder);
    at.folder = next;
    p = cut + 1;
    while (*p == '/') ++p;
  }
  // A path that ends at a cut leaves no name, so "." names the last folder itself.
  at.name = *p != '\0' ? p : ".";
  return true;
}

int statPath(const std::string& path, struct stat* st) {
  PathAt at;
  if (!resolvePath(path, at)) return -1;
  return ::fstatat(at.folder, at.name.c_str(), st, 0);
}

int openPath(const std::string& path, int flags, int mode) {
  PathAt at;
  if (!resolvePath(path, at)) return -1;
  return ::openat(at.folder, at.name.c_str(), flags | O_CLOEXEC, mode);
}

}  // namespace cli
