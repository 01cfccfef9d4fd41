// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/synth/synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/support/iso_tables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(ToSample16, RoundsToNearestAndClips) {
  struct Case {
    float in;
    int out;
  };
  const Case cases[] = {
      {0.0f, 0},         {0.4f, 0},          {0.5f, 1},         {1.5f, 2},
      {2.5f, 3},         {-0.4f, 0},         {-0.5f, 0},        {-1.5f, -2},
      {-2.0f, -2},       {-2.4f, -2},        {-2.5f, -3},       {-3.0f, -3},
      // Between -1.5 and -0.5 the nearest value is -1 (the truncation alone would give 0).
      {-0.6f, -1},       {-1.0f, -1},        {-1.4f, -1},
      {32766.4f, 32766}, {32766.5f, 32767},  {32767.0f, 32767}, {40000.0f, 32767},
      {-32767.0f, -32767}, {-32767.4f, -32767}, {-32767.5f, -32768}, {-40000.0f, -32768},
      {INFINITY, 32767}, {-INFINITY, -32768}, {NAN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mp3::toSample16(c.in), c.out) << "input " << c.in;
}

// Float samples (1.0 at full scale) to 16 bits, as a caller that keeps floats hands them out: the
// bits of toSample16 of 32768 x each value, on this processor's fastest path (eight lanes with
// AVX), for every count (the blocks of 16 and 8 and the rest one by one) and alignment.
TEST(FloatSamplesTo16, IsToSample16OfTheScaledValueForEveryValueAndCount) {
  std::vector<float> values;
  const float inf = INFINITY;
  for (float v : {0.0f, -0.0f, inf, -inf, NAN, -NAN, 1e-45f, -1e-45f, 1e-38f, 3e38f, -3e38f, 2.0f,
                  -2.0f, 1.0f, -1.0f}) {
    values.push_back(v);
  }
  // The rounding and clipping edges (in 16-bit units) and their neighbours, at full scale one.
  for (float edge : {32766.5f, 32767.0f, 32767.5f, -32767.5f, -32768.0f, -32768.5f, 0.5f, -0.5f,
                     -1.5f, 1.5f, -2.5f, -1.0f, 65536.0f, -65536.0f, 65536.5f, -65537.0f}) {
    for (float v : {edge, std::nextafter(edge, 1e9f), std::nextafter(edge, -1e9f)}) {
      values.push_back(v / 32768.0f);
    }
  }
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> wide(-1.3f, 1.3f);
  std::uniform_int_distribution<int> halves(-70000, 70000);
  for (int i = 0; i < 3000; ++i) values.push_back(wide(rng));
  for (int i = 0; i < 3000; ++i) values.push_back((halves(rng) + 0.5f) / 32768.0f);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t b = static_cast<uint32_t>(rng());
    float v;
    std::memcpy(&v, &b, sizeof v);
    values.push_back(v);
  }
  std::vector<int16_t> out(values.size() + 1);
  for (size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
    for (size_t count : {size_t{0}, size_t{5}, size_t{8}, size_t{15}, size_t{16}, size_t{23},
                         size_t{40}, values.size() - start}) {
      out.assign(values.size() + 1, 0x5A5A);
      mp3::floatSamplesTo16(values.data() + start, out.data(), count);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], mp3::toSample16(values[start + i] * 32768.0f))
            << "value " << values[start + i] << " at " << i << " of " << count;
      }
      EXPECT_EQ(out[count], 0x5A5A) << "wrote past " << count;
    }
  }
}

// X[k] = sum x[i] cos((2i + 1) k pi / 64), in double precision.
void directDct(const float* x, double* out) {
  for (int k = 0; k < 32; ++k) {
    double sum = 0.0;
    for (int i = 0; i < 32; ++i) sum += x[i] * std::cos((2 * i + 1) * k * kPi / 64.0);
    out[k] = sum;
  }
}

TEST(Dct32, MatchesTheDirectCosineSum) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float samples[576];
  for (float& v : samples) v = dist(rng);
  // Some slots with one subband only, to see every basis function alone.
  for (int s = 0; s < 18; s += 3) {
    for (int i = 0; i < 32; ++i) samples[18 * i + s] = 0.0f;
    samples[18 * ((5 * s) % 32) + s] = 1.0f;
  }
  float original[576];
  std::memcpy(original, samples, sizeof samples);
  mp3::dct32(samples, 18);
  for (int s = 0; s < 18; ++s) {
    float x[32];
    for (int i = 0; i < 32; ++i) x[i] = original[18 * i + s];
    double expected[32];
    directDct(x, expected);
    for (int k = 0; k < 32; ++k) {
      EXPECT_NEAR(samples[18 * k + s], expected[k], 2e-5) << "slot " << s << " k " << k;
    }
  }
}

TEST(Dct32, ConstantInputGivesOnlyTheDcTerm) {
  float samples[576] = {};
  for (int i = 0; i < 32; ++i) samples[18 * i] = 1.0f;
  mp3::dct32(samples, 2);
  EXPECT_NEAR(samples[0], 32.0f, 1e-5);
  for (int k = 1; k < 32; ++k) EXPECT_NEAR(samples[18 * k], 0.0f, 1e-5) << k;
  // Slot 1 was all zero and stays so; slots beyond the count are untouched.
  for (int k = 0; k < 32; ++k) EXPECT_EQ(samples[18 * k + 1], 0.0f);
}

// The standard's synthesis (ISO/IEC 11172-3 Annex A, Figure A.2) in double precision: matrixing
// into V[0..63], a 1024-value shift buffer, window 65536 x D[i] and summation, rounded to the
// nearest integer and clipped.
struct ReferenceSynth {
  std::vector<double> window;  // 65536 x D[i]
  double v[2][1024] = {};

  ReferenceSynth() : window(testsupport::synthesisWindow()) {}

  void run(const float* samples, int slots, int channels, std::vector<int>* pcm) {
    for (int t = 0; t < slots; ++t) {
      for (int c = 0; c < channels; ++c) {
        double* buf = v[c];
        std::memmove(buf + 64, buf, sizeof(double) * 960);
        for (int i = 0; i < 64; ++i) {
          double sum = 0.0;
          for (int k = 0; k < 32; ++k) {
            sum += std::cos((16 + i) * (2 * k + 1) * kPi / 64.0) * samples[576 * c + 18 * k + t];
          }
          buf[i] = sum;
        }
        double u[512];
        for (int i = 0; i < 8; ++i) {
          for (int j = 0; j < 32; ++j) {
            u[64 * i + j] = buf[128 * i + j];
            u[64 * i + 32 + j] = buf[128 * i + 96 + j];
          }
        }
        for (int j = 0; j < 32; ++j) {
          double s = 0.0;
          for (int i = 0; i < 16; ++i) s += u[j + 32 * i] * window[j + 32 * i];
          long r = std::lround(s);
          if (r > 32767) r = 32767;
          if (r < -32768) r = -32768;
          pcm->push_back(static_cast<int>(r));
        }
      }
    }
  }
};

struct Stream {
  float history[mp3::kSynthStateValues] = {};
  float work[mp3::kSynthWorkValues] = {};
};

// Random subband samples at a level that keeps most outputs within 16 bits (a few clip).
void randomBlock(std::mt19937* rng, float samples[2][576], int slots, float level) {
  std::uniform_real_distribution<float> dist(-level, level);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 576; ++i) samples[c][i] = (i % 18) < slots ? dist(*rng) : 0.0f;
  }
}

// Reference output of one block, channel-major (slot by slot within a channel), reordered to
// the interleaved layout.
std::vector<int> interleave(const std::vector<int>& perSlot, int slots, int channels) {
  std::vector<int> out(perSlot.size());
  for (int t = 0; t < slots; ++t) {
    for (int c = 0; c < channels; ++c) {
      for (int j = 0; j < 32; ++j) {
        out[(32 * t + j) * channels + c] = perSlot[(t * channels + c) * 32 + j];
      }
    }
  }
  return out;
}

void expectWithinOne(const int16_t* got, const std::vector<int>& expected, const char* what) {
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    int diff = std::abs(got[i] - expected[i]);
    if (diff > worst) worst = diff;
    ASSERT_LE(diff, 1) << what << ": sample " << i << " got " << got[i] << " expected "
                       << expected[i];
  }
}

TEST(Synthesize, MatchesTheStandardsFilterbankWithHistoryAcrossBlocks) {
  // Blocks of 12 and 18 slots mixed, two channels and one, each stream carried across its blocks.
  const int pattern[] = {18, 12, 12, 18, 18, 12, 18, 12, 12, 12, 18, 18};
  for (int channels = 1; channels <= 2; ++channels) {
    std::mt19937 rng(100 + channels);
    Stream stream;
    ReferenceSynth reference;
    int blockNumber = 0;
    for (int slots : pattern) {
      float samples[2][576];
      // Loud blocks now and then, so that clipping is exercised as well.
      randomBlock(&rng, samples, slots, blockNumber % 5 == 4 ? 0.6f : 0.08f);
      std::vector<int> perSlot;
      reference.run(&samples[0][0], slots, channels, &perSlot);
      int16_t pcm[2 * 18 * 32];
      mp3::synthesize(stream.history, &samples[0][0], slots, channels, pcm, stream.work);
      SCOPED_TRACE("channels " + std::to_string(channels) + " block " +
                   std::to_string(blockNumber));
      expectWithinOne(pcm, interleave(perSlot, slots, channels), "synthesis");
      ++blockNumber;
    }
  }
}

TEST(Synthesize, FloatOutputIsTheUnroundedSixteenBitOutputAtFullScaleOne) {
  // The same blocks through a 16-bit and a float stream: each float times 32768 rounds to the
  // 16-bit sample, and loud blocks go past 1.0 where the 16-bit samples clip.
  const int pattern[] = {18, 12, 12, 18, 18, 12};
  for (int channels = 1; channels <= 2; ++channels) {
    std::mt19937 rng(300 + channels);
    Stream s16;
    Stream f32;
    int beyondFullScale = 0;
    int fractional = 0;
    for (int block = 0; block < 6; ++block) {
      const int slots = pattern[block];
      float samples[2][576];
      randomBlock(&rng, samples, slots, block % 3 == 2 ? 0.9f : 0.08f);
      float copy[2][576];
      std::memcpy(copy, samples, sizeof samples);
      int16_t pcm[2 * 18 * 32];
      float fpcm[2 * 18 * 32];
      mp3::synthesize(s16.history, &samples[0][0], slots, channels, pcm, s16.work);
      mp3::synthesize(f32.history, &copy[0][0], slots, channels, fpcm, f32.work);
      for (int i = 0; i < slots * 32 * channels; ++i) {
        ASSERT_EQ(mp3::toSample16(fpcm[i] * 32768.0f), pcm[i])
            << "channels " << channels << " block " << block << " sample " << i;
        beyondFullScale += std::fabs(fpcm[i]) > 1.0f;
        fractional += fpcm[i] * 32768.0f != std::floor(fpcm[i] * 32768.0f);
      }
    }
    EXPECT_GT(beyondFullScale, 0) << "channels " << channels;
    EXPECT_GT(fractional, 1000) << "channels " << channels;
  }
}

TEST(Synthesize, ZeroInputGivesZeroOutput) {
  Stream stream;
  float samples[2][576] = {};
  int16_t pcm[2 * 576];
  std::memset(pcm, 0x55, sizeof pcm);
  mp3::synthesize(stream.history, &samples[0][0], 18, 2, pcm, stream.work);
  for (int16_t s : pcm) ASSERT_EQ(s, 0);
}

TEST(Synthesize, ImpulseReachesSixteenSlotsAndNoMore) {
  // A single subband sample in slot 0 after a reset: slots 0..15 respond, later slots are
  // silent, and output sample 0 of slot 0 stays 0 (the current slot never feeds it).
  Stream stream;
  float samples[2][576] = {};
  samples[0][18 * 3] = 0.5f;
  int16_t pcm[3 * 12 * 32];
  mp3::synthesize(stream.history, &samples[0][0], 12, 1, pcm, stream.work);
  std::memset(samples, 0, sizeof samples);
  mp3::synthesize(stream.history, &samples[0][0], 12, 1, pcm + 384, stream.work);
  std::memset(samples, 0, sizeof samples);
  mp3::synthesize(stream.history, &samples[0][0], 12, 1, pcm + 768, stream.work);
  EXPECT_EQ(pcm[0], 0);
  for (int t = 0; t < 36; ++t) {
    int energy = 0;
    for (int j = 0; j < 32; ++j) energy += std::abs(pcm[32 * t + j]);
    if (t < 16) {
      EXPECT_GT(energy, 0) << "slot " << t;
    } else {
      EXPECT_EQ(energy, 0) << "slot " << t;
    }
  }
}

TEST(Synthesize, ChannelLayout) {
  std::mt19937 rng(7);
  float samples[2][576];
  randomBlock(&rng, samples, 18, 0.08f);
  float copy[2][576];
  std::memcpy(copy, samples, sizeof samples);

  // Two channels: channel 0 alone (channel 1 silent) lands on the even positions and is
  // bit-identical to the one-channel output of the same samples, which is contiguous.
  Stream mono;
  int16_t monoPcm[576];
  mp3::synthesize(mono.history, &samples[0][0], 18, 1, monoPcm, mono.work);

  std::memcpy(samples, copy, sizeof samples);
  std::memset(samples[1], 0, sizeof samples[1]);
  Stream stereo;
  int16_t stereoPcm[2 * 576];
  mp3::synthesize(stereo.history, &samples[0][0], 18, 2, stereoPcm, stereo.work);
  int nonzero = 0;
  for (int i = 0; i < 576; ++i) {
    ASSERT_EQ(stereoPcm[2 * i], monoPcm[i]) << i;
    ASSERT_EQ(stereoPcm[2 * i + 1], 0) << i;
    nonzero += monoPcm[i] != 0;
  }
  EXPECT_GT(nonzero, 500);

  // The channels swapped swap the positions.
  std::memset(samples, 0, sizeof samples);
  std::memcpy(samples[1], copy[0], sizeof samples[1]);
  Stream swapped;
  mp3::synthesize(swapped.history, &samples[0][0], 18, 2, stereoPcm, swapped.work);
  for (int i = 0; i < 576; ++i) {
    ASSERT_EQ(stereoPcm[2 * i + 1], monoPcm[i]) << i;
    ASSERT_EQ(stereoPcm[2 * i], 0) << i;
  }
}

TEST(Synthesize, OneChannelBlocksLeaveTheSecondChannelsHistoryAlone) {
  std::mt19937 rng(9);
  Stream stream;
  float samples[2][576];
  randomBlock(&rng, samples, 18, 0.08f);
  int16_t pcm[2 * 576];
  mp3::synthesize(stream.history, &samples[0][0], 18, 2, pcm, stream.work);
  float before[mp3::kSynthStateValues];
  std::memcpy(before, stream.history, sizeof before);
  randomBlock(&rng, samples, 12, 0.08f);
  mp3::synthesize(stream.history, &samples[0][0], 12, 1, pcm, stream.work);
  const int half = mp3::kSynthStateValues / 2;  // channel 1's rows
  EXPECT_EQ(std::memcmp(stream.history + half, before + half, sizeof(float) * half), 0);
  int changed = 0;
  for (int i = 0; i < half; ++i) changed += stream.history[i] != before[i];
  EXPECT_GT(changed, 400);
}

TEST(Synthesize, LeavesTheSubbandSamplesAsTheyWere) {
  std::mt19937 rng(11);
  for (int slots : {12, 18}) {
    for (int channels = 1; channels <= 2; ++channels) {
      float samples[2][576];
      randomBlock(&rng, samples, slots, 0.1f);
      float copy[2][576];
      std::memcpy(copy, samples, sizeof samples);
      Stream stream;
      int16_t pcm[2 * 576];
      mp3::synthesize(stream.history, &samples[0][0], slots, channels, pcm, stream.work);
      float fpcm[2 * 576];
      mp3::synthesize(stream.history, &samples[0][0], slots, channels, fpcm, stream.work);
      EXPECT_EQ(std::memcmp(samples, copy, sizeof samples), 0) << slots << " " << channels;
    }
  }
}

}  // namespace
