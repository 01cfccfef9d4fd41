// SPDX-License-Identifier: MIT OR Apache-2.0
// The PCM-to-GSM conversion on arbitrary input files: whatever the bytes, the output is a GSM
// 6.10 WAVE file of whole 65-byte blocks with consistent sizes. The last input byte chooses a
// byte limit (or none); the rest is the input file's content, given as a stream in memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/convert.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The output goes to memory-backed storage, one file per process, removed after each input.
std::string gOutput;

const std::u16string& outputPath() {
  static const std::u16string path = [] {
    gOutput = "/dev/shm/quenbar-fuzz-gsm-" + std::to_string(getpid()) + ".wav";
    return std::u16string(gOutput.begin(), gOutput.end());
  }();
  return path;
}

std::vector<uint8_t> readBack() {
  std::vector<uint8_t> bytes;
  std::FILE* file = std::fopen(gOutput.c_str(), "rb");
  FUZZ_CHECK(file != nullptr);
  uint8_t chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[size - 1];
  std::vector<uint8_t> content(data, data + size - 1);
  // fmemopen does not take an empty buffer; an empty stream is /dev/null's.
  std::FILE* input = content.empty() ? std::fopen("/dev/null", "rb")
                                     : fmemopen(content.data(), content.size(), "rb");
  FUZZ_CHECK(input != nullptr);
  const uint64_t limit = (choice & 0x80) ? UINT64_MAX : uint64_t{choice} * 37;
  int32_t blocks = -1;
  const int32_t result =
      gsmwav::convertPcmToGsmFile(input, limit, outputPath().c_str(), &blocks);
  std::fclose(input);
  FUZZ_CHECK(result == QUENBAR_GSM_OK);

  const uint64_t usable = content.size() < limit ? content.size() : limit;
  FUZZ_CHECK(blocks == static_cast<int32_t>(usable / 640));
  const std::vector<uint8_t> file = readBack();
  FUZZ_CHECK(file.size() == 60 + 65 * static_cast<size_t>(blocks));
  FUZZ_CHECK(le32(&file[4]) == file.size() - 8);          // RIFF size
  FUZZ_CHECK(le32(&file[48]) == 320u * blocks);           // fact: samples
  FUZZ_CHECK(le32(&file[56]) == file.size() - 60);        // data size
  std::remove(gOutput.c_str());
  return 0;
}
