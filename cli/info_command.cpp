// quenbar info FILE [--frames]: what the frame walk sees in an MPEG audio file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"

namespace cli {
namespace {

const char kInfoUsage[] =
    "usage: quenbar info FILE [--frames]\n"
    "\n"
    "Walks the MPEG audio frames of FILE without decoding them and prints the version, layer,\n"
    "sample rate, channel mode, bitrate (the average for variable bitrate), frame count,\n"
    "duration and the bytes of tags skipped (ID3v2, ID3v1, APE, Lyrics3). --frames lists every\n"
    "frame: its offset and length in bytes and its header values.\n"
    "\n"
    "Exit status: 0 done; 1 FILE cannot be read or holds no MPEG audio frame; 2 wrong usage.\n";

struct Frame {
  int32_t offset;
  int32_t length;
  uint8_t header[4];
  mp3::FrameInfo info;
};

int32_t collect(void* context, const uint8_t* frame, int32_t length, int32_t offset,
                const mp3::FrameInfo* info) {
  Frame f;
  f.offset = offset;
  f.length = length;
  std::memcpy(f.header, frame, 4);
  f.info = *info;
  static_cast<std::vector<Frame>*>(context)->push_back(f);
  return 0;
}

const char* versionText(const uint8_t* h) {
  if (h[1] & 0x08) return "1";
  return (h[1] & 0x10) ? "2" : "2.5";
}

int modeOf(const uint8_t* h) { return h[3] >> 6; }

const char* modeText(int mode) {
  static const char* const kModes[4] = {"stereo", "joint stereo", "dual channel", "single channel"};
  return kModes[mode];
}

}  // namespace

int infoCommand(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::fputs(kInfoUsage, stdout);
    return 0;
  }
  const char* name = nullptr;
  bool listFrames = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0) {
      listFrames = true;
    } else if (name == nullptr && std::strncmp(argv[i], "--", 2) != 0) {
      name = argv[i];
    } else {
      name = nullptr;
      break;
    }
  }
  if (name == nullptr) {
    std::fputs(kInfoUsage, stderr);
    return 2;
  }

  mp3::MappedFile file;
  const int32_t mapped = mp3::mapFile(name, &file);
  if (mapped == mp3::kFrontTooLarge) {
    std::fprintf(stderr, "quenbar info: %s is 2 GiB or larger\n", name);
    return 1;
  }
  if (mapped == mp3::kFrontOutOfMemory) {
    std::fprintf(stderr, "quenbar info: not enough memory to read %s\n", name);
    return 1;
  }
  if (mapped != mp3::kFrontOk) {
    std::fprintf(stderr, "quenbar info: cannot read %s (missing, unreadable, empty or not a file)\n",
                 name);
    return 1;
  }
  mp3::StreamTags tags;
  mp3::measureTags(file.view, file.size, &tags);
  const uint64_t tagBytes = tags.id3v2 + tags.id3v1 + tags.ape + tags.lyrics3;
  std::vector<Frame> frames;
  mp3::forEachFrame(file.view, static_cast<int32_t>(file.size), collect, &frames);
  const uint32_t size = file.size;
  mp3::unmapFile(&file);
  if (frames.empty()) {
    std::fprintf(stderr, "quenbar info: %s: no MPEG audio frames found\n", name);
    return 1;
  }

  const Frame& first = frames.front();
  uint64_t frameBytes = 0;
  uint64_t kbpsSum = 0;
  double duration = 0.0;
  bool constant = true;
  int64_t otherStreams = 0;  // frames of another layer or sample rate than the first
  int64_t modeFrames[4] = {0, 0, 0, 0};
  for (const Frame& f : frames) {
    frameBytes += static_cast<uint32_t>(f.length);
    kbpsSum += static_cast<uint32_t>(f.info.bitrateKbps);
    duration += static_cast<double>(mp3::headerSamplesPerFrame(f.header)) / f.info.sampleRate;
    if (f.info.bitrateKbps != first.info.bitrateKbps) constant = false;
    if (f.info.layer != first.info.layer || f.info.sampleRate != first.info.sampleRate) {
      ++otherStreams;
    }
    ++modeFrames[modeOf(f.header)];
  }

  std::printf("file: %s\n", name);
  std::printf("format: MPEG-%s Layer %s\n", versionText(first.header),
              first.info.layer == 1 ? "I" : first.info.layer == 2 ? "II" : "III");
  std::printf("sample rate: %d Hz\n", first.info.sampleRate);
  // The first frame's mode first, then any others the stream switches to.
  std::string modes;
  const int firstMode = modeOf(first.header);
  for (int m : {firstMode, 0, 1, 2, 3}) {
    if (modeFrames[m] == 0 || (m == firstMode && !modes.empty())) continue;
    if (!modes.empty()) modes += ", ";
    modes += modeText(m);
    if (modeFrames[m] != static_cast<int64_t>(frames.size())) {
      modes += " (" + std::to_string(modeFrames[m]) + " frames)";
    }
  }
  std::printf("channel mode: %s\n", modes.c_str());
  const uint64_t count = frames.size();
  if (first.info.bitrateKbps == 0 && constant) {
    std::printf("bitrate: free format, %.0f kbit/s from the frame lengths\n",
                duration > 0 ? frameBytes * 8.0 / duration / 1000.0 : 0.0);
  } else if (constant) {
    std::printf("bitrate: %d kbit/s constant\n", first.info.bitrateKbps);
  } else {
    std::printf("bitrate: %" PRIu64 " kbit/s average (variable)\n", kbpsSum / count);
  }
  std::printf("frames: %" PRIu64 "\n", count);
  std::printf("duration: %.3f s\n", duration);
  std::printf("tags skipped: %" PRIu64 " bytes (ID3v2 %" PRIu64 ", ID3v1 %" PRIu64 ", APE %" PRIu64
              ", Lyrics3 %" PRIu64 ")\n",
              tagBytes, tags.id3v2, tags.id3v1, tags.ape, tags.lyrics3);
  std::printf("other bytes: %" PRIu64 "\n", size - tagBytes - frameBytes);
  if (otherStreams != 0) {
    std::printf("note: %" PRId64 " frames have another layer or sample rate than the first (a "
                "decode stops at the first of them)\n",
                otherStreams);
  }
  if (listFrames) {
    std::printf("\n%8s %10s %6s %7s %5s %6s %5s  %s\n", "frame", "offset", "length", "version",
                "layer", "rate", "kbps", "mode");
    int64_t index = 0;
    for (const Frame& f : frames) {
      std::printf("%8" PRId64 " %10d %6d %7s %5d %6d %5d  %s\n", index++, f.offset, f.length,
                  versionText(f.header), f.info.layer, f.info.sampleRate, f.info.bitrateKbps,
                  modeText(modeOf(f.header)));
    }
  }
  return 0;
}

}  // namespace cli
