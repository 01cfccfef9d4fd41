// SPDX-License-Identifier: MIT OR Apache-2.0
// A host application for the export tests: loads libQuenbarMp3Decoder.so with dlopen, as any
// application would, and calls Mp3DecodeMini on pairs of paths given as UTF-8 arguments.
//
// Usage: export_host LIBRARY [--threads] IN OUT [IN OUT ...]
// Each call's result goes to standard error as "result=N"; the export's own report stays alone
// on standard output. With --threads all calls run at once, one thread each. Exit status 0 when
// every call returned, 3 when the library or the export cannot be loaded, 2 on wrong usage.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef int32_t (*DecodeFunction)(const char16_t*, const char16_t*);

// UTF-8 to UTF-16 (the arguments are trusted test input).
std::u16string utf16(const char* s) {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    uint32_t cp;
    int extra;
    if (*p < 0x80) {
      cp = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      extra = 2;
    } else {
      cp = *p & 0x07;
      extra = 3;
    }
    ++p;
    for (int i = 0; i < extra && *p != 0; ++i) cp = (cp << 6) | (*p++ & 0x3F);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int first = 2;
  bool threads = false;
  if (argc > 2 && std::strcmp(argv[2], "--threads") == 0) {
    threads = true;
    first = 3;
  }
  if ((argc - first) % 2 != 0 || argc - first < 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 3;
  }
  DecodeFunction decode = reinterpret_cast<DecodeFunction>(dlsym(library, "Mp3DecodeMini"));
  if (decode == nullptr) {
    std::fprintf(stderr, "no Mp3DecodeMini in %s\n", argv[1]);
    return 3;
  }
  const size_t calls = static_cast<size_t>(argc - first) / 2;
  std::vector<std::u16string> inputs, outputs;
  for (size_t i = 0; i < calls; ++i) {
    inputs.push_back(utf16(argv[first + 2 * i]));
    outputs.push_back(utf16(argv[first + 2 * i + 1]));
  }
  std::vector<int32_t> results(calls, 0);
  if (threads) {
    std::vector<std::thread> running;
    for (size_t i = 0; i < calls; ++i) {
      running.emplace_back([&, i] { results[i] = decode(inputs[i].c_str(), outputs[i].c_str()); });
    }
    for (auto& t : running) t.join();
  } else {
    for (size_t i = 0; i < calls; ++i) results[i] = decode(inputs[i].c_str(), outputs[i].c_str());
  }
  std::fflush(stdout);
  for (int32_t r : results) std::fprintf(stderr, "result=%d\n", r);
  dlclose(library);
  return 0;
}
