// SPDX-License-Identifier: MIT OR Apache-2.0
// A host application that unloads QuenbarGsmWav while a recording runs, for the recorder tests:
// loads the library with dlopen, starts a recording, closes its handle at once, lets the capture
// thread go on until the output holds `buffers` capture buffers, loads the library again and
// stops the recording through the new handle.
//
// Usage: recorder_host LIBRARY gsm|pcm OUT BUFFERS
// Prints "start=N stop=N" on standard output. Exit status 0 when both calls returned, 3 when the
// library or an export cannot be loaded, 4 when the output did not grow in time, 2 on wrong usage.
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

typedef int32_t (*StartFunction)(const char16_t*);
typedef int32_t (*StopFunction)();

// ASCII to UTF-16 (the tests' temporary paths).
std::u16string utf16(const char* s) {
  std::u16string out;
  while (*s != 0) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const bool gsm = std::strcmp(argv[2], "gsm") == 0;
  const char* output = argv[3];
  const long buffers = std::strtol(argv[4], nullptr, 10);
  const long headerBytes = gsm ? 60 : 44;
  const long bytesPerBuffer = gsm ? 4000 / 320 * 65 : 8000;  // 12 or 13 GSM blocks a buffer

  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 3;
  auto start = reinterpret_cast<StartFunction>(
      dlsym(library, gsm ? "GSMSoundRecorderStart" : "GSMWAVSoundRecorderStart"));
  if (start == nullptr) return 3;
  const int32_t started = start(utf16(output).c_str());
  // The host is done with the library for now; the recording goes on.
  dlclose(library);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st;
  while (stat(output, &st) != 0 || st.st_size < headerBytes + buffers * bytesPerBuffer) {
    if (std::chrono::steady_clock::now() > until) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 3;
  auto stop = reinterpret_cast<StopFunction>(
      dlsym(library, gsm ? "GSMSoundRecorderStop" : "GSMWAVSoundRecorderStop"));
  if (stop == nullptr) return 3;
  const int32_t stopped = stop();
  std::printf("start=%d stop=%d\n", started, stopped);
  dlclose(library);
  return 0;
}
