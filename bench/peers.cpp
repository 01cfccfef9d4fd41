// SPDX-License-Identifier: MIT OR Apache-2.0
// libquenbar against its peers on the same streams in memory: libmpg123 with the decoder it picks
// for the processor (the reference of every ratio) and with its generic decoder, FFmpeg's float
// and fixed-point decoders (libavcodec: mp3float and mp3, mp2float and mp2). Each decodes the
// whole stream to its native output (16-bit for libquenbar and libmpg123, planar float or planar
// 16-bit for FFmpeg); the CPU time of a decode covers its whole life, from opening the stream
// in memory to the last sample. Rounds rotate which decoder goes first; each decoder's figure
// is its fastest round, in thread CPU time.
//
// Before the timing, every peer's output is compared with libquenbar's (libquenbar without
// gapless trimming, so that all start at the first frame's first sample; FFmpeg's start is
// found by the best match within two frames): the share of samples more than one step of 16
// bits apart and the largest difference are printed with the table, for every stream.
//
//   peers [--rounds N] DIR FILE...
//   peers --once DECODER FILE    (one decode of FILE with one decoder, for callgrind: the
//                                 instructions inside decodeOnce)
#include <mpg123.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "quenbar/mp3.h"

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// What a decode gives: its samples, interleaved and as 16 bits (kept only when asked), their
// count per channel and a checksum that keeps the work alive.
struct Output {
  std::vector<int16_t> pcm;
  int64_t frames = 0;
  int channels = 0;
  uint32_t check = 0;
};

int16_t sample16(float v) {
  const float scaled = std::nearbyint(v * 32768.0f);
  return static_cast<int16_t>(std::min(32767.0f, std::max(-32768.0f, scaled)));
}

bool decodeQuenbar(const std::vector<uint8_t>& data, bool keep, Output* out) {
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(data.data(), data.size(), QUENBAR_MP3_NO_GAPLESS, &error);
  if (h == nullptr) return false;
  quenbar_mp3_info info;
  if (quenbar_mp3_get_info(h, &info) != 0) {
    quenbar_mp3_close(h);
    return false;
  }
  out->channels = info.channels;
  static int16_t buffer[2 * 4096];
  for (;;) {
    const long n = quenbar_mp3_read_s16(h, buffer, 4096);
    if (n == QUENBAR_MP3_FORMAT_CHANGED) continue;
    if (n <= 0) break;
    out->frames += n;
    out->check += static_cast<uint16_t>(buffer[n * info.channels - 1]);
    if (keep) out->pcm.insert(out->pcm.end(), buffer, buffer + n * info.channels);
  }
  quenbar_mp3_close(h);
  return out->frames > 0;
}

// libmpg123 through its feed interface and mpg123_decode_frame (its own frame buffer, no copy),
// native rate and channels, 16-bit output, no gapless trimming.
std::string gMpg123Decoder;  // the one libmpg123 picks

bool decodeMpg123(const char* decoder, const std::vector<uint8_t>& data, bool keep, Output* out) {
  int rc = MPG123_OK;
  mpg123_handle* mh = mpg123_new(decoder, &rc);
  if (mh == nullptr) return false;
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0.0);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  if (mpg123_open_feed(mh) != MPG123_OK || mpg123_feed(mh, data.data(), data.size()) != MPG123_OK) {
    mpg123_delete(mh);
    return false;
  }
  int channels = 2;
  for (;;) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
    if (rc == MPG123_NEW_FORMAT) {
      long rate = 0;
      int encoding = 0;
      mpg123_getformat(mh, &rate, &channels, &encoding);
      out->channels = channels;
      continue;
    }
    if (rc != MPG123_OK) break;  // MPG123_NEED_MORE: the stream is used up
    if (bytes > 0) {
      const auto* s = reinterpret_cast<const int16_t*>(audio);
      const size_t n = bytes / 2;
      out->frames += static_cast<int64_t>(n / static_cast<size_t>(channels));
      out->check += static_cast<uint16_t>(s[n - 1]);
      if (keep) out->pcm.insert(out->pcm.end(), s, s + n);
    }
  }
  if (decoder == nullptr) gMpg123Decoder = mpg123_current_decoder(mh);
  mpg123_delete(mh);
  return out->frames > 0;
}

// FFmpeg: its parser cuts the stream into frames, the decoder gives planar float (mp3float,
// mp2float) or planar 16-bit samples (mp3, mp2).
void keepFrame(const AVFrame* frame, bool keep, Output* out) {
  const int channels = frame->ch_layout.nb_channels;
  out->channels = channels;
  out->frames += frame->nb_samples;
  if (frame->nb_samples == 0) return;
  const bool isFloat = frame->format == AV_SAMPLE_FMT_FLTP;
  const int last = frame->nb_samples - 1;
  out->check += isFloat ? static_cast<uint16_t>(sample16(reinterpret_cast<const float*>(frame->data[channels - 1])[last]))
                        : static_cast<uint16_t>(reinterpret_cast<const int16_t*>(frame->data[channels - 1])[last]);
  if (!keep) return;
  for (int i = 0; i < frame->nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      out->pcm.push_back(isFloat ? sample16(reinterpret_cast<const float*>(frame->data[c])[i])
                                 : reinterpret_cast<const int16_t*>(frame->data[c])[i]);
    }
  }
}

bool decodeFfmpeg(const char* name, AVCodecID id, const std::vector<uint8_t>& data, bool keep,
                  Output* out) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  if (codec == nullptr) return false;
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = parser != nullptr && context != nullptr && packet != nullptr && frame != nullptr &&
            avcodec_open2(context, codec, nullptr) == 0;
  auto receive = [&] {
    while (avcodec_receive_frame(context, frame) == 0) keepFrame(frame, keep, out);
  };
  // The parser reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past what it is given.
  std::vector<uint8_t> padded(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), data.data(), data.size());
  const uint8_t* p = padded.data();
  size_t left = data.size();
  while (ok) {
    uint8_t* piece = nullptr;
    int pieceSize = 0;
    const int used = av_parser_parse2(parser, context, &piece, &pieceSize, p,
                                      static_cast<int>(std::min<size_t>(left, 1 << 20)),
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    p += used;
    left -= static_cast<size_t>(used);
    if (pieceSize > 0) {
      packet->data = piece;
      packet->size = pieceSize;
      if (avcodec_send_packet(context, packet) == 0) receive();
    }
    if (left == 0 && pieceSize == 0) break;
  }
  if (ok) {
    avcodec_send_packet(context, nullptr);
    receive();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (parser != nullptr) av_parser_close(parser);
  return ok && out->frames > 0;
}

struct Decoder {
  const char* label;
  bool (*run)(const std::vector<uint8_t>& data, bool layer2, bool keep, Output* out);
};

const Decoder kDecoders[] = {
    {"libmpg123",
     [](const std::vector<uint8_t>& d, bool, bool keep, Output* o) { return decodeMpg123(nullptr, d, keep, o); }},
    {"libquenbar",
     [](const std::vector<uint8_t>& d, bool, bool keep, Output* o) { return decodeQuenbar(d, keep, o); }},
    {"FFmpeg float",
     [](const std::vector<uint8_t>& d, bool layer2, bool keep, Output* o) {
       return decodeFfmpeg(layer2 ? "mp2float" : "mp3float", layer2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_MP3, d, keep, o);
     }},
    {"FFmpeg fixed",
     [](const std::vector<uint8_t>& d, bool layer2, bool keep, Output* o) {
       return decodeFfmpeg(layer2 ? "mp2" : "mp3", layer2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_MP3, d, keep, o);
     }},
    {"libmpg123 generic",
     [](const std::vector<uint8_t>& d, bool, bool keep, Output* o) { return decodeMpg123("generic", d, keep, o); }},
};
constexpr int kDecoderCount = sizeof(kDecoders) / sizeof(kDecoders[0]);

// How far `other` is from `ours`, `other` shifted by `shift` samples per channel (positive:
// other starts later): samples compared, those more than 1 apart, the largest difference.
struct Agreement {
  int64_t compared = 0;
  int64_t beyondOne = 0;
  int largest = 0;
  int shift = 0;
};

Agreement compare(const Output& ours, const Output& other, int shift, int64_t limit) {
  Agreement a;
  a.shift = shift;
  const int channels = ours.channels;
  if (channels != other.channels || channels == 0) return a;
  const int64_t frames = std::min<int64_t>(
      {limit, ours.frames - std::max(0, -shift), other.frames - std::max(0, shift)});
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t o = i + std::max(0, -shift), t = i + std::max(0, shift);
    for (int c = 0; c < channels; ++c) {
      const int d = std::abs(ours.pcm[static_cast<size_t>(o * channels + c)] -
                             other.pcm[static_cast<size_t>(t * channels + c)]);
      a.largest = std::max(a.largest, d);
      a.beyondOne += d > 1;
      ++a.compared;
    }
  }
  return a;
}

// The shift within two frames that makes the start agree best (FFmpeg may give the description
// frame's samples, or none for the first frame); libmpg123 is taken as it is.
Agreement align(const Output& ours, const Output& other, bool search) {
  int best = 0;
  if (search) {
    int64_t bestBeyond = -1;
    for (int shift = -2304; shift <= 2304; ++shift) {
      const Agreement a = compare(ours, other, shift, 20000);
      if (a.compared > 0 && (bestBeyond < 0 || a.beyondOne < bestBeyond)) {
        bestBeyond = a.beyondOne;
        best = shift;
      }
    }
  }
  return compare(ours, other, best, INT64_MAX);
}

__attribute__((noinline)) bool decodeOnce(const Decoder& d, const std::vector<uint8_t>& data, bool layer2,
                                          Output* out) {
  return d.run(data, layer2, false, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    const std::string file = argv[3];
    const std::vector<uint8_t> data = readFile(file);
    const bool layer2 = file.size() > 4 && file.compare(file.size() - 4, 4, ".mp2") == 0;
    mpg123_init();
    for (const Decoder& d : kDecoders) {
      if (std::strcmp(d.label, argv[2]) != 0) continue;
      Output out;
      if (!decodeOnce(d, data, layer2, &out)) return 1;
      std::printf("samples=%lld channels=%d\n", static_cast<long long>(out.frames), out.channels);
      return 0;
    }
    std::fprintf(stderr, "no decoder %s\n", argv[2]);
    return 2;
  }
  int rounds = 7;
  int arg = 1;
  if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::max(1, std::atoi(argv[2]));
    arg = 3;
  }
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: peers [--rounds N] DIR FILE...\n");
    return 2;
  }
  const std::string dir = argv[arg];
  mpg123_init();
  std::vector<std::string> names(argv + arg + 1, argv + argc);
  struct Row {
    std::string name;
    double seconds[kDecoderCount];
    double audio = 0;
    Agreement agree[kDecoderCount];
  };
  std::vector<Row> rows;
  for (const std::string& name : names) {
    const std::vector<uint8_t> data = readFile(dir + "/" + name);
    if (data.empty()) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
    const bool layer2 = name.size() > 4 && name.compare(name.size() - 4, 4, ".mp2") == 0;
    Row row;
    row.name = name;
    // The outputs once, kept and compared with libquenbar's.
    Output kept[kDecoderCount];
    for (int d = 0; d < kDecoderCount; ++d) {
      if (!kDecoders[d].run(data, layer2, true, &kept[d])) {
        std::fprintf(stderr, "%s decoded nothing of %s\n", kDecoders[d].label, name.c_str());
        return 1;
      }
    }
    quenbar_mp3* h = quenbar_mp3_open_memory(data.data(), data.size(), 0, nullptr);
    quenbar_mp3_info info;
    if (h != nullptr && quenbar_mp3_get_info(h, &info) == 0) {
      row.audio = static_cast<double>(kept[1].frames) / info.sample_rate;
    }
    quenbar_mp3_close(h);
    for (int d = 0; d < kDecoderCount; ++d) {
      row.agree[d] = d == 1 ? Agreement{} : align(kept[1], kept[d], kDecoders[d].label[0] == 'F');
    }
    // Timed rounds, each starting with the next decoder.
    for (double& s : row.seconds) s = 1e30;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < kDecoderCount; ++k) {
        const int d = (r + k) % kDecoderCount;
        Output o;
        const double t0 = cpuSeconds();
        kDecoders[d].run(data, layer2, false, &o);
        const double t = cpuSeconds() - t0;
        row.seconds[d] = std::min(row.seconds[d], t);
        if (o.check != kept[d].check || o.frames != kept[d].frames) {
          std::fprintf(stderr, "%s: a timed decode of %s differs from the kept one\n",
                       kDecoders[d].label, name.c_str());
          return 1;
        }
      }
    }
    rows.push_back(row);
  }

  std::printf("CPU per decoded stream as a ratio to libmpg123 (decoder %s), fastest of %d rotated "
              "rounds, thread CPU time\n\n",
              gMpg123Decoder.c_str(), rounds);
  std::printf("| stream | audio s | libmpg123 ms |");
  for (int d = 1; d < kDecoderCount; ++d) std::printf(" %s |", kDecoders[d].label);
  std::printf("\n|---|---|---|");
  for (int d = 1; d < kDecoderCount; ++d) std::printf("---|");
  std::printf("\n");
  for (const Row& row : rows) {
    std::printf("| %s | %.1f | %.1f |", row.name.c_str(), row.audio, row.seconds[0] * 1e3);
    for (int d = 1; d < kDecoderCount; ++d) std::printf(" %.2f |", row.seconds[d] / row.seconds[0]);
    std::printf("\n");
  }
  std::printf("\nOutputs against libquenbar's (16 bits; FFmpeg's floats rounded to nearest): share of "
              "samples more than 1 apart, largest difference, FFmpeg's shift in samples\n\n");
  for (const Row& row : rows) {
    std::printf("%-22s", row.name.c_str());
    for (int d = 0; d < kDecoderCount; ++d) {
      if (d == 1) continue;
      const Agreement& a = row.agree[d];
      std::printf("  %s %.4f%% max %d", kDecoders[d].label,
                  a.compared > 0 ? 100.0 * static_cast<double>(a.beyondOne) / static_cast<double>(a.compared) : 100.0,
                  a.largest);
      if (kDecoders[d].label[0] == 'F') std::printf(" shift %d", a.shift);
      std::printf(";");
    }
    std::printf("\n");
  }
  return 0;
}
