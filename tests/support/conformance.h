// SPDX-License-Identifier: MIT OR Apache-2.0
// The Layer III conformance harness: seeded families of synthetic streams, each varying one
// feature of the format across its whole range (plus one of everything at random), decoded by
// this decoder and by three outside decoders (libmpg123, libmad, FFmpeg's mp3float).
//
// For each stream the oracles that agree with each other at kAgreementDb or more (frame-aligned
// 16-bit output, PSNR = 10 log10(32767^2 / mean squared difference) over all samples of the
// frames both decoded) form the agreeing pair, against which this decoder is judged. A stream on
// which no two oracles agree is "unsettled": the harness reports it with the corners it holds,
// and unit tests settle those corners from the decoding rules.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/layer3_writer.h"
#include "tests/support/mpeg_oracle.h"

namespace testsupport {

constexpr double kAgreementDb = 110.0;

struct ConformanceStream {
  std::string family;
  uint32_t seed = 0;
  std::vector<uint8_t> bytes;
  std::vector<int64_t> frames;        // offsets of the genuine frames, all decodable
  std::vector<int64_t> unconfirmed;   // those of them a decoder may skip: no header follows
                                      // them (junk does)
  std::vector<std::string> features;  // corners the stream holds, named for the reports
  std::vector<std::string> frameNotes;  // per genuine frame: how it is coded
  std::vector<Layer3Frame> written;     // per genuine frame: what was written
};

struct ConformanceFamily {
  const char* name;
  const char* varies;     // what the family varies
  int framesPerStream;
  void (*generate)(ConformanceStream* stream, int frames);  // uses stream->seed
};

const std::vector<ConformanceFamily>& conformanceFamilies();
const ConformanceFamily* findConformanceFamily(const std::string& name);
ConformanceStream generateConformanceStream(const ConformanceFamily& family, uint32_t seed,
                                            int frames);

// This decoder over a whole stream through decodeFrame, frame after frame as the file front end
// drives it, in the oracles' shape (frames by offset with their PCM).
OracleStream quenbarDecode(const uint8_t* data, size_t size);

struct PcmComparison {
  double psnr = 0;      // dB; +infinity when identical, NaN when no frame was compared
  int64_t frames = 0;   // genuine frames both decoded with the same shape
  int maxDiff = 0;
  int64_t firstBadFrame = -1;  // offset of the first frame with a difference above 1
};

// Compares two decoders' output over the genuine frames (by offset) that both decoded.
PcmComparison comparePcm(const OracleStream& a, const OracleStream& b,
                         const std::vector<int64_t>& frames);

enum OracleId { kOracleMpg123 = 0, kOracleMad = 1, kOracleFfmpeg = 2 };
const char* oracleName(int oracle);

struct StreamVerdict {
  bool present[3] = {};         // the oracle decoded at least half of the genuine frames
  PcmComparison pairs[3];       // mpg123-mad, mpg123-ffmpeg, mad-ffmpeg
  int agreeingPair = -1;        // the best pair at kAgreementDb or more; -1 when none
  bool allAgree = false;        // every present oracle agrees with every other one
  PcmComparison ours[3];        // this decoder against each oracle
  double figure = 0;            // against the agreeing pair: the lower of the two; NaN if none
  double against[3] = {};       // against each oracle of the agreeing pair, on the frames the
                                // pair compared; NaN for the others
  int64_t ourFrames = 0;        // required frames (genuine, not unconfirmed) this decoder decoded
  int64_t requiredFrames = 0;
  int64_t genuineFrames = 0;
  bool pass() const;            // all required frames decoded, and figure >= kAgreementDb when
                                // there is an agreeing pair
};

StreamVerdict judgeStream(const ConformanceStream& stream);

// Corners on which this decoder follows a rule of its own that outside decoders may agree
// against: the last MPEG-1 intensity band when the band below it is coded (neutral position), one
// intensity bound for the whole of a mixed block, the MPEG-2/2.5 mixed-block region boundary
// (after eight band entries), mixed blocks at 8000 Hz.
// A stream that holds one and differs from an agreeing pair is listed as such, not failed;
// unit tests derive those cases from the rule.
bool ownRuleCorner(const std::string& feature);
int oraclePairFirst(int pair);
int oraclePairSecond(int pair);

struct FamilyReport {
  std::string family;
  int streams = 0;
  int64_t frames = 0;
  int split = 0;       // streams on which the present oracles do not all agree
  int unsettled = 0;   // streams with no agreeing pair
  int failed = 0;      // streams this decoder fails
  int ownRule = 0;     // streams differing from an agreeing pair on a ownRuleCorner
  double worst = 0;    // lowest figure against an agreeing pair (dB; +inf when all exact)
  uint32_t worstSeed = 0;
  int judgedBy[3] = {};       // streams judged against each oracle (one of the agreeing pair)
  double worstAgainst[3] = {};  // lowest figure against each oracle in them (+inf: all exact)
  std::vector<std::string> notes;  // one line per split, unsettled or failed stream
};

// Runs `frames` frames of the family in streams of its usual length, seeds derived from `seed`.
// Streams that fail, split or stay unsettled are written to dumpDir (when not empty) as
// <family>-<seed>.mp3.
FamilyReport runConformanceFamily(const ConformanceFamily& family, int64_t frames, uint32_t seed,
                                  const std::string& dumpDir = "", std::ostream* log = nullptr);

// Frame by frame: each genuine frame's note and how every two decoders differ on it (largest
// difference / PSNR), for looking into a stream.
std::string inspectStream(const ConformanceStream& stream);

// "family  streams  frames  split  unsettled  own-rule  failed  worst" table lines, then per
// family the streams judged against each oracle and the lowest figure against it.
std::string formatFamilyTable(const std::vector<FamilyReport>& reports);

}  // namespace testsupport
