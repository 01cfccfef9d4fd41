// SPDX-License-Identifier: MIT OR Apache-2.0
// Streams in the shapes that files in the wild have (scripts/make-corpus, shapes.txt): clips of
// a few frames before APE, Lyrics3 and ID3v1 tags, a few frames of one rate spliced before the
// head of another rate's frame, whole streams ending in 1 to 3 stray bytes, and excerpts cut out
// of a longer stream, against libmpg123 and against the frames as they were written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mp3/front/front.h"
#include "tests/support/conformance.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_oracle.h"

using namespace testsupport;

namespace {

struct Shape {
  CorpusStream s;
  std::vector<uint8_t> bytes;
  std::vector<CorpusFrame> frames;
  int samplesPerFrame;
};

std::vector<Shape> loadAll() {
  std::vector<Shape> shapes;
  for (const CorpusStream& s : loadShapes()) {
    Shape x{s, readFile(s.path()), corpusFrames(s), s.layer == 2 || s.version == "1" ? 1152 : 576};
    shapes.push_back(std::move(x));
  }
  return shapes;
}

// Every shape decodes as libmpg123 decodes it: the same frames within one (lame's information
// frame, which libmpg123 does not output, is ours as silence), samples at 110 dB or more, and
// every frame that was written decodes, but for the frames of an excerpt whose main data was cut
// away with the frames before (they give no samples here; libmpg123 gives silence for them).
TEST(Shapes, DecodeLikeLibmpg123) {
  std::set<std::string> kinds;
  for (const Shape& x : loadAll()) {
    SCOPED_TRACE(x.s.file);
    kinds.insert(x.s.props.at("shape"));
    mp3::DecoderState state;
    mp3::DecodedAudio audio;
    mp3::decodeBuffer(&state, x.bytes.data(), static_cast<int32_t>(x.bytes.size()), &audio,
                      nullptr, nullptr);
    const std::vector<int16_t> whole(audio.pcm, audio.pcm + audio.sampleCount);
    std::free(audio.pcm);
    ASSERT_EQ(audio.channels, x.s.channels);
    ASSERT_EQ(audio.sampleRate, x.s.rate);

    // The frame loop over the bytes as they are (tags not stripped) decodes the same.
    const OracleStream ours = quenbarDecode(x.bytes.data(), x.bytes.size());
    ASSERT_EQ(ours.pcm, whole);

    const int missing = x.s.number("reservoir");
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < x.frames.size(); ++i) {
      if (static_cast<int>(i) >= missing) offsets.push_back(x.frames[i].offset);
    }
    std::vector<int64_t> decoded;
    for (const OracleFrame& f : ours.frames) decoded.push_back(f.offset);
    EXPECT_EQ(decoded, offsets) << "the frames that give samples";

    const OracleStream theirs = mpg123Decode(x.bytes);
    ASSERT_TRUE(theirs.ok) << theirs.error;
    int64_t theirSamples = 0;
    for (const OracleFrame& f : theirs.frames) theirSamples += f.samples;
    const int64_t ourSamples = audio.sampleCount / x.s.channels;
    if (missing == 0) {
      EXPECT_LE(std::llabs(ourSamples - theirSamples), x.samplesPerFrame)
          << ourSamples << " samples per channel against libmpg123's " << theirSamples;
    } else {
      EXPECT_EQ(ourSamples, static_cast<int64_t>(offsets.size()) * x.samplesPerFrame);
      EXPECT_GE(theirSamples, ourSamples);
    }
    const PcmComparison c = comparePcm(ours, theirs, offsets);
    EXPECT_GE(c.frames, static_cast<int64_t>(offsets.size()) - 1);
    EXPECT_GE(c.psnr, 110.0) << "dB against libmpg123 over " << c.frames << " frames";
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"clip", "splice", "trailing", "excerpt"}));
}

// quenbar info lists every frame as it was written and counts the tags it skipped.
TEST(Shapes, InfoListsTheFrames) {
  for (const Shape& x : loadAll()) {
    SCOPED_TRACE(x.s.file);
    std::string out, err;
    ASSERT_EQ(runProgram({QUENBAR_CLI, "info", x.s.path(), "--frames"}, &out, &err), 0) << err;
    EXPECT_NE(out.find("frames: " + std::to_string(x.frames.size()) + "\n"), std::string::npos) << out;
    const int tags = x.s.number("ape") + x.s.number("lyrics3") + (x.s.id3v1 ? 128 : 0);
    EXPECT_NE(out.find("tags skipped: " + std::to_string(tags) + " bytes"), std::string::npos) << out;
    const size_t table = out.find("offset");
    ASSERT_NE(table, std::string::npos);
    std::istringstream rows(out.substr(out.find('\n', table) + 1));
    for (const CorpusFrame& f : x.frames) {
      std::string line;
      ASSERT_TRUE(std::getline(rows, line));
      std::istringstream words(line);
      int64_t index, offset, length;
      words >> index >> offset >> length;
      EXPECT_EQ(offset, f.offset);
      EXPECT_EQ(length, f.length);
    }
  }
}

}  // namespace
