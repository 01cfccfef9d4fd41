// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/mpeg_input.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <quenbar/mp3.h>

namespace cli {
namespace {

struct MpegState {
  quenbar_mp3* decoder = nullptr;
  int channels = 0;              // the count the input keeps from its first frame
  int rate = 0;
  int layer = 0;
  std::vector<float> other;      // frames read in another channel count, before their mixing
  int64_t left = -1;             // samples per channel still to give; -1: to the end
  bool owned = true;             // closing the input closes the decoder
};

// Reads through a change of channel count by keeping the first count: a mono frame is given
// to both channels, a stereo frame is averaged. A change of sample rate or layer ends the input
// with an error, as a change of stream rather than of its channels.
long readMpeg(AudioInput& input, float* samples, long frames) {
  auto& s = *static_cast<MpegState*>(input.state);
  if (s.left >= 0 && frames > s.left) frames = static_cast<long>(s.left);
  if (frames == 0) return 0;
  for (;;) {
    quenbar_mp3_info info;
    if (quenbar_mp3_get_info(s.decoder, &info) != 0) {
      input.error = "the decoder gives no format";
      return -1;
    }
    long got;
    if (info.channels == s.channels) {
      got = quenbar_mp3_read_f32(s.decoder, samples, frames);
    } else {
      s.other.resize(static_cast<size_t>(frames) * info.channels);
      got = quenbar_mp3_read_f32(s.decoder, s.other.data(), frames);
      for (long i = 0; i < got; ++i) {
        if (s.channels == 2) {
          samples[2 * i] = samples[2 * i + 1] = s.other[i];
        } else {
          samples[i] = (s.other[2 * i] + s.other[2 * i + 1]) * 0.5f;
        }
      }
    }
    if (got >= 0) {
      if (s.left > 0) s.left -= got;
      return got;
    }
    if (got != QUENBAR_MP3_FORMAT_CHANGED) {
      input.error = std::string("decoding failed: ") + quenbar_strerror(static_cast<int>(got));
      return -1;
    }
    if (quenbar_mp3_get_info(s.decoder, &info) != 0 || info.sample_rate != s.rate ||
        info.layer != s.layer) {
      input.error = "the sample rate or the layer changes in mid-stream";
      return -1;
    }
  }
}

bool seekMpeg(AudioInput& input, int64_t& frame) {
  auto& s = *static_cast<MpegState*>(input.state);
  // Past the end is the end: the reads then give nothing, as reading there would.
  quenbar_mp3_info info;
  if (quenbar_mp3_get_info(s.decoder, &info) == 0 && info.length >= 0 && frame > info.length) {
    frame = info.length;
  }
  const int result = quenbar_mp3_seek(s.decoder, frame);
  if (result != 0) {
    input.error = std::string("seeking failed: ") + quenbar_strerror(result);
    return false;
  }
  return true;
}

void closeMpeg(AudioInput& input) {
  auto* s = static_cast<MpegState*>(input.state);
  if (s->owned) quenbar_mp3_close(s->decoder);
  delete s;
}

void startInput(AudioInput& input, MpegState* s, const quenbar_mp3_info& info) {
  s->rate = info.sample_rate;
  s->layer = info.layer;
  input.kind = InputKind::kMpeg;
  input.description = "MPEG audio";
  input.sampleRate = info.sample_rate;
  input.channels = s->channels;
  input.state = s;
  input.read = readMpeg;
  input.close = closeMpeg;
}

}  // namespace

bool openMpegInput(const char* name, AudioInput& input, std::string& error, bool* noAudio) {
  int result = 0;
  errno = 0;
  quenbar_mp3* decoder = quenbar_mp3_open_file(name, 0, &result);
  if (noAudio != nullptr) *noAudio = decoder == nullptr && result == QUENBAR_MP3_ENOAUDIO;
  if (decoder == nullptr) {
    error = std::string("cannot decode it: ") + quenbar_strerror(result);
    if (result == QUENBAR_MP3_EOPEN && errno != 0) {
      error += std::string(" (") + std::strerror(errno) + ")";
    }
    return false;
  }
  quenbar_mp3_info info;
  if (quenbar_mp3_get_info(decoder, &info) != 0 || info.sample_rate <= 0 || info.channels <= 0) {
    quenbar_mp3_close(decoder);
    error = "cannot decode it: no format";
    return false;
  }
  auto* s = new MpegState;
  s->decoder = decoder;
  s->channels = info.channels;
  startInput(input, s, info);
  input.seek = seekMpeg;  // a handle of its own: the whole stream's timeline
  return true;
}

bool adoptMpegInput(quenbar_mp3* decoder, int64_t limit, int channels, AudioInput& input,
                    std::string& error) {
  quenbar_mp3_info info;
  if (quenbar_mp3_get_info(decoder, &info) != 0 || info.sample_rate <= 0 || info.channels <= 0) {
    error = "cannot decode it: no format";
    return false;
  }
  auto* s = new MpegState;
  s->decoder = decoder;
  s->channels = channels > 0 ? channels : info.channels;
  s->left = limit;
  s->owned = false;
  startInput(input, s, info);
  return true;
}

}  // namespace cli
