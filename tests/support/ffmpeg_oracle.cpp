// SPDX-License-Identifier: MIT OR Apache-2.0
// FFmpeg's floating-point MP3 decoder (libavcodec's "mp3float") as a third reference, through
// its public API: libavcodec's own MPEG audio parser cuts the stream into packets, each packet is
// decoded on its own, and the planar float output is rounded to 16 bits by ffmpegTo16.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/mpeg_oracle.h"

namespace testsupport {

int16_t ffmpegTo16(float sample) {
  float scaled = sample * 32768.0f;
  if (!(scaled < 32767.0f)) return 32767;  // also catches NaN
  if (scaled < -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrintf(scaled));
}

namespace {

// The decoder's output frame appended to `out` as interleaved 16-bit samples.
bool appendPcm(const AVFrame* frame, int channels, OracleStream* out) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) {
    out->error = "unexpected sample format";
    return false;
  }
  const bool planar = format == AV_SAMPLE_FMT_FLTP;
  for (int i = 0; i < frame->nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      const float* plane = reinterpret_cast<const float*>(frame->extended_data[planar ? c : 0]);
      out->pcm.push_back(ffmpegTo16(planar ? plane[i] : plane[i * channels + c]));
    }
  }
  return true;
}

// Offset of the first plausible Layer III header in the packet (sync, layer, bitrate and
// sample-rate indexes), or 0 when there is none.
int firstLayer3Header(const uint8_t* p, int size) {
  for (int i = 0; i + 4 <= size; ++i) {
    if (p[i] == 0xFF && (p[i + 1] & 0xE6) == 0xE2 && (p[i + 2] & 0xF0) != 0xF0 &&
        (p[i + 2] & 0x0C) != 0x0C) {
      return i;
    }
  }
  return 0;
}

}  // namespace

OracleStream ffmpegDecode(const uint8_t* data, size_t size) {
  OracleStream out;
  const AVCodec* codec = avcodec_find_decoder_by_name("mp3float");
  if (codec == nullptr) {
    out.error = "libavcodec has no mp3float decoder";
    return out;
  }
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (parser == nullptr || context == nullptr || packet == nullptr || frame == nullptr ||
      avcodec_open2(context, codec, nullptr) < 0) {
    out.error = "cannot set up libavcodec";
  }
  // libavcodec may read a little past the end of its input buffers.
  std::vector<uint8_t> input(data, data + size);
  input.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  size_t consumed = 0;
  while (out.error.empty()) {
    uint8_t* packetData = nullptr;
    int packetSize = 0;
    const int remaining = static_cast<int>(size - consumed);
    // An empty input flushes the parser's last packet.
    const int used = av_parser_parse2(parser, context, &packetData, &packetSize,
                                      remaining > 0 ? input.data() + consumed : nullptr, remaining,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    consumed += static_cast<size_t>(used);
    if (packetSize == 0) {
      if (remaining == 0) break;
      continue;
    }
    // The parser cuts at the next header it finds, so a packet ends where the following one
    // begins and starts `packetSize` bytes before that. Bytes before the first header in it
    // (junk the parser kept) would make the decoder reject the frame: it starts at the header.
    const int skip = firstLayer3Header(packetData, packetSize);
    packetData += skip;
    packetSize -= skip;
    OracleFrame f{};
    f.offset = static_cast<int64_t>(consumed) - packetSize;
    f.length = packetSize;
    f.pcmIndex = static_cast<int64_t>(out.pcm.size());
    if (av_new_packet(packet, packetSize) < 0) {
      out.error = "out of memory";
      break;
    }
    std::memcpy(packet->data, packetData, static_cast<size_t>(packetSize));
    int rc = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    while (rc >= 0) {
      rc = avcodec_receive_frame(context, frame);
      if (rc < 0) break;
      const int channels = frame->ch_layout.nb_channels;
      if (f.samples == 0) {
        f.channels = channels;
        f.sampleRate = frame->sample_rate;
      }
      if (!appendPcm(frame, channels, &out)) break;
      f.samples += frame->nb_samples;
      av_frame_unref(frame);
    }
    // A packet the decoder rejects (junk, a missing reservoir) is listed with no samples, as
    // libmpg123's frames are.
    out.frames.push_back(f);
    if (remaining == 0) break;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (parser != nullptr) av_parser_close(parser);
  out.ok = out.error.empty();
  return out;
}

}  // namespace testsupport
