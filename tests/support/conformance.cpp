// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/conformance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "tests/support/files.h"

namespace testsupport {

// Decodes one frame per call. The loop ends when a call consumes no bytes. `pcm` holds one frame
// of at most 1152 samples for each of 2 channels, interleaved. ok is always set, even for an empty
// input.
OracleStream quenbarDecode(const uint8_t* data, size_t size) {
  OracleStream out;
  mp3::DecoderState state;
  std::memset(&state, 0, sizeof state);
  mp3::decoderReset(&state);
  int16_t pcm[2 * 1152];
  size_t pos = 0;
  while (pos < size) {
    mp3::FrameInfo info{};
    const int32_t remaining = static_cast<int32_t>(size - pos);
    const int32_t n = mp3::decodeFrame(&state, data + pos, remaining, pcm, &info);
    if (info.bytesConsumed <= 0) break;
    if (n > 0) {
      const uint8_t* h = state.lastHeader;
      const int32_t length = mp3::headerFrameLength(h, state.freeFormatSize) + mp3::headerPadding(h);
      OracleFrame f{};
      // The frame's offset is counted back from the end of the consumed bytes, so junk the decoder
      // skipped before the frame does not shift it: with pos 100, 517 bytes consumed and a
      // 417-byte frame, the offset is 200.
      f.offset = static_cast<int64_t>(pos) + info.bytesConsumed - length;
      f.length = length;
      f.channels = info.channels;
      f.sampleRate = info.sampleRate;
      f.samples = n;
      f.pcmIndex = static_cast<int64_t>(out.pcm.size());
      out.pcm.insert(out.pcm.end(), pcm, pcm + n * info.channels);
      out.frames.push_back(f);
    }
    pos += static_cast<size_t>(info.bytesConsumed);
  }
  out.ok = true;
  return out;
}

namespace {

// Only frames that produced samples are keyed. emplace keeps the first frame for a repeated
// offset. The pointers refer into s.frames and are valid only as long as `s` is.
std::map<int64_t, const OracleFrame*> decodedByOffset(const OracleStream& s) {
  std::map<int64_t, const OracleFrame*> m;
  for (const OracleFrame& f : s.frames) {
    if (f.samples > 0) m.emplace(f.offset, &f);
  }
  return m;
}

}  // namespace

// Compares only offsets in `frames` that both streams decoded with equal sample and channel
// counts; any other offset is skipped and left out of c.frames. PSNR is taken against the 16-bit
// full scale, 10·log10(32767²/MSE), so an MSE of 1 gives about 90.3 dB.
PcmComparison comparePcm(const OracleStream& a, const OracleStream& b,
                         const std::vector<int64_t>& frames) {
  PcmComparison c;
  const auto ma = decodedByOffset(a), mb = decodedByOffset(b);
  double squares = 0;
  int64_t count = 0;
  for (int64_t offset : frames) {
    auto ia = ma.find(offset), ib = mb.find(offset);
    if (ia == ma.end() || ib == mb.end()) continue;
    const OracleFrame& fa = *ia->second;
    const OracleFrame& fb = *ib->second;
    if (fa.samples != fb.samples || fa.channels != fb.channels) continue;
    ++c.frames;
    const int64_t n = int64_t{fa.samples} * fa.channels;
    for (int64_t i = 0; i < n; ++i) {
      const int d = a.pcm[static_cast<size_t>(fa.pcmIndex + i)] - b.pcm[static_cast<size_t>(fb.pcmIndex + i)];
      squares += double{1.0} * d * d;
      if (std::abs(d) > c.maxDiff) c.maxDiff = std::abs(d);
      // firstBadFrame is the first offset, in the order of `frames`, that has a sample differing
      // by more than 1; a difference of ±1 counts toward maxDiff and PSNR only.
      if (std::abs(d) > 1 && c.firstBadFrame < 0) c.firstBadFrame = offset;
    }
    count += n;
  }
  // Comparing no samples gives NaN and identical samples give infinity; db() prints these as "-"
  // and "exact".
  if (count == 0) {
    c.psnr = std::numeric_limits<double>::quiet_NaN();
  } else if (squares == 0) {
    c.psnr = std::numeric_limits<double>::infinity();
  } else {
    c.psnr = 10.0 * std::log10(32767.0 * 32767.0 / (squares / static_cast<double>(count)));
  }
  return c;
}

const char* oracleName(int oracle) {
  static const char* kNames[3] = {"mpg123", "mad", "ffmpeg"};
  return kNames[oracle];
}

// By the names: pair 0 is mpg123/mad, pair 1 is mpg123/ffmpeg and pair 2 is mad/ffmpeg.
int oraclePairFirst(int pair) { return pair == 2 ? kOracleMad : kOracleMpg123; }
int oraclePairSecond(int pair) { return pair == 0 ? kOracleMad : kOracleFfmpeg; }

// Every required frame must be decoded. When no oracle pair agreed, the frame count alone decides;
// otherwise the figure must also reach kAgreementDb.
bool StreamVerdict::pass() const {
  if (ourFrames != requiredFrames) return false;
  return agreeingPair < 0 || figure >= kAgreementDb;
}

StreamVerdict judgeStream(const ConformanceStream& stream) {
  StreamVerdict v;
  v.genuineFrames = static_cast<int64_t>(stream.frames.size());
  OracleStream decoded[3] = {mpg123Decode(stream.bytes), madDecode(stream.bytes),
                             ffmpegDecode(stream.bytes)};
  const OracleStream ours = quenbarDecode(stream.bytes.data(), stream.bytes.size());
  {
    const auto m = decodedByOffset(ours);
    // Offsets listed as unconfirmed are neither required nor counted, so missing them cannot fail
    // the stream.
    for (int64_t offset : stream.frames) {
      if (std::find(stream.unconfirmed.begin(), stream.unconfirmed.end(), offset) !=
          stream.unconfirmed.end()) {
        continue;
      }
      ++v.requiredFrames;
      v.ourFrames += m.count(offset) ? 1 : 0;
    }
  }
  for (int o = 0; o < 3; ++o) {
    const auto m = decodedByOffset(decoded[o]);
    int64_t found = 0;
    for (int64_t offset : stream.frames) found += m.count(offset) ? 1 : 0;
    // An oracle counts as present when it decoded at least half of the genuine frames, and at
    // least one: with 10 genuine frames, 5 found is enough.
    v.present[o] = 2 * found >= v.genuineFrames && found > 0;
    v.ours[o] = comparePcm(ours, decoded[o], stream.frames);
  }
  double best = -1;
  v.allAgree = true;
  for (int p = 0; p < 3; ++p) {
    const int a = oraclePairFirst(p), b = oraclePairSecond(p);
    v.pairs[p] = comparePcm(decoded[a], decoded[b], stream.frames);
    // A pair with an absent oracle neither agrees nor clears allAgree. Among the agreeing pairs,
    // the one with the highest PSNR is kept.
    if (!v.present[a] || !v.present[b]) continue;
    // A pair speaks for the stream only when it compared most of its frames.
    const bool covers = 2 * v.pairs[p].frames >= v.genuineFrames;
    const bool agree = covers && v.pairs[p].psnr >= kAgreementDb;
    if (!agree) v.allAgree = false;
    if (agree && v.pairs[p].psnr > best) {
      best = v.pairs[p].psnr;
      v.agreeingPair = p;
    }
  }
  if (v.agreeingPair >= 0) {
    // Judged on the frames the pair compared.
    const int a = oraclePairFirst(v.agreeingPair), b = oraclePairSecond(v.agreeingPair);
    const auto ma = decodedByOffset(decoded[a]), mb = decodedByOffset(decoded[b]);
    std::vector<int64_t> both;
    for (int64_t offset : stream.frames) {
      if (ma.count(offset) && mb.count(offset)) both.push_back(offset);
    }
    const double fa = comparePcm(ours, decoded[a], both).psnr;
    const double fb = comparePcm(ours, decoded[b], both).psnr;
    // The figure is the worse of our two PSNRs against the pair. A NaN, meaning we shared no
    // comparable frame with that oracle, becomes -infinity so the stream cannot pass. against[]
    // stays NaN for the oracle outside the pair.
    v.figure = std::isnan(fa) || std::isnan(fb) ? -std::numeric_limits<double>::infinity()
                                                : std::min(fa, fb);
    for (double& x : v.against) x = std::numeric_limits<double>::quiet_NaN();
    v.against[a] = std::isnan(fa) ? -std::numeric_limits<double>::infinity() : fa;
    v.against[b] = std::isnan(fb) ? -std::numeric_limits<double>::infinity() : fb;
  } else {
    v.figure = std::numeric_limits<double>::quiet_NaN();
    for (double& x : v.against) x = std::numeric_limits<double>::quiet_NaN();
  }
  return v;
}

// A failed stream that decoded every required frame and holds one of these features is counted
// apart as own-rule instead of failed.
bool ownRuleCorner(const std::string& feature) {
  return feature == "is-last-band-neutral" || feature == "is-mixed-window-bounds" ||
         feature == "is-mixed-long-zero" || feature == "mixed-region-boundary" ||
         feature == "mixed-8000Hz";
}

namespace {

std::string db(double value) {
  if (std::isnan(value)) return "-";
  if (std::isinf(value)) return value > 0 ? "exact" : "none";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The first difference reported is the one against the agreeing pair's first oracle.
std::string describe(const ConformanceStream& s, const StreamVerdict& v) {
  std::ostringstream line;
  line << s.family << " seed " << s.seed << ":";
  for (int p = 0; p < 3; ++p) {
    const int a = oraclePairFirst(p), b = oraclePairSecond(p);
    line << " " << oracleName(a) << "/" << oracleName(b) << " "
         << (v.present[a] && v.present[b] ? db(v.pairs[p].psnr) : "absent");
  }
  line << "; ours";
  for (int o = 0; o < 3; ++o) line << " " << oracleName(o) << " " << db(v.ours[o].psnr);
  if (v.ourFrames != v.requiredFrames) {
    line << "; decoded " << v.ourFrames << " of " << v.requiredFrames << " frames";
  }
  if (v.agreeingPair >= 0 && v.figure < kAgreementDb) {
    const PcmComparison& c = v.ours[oraclePairFirst(v.agreeingPair)];
    line << "; first difference at byte " << c.firstBadFrame;
  }
  if (!s.features.empty()) {
    line << "; holds";
    for (const std::string& f : s.features) line << " " << f;
  }
  return line.str();
}

}  // namespace

FamilyReport runConformanceFamily(const ConformanceFamily& family, int64_t frames, uint32_t seed,
                                  const std::string& dumpDir, std::ostream* log) {
  FamilyReport r;
  r.family = family.name;
  r.worst = std::numeric_limits<double>::infinity();
  for (double& x : r.worstAgainst) x = std::numeric_limits<double>::infinity();
  // Stream seeds: the run's seed and the family's name mixed, then one per stream.
  uint32_t mix = seed * 2654435761u;
  for (const char* c = family.name; *c; ++c) mix = (mix ^ static_cast<uint8_t>(*c)) * 16777619u;
  for (int index = 0; r.frames < frames; ++index) {
    const uint32_t streamSeed = mix + static_cast<uint32_t>(index) * 0x9E3779B9u;
    // Each stream asks for the frames still missing, capped at framesPerStream and never below 4.
    // The total counts the frames actually generated, so it can exceed `frames`: asking 10 with 8
    // per stream gives streams of 8 and 4.
    const int count = static_cast<int>(std::min<int64_t>(family.framesPerStream, frames - r.frames));
    const ConformanceStream s = generateConformanceStream(family, streamSeed, std::max(count, 4));
    const StreamVerdict v = judgeStream(s);
    ++r.streams;
    r.frames += static_cast<int64_t>(s.frames.size());
    const bool split = !v.allAgree;
    const bool unsettled = v.agreeingPair < 0;
    const bool ownRule = !v.pass() && v.ourFrames == v.requiredFrames &&
                         std::any_of(s.features.begin(), s.features.end(), ownRuleCorner);
    const bool failed = !v.pass() && !ownRule;
    r.split += split ? 1 : 0;
    r.unsettled += unsettled ? 1 : 0;
    r.failed += failed ? 1 : 0;
    r.ownRule += ownRule ? 1 : 0;
    // Only streams with an agreeing pair that are not own-rule count toward the worst figure and
    // the per-oracle minima; r.worst stays +infinity, printed "exact", when none qualify.
    if (v.agreeingPair >= 0 && !ownRule && v.figure < r.worst) {
      r.worst = v.figure;
      r.worstSeed = s.seed;
    }
    for (int o = 0; o < 3; ++o) {
      if (v.agreeingPair < 0 || ownRule || std::isnan(v.against[o])) continue;
      ++r.judgedBy[o];
      r.worstAgainst[o] = std::min(r.worstAgainst[o], v.against[o]);
    }
    // Every stream that is not clean is noted under its most serious label, and its bytes are
    // written as <family>-<seed>.mp3 when a dump directory is given.
    if (split || unsettled || failed || ownRule) {
      std::string note = (failed ? "FAIL " : ownRule ? "own-rule " : unsettled ? "unsettled " : "split ") + describe(s, v);
      r.notes.push_back(note);
      if (log != nullptr) *log << note << "\n";
      if (!dumpDir.empty()) {
        writeFile(dumpDir + "/" + family.name + "-" + std::to_string(s.seed) + ".mp3", s.bytes);
      }
    }
  }
  return r;
}

// Prints one line per generated frame offset, giving maxDiff/PSNR for each of the six pairs among
// the four decoders, or "-" when either decoder lacks that frame; frameNotes are matched to the
// frames by index.
std::string inspectStream(const ConformanceStream& stream) {
  const OracleStream decoded[4] = {quenbarDecode(stream.bytes.data(), stream.bytes.size()),
                                   mpg123Decode(stream.bytes), madDecode(stream.bytes),
                                   ffmpegDecode(stream.bytes)};
  static const char* kNames[4] = {"ours", "mpg123", "mad", "ffmpeg"};
  std::map<int64_t, const OracleFrame*> frames[4];
  for (int d = 0; d < 4; ++d) frames[d] = decodedByOffset(decoded[d]);
  std::ostringstream out;
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    const int64_t offset = stream.frames[i];
    out << offset << ":";
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) {
        out << " " << kNames[a] << "/" << kNames[b] << " ";
        auto fa = frames[a].find(offset), fb = frames[b].find(offset);
        if (fa == frames[a].end() || fb == frames[b].end()) {
          out << "-";
          continue;
        }
        const PcmComparison c = comparePcm(decoded[a], decoded[b], {offset});
        out << c.maxDiff << "/" << db(c.psnr);
      }
    }
    if (i < stream.frameNotes.size()) out << "  [" << stream.frameNotes[i] << "]";
    out << "\n";
  }
  return out.str();
}

// Builds two tables: per-family counts with the worst figure, then per oracle the number of
// streams judged against it and the worst PSNR among them, with "-" when there were none.
std::string formatFamilyTable(const std::vector<FamilyReport>& reports) {
  std::ostringstream out;
  char line[200];
  std::snprintf(line, sizeof line, "%-18s %8s %8s %6s %10s %9s %7s %10s %12s\n", "family",
                "streams", "frames", "split", "unsettled", "own-rule", "failed", "worst dB",
                "its stream");
  out << line;
  int64_t frames = 0;
  for (const FamilyReport& r : reports) {
    std::snprintf(line, sizeof line, "%-18s %8d %8lld %6d %10d %9d %7d %10s %12u\n",
                  r.family.c_str(), r.streams, static_cast<long long>(r.frames), r.split,
                  r.unsettled, r.ownRule, r.failed, db(r.worst).c_str(), r.worstSeed);
    out << line;
    frames += r.frames;
  }
  out << "frames in all: " << frames << "\n";
  std::snprintf(line, sizeof line, "%-18s %22s %22s %22s\n", "judged against", "mpg123",
                "mad", "ffmpeg");
  out << line;
  for (const FamilyReport& r : reports) {
    std::snprintf(line, sizeof line, "%-18s", r.family.c_str());
    out << line;
    for (int o = 0; o < 3; ++o) {
      std::snprintf(line, sizeof line, " %7d streams %-6s", r.judgedBy[o],
                    r.judgedBy[o] ? db(r.worstAgainst[o]).c_str() : "-");
      out << line;
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace testsupport
