// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer3/stereo.h"

#include "mp3/frame/header.h"
#include "mp3/layer3/scalefactors.h"
#include "mp3/layer3/tables.h"

namespace mp3 {

void applyMidSide(float (*samples)[576]) {
  float* left = samples[0];
  float* right = samples[1];
  for (int i = 0; i < 576; ++i) {
    float m = left[i];
    float s = right[i];
    left[i] = s + m;
    right[i] = m - s;
  }
}

void applyIntensityStereo(float (*samples)[576], uint8_t* positions, const GranuleInfo* granule,
                          const uint8_t* header) {
  const uint8_t* row = granule->bandWidths;
  const int entries = granule->longBands + granule->shortEntries;
  const float* right = samples[1];

  int last[3] = {-1, -1, -1};
  int line = 0;
  for (int k = 0; k < entries; ++k) {
    const int width = row[k];
    for (int i = line; i < line + width; i += 2) {
      if (right[i] != 0.0f || right[i + 1] != 0.0f) {
        last[k % 3] = k;
        break;
      }
    }
    line += width;
  }
  if (granule->longBands != 0) {  // long or mixed block: one bound for the whole spectrum
    int highest = last[0] > last[1] ? last[0] : last[1];
    if (last[2] > highest) highest = last[2];
    last[0] = last[1] = last[2] = highest;
  }

  // The last band carries no position of its own: it takes the one of the band below it in the
  // same window (ISO/IEC 11172-3 2.4.3.4.9.3). When that band is coded, MPEG-1 takes the neutral
  // position 3 instead; MPEG-2 takes that band's scale factor as the position, as libmpg123 and
  // FFmpeg do.
  const int perWindow = granule->shortEntries != 0 ? 3 : 1;
  const bool mpeg1 = headerIsMpeg1(header) != 0;
  for (int j = 0; j < perWindow; ++j) {
    const int below = entries - 2 * perWindow + j;
    positions[entries - perWindow + j] = mpeg1 && last[j] >= below ? 3 : positions[below];
  }

  stereoBands(samples, positions, row, header, last, granule[1].scalefacCompress & 1);
}

void stereoBands(float (*samples)[576], const uint8_t* positions, const uint8_t* row,
                 const uint8_t* header, const int* last, int intensityScale) {
  const bool mpeg1 = headerIsMpeg1(header) != 0;
  const bool midSide = (header[3] & 0x20) != 0;
  const int limit = mpeg1 ? 7 : 64;
  const float f = midSide ? sqrtTwo : 1.0f;
  float* left = samples[0];
  float* right = samples[1];
  int line = 0;
  for (int k = 0; row[k] != 0; ++k) {
    const int width = row[k];
    const int p = positions[k];
    if (k > last[k % 3] && p < limit) {
      float kL, kR;
      if (mpeg1) {
        kL = intensityRatios[p][0];
        kR = intensityRatios[p][1];
      } else {
        // ISO/IEC 13818-3 2.4.3.2: the weight 2^(-(p + 1) div 2 / 4) or its square goes to the
        // right channel for even positions, to the left for odd ones.
        float q = scaleByPowerOfTwo(1.0f, ((p + 1) / 2) << intensityScale);
        if (p & 1) {
          kL = q;
          kR = 1.0f;
        } else {
          kL = 1.0f;
          kR = q;
        }
      }
      for (int i = line; i < line + width; ++i) {
        float l = left[i];
        right[i] = (l * kR) * f;
        left[i] = (l * kL) * f;
      }
    } else if (midSide) {
      for (int i = line; i < line + width; ++i) {
        float m = left[i];
        float s = right[i];
        left[i] = s + m;
        right[i] = m - s;
      }
    }
    line += width;
  }
}

}  // namespace mp3
