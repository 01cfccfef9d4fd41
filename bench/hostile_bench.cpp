// SPDX-License-Identifier: MIT OR Apache-2.0
// Our decoder against libmpg123 on hostile inputs, bytes that hold no audio but keep a frame
// synchroniser busy: free-format headers every 4 or 5 bytes, free-format headers that measure no
// length, valid headers of every kind (fixed bitrate and free format) every 4 bytes, headers of
// one stream at random places, and all 0xFF. Each input is 10 MB (--mb N for another size),
// decoded whole from memory: ours with decodeBuffer (as Mp3DecodeMini) and with forEachFrame
// (as quenbar info), libmpg123 through its feed interface with no limit on how far it searches.
// The runs alternate; the figure of each is its fastest run in thread CPU time, per megabyte.
//
//   hostile_bench [--mb N] [--runs R]
#include <mpg123.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"
#include "tests/support/hostile_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

int64_t oursDecode(const Bytes& data) {
  mp3::DecoderState state;
  mp3::DecodedAudio audio;
  mp3::decodeBuffer(&state, data.data(), static_cast<int32_t>(data.size()), &audio, nullptr, nullptr);
  std::free(audio.pcm);
  return audio.sampleCount;
}

// decodeFrame frame after frame, as a caller without the front end's index of free-format
// headers decodes (a streaming caller).
int64_t oursFrameLoop(const Bytes& data) {
  std::unique_ptr<mp3::DecoderState> state(new mp3::DecoderState());
  mp3::decoderReset(state.get());
  static int16_t pcm[2 * 1152];
  int64_t samples = 0;
  const int32_t length = static_cast<int32_t>(data.size());
  int32_t pos = 0;
  while (pos < length) {
    mp3::FrameInfo info{};
    const int32_t n = mp3::decodeFrame(state.get(), data.data() + pos, length - pos, pcm, &info);
    if (info.bytesConsumed <= 0) break;
    pos += info.bytesConsumed;
    samples += n;
  }
  return samples;
}

int64_t oursWalk(const Bytes& data) {
  int64_t frames = 0;
  mp3::forEachFrame(data.data(), static_cast<int32_t>(data.size()),
                    [](void* c, const uint8_t*, int32_t, int32_t, const mp3::FrameInfo*) -> int32_t {
                      ++*static_cast<int64_t*>(c);
                      return 0;
                    },
                    &frames);
  return frames;
}

int64_t mpg123Decode(const Bytes& data) {
  int rc = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &rc);
  if (mh == nullptr) return -1;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);  // search the whole input
  int64_t samples = 0;
  if (mpg123_open_feed(mh) == MPG123_OK && mpg123_feed(mh, data.data(), data.size()) == MPG123_OK) {
    for (;;) {
      off_t num = 0;
      unsigned char* audio = nullptr;
      size_t bytes = 0;
      rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
      if (rc == MPG123_NEW_FORMAT) continue;
      if (rc == MPG123_OK) {
        samples += static_cast<int64_t>(bytes / 2);
        continue;
      }
      if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) break;
      if (rc == MPG123_ERR && mpg123_errcode(mh) == MPG123_OUT_OF_SYNC) break;
      // Other errors (a bad frame): it goes on with the next one.
    }
  }
  mpg123_delete(mh);
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 10;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  mpg123_init();
  std::printf("%zu MB of each input; CPU milliseconds per MB, fastest of %d runs: our decodeBuffer\n"
              "(decode), our decodeFrame loop without the front end's index (loop), our frame walk\n"
              "(walk), libmpg123; x: ours / libmpg123\n",
              megabytes, runs);
  std::printf("%-38s %10s %10s %10s %10s %8s %8s %8s\n", "input", "decode", "loop", "walk",
              "mpg123", "decode x", "loop x", "walk x");
  for (const testsupport::HostileShape& shape : testsupport::hostileShapes()) {
    std::mt19937 rng(1);
    const Bytes data = shape.make(&rng, megabytes << 20);
    double ours = 1e9, loop = 1e9, walk = 1e9, theirs = 1e9;
    int64_t samples = 0, frames = 0, theirSamples = 0;
    for (int r = 0; r < runs; ++r) {
      double t0 = cpuSeconds();
      samples = oursDecode(data);
      ours = std::min(ours, cpuSeconds() - t0);
      t0 = cpuSeconds();
      oursFrameLoop(data);
      loop = std::min(loop, cpuSeconds() - t0);
      t0 = cpuSeconds();
      frames = oursWalk(data);
      walk = std::min(walk, cpuSeconds() - t0);
      t0 = cpuSeconds();
      theirSamples = mpg123Decode(data);
      theirs = std::min(theirs, cpuSeconds() - t0);
    }
    const double mb = static_cast<double>(megabytes);
    std::printf("%-38s %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f %8.2f   (samples %lld / %lld, %lld frames walked)\n",
                shape.name, 1e3 * ours / mb, 1e3 * loop / mb, 1e3 * walk / mb, 1e3 * theirs / mb,
                ours / theirs, loop / theirs, walk / theirs, static_cast<long long>(samples),
                static_cast<long long>(theirSamples), static_cast<long long>(frames));
  }
  return 0;
}
