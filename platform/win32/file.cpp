#include "platform/file.h"

#include <io.h>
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

}  // namespace platform
