// SPDX-License-Identifier: MIT OR Apache-2.0
// Paths of any length for the command line's own file handling (Linux): the system refuses a
// path of PATH_MAX bytes or more in one call, so a longer one is reached folder by folder.
#pragma once

#include <sys/stat.h>

#include <string>

namespace cli {

// A path as an open folder and a name in it.
struct PathAt {
  int folder = -100;  // AT_FDCWD, or an open folder
  std::string name;   // relative to `folder` (or the whole path when it is short)

  PathAt() = default;
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;
  ~PathAt();
};

// Sets `at` for `path`: pieces shorter than PATH_MAX that end at a "/" are opened one after the
// other as folders, each relative to the last. Symbolic links and ".." resolve as in one call.
// False (errno set) when a folder on the way cannot be opened or one name alone is too long.
bool resolvePath(const std::string& path, PathAt& at);

// stat() and open() for a path of any length; -1 with errno on failure.
int statPath(const std::string& path, struct stat* st);
int openPath(const std::string& path, int flags, int mode = 0);

}  // namespace cli
