// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/file.h"
#include "platform/text.h"

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <sys/stat.h>
#include <wchar.h>
#include <windows.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// The file system takes any sequence of UTF-16 units, but a path with an unpaired surrogate is
// refused here as on every other system: it is not text.
bool isValidPath(const char16_t* path) {
  if (path == nullptr || *path == 0) return false;
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide(path), -1, nullptr, 0, nullptr,
                             nullptr) > 0;
}

HANDLE handleOf(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// The path as the system takes it at any length: Windows refuses paths of MAX_PATH characters or
// more in the usual form, but takes a full path of up to 32767 in the "\\?\" form (which is
// used as it stands, so it is made from the full path with "." and ".." already resolved).
std::wstring systemPath(const char16_t* path) {
  const wchar_t* p = wide(path);
  const size_t length = wcslen(p);
  if (length < MAX_PATH || wcsncmp(p, L"\\\\?\\", 4) == 0) return std::wstring(p, length);
  const DWORD needed = GetFullPathNameW(p, 0, nullptr, nullptr);
  if (needed == 0) return std::wstring(p, length);
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(p, needed, &full[0], nullptr);
  if (got == 0 || got >= needed) return std::wstring(p, length);
  full.resize(got);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

bool identityOf(HANDLE file, FileIdentity* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

std::FILE* openFile(const char16_t* path, const char16_t* mode) {
  if (!isValidPath(path) || mode == nullptr) return nullptr;
  std::FILE* f = _wfopen(systemPath(path).c_str(), wide(mode));
  if (f == nullptr) return nullptr;
  if (wcschr(wide(mode), L'r') != nullptr) {
    struct _stati64 st;
    if (_fstati64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
      const int reason = (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : ENODEV;
      std::fclose(f);
      errno = reason;
      return nullptr;
    }
  }
  return f;
}

std::FILE* openNamedFile(const char* name, const char* mode) {
  std::u16string wideName;
  std::u16string wideMode;
  if (name == nullptr || mode == nullptr || !narrowToWide(name, wideName) ||
      !narrowToWide(mode, wideMode)) {
    errno = EILSEQ;
    return nullptr;
  }
  return openFile(wideName.c_str(), wideMode.c_str());
}

bool fileIdentity(std::FILE* stream, FileIdentity* id) {
  return stream != nullptr && identityOf(handleOf(stream), id);
}

bool pathIdentity(const char16_t* path, FileIdentity* id) {
  if (!isValidPath(path)) return false;
  // No access asked: the file's attributes only. Backup semantics let a folder be opened too.
  HANDLE file = CreateFileW(systemPath(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = identityOf(file, id);
  CloseHandle(file);
  return known;
}

std::FILE* openOutputFile(const char16_t* path, const FileIdentity* keep, int keepCount,
                          bool* kept) {
  if (kept != nullptr) *kept = false;
  if (!isValidPath(path)) return nullptr;
  // Opened without emptying it (OPEN_ALWAYS), so that nothing is lost before the file is known;
  // shared as _wfopen shares.
  HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  FileIdentity id;
  if (identityOf(file, &id)) {
    for (int i = 0; i < keepCount; ++i) {
      if (keep[i].volume == id.volume && keep[i].index == id.index) {
        CloseHandle(file);
        if (kept != nullptr) *kept = true;
        return nullptr;
      }
    }
  }
  // A device (NUL, CON) has nothing to empty.
  if (GetFileType(file) == FILE_TYPE_DISK && !SetEndOfFile(file)) {
    CloseHandle(file);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) _close(fd);  // closes the handle too
  return f;
}

bool isRegularFile(std::FILE* stream) {
  return stream != nullptr && GetFileType(handleOf(stream)) == FILE_TYPE_DISK;
}

bool removeFile(const char16_t* path) {
  return isValidPath(path) && DeleteFileW(systemPath(path).c_str()) != 0;
}

int64_t fileSize(std::FILE* stream) {
  LARGE_INTEGER size;
  if (stream == nullptr || !GetFileSizeEx(handleOf(stream), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

int64_t tellFile(std::FILE* stream) {
  if (stream == nullptr) return -1;
  return static_cast<int64_t>(_ftelli64(stream));
}

bool seekFile(std::FILE* stream, int64_t offset, int origin) {
  return stream != nullptr && _fseeki64(stream, offset, origin) == 0;
}

bool truncateFile(std::FILE* stream, int64_t length) {
  if (stream == nullptr || length < 0) return false;
  // The C runtime empties a stream's buffer on a flush whether the write succeeds or not: after
  // this nothing unwritten is left to reach the file later.
  std::fflush(stream);
  std::clearerr(stream);
  LARGE_INTEGER at;
  at.QuadPart = length;
  HANDLE file = handleOf(stream);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return false;
  return _fseeki64(stream, length, SEEK_SET) == 0;
}

bool isTerminal(std::FILE* stream) {
  DWORD mode;
  return stream != nullptr && GetFileType(handleOf(stream)) == FILE_TYPE_CHAR &&
         GetConsoleMode(handleOf(stream), &mode) != 0;
}

bool writeQuietly(std::FILE* stream, const char* text) {
  // No SIGPIPE on Windows: a write to a closed pipe just fails.
  bool ok = std::fputs(text, stream) >= 0;
  return std::fflush(stream) == 0 && ok;
}

int32_t mapFile(const char16_t* path, uint64_t maxBytes, FileView* view) {
  view->data = nullptr;
  view->size = 0;
  if (!isValidPath(path)) return kMapFailed;
  // Others may go on reading the file, and may delete it, while it is mapped.
  HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kMapFailed;
  int32_t result = kMapFailed;
  LARGE_INTEGER size;
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    const uint64_t bytes = static_cast<uint64_t>(size.QuadPart);
    if (bytes > maxBytes || bytes > SIZE_MAX) {
      result = kMapTooLarge;
    } else {
      HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
      if (mapping != nullptr) {
        void* p = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        CloseHandle(mapping);  // the view keeps the mapping
        if (p != nullptr) {
          view->data = static_cast<const uint8_t*>(p);
          view->size = bytes;
          result = kMapOk;
        }
      }
    }
  }
  CloseHandle(file);
  return result;
}

void unmapFile(FileView* view) {
  if (view->data != nullptr) UnmapViewOfFile(view->data);
  view->data = nullptr;
  view->size = 0;
}

}  // namespace platform
