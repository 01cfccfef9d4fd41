// Gapless decoding against libmpg123's (its default) on the lame corpus: the same length, the
// source's exact sample count where the stream has lame's tag, and the same samples (within the
// two decoders' rounding).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quenbar/mp3.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_oracle.h"

using namespace testsupport;

namespace {

struct Decoded {
  std::vector<int16_t> pcm;
  quenbar_mp3_info atOpen{};
  int channels = 0;
};

Decoded decodeMemory(const std::vector<uint8_t>& bytes, unsigned flags) {
  Decoded d;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), flags, &error);
  EXPECT_NE(h, nullptr) << quenbar_strerror(error);
  if (h == nullptr) return d;
  EXPECT_EQ(quenbar_mp3_get_info(h, &d.atOpen), 0);
  d.channels = d.atOpen.channels;
  std::vector<int16_t> pcm(2 * 4096);
  long n;
  while ((n = quenbar_mp3_read_s16(h, pcm.data(), 4096)) > 0) {
    d.pcm.insert(d.pcm.end(), pcm.begin(), pcm.begin() + n * d.channels);
  }
  EXPECT_EQ(n, 0) << quenbar_strerror(static_cast<int>(n));
  quenbar_mp3_close(h);
  return d;
}

// The peak signal-to-noise ratio at zero shift, 10 log10(32767^2 / mean squared difference),
// as the decoder's other comparisons with libmpg123 measure it.
double psnrDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  double sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (sum == 0) return INFINITY;
  return 10 * std::log10(32767.0 * 32767.0 / (sum / static_cast<double>(n)));
}

TEST(Gapless, LengthsAndSamplesEqualLibmpg123sGaplessDecodingOnTheLameCorpus) {
  int tagged = 0, untagged = 0;
  for (const CorpusStream& s : loadCorpus()) {
    // Clean streams: in junk and garbage libmpg123 finds frames of its own (a 12 kHz frame in
    // the garbage of one copy), which this decoder's synchroniser rightly refuses.
    if (s.encoder != "lame" || !s.clean()) continue;
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> bytes = readFile(s.path());
    const OracleStream ref = mpg123DecodeGapless(bytes);
    ASSERT_TRUE(ref.ok) << ref.error;
    // libmpg123 announces its format again after a resynchronisation; it stays the same.
    ASSERT_GE(ref.frames.size(), 1u);
    for (const OracleFrame& f : ref.frames) {
      ASSERT_EQ(f.channels, ref.frames[0].channels);
      ASSERT_EQ(f.sampleRate, ref.frames[0].sampleRate);
    }
    const Decoded ours = decodeMemory(bytes, 0);
    const int channels = ref.frames[0].channels;
    ASSERT_EQ(ours.channels, channels);
    EXPECT_EQ(ours.pcm.size() / channels, ref.pcm.size() / channels);
    EXPECT_GE(psnrDb(ours.pcm, ref.pcm), 110.0);
    if (s.info) {
      // lame's tag: the source's exact length (3 s), known at open.
      ++tagged;
      EXPECT_EQ(static_cast<int64_t>(ours.pcm.size() / channels), 3 * s.rate);
      EXPECT_EQ(ours.atOpen.length, 3 * s.rate);
      EXPECT_EQ(ours.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_LAME);
      EXPECT_NE(ours.atOpen.vbr_header, QUENBAR_MP3_VBR_HEADER_NONE);
      EXPECT_GT(ours.atOpen.encoder_delay, 0);
    } else if (!s.info) {
      ++untagged;
      // No tag: nothing is cut; every frame as NO_GAPLESS gives it.
      EXPECT_EQ(ours.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_NONE);
      EXPECT_TRUE(ours.pcm == decodeMemory(bytes, QUENBAR_MP3_NO_GAPLESS).pcm);
    }
  }
  EXPECT_GE(tagged, 15);
  EXPECT_GE(untagged, 1);
}

// A stream cut out of a longer one: its first frames point back into a reservoir that is not
// there. libmpg123 keeps them on the timeline as silence, and so does the default mode; the
// length is libmpg123's to the sample and the samples agree with it.
TEST(Gapless, AStreamCutFromALongerOneKeepsItsTimeline) {
  int cuts = 0;
  for (const CorpusStream& s : loadCorpus()) {
    if (s.encoder != "lame" || !s.clean() || s.info || s.layer != 3) continue;
    const std::vector<uint8_t> bytes = readFile(s.path());
    const std::vector<CorpusFrame> frames = corpusFrames(s);
    for (size_t at : {size_t{7}, frames.size() / 2}) {
      SCOPED_TRACE(s.name + " cut at frame " + std::to_string(at));
      const std::vector<uint8_t> cut(bytes.begin() + frames[at].offset, bytes.end());
      const OracleStream ref = mpg123DecodeGapless(cut);
      ASSERT_TRUE(ref.ok) << ref.error;
      const Decoded ours = decodeMemory(cut, 0);
      const Decoded plain = decodeMemory(cut, QUENBAR_MP3_NO_GAPLESS);
      ASSERT_GT(ours.channels, 0);
      EXPECT_EQ(ours.pcm.size(), ref.pcm.size());
      EXPECT_EQ(ours.atOpen.length * ours.channels, static_cast<int64_t>(ref.pcm.size()));
      EXPECT_GE(psnrDb(ours.pcm, ref.pcm), 110.0);
      // NO_GAPLESS leaves the frames without their reservoir out.
      EXPECT_LT(plain.pcm.size(), ours.pcm.size());
      ++cuts;
    }
  }
  EXPECT_GE(cuts, 2);
}

}  // namespace
