// SPDX-License-Identifier: MIT OR Apache-2.0
// The frame decoding driver on Layer I/II streams from the test writer: when it trusts the
// previous header, when it searches again, what it reports and what it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mp3/frame/decoder.h"
#include "tests/support/mpeg_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::FrameHeader;

struct Stream {
  Bytes bytes;
  std::vector<size_t> offsets;  // where each frame starts
};

FrameHeader layer2Header(int mode = testsupport::kJointStereo) {
  FrameHeader h;
  h.version = testsupport::kMpeg1;
  h.layer = 2;
  h.bitrateIndex = 10;  // 192 kbit/s, 44.1 kHz: 626 bytes, 627 with padding
  h.mode = mode;
  h.modeExtension = 1;
  return h;
}

Stream makeStream(FrameHeader h, int frames, uint32_t seed, int freeFormatBytes = 0) {
  std::mt19937 rng(seed);
  Stream s;
  for (int i = 0; i < frames; ++i) {
    h.padding = i % 3 == 1;
    s.offsets.push_back(s.bytes.size());
    testsupport::Layer12Frame f = testsupport::randomLayer12Frame(&rng, h, freeFormatBytes);
    EXPECT_TRUE(testsupport::writeLayer12Frame(f, &s.bytes));
  }
  s.offsets.push_back(s.bytes.size());
  return s;
}

// The decoder's inputs are exact-size heap blocks so that AddressSanitizer sees any read past
// them.
struct Input {
  std::unique_ptr<uint8_t[]> data;
  int32_t length;
};

Input slice(const Bytes& bytes, size_t from, size_t to) {
  Input in{std::unique_ptr<uint8_t[]>(new uint8_t[to - from > 0 ? to - from : 1]),
           static_cast<int32_t>(to - from)};
  if (to > from) std::memcpy(in.data.get(), bytes.data() + from, to - from);
  return in;
}

struct Decoder {
  std::unique_ptr<mp3::DecoderState> state{new mp3::DecoderState};
  Decoder() {
    std::memset(state.get(), 0x5A, sizeof(mp3::DecoderState));
    mp3::decoderReset(state.get());
  }
  // Marks a field that Layer I/II never touch; it survives exactly as long as the state is not
  // cleared by a re-synchronisation.
  void mark() { state->reservoir[100] = 0xA5; }
  bool marked() const { return state->reservoir[100] == 0xA5; }
};

constexpr int16_t kCanary = 0x7EED;

struct Output {
  std::vector<int16_t> pcm = std::vector<int16_t>(2 * 1152 + 64, kCanary);
  // Samples written: everything before the first canary run at the end.
  size_t written() const {
    size_t n = pcm.size();
    while (n > 0 && pcm[n - 1] == kCanary) --n;
    return n;
  }
};

TEST(DecodeFrame, FastPathKeepsTheStreamState) {
  Stream s = makeStream(layer2Header(), 6, 1);
  Decoder d;
  mp3::FrameInfo info{};
  Output first;
  Input in = slice(s.bytes, 0, s.bytes.size());
  ASSERT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), in.length, first.pcm.data(), &info), 1152);
  EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(s.offsets[1]));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.layer, 2);
  EXPECT_EQ(info.bitrateKbps, 192);
  EXPECT_EQ(first.written(), 2u * 1152);
  EXPECT_EQ(d.state->lastHeader[0], 0xFF);
  d.mark();
  for (int i = 1; i < 5; ++i) {
    Input rest = slice(s.bytes, s.offsets[i], s.bytes.size());
    Output out;
    ASSERT_EQ(mp3::decodeFrame(d.state.get(), rest.data.get(), rest.length, out.pcm.data(), &info),
              1152);
    EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(s.offsets[i + 1] - s.offsets[i]));
    EXPECT_TRUE(d.marked()) << "frame " << i << " re-synchronised";
  }
}

TEST(DecodeFrame, HistoryCarriesIntoTheNextFrame) {
  // The second frame decoded after the first differs from the same frame decoded from a fresh
  // start (whose synthesis begins against silence), and only in its first 15 slots.
  Stream s = makeStream(layer2Header(), 4, 2);
  Decoder continued;
  mp3::FrameInfo info{};
  Output a, b, c;
  Input all = slice(s.bytes, 0, s.bytes.size());
  mp3::decodeFrame(continued.state.get(), all.data.get(), all.length, a.pcm.data(), &info);
  Input rest = slice(s.bytes, s.offsets[1], s.bytes.size());
  ASSERT_EQ(mp3::decodeFrame(continued.state.get(), rest.data.get(), rest.length, b.pcm.data(), &info),
            1152);
  Decoder fresh;
  ASSERT_EQ(mp3::decodeFrame(fresh.state.get(), rest.data.get(), rest.length, c.pcm.data(), &info),
            1152);
  int differing = 0;
  for (size_t i = 0; i < 2 * 1152; ++i) {
    if (b.pcm[i] != c.pcm[i]) {
      ++differing;
      EXPECT_LT(i, 2u * 32 * 15) << "sample " << i << " beyond the window's reach differs";
    }
  }
  EXPECT_GT(differing, 100);
}

TEST(DecodeFrame, JunkBeforeTheFirstFrame) {
  Stream s = makeStream(layer2Header(), 5, 3);
  Bytes withJunk = s.bytes;
  withJunk.insert(withJunk.begin(), 100, 0x11);
  Decoder d;
  mp3::FrameInfo info{};
  Output out;
  Input in = slice(withJunk, 0, withJunk.size());
  EXPECT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), in.length, out.pcm.data(), &info), 1152);
  EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(100 + s.offsets[1]));
}

TEST(DecodeFrame, BadFrameForcesResynchronisation) {
  // Frame 2's audio data is all ones: its allocation asks for far more bits than the frame has.
  Stream s = makeStream(layer2Header(), 6, 4);
  for (size_t i = s.offsets[2] + 4; i < s.offsets[3]; ++i) s.bytes[i] = 0xFF;
  Decoder d;
  mp3::FrameInfo info{};
  Output out;
  for (int i = 0; i < 2; ++i) {
    Input in = slice(s.bytes, s.offsets[i], s.bytes.size());
    ASSERT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), in.length, out.pcm.data(), &info), 1152);
  }
  d.mark();
  Input bad = slice(s.bytes, s.offsets[2], s.bytes.size());
  EXPECT_EQ(mp3::decodeFrame(d.state.get(), bad.data.get(), bad.length, out.pcm.data(), &info), 0);
  EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(s.offsets[3] - s.offsets[2]));
  EXPECT_EQ(info.layer, 2);
  EXPECT_NE(d.state->lastHeader[0], 0xFF);
  EXPECT_TRUE(d.marked());  // the bad frame itself clears nothing
  // The next frame matches, but the call searches afresh and so starts from a cleared state.
  Input next = slice(s.bytes, s.offsets[3], s.bytes.size());
  EXPECT_EQ(mp3::decodeFrame(d.state.get(), next.data.get(), next.length, out.pcm.data(), &info),
            1152);
  EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(s.offsets[4] - s.offsets[3]));
  EXPECT_FALSE(d.marked());
  EXPECT_EQ(d.state->lastHeader[0], 0xFF);
}

TEST(DecodeFrame, ProbeWithoutPcmThenDecodeOnTheFastPath) {
  Stream s = makeStream(layer2Header(), 5, 5);
  Decoder d;
  mp3::FrameInfo info{-1, -1, -1, -1, -1};
  Input in = slice(s.bytes, 0, s.bytes.size());
  EXPECT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), in.length, nullptr, &info), 1152);
  EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(s.offsets[1]));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.layer, 2);
  EXPECT_EQ(info.bitrateKbps, 192);
  d.mark();
  Input next = slice(s.bytes, s.offsets[1], s.bytes.size());
  Output out;
  EXPECT_EQ(mp3::decodeFrame(d.state.get(), next.data.get(), next.length, out.pcm.data(), &info),
            1152);
  EXPECT_TRUE(d.marked());
  EXPECT_EQ(out.written(), 2u * 1152);
}

TEST(DecodeFrame, LastFrameThatFillsTheBufferExactly) {
  Stream s = makeStream(layer2Header(), 4, 6);
  Decoder d;
  mp3::FrameInfo info{};
  Output out;
  for (int i = 0; i < 3; ++i) {
    Input in = slice(s.bytes, s.offsets[i], s.bytes.size());
    ASSERT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), in.length, out.pcm.data(), &info), 1152);
  }
  d.mark();
  Input last = slice(s.bytes, s.offsets[3], s.offsets[4]);
  EXPECT_EQ(mp3::decodeFrame(d.state.get(), last.data.get(), last.length, out.pcm.data(), &info),
            1152);
  EXPECT_EQ(info.bytesConsumed, last.length);
  EXPECT_TRUE(d.marked());  // fast path

  // A lone frame that fills the buffer is also found by a fresh search.
  Decoder fresh;
  EXPECT_EQ(mp3::decodeFrame(fresh.state.get(), last.data.get(), last.length, out.pcm.data(), &info),
            1152);
  EXPECT_EQ(info.bytesConsumed, last.length);
}

// The last frame of a stream that ends in 1 to 3 stray bytes: trusted after the frames before
// it (no header fits there, and none is owed), not by a fresh search, which needs a following
// header or an exact fit.
TEST(DecodeFrame, LastFrameWithOneToThreeStrayBytes) {
  Stream s = makeStream(layer2Header(), 3, 7);
  for (int stray = 1; stray <= 3; ++stray) {
    Decoder d;
    mp3::FrameInfo info{};
    Output out;
    for (int i = 0; i < 2; ++i) {
      Input rest = slice(s.bytes, s.offsets[i], s.bytes.size());
      ASSERT_EQ(mp3::decodeFrame(d.state.get(), rest.data.get(), rest.length, out.pcm.data(), &info),
                1152);
    }
    Bytes tail(s.bytes.begin() + static_cast<long>(s.offsets[2]), s.bytes.end());
    tail.insert(tail.end(), static_cast<size_t>(stray), 0x00);
    Input last = slice(tail, 0, tail.size());
    d.mark();
    EXPECT_EQ(mp3::decodeFrame(d.state.get(), last.data.get(), last.length, out.pcm.data(), &info),
              1152);
    EXPECT_EQ(info.bytesConsumed, last.length - stray) << stray;
    EXPECT_TRUE(d.marked());  // fast path
    EXPECT_EQ(out.written(), 2u * 1152);

    Decoder fresh;
    EXPECT_EQ(mp3::decodeFrame(fresh.state.get(), last.data.get(), last.length, out.pcm.data(), &info), 0);
    EXPECT_EQ(info.bytesConsumed, last.length - 4) << stray;
    EXPECT_NE(fresh.state->lastHeader[0], 0xFF);
  }
}

// The frame before whatever ends a stream: trusted when a tag, another stream's header, or a
// frame's length of bytes without a header of the stream follows it (or the data ends there);
// not when a header of the stream lies in those bytes or inside the frame (the stream may go on
// after damage, or the frame may have been cut short by a new start of the stream).
TEST(DecodeFrame, LastFrameBeforeWhatEndsTheStream) {
  Stream s = makeStream(layer2Header(), 6, 11);
  const Bytes third(s.bytes.begin() + static_cast<long>(s.offsets[2]),
                    s.bytes.begin() + static_cast<long>(s.offsets[3]));
  const Bytes later(s.bytes.begin() + static_cast<long>(s.offsets[3]), s.bytes.end());
  const size_t length = third.size();
  auto text = [](const char* t, size_t n) {
    Bytes b(n, 0x20);
    std::memcpy(b.data(), t, std::strlen(t));
    return b;
  };
  auto junk = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 71 + 3) & 0x7F);
    return b;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Stream other = makeStream([] {
    FrameHeader h = layer2Header();
    h.sampleRateIndex = 1;  // 48 kHz
    return h;
  }(), 1, 12);
  // The third frame cut in the middle, where the stream starts again.
  Bytes cut(third.begin(), third.begin() + static_cast<long>(length / 2));
  cut = cat(cat(cut, later), junk(2000));

  struct Case {
    const char* what;
    Bytes bytes;  // from the third frame on
    bool trusted;
  };
  const Case cases[] = {
      {"an APEv2 footer", cat(third, text("APETAGEX", 32)), true},
      {"an ID3v1 tag", cat(third, text("TAG", 128)), true},
      {"a Lyrics3v2 block", cat(third, text("LYRICSBEGIN", 40)), true},
      {"an ID3v2 tag", cat(third, text("ID3", 40)), true},
      {"another sample rate's frame", cat(third, other.bytes), true},
      {"a frame's length of junk, then the stream", cat(cat(third, junk(length)), later), true},
      {"junk to the end", cat(third, junk(300)), true},
      {"4 stray bytes", cat(third, junk(4)), true},
      {"a byte short of a frame's length of junk, then the stream",
       cat(cat(third, junk(length - 1)), later), false},
      {"3 bytes of junk, then the stream", cat(cat(third, junk(3)), later), false},
      {"the start of a tag's name, then the stream", cat(cat(third, text("APET", 4)), later), false},
      {"a frame cut short by the stream starting again", cut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d;
    mp3::FrameInfo info{};
    Output out;
    for (int i = 0; i < 2; ++i) {
      Input rest = slice(s.bytes, s.offsets[i], s.bytes.size());
      ASSERT_EQ(mp3::decodeFrame(d.state.get(), rest.data.get(), rest.length, out.pcm.data(), &info),
                1152);
    }
    d.mark();
    Input in = slice(c.bytes, 0, c.bytes.size());
    const int32_t n = mp3::decodeFrame(d.state.get(), in.data.get(), in.length, out.pcm.data(), &info);
    if (c.trusted) {
      EXPECT_EQ(n, 1152);
      EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(length));
      EXPECT_TRUE(d.marked());
    } else {
      EXPECT_FALSE(d.marked());  // searched afresh
      EXPECT_NE(info.bytesConsumed, static_cast<int32_t>(length));
    }
  }
}

TEST(DecodeFrame, FourBytesOrFewer) {
  Stream s = makeStream(layer2Header(), 2, 8);
  for (int32_t length = 0; length <= 4; ++length) {
    Decoder d;
    mp3::FrameInfo info{-1, 7, 7, 7, 7};
    Input in = slice(s.bytes, 0, static_cast<size_t>(length));
    EXPECT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), length, nullptr, &info), 0);
    EXPECT_EQ(info.bytesConsumed, 0);
    EXPECT_EQ(info.channels, 7);  // untouched when no frame is found
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(d.state.get());
    for (size_t i = 0; i < sizeof(mp3::DecoderState); ++i) ASSERT_EQ(raw[i], 0) << i;
  }
}

TEST(DecodeFrame, OutputSizesAndLayout) {
  using namespace testsupport;
  struct Case {
    const char* what;
    FrameHeader h;
    int samples;
  };
  FrameHeader monoLayer1;
  monoLayer1.layer = 1;
  monoLayer1.bitrateIndex = 6;
  monoLayer1.mode = kSingleChannel;
  FrameHeader lsfLayer2 = layer2Header(kDualChannel);
  lsfLayer2.version = kMpeg2;
  lsfLayer2.sampleRateIndex = 1;
  const Case cases[] = {{"mono Layer I", monoLayer1, 384},
                        {"stereo Layer II", layer2Header(kStereo), 1152},
                        {"MPEG-2 dual-channel Layer II", lsfLayer2, 1152}};
  for (const Case& c : cases) {
    Stream s = makeStream(c.h, 3, 9);
    Decoder d;
    mp3::FrameInfo info{};
    Output out;
    Input in = slice(s.bytes, 0, s.bytes.size());
    EXPECT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), in.length, out.pcm.data(), &info),
              c.samples)
        << c.what;
    int channels = c.h.mode == kSingleChannel ? 1 : 2;
    EXPECT_EQ(info.channels, channels) << c.what;
    EXPECT_EQ(out.written(), static_cast<size_t>(channels * c.samples)) << c.what;
    EXPECT_EQ(info.sampleRate, headerHz(c.h)) << c.what;
  }
}

TEST(DecodeFrame, WrongCrcDecodesLikeTheRightOne) {
  FrameHeader h = layer2Header();
  h.crc = true;
  std::mt19937 rng(10);
  Bytes right, wrong;
  for (int i = 0; i < 3; ++i) {
    testsupport::Layer12Frame f = testsupport::randomLayer12Frame(&rng, h);
    ASSERT_TRUE(testsupport::writeLayer12Frame(f, &right));
    f.corruptCrc = true;
    ASSERT_TRUE(testsupport::writeLayer12Frame(f, &wrong));
  }
  ASSERT_NE(right, wrong);
  Output a, b;
  mp3::FrameInfo info{};
  Decoder d1, d2;
  Input in1 = slice(right, 0, right.size());
  Input in2 = slice(wrong, 0, wrong.size());
  EXPECT_EQ(mp3::decodeFrame(d1.state.get(), in1.data.get(), in1.length, a.pcm.data(), &info), 1152);
  EXPECT_EQ(mp3::decodeFrame(d2.state.get(), in2.data.get(), in2.length, b.pcm.data(), &info), 1152);
  EXPECT_EQ(a.pcm, b.pcm);
}

TEST(DecodeFrame, FreeFormatLengthFoundOnceThenTrusted) {
  FrameHeader h = layer2Header(testsupport::kStereo);
  h.bitrateIndex = 0;
  Stream s = makeStream(h, 14, 11, 700);
  Decoder d;
  mp3::FrameInfo info{};
  Output out;
  Input in = slice(s.bytes, 0, s.bytes.size());
  ASSERT_EQ(mp3::decodeFrame(d.state.get(), in.data.get(), in.length, out.pcm.data(), &info), 1152);
  EXPECT_EQ(d.state->freeFormatSize, 700);
  EXPECT_EQ(info.bitrateKbps, 0);
  EXPECT_EQ(info.bytesConsumed, 700);
  d.mark();
  for (int i = 1; i < 14; ++i) {
    Input rest = slice(s.bytes, s.offsets[i], s.bytes.size());
    ASSERT_EQ(mp3::decodeFrame(d.state.get(), rest.data.get(), rest.length, out.pcm.data(), &info),
              1152);
    EXPECT_EQ(info.bytesConsumed, static_cast<int32_t>(s.offsets[i + 1] - s.offsets[i]));
    EXPECT_TRUE(d.marked());
  }
}

TEST(DecodeFrame, LayerThreeFramesAreConsumed) {
  // Header and zero side information: the frame is reported and skipped whole.
  FrameHeader h;
  h.layer = 3;
  h.bitrateIndex = 9;  // 128 kbit/s, 44.1 kHz: 417 bytes
  Bytes bytes;
  for (int i = 0; i < 3; ++i) {
    auto header = testsupport::headerBytes(h);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.resize(bytes.size() + 413, 0);
  }
  Decoder d;
  mp3::FrameInfo info{};
  Output out;
  Input in = slice(bytes, 0, bytes.size());
  mp3::decodeFrame(d.state.get(), in.data.get(), in.length, out.pcm.data(), &info);
  EXPECT_EQ(info.bytesConsumed, 417);
  EXPECT_EQ(info.layer, 3);
}

}  // namespace
