// SPDX-License-Identifier: MIT OR Apache-2.0
// G.711 against the recommendation's tables and against sox's encoders and decoders, on every
// 16-bit sample and every code word.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "telephony/g711.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

struct Law {
  const char* name;
  const char* soxType;  // sox's file type of the raw code words
  uint8_t (*encode)(int16_t);
  int16_t (*decode)(uint8_t);
};

const Law kLaws[] = {
    {"u-law", "ul", telephony::ulawFromLinear, telephony::linearFromUlaw},
    {"A-law", "al", telephony::alawFromLinear, telephony::linearFromAlaw},
};

std::vector<uint8_t> allSamplesBytes() {
  std::vector<uint8_t> bytes;
  for (int x = -32768; x < 32768; ++x) {
    bytes.push_back(static_cast<uint8_t>(x & 0xFF));
    bytes.push_back(static_cast<uint8_t>((x >> 8) & 0xFF));
  }
  return bytes;
}

class G711Test : public ::testing::Test {
 public:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string dir;
};

// Every 16-bit sample gives sox's code word (sox without its dither, which a telephony encoder
// does not add), and every code word decodes to sox's sample.
TEST_F(G711Test, EveryValueAgreesWithSox) {
  ASSERT_TRUE(programAvailable("sox"));
  const std::string samples = dir + "/all.raw";
  writeFile(samples, allSamplesBytes());
  std::vector<uint8_t> codes(256);
  for (int c = 0; c < 256; ++c) codes[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
  const std::string codeFile = dir + "/codes";
  writeFile(codeFile, codes);
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.name);
    const std::string encoded = dir + "/encoded";
    ASSERT_EQ(runProgram({"sox", "-D", "-t", "raw", "-r", "8000", "-c", "1", "-e", "signed", "-b",
                          "16", samples, "-t", law.soxType, encoded}), 0);
    const auto theirs = readFile(encoded);
    ASSERT_EQ(theirs.size(), 65536u);
    int differing = 0;
    for (int x = -32768; x < 32768; ++x) {
      const uint8_t ours = law.encode(static_cast<int16_t>(x));
      if (ours != theirs[static_cast<size_t>(x + 32768)] && ++differing <= 5) {
        ADD_FAILURE() << "sample " << x << ": ours " << int(ours) << ", sox "
                      << int(theirs[static_cast<size_t>(x + 32768)]);
      }
    }
    EXPECT_EQ(differing, 0);

    const std::string decoded = dir + "/decoded";
    ASSERT_EQ(runProgram({"sox", "-t", law.soxType, "-r", "8000", "-c", "1", codeFile, "-t",
                          "raw", "-e", "signed", "-b", "16", decoded}), 0);
    const auto pcm = readFile(decoded);
    ASSERT_EQ(pcm.size(), 512u);
    for (int c = 0; c < 256; ++c) {
      const int16_t theirSample = static_cast<int16_t>(pcm[2 * c] | (pcm[2 * c + 1] << 8));
      EXPECT_EQ(law.decode(static_cast<uint8_t>(c)), theirSample) << "code " << c;
    }
  }
}

// Points of the recommendation's tables, in 16-bit samples (u-law values times 4, A-law values
// times 8): the codes of the smallest and largest levels and of segment edges, and the levels
// they decode to.
TEST(G711Tables, CodesAndLevelsOfTheRecommendation) {
  struct Point {
    const Law* law;
    int16_t sample;
    uint8_t code;
    int16_t level;  // what the code decodes to
  };
  const Law* u = &kLaws[0];
  const Law* a = &kLaws[1];
  const Point points[] = {
      // u-law: 0 is a level (+0 is 0xFF, -0 0x7F); the first interval is [0, 1), then steps of 2.
      {u, 0, 0xFF, 0},
      {u, 4, 0xFE, 8},          // decision value 1: level 2
      {u, -4, 0x7E, -8},
      {u, 121, 0xF0, 120},      // 30.25 -> 30, in [29, 31): level 30, the last of segment 0
      {u, 122, 0xEF, 132},      // 30.5 -> 31: segment 1 starts, level 33
      {u, 8159 * 4, 0x80, 8031 * 4},  // the top of the last segment
      {u, 32767, 0x80, 8031 * 4},     // past it: the last code
      {u, -32768, 0x00, -8031 * 4},
      // A-law: 0 is a decision value; levels 1, 3, ... in steps of 2 up to 64.
      {a, 0, 0xD5, 8},
      {a, -1, 0xD5, 8},         // -0.125 rounds to 0
      {a, -5, 0x55, -8},        // -0.625 rounds to -1: the mirror of 0 in a mid-riser
      {a, 247, 0xDA, 248},      // 30.875 -> 31, in [30, 32): level 31
      {a, 255, 0xC5, 264},      // 31.875 -> 32: segment 1 starts, level 33
      {a, 512, 0xF5, 528},      // 64: segment 2 starts, steps of 4, level 66
      {a, 4095 * 8, 0xAA, 4032 * 8},  // the top of the last segment: level 4032
      {a, -32768, 0x2A, -4032 * 8},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.law->name) + " sample " + std::to_string(p.sample));
    EXPECT_EQ(int(p.law->encode(p.sample)), int(p.code));
    EXPECT_EQ(p.law->decode(p.code), p.level);
  }
}

// Every level encodes to its own code (only u-law's -0 becomes +0), and the levels grow with the
// code within each sign.
TEST(G711Tables, LevelsEncodeToTheirCodes) {
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.name);
    for (int c = 0; c < 256; ++c) {
      const uint8_t code = static_cast<uint8_t>(c);
      const int16_t level = law.decode(code);
      if (&law == &kLaws[0] && code == 0x7F) {
        EXPECT_EQ(law.encode(level), 0xFF);
      } else {
        EXPECT_EQ(int(law.encode(level)), c);
      }
    }
    // Monotonic: a larger sample never gets a smaller level.
    int16_t previous = law.decode(law.encode(-32768));
    for (int x = -32767; x < 32768; ++x) {
      const int16_t level = law.decode(law.encode(static_cast<int16_t>(x)));
      ASSERT_GE(level, previous) << x;
      previous = level;
    }
  }
}

TEST(G711Tables, BlockCallsCodeEachSample) {
  const std::vector<int16_t> samples = {0, 1000, -1000, 32767, -32768, 77, -5};
  std::vector<uint8_t> u(samples.size()), a(samples.size());
  telephony::encodeUlaw(samples.data(), samples.size(), u.data());
  telephony::encodeAlaw(samples.data(), samples.size(), a.data());
  std::vector<int16_t> ub(samples.size()), ab(samples.size());
  telephony::decodeUlaw(u.data(), u.size(), ub.data());
  telephony::decodeAlaw(a.data(), a.size(), ab.data());
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(u[i], telephony::ulawFromLinear(samples[i]));
    EXPECT_EQ(a[i], telephony::alawFromLinear(samples[i]));
    EXPECT_EQ(ub[i], telephony::linearFromUlaw(u[i]));
    EXPECT_EQ(ab[i], telephony::linearFromAlaw(a[i]));
  }
}

}  // namespace
