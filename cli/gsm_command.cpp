// quenbar gsm IN OUT: 8 kHz 16-bit mono PCM, raw or in a WAVE file, to GSM 6.10 WAVE.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/convert.h"
#include "platform/file.h"
#include "platform/text.h"

namespace cli {
namespace {

const char kGsmUsage[] =
    "usage: quenbar gsm IN OUT\n"
    "\n"
    "Converts IN, 16-bit signed 8000 Hz mono PCM, to the GSM 6.10 WAVE file OUT.\n"
    "IN is either raw little-endian samples or a WAVE file holding exactly that format;\n"
    "a WAVE file of any other format is refused. Trailing samples that do not fill a\n"
    "whole 320-sample block are dropped.\n";

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string formatName(uint16_t tag) {
  switch (tag) {
    case 0x0001: return "PCM";
    case 0x0002: return "Microsoft ADPCM";
    case 0x0003: return "IEEE float";
    case 0x0006: return "A-law";
    case 0x0007: return "mu-law";
    case 0x0011: return "IMA ADPCM";
    case 0x0031: return "GSM 6.10";
    case 0x0050: return "MPEG audio";
    case 0x0055: return "MPEG Layer III";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "format tag 0x%04X", tag);
      return buf;
    }
  }
}

struct WaveData {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Finds the sample data of a WAVE file and checks its format. Returns false with a message when
// the file cannot be converted.
bool locateWaveData(std::FILE* in, WaveData& data, std::string& error) {
  bool haveFormat = false;
  uint64_t pos = 12;
  if (std::fseek(in, 12, SEEK_SET) != 0) {
    error = "cannot read the WAVE file";
    return false;
  }
  for (;;) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, 8, in) != 8) {
      error = haveFormat ? "WAVE file has no data chunk" : "WAVE file has no format chunk";
      return false;
    }
    uint32_t size = le32(chunk + 4);
    pos += 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t fmt[40] = {};
      size_t want = size < sizeof fmt ? size : sizeof fmt;
      if (size < 16 || std::fread(fmt, 1, want, in) != want) {
        error = "WAVE file has a damaged format chunk";
        return false;
      }
      uint16_t tag = le16(fmt);
      uint16_t channels = le16(fmt + 2);
      uint32_t rate = le32(fmt + 4);
      uint16_t bits = le16(fmt + 14);
      if (tag == 0xFFFE && size >= 40) tag = le16(fmt + 24);  // the extensible form's sub-format
      if (tag != 1 || channels != 1 || rate != 8000 || bits != 16) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "input is a WAVE file of %s, %u channel%s, %" PRIu32
                      " Hz, %u bits per sample; only 16-bit PCM, mono, 8000 Hz can be converted",
                      formatName(tag).c_str(), channels, channels == 1 ? "" : "s", rate, bits);
        error = buf;
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = "WAVE file has no format chunk before its data";
        return false;
      }
      data.offset = pos;
      data.size = size;
      return platform::seekFile(in, static_cast<int64_t>(pos), SEEK_SET);
    }
    pos += static_cast<uint64_t>(size) + (size & 1);  // a chunk of odd size has a pad byte
    if (!platform::seekFile(in, static_cast<int64_t>(pos), SEEK_SET)) {
      error = "cannot read the WAVE file";
      return false;
    }
  }
}

const char* resultText(int32_t result) {
  switch (result) {
    case QUENBAR_GSM_INPUT_UNAVAILABLE: return "cannot open the input";
    case QUENBAR_GSM_OUTPUT_UNAVAILABLE: return "cannot create the output";
    case QUENBAR_GSM_CODEC_UNAVAILABLE: return "cannot create a GSM codec state";
    case QUENBAR_GSM_READ_FAILED: return "reading the input failed (no output left behind)";
    case QUENBAR_GSM_WRITE_FAILED: return "writing the output failed (no output left behind)";
    case QUENBAR_GSM_SIZE_LIMIT:
      return "the input holds more than a GSM WAVE file can describe (4294967040 samples); the "
             "output holds that much";
    default: return "conversion failed";
  }
}

}  // namespace

bool wantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

int gsmCommand(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::fputs(kGsmUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kGsmUsage, stderr);
    return 2;
  }
  const char* inName = argv[0];
  const char* outName = argv[1];
  std::u16string in16, out16;
  if (!platform::narrowToWide(inName, in16) || !platform::narrowToWide(outName, out16)) {
    std::fprintf(stderr, "quenbar gsm: file names must be UTF-8\n");
    return 1;
  }
  std::FILE* in = platform::openFile(in16.c_str(), u"rb");
  if (in == nullptr) {
    std::fprintf(stderr, "quenbar gsm: cannot open %s: %s\n", inName, std::strerror(errno));
    return 1;
  }
  uint8_t head[12] = {};
  size_t got = std::fread(head, 1, sizeof head, in);
  uint64_t limit = UINT64_MAX;
  bool isWave = got == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
  if (isWave) {
    WaveData data;
    std::string error;
    if (!locateWaveData(in, data, error)) {
      std::fclose(in);
      std::fprintf(stderr, "quenbar gsm: %s: %s\n", inName, error.c_str());
      return 1;
    }
    limit = data.size;
  } else if (std::fseek(in, 0, SEEK_SET) != 0) {
    std::fclose(in);
    std::fprintf(stderr, "quenbar gsm: cannot read %s\n", inName);
    return 1;
  }
  int32_t blocks = 0;
  int32_t result = gsmwav::convertPcmToGsmFile(in, limit, out16.c_str(), &blocks);
  platform::FileIdentity inId, outId;
  const bool outIsIn = result == QUENBAR_GSM_OUTPUT_UNAVAILABLE && platform::fileIdentity(in, &inId) &&
                       platform::pathIdentity(out16.c_str(), &outId) &&
                       inId.volume == outId.volume && inId.index == outId.index;
  std::fclose(in);
  if (result != QUENBAR_GSM_OK) {
    std::fprintf(stderr, "quenbar gsm: %s -> %s: %s\n", inName, outName,
                 outIsIn ? "the output is the input file; it is left as it is" : resultText(result));
    return 1;
  }
  std::printf("%s: %" PRId32 " blocks, %.2f seconds of audio (%s input)\n", outName, blocks,
              blocks * 320 / 8000.0, isWave ? "WAVE" : "raw");
  return 0;
}

}  // namespace cli
