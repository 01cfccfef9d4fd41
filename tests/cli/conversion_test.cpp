// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar decode --rate/--mono and quenbar gsm on audio of every kind they take, run as a user
// runs them, against sox's conversion and decoding and libgsm's toast.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "gsmwav/QuenbarGsmWav.h"
#include "tests/support/corpus.h"
#include "tests/cli/cli_run.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

using namespace testsupport;

namespace {

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::vector<int16_t> v;
  for (size_t i = from; i + 1 < bytes.size(); i += 2) {
    v.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return v;
}

std::vector<uint8_t> bytesOf(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> v;
  for (int16_t s : samples) {
    v.push_back(static_cast<uint8_t>(s));
    v.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return v;
}

// A WAVE file's header fields and samples, 16-bit PCM.
struct Wave {
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

Wave readWave(const std::string& file) {
  const auto bytes = readFile(file);
  Wave w;
  size_t at;
  uint32_t size;
  if (findRiffChunk(bytes, "fmt ", &at, &size)) {
    w.format = le16(&bytes[at]);
    w.channels = le16(&bytes[at + 2]);
    w.rate = le32(&bytes[at + 4]);
  }
  if (findRiffChunk(bytes, "data", &at, &size)) {
    std::vector<uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    w.samples = samplesOf(data);
  }
  return w;
}

std::vector<uint8_t> pcmWave(uint32_t rate, uint16_t channels, const std::vector<int16_t>& s,
                             uint16_t formatTag = 1) {
  std::vector<uint8_t> v;
  auto tag = [&](const char* t) { v.insert(v.end(), t, t + 4); };
  auto u32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  auto u16 = [&](uint16_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)}); };
  tag("RIFF");
  u32(static_cast<uint32_t>(36 + 2 * s.size()));
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(formatTag);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  tag("data");
  u32(static_cast<uint32_t>(2 * s.size()));
  const auto data = bytesOf(s);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

std::vector<int16_t> noise(size_t n, uint32_t seed, int amplitude = 8000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(d(rng));
  return v;
}

// Signal to difference ratio of `ours` against `reference`, in dB.
double snrDb(const std::vector<int16_t>& ours, const std::vector<int16_t>& reference) {
  double signal = 0, error = 0;
  for (size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
    signal += static_cast<double>(reference[i]) * reference[i];
    const double d = static_cast<double>(ours[i]) - reference[i];
    error += d * d;
  }
  return error == 0 ? 200.0 : 10.0 * std::log10(signal / error);
}

// The largest difference from sample `from` on.
int maxDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from = 0) {
  int most = 0;
  for (size_t i = from; i < a.size() && i < b.size(); ++i) {
    most = std::max(most, std::abs(a[i] - b[i]));
  }
  return most;
}

class ConversionTest : public ::testing::Test {
 public:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  int sox(std::vector<std::string> args) {
    args.insert(args.begin(), "sox");
    return runProgram(args);
  }
  // The names in the test's folder, to see that nothing was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string dir;
};

// Speech-band noise with tones that sweep past 4 kHz (what the 8 kHz low-pass must remove),
// different in the two channels, about -16 dBFS RMS: made by sox, repeatably.
void makeProgramme(ConversionTest& t, const std::string& file, const std::string& rate,
                   const std::vector<std::string>& format) {
  std::vector<std::string> args = {"-R", "-r", rate, "-c", "2", "-n"};
  args.insert(args.end(), format.begin(), format.end());
  args.insert(args.end(), {file, "synth", "2.5", "pinknoise", "pinknoise", "sine", "200-6000",
                           "gain", "-n", "-6"});
  ASSERT_EQ(t.sox(args), 0) << file;
}

TEST_F(ConversionTest, EightKilohertzMonoAgreesWithSoxAndFeedsTheGsmEncoders) {
  struct Case {
    const char* file;
    const char* rate;
    std::vector<std::string> format;
  };
  // MP3 files (names ending in .mp3) are lame's encoding of the programme. sox decodes MP3
  // without trimming the encoder's delay and padding, so its conversion is made from lame's own
  // gapless decoding of the file: the same audio, the length that was encoded.
  const Case cases[] = {
      {"stereo-44100-128k.mp3", "44100", {"-b", "16"}},
      {"stereo-22050-64k.mp3", "22050", {"-b", "16"}},
      {"stereo-44100-16.wav", "44100", {"-b", "16"}},
      {"stereo-48000-24.wav", "48000", {"-b", "24"}},
      {"stereo-22050-float.wav", "22050", {"-e", "floating-point", "-b", "32"}},
      {"stereo-44100.flac", "44100", {"-b", "16"}},
      {"stereo-32000.ogg", "32000", {}},
      {"stereo-16000-8.aiff", "16000", {"-b", "8"}},
      {"stereo-11025-alaw.wav", "11025", {"-e", "a-law"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = path(c.file);
    std::string reference = in;
    const std::string name = c.file;
    if (name.substr(name.size() - 4) == ".mp3") {
      makeProgramme(*this, path("programme.wav"), c.rate, c.format);
      ASSERT_EQ(runProgram({"lame", "--quiet", "-b", name.find("128k") != std::string::npos ? "128" : "64",
                            path("programme.wav"), in}), 0);
      reference = path("lame-decoded.wav");
      ASSERT_EQ(runProgram({"lame", "--quiet", "--decode", in, reference}), 0);
    } else {
      makeProgramme(*this, in, c.rate, c.format);
    }
    const CliRun run = quenbar({"decode", in, path("ours.raw"), "--rate", "8000", "--mono"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The user's sox command (with sox's dither, repeatable with -R), and sox without dither.
    ASSERT_EQ(sox({"-R", reference, "-r", "8000", "-c", "1", "-t", "raw", "-e", "signed", "-b",
                   "16", path("sox.raw")}), 0);
    ASSERT_EQ(sox({"-D", reference, "-r", "8000", "-c", "1", "-t", "raw", "-e", "signed", "-b",
                   "16", path("sox-undithered.raw")}), 0);
    const auto ours = samplesOf(readFile(path("ours.raw")));
    const auto theirs = samplesOf(readFile(path("sox.raw")));
    const auto undithered = samplesOf(readFile(path("sox-undithered.raw")));
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_GT(ours.size(), 19000u);
    const double snr = snrDb(ours, theirs);
    EXPECT_GE(snr, 65.0);
    // A few LSB, once both filters are under way: at 11025 Hz sox's first two samples differ by
    // up to 17.
    EXPECT_LE(maxDifference(ours, undithered, 4), 6);
    RecordProperty(std::string("snr_db_") + c.file, std::to_string(snr));
    std::printf("%s: %.2f dB against sox, %.2f dB against sox without dither, largest "
                "difference %d\n", c.file, snr, snrDb(ours, undithered),
                maxDifference(ours, undithered));

    // quenbar gsm encodes exactly these samples: its WAVE file is the export's conversion of
    // them, its raw frames are toast's.
    ASSERT_EQ(quenbar({"gsm", in, path("ours.wav")}).status, 0);
    ASSERT_EQ(Wave2GSM610(utf16(path("ours.raw")).c_str(), utf16(path("export.wav")).c_str()),
              999);
    EXPECT_EQ(readFile(path("ours.wav")), readFile(path("export.wav")));
    ASSERT_EQ(quenbar({"gsm", in, path("ours.gsm")}).status, 0);
    std::string toast;
    ASSERT_EQ(runProgram({"toast", "-l", "-c", path("ours.raw")}, &toast), 0);
    EXPECT_EQ(readFile(path("ours.gsm")), std::vector<uint8_t>(toast.begin(), toast.end()));
  }
}

TEST_F(ConversionTest, OtherRatesAndChannelsAgreeWithSox) {
  makeProgramme(*this, path("in.wav"), "44100", {"-b", "16"});
  struct Case {
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    uint16_t channels;
    uint32_t rate;
  };
  const Case cases[] = {
      {{"--rate", "16000"}, {"-r", "16000"}, 2, 16000},
      {{"--rate", "48000", "--mono"}, {"-r", "48000", "-c", "1"}, 1, 48000},
      {{"--mono"}, {"-c", "1"}, 1, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theirs[1]);
    std::vector<std::string> args = {"decode", path("in.wav"), path("ours.wav")};
    args.insert(args.end(), c.ours.begin(), c.ours.end());
    const CliRun run = quenbar(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> soxArgs = {"-D", path("in.wav")};
    soxArgs.insert(soxArgs.end(), c.theirs.begin(), c.theirs.end());
    soxArgs.push_back(path("sox.wav"));
    ASSERT_EQ(sox(soxArgs), 0);
    const Wave ours = readWave(path("ours.wav"));
    const Wave theirs = readWave(path("sox.wav"));
    EXPECT_EQ(ours.format, 1);
    EXPECT_EQ(ours.channels, c.channels);
    EXPECT_EQ(ours.rate, c.rate);
    ASSERT_EQ(ours.samples.size(), theirs.samples.size());
    EXPECT_GE(snrDb(ours.samples, theirs.samples), 65.0);
    EXPECT_LE(maxDifference(ours.samples, theirs.samples, 4 * c.channels), 6);
  }
}

TEST_F(ConversionTest, MonoIsTheMeanOfTheChannelsAndSixteenBitsPassUnchanged) {
  const auto left = noise(5000, 1);
  std::vector<int16_t> opposite, offset;
  for (int16_t s : left) {
    opposite.insert(opposite.end(), {s, static_cast<int16_t>(-s)});
    offset.insert(offset.end(), {s, static_cast<int16_t>(s + 2)});
  }
  writeFile(path("opposite.wav"), pcmWave(8000, 2, opposite));
  writeFile(path("offset.wav"), pcmWave(8000, 2, offset));
  ASSERT_EQ(quenbar({"decode", path("opposite.wav"), path("o.raw"), "--mono"}).status, 0);
  EXPECT_EQ(samplesOf(readFile(path("o.raw"))), std::vector<int16_t>(left.size(), 0));
  ASSERT_EQ(quenbar({"decode", path("offset.wav"), path("o.raw"), "--mono", "--rate", "8000"}).status,
            0);
  std::vector<int16_t> mean;
  for (int16_t s : left) mean.push_back(static_cast<int16_t>(s + 1));
  EXPECT_EQ(samplesOf(readFile(path("o.raw"))), mean);
  // Without a change of rate or channels, 16-bit samples come out as they went in.
  ASSERT_EQ(quenbar({"decode", path("offset.wav"), path("o.wav")}).status, 0);
  EXPECT_EQ(readFile(path("o.wav")), pcmWave(8000, 2, offset));
}

// A WAVE header may claim a rate of 1 Hz. Resampled to 44100 Hz, its 4096-frame chunk makes
// 180 million frames, and the conversion held a chunk's output at once: 5.7 GB for this file of
// 3 frames of 8 channels, found by fuzz_audio_input (its last byte chose 44100 Hz). The output is
// made in bounded pieces.
// --start and --count with --rate/--mono count output samples; the start moves the input to the
// sample the output sample needs with the resampler's history before it, and a slice is that
// part of the whole resampled output within the resampler's own precision (SOXR_HQ: 20 bits):
// floats within 2^-20 of full scale, 16-bit samples within one step. Starts near the stream's
// start (no seek), in its middle and near its end, at rates up, down, by odd ratios and mono at
// the input's rate; a start past the end gives nothing.
TEST_F(ConversionTest, ResampledSlicesAreThoseOfTheWholeOutput) {
  const std::string stream = binaryPath("encoders/lame-44100-joint-cbr128.mp3");
  struct Case {
    std::vector<std::string> options;
    int channels;
  };
  const Case cases[] = {{{"--rate", "48000"}, 2}, {{"--rate", "8000", "--mono"}, 1},
                        {{"--rate", "22050"}, 2}, {{"--rate", "96000"}, 2},
                        {{"--rate", "44101"}, 2}, {{"--mono"}, 1}};
  auto readFloats = [](const std::string& file) {
    const std::vector<uint8_t> b = readFile(file);
    std::vector<float> v(b.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options.back());
    std::vector<std::string> whole = {"decode", "--float", stream, path("whole.f32")};
    whole.insert(whole.begin() + 1, c.options.begin(), c.options.end());
    ASSERT_EQ(quenbar(whole).status, 0);
    const std::vector<float> all = readFloats(path("whole.f32"));
    std::vector<std::string> whole16 = {"decode", stream, path("whole.raw")};
    whole16.insert(whole16.begin() + 1, c.options.begin(), c.options.end());
    ASSERT_EQ(quenbar(whole16).status, 0);
    const std::vector<int16_t> all16 = samplesOf(readFile(path("whole.raw")));
    const int64_t frames = static_cast<int64_t>(all.size()) / c.channels;
    ASSERT_GT(frames, 20000);
    for (int64_t start : {int64_t{1}, int64_t{777}, frames / 3, frames / 2 + 7, frames - 4000, frames + 10}) {
      SCOPED_TRACE(start);
      const int64_t count = 3000;
      const int64_t expected = std::max<int64_t>(0, std::min(count, frames - start));
      for (bool floats : {true, false}) {
        std::vector<std::string> args = {"decode", "--start", std::to_string(start), "--count",
                                         std::to_string(count), stream, path("part")};
        if (floats) args.insert(args.begin() + 1, "--float");
        args.insert(args.begin() + 1, c.options.begin(), c.options.end());
        const CliRun run = quenbar(args);
        if (start > frames) {  // a start past the end is refused, as without --rate
          EXPECT_EQ(run.status, 1);
          EXPECT_NE(run.err.find("is past the end"), std::string::npos) << run.err;
          continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        if (floats) {
          const std::vector<float> part = readFloats(path("part"));
          ASSERT_EQ(static_cast<int64_t>(part.size()), expected * c.channels);
          float worst = 0;
          for (size_t i = 0; i < part.size(); ++i) {
            worst = std::max(worst, std::fabs(part[i] - all[static_cast<size_t>(start * c.channels) + i]));
          }
          EXPECT_LE(worst, 1.0f / (1 << 20));
        } else {
          const std::vector<int16_t> part = samplesOf(readFile(path("part")));
          ASSERT_EQ(static_cast<int64_t>(part.size()), expected * c.channels);
          int worst = 0;
          for (size_t i = 0; i < part.size(); ++i) {
            worst = std::max(worst, std::abs(part[i] - all16[static_cast<size_t>(start * c.channels) + i]));
          }
          EXPECT_LE(worst, 1);
        }
      }
    }
  }
}

TEST_F(ConversionTest, AOneHertzInputIsResampledInBoundedMemory) {
  std::vector<uint8_t> found =
      readFile(sourcePath("fuzz/regressions/audio_input/one-hertz-wave-to-44100"));
  found.pop_back();
  writeFile(path("one-hertz.wav"), found);
  const int pid = startProgram({QUENBAR_CLI, "decode", path("one-hertz.wav"), path("out.raw"),
                                "--rate", "44100"},
                               path("stdout"), path("stderr"));
  ASSERT_GT(pid, 0);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path("out.raw")).size(), size_t{3} * 44100 * 8 * 2);
  // Peak resident memory, in kilobytes, the sanitizer runtime of the sanitizer build included.
  EXPECT_LT(usage.ru_maxrss, 256 * 1024);
}

TEST_F(ConversionTest, RawGsmFramesAreToastsWithTheLastPartialFrame) {
  for (size_t samples : {1u, 159u, 160u, 161u, 1000u, 3200u}) {
    SCOPED_TRACE(samples);
    writeFile(path("in.raw"), bytesOf(noise(samples, static_cast<uint32_t>(samples))));
    const CliRun run = quenbar({"gsm", path("in.raw"), path("out.gsm")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string toast;
    ASSERT_EQ(runProgram({"toast", "-l", "-c", path("in.raw")}, &toast), 0);
    EXPECT_EQ(readFile(path("out.gsm")), std::vector<uint8_t>(toast.begin(), toast.end()));
    EXPECT_EQ(toast.size(), (samples + 159) / 160 * 33);
  }
}

TEST_F(ConversionTest, DecodingGsmGivesSoxsFileByteForByte) {
  // GSM of three kinds: ours (WAV49), sox's (WAV49 with an odd number of blocks, so a pad byte,
  // and a sample count short of the blocks'), toast's raw frames.
  writeFile(path("speech.raw"), bytesOf(noise(8000 * 2 + 1000, 5)));
  ASSERT_EQ(quenbar({"gsm", path("speech.raw"), path("ours.wav")}).status, 0);
  ASSERT_EQ(sox({"-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                 path("speech.raw"), "-e", "gsm-full-rate", path("sox-gsm.wav")}), 0);
  std::string toast;
  ASSERT_EQ(runProgram({"toast", "-l", "-c", path("speech.raw")}, &toast), 0);
  writeFile(path("toast.gsm"), std::vector<uint8_t>(toast.begin(), toast.end()));
  for (const char* name : {"ours.wav", "sox-gsm.wav", "toast.gsm"}) {
    SCOPED_TRACE(name);
    const CliRun run = quenbar({"gsm", "--decode", path(name), path("decoded.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(sox({path(name), "-e", "signed", "-b", "16", path("sox-decoded.wav")}), 0);
    EXPECT_EQ(readFile(path("decoded.wav")), readFile(path("sox-decoded.wav")));
    const Wave w = readWave(path("decoded.wav"));
    EXPECT_EQ(w.rate, 8000u);
    EXPECT_EQ(w.channels, 1u);
    EXPECT_GT(w.samples.size(), 16000u);
  }
}

TEST_F(ConversionTest, ErrorsNameTheProblemAndLeaveOutAsItWas) {
  std::vector<uint8_t> rateZero = pcmWave(8000, 1, noise(800, 2));
  rateZero[24] = rateZero[25] = rateZero[26] = rateZero[27] = 0;
  std::vector<uint8_t> layer3Wave = pcmWave(44100, 2, noise(800, 3), 0x0055);
  std::vector<uint8_t> badFlac = {'f', 'L', 'a', 'C'};
  for (int i = 0; i < 200; ++i) badFlac.push_back(static_cast<uint8_t>(i * 7));
  ASSERT_EQ(sox({"-R", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", path("gsm.wav"),
                 "synth", "0.5", "sine", "440"}), 0);
  const auto gsmWave = readFile(path("gsm.wav"));
  writeFile(path("speech.raw"), bytesOf(noise(1600, 6)));
  std::string toast;
  ASSERT_EQ(runProgram({"toast", "-l", "-c", path("speech.raw")}, &toast), 0);
  std::vector<uint8_t> damagedGsm(toast.begin(), toast.end());
  damagedGsm[3 * 33] = 0x21;  // frame 3 loses its signature
  // AIFF, FLAC and Ogg Vorbis files whose headers give a rate of 0: the 80-bit rate of the COMM
  // chunk, the 20 bits of FLAC's STREAMINFO, the Vorbis identification header's 32 bits.
  std::vector<std::vector<uint8_t>> rateZeroFiles;
  for (const char* name : {"r.aiff", "r.flac", "r.ogg"}) {
    ASSERT_EQ(sox({"-R", "-r", "8000", "-c", "1", "-n", path(name), "synth", "0.3", "sine", "300",
                   "gain", "-3"}), 0);
    std::vector<uint8_t> f = readFile(path(name));
    removeTree(path(name));
    if (name[2] == 'a') {
      const size_t comm = std::string(f.begin(), f.end()).find("COMM");
      ASSERT_NE(comm, std::string::npos);
      std::fill(f.begin() + static_cast<std::ptrdiff_t>(comm + 16),
                f.begin() + static_cast<std::ptrdiff_t>(comm + 26), 0);
    } else if (name[2] == 'f') {
      f[18] = f[19] = 0;
      f[20] &= 0x0F;
    } else {
      const size_t id = 27 + f[26];
      ASSERT_EQ(std::string(f.begin() + id + 1, f.begin() + id + 7), "vorbis");
      std::fill(f.begin() + static_cast<std::ptrdiff_t>(id + 12),
                f.begin() + static_cast<std::ptrdiff_t>(id + 16), 0);
    }
    rateZeroFiles.push_back(f);
  }
  removeTree(path("speech.raw"));
  removeTree(path("gsm.wav"));
  // Found by fuzz_audio_input (its last byte chose --decode): a GSM WAVE file whose rate,
  // 0xFF001F40, went negative as an int.
  std::vector<uint8_t> hugeRate =
      readFile(sourcePath("fuzz/regressions/audio_input/gsm-wave-rate-past-int"));
  hugeRate.pop_back();

  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    std::vector<std::string> command;  // IN and OUT follow
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, {"gsm"}, "the file is empty"},
      {"empty, decode", {}, {"decode", "--rate", "8000"}, "the file is empty"},
      {"GSM WAVE to encode", gsmWave, {"gsm"}, "use quenbar gsm --decode"},
      {"rate 0", rateZero, {"gsm"}, "sample rate of 0"},
      {"rate 0, decode", rateZero, {"decode", "--mono"}, "sample rate of 0"},
      {"AIFF rate 0", rateZeroFiles[0], {"gsm"}, "its AIFF header gives a sample rate of 0"},
      {"FLAC rate 0", rateZeroFiles[1], {"decode", "--mono"}, "its FLAC header gives a sample rate of 0"},
      {"Ogg rate 0", rateZeroFiles[2], {"gsm"}, "its Ogg Vorbis header gives a sample rate of 0"},
      {"GSM WAVE of a rate past 2^31", hugeRate, {"gsm", "--decode"},
       "a sample rate of 4278198080 Hz, more than can be taken"},
      {"MPEG in WAVE", layer3Wave, {"gsm"}, "cannot read this file"},
      {"damaged FLAC", badFlac, {"gsm"}, "cannot read this file"},
      {"PCM WAVE to decode", pcmWave(8000, 1, noise(800, 4)), {"gsm", "--decode"},
       "a WAVE file of PCM, not of GSM 6.10"},
      {"not GSM", bytesOf(noise(800, 4)), {"gsm", "--decode"}, "neither a GSM 6.10 WAVE"},
      {"damaged GSM", damagedGsm, {"gsm", "--decode"}, "frame 3 is not GSM 06.10"},
  };
  const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("in"), c.input);
    writeFile(path("out.wav"), before);
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {path("in"), path("out.wav")});
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(path("in")), std::string::npos) << run.err;
    EXPECT_EQ(readFile(path("out.wav")), before);
    EXPECT_EQ(names(), (std::vector<std::string>{"in", "out.wav"}));
  }
}

TEST_F(ConversionTest, InputsThatCannotBeOpenedAreNamedWithTheReason) {
  std::filesystem::create_directory(path("folder.wav"));
  const std::pair<std::string, const char*> cases[] = {
      {path("missing.wav"), "cannot open it: No such file or directory"},
      {path("folder.wav"), "it is a folder"},
  };
  for (const auto& [in, message] : cases) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"gsm", in, path("out.wav")}, {"decode", in, path("out.wav"), "--mono"}}) {
      const CliRun run = quenbar(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(in + ": " + message), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"folder.wav"}));
}

TEST_F(ConversionTest, TheInputIsNeverItsOwnOutput) {
  makeProgramme(*this, path("in.wav"), "44100", {"-b", "16"});
  const auto before = readFile(path("in.wav"));
  ASSERT_EQ(symlink(path("in.wav").c_str(), path("link.wav").c_str()), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"gsm", path("in.wav"), path("in.wav")},
           {"gsm", path("in.wav"), path("link.wav")},
           {"decode", path("link.wav"), path("in.wav"), "--mono"}}) {
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the input file itself"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(path("in.wav")), before);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"in.wav", "link.wav"}));
}

TEST_F(ConversionTest, OutputKeepsItsPermissionsAndDevicesAreWrittenDirectly) {
  writeFile(path("in.raw"), bytesOf(noise(3200, 7)));
  writeFile(path("out.wav"), {1, 2, 3});
  ASSERT_EQ(chmod(path("out.wav").c_str(), 0640), 0);
  ASSERT_EQ(quenbar({"gsm", path("in.raw"), path("out.wav")}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(path("out.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 60 + 10 * 65);
  EXPECT_EQ(quenbar({"gsm", path("in.raw"), "/dev/null"}).status, 0);
  const CliRun full = quenbar({"gsm", path("in.raw"), "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
}

// The kind of input is told from its content: every corpus stream (ID3 tags, junk in front,
// free format, both layers, every version) is MPEG audio under a name that says nothing, and
// headerless PCM is read only where it is asked for: under a raw name or with --raw it stays raw
// samples even where its bytes look like frame headers, and under any other name it is the
// decoder's to judge: noise with a few frame headers in it is refused. (Near silence, samples -1
// and 0, is the bytes FF FF 00 00: a free-format Layer I stream of 4-byte frames to the decoder's
// synchronisation, as to libmpg123's.)
TEST_F(ConversionTest, MpegAudioIsRecognisedByItsContent) {
  for (const auto& s : loadCorpus()) {
    SCOPED_TRACE(s.name);
    std::filesystem::copy_file(s.path(), path("stream.bin"),
                               std::filesystem::copy_options::overwrite_existing);
    const CliRun run = quenbar({"gsm", path("stream.bin"), path("out.wav")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("(MPEG audio input)"), std::string::npos) << run.out << run.err;
  }
  std::vector<int16_t> pcm = noise(16000, 9, 30000);
  const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x64};  // MPEG-1 Layer III, 128 kbit/s, 44100 Hz
  for (size_t at : {0u, 1001u, 5000u}) std::memcpy(reinterpret_cast<uint8_t*>(pcm.data()) + at, header, 4);
  // Near silence: samples -1 and 0 are the bytes FF FF 00 00, a free-format Layer I header.
  std::vector<int16_t> quiet = noise(16000, 10, 1);
  std::vector<int16_t> pattern;
  for (int i = 0; i < 8000; ++i) pattern.insert(pattern.end(), {-1, 0});
  for (const auto& decoy : {pcm, quiet, pattern}) {
    writeFile(path("pcm.raw"), bytesOf(decoy));
    writeFile(path("pcm.mp3"), bytesOf(decoy));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"gsm", path("pcm.raw"), path("out.wav")},
             {"gsm", "--raw", path("pcm.mp3"), path("out.wav")}}) {
      const CliRun run = quenbar(args);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("50 blocks, 2.00 seconds of audio (raw 8000 Hz 16-bit mono input)"),
                std::string::npos) << run.out;
    }
  }
  writeFile(path("pcm.mp3"), bytesOf(pcm));
  const CliRun refused = quenbar({"gsm", path("pcm.mp3"), path("out.wav")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not a recognised audio format"), std::string::npos) << refused.err;
  // Real speech with pauses, as shipped.
  const CliRun speech = quenbar({"gsm", sourcePath("samples/speech-8k.raw"), path("out.wav")});
  EXPECT_NE(speech.out.find("(raw 8000 Hz 16-bit mono input)"), std::string::npos) << speech.err;
}

// MPEG audio whose frames change in mid-stream (lame's files put end to end): a change of
// channel count keeps the first count, the frames of the other count mixed or doubled; a change
// of sample rate ends the conversion with a message and leaves no output.
TEST_F(ConversionTest, FormatChangesInMidStream) {
  struct Part {
    const char* name;
    const char* rate;
    const char* channels;
    std::vector<std::string> tones;
  };
  const Part parts[] = {{"mono", "44100", "1", {"sine", "300"}},
                        {"stereo", "44100", "2", {"sine", "500", "sine", "500", "remix", "1", "0"}},
                        {"stereo-22050", "22050", "2", {"sine", "500"}}};
  for (const auto& p : parts) {
    std::vector<std::string> args = {"-R", "-r", p.rate, "-c", p.channels, "-n",
                                     path(std::string(p.name) + ".wav"), "synth", "1"};
    args.insert(args.end(), p.tones.begin(), p.tones.end());
    args.insert(args.end(), {"gain", "-6"});
    ASSERT_EQ(sox(args), 0);
    ASSERT_EQ(runProgram({"lame", "--quiet", "-t", path(std::string(p.name) + ".wav"),
                          path(std::string(p.name) + ".mp3")}), 0);
  }
  auto join = [&](const char* a, const char* b, const char* to) {
    auto bytes = readFile(path(std::string(a) + ".mp3"));
    const auto more = readFile(path(std::string(b) + ".mp3"));
    bytes.insert(bytes.end(), more.begin(), more.end());
    writeFile(path(to), bytes);
  };
  join("mono", "stereo", "channels.mp3");
  join("stereo", "stereo-22050", "rates.mp3");

  const CliRun run = quenbar({"decode", path("channels.mp3"), path("out.wav"), "--rate", "8000"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Wave w = readWave(path("out.wav"));
  EXPECT_EQ(w.channels, 1u);
  // Two seconds, give or take the encoder delay and padding of the second file, which the
  // first file's tag does not cover.
  EXPECT_GT(w.samples.size(), 16000u);
  EXPECT_LT(w.samples.size(), 17000u);
  // The second second is the stereo part, a tone on the left and silence on the right, mixed
  // to their mean: the tone at half its level.
  double sum = 0;
  for (size_t i = 10000; i < 15000; ++i) sum += static_cast<double>(w.samples[i]) * w.samples[i];
  EXPECT_NEAR(std::sqrt(sum / 5000) / (32768 * 0.25 / std::sqrt(2.0)), 1.0, 0.05);

  const CliRun rates = quenbar({"gsm", path("rates.mp3"), path("out.gsm")});
  EXPECT_EQ(rates.status, 1);
  EXPECT_NE(rates.err.find("the sample rate or the layer changes in mid-stream"),
            std::string::npos) << rates.err;
  EXPECT_FALSE(fileExists(path("out.gsm")));
}

TEST_F(ConversionTest, UsageErrors) {
  writeFile(path("in.raw"), bytesOf(noise(800, 8)));
  writeFile(path("ref.raw"), bytesOf(noise(800, 8)));
  const std::vector<std::vector<std::string>> cases = {
      {"decode", path("in.raw"), path("o.raw"), "--rate"},
      {"decode", path("in.raw"), path("o.raw"), "--rate", "0"},
      {"decode", path("in.raw"), path("o.raw"), "--rate", "8k"},
      {"decode", path("in.raw"), path("o.raw"), "--rate", "8000", "--reference", path("ref.raw")},
      {"gsm", "--bogus", path("in.raw"), path("o.wav")},
      {"gsm", "--decode", path("in.raw")},
  };
  for (const auto& args : cases) {
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_NE(run.err.find("usage: quenbar"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fileExists(path("o.raw")));
  EXPECT_FALSE(fileExists(path("o.wav")));
}

}  // namespace
