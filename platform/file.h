// Files by UTF-16 path, as the exports receive them.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// Opens a file by UTF-16 path with a UTF-16 mode string ("rb", "wb", ...). A file opened for
// reading must be a regular file or a device, never a directory. Returns null on failure, also
// for a null or unconvertible path.
std::FILE* openFile(const char16_t* path, const char16_t* mode);

// True when the open stream refers to a regular file (not a device, pipe or terminal).
bool isRegularFile(std::FILE* stream);

// Removes the file named by a UTF-16 path. Returns false when it could not be removed.
bool removeFile(const char16_t* path);

// The size of the file behind an open stream, or -1 when it cannot be told.
int64_t fileSize(std::FILE* stream);

// Throws away what the stream holds unwritten, cuts the file to `length` bytes and leaves the
// position at its end: how a writer falls back to the part of a file it knows was written after
// a write failed. Returns false when the file could not be cut.
bool truncateFile(std::FILE* stream, int64_t length);

}  // namespace platform
