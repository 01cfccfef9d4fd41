// SPDX-License-Identifier: MIT OR Apache-2.0
// Live feeds (QUENBAR_MP3_LIVE), measured byte by byte on a 16 kbit/s stream: the first samples
// within two frames of input beyond the ID3v2 tag, every frame's as soon as the next frame's
// header is in, where a plain feed holds back 4096 bytes and waits for a run of headers; the samples,
// items and tag sizes those of the whole input from memory, with the tags at the end in each
// layout and with junk that looks like a tag's start inside the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenbar/mp3.h"
#include "tests/support/files.h"
#include "tests/support/tag_writer.h"
#include "tests/support/test_paths.h"

using namespace testsupport;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

using Items = std::vector<std::pair<std::string, std::string>>;

Items itemsOf(quenbar_mp3* h) {
  Items items;
  for (int i = 0; i < quenbar_mp3_tag_count(h); ++i) {
    const char* name;
    const char* value;
    if (quenbar_mp3_tag_at(h, i, &name, &value) == 0) items.emplace_back(name, value);
  }
  return items;
}

struct Result {
  std::vector<int16_t> pcm;
  Items items;
  quenbar_mp3_tags tags{};
  size_t firstSampleAfter = 0;  // bytes fed when the first samples came
  std::vector<size_t> samplesAt;  // samples read by the time n bytes were fed
};

Result fromMemory(const Bytes& bytes, unsigned flags) {
  Result r;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), flags, &error);
  EXPECT_NE(h, nullptr) << quenbar_strerror(error);
  if (h == nullptr) return r;
  int16_t pcm[2 * 1152];
  long n;
  while ((n = quenbar_mp3_read_s16(h, pcm, 1152)) > 0) r.pcm.insert(r.pcm.end(), pcm, pcm + n);
  EXPECT_EQ(n, 0);
  r.items = itemsOf(h);
  quenbar_mp3_get_tags(h, &r.tags);
  quenbar_mp3_close(h);
  return r;
}

// Fed byte by byte, every sample read as soon as it is there.
Result fedByteByByte(const Bytes& bytes, unsigned flags) {
  Result r;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_feed(flags, &error);
  EXPECT_NE(h, nullptr) << quenbar_strerror(error);
  if (h == nullptr) return r;
  size_t fed = 0;
  int16_t pcm[2 * 1152];
  for (;;) {
    const long n = quenbar_mp3_read_s16(h, pcm, 1152);
    if (n > 0) {
      if (r.pcm.empty()) r.firstSampleAfter = fed;
      r.pcm.insert(r.pcm.end(), pcm, pcm + n);  // mono
      continue;
    }
    if (n == 0) break;
    if (n != QUENBAR_MP3_NEED_MORE) {
      ADD_FAILURE() << quenbar_strerror(static_cast<int>(n));
      break;
    }
    if (fed == bytes.size()) {
      EXPECT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);
      continue;
    }
    r.samplesAt.push_back(r.pcm.size());
    EXPECT_EQ(quenbar_mp3_feed(h, bytes.data() + fed, 1), 1);
    ++fed;
  }
  r.items = itemsOf(h);
  quenbar_mp3_get_tags(h, &r.tags);
  quenbar_mp3_close(h);
  return r;
}

// The stream's frames: where each ends, in bytes.
std::vector<int64_t> frameEnds(const Bytes& audio) {
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(audio.data(), audio.size(), QUENBAR_MP3_NO_GAPLESS, &error);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return {};
  std::vector<quenbar_mp3_frame> frames;
  quenbar_mp3_walk_frames(
      h,
      [](void* context, const quenbar_mp3_frame* f) {
        static_cast<std::vector<quenbar_mp3_frame>*>(context)->push_back(*f);
        return 0;
      },
      &frames);
  quenbar_mp3_close(h);
  std::vector<int64_t> ends;
  for (const auto& f : frames) ends.push_back(f.offset + f.length);
  EXPECT_EQ(frames.at(0).offset, 0);
  return ends;
}

// Other sources trust a stream's first frame after a run of this many matching headers (or
// fewer where the stream ends first); a live feed after one.
constexpr size_t kSyncRun = 10;

}  // namespace

TEST(LiveFeed, SamplesAsSoonAsTheNextHeaderConfirmsAFrame) {
  const Bytes audio = readFile(binaryPath("tagged/live-16k.mp3"));
  const std::vector<int64_t> ends = frameEnds(audio);
  ASSERT_GT(ends.size(), 40u);
  ASSERT_LT(ends[0], 100);  // 16 kbit/s at 16 kHz: 72 bytes a frame
  const Bytes front = id3Tag({4}, {textFrame(4, "TIT2", 3, {"On air"}), binaryFrame(4, 3000, 5)});
  const Bytes lyrics = [] {
    const std::string fields = "LYRICSBEGININD0000210EAL00005Album";
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", fields.size());
    const std::string all = fields + size + "LYRICS200";
    return Bytes(all.begin(), all.end());
  }();
  const Bytes ape = apeTag({{"Artist", "Station"}, {"REPLAYGAIN_TRACK_GAIN", "-2.00 dB"}});
  const Bytes v1 = id3v1Tag("V1 title", "V1 artist", "", "2024", "", 3, 12);
  // Bytes that begin as a tag does, between frames: a live feed must give them to the decoder.
  const size_t half = audio.size() / 2;
  const Bytes head(audio.begin(), audio.begin() + static_cast<long>(half));
  const Bytes tail(audio.begin() + static_cast<long>(half), audio.end());
  const Bytes lookalikes = {'T', 'A', 'G', 1, 2, 3, 'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0, 0, 'L', 'Y', 'R'};
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"no tags at the end", concat({front, audio})},
      {"ID3v1", concat({front, audio, v1})},
      {"APEv2 with its header, then ID3v1", concat({front, audio, ape, v1})},
      {"Lyrics3v2, APEv2, ID3v1", concat({front, audio, lyrics, ape, v1})},
      {"ID3v1, then APEv2", concat({front, audio, v1, ape})},
      {"a tag's first bytes inside the stream", concat({front, head, lookalikes, tail, v1})},
      {"no tag in front", concat({audio, ape})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lead = c.stream[0] == 'I' ? front.size() : 0;
    for (unsigned flags : {0u, unsigned{QUENBAR_MP3_NO_GAPLESS}}) {
      SCOPED_TRACE(flags);
      const Result whole = fromMemory(c.stream, flags);
      ASSERT_FALSE(whole.pcm.empty());
      const Result live = fedByteByByte(c.stream, flags | QUENBAR_MP3_LIVE);
      EXPECT_GT(live.firstSampleAfter, lead);
      // The first frame: once the next frame's header is in, within two frames of input.
      EXPECT_LE(static_cast<int64_t>(live.firstSampleAfter - lead), ends[0] + 4);
      EXPECT_LE(static_cast<int64_t>(live.firstSampleAfter - lead), ends[1]);
      // Every later frame of the first half (up to the look-alikes) likewise.
      if (flags == QUENBAR_MP3_NO_GAPLESS) {
        for (size_t k = 1; k + 1 < ends.size() && ends[k + 1] < static_cast<int64_t>(half); ++k) {
          const size_t fed = lead + static_cast<size_t>(ends[k]) + 4;
          EXPECT_GE(live.samplesAt.at(fed), (k + 1) * 576) << "frame " << k;
        }
      }
      EXPECT_TRUE(live.pcm == whole.pcm) << live.pcm.size() << " samples, " << whole.pcm.size() << " from memory";
      EXPECT_EQ(live.items, whole.items);
      EXPECT_EQ(live.tags.id3v2, whole.tags.id3v2);
      EXPECT_EQ(live.tags.id3v1, whole.tags.id3v1);
      EXPECT_EQ(live.tags.ape, whole.tags.ape);
      EXPECT_EQ(live.tags.lyrics3, whole.tags.lyrics3);
      // A feed that is not live holds back 4096 bytes and waits for the run of headers: the
      // same samples, later.
      const Result held = fedByteByByte(c.stream, flags);
      EXPECT_TRUE(held.pcm == whole.pcm);
      EXPECT_GT(held.firstSampleAfter - lead, 4096u);
      EXPECT_GT(held.firstSampleAfter - lead, static_cast<size_t>(ends[kSyncRun - 2]));
    }
  }
}

TEST(LiveFeed, OnlyFeedsTakeTheFlag) {
  const Bytes audio = readFile(binaryPath("tagged/live-16k.mp3"));
  int error = 0;
  EXPECT_EQ(quenbar_mp3_open_memory(audio.data(), audio.size(), QUENBAR_MP3_LIVE, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_open_file(binaryPath("tagged/live-16k.mp3").c_str(), QUENBAR_MP3_LIVE, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EARGUMENT);
  quenbar_mp3* h = quenbar_mp3_open_feed(QUENBAR_MP3_LIVE | QUENBAR_MP3_NO_GAPLESS, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(quenbar_mp3_feed(h, audio.data(), audio.size() < 4000 ? audio.size() : 4000), 4000);
  quenbar_mp3_info info;
  ASSERT_EQ(quenbar_mp3_get_info(h, &info), 0);
  EXPECT_EQ(info.flags, QUENBAR_MP3_LIVE | QUENBAR_MP3_NO_GAPLESS);
  quenbar_mp3_close(h);
  EXPECT_EQ(quenbar_mp3_open_feed(4u, &error), nullptr);
}
