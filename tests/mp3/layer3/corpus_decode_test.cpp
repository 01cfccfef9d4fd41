// SPDX-License-Identifier: MIT OR Apache-2.0
// Every Layer III stream of the corpus decoded frame by frame and compared, frame-aligned, with
// libmpg123 (and libmad where libmpg123 disagrees): the peak signal-to-noise ratio of each file,
// 10 log10(32767^2 / mean squared difference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "mp3/frame/decoder.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_oracle.h"

using namespace testsupport;

namespace {

struct OurFrame {
  size_t index;     // in the stream's list of genuine frames
  int64_t offset;
  int32_t length;
  int32_t samples;  // per channel; 0 when not decoded
  int32_t channels;
  bool afterGap;    // the previous frame found did not end where this one starts
  std::vector<int16_t> pcm;
};

// Decodes the bytes frame by frame as a caller of decodeFrame does, from an exact-size copy (so
// that AddressSanitizer sees any read past the end). Each frame is identified by where it ends.
std::vector<OurFrame> decodeOurs(const std::vector<uint8_t>& file, size_t begin, size_t end,
                                 const std::vector<CorpusFrame>& made) {
  std::map<int64_t, size_t> byEnd;
  for (size_t i = 0; i < made.size(); ++i) byEnd[made[i].offset + made[i].length] = i;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[end - begin]);
  std::memcpy(copy.get(), file.data() + begin, end - begin);
  auto state = std::make_unique<mp3::DecoderState>();
  std::memset(state.get(), 0, sizeof(*state));
  std::vector<OurFrame> frames;
  std::vector<int16_t> pcm(2 * 1152);
  int32_t pos = 0;
  const int32_t length = static_cast<int32_t>(end - begin);
  int64_t previousEnd = -1;
  while (pos < length) {
    mp3::FrameInfo info{};
    const int32_t samples =
        mp3::decodeFrame(state.get(), copy.get() + pos, length - pos, pcm.data(), &info);
    if (info.bytesConsumed == 0) break;
    const int64_t frameEnd = static_cast<int64_t>(begin) + pos + info.bytesConsumed;
    pos += info.bytesConsumed;
    auto it = byEnd.find(frameEnd);
    if (it == byEnd.end()) continue;  // bytes dropped in a search, or a frame not of the stream
    const CorpusFrame& m = made[it->second];
    OurFrame f{it->second, m.offset, m.length, samples, info.channels, previousEnd != m.offset, {}};
    f.pcm.assign(pcm.begin(), pcm.begin() + samples * info.channels);
    frames.push_back(std::move(f));
    previousEnd = frameEnd;
  }
  return frames;
}

struct Comparison {
  int64_t frames = 0;   // frames compared
  int64_t samples = 0;  // values compared
  double squared = 0;
  int maxDiff = 0;
  double psnr() const {
    if (samples == 0) return 0;
    const double mse = squared / static_cast<double>(samples);
    return mse == 0 ? 999.0 : 10 * std::log10(32767.0 * 32767.0 / mse);
  }
};

// main_data_begin of a Layer III frame and the number of main-data bytes it carries.
struct MainData {
  int begin;
  int bytes;
};

MainData mainDataOf(const std::vector<uint8_t>& file, int64_t offset, int32_t length) {
  const uint8_t* h = file.data() + offset;
  const bool mpeg1 = (h[1] & 0x08) != 0;
  const bool mono = (h[3] & 0xC0) == 0xC0;
  const int crc = (h[1] & 1) ? 0 : 2;
  const int side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const uint8_t* p = h + 4 + crc;
  const int begin = mpeg1 ? (p[0] << 1) | (p[1] >> 7) : p[0];
  return {begin, length - 4 - crc - side};
}

// For each frame of a decoder's list, the number of frames before it that the decoder decoded
// in one unbroken run from the stream's real bits: frames that directly follow one another, each
// decoded, each with all its main data in the run's frames.
template <typename Frame>
std::vector<int> decodedRuns(const std::vector<Frame>& frames, const std::vector<uint8_t>& file) {
  std::vector<int> runs;
  int64_t available = 0;
  int run = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool follows = i > 0 && frames[i - 1].offset + frames[i - 1].length == frames[i].offset;
    if (!follows) {
      available = 0;
      run = 0;
    }
    runs.push_back(run);
    const MainData m = mainDataOf(file, frames[i].offset, frames[i].length);
    run = (frames[i].samples > 0 && available >= m.begin) ? run + 1 : 0;
    available += m.bytes;
  }
  return runs;
}

// Compares the frames that both decoders decoded from the stream's real bits after at least two
// granules decoded the same way (the overlap store and the synthesis history then hold the same
// signal in both). Frames right after a re-synchronisation, or whose main data or state reaches
// into a frame one of the decoders skipped, differ by design and are left out. The reference is
// the oracle's decoding of `refFile`, whose genuine frames `refMade` correspond one to one to
// those of the stream decoded by us (the clean original of a damaged copy, or the stream itself).
Comparison compare(const std::vector<OurFrame>& ours, const OracleStream& oracle,
                   const std::vector<uint8_t>& refFile, const std::vector<CorpusFrame>& refMade,
                   int granulesPerFrame) {
  std::map<int64_t, size_t> theirs;
  for (size_t i = 0; i < oracle.frames.size(); ++i) theirs[oracle.frames[i].offset] = i;
  const std::vector<int> theirRuns = decodedRuns(oracle.frames, refFile);
  const int framesNeeded = granulesPerFrame == 2 ? 1 : 2;
  Comparison c;
  int ourRun = 0;
  for (size_t k = 0; k < ours.size(); ++k) {
    const OurFrame& f = ours[k];
    if (f.afterGap) ourRun = 0;
    const int runBefore = ourRun;
    ourRun = f.samples > 0 ? ourRun + 1 : 0;
    if (f.samples == 0 || runBefore < framesNeeded) continue;
    auto it = theirs.find(refMade.at(f.index).offset);
    if (it == theirs.end()) continue;
    const OracleFrame& o = oracle.frames[it->second];
    if (o.samples == 0 || theirRuns[it->second] < framesNeeded) continue;
    EXPECT_EQ(o.samples, f.samples);
    EXPECT_EQ(o.channels, f.channels);
    if (o.samples != f.samples || o.channels != f.channels) continue;
    const int16_t* ref = oracle.pcm.data() + o.pcmIndex;
    for (size_t i = 0; i < f.pcm.size(); ++i) {
      const int d = f.pcm[i] - ref[i];
      c.squared += static_cast<double>(d) * d;
      c.maxDiff = std::max(c.maxDiff, std::abs(d));
    }
    c.samples += static_cast<int64_t>(f.pcm.size());
    ++c.frames;
  }
  return c;
}

TEST(Layer3Corpus, EveryStreamMatchesLibmpg123) {
  const std::vector<CorpusStream> corpus = loadCorpus();
  double worst = 1e9;
  std::string worstName;
  int streams = 0;
  for (const CorpusStream& s : corpus) {
    if (s.layer != 3) continue;
    SCOPED_TRACE(s.file);
    ++streams;
    const std::vector<uint8_t> data = readFile(s.path());
    size_t end = data.size();
    if (s.id3v1) end -= 128;
    const std::vector<CorpusFrame> made = corpusFrames(s);
    const std::vector<OurFrame> ours = decodeOurs(data, static_cast<size_t>(s.id3v2), end, made);

    // Every frame of the stream is found; in a clean stream all but the information frame (and
    // frames whose main data reaches back before the stream's start) are decoded.
    int decoded = 0, audioFrames = 0;
    for (const auto& f : ours) decoded += f.samples > 0;
    for (const auto& f : made) audioFrames += !f.info;
    if (s.clean()) {
      EXPECT_EQ(ours.size(), made.size());
      EXPECT_GE(decoded, audioFrames - 1);
    } else {
      EXPECT_GE(decoded, audioFrames * 8 / 10);
    }

    // Damaged copies are compared with the oracle's decoding of their clean original:
    // libmpg123 itself does not always decode the frames after inserted garbage as it decodes
    // them in the clean stream.
    const CorpusStream* reference = &s;
    for (const CorpusStream& o : corpus) {
      if (s.source != "-" && o.name == s.source) reference = &o;
    }
    ASSERT_TRUE(s.source == "-" || reference != &s) << "no stream " << s.source;
    const std::vector<uint8_t> refData = reference == &s ? data : readFile(reference->path());
    const std::vector<CorpusFrame> refMade = corpusFrames(*reference);
    ASSERT_EQ(refMade.size(), made.size());
    const OracleStream mpg = mpg123Decode(refData);
    ASSERT_TRUE(mpg.ok) << mpg.error;
    const int granules = s.version == "1" ? 2 : 1;
    const Comparison c = compare(ours, mpg, refData, refMade, granules);
    EXPECT_GE(c.frames, audioFrames * 7 / 10) << "too few frames compared";
    std::printf("%-44s frames %4lld/%4d  max diff %d  PSNR %.2f dB", s.name.c_str(),
                static_cast<long long>(c.frames), audioFrames, c.maxDiff, c.psnr());
    if (c.psnr() < 110) {
      const OracleStream mad = madDecode(refData);
      const Comparison m = compare(ours, mad, refData, refMade, granules);
      std::printf("  (libmad: %.2f dB over %lld frames)", m.psnr(), static_cast<long long>(m.frames));
    }
    std::printf("\n");
    EXPECT_GE(c.psnr(), 110.0);
    if (c.psnr() < worst) {
      worst = c.psnr();
      worstName = s.name;
    }
  }
  std::printf("worst PSNR against libmpg123: %.2f dB (%s), %d streams\n", worst, worstName.c_str(),
              streams);
  EXPECT_GE(streams, 26);
}

}  // namespace
