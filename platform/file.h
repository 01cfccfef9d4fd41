// SPDX-License-Identifier: MIT OR Apache-2.0
// Files by UTF-16 path, as the exports receive them.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// Paths of any length: Linux takes at most 4095 bytes in one call, so longer paths are opened
// folder by folder (Windows: longer than MAX_PATH through the "\\?\" form).

// Opens a file by UTF-16 path with a UTF-16 mode string ("rb", "wb", ...). A file opened for
// reading must be a regular file: a directory (errno EISDIR), a pipe or socket (ESPIPE) or a
// device (ENODEV) is refused, without waiting for a FIFO's writer. Returns null on failure, also
// for a null or unconvertible path.
std::FILE* openFile(const char16_t* path, const char16_t* mode);

// The same by a name as the system's own calls take it: on Linux the bytes as they are (a name
// need not be UTF-8: names in Latin-1 are legal), on Windows UTF-8 text.
std::FILE* openNamedFile(const char* name, const char* mode);

// What tells one file from another whatever name leads to it (hard links, symbolic links, "."
// and ".."): the device and inode number on Linux, the volume serial number and file index on
// Windows.
struct FileIdentity {
  uint64_t volume;
  uint64_t index;
};

// The identity of the file behind an open stream, or of an existing file named by a UTF-16 path
// (symbolic links followed). False when there is none to tell.
bool fileIdentity(std::FILE* stream, FileIdentity* id);
bool pathIdentity(const char16_t* path, FileIdentity* id);

// Opens a file for binary writing as "wb" does (created when missing, emptied when it exists),
// unless it is one of the `keepCount` files `keep` (the inputs of the job, say): such a file is
// neither emptied nor written, the result is null and *kept (when given) true. Returns null on
// any failure, with *kept false.
std::FILE* openOutputFile(const char16_t* path, const FileIdentity* keep, int keepCount,
                          bool* kept);

// True when the open stream refers to a regular file (not a device, pipe or terminal).
bool isRegularFile(std::FILE* stream);

// Removes the file named by a UTF-16 path. Returns false when it could not be removed.
bool removeFile(const char16_t* path);

// The size of the file behind an open stream, or -1 when it cannot be told.
int64_t fileSize(std::FILE* stream);

// The position of a stream in bytes, or -1 when it cannot be told; and setting it, relative to
// SEEK_SET, SEEK_CUR or SEEK_END, false on failure. 64-bit on every system: the C library's
// ftell and fseek count in a long, which is 32 bits on 32-bit systems and on Windows.
int64_t tellFile(std::FILE* stream);
bool seekFile(std::FILE* stream, int64_t offset, int origin);

// Throws away what the stream holds unwritten, cuts the file to `length` bytes and leaves the
// position at its end: how a writer falls back to the part of a file it knows was written after
// a write failed. Returns false when the file could not be cut.
bool truncateFile(std::FILE* stream, int64_t length);

// True when the stream is an interactive terminal (a console), where progress may be drawn.
bool isTerminal(std::FILE* stream);

// Writes `text` to the stream and flushes it, for a library that writes to its host's standard
// output. A reader that has gone (a pipe closed at the other end) makes the write fail instead of
// ending the process with SIGPIPE: the signal is held off in the calling thread while it writes,
// one that the write raised is taken back, and the thread's signal mask is left as it was. False
// when the write failed.
bool writeQuietly(std::FILE* stream, const char* text);

// A read-only view of a whole file.
struct FileView {
  const uint8_t* data;  // first byte; null when nothing is mapped
  uint64_t size;        // bytes
};

constexpr int32_t kMapOk = 0;
constexpr int32_t kMapFailed = -1;       // missing, unreadable, not a regular file, empty, or no view
constexpr int32_t kMapTooLarge = -2;     // the file holds more than the caller's limit
constexpr int32_t kMapOutOfMemory = -3;  // no memory for a copy of the file

// Gives a read-only view of the whole regular file named by a UTF-16 path, others being allowed
// to read it meanwhile. A file of more than `maxBytes` bytes is refused. An empty file has
// nothing to view and fails. On failure the view is null and 0. The view stays readable whatever
// happens to the file afterwards: it may be closed, removed or cut short by another program while
// the view lives. On Windows the view is a mapping (the system refuses to shorten a mapped file);
// on Linux, where a mapped file that shrinks faults (SIGBUS) when its lost pages are touched, it
// is a copy read into memory, which later writes to the file leave as it was.
int32_t mapFile(const char16_t* path, uint64_t maxBytes, FileView* view);

// Releases a view made by mapFile (nothing for a null view) and sets it to null and 0.
void unmapFile(FileView* view);

}  // namespace platform
