#include "platform/file.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace platform
