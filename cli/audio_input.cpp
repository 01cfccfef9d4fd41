// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/audio_input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

extern "C" {
#include <gsm.h>
}

#include "cli/libraries.h"
#include "cli/mpeg_input.h"
#include "cli/telephony_input.h"
#include "platform/file.h"
#include "platform/text.h"

namespace cli {
namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ---- headerless audio: the names that ask for it -----------------------------------------------

// Every name that says its file is headerless audio. Signed linear at 8 kHz is what telephony
// tools write as .raw, .pcm and .sln; Asterisk names the other rates .slnNN (sln44 is 44.1 kHz)
// and its codecs' files .ulaw (.ul, .mu), .alaw (.al), .g722 and .gsm.
constexpr RawFormat kS16Mono8k = {RawEncoding::kSigned16, 8000, 1};
const RawName kRawNames[] = {
    {".raw", kS16Mono8k},
    {".pcm", kS16Mono8k},
    {".sln", kS16Mono8k},
    {".sln12", {RawEncoding::kSigned16, 12000, 1}},
    {".sln16", {RawEncoding::kSigned16, 16000, 1}},
    {".sln24", {RawEncoding::kSigned16, 24000, 1}},
    {".sln32", {RawEncoding::kSigned16, 32000, 1}},
    {".sln44", {RawEncoding::kSigned16, 44100, 1}},
    {".sln48", {RawEncoding::kSigned16, 48000, 1}},
    {".sln96", {RawEncoding::kSigned16, 96000, 1}},
    {".sln192", {RawEncoding::kSigned16, 192000, 1}},
    {".ulaw", {RawEncoding::kUlaw, 8000, 1}},
    {".ul", {RawEncoding::kUlaw, 8000, 1}},
    {".mu", {RawEncoding::kUlaw, 8000, 1}},
    {".alaw", {RawEncoding::kAlaw, 8000, 1}},
    {".al", {RawEncoding::kAlaw, 8000, 1}},
    {".g722", {RawEncoding::kG722, 16000, 1}},
    {".gsm", {RawEncoding::kGsm, 8000, 1}},
};

// ---- WAVE files: the format chunk, before any reader is chosen ------------------------------

struct WaveFacts {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  uint64_t dataOffset = 0;
  uint64_t dataSize = 0;
};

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

// Walks the chunks of a RIFF WAVE file for its format and the place of its sample data.
bool readWaveFacts(std::FILE* in, WaveFacts& facts, std::string& error) {
  bool haveFormat = false;
  uint64_t pos = 12;
  if (!platform::seekFile(in, 12, SEEK_SET)) {
    error = "cannot read the WAVE file";
    return false;
  }
  for (;;) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, 8, in) != 8) {
      error = haveFormat ? "WAVE file has no data chunk" : "WAVE file has no format chunk";
      return false;
    }
    const uint32_t size = le32(chunk + 4);
    pos += 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t fmt[40] = {};
      const size_t want = size < sizeof fmt ? size : sizeof fmt;
      if (size < 16 || std::fread(fmt, 1, want, in) != want) {
        error = "WAVE file has a damaged format chunk";
        return false;
      }
      facts.formatTag = le16(fmt);
      facts.channels = le16(fmt + 2);
      facts.sampleRate = le32(fmt + 4);
      facts.bitsPerSample = le16(fmt + 14);
      if (facts.formatTag == 0xFFFE && size >= 40) facts.formatTag = le16(fmt + 24);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = "WAVE file has no format chunk before its data";
        return false;
      }
      facts.dataOffset = pos;
      facts.dataSize = size;
      return true;
    }
    pos += static_cast<uint64_t>(size) + (size & 1);  // a chunk of odd size has a pad byte
    if (!platform::seekFile(in, static_cast<int64_t>(pos), SEEK_SET)) {
      error = "cannot read the WAVE file";
      return false;
    }
  }
}

// ---- other containers: the rate in their header ------------------------------------------

// The sample rate a container's header gives, read before libsndfile opens it, so that a rate of
// 0 is named as such rather than as a reader's internal error. -1 when the header does not say
// (or is not within the bytes looked at).
int64_t headerSampleRate(const uint8_t* head, size_t size) {
  auto be32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
  };
  if (size >= 12 && std::memcmp(head, "FORM", 4) == 0) {
    // AIFF: the COMM chunk's rate is an 80-bit IEEE extended number (AIFF-C 1991, "Common
    // Chunk"); its integer part is all that matters here.
    for (uint64_t pos = 12; pos + 8 <= size;) {
      const uint32_t chunk = be32(head + pos + 4);
      if (std::memcmp(head + pos, "COMM", 4) == 0) {
        if (pos + 8 + 18 > size) return -1;
        const uint8_t* rate = head + pos + 8 + 8;
        const int exponent = ((rate[0] & 0x7F) << 8 | rate[1]) - 16383;
        if (exponent < 0) return 0;
        if (exponent > 31) return INT32_MAX;
        return static_cast<int64_t>(be32(rate + 2) >> (31 - exponent));
      }
      pos += 8 + static_cast<uint64_t>(chunk) + (chunk & 1);
    }
    return -1;
  }
  if (size >= 42 && std::memcmp(head, "fLaC", 4) == 0 && (head[4] & 0x7F) == 0) {
    // FLAC: STREAMINFO, always the first metadata block, holds the rate in 20 bits.
    return static_cast<int64_t>(head[18]) << 12 | head[19] << 4 | head[20] >> 4;
  }
  if (size >= 28 + 16 && std::memcmp(head, "OggS", 4) == 0) {
    // Ogg Vorbis: the identification header in the first page (Vorbis I 4.2.2).
    const size_t segments = head[26];
    const size_t packet = 27 + segments;
    if (packet + 16 <= size && std::memcmp(head + packet, "\x01vorbis", 7) == 0) {
      const uint8_t* p = head + packet + 12;
      return static_cast<int64_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
    return -1;
  }
  return -1;
}

// ---- readers ------------------------------------------------------------------------------

struct FileState {
  std::FILE* file = nullptr;
  uint64_t remaining = UINT64_MAX;  // bytes of audio data left to read
  gsm codec = nullptr;
  int16_t pcm[320];     // decoded GSM samples not yet handed out
  int pcmCount = 0;
  int pcmPos = 0;
  uint64_t frameNumber = 0;  // for messages
};

void closeFileState(AudioInput& input) {
  auto* s = static_cast<FileState*>(input.state);
  if (s->codec != nullptr) gsm_destroy(s->codec);
  std::fclose(s->file);
  delete s;
}

// Reads up to `want` bytes of the data, keeping the count of what is left.
size_t readData(FileState& s, uint8_t* bytes, size_t want) {
  if (s.remaining < want) want = static_cast<size_t>(s.remaining);
  const size_t got = std::fread(bytes, 1, want, s.file);
  s.remaining -= got;
  return got;
}

long readRaw(AudioInput& input, float* samples, long frames) {
  auto& s = *static_cast<FileState*>(input.state);
  const size_t frameBytes = static_cast<size_t>(input.channels) * 2;
  uint8_t bytes[4096];
  const size_t most = sizeof bytes / frameBytes * frameBytes;
  long done = 0;
  while (done < frames) {
    size_t want = static_cast<size_t>(frames - done) * frameBytes;
    if (want > most) want = most;
    const size_t got = readData(s, bytes, want);
    // A last frame cut short is dropped (an odd byte is half a sample).
    for (size_t i = 0; i + frameBytes <= got; i += frameBytes) {
      for (size_t b = 0; b < frameBytes; b += 2) {
        *samples++ = static_cast<int16_t>(le16(bytes + i + b)) / 32768.0f;
      }
      ++done;
    }
    if (got < want) {
      if (std::ferror(s.file)) {
        input.error = std::string("reading failed: ") + std::strerror(errno);
        return -1;
      }
      break;
    }
  }
  return done;
}

// Decodes the next GSM block or frame into the state's samples. False at the end.
bool decodeGsm(AudioInput& input, FileState& s, bool& failed) {
  const bool wave = input.kind == InputKind::kGsmWave;
  uint8_t bytes[65];
  const size_t want = wave ? 65 : 33;
  const size_t got = readData(s, bytes, want);
  if (got < want) {
    // A last block or frame cut short is dropped, as sox does.
    if (std::ferror(s.file)) {
      input.error = std::string("reading failed: ") + std::strerror(errno);
      failed = true;
    }
    return false;
  }
  const bool bad = wave ? gsm_decode(s.codec, bytes, s.pcm) != 0 ||
                              gsm_decode(s.codec, bytes + 33, s.pcm + 160) != 0
                        : gsm_decode(s.codec, bytes, s.pcm) != 0;
  if (bad) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "%s %" PRIu64 " is not GSM 06.10 (its signature is wrong)",
                  wave ? "block" : "frame", s.frameNumber);
    input.error = buf;
    failed = true;
    return false;
  }
  ++s.frameNumber;
  s.pcmCount = wave ? 320 : 160;
  s.pcmPos = 0;
  return true;
}

long readGsm(AudioInput& input, float* samples, long frames) {
  auto& s = *static_cast<FileState*>(input.state);
  long done = 0;
  while (done < frames) {
    if (s.pcmPos == s.pcmCount) {
      bool failed = false;
      if (!decodeGsm(input, s, failed)) {
        if (failed) return -1;
        break;
      }
    }
    while (done < frames && s.pcmPos < s.pcmCount) samples[done++] = s.pcm[s.pcmPos++] / 32768.0f;
  }
  return done;
}

// libsndfile's calls once a file is open (the open loaded them).
const SndfileCalls& loadedSndfile() {
  std::string unused;
  return *sndfile(unused);
}

long readSndfile(AudioInput& input, float* samples, long frames) {
  const SndfileCalls& sf = loadedSndfile();
  auto* file = static_cast<SNDFILE*>(input.state);
  const sf_count_t got = sf.readfFloat(file, samples, frames);
  if (got < frames && sf.error(file) != SF_ERR_NO_ERROR) {
    input.error = std::string("reading failed: ") + sf.strerror(file);
    return -1;
  }
  return static_cast<long>(got);
}

void closeSndfile(AudioInput& input) { loadedSndfile().close(static_cast<SNDFILE*>(input.state)); }

const char* sndfileKindName(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX: return "WAVE";
    case SF_FORMAT_RF64: return "RF64 WAVE";
    case SF_FORMAT_AIFF: return "AIFF";
    case SF_FORMAT_FLAC: return "FLAC";
    case SF_FORMAT_OGG: return "Ogg";
    case SF_FORMAT_CAF: return "CAF";
    case SF_FORMAT_AU: return "Sun AU";
    default: return nullptr;
  }
}

bool openSndfile(const char* name, AudioInput& input, std::string& error) {
  const SndfileCalls* sf = sndfile(error);
  if (sf == nullptr) return false;
  SF_INFO info = {};
  SNDFILE* file = sf->open(name, SFM_READ, &info);
  if (file == nullptr) {
    error = std::string("cannot read this file: ") + sf->strerror(nullptr);
    return false;
  }
  const char* kind = sndfileKindName(info.format);
  if (kind == nullptr) {
    sf->close(file);
    error = "cannot read this file: not a format taken here";
    return false;
  }
  if (info.samplerate <= 0) {
    sf->close(file);
    error = "its header gives a sample rate of 0";
    return false;
  }
  if (info.channels <= 0) {
    sf->close(file);
    error = "its header gives no channels";
    return false;
  }
  input.kind = InputKind::kSndfile;
  input.description = kind;
  input.sampleRate = info.samplerate;
  input.channels = info.channels;
  input.state = file;
  input.read = readSndfile;
  input.close = closeSndfile;
  return true;
}

void useFileState(AudioInput& input, std::FILE* file, uint64_t remaining, bool gsmCodec,
                  bool wav49) {
  auto* s = new FileState;
  s->file = file;
  s->remaining = remaining;
  if (gsmCodec) {
    s->codec = gsm_create();
    int on = wav49 ? 1 : 0;
    if (s->codec != nullptr) gsm_option(s->codec, GSM_OPT_WAV49, &on);
  }
  input.state = s;
  input.read = gsmCodec ? readGsm : readRaw;
  input.close = closeFileState;
}

}  // namespace

const char kNotRecognised[] = "not a recognised audio format";

const RawName* rawNames(size_t* count) {
  *count = sizeof kRawNames / sizeof kRawNames[0];
  return kRawNames;
}

const RawFormat* rawFormatOfName(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  std::string extension = name.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const RawName& r : kRawNames) {
    if (extension == r.extension) return &r.format;
  }
  return nullptr;
}

std::string describeRaw(const RawFormat& format) {
  switch (format.encoding) {
    case RawEncoding::kUlaw: return "G.711 u-law";
    case RawEncoding::kAlaw: return "G.711 A-law";
    case RawEncoding::kG722: return "G.722";
    case RawEncoding::kGsm: return "raw GSM 06.10";
    case RawEncoding::kSigned16: break;
  }
  const std::string channels = format.channels == 1   ? "mono"
                               : format.channels == 2 ? "stereo"
                                                      : std::to_string(format.channels) + " channels";
  return "raw " + std::to_string(format.rate) + " Hz 16-bit " + channels;
}

const char* containerName(const uint8_t* head, size_t size) {
  if (size >= 12 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    if (std::memcmp(head, "RIFF", 4) == 0) return "WAVE";
    if (std::memcmp(head, "RF64", 4) == 0) return "RF64 WAVE";
  }
  if (size >= 12 && std::memcmp(head, "FORM", 4) == 0 &&
      (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
    return "AIFF";
  }
  if (size >= 4 && std::memcmp(head, "fLaC", 4) == 0) return "FLAC";
  if (size >= 4 && std::memcmp(head, "OggS", 4) == 0) return "Ogg";
  if (size >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0) return "MP4";
  if (size >= 4 && std::memcmp(head, "\x1A\x45\xDF\xA3", 4) == 0) return "Matroska";
  if (size >= 4 && std::memcmp(head, "caff", 4) == 0) return "CAF";
  if (size >= 4 && std::memcmp(head, ".snd", 4) == 0) return "Sun AU";
  return nullptr;
}

InputKind sniffContainer(const uint8_t* head, size_t size) {
  if (size == 0) return InputKind::kEmpty;
  return containerName(head, size) != nullptr ? InputKind::kSndfile : InputKind::kUnknown;
}

namespace {

// Bytes looked at to tell the container: its magic and, for AIFF, FLAC and Ogg, the header that
// gives the sample rate (AIFF's COMM chunk may follow others).
constexpr size_t kSniffBytes = 64 * 1024;

bool isWave(const std::vector<uint8_t>& head, size_t size) {
  return size >= 12 && (std::memcmp(head.data(), "RIFF", 4) == 0 || std::memcmp(head.data(), "RF64", 4) == 0) &&
         std::memcmp(head.data() + 8, "WAVE", 4) == 0;
}

bool isMpegWave(const WaveFacts& wave) { return wave.formatTag == 0x0050 || wave.formatTag == 0x0055; }

// The file's first bytes and what they show, with the WAVE facts for a WAVE file. False with a
// message when the file cannot be opened or read (the file is then closed).
bool sniffOpen(const char* name, std::FILE*& file, std::vector<uint8_t>& head, size_t& size,
               InputKind& kind, WaveFacts& wave, std::string& error) {
  errno = 0;
  // The name's bytes as they are (a name need not be UTF-8).
  file = platform::openNamedFile(name, "rb");
  if (file == nullptr) {
    const int reason = errno;
    if (reason == EISDIR) {
      error = "it is a folder";
    } else if (reason == ESPIPE) {
      error = "it is a pipe, not a regular file";
    } else if (reason == ENODEV) {
      error = "it is a device, not a regular file";
    } else {
      error = std::string("cannot open it: ") +
              (reason != 0 ? std::strerror(reason) : "not a file that can be read");
    }
    return false;
  }
  head.assign(kSniffBytes, 0);
  size = std::fread(head.data(), 1, head.size(), file);
  if (std::ferror(file)) {
    error = std::string("cannot read it: ") + std::strerror(errno);
    std::fclose(file);
    file = nullptr;
    return false;
  }
  kind = sniffContainer(head.data(), size);
  if (isWave(head, size)) {
    if (!readWaveFacts(file, wave, error)) {
      std::fclose(file);
      file = nullptr;
      return false;
    }
    if (wave.formatTag == 0x0031) kind = InputKind::kGsmWave;
    if (isMpegWave(wave)) kind = InputKind::kMpeg;
  }
  return true;
}

}  // namespace

bool sniffFile(const char* name, InputKind& kind, std::string& error) {
  std::FILE* file = nullptr;
  std::vector<uint8_t> head;
  size_t size = 0;
  WaveFacts wave;
  if (!sniffOpen(name, file, head, size, kind, wave, error)) return false;
  std::fclose(file);
  return true;
}

bool openAudioInput(const char* name, InputPurpose purpose, const RawFormat* raw,
                    AudioInput& input, std::string& error) {
  input = AudioInput();
  if (raw == nullptr) raw = rawFormatOfName(name);
  std::FILE* file = nullptr;
  std::vector<uint8_t> head;
  size_t size = 0;
  InputKind kind = InputKind::kUnknown;
  WaveFacts wave;
  if (!sniffOpen(name, file, head, size, kind, wave, error)) return false;
  if (size == 0) {
    std::fclose(file);
    error = "the file is empty";
    return false;
  }
  // Headerless samples when asked for, whatever the bytes look like; a GSM decode takes raw GSM
  // frames instead.
  if (raw != nullptr && purpose != InputPurpose::kGsmOnly) {
    kind = raw->encoding == RawEncoding::kGsm ? InputKind::kGsmRaw : InputKind::kRaw;
  }

  const bool wavFile = isWave(head, size) && kind != InputKind::kRaw;
  if (wavFile && wave.sampleRate == 0) {
    std::fclose(file);
    error = "its WAVE header gives a sample rate of 0";
    return false;
  }
  if (wavFile && wave.sampleRate > INT32_MAX) {
    std::fclose(file);
    error = "its WAVE header gives a sample rate of " + std::to_string(wave.sampleRate) +
            " Hz, more than can be taken";
    return false;
  }

  if (kind == InputKind::kSndfile && !wavFile && headerSampleRate(head.data(), size) == 0) {
    std::fclose(file);
    error = std::string("its ") +
            (head[0] == 'F' ? "AIFF" : head[0] == 'f' ? "FLAC" : "Ogg Vorbis") +
            " header gives a sample rate of 0";
    return false;
  }

  if (purpose == InputPurpose::kGsmOnly) {
    if (wavFile && kind != InputKind::kGsmWave) {
      std::fclose(file);
      error = "it is a WAVE file of " + formatName(wave.formatTag) + ", not of GSM 6.10";
      return false;
    }
    if (kind != InputKind::kGsmWave) {
      // Raw GSM 06.10 frames begin with the signature 0xD (RFC 3551 4.5.8, libgsm's packing).
      if (kind == InputKind::kSndfile || (head[0] >> 4) != 0xD) {
        std::fclose(file);
        error = "it is neither a GSM 6.10 WAVE file nor raw GSM 06.10 frames";
        return false;
      }
      kind = InputKind::kGsmRaw;
    }
  } else if (kind == InputKind::kGsmWave && purpose == InputPurpose::kAnyAudio) {
    std::fclose(file);
    error = "it is already GSM 6.10 audio (a WAVE file of format 49); to turn it into PCM, use "
            "quenbar gsm --decode";
    return false;
  }

  input.kind = kind;
  switch (kind) {
    case InputKind::kRaw:
      if (!platform::seekFile(file, 0, SEEK_SET)) {
        std::fclose(file);
        error = "cannot read it from its start";
        return false;
      }
      if (raw->encoding != RawEncoding::kSigned16) {
        const CodedFormat coded = raw->encoding == RawEncoding::kUlaw   ? CodedFormat::kUlaw
                                  : raw->encoding == RawEncoding::kAlaw ? CodedFormat::kAlaw
                                                                        : CodedFormat::kG722;
        return openCodedInput(file, coded, input, error);
      }
      input.description = describeRaw(*raw);
      input.sampleRate = raw->rate;
      input.channels = raw->channels;
      useFileState(input, file, UINT64_MAX, false, false);
      return true;
    case InputKind::kGsmRaw:
    case InputKind::kGsmWave: {
      const bool isGsmWave = kind == InputKind::kGsmWave;
      if (isGsmWave && wave.channels != 1) {
        std::fclose(file);
        error = "its GSM 6.10 WAVE header gives " + std::to_string(wave.channels) +
                " channels; GSM 6.10 is mono";
        return false;
      }
      if (!platform::seekFile(file, isGsmWave ? static_cast<int64_t>(wave.dataOffset) : 0,
                              SEEK_SET)) {
        std::fclose(file);
        error = "cannot read its data";
        return false;
      }
      input.description = isGsmWave ? "GSM 6.10 WAVE" : "raw GSM 06.10";
      input.sampleRate = isGsmWave ? static_cast<int>(wave.sampleRate) : 8000;
      input.channels = 1;
      useFileState(input, file, isGsmWave ? wave.dataSize : UINT64_MAX, true, isGsmWave);
      if (static_cast<FileState*>(input.state)->codec == nullptr) {
        closeAudioInput(input);
        error = "cannot create a GSM codec state";
        return false;
      }
      return true;
    }
    case InputKind::kSndfile:
      std::fclose(file);
      return openSndfile(name, input, error);
    case InputKind::kMpeg:
    case InputKind::kUnknown: {
      std::fclose(file);
      // Whether there is MPEG audio is the decoder's to say, by its own rule.
      bool none = false;
      if (openMpegInput(name, input, error, &none)) return true;
      if (none) {
        error = kind == InputKind::kMpeg
                    ? "cannot read this file: its WAVE data (" + formatName(wave.formatTag) +
                          ") holds no MPEG audio frames"
                    : kNotRecognised;
      }
      return false;
    }
    case InputKind::kEmpty:
      break;
  }
  std::fclose(file);
  error = "cannot read this file";
  return false;
}

}  // namespace cli
