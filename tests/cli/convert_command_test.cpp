// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar convert, run as a user runs it, against outside references: sox's G.711 and signed
// linear encoders given the same 8 kHz PCM (quenbar decode --rate 8000 --mono), FFmpeg's G.722
// encoder and decoder, FFmpeg's ebur128 filter for loudness and true peak, quenbar gsm for GSM.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "tests/cli/cli_run.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> v;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    v.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return v;
}

// A WAVE file of `channels` interleaved float samples (format 3), which may pass full scale.
std::vector<uint8_t> floatWave(uint32_t rate, uint16_t channels, const std::vector<float>& s) {
  std::vector<uint8_t> v;
  auto tag = [&](const char* t) { v.insert(v.end(), t, t + 4); };
  auto u32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  auto u16 = [&](uint16_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)}); };
  const uint32_t bytes = static_cast<uint32_t>(4 * s.size());
  tag("RIFF");
  u32(36 + bytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(3);
  u16(channels);
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<uint16_t>(channels * 4));
  u16(32);
  tag("data");
  u32(bytes);
  for (float f : s) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    u32(bits);
  }
  return v;
}

// The best signal-to-difference ratio (dB) of `coded` against `reference` over delays of 0 to
// 63 samples (a codec's filters delay the signal).
double snrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& coded) {
  double best = -1e9;
  for (size_t delay = 0; delay < 64; ++delay) {
    double signal = 0, error = 0;
    for (size_t i = 0; i + delay < coded.size() && i < reference.size(); ++i) {
      signal += static_cast<double>(reference[i]) * reference[i];
      const double d = static_cast<double>(coded[i + delay]) - reference[i];
      error += d * d;
    }
    best = std::max(best, 10 * std::log10(signal / error));
  }
  return best;
}

// What FFmpeg's ebur128 filter says of a file: integrated loudness and true peak.
struct Loudness {
  double lufs = NAN;
  double truePeakDb = NAN;
};

// FFmpeg's options for reading each raw format.
std::vector<std::string> ffmpegInput(const std::string& file) {
  const std::string ext = file.substr(file.rfind('.'));
  if (ext == ".ulaw") return {"-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", file};
  if (ext == ".alaw") return {"-f", "alaw", "-ar", "8000", "-ac", "1", "-i", file};
  if (ext == ".sln") return {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", file};
  if (ext == ".sln16") return {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", file};
  if (ext == ".g722") return {"-f", "g722", "-i", file};
  if (ext == ".gsm") return {"-f", "gsm", "-i", file};
  return {"-i", file};
}

Loudness ffmpegLoudness(const std::string& file) {
  std::vector<std::string> args = {"ffmpeg", "-nostats", "-hide_banner", "-nostdin"};
  const auto input = ffmpegInput(file);
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-af", "ebur128=peak=true", "-f", "null", "-"});
  std::string out, err;
  Loudness l;
  if (runProgram(args, &out, &err) != 0) return l;
  const size_t summary = err.rfind("Summary:");
  if (summary == std::string::npos) return l;
  std::istringstream text(err.substr(summary));
  std::string line;
  bool inTruePeak = false;
  while (std::getline(text, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "I:") words >> l.lufs;
    if (word == "True") inTruePeak = true;
    if (word == "Peak:" && inTruePeak) words >> l.truePeakDb;
  }
  return l;
}

std::vector<int16_t> ffmpegDecode(const std::string& file, const std::string& dir) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  const auto input = ffmpegInput(file);
  args.insert(args.end(), input.begin(), input.end());
  const std::string out = dir + "/ffmpeg-decoded.raw";
  args.insert(args.end(), {"-f", "s16le", out});
  if (runProgram(args) != 0) return {};
  return samplesOf(readFile(out));
}

// Energy of `x` (at `rate`) between `low` and `high` Hz: the mean of periodograms of 4096-sample
// Hann-windowed frames, a direct transform over the bins wanted.
double bandEnergy(const std::vector<int16_t>& x, int rate, double low, double high) {
  constexpr size_t kFrame = 4096;
  double total = 0;
  const size_t first = static_cast<size_t>(std::ceil(low * kFrame / rate));
  const size_t last = static_cast<size_t>(std::floor(high * kFrame / rate));
  std::vector<double> window(kFrame);
  for (size_t i = 0; i < kFrame; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / kFrame);
  for (size_t at = kFrame; at + kFrame <= x.size(); at += kFrame / 2) {  // past the filters' start
    for (size_t k = std::max<size_t>(first, 1); k <= last; ++k) {
      std::complex<double> sum = 0;
      const std::complex<double> step = std::polar(1.0, -2 * M_PI * k / kFrame);
      std::complex<double> w = 1;
      for (size_t i = 0; i < kFrame; ++i) {
        sum += w * (window[i] * x[at + i]);
        w *= step;
      }
      total += std::norm(sum);
    }
  }
  return total;
}

class ConvertCommandTest : public ::testing::Test {
 public:
  // The inputs, made once: speech (espeak-ng's sentence of samples/, 8 kHz), music (samples/'s
  // MPEG audio, 44.1 kHz stereo), a full-scale square wave (48 kHz stereo 16-bit: every sample at
  // +-32767 or -32768) and a signal past full scale (44.1 kHz float, peaks at 2.0: clipped).
  static void SetUpTestSuite() {
    inputs = makeTempDir();
    const std::string samples = std::string(QUENBAR_SOURCE_DIR) + "/samples/";
    ASSERT_EQ(runProgram({"sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16",
                          samples + "speech-8k.raw", inputs + "/speech.wav"}), 0);
    ASSERT_EQ(runProgram({"cp", samples + "music.mp3", inputs + "/music.mp3"}), 0);
    ASSERT_EQ(runProgram({"sox", "-R", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16",
                          inputs + "/full-scale.wav", "synth", "1.5", "square", "440", "square",
                          "330"}), 0);
    std::vector<float> loud(44100 + 5000);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> d(-0.2f, 0.2f);
    for (size_t i = 0; i < loud.size(); ++i) {
      loud[i] = static_cast<float>(2.0 * std::sin(2 * M_PI * 523.0 * i / 44100)) + d(rng);
    }
    writeFile(inputs + "/clipped.wav", floatWave(44100, 1, loud));
  }
  static void TearDownTestSuite() { removeTree(inputs); }
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  static std::string input(const std::string& name) { return inputs + "/" + name; }

  static std::string inputs;
  std::string dir;
};

std::string ConvertCommandTest::inputs;

const char* const kInputs[] = {"speech.wav", "music.mp3", "full-scale.wav", "clipped.wav"};

// G.711 and signed linear: the bytes of sox's encoder given quenbar decode's 8 kHz mono PCM
// (sox without dither: a telephony encoder adds none), under every name of each format.
TEST_F(ConvertCommandTest, TelephonyFormatsAreTheBytesOfSoxsEncoders) {
  struct Format {
    std::vector<std::string> names;
    std::vector<std::string> soxType;
  };
  const Format formats[] = {
      {{"ulaw", "ul", "mu"}, {"-t", "ul"}},
      {{"alaw", "al"}, {"-t", "al"}},
      {{"sln", "raw"}, {"-t", "raw", "-e", "signed", "-b", "16"}},
  };
  // quenbar decode reads each back by its name, as sox decodes it.
  for (const char* in : kInputs) {
    SCOPED_TRACE(in);
    const CliRun pcm = quenbar({"decode", "--rate", "8000", "--mono", input(in), path("8k.raw")});
    ASSERT_EQ(pcm.status, 0) << pcm.err;
    for (const Format& f : formats) {
      std::vector<std::string> sox = {"sox", "-D", "-t", "raw", "-r", "8000", "-c", "1", "-e",
                                       "signed", "-b", "16", path("8k.raw")};
      sox.insert(sox.end(), f.soxType.begin(), f.soxType.end());
      sox.push_back(path("sox.out"));
      ASSERT_EQ(runProgram(sox), 0);
      const auto theirs = readFile(path("sox.out"));
      ASSERT_GT(theirs.size(), 4000u);
      for (const std::string& name : f.names) {
        SCOPED_TRACE(name);
        const CliRun run = quenbar({"convert", input(in), path("ours." + name)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(readFile(path("ours." + name)) == theirs);
        EXPECT_NE(run.out.find("8000 Hz mono"), std::string::npos) << run.out;
        const CliRun back = quenbar({"decode", path("ours." + name), path("back.raw")});
        ASSERT_EQ(back.status, 0) << back.err;
        std::vector<std::string> soxBack = {"sox", "-r", "8000", "-c", "1"};
        soxBack.insert(soxBack.end(), f.soxType.begin(), f.soxType.end());
        soxBack.insert(soxBack.end(), {path("ours." + name), "-t", "raw", "-e", "signed", "-b",
                                       "16", path("sox-back.raw")});
        ASSERT_EQ(runProgram(soxBack), 0);
        EXPECT_TRUE(readFile(path("back.raw")) == readFile(path("sox-back.raw")));
      }
    }
  }
}

// Signed linear at each of Asterisk's rates is quenbar decode's PCM at that rate, and .wav keeps
// the input's rate and channels unless told.
TEST_F(ConvertCommandTest, SignedLinearAtEveryRateAndWave) {
  const struct {
    const char* ext;
    int rate;
  } rates[] = {{"sln12", 12000}, {"sln16", 16000}, {"sln24", 24000}, {"sln32", 32000},
               {"sln44", 44100}, {"sln48", 48000}, {"sln96", 96000}, {"sln192", 192000}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.ext);
    ASSERT_EQ(quenbar({"decode", "--rate", std::to_string(r.rate), "--mono", input("music.mp3"),
                       path("ref.raw")}).status, 0);
    const CliRun run = quenbar({"convert", input("music.mp3"), path(std::string("out.") + r.ext)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(readFile(path(std::string("out.") + r.ext)) == readFile(path("ref.raw")));
  }
  // quenbar decode converts at the input's own rate when asked for it (--rate 44100): the path
  // convert takes. (Without it decode writes libquenbar's own 16-bit samples, which round 88 of
  // these 441000 samples the other way.)
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> decodeOptions;
    const char* summary;
  } waves[] = {
      {{}, {"--rate", "44100"}, "44100 Hz stereo"},
      {{"--mono"}, {"--mono"}, "44100 Hz mono"},
      {{"--rate", "16000"}, {"--rate", "16000"}, "16000 Hz stereo"},
      {{"--rate", "22050", "--mono"}, {"--rate", "22050", "--mono"}, "22050 Hz mono"},
  };
  for (const auto& w : waves) {
    SCOPED_TRACE(w.summary);
    std::vector<std::string> convert = {"convert", input("music.mp3"), path("out.wav")};
    convert.insert(convert.end(), w.options.begin(), w.options.end());
    const CliRun run = quenbar(convert);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(w.summary), std::string::npos) << run.out;
    std::vector<std::string> decode = {"decode", input("music.mp3"), path("ref.wav")};
    decode.insert(decode.end(), w.decodeOptions.begin(), w.decodeOptions.end());
    ASSERT_EQ(quenbar(decode).status, 0);
    EXPECT_TRUE(readFile(path("out.wav")) == readFile(path("ref.wav")));
  }
}

// GSM: .wav49 is quenbar gsm's WAVE file and .gsm its raw frames, byte for byte; quenbar decode
// reads both back as quenbar gsm --decode does.
TEST_F(ConvertCommandTest, GsmIsWhatQuenbarGsmWrites) {
  for (const char* in : kInputs) {
    SCOPED_TRACE(in);
    ASSERT_EQ(quenbar({"gsm", input(in), path("gsm.wav")}).status, 0);
    ASSERT_EQ(quenbar({"gsm", input(in), path("gsm.gsm")}).status, 0);
    ASSERT_EQ(quenbar({"convert", input(in), path("out.wav49")}).status, 0);
    ASSERT_EQ(quenbar({"convert", input(in), path("out.gsm")}).status, 0);
    EXPECT_TRUE(readFile(path("out.wav49")) == readFile(path("gsm.wav")));
    EXPECT_TRUE(readFile(path("out.gsm")) == readFile(path("gsm.gsm")));
    for (const char* coded : {"out.wav49", "out.gsm"}) {
      ASSERT_EQ(quenbar({"gsm", "--decode", path(coded), path("gsm-decoded.wav")}).status, 0);
      const CliRun back = quenbar({"decode", path(coded), path("decoded.wav")});
      ASSERT_EQ(back.status, 0) << back.err;
      EXPECT_TRUE(readFile(path("decoded.wav")) == readFile(path("gsm-decoded.wav"))) << coded;
    }
  }
}

// G.722: FFmpeg decodes our file, and its round trip against the 16 kHz input is within 0.5 dB
// of the round trip through FFmpeg's own encoder (or better); quenbar decode reads FFmpeg's
// encoding as FFmpeg's decoder does: every sample the same, but where the decoded signal passes
// full scale (the full-scale and clipped inputs), which FFmpeg saturates and spandsp 0.0.6 wraps
// around.
TEST_F(ConvertCommandTest, G722DecodesInFfmpegAsWellAsItsOwnEncoding) {
  for (const char* in : kInputs) {
    SCOPED_TRACE(in);
    ASSERT_EQ(quenbar({"decode", "--rate", "16000", "--mono", input(in), path("16k.raw")}).status,
              0);
    const auto reference = samplesOf(readFile(path("16k.raw")));
    const CliRun run = quenbar({"convert", input(in), path("ours.g722")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(path("ours.g722")).size(), (reference.size() + 1) / 2);
    const auto ours = ffmpegDecode(path("ours.g722"), dir);
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "s16le", "-ar", "16000",
                          "-ac", "1", "-i", path("16k.raw"), "-c:a", "g722", "-f", "g722",
                          path("ffmpeg.g722")}), 0);
    const auto theirs = ffmpegDecode(path("ffmpeg.g722"), dir);
    ASSERT_GE(ours.size(), reference.size());
    ASSERT_FALSE(theirs.empty());
    const double ourSnr = snrDb(reference, ours);
    const double theirSnr = snrDb(reference, theirs);
    std::printf("G.722 %s: SNR ours %.2f dB, FFmpeg's encoder %.2f dB\n", in, ourSnr, theirSnr);
    EXPECT_GE(ourSnr, theirSnr - 0.5);
    EXPECT_GT(ourSnr, 10.0);
    const CliRun back = quenbar({"decode", path("ffmpeg.g722"), path("back.raw")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.out.find("16000 Hz"), std::string::npos) << back.out;
    const auto decoded = samplesOf(readFile(path("back.raw")));
    ASSERT_EQ(decoded.size(), theirs.size());
    size_t differing = 0, overloaded = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      if (decoded[i] == theirs[i]) continue;
      if (theirs[i] == 32767 || theirs[i] == -32768) {
        ++overloaded;
      } else {
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0u);
    if (std::string(in) == "speech.wav" || std::string(in) == "music.mp3") {
      EXPECT_EQ(overloaded, 0u);
    }
    std::printf("G.722 %s: our decoding of FFmpeg's encoding: %zu samples differ, all where "
                "FFmpeg's decoder saturates\n", in, overloaded);
  }
}

// --highpass 100 on white noise: below 60 Hz at least 30 dB down, above 200 Hz within 0.5 dB, at
// 8 kHz (.sln) and 48 kHz (.wav).
TEST_F(ConvertCommandTest, HighpassTakesOutTheLowBandOfNoise) {
  const struct {
    int rate;
    const char* out;
  } cases[] = {{8000, "out.sln"}, {48000, "out.wav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<float> noise(static_cast<size_t>(c.rate) * 3);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-0.25f, 0.25f);
    for (float& x : noise) x = d(rng);
    writeFile(path("noise.wav"), floatWave(static_cast<uint32_t>(c.rate), 1, noise));
    ASSERT_EQ(quenbar({"convert", path("noise.wav"), path("plain.sln")}).status, 0);
    const CliRun run = quenbar({"convert", "--highpass", "100", path("noise.wav"), path(c.out)});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<int16_t> before, after;
    ASSERT_EQ(quenbar({"decode", path("noise.wav"), path("before.raw")}).status, 0);
    before = samplesOf(readFile(path("before.raw")));
    auto bytes = readFile(path(c.out));
    if (std::string(c.out) == "out.wav") bytes.erase(bytes.begin(), bytes.begin() + 44);
    after = samplesOf(bytes);
    ASSERT_EQ(after.size(), before.size());
    const double low = 10 * std::log10(bandEnergy(after, c.rate, 0, 60) /
                                       bandEnergy(before, c.rate, 0, 60));
    const double high = 10 * std::log10(bandEnergy(after, c.rate, 200, c.rate * 0.45) /
                                        bandEnergy(before, c.rate, 200, c.rate * 0.45));
    std::printf("highpass 100 Hz at %d Hz: below 60 Hz %.1f dB, above 200 Hz %.3f dB\n", c.rate,
                low, high);
    EXPECT_LE(low, -30.0);
    EXPECT_NEAR(high, 0.0, 0.5);
  }
}

// --loudness -20: FFmpeg's ebur128 filter measures the file (decoded as a switch decodes it) at
// -20 +- 0.5 LUFS with a true peak of -1 dBTP or less, in every codec, and at what the command
// says it reached.
TEST_F(ConvertCommandTest, LoudnessReachesItsTargetInEveryFormat) {
  for (const char* in : {"speech.wav", "music.mp3"}) {
    for (const char* out : {"out.ulaw", "out.alaw", "out.sln16", "out.g722", "out.gsm", "out.wav"}) {
      SCOPED_TRACE(std::string(in) + " -> " + out);
      const CliRun run = quenbar({"convert", "--loudness", "-20", input(in), path(out)});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("loudness:"), std::string::npos) << run.out;
      const Loudness l = ffmpegLoudness(path(out));
      std::printf("loudness -20 %s -> %s: %.1f LUFS, true peak %.1f dBTP\n", in, out, l.lufs,
                  l.truePeakDb);
      EXPECT_NEAR(l.lufs, -20.0, 0.5);
      EXPECT_LE(l.truePeakDb, -1.0);
      // What the command says it reached is what FFmpeg measures of the file: the measure goes
      // through the codec as a player decodes it.
      const size_t at = run.out.find(" dB: ");
      ASSERT_NE(at, std::string::npos) << run.out;
      EXPECT_NEAR(std::stod(run.out.substr(at + 5)), l.lufs, 0.15) << run.out;
    }
  }
}

// Where the target would take the true peak past -1 dBTP, the gain stops there and the command
// says so: a quiet signal with one loud click.
TEST_F(ConvertCommandTest, LoudnessGainStopsAtTheTruePeakLimit) {
  std::vector<float> signal(8000 * 4);
  for (size_t i = 0; i < signal.size(); ++i) {
    signal[i] = static_cast<float>(0.01 * std::sin(2 * M_PI * 440.0 * i / 8000));
  }
  signal[16000] = 0.5f;
  writeFile(path("click.wav"), floatWave(8000, 1, signal));
  for (const char* out : {"out.ulaw", "out.wav"}) {
    SCOPED_TRACE(out);
    const CliRun run = quenbar({"convert", "--loudness", "-14", path("click.wav"), path(out)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("the gain stops at"), std::string::npos) << run.err;
    const Loudness l = ffmpegLoudness(path(out));
    EXPECT_LE(l.truePeakDb, -1.0);
    // The gain went as far as the peak allows, but for the aim below it and the steps of G.711.
    EXPECT_GE(l.truePeakDb, -1.75);
    EXPECT_LT(l.lufs, -20.0);
  }
}

// Refusals: a usage error (2) names what does not fit; a failure (1) names the problem; OUT is
// left as it was either way, and nothing else is left behind.
TEST_F(ConvertCommandTest, RefusalsLeaveOutAsItWas) {
  writeFile(path("empty.wav"), {});
  writeFile(path("junk.wav"), std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V',
                                                   'E', 'j', 'u', 'n', 'k'});
  const struct {
    std::vector<std::string> args;  // OUT is always path("keep.<ext>")
    const char* ext;
    int status;
    const char* message;
  } cases[] = {
      {{"--rate", "16000"}, "ulaw", 2, "a .ulaw file is 8 kHz mono: --rate 16000 does not fit it"},
      {{"--rate", "8000"}, "g722", 2, "a .g722 file is 16 kHz mono: --rate 8000 does not fit it"},
      {{"--rate", "44100"}, "sln48", 2, "a .sln48 file is 48 kHz mono: --rate 44100 does not fit it"},
      {{"--highpass", "4000"}, "alaw", 2, "--highpass 4000 does not fit it"},
      {{"--loudness", "5"}, "ulaw", 2, "--loudness"},
      {{}, "mp4", 2, "names no format"},
      {{"MISSING"}, "ulaw", 1, "cannot open it"},
      {{"EMPTY"}, "ulaw", 1, "empty"},
      {{"JUNK"}, "g722", 1, "WAVE"},
      {{"SAME"}, "ulaw", 1, "it is the input file itself"},
  };
  for (const auto& c : cases) {
    const std::string out = path(std::string("keep.") + c.ext);
    SCOPED_TRACE(c.message);
    writeFile(out, {'k', 'e', 'e', 'p'});
    std::vector<std::string> args = {"convert"};
    std::string in = input("speech.wav");
    std::vector<std::string> options;
    for (const auto& a : c.args) {
      if (a == "MISSING") in = path("missing.wav");
      else if (a == "EMPTY") in = path("empty.wav");
      else if (a == "JUNK") in = path("junk.wav");
      else if (a == "SAME") in = out;
      else options.push_back(a);
    }
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    args.push_back(out);
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(readFile(out) == (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  }
  // Only the inputs and the untouched outputs: no temporary file left.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name.rfind("keep.", 0) == 0 || name == "empty.wav" || name == "junk.wav") << name;
  }
}

}  // namespace
