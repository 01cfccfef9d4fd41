// SPDX-License-Identifier: MIT OR Apache-2.0
// The prompts' high-pass: its response from the coefficients, and the filter run on sines.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "telephony/highpass.h"

namespace {

double db(double gain) { return 20 * std::log10(gain); }

// An eighth-order Butterworth response at every rate the formats use: -3 dB at the corner, at
// least 30 dB off at 60 Hz (35.5 in theory), 48 dB an octave below, flat above 200 Hz.
TEST(Highpass, ResponseOfAnEighthOrderButterworth) {
  for (int rate : {8000, 16000, 44100, 48000, 192000}) {
    SCOPED_TRACE(rate);
    telephony::Highpass f;
    ASSERT_TRUE(telephony::designHighpass(f, 100, rate, 1));
    EXPECT_NEAR(db(telephony::highpassGain(f, 100, rate)), -3.0103, 0.01);
    EXPECT_LT(db(telephony::highpassGain(f, 60, rate)), -35.0);
    EXPECT_LT(db(telephony::highpassGain(f, 25, rate)), -95.0);
    // An octave below the corner: 10 log10(1 + 2^16).
    EXPECT_NEAR(db(telephony::highpassGain(f, 50, rate)), -48.16, 0.2);
    for (double hz : {200.0, 300.0, 1000.0, 3000.0, rate * 0.45}) {
      EXPECT_NEAR(db(telephony::highpassGain(f, hz, rate)), 0.0, 0.01) << hz;
    }
  }
}

// The filter run on sines gives the response its coefficients say, on each channel alike.
TEST(Highpass, FiltersSinesAsItsResponseSays) {
  const int rate = 8000;
  for (double hz : {40.0, 60.0, 100.0, 150.0, 400.0, 2500.0}) {
    SCOPED_TRACE(hz);
    telephony::Highpass f;
    ASSERT_TRUE(telephony::designHighpass(f, 100, rate, 2));
    const long frames = 4 * rate;
    std::vector<float> x(static_cast<size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i) {
      const double v = 0.5 * std::sin(2 * M_PI * hz * i / rate);
      x[2 * i] = static_cast<float>(v);
      x[2 * i + 1] = static_cast<float>(-v);
    }
    // In pieces of odd sizes: the state carries over.
    for (long at = 0; at < frames;) {
      const long n = std::min(frames - at, 997L);
      telephony::runHighpass(f, x.data() + 2 * at, n);
      at += n;
    }
    // The amplitude over the last second (whole periods), after the filter has settled.
    double sum = 0;
    for (long i = frames - rate; i < frames; ++i) {
      sum += static_cast<double>(x[2 * i]) * x[2 * i];
      ASSERT_EQ(x[2 * i], -x[2 * i + 1]);
    }
    const double amplitude = std::sqrt(2 * sum / rate);
    EXPECT_NEAR(db(amplitude / 0.5), db(telephony::highpassGain(f, hz, rate)), 0.05);
  }
}

TEST(Highpass, RefusesCornersOutsideTheBand) {
  telephony::Highpass f;
  EXPECT_FALSE(telephony::designHighpass(f, 0, 8000, 1));
  EXPECT_FALSE(telephony::designHighpass(f, -5, 8000, 1));
  EXPECT_FALSE(telephony::designHighpass(f, 4000, 8000, 1));
  EXPECT_FALSE(telephony::designHighpass(f, 100, 8000, 0));
  EXPECT_TRUE(telephony::designHighpass(f, 3999, 8000, 1));
}

}  // namespace
