// SPDX-License-Identifier: MIT OR Apache-2.0
// The four-lane vector primitives of the decoder's hot loops, whichever implementation this build
// uses (SSE2, NEON or scalar): every lane must give the bits of the scalar operation, including
// subnormal operands and results (no flush-to-zero), signed zeros, infinities and NaN, and the
// 16-bit conversion must be toSample16 exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mp3/simd.h"
#include "mp3/synth/synth.h"

namespace {

using mp3::simd::F4;

// The bits are copied without conversion; memcpy keeps this defined where a pointer cast would
// not.
uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float fromBits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// A plain array target for store4, so each lane can be read by index.
struct Lanes {
  float v[4];
};

Lanes lanesOf(F4 x) {
  Lanes l;
  mp3::simd::store4(l.v, x);
  return l;
}

// Operands that probe the corners of IEEE 754 single precision.
std::vector<float> specialValues() {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float minNormal = std::numeric_limits<float>::min();
  // Zeros of both signs, the smallest subnormal and multiples of it, values just under the
  // smallest normal, the extremes, infinities and a NaN, plus a few ordinary values.
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, tiny, -tiny, 3 * tiny,
                          minNormal, -minNormal, minNormal / 3, 0.75f * minNormal,
                          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1e-20f, 3e19f,
                          65536.0f, 0.1f, 1.0f / 3};
  // The fixed seed makes the 200 arbitrary bit patterns the same on every run, so a failure
  // reproduces.
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) v.push_back(fromBits(static_cast<uint32_t>(rng())));
  return v;
}

// A NaN result is only checked for being NaN, not for its sign or payload; every other result must
// match bit for bit, so +0 and -0 count as different.
void expectSameBits(float expected, float actual, const char* what, float a, float b) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " of " << a << ", " << b;
  } else {
    EXPECT_EQ(bits(expected), bits(actual)) << what << " of " << a << ", " << b << ": expected "
                                            << expected << ", got " << actual;
  }
}

TEST(Simd, ArithmeticGivesTheScalarBitsInEveryLane) {
  // The log line records which implementation this build uses, so a failure can be tied to it.
  std::printf("vector implementation: %s\n", mp3::simd::kName);
  const std::vector<float> values = specialValues();
  for (size_t i = 0; i < values.size(); ++i) {
    // Each lane gets a different pair, so lanes cannot borrow from each other unnoticed.
    float a[4], b[4];
    for (int l = 0; l < 4; ++l) {
      // Over all i, every value appears in each lane as a, and the b index moves at a different
      // rate, so many different a, b pairings are tried.
      a[l] = values[(i + l) % values.size()];
      b[l] = values[(7 * i + 3 * l + 1) % values.size()];
    }
    const F4 va = mp3::simd::load4(a);
    const F4 vb = mp3::simd::load4(b);
    const Lanes sum = lanesOf(mp3::simd::add(va, vb));
    const Lanes difference = lanesOf(mp3::simd::sub(va, vb));
    const Lanes product = lanesOf(mp3::simd::mul(va, vb));
    const Lanes negated = lanesOf(mp3::simd::neg(va));
    for (int l = 0; l < 4; ++l) {
      // volatile keeps the compiler from folding the scalar references into anything else.
      volatile float x = a[l], y = b[l];
      expectSameBits(x + y, sum.v[l], "add", a[l], b[l]);
      expectSameBits(x - y, difference.v[l], "sub", a[l], b[l]);
      expectSameBits(x * y, product.v[l], "mul", a[l], b[l]);
      expectSameBits(-x, negated.v[l], "neg", a[l], b[l]);
    }
  }
}

TEST(Simd, SubnormalResultsAreNotFlushed) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float minNormal = std::numeric_limits<float>::min();
  const Lanes product =
      lanesOf(mp3::simd::mul(mp3::simd::splat(minNormal), mp3::simd::splat(0.25f)));
  // minNormal / 4 is subnormal; flush-to-zero would turn it into 0, which the next check rules
  // out.
  EXPECT_EQ(product.v[0], minNormal * 0.25f);
  EXPECT_NE(product.v[0], 0.0f);
  const Lanes sum = lanesOf(mp3::simd::add(mp3::simd::splat(tiny), mp3::simd::splat(tiny)));
  // denorm_min has bit pattern 1, so the exact sum is pattern 2; lanes 3 and 1 are read so that
  // lanes other than 0 are covered too.
  EXPECT_EQ(bits(sum.v[3]), 2u);
  // A subnormal operand is not read as zero.
  const Lanes scaled = lanesOf(mp3::simd::mul(mp3::simd::splat(tiny), mp3::simd::splat(4.0f)));
  EXPECT_EQ(bits(scaled.v[1]), 4u);
}

TEST(Simd, LaneMovesPutEveryValueWhereItsNameSays) {
  const float a[4] = {1, 2, 3, 4};
  const float b[4] = {5, 6, 7, 8};
  const F4 va = mp3::simd::load4(a);
  const F4 vb = mp3::simd::load4(b);
  auto expectLanes = [](F4 v, float l0, float l1, float l2, float l3, const char* what) {
    const Lanes l = lanesOf(v);
    EXPECT_EQ(l.v[0], l0) << what;
    EXPECT_EQ(l.v[1], l1) << what;
    EXPECT_EQ(l.v[2], l2) << what;
    EXPECT_EQ(l.v[3], l3) << what;
  };
  // unpackLo interleaves the low two lanes of each operand as a0 b0 a1 b1, and evenLanes takes
  // lanes 0 and 2 of a, then lanes 0 and 2 of b.
  expectLanes(mp3::simd::unpackLo(va, vb), 1, 5, 2, 6, "unpackLo");
  expectLanes(mp3::simd::unpackHi(va, vb), 3, 7, 4, 8, "unpackHi");
  expectLanes(mp3::simd::evenLanes(va, vb), 1, 3, 5, 7, "evenLanes");
  expectLanes(mp3::simd::lane<2>(va), 3, 3, 3, 3, "lane<2>");
  expectLanes(mp3::simd::reverse(va), 4, 3, 2, 1, "reverse");
  expectLanes(mp3::simd::lowHalves(va, vb), 1, 2, 5, 6, "lowHalves");
  expectLanes(mp3::simd::highHalves(va, vb), 3, 4, 7, 8, "highHalves");
  // load2 reads b[1] and b[2] and zeroes the upper lanes, while load2x2 joins two pairs read from
  // separate addresses.
  expectLanes(mp3::simd::load2(b + 1), 6, 7, 0, 0, "load2");
  expectLanes(mp3::simd::load2x2(a + 2, b), 3, 4, 5, 6, "load2x2");
  // The sentinel 9s around the target catch a store of more than two floats; storeLo2 writes va's
  // lanes 0 and 1, and storeHi2 writes vb's lanes 2 and 3.
  float out[6] = {9, 9, 9, 9, 9, 9};
  mp3::simd::storeLo2(out + 1, va);
  mp3::simd::storeHi2(out + 3, vb);
  const float expected[6] = {9, 1, 2, 7, 8, 9};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

// Bit patterns pass through the bitwise operations untouched by any floating-point rule: NaN
// payloads, signalling NaNs, subnormals and signed zeros keep every bit.
TEST(Simd, IntegersBecomeTheirFloatsInTheirLanes) {
  std::mt19937 rng(11);
  // Every value lies in [-(2^24) + 1, 2^24], where each integer has an exact float, so the
  // reference cast cannot round and any mismatch comes from the vector path.
  std::vector<int32_t> values = {0, 1, -1, 2, -32767, 32767, -65535, 65535, (1 << 24) - 1, -(1 << 24) + 1};
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<int32_t>(rng() % (1u << 25)) - (1 << 24) + 1);
  for (size_t i = 0; i < values.size(); ++i) {
    int32_t v[4];
    // Lane l takes the value three places further on, so neighbouring lanes hold different
    // integers.
    for (int l = 0; l < 4; ++l) v[l] = values[(i + 3 * static_cast<size_t>(l)) % values.size()];
    const Lanes f = lanesOf(mp3::simd::fromInts(v[0], v[1], v[2], v[3]));
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(bits(f.v[l]), bits(static_cast<float>(v[l]))) << i << " lane " << l;
    }
  }
  // Integer zero must give +0.0, not -0.0.
  EXPECT_FALSE(std::signbit(lanesOf(mp3::simd::fromInts(0, 0, 0, 0)).v[3]));
}

TEST(Simd, SixteenBitConversionIsToSample16) {
  std::vector<float> values = specialValues();
  // The rounding and clipping boundaries and their neighbours.
  for (float edge : {32766.5f, -32767.5f, 0.5f, -0.5f, -1.5f, 1.5f, -2.5f, 32767.0f, -32768.0f,
                     -1.0f, 0.0f}) {
    values.push_back(edge);
    // Each edge is joined by the floats just above and just below it, so a tie rounded the wrong
    // way, or a clip one step off, shows up.
    values.push_back(std::nextafter(edge, 1e9f));
    values.push_back(std::nextafter(edge, -1e9f));
  }
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> wide(-40000.0f, 40000.0f);
  std::uniform_real_distribution<float> near(-4.0f, 4.0f);
  for (int i = 0; i < 2000; ++i) values.push_back(wide(rng));
  for (int i = 0; i < 2000; ++i) values.push_back(near(rng));
  for (int i = 0; i < 2000; ++i) values.push_back(std::round(near(rng) * 2) / 2);  // halves
  while (values.size() % 8 != 0) values.push_back(0.0f);
  for (size_t i = 0; i < values.size(); i += 8) {
    int16_t out[8];
    mp3::simd::toSample16x8(mp3::simd::load4(&values[i]), mp3::simd::load4(&values[i + 4]), out);
    for (int l = 0; l < 8; ++l) {
      // Each of the eight outputs is compared with the scalar conversion, which also covers the
      // NaN, infinities and subnormals from specialValues.
      EXPECT_EQ(out[l], mp3::toSample16(values[i + l])) << "value " << values[i + l];
    }
  }
}

}  // namespace
