// SPDX-License-Identifier: MIT OR Apache-2.0
// Header validity, stream matching and the derived values. The exhaustive check derives every
// value field by field from ISO/IEC 11172-3 2.4.2.3 / ISO/IEC 13818-3 2.4.2.3 and the bitrate
// tables as data, independently of the generated table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "mp3/frame/header.h"
#include "tests/support/test_paths.h"

namespace {

// Wraps the four header bytes in a struct so the case tables below can brace-initialise them and
// pass them on as a plain array.
struct H {
  uint8_t b[4];
};

// Most cases change one field of the MPEG-1 Layer III header FF FB 90 44; for example, 0xFB is
// 1111 1011: sync bits 111, version 11, layer bits 01 (Layer III), protection bit 1 (no CRC).
TEST(HeaderTest, ValidityRule) {
  struct Case {
    H h;
    bool valid;
    const char* why;
  };
  // In the second byte, 0xE3, 0xE7 and 0xE5 share version bits 00 (MPEG-2.5) and differ only in
  // the layer bits, so only Layer III is accepted for that version.
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x44}, true, "MPEG-1 Layer III 128 kbit/s"},
      {{0xFF, 0xE3, 0x90, 0x44}, true, "MPEG-2.5 Layer III without CRC"},
      {{0xFF, 0xE2, 0x90, 0x44}, true, "MPEG-2.5 Layer III with CRC"},
      {{0xFF, 0xE7, 0x90, 0x44}, false, "MPEG-2.5 Layer I"},
      {{0xFF, 0xE5, 0x90, 0x44}, false, "MPEG-2.5 Layer II"},
      {{0xFF, 0xEB, 0x90, 0x44}, false, "reserved version"},
      {{0xFF, 0xF1, 0x90, 0x44}, false, "layer bits 00"},
      {{0xFF, 0xE1, 0x90, 0x44}, false, "MPEG-2.5 with layer bits 00"},
      {{0xFF, 0xFB, 0xF0, 0x44}, false, "bitrate index 15"},
      {{0xFF, 0xFB, 0x0C, 0x44}, false, "sample-rate index 3"},
      {{0xFF, 0xFB, 0x90, 0x46}, true, "emphasis 10 (reserved) is not checked"},
      {{0xFF, 0xFB, 0x00, 0x44}, true, "free format"},
      {{0xFF, 0xF3, 0x03, 0xFF}, true, "MPEG-2 Layer III, padding, private bit, every b3 bit"},
      {{0xFF, 0xFF, 0xE8, 0xC0}, true, "MPEG-1 Layer I"},
      {{0xFF, 0xF5, 0xE8, 0xC0}, true, "MPEG-2 Layer II"},
      {{0xFE, 0xFB, 0x90, 0x44}, false, "first byte not 0xFF"},
      {{0xFF, 0xDB, 0x90, 0x44}, false, "sync bits of the second byte incomplete"},
      {{0xFF, 0x7B, 0x90, 0x44}, false, "top sync bit of the second byte clear"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mp3::headerIsValid(c.h.b), c.valid) << c.why;
  }
}

// The cases show which fields must agree for a header to count as the same stream: version, layer,
// sample-rate index and free-format versus fixed bitrate. The candidate must also be valid on its
// own. CRC, bitrate, padding, mode and the trailing flags may differ.
TEST(HeaderTest, StreamMatching) {
  const H reference{{0xFF, 0xFB, 0x90, 0x44}};
  struct Case {
    H candidate;
    bool match;
    const char* why;
  };
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x44}, true, "identical"},
      {{0xFF, 0xFA, 0xA2, 0xC4}, true, "CRC on, other bitrate, padding and mode"},
      {{0xFF, 0xFB, 0x91, 0x3F}, true, "private bit, mode extension, flags and emphasis"},
      {{0xFF, 0xFB, 0x94, 0x44}, false, "sample-rate index differs"},
      {{0xFF, 0xFB, 0x00, 0x44}, false, "free format against a fixed bitrate"},
      {{0xFF, 0xF3, 0x90, 0x44}, false, "MPEG-2 against MPEG-1"},
      {{0xFF, 0xFD, 0x90, 0x44}, false, "Layer II against Layer III"},
      {{0xFF, 0xFB, 0xF0, 0x44}, false, "candidate invalid (bitrate index 15)"},
      {{0xFF, 0xFB, 0x9C, 0x44}, false, "candidate invalid (sample-rate index 3)"},
      {{0xFE, 0xFB, 0x90, 0x44}, false, "candidate without sync"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mp3::headersMatch(reference.b, c.candidate.b), c.match) << c.why;
  }
  // Free format matches free format only; MPEG-2.5 matches neither MPEG-2 nor MPEG-1.
  const H freeRef{{0xFF, 0xFB, 0x00, 0x44}};
  // The third byte 0x02 is bitrate index 0 with padding set, so it is still free format; 0x10 is
  // bitrate index 1, a fixed rate.
  EXPECT_TRUE(mp3::headersMatch(freeRef.b, H{{0xFF, 0xFA, 0x02, 0x00}}.b));
  EXPECT_FALSE(mp3::headersMatch(freeRef.b, H{{0xFF, 0xFB, 0x10, 0x44}}.b));
  const H mpeg25{{0xFF, 0xE3, 0x50, 0x44}};
  // 0xE2 is MPEG-2.5 with CRC on, which may differ; 0xF3 is MPEG-2, whose version bits differ.
  EXPECT_TRUE(mp3::headersMatch(mpeg25.b, H{{0xFF, 0xE2, 0x80, 0xC0}}.b));
  EXPECT_FALSE(mp3::headersMatch(mpeg25.b, H{{0xFF, 0xF3, 0x50, 0x44}}.b));
}

// Lengths exclude padding and truncate. For example, 144 * 128000 / 44100 = 417.9 gives 417
// whether or not the pad bit is set. The 999 passed as the free-format length never shows up,
// because every case has a fixed bitrate.
TEST(HeaderTest, DerivedValuesOfKnownHeaders) {
  struct Case {
    H h;
    int kbps, rate, samples, padding, length, layer, channels;
    const char* why;
  };
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x44}, 128, 44100, 1152, 0, 417, 3, 2, "MPEG-1 Layer III 128k"},
      {{0xFF, 0xFB, 0x92, 0x44}, 128, 44100, 1152, 1, 417, 3, 2, "same, padded (418 on the stream)"},
      {{0xFF, 0xFF, 0xE0, 0xC0}, 448, 44100, 384, 0, 484, 1, 1, "MPEG-1 Layer I 448k: 487 -> 484"},
      {{0xFF, 0xFF, 0xE2, 0xC0}, 448, 44100, 384, 4, 484, 1, 1, "Layer I pads by one 4-byte slot"},
      {{0xFF, 0xF3, 0x10, 0x00}, 8, 22050, 576, 0, 26, 3, 2, "MPEG-2 Layer III 8k 22.05 kHz"},
      {{0xFF, 0xF5, 0x12, 0x80}, 8, 22050, 1152, 1, 52, 2, 2, "MPEG-2 Layer II keeps 1152"},
      {{0xFF, 0xE3, 0x18, 0xC0}, 8, 8000, 576, 0, 72, 3, 1, "MPEG-2.5 8 kHz"},
      {{0xFF, 0xE3, 0xE4, 0x00}, 160, 12000, 576, 0, 960, 3, 2, "MPEG-2.5 12 kHz 160k"},
      {{0xFF, 0xFD, 0xE4, 0x00}, 384, 48000, 1152, 0, 1152, 2, 2, "MPEG-1 Layer II 384k 48 kHz"},
      {{0xFF, 0xFD, 0xE8, 0x00}, 384, 32000, 1152, 0, 1728, 2, 2, "largest fixed Layer II frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(mp3::headerIsValid(c.h.b));
    EXPECT_EQ(mp3::headerBitrateKbps(c.h.b), c.kbps);
    EXPECT_EQ(mp3::headerSampleRate(c.h.b), c.rate);
    EXPECT_EQ(mp3::headerSamplesPerFrame(c.h.b), c.samples);
    EXPECT_EQ(mp3::headerPadding(c.h.b), c.padding);
    EXPECT_EQ(mp3::headerFrameLength(c.h.b, 999), c.length);
    EXPECT_EQ(mp3::headerLayer(c.h.b), c.layer);
    EXPECT_EQ(mp3::headerChannels(c.h.b), c.channels);
  }
}

// With bitrate index 0, the frame length is whatever the caller supplies (0 stays 0, 300 stays
// 300), and padding is still reported separately and added on top.
TEST(HeaderTest, FreeFormatTakesTheCallersLength) {
  const H h{{0xFF, 0xFB, 0x00, 0x44}};
  const H padded{{0xFF, 0xFB, 0x02, 0x44}};
  EXPECT_EQ(mp3::headerBitrateKbps(h.b), 0);
  EXPECT_EQ(mp3::headerFrameLength(h.b, 0), 0);
  EXPECT_EQ(mp3::headerFrameLength(padded.b, 0) + mp3::headerPadding(padded.b), 1);
  EXPECT_EQ(mp3::headerFrameLength(h.b, 300), 300);
  EXPECT_EQ(mp3::headerFrameLength(padded.b, 300) + mp3::headerPadding(padded.b), 301);
}

// kbit/s by version and layer, read from the standards' table kept as data.
std::map<std::string, std::vector<int>> readBitrateData() {
  std::ifstream in(testsupport::sourcePath("scripts/iso-tables/bitrates.txt"));
  std::map<std::string, std::vector<int>> rows;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string version, layer;
    if (!(fields >> version >> layer)) continue;
    std::vector<int> values;
    int v;
    while (fields >> v) values.push_back(v);
    // Drops the last character of the layer word, the colon, so the key reads "mpeg1 layer3".
    rows[version + " " + layer.substr(0, layer.size() - 1)] = values;
  }
  return rows;
}

// Every combination of the second and third header bytes, with several mode bytes.
TEST(HeaderTest, EveryHeaderAgreesWithTheStandardsFormulas) {
  // Six rows cover MPEG-1 and MPEG-2 for three layers each; MPEG-2.5 headers below look up the
  // mpeg2 rows.
  const auto bitrates = readBitrateData();
  ASSERT_EQ(bitrates.size(), 6u);
  int validCount = 0;
  // Loops over 256 * 256 * 4 = 262144 headers, with the first byte fixed at 0xFF.
  for (int b1 = 0; b1 < 256; ++b1) {
    for (int b2 = 0; b2 < 256; ++b2) {
      for (int b3 : {0x00, 0x6A, 0xC0, 0xFF}) {
        const uint8_t h[4] = {0xFF, static_cast<uint8_t>(b1), static_cast<uint8_t>(b2),
                              static_cast<uint8_t>(b3)};
        const int versionBits = (b1 >> 3) & 3;  // 11 MPEG-1, 10 MPEG-2, 00 MPEG-2.5, 01 reserved
        // Layer bits 11 give 1, 01 give 3, and 00 give 4, which stands for the reserved value.
        const int layer = 4 - ((b1 >> 1) & 3);
        const int bitrateIndex = b2 >> 4;
        const int rateIndex = (b2 >> 2) & 3;
        // (b1 >> 5) == 7 completes the 11 sync bits after 0xFF.
        const bool valid = (b1 >> 5) == 7 && versionBits != 1 && layer != 4 &&
                           (versionBits != 0 || layer == 3) && bitrateIndex != 15 && rateIndex != 3;
        ASSERT_EQ(mp3::headerIsValid(h), valid) << std::hex << b1 << " " << b2;
        if (!valid) continue;
        ++validCount;
        const bool mpeg1 = versionBits == 3;
        const int rates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
        // Row 0 is MPEG-1, row 1 is version bits 10 (MPEG-2), and row 2 is MPEG-2.5.
        const int rate = rates[mpeg1 ? 0 : versionBits == 2 ? 1 : 2][rateIndex];
        const std::string row = std::string(mpeg1 ? "mpeg1" : "mpeg2") + " layer" +
                                std::to_string(layer);
        // at() throws if a row or index is missing, so a short data row fails the test instead of
        // reading out of range.
        const int kbps = bitrates.at(row).at(static_cast<size_t>(bitrateIndex));
        const int samples = layer == 1 ? 384 : (layer == 2 || mpeg1) ? 1152 : 576;
        const bool padBit = (b2 & 2) != 0;
        int length;  // 2.4.3.1: slots per frame, a Layer I slot being 4 bytes
        if (layer == 1) {
          // Divides before multiplying by 4, so truncation happens per slot: 448 kbit/s at 44100
          // gives 121 * 4 = 484.
          length = 12 * kbps * 1000 / rate * 4;
        } else {
          // The factor 72 applies to Layer III outside MPEG-1 (576 samples); for 8 kbit/s at 22050
          // Hz, 72 * 8000 / 22050 = 26.1 gives 26.
          length = (layer == 3 && !mpeg1 ? 72 : 144) * kbps * 1000 / rate;
        }
        // A free-format header must return the caller's length unchanged, so 777 is expected as
        // is.
        if (kbps == 0) length = 777;
        ASSERT_EQ(mp3::headerBitrateKbps(h), kbps) << row << " index " << bitrateIndex;
        ASSERT_EQ(mp3::headerSampleRate(h), rate);
        ASSERT_EQ(mp3::headerSamplesPerFrame(h), samples);
        ASSERT_EQ(mp3::headerPadding(h), padBit ? (layer == 1 ? 4 : 1) : 0);
        ASSERT_EQ(mp3::headerFrameLength(h, 777), length) << std::hex << b1 << " " << b2;
        ASSERT_EQ(mp3::headerLayer(h), layer);
        ASSERT_EQ(mp3::headerIsMpeg1(h), mpeg1 ? 1 : 0);
        // Mode bits 11 (single channel) give one channel; the other three modes give two.
        ASSERT_EQ(mp3::headerChannels(h), (b3 >> 6) == 3 ? 1 : 2);
      }
    }
  }
  // 2 protection settings x 15 bitrates x 3 rates x 2 padding x 2 private, per version and
  // layer: 3 layers for MPEG-1 and MPEG-2, Layer III only for MPEG-2.5; 4 mode bytes.
  EXPECT_EQ(validCount, 7 * 2 * 15 * 3 * 4 * 4);
}

}  // namespace
