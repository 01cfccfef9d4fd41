// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar_mp3_walk_frames and quenbar_mp3_get_tags against the frames and tags the corpus
// streams were made with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quenbar/mp3.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

std::vector<quenbar_mp3_frame> walk(quenbar_mp3* h, int64_t* result) {
  std::vector<quenbar_mp3_frame> frames;
  *result = quenbar_mp3_walk_frames(
      h,
      [](void* context, const quenbar_mp3_frame* f) {
        static_cast<std::vector<quenbar_mp3_frame>*>(context)->push_back(*f);
        return 0;
      },
      &frames);
  return frames;
}

std::vector<int16_t> readAll(quenbar_mp3* h, int channels) {
  std::vector<int16_t> pcm;
  int16_t buffer[4096];
  for (;;) {
    const long n = quenbar_mp3_read_s16(h, buffer, 4096 / channels);
    if (n <= 0) break;
    pcm.insert(pcm.end(), buffer, buffer + n * channels);
  }
  return pcm;
}

// Every frame as it was written, from the file and from memory, in order, with its header's
// values; lame's Info frame as the description frame; the gapless length from the audio frames
// and the tag's delay and padding.
TEST(ApiFrames, TheWalkGivesTheFramesAsWritten) {
  std::vector<CorpusStream> streams = loadCorpus();
  for (const auto& s : loadShapes()) streams.push_back(s);
  int checked = 0;
  for (const auto& s : streams) {
    if (!s.clean()) continue;
    SCOPED_TRACE(s.file);
    const auto bytes = readFile(s.path());
    const auto truth = corpusFrames(s);
    for (const bool fromFile : {true, false}) {
      int error = 0;
      quenbar_mp3* h = fromFile ? quenbar_mp3_open_file(s.path().c_str(), 0, &error)
                                : quenbar_mp3_open_memory(bytes.data(), bytes.size(), 0, &error);
      ASSERT_NE(h, nullptr) << quenbar_strerror(error);
      quenbar_mp3_info info;
      ASSERT_EQ(quenbar_mp3_get_info(h, &info), 0);
      int64_t count = 0;
      const auto frames = walk(h, &count);
      ASSERT_EQ(count, static_cast<int64_t>(frames.size()));
      ASSERT_EQ(frames.size(), truth.size());
      int64_t audio = 0;  // the timeline: audio frames and the silence of those that give none
      int silent = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(f.offset, truth[i].offset) << i;
        EXPECT_EQ(f.length, truth[i].length) << i;
        EXPECT_EQ(f.layer, s.layer) << i;
        EXPECT_EQ(f.sample_rate, s.rate) << i;
        EXPECT_EQ(f.version, s.version == "2.5" ? 25 : std::stoi(s.version)) << i;
        EXPECT_EQ(f.mode == 3, s.channels == 1) << i;
        if (s.bitrate == "cbr") {
          EXPECT_TRUE(f.bitrate_kbps == s.kbps || truth[i].info) << i;
        }
        if (s.bitrate == "free") {
          EXPECT_EQ(f.bitrate_kbps, 0) << i;
        }
        if (truth[i].info) {
          EXPECT_EQ(f.kind, QUENBAR_MP3_FRAME_DESCRIPTION) << i;
        } else if (f.kind == QUENBAR_MP3_FRAME_SILENT) {
          // Only a stream cut from a longer one starts with frames whose bit reservoir is
          // missing: silence on the timeline.
          EXPECT_EQ(s.file.rfind("excerpt-", 0), 0u) << i;
          ++silent;
        } else {
          EXPECT_EQ(f.kind, QUENBAR_MP3_FRAME_AUDIO) << i;
        }
        if (!truth[i].info) audio += f.samples;
      }
      EXPECT_LE(silent, 8);
      const int64_t cut = info.gapless_source == QUENBAR_MP3_GAPLESS_NONE
                              ? 0
                              : int64_t{info.encoder_delay} + info.encoder_padding;
      EXPECT_EQ(info.length, audio - cut);
      if (s.info) {
        EXPECT_TRUE(info.vbr_header == QUENBAR_MP3_VBR_HEADER_XING ||
                    info.vbr_header == QUENBAR_MP3_VBR_HEADER_INFO);
      }
      quenbar_mp3_close(h);
    }
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

// A frame's position is where its samples begin in the handle's output: the samples there in the
// gapless output are the frame's samples in the output without gapless trimming, at the frame's
// position there (every frame whole, lame's Info frame as a frame of silence). A frame that
// gives nothing has the next one's position; the positions run from minus the cut at the start.
TEST(ApiFrames, APositionIsWhereTheFramesSamplesBeginInTheOutput) {
  int checked = 0;
  for (const auto& s : loadCorpus()) {
    if (!s.clean()) continue;
    SCOPED_TRACE(s.file);
    const auto bytes = readFile(s.path());
    std::vector<int16_t> pcm[2];
    std::vector<quenbar_mp3_frame> frames[2];
    quenbar_mp3_info info[2];
    for (int mode = 0; mode < 2; ++mode) {
      int error = 0;
      quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(),
                                               mode == 0 ? 0u : QUENBAR_MP3_NO_GAPLESS, &error);
      ASSERT_NE(h, nullptr) << quenbar_strerror(error);
      ASSERT_EQ(quenbar_mp3_get_info(h, &info[mode]), 0);
      int64_t count = 0;
      frames[mode] = walk(h, &count);
      pcm[mode] = readAll(h, info[mode].channels);
      quenbar_mp3_close(h);
    }
    ASSERT_EQ(frames[0].size(), frames[1].size());
    const int channels = info[0].channels;
    const int64_t cut = info[0].gapless_source == QUENBAR_MP3_GAPLESS_NONE
                            ? 0
                            : info[0].encoder_delay + (s.layer == 3 ? 529 : 0);
    int64_t expected = -cut;
    int compared = 0;
    for (size_t i = 0; i < frames[0].size(); ++i) {
      const auto& g = frames[0][i];
      const auto& n = frames[1][i];
      EXPECT_EQ(g.position, expected) << i;
      if (g.kind == QUENBAR_MP3_FRAME_DESCRIPTION) continue;
      expected += g.samples;
      if (g.position < 0 || g.position + g.samples > info[0].length) continue;
      const auto from = pcm[0].begin() + g.position * channels;
      ASSERT_LE((n.position + n.samples) * channels, static_cast<int64_t>(pcm[1].size())) << i;
      EXPECT_TRUE(std::equal(from, from + g.samples * channels, pcm[1].begin() + n.position * channels)) << i;
      ++compared;
    }
    EXPECT_GT(compared, 10);
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

// The walk leaves the position where it was: reading on gives the straight decode's samples.
TEST(ApiFrames, TheWalkLeavesThePosition) {
  for (const char* name : {"l3-m1-44100-joint-vbr2", "l2-m1-44100-stereo-128", "l3-m2-22050-joint-cbr64"}) {
    SCOPED_TRACE(name);
    const std::string file = corpusDir() + "/" + name + (name[1] == '2' ? ".mp2" : ".mp3");
    int error = 0;
    quenbar_mp3* straight = quenbar_mp3_open_file(file.c_str(), 0, &error);
    ASSERT_NE(straight, nullptr);
    quenbar_mp3_info info;
    ASSERT_EQ(quenbar_mp3_get_info(straight, &info), 0);
    const auto all = readAll(straight, info.channels);
    quenbar_mp3_close(straight);

    quenbar_mp3* h = quenbar_mp3_open_file(file.c_str(), 0, &error);
    ASSERT_NE(h, nullptr);
    std::vector<int16_t> pcm(static_cast<size_t>(3001) * info.channels);
    ASSERT_EQ(quenbar_mp3_read_s16(h, pcm.data(), 3001), 3001);
    int64_t count = 0;
    walk(h, &count);
    EXPECT_GT(count, 10);
    EXPECT_EQ(quenbar_mp3_tell(h), 3001);
    auto rest = readAll(h, info.channels);
    pcm.insert(pcm.end(), rest.begin(), rest.end());
    EXPECT_TRUE(pcm == all);
    quenbar_mp3_close(h);
  }
}

// The tags of every kind, from the file and from a feed once the input has ended.
TEST(ApiFrames, TagsOfEveryKind) {
  std::vector<CorpusStream> streams = loadCorpus();
  for (const auto& s : loadShapes()) streams.push_back(s);
  int tagged = 0;
  for (const auto& s : streams) {
    SCOPED_TRACE(s.file);
    const int64_t id3v1 = s.id3v1 ? 128 : 0;
    const int64_t ape = s.number("ape");
    const int64_t lyrics3 = s.number("lyrics3");
    int error = 0;
    quenbar_mp3* h = quenbar_mp3_open_file(s.path().c_str(), 0, &error);
    ASSERT_NE(h, nullptr);
    quenbar_mp3_tags tags;
    ASSERT_EQ(quenbar_mp3_get_tags(h, &tags), 0);
    EXPECT_EQ(tags.id3v2, s.id3v2);
    EXPECT_EQ(tags.id3v1, id3v1);
    EXPECT_EQ(tags.ape, ape);
    EXPECT_EQ(tags.lyrics3, lyrics3);
    quenbar_mp3_close(h);
    if (s.id3v2 + id3v1 + ape + lyrics3 > 0) ++tagged;

    if (id3v1 + ape + lyrics3 > 4096) continue;  // a feed cannot tell tags that long at the end
    const auto bytes = readFile(s.path());
    h = quenbar_mp3_open_feed(0, &error);
    ASSERT_NE(h, nullptr);
    size_t fed = 0;
    int16_t pcm[4608];
    for (;;) {
      const long n = quenbar_mp3_read_s16(h, pcm, 2304);
      if (n == QUENBAR_MP3_NEED_MORE) {
        if (fed == bytes.size()) {
          ASSERT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);
          continue;
        }
        const size_t piece = std::min<size_t>(1000, bytes.size() - fed);
        const int took = quenbar_mp3_feed(h, bytes.data() + fed, piece);
        ASSERT_GE(took, 0);
        fed += static_cast<size_t>(took);
        continue;
      }
      if (n == QUENBAR_MP3_FORMAT_CHANGED) continue;
      ASSERT_GE(n, 0);
      if (n == 0) break;
    }
    ASSERT_EQ(quenbar_mp3_get_tags(h, &tags), 0);
    EXPECT_EQ(tags.id3v2, s.id3v2);
    EXPECT_EQ(tags.id3v1, id3v1);
    EXPECT_EQ(tags.ape, ape);
    EXPECT_EQ(tags.lyrics3, lyrics3);
    int64_t count = 0;
    walk(h, &count);
    EXPECT_EQ(count, QUENBAR_MP3_ENOSEEK);
    quenbar_mp3_close(h);
  }
  EXPECT_GT(tagged, 10);
  quenbar_mp3_tags tags;
  EXPECT_EQ(quenbar_mp3_get_tags(nullptr, &tags), QUENBAR_MP3_EARGUMENT);
  int64_t count = 0;
  walk(nullptr, &count);
  EXPECT_EQ(count, QUENBAR_MP3_EARGUMENT);
}

}  // namespace
