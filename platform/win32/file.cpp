#include "platform/file.h"

#include <io.h>
#include <stdint.h>
#include <sys/stat.h>
#include <wchar.h>
#include <windows.h>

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

}  // namespace

std::FILE* openFile(const char16_t* path, const char16_t* mode) {
  if (!isValidPath(path) || mode == nullptr) return nullptr;
  std::FILE* f = _wfopen(wide(path), wide(mode));
  if (f == nullptr) return nullptr;
  if (wcschr(wide(mode), L'r') != nullptr) {
    struct _stati64 st;
    if (_fstati64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) == _S_IFDIR) {
      std::fclose(f);
      return nullptr;
    }
  }
  return f;
}

bool isRegularFile(std::FILE* stream) {
  return stream != nullptr && GetFileType(handleOf(stream)) == FILE_TYPE_DISK;
}

bool removeFile(const char16_t* path) {
  return isValidPath(path) && DeleteFileW(wide(path)) != 0;
}

int64_t fileSize(std::FILE* stream) {
  LARGE_INTEGER size;
  if (stream == nullptr || !GetFileSizeEx(handleOf(stream), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool isTerminal(std::FILE* stream) {
  DWORD mode;
  return stream != nullptr && GetFileType(handleOf(stream)) == FILE_TYPE_CHAR &&
         GetConsoleMode(handleOf(stream), &mode) != 0;
}

int32_t mapFile(const char16_t* path, uint64_t maxBytes, FileView* view) {
  view->data = nullptr;
  view->size = 0;
  if (!isValidPath(path)) return kMapFailed;
  // Others may go on reading the file, and may delete it, while it is mapped.
  HANDLE file = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
