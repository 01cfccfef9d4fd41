// SPDX-License-Identifier: MIT OR Apache-2.0
// Faults the fuzzing and the robustness properties found, each on its reproducer in
// fuzz/regressions/<target>/ (an input of that fuzz target).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"
#include "mp3/frame/sync.h"
#include "quenbar/mp3.h"
#include "tests/support/files.h"
#include "tests/support/piecewise_decode.h"

using namespace testsupport;

namespace {

// A findFirstFrame input: the caller's free-format length (4 bytes), then the buffer.
struct SyncInput {
  int32_t freeFormat;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> regression(const std::string& path) {
  return readFile(sourcePath("fuzz/regressions/" + path));
}

SyncInput syncInput(const std::string& name) {
  const std::vector<uint8_t> file = readFile(sourcePath("fuzz/regressions/find_first_frame/" + name));
  SyncInput in;
  std::memcpy(&in.freeFormat, file.data(), 4);
  in.bytes.assign(file.begin() + 4, file.end());
  return in;
}

// Fourteen free-format Layer II frames of 400 bytes whose second header is broken. The first
// frame, which no header confirms, was measured as 800 bytes long (to the third header), and the
// headers every 800 bytes confirmed it: the walk, and a decoder after re-synchronising, took the
// rest of the stream in pairs of frames. The stream is measured again from the next frame now.
TEST(Regressions, FreeFormatFrameBeforeABrokenHeaderIsNotMeasuredDouble) {
  SyncInput in = syncInput("free-format-broken-header");
  int32_t frameLength = 0;
  const int32_t offset = mp3::findFirstFrame(in.bytes.data(), static_cast<int32_t>(in.bytes.size()),
                                             &in.freeFormat, &frameLength);
  EXPECT_EQ(offset, 800);
  EXPECT_EQ(frameLength, 400);
  EXPECT_EQ(in.freeFormat, 400);

  struct Walk {
    std::vector<int32_t> offsets, lengths;
  } walk;
  mp3::forEachFrame(in.bytes.data(), static_cast<int32_t>(in.bytes.size()),
                    [](void* context, const uint8_t*, int32_t length, int32_t at,
                       const mp3::FrameInfo*) -> int32_t {
                      Walk* w = static_cast<Walk*>(context);
                      w->offsets.push_back(at);
                      w->lengths.push_back(length);
                      return 0;
                    },
                    &walk);
  // The walk keeps the length it measured from frame to frame, as decoding does, to the last
  // frame.
  std::vector<int32_t> offsets;
  for (int32_t at = 800; at <= 5200; at += 400) offsets.push_back(at);
  EXPECT_EQ(walk.offsets, offsets);
  EXPECT_EQ(walk.lengths, std::vector<int32_t>(offsets.size(), 400));
}

// Frames of a walk, in order, as forEachFrame reports them.
struct WalkedFrame {
  int32_t offset, length;
};

std::vector<WalkedFrame> walkFrames(const std::vector<uint8_t>& bytes) {
  std::vector<WalkedFrame> frames;
  mp3::forEachFrame(bytes.data(), static_cast<int32_t>(bytes.size()),
                    [](void* context, const uint8_t*, int32_t length, int32_t at,
                       const mp3::FrameInfo*) -> int32_t {
                      static_cast<std::vector<WalkedFrame>*>(context)->push_back({at, length});
                      return 0;
                    },
                    &frames);
  return frames;
}

// Padded free-format Layer I headers 5 bytes apart, whose padding is a 4-byte slot: the search
// took the distance of 5 for a frame of 1 byte plus padding, and the walk and the decoder then
// reported frames of 1 byte after the first unpadded header. No frame is shorter than its
// header: those distances are no frame length.
TEST(Regressions, FreeFormatLengthIsNeverShorterThanAHeader) {
  std::vector<uint8_t> padded;
  for (int i = 0; i < 40; ++i) padded.insert(padded.end(), {0xFF, 0xFF, 0x02, 0x44, 0x00});
  for (int i = 0; i < 4; ++i) padded.insert(padded.end(), {0xFF, 0xFF, 0x00, 0x44, 0x00});
  int32_t freeFormat = 0;
  int32_t frameLength = 0;
  mp3::findFirstFrame(padded.data(), static_cast<int32_t>(padded.size()), &freeFormat,
                      &frameLength);
  EXPECT_TRUE(freeFormat == 0 || freeFormat >= 4) << freeFormat;

  // The same run, and the fuzzers' inputs: the frame walk's (the last byte is its stop control)
  // and decodeFrame's over pieces of the input (here the whole of it, frame after frame).
  std::vector<uint8_t> walked = regression("frames/free-format-frames-of-one-byte");
  walked.pop_back();
  const std::vector<uint8_t> decoded = regression("decode_frame/free-format-frames-of-one-byte");
  const std::vector<uint8_t>* inputs[] = {&padded, &walked, &decoded};
  for (const std::vector<uint8_t>* bytes : inputs) {
    const std::vector<WalkedFrame> frames = walkFrames(*bytes);
    for (const WalkedFrame& f : frames) {
      EXPECT_GE(f.length, 4) << "frame at " << f.offset;
      EXPECT_LE(f.offset + f.length, static_cast<int32_t>(bytes->size()));
    }
    mp3::DecoderState state;
    mp3::decoderReset(&state);
    std::vector<int16_t> pcm(2 * 1152);
    int32_t at = 0;
    while (at < static_cast<int32_t>(bytes->size())) {
      mp3::FrameInfo info;
      const int32_t samples = mp3::decodeFrame(&state, bytes->data() + at,
                                               static_cast<int32_t>(bytes->size()) - at,
                                               pcm.data(), &info);
      if (info.bytesConsumed <= 0) break;
      if (samples != 0) {
        EXPECT_GE(info.bytesConsumed, 4) << "frame ending at " << at + info.bytesConsumed;
      }
      at += info.bytesConsumed;
    }
  }
}

// Fills the stack below the caller with one byte value: the next call's locals start from it.
__attribute__((noinline)) void dirtyStack(uint8_t value) {
  volatile uint8_t area[256 * 1024];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = value;
}

// decodeFrame over the whole buffer, each call on a stack filled with `dirt` beforehand.
std::vector<int16_t> decodeOnDirtyStack(const std::vector<uint8_t>& bytes, uint8_t dirt) {
  mp3::DecoderState state;
  mp3::decoderReset(&state);
  std::vector<int16_t> all, pcm(2 * 1152);
  int32_t at = 0;
  while (at < static_cast<int32_t>(bytes.size())) {
    mp3::FrameInfo info;
    dirtyStack(dirt);
    const int32_t samples = mp3::decodeFrame(&state, bytes.data() + at,
                                             static_cast<int32_t>(bytes.size()) - at, pcm.data(),
                                             &info);
    if (info.bytesConsumed <= 0) break;
    all.insert(all.end(), pcm.begin(), pcm.begin() + samples * info.channels);
    at += info.bytesConsumed;
  }
  return all;
}

// libquenbar's samples from memory or fed in pieces of 97 bytes, every call on a stack filled
// with `dirt`.
std::vector<int16_t> quenbarOnDirtyStack(const std::vector<uint8_t>& bytes, bool feed,
                                         uint8_t dirt) {
  int error = 0;
  quenbar_mp3* h = feed ? quenbar_mp3_open_feed(0, &error)
                        : quenbar_mp3_open_memory(bytes.data(), bytes.size(), 0, &error);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return {};
  std::vector<int16_t> all, pcm(2 * 1152);
  size_t fed = 0;
  for (;;) {
    dirtyStack(dirt);
    const long n = quenbar_mp3_read_s16(h, pcm.data(), 1152);
    quenbar_mp3_info info;
    if (n > 0 && quenbar_mp3_get_info(h, &info) == 0) {
      all.insert(all.end(), pcm.begin(), pcm.begin() + n * info.channels);
    } else if (n == QUENBAR_MP3_NEED_MORE) {
      const size_t piece = std::min<size_t>(97, bytes.size() - fed);
      dirtyStack(dirt);
      const int taken = quenbar_mp3_feed(h, piece == 0 ? nullptr : bytes.data() + fed, piece);
      EXPECT_GE(taken, 0);
      fed += static_cast<size_t>(taken);
    } else if (n != QUENBAR_MP3_FORMAT_CHANGED) {
      EXPECT_EQ(n, 0);
      break;
    }
  }
  quenbar_mp3_close(h);
  return all;
}

// Joint stereo with intensity stereo whose left channel has short blocks and right channel long
// ones: the right channel's 21 scale factors were read as intensity positions in the left
// channel's 39 short-band entries, and the positions past them were bytes of the stack never
// written, so the same frames decoded differently from call to call (the whole buffer and its
// pieces, libquenbar from memory and fed). Those bands are no intensity bands now: the samples
// do not depend on what the stack held.
TEST(Regressions, IntensityPositionsPastTheRightChannelsScaleFactorsAreNone) {
  // The piecewise fuzzer's input: 3 control bytes, then the stream.
  const std::vector<uint8_t> input = regression("piecewise/intensity-short-left-long-right");
  const std::vector<uint8_t> stream(input.begin() + 3, input.end());
  const std::vector<int16_t> clean = decodeOnDirtyStack(stream, 0x00);
  EXPECT_FALSE(clean.empty());
  EXPECT_EQ(decodeOnDirtyStack(stream, 0xFF), clean);
  EXPECT_EQ(decodeOnDirtyStack(stream, 0x03), clean);
  testsupport::PieceOptions options;
  options.window = mp3::kSyncLookahead + input[0] * 97;
  options.largestPiece = input[1] == 255 ? options.window : input[1] + 1;
  options.seed = input[2] >> 1;
  options.index = (input[2] & 1) != 0;
  const testsupport::FrameLoopResult whole = testsupport::decodeWholeBuffer(stream.data(), stream.size());
  const testsupport::FrameLoopResult pieces =
      testsupport::decodeInPieces(stream.data(), stream.size(), options);
  EXPECT_TRUE(pieces.ok) << pieces.error;
  EXPECT_EQ(pieces.frames, whole.frames);
  EXPECT_TRUE(pieces.pcm == whole.pcm);

  // libquenbar's feed fuzzer's input: 8 control bytes, then the stream.
  const std::vector<uint8_t> api = regression("api_feed/intensity-short-left-long-right");
  const std::vector<uint8_t> apiStream(api.begin() + 8, api.end());
  const std::vector<int16_t> memory = quenbarOnDirtyStack(apiStream, false, 0x00);
  EXPECT_FALSE(memory.empty());
  EXPECT_TRUE(quenbarOnDirtyStack(apiStream, true, 0xFF) == memory);
  EXPECT_TRUE(quenbarOnDirtyStack(apiStream, false, 0x03) == memory);
}

// Free-format Layer I frames of 803 bytes whose first header is followed by another 3 bytes on
// (ff ff 00 ff ff 00 05): the plain search starts at a distance of 4 and finds 803 as the eighth
// distance it tries, but the indexed search counted the header 3 bytes on as a try, ran out of
// tries before 803 and found no frame. A caller that keeps an index (a stream fed in pieces) lost
// the two frames the whole buffer decodes.
TEST(Regressions, TheIndexedFreeFormatSearchTriesTheDistancesThePlainSearchTries) {
  // The piecewise fuzzer's input: 3 control bytes, then the stream.
  const std::vector<uint8_t> input = regression("piecewise/free-format-header-three-bytes-on");
  const std::vector<uint8_t> stream(input.begin() + 3, input.end());
  const int32_t length = static_cast<int32_t>(stream.size());
  for (mp3::DataEnd end : {mp3::DataEnd::kStreamEnds, mp3::DataEnd::kMoreMayFollow}) {
    int32_t plainFree = 0;
    const mp3::SyncResult plain =
        mp3::findFrameIndexed(stream.data(), length, end, false, &plainFree, nullptr);
    mp3::SyncIndex index;
    mp3::syncIndexReset(&index);
    int32_t indexedFree = 0;
    const mp3::SyncResult indexed =
        mp3::findFrameIndexed(stream.data(), length, end, false, &indexedFree, &index);
    EXPECT_EQ(indexed.offset, plain.offset);
    EXPECT_EQ(indexed.frameLength, plain.frameLength);
    EXPECT_EQ(indexed.needMore, plain.needMore);
    EXPECT_EQ(indexedFree, plainFree);
    if (end == mp3::DataEnd::kStreamEnds) {
      EXPECT_EQ(plain.offset, 51);
      EXPECT_EQ(plain.frameLength, 803);
    }
  }
  testsupport::PieceOptions options;
  options.window = mp3::kSyncLookahead + input[0] * 97;
  options.largestPiece = input[1] == 255 ? options.window : input[1] + 1;
  options.seed = input[2] >> 1;
  options.index = (input[2] & 1) != 0;
  ASSERT_TRUE(options.index);
  const testsupport::FrameLoopResult whole = testsupport::decodeWholeBuffer(stream.data(), stream.size());
  const testsupport::FrameLoopResult pieces =
      testsupport::decodeInPieces(stream.data(), stream.size(), options);
  EXPECT_TRUE(pieces.ok) << pieces.error;
  EXPECT_EQ(whole.frames.size(), 2u);
  EXPECT_EQ(pieces.frames, whole.frames);
}

// A VBRI description frame and one frame whose reservoir is missing, with an encoder delay of
// 5064 samples: the delay cuts the one frame of silence on the timeline, and memory opens the
// stream as empty. A feed reached the end inside get_info and called it a stream without audio
// (QUENBAR_MP3_ENOAUDIO); it is the same empty stream now.
TEST(Regressions, AFeedWhoseDelayCutsEverySampleIsEmptyAsInMemory) {
  // libquenbar's feed fuzzer's input: 8 control bytes, then the stream.
  const std::vector<uint8_t> input = regression("api_feed/vbri-delay-cuts-the-only-frame");
  const std::vector<uint8_t> stream(input.begin() + 8, input.end());
  int error = 0;
  int16_t pcm[2 * 1152];
  quenbar_mp3* m = quenbar_mp3_open_memory(stream.data(), stream.size(), 0, &error);
  ASSERT_NE(m, nullptr) << error;
  quenbar_mp3_info memory;
  ASSERT_EQ(quenbar_mp3_get_info(m, &memory), 0);
  EXPECT_EQ(memory.length, 0);
  EXPECT_EQ(memory.gapless_source, QUENBAR_MP3_GAPLESS_VBRI);
  EXPECT_EQ(quenbar_mp3_read_s16(m, pcm, 1152), 0);
  quenbar_mp3_close(m);

  quenbar_mp3* f = quenbar_mp3_open_feed(0, &error);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(quenbar_mp3_feed(f, stream.data(), stream.size()), static_cast<int>(stream.size()));
  quenbar_mp3_info fed;
  EXPECT_EQ(quenbar_mp3_get_info(f, &fed), QUENBAR_MP3_NEED_MORE);  // the tags at the end wait
  ASSERT_EQ(quenbar_mp3_feed(f, nullptr, 0), 0);
  ASSERT_EQ(quenbar_mp3_get_info(f, &fed), 0);
  EXPECT_EQ(fed.length, 0);
  EXPECT_EQ(fed.sample_rate, memory.sample_rate);
  EXPECT_EQ(fed.channels, memory.channels);
  EXPECT_EQ(fed.gapless_source, QUENBAR_MP3_GAPLESS_VBRI);
  EXPECT_EQ(quenbar_mp3_read_s16(f, pcm, 1152), 0);
  quenbar_mp3_close(f);
}

}  // namespace

// A WAVE file whose format chunk (of format tag 0xFFFF) claims 4 GiB: memory steps past the
// end, finds no data chunk and refuses another format; a feed stepped over the rest of the input
// as the chunk and then found no audio in nothing. Both refuse the format now.
TEST(Regressions, AWaveChunkPastTheEndIsTheSameFormatToAFeed) {
  const std::vector<uint8_t> input = regression("api_feed/wave-format-chunk-past-the-end");
  const std::vector<uint8_t> stream(input.begin() + 8, input.end());
  int error = 0;
  EXPECT_EQ(quenbar_mp3_open_memory(stream.data(), stream.size(), 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EFORMAT);
  quenbar_mp3* f = quenbar_mp3_open_feed(0, &error);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(quenbar_mp3_feed(f, stream.data(), stream.size()), static_cast<int>(stream.size()));
  ASSERT_EQ(quenbar_mp3_feed(f, nullptr, 0), 0);
  quenbar_mp3_info info;
  EXPECT_EQ(quenbar_mp3_get_info(f, &info), QUENBAR_MP3_EFORMAT);
  quenbar_mp3_close(f);
}
