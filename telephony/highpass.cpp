// SPDX-License-Identifier: MIT OR Apache-2.0
#include "telephony/highpass.h"

#include <cmath>
#include <complex>

namespace telephony {

bool designHighpass(Highpass& filter, double cornerHz, int rate, int channels) {
  filter = Highpass();
  if (!(cornerHz > 0) || rate <= 0 || channels <= 0 || !(cornerHz < rate / 2.0)) return false;
  constexpr double kPi = 3.14159265358979323846;
  const double w0 = 2 * kPi * cornerHz / rate;
  const double cosW = std::cos(w0);
  const double sinW = std::sin(w0);
  for (int k = 0; k < kHighpassOrder / 2; ++k) {
    // The analog Butterworth poles in conjugate pairs: a section s^2 / (s^2 + s/Q + 1) with
    // Q = 1 / (2 sin((2k + 1) pi / 2N)), taken to the z-plane with the corner prewarped.
    const double q = 1.0 / (2.0 * std::sin((2 * k + 1) * kPi / (2 * kHighpassOrder)));
    const double alpha = sinW / (2 * q);
    const double a0 = 1 + alpha;
    Biquad& s = filter.sections[static_cast<size_t>(k)];
    s.b0 = (1 + cosW) / 2 / a0;
    s.b1 = -(1 + cosW) / a0;
    s.b2 = s.b0;
    s.a1 = -2 * cosW / a0;
    s.a2 = (1 - alpha) / a0;
  }
  filter.channels = channels;
  filter.state.assign(static_cast<size_t>(channels) * filter.sections.size() * 4, 0.0);
  return true;
}

void runHighpass(Highpass& filter, float* samples, long frames) {
  const int channels = filter.channels;
  const size_t sections = filter.sections.size();
  for (int ch = 0; ch < channels; ++ch) {
    double* state = filter.state.data() + static_cast<size_t>(ch) * sections * 4;
    for (long i = 0; i < frames; ++i) {
      float& sample = samples[static_cast<size_t>(i) * channels + ch];
      double x = sample;
      for (size_t k = 0; k < sections; ++k) {
        const Biquad& s = filter.sections[k];
        double* z = state + k * 4;  // x[n-1], x[n-2], y[n-1], y[n-2]
        double y = s.b0 * x + s.b1 * z[0] + s.b2 * z[1] - s.a1 * z[2] - s.a2 * z[3];
        // A tail far below the last bit of any output is cut: it would otherwise decay into
        // subnormal numbers, which are slow, over a long silence.
        if (std::fabs(y) < 1e-30) y = 0;
        z[1] = z[0];
        z[0] = x;
        z[3] = z[2];
        z[2] = y;
        x = y;
      }
      sample = static_cast<float>(x);
    }
  }
}

double highpassGain(const Highpass& filter, double frequencyHz, int rate) {
  constexpr double kPi = 3.14159265358979323846;
  const std::complex<double> z1 = std::polar(1.0, -2 * kPi * frequencyHz / rate);  // z^-1
  std::complex<double> h = 1.0;
  for (const Biquad& s : filter.sections) {
    h *= (s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1);
  }
  return std::abs(h);
}

}  // namespace telephony
