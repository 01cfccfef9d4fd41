// SPDX-License-Identifier: MIT OR Apache-2.0
// libmad as a second reference decoder, through its low-level frame and synthesis calls.
#include <mad.h>

#include <vector>

#include "tests/support/mpeg_oracle.h"

namespace testsupport {

int16_t madTo16(int32_t sample) {
  constexpr int32_t kOne = 1 << MAD_F_FRACBITS;
  constexpr int kShift = MAD_F_FRACBITS + 1 - 16;
  int64_t s = int64_t{sample} + (int64_t{1} << (kShift - 1));
  if (s >= kOne) s = kOne - 1;
  if (s < -kOne) s = -kOne;
  return static_cast<int16_t>(s >> kShift);
}

OracleStream madDecode(const uint8_t* data, size_t size) {
  OracleStream out;
  // libmad reads up to MAD_BUFFER_GUARD bytes past the last frame; zeros there end the stream.
  std::vector<uint8_t> buffer(data, data + size);
  buffer.resize(size + MAD_BUFFER_GUARD, 0);
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  mad_stream_init(&stream);
  mad_frame_init(&frame);
  mad_synth_init(&synth);
  mad_stream_buffer(&stream, buffer.data(), static_cast<unsigned long>(buffer.size()));
  for (;;) {
    if (mad_frame_decode(&frame, &stream) != 0) {
      if (stream.error == MAD_ERROR_BUFLEN) break;
      if (MAD_RECOVERABLE(stream.error)) continue;
      out.error = std::string("mad_frame_decode: ") + mad_stream_errorstr(&stream);
      break;
    }
    const int64_t offset = stream.this_frame - buffer.data();
    if (offset >= static_cast<int64_t>(size)) break;  // nothing real lies in the guard bytes
    mad_synth_frame(&synth, &frame);
    const mad_pcm& pcm = synth.pcm;
    OracleFrame f{};
    f.offset = offset;
    f.length = static_cast<int32_t>(stream.next_frame - stream.this_frame);
    f.channels = pcm.channels;
    f.sampleRate = static_cast<int32_t>(pcm.samplerate);
    f.samples = pcm.length;
    f.pcmIndex = static_cast<int64_t>(out.pcm.size());
    for (unsigned i = 0; i < pcm.length; ++i) {
      for (unsigned c = 0; c < pcm.channels; ++c) out.pcm.push_back(madTo16(pcm.samples[c][i]));
    }
    out.frames.push_back(f);
  }
  mad_synth_finish(&synth);
  mad_frame_finish(&frame);
  mad_stream_finish(&stream);
  out.ok = out.error.empty();
  return out;
}

}  // namespace testsupport
