// SPDX-License-Identifier: MIT OR Apache-2.0
// Outside MPEG audio decoders as black-box references: libmpg123, libmad and (for Layer III only)
// FFmpeg's floating-point MP3 decoder, each asked what frames a stream holds and what 16-bit PCM
// it decodes them to.
//
// Both decode at the stream's own sample rate and channel count (no resampling, no channel
// mixing, no gapless trimming: every frame that decodes gives its full samples per frame).
// Frames are reported in stream order with their byte positions, so callers align them with
// their own frames by offset, not by index: libmpg123 does not report the LAME/Xing information
// frame that lame writes first, libmad decodes it as a silent frame, and the two decoders may
// skip different damaged frames.
//
// libmpg123 is used with its portable "generic" decoder so that the reference PCM is the same on
// every CPU; its own float-to-16-bit conversion is used as is. libmad's fixed-point samples
// (28 fraction bits) are rounded to 16 bits by madTo16: add half of the dropped part (1 << 12),
// clip to the range [-1, 1) and shift right by 13 (round half up, saturating). FFmpeg's float
// samples are rounded by ffmpegTo16: times 32768, to the nearest integer (ties to even),
// saturating, as FFmpeg's own float-to-16-bit conversion does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct OracleFrame {
  int64_t offset;      // first header byte, counted from the start of the buffer
  int32_t length;      // bytes, from the header to the next frame (CRC and padding included)
  int32_t channels;    // of the frame's PCM
  int32_t sampleRate;  // Hz
  int32_t samples;     // PCM samples per channel the frame produced; 0 when not decoded
  int64_t pcmIndex;    // index in OracleStream::pcm of the frame's first sample
};

struct OracleStream {
  bool ok = false;     // false when the decoder could not be set up or stopped on an error
  std::string error;   // what went wrong when not ok
  std::vector<OracleFrame> frames;
  std::vector<int16_t> pcm;  // every frame's samples, channels interleaved, in frame order
};

// The frames libmpg123 finds, with offset and length; nothing is decoded (samples 0, no pcm).
OracleStream mpg123Frames(const uint8_t* data, size_t size);

// The frames libmpg123 decodes, with their PCM. Every frame libmpg123 reports is listed; a frame
// it parses but cannot decode has samples 0.
OracleStream mpg123Decode(const uint8_t* data, size_t size);

// libmpg123's gapless decoding (its default): the whole stream through mpg123_read as 16-bit
// samples, with the encoder delay and padding of the stream's tags cut off. frames holds one
// entry per format the stream had (channels and sampleRate; samples is the count per channel).
OracleStream mpg123DecodeGapless(const uint8_t* data, size_t size);

// The frames libmad decodes, with their PCM. Only frames that decode are listed (libmad skips
// frames whose reservoir is missing or whose CRC is wrong, and resynchronises over junk).
OracleStream madDecode(const uint8_t* data, size_t size);

// libmad's fixed-point sample (mad_fixed_t) as 16 bits, rounded as described above.
int16_t madTo16(int32_t sample);

// The frames libavcodec's "mp3float" decoder decodes, with their PCM. The stream is cut into
// packets by libavcodec's MPEG audio parser; every packet is listed at the offset where it
// starts, with samples 0 when the decoder rejects it (junk, a reservoir it does not hold).
// FFmpeg's Layer I/II decoder is fixed point and is not used as a reference; give this Layer III
// streams only.
OracleStream ffmpegDecode(const uint8_t* data, size_t size);

// FFmpeg's float sample as 16 bits, rounded as described above.
int16_t ffmpegTo16(float sample);

inline OracleStream mpg123Frames(const std::vector<uint8_t>& b) { return mpg123Frames(b.data(), b.size()); }
inline OracleStream mpg123Decode(const std::vector<uint8_t>& b) { return mpg123Decode(b.data(), b.size()); }
inline OracleStream mpg123DecodeGapless(const std::vector<uint8_t>& b) {
  return mpg123DecodeGapless(b.data(), b.size());
}
inline OracleStream madDecode(const std::vector<uint8_t>& b) { return madDecode(b.data(), b.size()); }
inline OracleStream ffmpegDecode(const std::vector<uint8_t>& b) { return ffmpegDecode(b.data(), b.size()); }

}  // namespace testsupport
