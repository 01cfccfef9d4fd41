// SPDX-License-Identifier: MIT OR Apache-2.0
// The conformance families: seeded generators of Layer III streams, each varying one feature
// across its whole range, on top of a common frame generator.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "tests/support/conformance.h"
#include "tests/support/layer3_writer.h"

namespace testsupport {

namespace {

struct Rng {
  std::mt19937 engine;
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine); }
  bool chance(double p) { return real(0.0, 1.0) < p; }
};

// The nine sample rates as (version, sample-rate index).
const int kRates[9][2] = {{kMpeg1, 0}, {kMpeg1, 1}, {kMpeg1, 2},   {kMpeg2, 0}, {kMpeg2, 1},
                          {kMpeg2, 2}, {kMpeg25, 0}, {kMpeg25, 1}, {kMpeg25, 2}};

// Everything a family chooses for the content of a frame.
struct Style {
  int lines = 576;            // lines from 0 that may be non-zero (shrunk until the frame fits)
  double density = 0.6;       // chance that a line within them is non-zero
  int maxMagnitude = 15;      // largest quantised magnitude of the big values
  int forcedTable[3] = {-1, -1, -1};  // table per region, used where it can code the values
  bool fullRange = false;     // every region holds its table's largest magnitude
  double bigValues288 = 0;    // chance of big values covering all 576 lines
  double count1Share = 0.3;   // mean share of the non-zero lines coded as quadruples
  int count1Table = -1;       // 0 A, 1 B, -1 either
  double zeroQuadChance = 0;  // chance of all-zero quadruples after the needed ones
  double cutChance = 0;       // chance of part2_3_length ending inside one more count1 codeword
  double preflagChance = 0.2;
  int subblockGainMax = 2;
  double scfsiChance = 0;     // MPEG-1: chance of each reuse bit
  int sfMax = 6;              // largest scale factor used (within its length)
  int compress = -1;          // scalefac_compress of every channel, -1 random
  double scalefacScaleChance = 0.3;
  double silentChance = 0.03;
  double fill = -1;           // share of the room for main data the frame aims at, -1 random
  double quieter = 0;         // dB below the usual level of the loudest values
  // Block types: chance of leaving long blocks (start), of a mixed block when short.
  double switchChance = 0;
  double mixedChance = 0;
  double stayShortChance = 0.5;
  // Corners on which the outside decoders are known to differ from each other. A family leaves
  // them out unless a stream of it probes one of them.
  double zeroRightChance = 0;        // intensity: the right channel is zero (in a window)
  double illegalPositionChance = 0;  // intensity: illegal positions above the bound (MPEG-1 7,
                                     // MPEG-2 the largest value of the lengths in illegalLengths)
  int illegalLengths = 1 << 3 | 1 << 5;  // MPEG-2: the lengths n (bit n) whose illegal value
                                         // 2^n - 1 is probed; only 3 and 5 have one
  bool lastBandCoded = false;        // intensity: the left channel codes values in a last band
                                     // that takes the position of the band below it
  bool rightLastShortBand = false;   // intensity: the right channel codes the last short band
  bool zeroLengthPositions = false;  // MPEG-2 intensity: positions of partitions of length 0
                                     // (without it such bands above the bound are silent, or
                                     // the right channel's lengths avoid 0)
  bool position7 = false;            // MPEG-2 intensity: position 7 (legal with 4-bit lengths)
  bool largestPositions = false;     // MPEG-2 intensity: the largest values of 1-, 2- and 4-bit
                                     // lengths (1, 3, 15), ordinary positions
  bool highPositions = false;        // MPEG-2 intensity: positions 16..30 (5-bit lengths)
  bool anyRightCompress = false;     // MPEG-2 intensity: the right channel's scalefac_compress
                                     // anywhere in 0..511 (every length of every row)
  double belowLastChance = 0;        // intensity: chance of the bound at the band below the last
                                     // one (per window for short blocks)
  bool mixedWindowBounds = false;    // intensity, mixed blocks: the windows' highest coded
                                     // short bands differ, or the long part is not coded
  bool mixedRegionTables = false;    // MPEG-2/2.5 mixed blocks: different tables in regions 0
                                     // and 1, whose boundary decoders place differently
  bool mixed8000 = false;            // mixed blocks at 8000 Hz
  bool shortMixedSwitch = true;      // short blocks right after mixed ones and the other way
};

struct Builder {
  Rng rng;
  Layer3Stream stream;
  ConformanceStream* out;
  int lastBlock[2] = {0, 0};  // per channel: block type of its last granule
  bool lastMixed[2] = {false, false};
  int freshFrames = 0;  // frames still to come whose main data begins in themselves
  std::set<std::string> frameFeatures;
};

void feature(Builder* b, const std::string& name) { b->frameFeatures.insert(name); }

FrameHeader layer3Header(int version, int rateIndex) {
  FrameHeader h;
  h.version = version;
  h.layer = 3;
  h.sampleRateIndex = rateIndex;
  h.bitrateIndex = 9;
  return h;
}

void randomiseHeader(Rng* r, FrameHeader* h, int lowestBitrate = 5) {
  h->bitrateIndex = r->uniform(lowestBitrate, 14);
  h->padding = r->chance(0.3);
  h->privateBit = r->chance(0.5);
  h->copyright = r->chance(0.5);
  h->original = r->chance(0.5);
}

// Block type of a channel's next granule after `last`, as the standard's window sequences allow:
// long to long or start, start to short, short to short or stop, stop to long or start.
int nextBlockType(Rng* r, const Style& s, int last) {
  switch (last) {
    case 1:
      return 2;
    case 2:
      return r->chance(s.stayShortChance) ? 2 : 3;
    default:
      return r->chance(s.switchChance) ? 1 : 0;
  }
}

// Magnitude of one big value up to `cap`: mostly small, sometimes anywhere in the range.
int randomMagnitude(Rng* r, int cap) {
  const int pick = r->uniform(0, 9);
  if (pick < 5) return r->uniform(1, std::min(cap, 3));
  if (pick < 8) return r->uniform(1, std::min(cap, 15));
  return std::max(1, static_cast<int>(std::exp(r->real(0.0, std::log(cap + 1.0))))) ;
}

int tableFor(Rng* r, int maxMagnitude, int forced) {
  if (forced >= 0 && layer3TableUsable(forced) &&
      (forced == 0 ? maxMagnitude == 0 : layer3TableMax(forced) >= maxMagnitude)) {
    return forced;
  }
  if (maxMagnitude == 0 && r->chance(0.5)) return 0;
  std::vector<int> candidates;
  for (int t = 1; t < 32; ++t) {
    if (layer3TableUsable(t) && layer3TableMax(t) >= maxMagnitude) candidates.push_back(t);
  }
  return candidates[static_cast<size_t>(r->uniform(0, static_cast<int>(candidates.size()) - 1))];
}

// log2 of the standard's gain of entry k without the global gain (ISO/IEC 11172-3 2.4.3.4.7.1):
// scale factor (with pre-emphasis) and subblock gain.
double entryGainLog2(const Layer3Frame& f, int gr, int ch, const Layer3Layout& l, int k) {
  static const int kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
  const Layer3Channel& c = f.granule[gr][ch];
  const double multiplier = c.scalefacScale ? 1.0 : 0.5;
  const Layer3ScalefactorPlan plan = layer3ScalefactorPlan(f, gr, ch);
  int sf = k < l.scalefactors ? c.scalefactors[k] : 0;
  if (!l.shortBlocks && plan.preflag && !layer3IntensityRight(f, ch)) sf += kPretab[k];
  double g = -multiplier * sf;
  if (l.shortBlocks && k >= l.longBands) g -= 2.0 * c.subblockGain[(k - l.longBands) % 3];
  return g;
}

// Global gain that puts the channel's largest value at `peak` (full scale 1).
void normaliseGain(Rng* r, Layer3Frame* f, int gr, int ch, double peak) {
  Layer3Channel& c = f->granule[gr][ch];
  const Layer3Layout l = layer3Layout(f->header, c.blockType, c.mixed);
  double loudest = -1e9;
  for (int k = 0; k < l.entries; ++k) {
    const double g = entryGainLog2(*f, gr, ch, l, k);
    for (int i = l.start[k]; i < l.start[k + 1]; ++i) {
      if (c.values[i] == 0) continue;
      loudest = std::max(loudest, g + 4.0 / 3.0 * std::log2(std::abs(c.values[i])));
    }
  }
  if (loudest < -1e8) {
    c.globalGain = r->uniform(0, 255);
    return;
  }
  const int gain = 210 + static_cast<int>(std::lround(4.0 * (std::log2(peak) - loudest)));
  c.globalGain = std::clamp(gain, 0, 255);
}

// Scale factors (and scalefac_compress) of a channel; the intensity right channel's positions
// are set later.
void makeScalefactors(Rng* r, Layer3Frame* f, int gr, int ch, const Style& s) {
  Layer3Channel& c = f->granule[gr][ch];
  const bool mpeg1 = f->header.version == kMpeg1;
  if (mpeg1) {
    c.scalefacCompress = s.compress >= 0 ? s.compress : r->uniform(0, 15);
    c.preflag = c.blockType != 2 && r->chance(s.preflagChance);
  } else if (s.compress >= 0) {
    // Pre-emphasis is for long blocks only.
    c.scalefacCompress = c.blockType == 2 && s.compress >= 500 ? s.compress - 100 : s.compress;
  } else if (layer3IntensityRight(*f, ch)) {
    if (s.zeroLengthPositions || s.anyRightCompress) {
      c.scalefacCompress = r->uniform(0, 511);
    } else {
      // Lengths 1..4 in each of the three partitions (the fourth is empty in this row).
      const int lengths[4] = {r->uniform(1, 4), r->uniform(1, 4), r->uniform(1, 4), 0};
      c.scalefacCompress = layer3Mpeg2Compress(true, 0, lengths, r->uniform(0, 1));
    }
  } else if (c.blockType != 2 && r->chance(s.preflagChance)) {
    c.scalefacCompress = r->uniform(500, 511);  // pre-emphasis
  } else {
    c.scalefacCompress = r->uniform(0, 499);
  }
  c.scalefacScale = r->chance(s.scalefacScaleChance);
  const Layer3ScalefactorPlan plan = layer3ScalefactorPlan(*f, gr, ch);
  const int reuse = mpeg1 && gr == 1 ? f->scfsi[ch] : 0;
  int k = 0;
  for (int i = 0; i < 4 && plan.count[i] != 0; ++i) {
    for (int j = 0; j < plan.count[i]; ++j, ++k) {
      if (reuse & (8 >> i)) {
        c.scalefactors[k] = f->granule[0][ch].scalefactors[k];
      } else {
        c.scalefactors[k] = r->uniform(0, std::min((1 << plan.length[i]) - 1, s.sfMax));
      }
    }
  }
}

// Tables of the regions, count1 table, all-zero quadruples and a cut codeword for the channel's
// values and big values; big values grow to 288 when the quadruples would pass line 576.
void finishChannel(Builder* b, Layer3Frame* f, int gr, int ch, const Style& s) {
  Rng* r = &b->rng;
  Layer3Channel& c = f->granule[gr][ch];
  int lastNonzero = -1;
  for (int i = 0; i < 576; ++i) {
    if (c.values[i] != 0) lastNonzero = i;
  }
  int bigEnd = 2 * c.bigValues;
  if (lastNonzero >= bigEnd && bigEnd + (lastNonzero - bigEnd + 4) / 4 * 4 > 576) {
    c.bigValues = 288;
    bigEnd = 576;
  }
  int region1, region2;
  layer3RegionStarts(f->header, c, &region1, &region2);
  const int regions = c.blockType == 0 ? 3 : 2;
  for (int q = 0; q < 3; ++q) {
    int largest = 0;
    if (q < regions) {
      const int first = q == 0 ? 0 : q == 1 ? region1 : region2;
      const int last = std::min(bigEnd, q == 0 ? region1 : q == 1 ? region2 : 576);
      for (int i = first; i < last; ++i) largest = std::max(largest, std::abs(c.values[i]));
    }
    c.tableSelect[q] = q < regions ? tableFor(r, largest, s.forcedTable[q]) : 0;
  }
  if (c.mixed && f->header.version != kMpeg1) {
    if (!s.mixedRegionTables) {
      int largest = 0;
      for (int i = 0; i < bigEnd; ++i) largest = std::max(largest, std::abs(c.values[i]));
      c.tableSelect[0] = c.tableSelect[1] = tableFor(r, largest, s.forcedTable[0]);
    } else if (c.tableSelect[0] != c.tableSelect[1] && bigEnd > region1) {
      feature(b, "mixed-region-boundary");
    }
  }
  c.count1TableB = s.count1Table >= 0 ? s.count1Table == 1 : r->chance(0.5);
  const int count1End =
      lastNonzero >= bigEnd ? bigEnd + (lastNonzero - bigEnd + 4) / 4 * 4 : bigEnd;
  c.zeroQuads = 0;
  c.cutQuadBits = 0;
  if (r->chance(s.zeroQuadChance) && count1End <= 572) {
    c.zeroQuads = r->uniform(1, (576 - count1End) / 4);
  }
  const int cutAt = count1End + 4 * c.zeroQuads;
  if (r->chance(s.cutChance) && cutAt < 576) {
    // Any codeword but the 1-bit one of table A can be cut.
    c.cutQuad = r->uniform(c.count1TableB ? 0 : 1, 15);
    c.cutQuadBits = r->uniform(1, layer3Count1CodeLength(c.count1TableB, c.cutQuad) - 1);
  }
}

// Quantised values and region counts of a channel, then its coding.
void makeSpectrum(Builder* b, Layer3Frame* f, int gr, int ch, const Style& s, int lines) {
  Rng* r = &b->rng;
  Layer3Channel& c = f->granule[gr][ch];
  std::fill(std::begin(c.values), std::end(c.values), 0);
  if (c.blockType == 0) {
    c.region0Count = r->uniform(0, 15);
    c.region1Count = r->uniform(0, std::min(7, std::max(0, 20 - c.region0Count)));
  }
  lines = std::clamp(lines, 0, 576);
  int bigEnd;
  if (lines > 0 && r->chance(s.bigValues288)) {
    bigEnd = 576;
    lines = 576;
  } else {
    const int count1Lines = static_cast<int>(lines * std::min(1.0, r->real(0.0, 2.0 * s.count1Share)));
    bigEnd = (lines - count1Lines) & ~1;
    // The quadruples must end within the 576 lines.
    const int quadLines = (lines - bigEnd + 3) / 4 * 4;
    if (bigEnd + quadLines > 576) lines = bigEnd + (576 - bigEnd) / 4 * 4;
  }
  int region1, region2;
  layer3RegionStarts(f->header, c, &region1, &region2);
  const int regions = c.blockType == 0 ? 3 : 2;
  auto regionOf = [&](int line) { return line < region1 ? 0 : line < region2 ? 1 : 2; };
  int cap[3];
  for (int q = 0; q < 3; ++q) {
    const int forced = s.forcedTable[q];
    cap[q] = forced >= 0 && layer3TableUsable(forced) ? layer3TableMax(forced) : s.maxMagnitude;
  }
  for (int i = 0; i < bigEnd; ++i) {
    const int q = regionOf(i);
    if (cap[q] > 0 && r->chance(s.density)) {
      const int m = randomMagnitude(r, cap[q]);
      c.values[i] = r->chance(0.5) ? -m : m;
    }
  }
  if (s.fullRange) {
    // Each region's largest magnitude, and 15 (the escape threshold) where it can be coded.
    for (int q = 0; q < regions; ++q) {
      const int first = q == 0 ? 0 : q == 1 ? region1 : region2;
      const int last = std::min(bigEnd, q == 0 ? region1 : q == 1 ? region2 : 576) - 1;
      if (last < first || cap[q] == 0) continue;
      c.values[r->uniform(first, last)] = r->chance(0.5) ? -cap[q] : cap[q];
      if (cap[q] > 15 && last > first) c.values[r->uniform(first, last)] = r->chance(0.5) ? -15 : 15;
    }
  }
  for (int i = bigEnd; i < lines; ++i) {
    if (r->chance(s.density)) c.values[i] = r->chance(0.5) ? -1 : 1;
  }
  c.bigValues = bigEnd / 2;
  finishChannel(b, f, gr, ch, s);
}

// An MPEG-2 intensity position read with `length` bits, from the values the style admits: the
// ordinary positions 0..15 below the largest value and other than 7, and the corners it names;
// -1 when it admits none (length 0 without zeroLengthPositions).
int mpeg2Position(Builder* b, const Style& s, int length) {
  Rng* r = &b->rng;
  if (length == 0) {
    if (!s.zeroLengthPositions) return -1;
    feature(b, "is-mpeg2-zero-length");
    return 0;
  }
  const int largest = (1 << length) - 1;
  if ((s.illegalLengths >> length & 1) && r->chance(s.illegalPositionChance)) {
    feature(b, "is-mpeg2-illegal-position");
    return largest;
  }
  if (s.largestPositions && length != 3 && length != 5 && r->chance(0.3)) {
    feature(b, "is-mpeg2-largest-position");
    return largest;
  }
  if (s.position7 && length >= 4 && r->chance(0.2)) {
    feature(b, "is-mpeg2-position-7");
    return 7;
  }
  if (s.highPositions && length == 5 && r->chance(0.3)) {
    feature(b, "is-mpeg2-high-position");
    return r->uniform(16, 30);
  }
  const int p = r->uniform(0, std::min(largest - 1, 15));
  return p == 7 ? 6 : p;
}

// Intensity stereo in granule gr: the right channel is zeroed above a bound (one for long and
// mixed blocks, one per window for short blocks), its scale factors there become positions, and
// the last band, which has no position of its own, is silenced in the left channel unless the
// style probes it.
void applyIntensityBound(Builder* b, Layer3Frame* f, int gr, const Style& s) {
  Rng* r = &b->rng;
  Layer3Channel& left = f->granule[gr][0];
  Layer3Channel& right = f->granule[gr][1];
  const Layer3Layout l = layer3Layout(f->header, right.blockType, right.mixed);
  const bool perWindow = l.shortBlocks && l.longBands == 0;
  int bound[3];  // highest coded entry of each window (long and mixed: all three the same)
  // The last short band of the right channel only when probing it.
  const int topBand = l.shortBlocks && !s.rightLastShortBand ? 11 : 12;
  if (perWindow) {
    for (int w = 0; w < 3; ++w) {
      const bool empty = r->chance(s.zeroRightChance);
      bound[w] = empty ? -1 : r->chance(s.belowLastChance) ? 33 + w : 3 * r->uniform(0, topBand) + w;
      if (empty) feature(b, "is-zero-right");
      if (bound[w] >= 36) feature(b, "is-right-last-short-band");
    }
  } else if (r->chance(s.zeroRightChance)) {
    bound[0] = bound[1] = bound[2] = -1;
    feature(b, "is-zero-right");
  } else if (r->chance(s.belowLastChance)) {
    // Long: the band below the last; mixed: the last window of the band below the last.
    bound[0] = bound[1] = bound[2] = l.entries - (l.shortBlocks ? 4 : 2);
  } else {
    bound[0] = bound[1] = bound[2] = r->uniform(0, l.entries - 1 - (topBand == 11 ? 3 : 0));
    if (l.shortBlocks && bound[0] >= l.entries - 3) feature(b, "is-right-last-short-band");
  }
  // Mixed blocks: one bound over the whole spectrum here; decoders that take the short part's
  // bound per window agree when every window is coded up to the bound band and the long part
  // is coded too.
  const bool mixedShortBound = l.shortBlocks && l.longBands > 0 && bound[0] >= l.longBands;
  if (mixedShortBound && !s.mixedWindowBounds) {
    const int band = (bound[0] - l.longBands) / 3;
    bound[0] = bound[1] = bound[2] = l.longBands + 3 * band + 2;
    for (int w = 0; w < 3; ++w) {
      const int k = l.longBands + 3 * band + w;
      right.values[l.start[k] + r->uniform(0, l.width[k] - 1)] = r->chance(0.5) ? 1 : -1;
    }
    const int k = r->uniform(0, l.longBands - 1);
    right.values[l.start[k] + r->uniform(0, l.width[k] - 1)] = r->chance(0.5) ? 1 : -1;
  }
  auto limitOf = [&](int k) {
    return perWindow ? bound[(k - l.longBands) % 3] : bound[0];
  };
  for (int k = 0; k < l.entries; ++k) {
    const int limit = limitOf(k);
    if (k > limit) {
      for (int i = l.start[k]; i < l.start[k + 1]; ++i) right.values[i] = 0;
    } else if (k == limit) {
      // The bound band holds a coded value, so the bound is where it was chosen.
      right.values[l.start[k] + r->uniform(0, l.width[k] - 1)] = r->chance(0.5) ? 1 : -1;
    }
  }
  if (mixedShortBound && s.mixedWindowBounds) {
    int top[3] = {-1, -1, -1};
    bool longCoded = false;
    for (int k = 0; k < l.entries; ++k) {
      for (int i = l.start[k]; i < l.start[k + 1]; ++i) {
        if (right.values[i] == 0) continue;
        if (k < l.longBands) longCoded = true;
        else top[(k - l.longBands) % 3] = (k - l.longBands) / 3;
      }
    }
    if (top[0] != top[1] || top[1] != top[2]) feature(b, "is-mixed-window-bounds");
    if (!longCoded) feature(b, "is-mixed-long-zero");
  }
  finishChannel(b, f, gr, 1, s);
  bool leftChanged = false;
  auto silenceLeft = [&](int k) {
    for (int i = l.start[k]; i < l.start[k + 1]; ++i) leftChanged |= left.values[i] != 0;
    for (int i = l.start[k]; i < l.start[k + 1]; ++i) left.values[i] = 0;
  };
  // Positions of the bands above the bound, in the right channel's scale factors.
  const Layer3ScalefactorPlan plan = layer3ScalefactorPlan(*f, gr, 1);
  const bool mpeg1 = f->header.version == kMpeg1;
  const int reuse = mpeg1 && gr == 1 ? f->scfsi[1] : 0;
  std::vector<int> lengthOf;  // per scale factor
  int k = 0;
  for (int i = 0; i < 4 && plan.count[i] != 0; ++i) {
    for (int j = 0; j < plan.count[i]; ++j, ++k) {
      lengthOf.push_back(plan.length[i]);
      if (k <= limitOf(k)) continue;
      if (!mpeg1) {
        const int p = mpeg2Position(b, s, plan.length[i]);
        if (p < 0) {
          silenceLeft(k);
          right.scalefactors[k] = 0;
        } else {
          right.scalefactors[k] = p;
        }
        continue;
      }
      // A reused position is granule 0's, whatever it is.
      int p = right.scalefactors[k];
      if (!(reuse & (8 >> i))) {
        if (plan.length[i] >= 3 && r->chance(s.illegalPositionChance)) {
          p = 7;
        } else {
          p = r->uniform(0, std::min((1 << plan.length[i]) - 1, 6));
        }
        right.scalefactors[k] = p;
      }
      if (p == 7) feature(b, "is-illegal-position");
    }
  }
  // The last band of each window has no position of its own: when it lies above the bound it
  // takes the position of the band below it. When that band is coded, MPEG-1 takes a neutral
  // position instead, and MPEG-2 the band's scale factor, which is then chosen as a position.
  const int windows = l.shortBlocks ? 3 : 1;
  for (int w = 0; w < windows; ++w) {
    const int last = l.entries - windows + w;
    const int below = last - windows;
    if (limitOf(last) >= last) continue;
    if (!s.lastBandCoded) {
      silenceLeft(last);
      continue;
    }
    const bool belowCoded = limitOf(below) >= below;
    if (!mpeg1 && belowCoded) {
      const int p = mpeg2Position(b, s, lengthOf[static_cast<size_t>(below)]);
      if (p < 0) {
        silenceLeft(last);
        continue;
      }
      right.scalefactors[below] = p;
    }
    bool coded = false;
    for (int i = l.start[last]; i < l.start[last + 1]; ++i) coded |= left.values[i] != 0;
    if (!coded) continue;
    if (!belowCoded) feature(b, "is-last-band");
    else feature(b, mpeg1 ? "is-last-band-neutral" : "is-mpeg2-last-band-below-coded");
  }
  if (leftChanged) finishChannel(b, f, gr, 0, s);
  if (l.shortBlocks) feature(b, l.longBands ? "is-mixed" : "is-short");
}

// A whole frame with the given header and block types, `lines` lines per channel at most.
Layer3Frame makeFrame(Builder* b, const FrameHeader& h, const int blocks[2][2],
                      const bool mixed[2][2], const Style& s, int lines, bool silent) {
  Rng* r = &b->rng;
  Layer3Frame f;
  f.header = h;
  f.privateBits = r->uniform(0, 31) & (h.version == kMpeg1 ? (h.mode == kSingleChannel ? 31 : 7)
                                                             : (h.mode == kSingleChannel ? 1 : 3));
  const int channels = headerChannelCount(h);
  const int granules = layer3Granules(h);
  const bool intensity = h.mode == kJointStereo && (h.modeExtension & 1);
  for (int ch = 0; ch < channels; ++ch) {
    f.scfsi[ch] = 0;
    if (granules == 2 && blocks[0][ch] != 2 && blocks[1][ch] != 2) {
      for (int bit = 0; bit < 4; ++bit) f.scfsi[ch] |= r->chance(s.scfsiChance) ? 8 >> bit : 0;
    }
  }
  const double peak = std::pow(10.0, -r->real(1.0, 2.0) - s.quieter / 20.0);
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      Layer3Channel& c = f.granule[gr][ch];
      c.blockType = blocks[gr][ch];
      c.mixed = mixed[gr][ch];
      for (int w = 0; w < 3; ++w) {
        c.subblockGain[w] = c.blockType == 2 ? r->uniform(0, s.subblockGainMax) : 0;
      }
      makeScalefactors(r, &f, gr, ch, s);
      // part2_3_length has 12 bits.
      for (int n = silent ? 0 : lines;; n = n * 3 / 4) {
        makeSpectrum(b, &f, gr, ch, s, n);
        if (layer3Part23Bits(f, gr, ch) < 4096) break;
      }
    }
    if (intensity && !silent) applyIntensityBound(b, &f, gr, s);
    for (int ch = 0; ch < channels; ++ch) normaliseGain(r, &f, gr, ch, peak);
  }
  return f;
}

// No scale factors and no values at all: the smallest main data a frame can have.
void silence(Layer3Frame* f) {
  for (auto& granule : f->granule) {
    for (Layer3Channel& c : granule) {
      c.scalefacCompress = 0;
      std::fill(std::begin(c.scalefactors), std::end(c.scalefactors), 0);
      std::fill(std::begin(c.values), std::end(c.values), 0);
      c.bigValues = 0;
      c.zeroQuads = 0;
      c.cutQuadBits = 0;
    }
  }
}

int mainDataBits(const Layer3Frame& f) {
  int bits = 0;
  for (int gr = 0; gr < layer3Granules(f.header); ++gr) {
    for (int ch = 0; ch < headerChannelCount(f.header); ++ch) {
      bits += static_cast<int>(layer3ChannelBits(f, gr, ch).bitCount);
    }
  }
  return bits;
}

// A line about a frame for the harness's frame-by-frame reports: mode, per granule and channel
// the block type (m: mixed), tables and count1 table, and for intensity stereo the right
// channel's highest coded entry per window.
std::string describeFrame(const Layer3Frame& f, int mainDataBegin) {
  static const char* kModes[4] = {"stereo", "joint", "dual", "mono"};
  std::string out = std::string(kModes[f.header.mode]);
  if (f.header.mode == kJointStereo) {
    out += f.header.modeExtension & 2 ? "+ms" : "";
    out += f.header.modeExtension & 1 ? "+is" : "";
  }
  out += " mdb " + std::to_string(mainDataBegin);
  for (int gr = 0; gr < layer3Granules(f.header); ++gr) {
    out += " |";
    for (int ch = 0; ch < headerChannelCount(f.header); ++ch) {
      const Layer3Channel& c = f.granule[gr][ch];
      out += " " + std::to_string(c.blockType) + (c.mixed ? "m" : "") + " t" +
             std::to_string(c.tableSelect[0]) + "," + std::to_string(c.tableSelect[1]) + "," +
             std::to_string(c.tableSelect[2]) + (c.count1TableB ? "B" : "A") + " sf" +
             std::to_string(c.scalefacCompress) + (c.scalefacScale ? "s" : "") +
             (c.blockType == 2 ? " g" + std::to_string(c.subblockGain[0]) +
                                     std::to_string(c.subblockGain[1]) +
                                     std::to_string(c.subblockGain[2])
                               : "");
    }
    if (f.header.mode == kJointStereo && (f.header.modeExtension & 1)) {
      const Layer3Channel& right = f.granule[gr][1];
      const Layer3Layout l = layer3Layout(f.header, right.blockType, right.mixed);
      int last[3] = {-1, -1, -1};
      for (int k = 0; k < l.entries; ++k) {
        for (int i = l.start[k]; i < l.start[k + 1]; ++i) {
          if (right.values[i] != 0) last[l.shortBlocks && k >= l.longBands ? (k - l.longBands) % 3 : 0] = k;
        }
      }
      out += " bound " + std::to_string(last[0]);
      if (l.shortBlocks && l.longBands == 0) out += "/" + std::to_string(last[1]) + "/" + std::to_string(last[2]);
    }
  }
  return out;
}

// Appends one genuine frame with content that fits the room its reservoir and slot leave.
void emitFrame(Builder* b, const FrameHeader& h, const Style& s, int maxBack, bool silent = false,
               int freeFormatBytes = 0) {
  Rng* r = &b->rng;
  const int channels = headerChannelCount(h);
  const int granules = layer3Granules(h);
  const bool joint = h.mode == kJointStereo && h.modeExtension != 0;
  int blocks[2][2] = {};
  bool mixed[2][2] = {};
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      if (joint && ch == 1) {
        // Jointly coded channels share their block types.
        blocks[gr][1] = blocks[gr][0];
        mixed[gr][1] = mixed[gr][0];
      } else {
        blocks[gr][ch] = nextBlockType(r, s, b->lastBlock[ch]);
        mixed[gr][ch] = blocks[gr][ch] == 2 && r->chance(s.mixedChance) &&
                        (s.mixed8000 || !(h.version == kMpeg25 && h.sampleRateIndex == 2));
        if (!s.shortMixedSwitch && blocks[gr][ch] == 2 && b->lastBlock[ch] == 2) {
          mixed[gr][ch] = b->lastMixed[ch];
        }
        b->lastMixed[ch] = mixed[gr][ch];
      }
      b->lastBlock[ch] = blocks[gr][ch];
    }
    if (channels == 2 && joint) {
      b->lastBlock[1] = b->lastBlock[0];
      b->lastMixed[1] = b->lastMixed[0];
    }
  }
  if (h.version == kMpeg2 && h.sampleRateIndex == 1) feature(b, "24000Hz");
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      if (mixed[gr][ch]) {
        feature(b, "mixed");
        if (h.version != kMpeg1 && h.mode == kJointStereo && (h.modeExtension & 1)) {
          feature(b, "is-mpeg2-mixed");
        }
        if (h.version == kMpeg25 && h.sampleRateIndex == 2) feature(b, "mixed-8000Hz");
      }
    }
  }
  if (b->freshFrames > 0) {
    appendLayer3Junk(&b->stream, {});
    --b->freshFrames;
  }
  // Features of the content are found anew with each attempt at it.
  const std::set<std::string> featuresBefore = b->frameFeatures;
  Layer3Frame probe;
  probe.header = h;
  probe.freeFormatBytes = freeFormatBytes;
  const int room =
      8 * (layer3ReservoirBytes(b->stream, probe, maxBack) + std::max(0, layer3SlotBytes(probe)));
  const double fill = s.fill >= 0 ? s.fill : r->real(0.3, 1.0);
  int lines = s.lines;
  silent = silent || r->chance(s.silentChance);
  Layer3Frame f;
  for (int attempt = 0;; ++attempt) {
    const bool quiet = silent || attempt >= 8;
    b->frameFeatures = featuresBefore;
    f = makeFrame(b, h, blocks, mixed, s, quiet ? 0 : lines, quiet);
    f.freeFormatBytes = freeFormatBytes;
    const int bits = mainDataBits(f);
    if (bits <= fill * room || quiet) {
      if (appendLayer3Frame(&b->stream, f, maxBack)) break;
      if (quiet) {
        // Not even the scale factors fit: none at all.
        silence(&f);
        if (!appendLayer3Frame(&b->stream, f, maxBack)) throw std::logic_error("frame cannot be written");
        break;
      }
    }
    lines = std::max(0, static_cast<int>(lines * std::min(0.8, std::sqrt(fill * room / std::max(bits, 1)))));
  }
  b->out->frames.push_back(b->stream.frameOffsets.back());
  b->out->frameNotes.push_back(describeFrame(f, b->stream.mainDataBegin.back()));
  b->out->written.push_back(f);
  for (const std::string& name : b->frameFeatures) {
    if (std::find(b->out->features.begin(), b->out->features.end(), name) == b->out->features.end()) {
      b->out->features.push_back(name);
    }
  }
  b->frameFeatures.clear();
}

void finish(Builder* b) { b->out->bytes = b->stream.bytes; }

Builder start(ConformanceStream* out) {
  Builder b;
  b.rng.engine.seed(out->seed);
  b.stream.filler.seed(out->seed ^ 0x5bd1e995u);
  b.out = out;
  return b;
}

FrameHeader randomRateHeader(Rng* r) {
  const int* rate = kRates[r->uniform(0, 8)];
  return layer3Header(rate[0], rate[1]);
}

int randomMode(Rng* r) { return r->uniform(0, 3); }

// Which known corner a stream of a family probes: kClean (none) in most streams.
enum Corner {
  kClean, kZeroRight, kIllegalPosition, kLastBand, kRightLastShortBand, kMixedWindowBounds,
  kZeroLengthPositions, kPosition7, kLargestPosition, kHighPosition
};

// Half the streams clean, the others probing one corner each (the last four MPEG-2 only).
Corner intensityCorner(uint32_t seed, bool mpeg2) {
  const int corners = mpeg2 ? 9 : 5;
  const int pick = static_cast<int>((seed >> 8) % (2 * corners));
  return pick < corners ? kClean : static_cast<Corner>(pick - corners + 1);
}

void probe(Style* s, Corner corner) {
  if (corner == kZeroRight) s->zeroRightChance = 0.5;
  if (corner == kIllegalPosition) s->illegalPositionChance = 0.3;
  if (corner == kLastBand) s->lastBandCoded = true;
  if (corner == kRightLastShortBand) s->rightLastShortBand = true;
  if (corner == kMixedWindowBounds) s->mixedWindowBounds = true;
  if (corner == kZeroLengthPositions) s->zeroLengthPositions = true;
  if (corner == kPosition7) s->position7 = true;
  if (corner == kLargestPosition) s->largestPositions = true;
  if (corner == kHighPosition) s->highPositions = true;
}

// The two outside decoders an MPEG-2 intensity stream is written for: the stream holds the
// corners on which they agree and none on which they split, so that they agree on it. libmpg123
// reads position 7 of every length as illegal and decodes MPEG-2 mixed blocks and a right
// channel coded in the last short band its own way; libmad reads the largest value of every
// length as illegal (0 of a 0-bit length too) and gives the last band a position of its own;
// FFmpeg reads positions 16..31 its own way and has a band layout of its own at 24000 Hz.
enum OraclePair { kMpg123Ffmpeg, kMpg123Mad, kMadFfmpeg };

const char* oraclePairFeature(OraclePair pair) {
  static const char* kNames[3] = {"for-mpg123-ffmpeg", "for-mpg123-mad", "for-mad-ffmpeg"};
  return kNames[pair];
}

void writeFor(Style* s, OraclePair pair) {
  switch (pair) {
    case kMpg123Ffmpeg:  // the largest values of 1-, 2- and 4-bit lengths, 0-bit lengths, the
                         // last band after a coded band
      s->zeroLengthPositions = true;
      s->largestPositions = true;
      s->lastBandCoded = true;
      break;
    case kMpg123Mad:  // 7 of 3-bit lengths (illegal), positions 16..30
      s->illegalPositionChance = 0.3;
      s->illegalLengths = 1 << 3;
      s->highPositions = true;
      break;
    case kMadFfmpeg:  // 31 of 5-bit lengths (illegal), 7 of 4- and 5-bit lengths, mixed blocks,
                      // the right channel coded in the last short band
      s->illegalPositionChance = 0.3;
      s->illegalLengths = 1 << 5;
      s->position7 = true;
      s->rightLastShortBand = true;
      break;
  }
}

// ---- Families ------------------------------------------------------------------------------

// Every pair table number (0..31 but 4 and 14) in every region, with the largest value it codes,
// so every escape length appears at its limit; count1 tables A and B in turn.
void tablesFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = b.rng.chance(0.5) ? kSingleChannel : kStereo;
  std::vector<int> tables;
  for (int t = 0; t < 32; ++t) {
    if (layer3TableUsable(t)) tables.push_back(t);
  }
  const int offset = b.rng.uniform(0, 29);
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 9);
    Style s;
    s.switchChance = 0.15;
    s.fullRange = true;
    s.count1Table = i % 2;
    for (int q = 0; q < 3; ++q) s.forcedTable[q] = tables[static_cast<size_t>((offset + 3 * i + q) % tables.size())];
    s.lines = 576;
    s.silentChance = 0;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// Big values from 0 to 288 pairs (288: no count1 region), count1 regions of every size up to
// line 576 with tables A and B, all-zero quadruples after the needed ones.
void bigValuesFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 10);
    Style s;
    s.switchChance = 0.2;
    s.bigValues288 = i % 4 == 0 ? 1.0 : 0.0;
    s.count1Share = i % 4 == 1 ? 0.5 : b.rng.real(0.0, 1.0);
    s.maxMagnitude = i % 3 == 0 ? 3 : 15;
    s.zeroQuadChance = 0.3;
    s.lines = b.rng.uniform(0, 576);
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// part2_3_length ending inside a count1 codeword (every prefix length of both tables), with and
// without all-zero quadruples before it.
void part23Family(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 9);
    Style s;
    s.switchChance = 0.2;
    s.cutChance = 0.8;
    s.zeroQuadChance = 0.2;
    s.count1Share = 0.5;
    s.lines = b.rng.uniform(0, 560);
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// MPEG-1 intensity stereo: positions 0..7 (7 illegal) with and without mid/side, long, short and
// mixed blocks, an all-zero right channel, the last band's inherited position.
void intensityMpeg1Family(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = layer3Header(kMpeg1, b.rng.uniform(0, 2));
  h.mode = kJointStereo;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 8);
    h.modeExtension = i % 2 == 0 ? 1 : 3;
    Style s;
    s.switchChance = 0.3;
    s.mixedChance = 0.3;
    s.shortMixedSwitch = false;
    probe(&s, intensityCorner(out->seed, false));
    // Lengths of 3 and 4 bits code every position.
    s.compress = b.rng.chance(0.6) ? (b.rng.chance(0.5) ? 13 : 15) : -1;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// MPEG-2 and 2.5 intensity stereo: intensity_scale 0 and 1, every position of every length with
// the largest and the illegal ones, with and without mid/side, at all six lower rates.
void intensityMpeg2Family(ConformanceStream* out, int frames) {
  Builder b = start(out);
  const int* rate = kRates[b.rng.uniform(3, 8)];
  FrameHeader h = layer3Header(rate[0], rate[1]);
  h.mode = kJointStereo;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    h.modeExtension = i % 2 == 0 ? 1 : 3;
    Style s;
    s.switchChance = 0.3;
    // At 24000 Hz FFmpeg decodes unlike the others; mixed blocks there only when probing.
    const Corner corner = intensityCorner(out->seed, true);
    s.mixedChance = h.sampleRateIndex == 1 && h.version == kMpeg2 && corner == kClean ? 0 : 0.3;
    s.shortMixedSwitch = false;
    probe(&s, corner);
    emitFrame(&b, h, s, 255);
  }
  finish(&b);
}

// MPEG-2 and 2.5 intensity stereo of one block shape, with and without mid/side (at random,
// frame by frame): the right channel's scale-factor lengths of every row and both intensity
// scales (scalefac_compress 0..511), every position of every length with the corners the
// stream's pair of outside decoders agrees on, bounds anywhere (per window for short blocks),
// at the band below the last one or nowhere (a silent right channel).
enum IntensityShape { kLongBlocks, kShortBlocks, kMixedBlocks, kAnyBlocks };

struct Intensity2Options {
  IntensityShape shape;
  double belowLastChance;
  double zeroRightChance;
};

void intensity2Stream(ConformanceStream* out, int frames, const Intensity2Options& o) {
  Builder b = start(out);
  // Mixed blocks at 22050, 16000, 11025 and 12000 Hz: FFmpeg's band layout at 24000 Hz and the
  // row of 8000 Hz are corners of their own.
  static const int kMixedRates[4] = {3, 5, 6, 7};
  const int* rate = kRates[o.shape == kMixedBlocks ? kMixedRates[b.rng.uniform(0, 3)]
                                                   : b.rng.uniform(3, 8)];
  FrameHeader h = layer3Header(rate[0], rate[1]);
  h.mode = kJointStereo;
  // libmpg123 decodes MPEG-2 mixed blocks its own way, FFmpeg the 24000 Hz band layout.
  const bool at24000 = h.version == kMpeg2 && h.sampleRateIndex == 1;
  const int pick = static_cast<int>((out->seed >> 8) % 4);
  OraclePair pair = pick < 2 ? kMpg123Ffmpeg : pick == 2 ? kMpg123Mad : kMadFfmpeg;
  if (o.shape == kMixedBlocks) pair = kMadFfmpeg;
  if (at24000) pair = kMpg123Mad;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    h.modeExtension = b.rng.chance(0.5) ? 3 : 1;
    Style s;
    // 6 dB below the other families: the outside decoders round the intensity weights and the
    // mid/side sums each their own way, a unit of the 16-bit output here and there, more often
    // the louder the bands; at this level their agreement stays clear of the threshold.
    s.quieter = 6;
    s.anyRightCompress = true;
    s.belowLastChance = o.belowLastChance;
    s.zeroRightChance = o.zeroRightChance;
    s.shortMixedSwitch = false;
    writeFor(&s, pair);
    switch (o.shape) {
      case kLongBlocks:
        break;
      case kShortBlocks:
        s.switchChance = 1;
        s.stayShortChance = 1;
        break;
      case kMixedBlocks:
        s.switchChance = 1;
        s.stayShortChance = 1;
        s.mixedChance = 1;
        break;
      case kAnyBlocks:
        s.switchChance = 0.3;
        s.mixedChance = pair == kMadFfmpeg ? 0.3 : 0;
        break;
    }
    emitFrame(&b, h, s, 255);
  }
  finish(&b);
  out->features.push_back(oraclePairFeature(pair));
}

void intensity2LongFamily(ConformanceStream* out, int frames) {
  intensity2Stream(out, frames, {kLongBlocks, 0.15, 0.05});
}

void intensity2ShortFamily(ConformanceStream* out, int frames) {
  intensity2Stream(out, frames, {kShortBlocks, 0.15, 0.05});
}

void intensity2MixedFamily(ConformanceStream* out, int frames) {
  intensity2Stream(out, frames, {kMixedBlocks, 0.15, 0.05});
}

// Positions above all: a silent right channel in many granules, so that every band is an
// intensity band, every block shape.
void intensity2PositionsFamily(ConformanceStream* out, int frames) {
  intensity2Stream(out, frames, {kAnyBlocks, 0.1, 0.4});
}

// The last band after a coded band (per window for short blocks): its position is the coded
// band's scale factor.
void intensity2LastBandFamily(ConformanceStream* out, int frames) {
  intensity2Stream(out, frames, {kAnyBlocks, 0.8, 0});
}

// Mid/side stereo alone at every rate and block type.
void midSideFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = kJointStereo;
  h.modeExtension = 2;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.3;
    s.mixedChance = 0.2;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// Mixed blocks at all nine sample rates.
void mixedFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  const int* rate = kRates[out->seed % 9];
  FrameHeader h = layer3Header(rate[0], rate[1]);
  h.mode = b.rng.chance(0.5) ? kSingleChannel : kStereo;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.6;
    s.mixedChance = 0.8;
    s.stayShortChance = 0.7;
    s.subblockGainMax = 7;
    s.mixed8000 = true;
    s.mixedRegionTables = (out->seed >> 8) % 3 == 0;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// Random block-type sequences (start, short, stop), each channel on its own.
void blockTypesFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = b.rng.chance(0.7) ? kStereo : b.rng.chance(0.5) ? kDualChannel : kSingleChannel;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.5;
    s.stayShortChance = 0.5;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// MPEG-1 scale-factor reuse: every scfsi pattern on each channel.
void scfsiFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = layer3Header(kMpeg1, b.rng.uniform(0, 2));
  h.mode = randomMode(&b.rng);
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.1;
    s.scfsiChance = 0.5;
    s.sfMax = 15;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// Scale-factor lengths: every MPEG-1 scalefac_compress and the MPEG-2 range 0..511 in turn, with
// both scalefac_scale values and scale factors up to their largest.
void scalefactorsFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = b.rng.chance(0.5) ? kStereo : kSingleChannel;
  const bool mpeg1 = h.version == kMpeg1;
  const int first = b.rng.uniform(0, 511);
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.25;
    s.mixedChance = 0.3;
    s.sfMax = 15;
    s.scalefacScaleChance = 0.5;
    s.compress = mpeg1 ? i % 16 : (first + 37 * i) % 512;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// Pre-emphasis: MPEG-1 preflag and MPEG-2 scalefac_compress 500..511.
void preemphasisFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  if (h.mode == kJointStereo) h.modeExtension = 2;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.1;
    s.preflagChance = 0.8;
    s.sfMax = 15;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// Subblock gains 0..7 on each window of short and mixed blocks, with both scalefac_scale values.
void subblockGainFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  if (h.mode == kJointStereo) h.modeExtension = 2;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.8;
    s.stayShortChance = 0.8;
    s.mixedChance = 0.3;
    s.subblockGainMax = 7;
    s.scalefacScaleChance = 0.5;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// The bit reservoir: main data reaching back up to 511 bytes (255 for MPEG-2/2.5), frames that
// leave most of their room to the next ones and frames that take all of it.
void reservoirFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 1);
    Style s;
    s.switchChance = 0.2;
    s.fill = b.rng.chance(0.5) ? b.rng.real(0.0, 0.2) : 1.0;
    s.silentChance = 0;
    emitFrame(&b, h, s, b.rng.chance(0.2) ? b.rng.uniform(0, 511) : 511);
  }
  finish(&b);
}

// Free-format frame length of a whole bitrate (the length a fixed-bitrate header would give):
// the lengths a decoder that keeps the free bitrate in kbit/s can follow.
int freeFormatLength(const FrameHeader& h, int kbps) {
  return headerSamples(h) / 8 * kbps * 1000 / headerHz(h);
}

// Free format at every rate: lengths of a whole bitrate up to 640 kbit/s or 2302 bytes (with
// padding 2303), and in some streams the largest length there is, 2303 bytes, which only a
// decoder that follows any length decodes.
void freeFormatFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  h.bitrateIndex = 0;
  int top = 640;
  while (freeFormatLength(h, top) > 2302) --top;
  // The smallest rate whose frames hold header, CRC word and side information.
  int bottom = 8;
  while (freeFormatLength(h, bottom) < 6 + layer3SideInfoBytes(h) + 8) ++bottom;
  const int pick = static_cast<int>((out->seed >> 8) % 5);
  int length = pick == 0   ? 2303
               : pick == 1 ? freeFormatLength(h, top)
                           : freeFormatLength(h, b.rng.uniform(bottom, top));
  if (pick == 0) out->features.push_back("free-format-2303");
  for (int i = 0; i < frames; ++i) {
    h.padding = length < 2303 && b.rng.chance(0.3);
    Style s;
    s.switchChance = 0.2;
    emitFrame(&b, h, s, 511, false, length);
  }
  finish(&b);
  out->features.push_back("free-format");
}

// Protected frames: CRC words over header and side information, on every frame or some.
void crcFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  const bool all = b.rng.chance(0.5);
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    h.crc = all || b.rng.chance(0.5);
    if (h.mode == kJointStereo) h.modeExtension = b.rng.uniform(0, 3);
    Style s;
    s.switchChance = 0.2;
    emitFrame(&b, h, s, 511);
  }
  finish(&b);
}

// Frames between interruptions: synchronisation looks for a run of matching headers (ten) before
// it trusts a frame, after the start and after junk.
constexpr int kRunBeforeBreak = 12;

// Interrupts the stream with junk, a frame cut short, or both. Two silent granules before it
// leave every decoder's filterbank state at zero, and the frame after it starts the reservoir
// afresh, so that a decoder that starts over there owes the same samples as one that does not.
void interrupt(Builder* b, const FrameHeader& h, const Style& s, int freeFormatBytes = 0) {
  const int quiet = layer3Granules(h) == 2 ? 1 : 2;
  for (int q = 0; q < quiet; ++q) emitFrame(b, h, s, 511, true, freeFormatBytes);
  b->lastBlock[0] = b->lastBlock[1] = 0;
  const int64_t before = b->out->frames.back();
  const int64_t beforeLength = static_cast<int64_t>(b->stream.bytes.size()) - before;
  std::vector<uint8_t> junk;
  int64_t randomJunk = 0;
  const int kind = b->rng.uniform(0, 2);
  if (kind != 1) {
    // Any bytes, 0xFF among them, but no sync word: a false header there would have decoders
    // that take it for a frame skip whatever it claims to span.
    for (int n = b->rng.uniform(1, 300); n > 0; --n) {
      uint8_t byte = static_cast<uint8_t>(b->rng.uniform(0, 255));
      if (!junk.empty() && junk.back() == 0xFF && byte >= 0xE0) byte &= 0x7F;
      junk.push_back(byte);
    }
    b->frameFeatures.insert("junk");
    randomJunk = static_cast<int64_t>(junk.size());
  }
  if (kind != 0) {
    // A silent frame cut short somewhere after its header.
    const int blocks[2][2] = {};
    const bool mixed[2][2] = {};
    Layer3Frame cut = makeFrame(b, h, blocks, mixed, s, 0, true);
    cut.freeFormatBytes = freeFormatBytes;
    silence(&cut);
    std::vector<uint8_t> bytes = layer3FrameBytes(cut);
    bytes.resize(static_cast<size_t>(b->rng.uniform(4, static_cast<int>(bytes.size()) - 1)));
    junk.insert(junk.end(), bytes.begin(), bytes.end());
    b->frameFeatures.insert("cut-frame");
  }
  // The frame before the interruption: a cut frame right after it starts with a header of the
  // stream, which confirms it. Random junk in between leaves it to the decoder: one that checks
  // the next header before trusting a frame skips it, unless (this decoder's rule) the junk is at
  // least as long as the frame, so that a frame's length after it holds no header of the stream
  // and the stream ends there. It is required then, optional otherwise.
  if (kind != 1 && randomJunk < beforeLength) b->out->unconfirmed.push_back(before);
  appendLayer3Junk(&b->stream, junk);
  // A decoder that takes a cut frame for whole loses the frame after it, and one that decodes a
  // false header outputs what it made of it in the frame after it: the frames after the
  // interruption are silent, not compared, and the reservoir starts afresh once more behind them.
  // Some decoders take a frame or two to trust the stream again: two such frames, with no main
  // data and nothing in them that looks like a header.
  for (int q = 0; q < 2 * quiet; ++q) {
    Layer3Frame empty;
    empty.header = h;
    empty.freeFormatBytes = freeFormatBytes;
    silence(&empty);
    for (auto& granule : empty.granule) {
      for (Layer3Channel& c : granule) c.globalGain = 0;
    }
    if (!appendLayer3Frame(&b->stream, empty, 0)) throw std::logic_error("empty frame does not fit");
  }
  b->lastBlock[0] = b->lastBlock[1] = 0;
  // A decoder that found the stream again a frame later than these frames would decode the
  // following ones without the main data they carried: the next frames start their own.
  b->freshFrames = 3;
}

// Junk and cut frames between good frames, and a cut frame at the end.
void junkFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  FrameHeader h = randomRateHeader(&b.rng);
  h.mode = randomMode(&b.rng);
  int sinceBreak = 0;
  for (int i = 0; i < frames; ++i) {
    randomiseHeader(&b.rng, &h, 6);
    Style s;
    s.switchChance = 0.2;
    if (sinceBreak >= kRunBeforeBreak && b.rng.chance(0.3)) {
      interrupt(&b, h, s);
      sinceBreak = 0;
    }
    emitFrame(&b, h, s, 511);
    ++sinceBreak;
  }
  Style s;
  const int blocks[2][2] = {};
  const bool mixed[2][2] = {};
  Layer3Frame end = makeFrame(&b, h, blocks, mixed, s, 0, true);
  silence(&end);
  std::vector<uint8_t> last = layer3FrameBytes(end);
  last.resize(static_cast<size_t>(b.rng.uniform(1, static_cast<int>(last.size()) - 1)));
  // The last whole frame is followed by the head of a frame of the stream (which confirms it), or
  // by 1 to 3 bytes of it, where the data ends (which ends the stream after it): it is required.
  appendLayer3Junk(&b.stream, last);
  finish(&b);
}

// Everything at random: rate, mode, protection, free format, block sequences, stereo coding,
// tables, magnitudes, scale-factor coding, the reservoir, interruptions.
void randomFamily(ConformanceStream* out, int frames) {
  Builder b = start(out);
  Rng* r = &b.rng;
  FrameHeader h = randomRateHeader(r);
  h.mode = randomMode(r);
  const bool freeFormat = r->chance(0.1);
  int top = 640;
  while (freeFormatLength(h, top) > 2302) --top;
  const int length = freeFormatLength(h, r->uniform(32, top));
  if (freeFormat) h.bitrateIndex = 0;
  const bool interruptions = r->chance(0.3);
  const bool protection = r->chance(0.3);
  static const int kMagnitudes[7] = {1, 3, 7, 15, 50, 1000, 8206};
  const bool corners = r->chance(0.25);
  int sinceBreak = 0;
  for (int i = 0; i < frames; ++i) {
    if (!freeFormat) {
      randomiseHeader(r, &h, 1);
    } else {
      h.padding = length < 2303 && r->chance(0.3);
    }
    h.crc = protection && r->chance(0.7);
    if (h.mode == kJointStereo) h.modeExtension = r->uniform(0, 3);
    Style s;
    s.lines = r->uniform(0, 576);
    s.density = r->real(0.1, 1.0);
    s.maxMagnitude = kMagnitudes[r->uniform(0, 6)];
    s.bigValues288 = 0.05;
    s.count1Share = r->real(0.0, 0.6);
    s.zeroQuadChance = 0.1;
    s.cutChance = 0.1;
    s.preflagChance = 0.3;
    s.subblockGainMax = r->uniform(0, 7);
    s.scfsiChance = 0.3;
    s.sfMax = r->uniform(0, 15);
    s.scalefacScaleChance = 0.5;
    s.switchChance = r->real(0.0, 0.5);
    s.mixedChance = r->real(0.0, 0.5);
    s.stayShortChance = r->real(0.2, 0.8);
    if (corners) {
      s.zeroRightChance = 0.1;
      s.illegalPositionChance = 0.1;
      s.lastBandCoded = true;
      s.rightLastShortBand = true;
      s.zeroLengthPositions = true;
      s.position7 = true;
      s.mixedWindowBounds = true;
      s.mixedRegionTables = true;
      s.mixed8000 = true;
    }
    if (interruptions && sinceBreak >= kRunBeforeBreak && r->chance(0.15)) {
      interrupt(&b, h, s, freeFormat ? length : 0);
      sinceBreak = 0;
    }
    emitFrame(&b, h, s, r->chance(0.2) ? r->uniform(0, 511) : 511, false, freeFormat ? length : 0);
    ++sinceBreak;
  }
  finish(&b);
  if (freeFormat) out->features.push_back("free-format");
}

}  // namespace

const std::vector<ConformanceFamily>& conformanceFamilies() {
  static const std::vector<ConformanceFamily> families = {
      {"tables", "every pair table with its largest values, count1 tables A and B", 24, tablesFamily},
      {"big-values", "big values 0..288, count1 regions up to line 576", 24, bigValuesFamily},
      {"part23-end", "part2_3_length ending inside a count1 codeword", 24, part23Family},
      {"intensity-mpeg1", "intensity positions 0..7 with and without mid/side", 8, intensityMpeg1Family},
      {"intensity-mpeg2", "intensity_scale 0/1, illegal positions, six rates", 8, intensityMpeg2Family},
      {"intensity2-long", "MPEG-2 intensity, long blocks, every row, scale, position", 8,
       intensity2LongFamily},
      {"intensity2-short", "MPEG-2 intensity, short blocks, bounds per window", 8,
       intensity2ShortFamily},
      {"intensity2-mixed", "MPEG-2 intensity, mixed blocks", 8, intensity2MixedFamily},
      {"intensity2-positions", "MPEG-2 intensity positions: largest, illegal, 0-bit", 8,
       intensity2PositionsFamily},
      {"intensity2-last-band", "MPEG-2 intensity, the last band after a coded band", 8,
       intensity2LastBandFamily},
      {"mid-side", "mid/side stereo at every rate and block type", 24, midSideFamily},
      {"mixed-blocks", "mixed blocks at all nine rates", 27, mixedFamily},
      {"block-types", "random start/short/stop sequences per channel", 24, blockTypesFamily},
      {"scfsi", "every scale-factor reuse pattern", 24, scfsiFamily},
      {"scalefactors", "every scalefac_compress, scalefac_scale", 24, scalefactorsFamily},
      {"pre-emphasis", "preflag and MPEG-2 scalefac_compress >= 500", 24, preemphasisFamily},
      {"subblock-gain", "subblock gains 0..7 per window", 24, subblockGainFamily},
      {"reservoir", "main_data_begin up to 511 (255) bytes back", 30, reservoirFamily},
      {"free-format", "free-format frames up to 2303 bytes", 20, freeFormatFamily},
      {"crc", "CRC-protected frames", 24, crcFamily},
      {"junk", "junk and cut frames between good ones", 40, junkFamily},
      {"random", "everything at random", 30, randomFamily},
  };
  return families;
}

const ConformanceFamily* findConformanceFamily(const std::string& name) {
  for (const ConformanceFamily& f : conformanceFamilies()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

ConformanceStream generateConformanceStream(const ConformanceFamily& family, uint32_t seed,
                                            int frames) {
  ConformanceStream s;
  s.family = family.name;
  s.seed = seed;
  family.generate(&s, frames);
  return s;
}

}  // namespace testsupport
