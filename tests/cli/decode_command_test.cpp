// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar decode run as a user runs it: against Mp3DecodeMini (through the export driver, in its
// own process), against the whole output for slices, against the source for lengths, through
// pipes, and with every careless use that must leave OUT and the input as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// The emulator's words (cross builds) in front of a program of this build.
std::vector<std::string> built(const std::string& program) {
  std::vector<std::string> argv;
  std::istringstream words(QUENBAR_EMULATOR);
  for (std::string w; words >> w;) argv.push_back(w);
  argv.push_back(program);
  return argv;
}

CliRun quenbar(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUENBAR_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  CliRun r;
  r.status = runProgram(argv, &r.out, &r.err);
  return r;
}

// A shell command line, for redirections; `{Q}` in it stands for the quoted quenbar program.
CliRun shell(const std::string& command) {
  std::string line = command;
  const std::string program = std::string("'") + QUENBAR_CLI + "'";
  for (size_t at; (at = line.find("{Q}")) != std::string::npos;) line.replace(at, 3, program);
  CliRun r;
  r.status = runProgram({"sh", "-c", line}, &r.out, &r.err);
  return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::vector<int16_t> v;
  for (size_t i = from; i + 1 < bytes.size(); i += 2) {
    v.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return v;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t count) {
  from = std::min(from, v.size());
  count = std::min(count, v.size() - from);
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                              v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The header of a 16-bit PCM WAVE file written for `dataBytes` bytes of samples.
void expectPcmHeader(const std::vector<uint8_t>& file, int rate, int channels, size_t dataBytes,
                     const std::string& what) {
  ASSERT_GE(file.size(), 44u) << what;
  EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0) << what;
  EXPECT_EQ(le32(&file[4]), dataBytes + 36) << what;
  EXPECT_EQ(le16(&file[20]), 1) << what;
  EXPECT_EQ(le16(&file[22]), channels) << what;
  EXPECT_EQ(le32(&file[24]), static_cast<uint32_t>(rate)) << what;
  EXPECT_EQ(le32(&file[28]), static_cast<uint32_t>(rate * channels * 2)) << what;
  EXPECT_EQ(le16(&file[32]), channels * 2) << what;
  EXPECT_EQ(le16(&file[34]), 16) << what;
  EXPECT_EQ(le32(&file[40]), dataBytes) << what;
  EXPECT_EQ(file.size(), 44 + dataBytes) << what;
}

class DecodeCommandTest : public ::testing::Test {
 public:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  // `samples` samples per channel of two tones (a different one per channel), 16-bit WAVE.
  void makeSource(const std::string& file, int rate, int channels, int64_t samples) {
    std::vector<std::string> args = {"sox", "-R", "-r", std::to_string(rate), "-n", "-r",
                                     std::to_string(rate), "-c",
                                     std::to_string(channels), "-b", "16", file, "synth",
                                     std::to_string(samples) + "s", "sine", "440", "sine", "1250",
                                     "gain", "-6"};
    ASSERT_EQ(runProgram(args), 0);
  }
  void lame(const std::vector<std::string>& options, const std::string& in,
            const std::string& out) {
    std::vector<std::string> args = {"lame", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {in, out});
    ASSERT_EQ(runProgram(args), 0) << out;
  }
  std::string dir;
};

// ---- --no-gapless: the export's bytes ----------------------------------------------------------

// Every corpus stream, clean and damaged, raw and WAVE: the same bytes as Mp3DecodeMini writes
// for the same names, the export running in a process of its own.
TEST_F(DecodeCommandTest, NoGaplessWritesTheExportsBytes) {
  std::vector<std::string> driver = built(QUENBAR_BINARY_DIR "/tests/export_driver");
  driver.push_back("Mp3DecodeMini");
  for (const auto& s : loadCorpus()) {
    for (const std::string name : {"out.raw", "out.wav"}) {
      SCOPED_TRACE(s.name + " " + name);
      std::vector<std::string> exportArgs = driver;
      exportArgs.insert(exportArgs.end(), {s.path(), path("export-" + name)});
      ASSERT_EQ(runProgram(exportArgs), 0);
      const CliRun run = quenbar({"decode", "--no-gapless", s.path(), path(name)});
      ASSERT_EQ(run.status, 0) << run.err;
      const auto ours = readFile(path(name));
      ASSERT_FALSE(ours.empty());
      EXPECT_TRUE(ours == readFile(path("export-" + name)));
    }
  }
}

// A change of channel count: --no-gapless writes the export's bytes (each frame its own
// channels, a header of 0 channels) and says so; the default keeps the first channel count,
// mono frames duplicated and stereo frames averaged, with a note.
TEST_F(DecodeCommandTest, AChangeOfChannelCountIsNeverSilent) {
  makeSource(path("stereo.wav"), 44100, 2, 30000);
  ASSERT_EQ(runProgram({"sox", path("stereo.wav"), "-c", "1", path("mono.wav")}), 0);
  lame({"-t", "-b", "64", "-m", "m"}, path("mono.wav"), path("mono.mp3"));
  lame({"-t", "-b", "128", "-m", "s"}, path("stereo.wav"), path("stereo.mp3"));
  for (const auto& order : {std::vector<std::string>{"mono", "stereo"},
                            std::vector<std::string>{"stereo", "mono"}}) {
    SCOPED_TRACE(order[0] + " then " + order[1]);
    std::vector<uint8_t> spliced = readFile(path(order[0] + ".mp3"));
    const auto second = readFile(path(order[1] + ".mp3"));
    spliced.insert(spliced.end(), second.begin(), second.end());
    writeFile(path("spliced.mp3"), spliced);
    const int firstChannels = order[0] == "mono" ? 1 : 2;

    std::vector<std::string> exportArgs = built(QUENBAR_BINARY_DIR "/tests/export_driver");
    exportArgs.insert(exportArgs.end(), {"Mp3DecodeMini", path("spliced.mp3"), path("export.wav")});
    ASSERT_EQ(runProgram(exportArgs), 0);
    const auto exported = readFile(path("export.wav"));
    ASSERT_GT(exported.size(), 44u);
    EXPECT_EQ(le16(&exported[22]), 0);  // the export's header for mixed channel counts

    const CliRun exact = quenbar({"decode", "--no-gapless", path("spliced.mp3"), path("exact.wav")});
    EXPECT_EQ(exact.status, 0) << exact.err;
    EXPECT_NE(exact.err.find("channel count changes"), std::string::npos) << exact.err;
    EXPECT_TRUE(readFile(path("exact.wav")) == exported);

    // Where the change falls: the first stream's samples, decoded alone.
    ASSERT_EQ(quenbar({"decode", "--no-gapless", path(order[0] + ".mp3"), path("first.raw")}).status, 0);
    const size_t firstValues = readFile(path("first.raw")).size() / 2;
    const auto mixed = samplesOf(exported, 44);
    ASSERT_GT(mixed.size(), firstValues);
    std::vector<int16_t> kept(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(firstValues));
    for (size_t i = firstValues; i < mixed.size();) {
      if (firstChannels == 2) {
        kept.push_back(mixed[i]);
        kept.push_back(mixed[i]);
        i += 1;
      } else {
        kept.push_back(static_cast<int16_t>((mixed[i] + mixed[i + 1]) / 2));
        i += 2;
      }
    }
    const CliRun run = quenbar({"decode", path("spliced.mp3"), path("kept.wav")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("keeps " + std::to_string(firstChannels) + " channel"), std::string::npos)
        << run.err;
    const auto file = readFile(path("kept.wav"));
    expectPcmHeader(file, 44100, firstChannels, kept.size() * 2, "kept");
    EXPECT_TRUE(samplesOf(file, 44) == kept);
  }
}

// A change of sample rate ends the decode with a message and exit status 1; OUT holds the
// samples before it, behind a valid header. --no-gapless ends there as the export does.
TEST_F(DecodeCommandTest, AChangeOfSampleRateStopsWithAMessage) {
  makeSource(path("a.wav"), 44100, 2, 20000);
  makeSource(path("b.wav"), 48000, 2, 20000);
  lame({"-t", "-b", "128"}, path("a.wav"), path("a.mp3"));
  lame({"-t", "-b", "128"}, path("b.wav"), path("b.mp3"));
  std::vector<uint8_t> spliced = readFile(path("a.mp3"));
  const auto second = readFile(path("b.mp3"));
  spliced.insert(spliced.end(), second.begin(), second.end());
  writeFile(path("spliced.mp3"), spliced);

  ASSERT_EQ(quenbar({"decode", "--no-gapless", path("spliced.mp3"), path("exact.raw")}).status, 0);
  const auto exact = readFile(path("exact.raw"));
  const CliRun run = quenbar({"decode", path("spliced.mp3"), path("out.wav")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("changes to 48000 Hz"), std::string::npos) << run.err;
  const auto file = readFile(path("out.wav"));
  ASSERT_GT(file.size(), 44u);
  expectPcmHeader(file, 44100, 2, file.size() - 44, "out");
  // Without a tag nothing is cut: the samples up to the change are the export's, which ends
  // at the frame before the change; the default mode may keep that last frame as well.
  const auto ours = slice(file, 44, file.size());
  ASSERT_GE(ours.size(), exact.size());
  EXPECT_TRUE(slice(ours, 0, exact.size()) == exact);
  EXPECT_LE(ours.size() - exact.size(), 1152u * 4);
}

// ---- slices --------------------------------------------------------------------------------

// --start and --count write exactly that slice of the whole output, gapless and not, at frame
// boundaries and beside them, at the end, at random places; either option may come alone.
TEST_F(DecodeCommandTest, SlicesAreTheSameBytesAsTheWholeOutput) {
  makeSource(path("src.wav"), 44100, 2, 100001);
  lame({"-V", "4"}, path("src.wav"), path("vbr.mp3"));
  const std::vector<std::string> streams = {path("vbr.mp3"),
                                            corpusDir() + "/l2-m1-48000-stereo-384-crc.mp2",
                                            corpusDir() + "/garbage-l3-m1-44100-joint-cbr128.mp3",
                                            corpusDir() + "/l3-m25-8000-mono-cbr16.mp3"};
  uint32_t seed = 7;
  for (const auto& stream : streams) {
    for (const bool gapless : {true, false}) {
      SCOPED_TRACE(stream + (gapless ? " gapless" : " no-gapless"));
      std::vector<std::string> mode;
      if (!gapless) mode.push_back("--no-gapless");
      std::vector<std::string> args = {"decode", stream, path("whole.raw")};
      args.insert(args.end(), mode.begin(), mode.end());
      const CliRun whole = quenbar(args);
      ASSERT_EQ(whole.status, 0) << whole.err;
      const auto all = readFile(path("whole.raw"));
      ASSERT_TRUE(fileExists(path("whole.raw")));
      // Channels from the report line: values over samples per channel of the WAVE header.
      args[2] = path("whole.wav");
      ASSERT_EQ(quenbar(args).status, 0);
      const auto wave = readFile(path("whole.wav"));
      ASSERT_GE(wave.size(), 44u);
      const size_t frameBytes = le16(&wave[32]);
      ASSERT_GT(frameBytes, 0u);
      const int64_t length = static_cast<int64_t>(all.size() / frameBytes);
      ASSERT_GT(length, 3000);
      std::vector<std::pair<int64_t, int64_t>> cases = {
          {0, 1}, {0, 1152}, {1, 1151}, {575, 3}, {576, 576}, {1151, 2}, {1152, 1152},
          {1153, 5000}, {2303, 2305}, {length - 1, 1}, {length - 1, 100}, {length, 10},
          {length - 1152, -1}, {-1, 1153}, {1153, -1}, {0, 0}};
      for (int i = 0; i < 4; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int64_t start = static_cast<int64_t>(seed % static_cast<uint32_t>(length));
        seed = seed * 1103515245u + 12345u;
        cases.push_back({start, static_cast<int64_t>(seed % 20000u)});
      }
      for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.first) + " count " + std::to_string(c.second));
        std::vector<std::string> sliceArgs = {"decode", stream, path("slice.raw")};
        sliceArgs.insert(sliceArgs.end(), mode.begin(), mode.end());
        if (c.first >= 0) sliceArgs.insert(sliceArgs.end(), {"--start", std::to_string(c.first)});
        if (c.second >= 0) sliceArgs.insert(sliceArgs.end(), {"--count", std::to_string(c.second)});
        const CliRun run = quenbar(sliceArgs);
        ASSERT_EQ(run.status, 0) << run.err;
        const size_t from = static_cast<size_t>(std::max<int64_t>(c.first, 0)) * frameBytes;
        const size_t count = c.second >= 0 ? static_cast<size_t>(c.second) * frameBytes : all.size();
        EXPECT_TRUE(readFile(path("slice.raw")) == slice(all, from, count));
      }
      // The WAVE header of a slice tells its own length.
      std::vector<std::string> waveArgs = {"decode", stream, path("slice.wav"), "--start", "1000",
                                           "--count", "3000"};
      waveArgs.insert(waveArgs.end(), mode.begin(), mode.end());
      ASSERT_EQ(quenbar(waveArgs).status, 0);
      const auto sliceWave = readFile(path("slice.wav"));
      EXPECT_TRUE(slice(sliceWave, 0, 4) == slice(wave, 0, 4));
      EXPECT_TRUE(slice(sliceWave, 8, 32) == slice(wave, 8, 32));  // the same format
      EXPECT_EQ(le32(&sliceWave[40]), 3000 * frameBytes);
      EXPECT_TRUE(slice(sliceWave, 44, sliceWave.size()) == slice(all, 1000 * frameBytes, 3000 * frameBytes));
      // Past the end: an error that names the length, and no output.
      std::vector<std::string> pastArgs = {"decode", stream, path("past.raw"), "--start",
                                           std::to_string(length + 1)};
      pastArgs.insert(pastArgs.end(), mode.begin(), mode.end());
      const CliRun past = quenbar(pastArgs);
      EXPECT_EQ(past.status, 1);
      EXPECT_NE(past.err.find("past the end"), std::string::npos) << past.err;
      EXPECT_NE(past.err.find(std::to_string(length) + " samples"), std::string::npos) << past.err;
      EXPECT_FALSE(fileExists(path("past.raw")));
    }
  }
}

// ---- gapless lengths -----------------------------------------------------------------------

// lame's streams decode to the source's exact length, CBR, VBR and ABR, at every rate and both
// channel counts, and the samples line up with the source (no delay left in front). (The
// bitrates are those at which lame writes its tag: at 8 kbit/s, say, its frames are too small
// for one, and nothing says what to cut.)
TEST_F(DecodeCommandTest, LameStreamsDecodeToTheSourcesLength) {
  struct Case {
    int rate;
    int channels;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {44100, 2, {"-b", "128"}}, {44100, 1, {"-V", "2"}}, {48000, 2, {"--abr", "160"}},
      {32000, 2, {"-b", "96"}},  {22050, 2, {"-V", "5"}}, {24000, 1, {"-b", "64"}},
      {16000, 1, {"-b", "40"}},  {11025, 1, {"-V", "6"}}, {8000, 1, {"-b", "24"}},
  };
  const int64_t samples = 54321;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + c.options[0] + " " + c.options[1]);
    makeSource(path("src.wav"), c.rate, c.channels, samples);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--resample", std::to_string(c.rate / 1000.0)});
    lame(options, path("src.wav"), path("s.mp3"));
    const CliRun run = quenbar({"decode", path("s.mp3"), path("out.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto file = readFile(path("out.wav"));
    const auto source = samplesOf(readFile(path("src.wav")), 44);
    ASSERT_EQ(source.size(), static_cast<size_t>(samples * c.channels));
    expectPcmHeader(file, c.rate, c.channels, static_cast<size_t>(samples) * c.channels * 2, "out");
    // The source and the decoding line up: the best lag is 0.
    const auto ours = samplesOf(file, 44);
    ASSERT_EQ(ours.size(), source.size());
    auto correlation = [&](int lag) {
      double sum = 0;
      for (size_t i = 4000; i + 4000 < ours.size(); ++i) {
        sum += static_cast<double>(ours[i]) * source[i + static_cast<size_t>(lag * c.channels)];
      }
      return sum;
    };
    const double atZero = correlation(0);
    for (int lag : {1, 2, 3, 576, 1105}) EXPECT_GT(atZero, correlation(lag)) << lag;
  }
}

// A decode streams: its peak resident set stays within 16 MiB for 10 minutes of audio (the
// export holds all of it: about 113 MiB), and the output is the whole stream.
TEST_F(DecodeCommandTest, ConstantMemory) {
  const std::string input = QUENBAR_LONG_STREAM;
  if (input.empty()) {
    GTEST_SKIP() << "no 10-minute stream in this build: the memory a sanitizer or an emulator "
                    "uses would be measured, not the decoder's";
  }
  for (const std::string name : {"long.wav", "long-float.raw"}) {
    SCOPED_TRACE(name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int nul = ::open("/dev/null", O_WRONLY);
      ::dup2(nul, STDOUT_FILENO);
      const char* floats = name == "long.wav" ? nullptr : "--float";
      ::execl(QUENBAR_CLI, QUENBAR_CLI, "decode", input.c_str(), path(name).c_str(), floats,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage;
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat out;
    ASSERT_EQ(::stat(path(name).c_str(), &out), 0);
    const double bytesPerSecond = 44100.0 * 2 * (name == "long.wav" ? 2 : 4);
    EXPECT_NEAR(static_cast<double>(out.st_size), 600.0 * bytesPerSecond, bytesPerSecond);
    const int64_t peak = static_cast<int64_t>(usage.ru_maxrss) * 1024;
    std::printf("peak resident set %.1f MiB\n", peak / 1048576.0);
    EXPECT_LE(peak, int64_t{16} << 20);
    ::unlink(path(name).c_str());
  }
}

// ---- pipes and floats ------------------------------------------------------------------------

// - reads standard input through the feed API and writes standard output; the report line then
// goes to standard error; /dev/stdin and /dev/stdout are taken as those; a FIFO by name is
// refused at once.
TEST_F(DecodeCommandTest, StandardInputAndOutput) {
  const std::string stream = corpusDir() + "/l3-m1-44100-joint-abr160-tags.mp3";
  const CliRun whole = quenbar({"decode", stream, path("whole.raw")});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto all = readFile(path("whole.raw"));
  ASSERT_GT(all.size(), 10000u);

  const CliRun piped = shell("cat " + quoted(stream) + " | {Q} decode - - >" + quoted(path("piped.raw")));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(readFile(path("piped.raw")) == all);
  EXPECT_EQ(piped.err, whole.out);  // the report line, on standard error

  const CliRun devices = shell("cat " + quoted(stream) + " | {Q} decode /dev/stdin /dev/stdout >" +
                            quoted(path("devices.raw")));
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_TRUE(readFile(path("devices.raw")) == all);
  EXPECT_EQ(devices.err, whole.out);

  const CliRun toPipe = shell("{Q} decode " + quoted(stream) + " - | cat >" + quoted(path("p.raw")));
  EXPECT_EQ(toPipe.status, 0);
  EXPECT_TRUE(readFile(path("p.raw")) == all);

  // A WAVE file from standard input.
  const CliRun wave = shell("{Q} decode - " + quoted(path("in.wav")) + " <" + quoted(stream));
  EXPECT_EQ(wave.status, 0) << wave.err;
  const auto file = readFile(path("in.wav"));
  ASSERT_GT(file.size(), 44u);
  EXPECT_TRUE(slice(file, 44, file.size()) == all);

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const CliRun fifo = quenbar({"decode", path("fifo"), path("f.raw")});
  EXPECT_EQ(fifo.status, 1);
  EXPECT_NE(fifo.err.find("pipe"), std::string::npos) << fifo.err;
  EXPECT_FALSE(fileExists(path("f.raw")));
  const CliRun device = quenbar({"decode", "/dev/zero", path("z.raw")});
  EXPECT_EQ(device.status, 1);
  EXPECT_NE(device.err.find("not a regular file"), std::string::npos) << device.err;
}

// --float: the floats the 16-bit samples are rounded from, in a WAVE file of format 3 that sox
// reads, or raw.
TEST_F(DecodeCommandTest, FloatOutput) {
  const std::string stream = corpusDir() + "/l3-m1-44100-joint-cbr128.mp3";
  ASSERT_EQ(quenbar({"decode", stream, path("s16.raw")}).status, 0);
  const auto s16 = samplesOf(readFile(path("s16.raw")));
  const CliRun run = quenbar({"decode", "--float", stream, path("f.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(quenbar({"decode", "--float", stream, path("f.raw")}).status, 0);
  const auto raw = readFile(path("f.raw"));
  const auto file = readFile(path("f.wav"));
  ASSERT_EQ(raw.size(), s16.size() * 4);
  size_t at;
  uint32_t size;
  ASSERT_TRUE(findRiffChunk(file, "fmt ", &at, &size));
  EXPECT_EQ(le16(&file[at]), 3);
  EXPECT_EQ(le16(&file[at + 2]), 2);
  EXPECT_EQ(le16(&file[at + 14]), 32);
  ASSERT_TRUE(findRiffChunk(file, "data", &at, &size));
  EXPECT_TRUE(slice(file, at, size) == raw);
  size_t differing = 0;
  for (size_t i = 0; i < s16.size(); ++i) {
    float f;
    std::memcpy(&f, &raw[4 * i], 4);
    const double scaled = static_cast<double>(f) * 32768.0;
    const double clipped = std::max(-32768.0, std::min(32767.0, scaled));
    ASSERT_LE(std::fabs(clipped - s16[i]), 1.0) << i;
    if (clipped != s16[i]) ++differing;
  }
  EXPECT_GT(differing, s16.size() / 4);  // floats, not 16-bit samples widened
  std::string info;
  ASSERT_EQ(runProgram({"soxi", path("f.wav")}, &info), 0);
  EXPECT_NE(info.find("32-bit Floating Point PCM"), std::string::npos) << info;
  EXPECT_NE(info.find(std::to_string(s16.size() / 2) + " samples"), std::string::npos) << info;
}

// A WAVE output that would pass the 4 GiB of its sizes (lowered for the test) ends at the last
// whole frame that fits, with a valid header, a message and exit status 1; raw output has no
// such limit.
TEST_F(DecodeCommandTest, WaveOutputStopsAtItsSizeLimit) {
  const std::string stream = corpusDir() + "/l3-m1-44100-joint-cbr128.mp3";
  ASSERT_EQ(quenbar({"decode", stream, path("whole.raw")}).status, 0);
  const auto all = readFile(path("whole.raw"));
  const size_t limit = 100000;
  const size_t frames = limit / (1152 * 4);
  CliRun r;
  r.status = runProgram({"env", "QUENBAR_WAVE_DATA_LIMIT=" + std::to_string(limit), QUENBAR_CLI,
                         "decode", stream, path("out.wav")}, &r.out, &r.err);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("longer than a WAVE file holds"), std::string::npos) << r.err;
  const auto file = readFile(path("out.wav"));
  expectPcmHeader(file, 44100, 2, frames * 1152 * 4, "limited");
  EXPECT_TRUE(slice(file, 44, file.size()) == slice(all, 0, frames * 1152 * 4));
  r.status = runProgram({"env", "QUENBAR_WAVE_DATA_LIMIT=" + std::to_string(limit), QUENBAR_CLI,
                         "decode", stream, path("out.raw")}, &r.out, &r.err);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(readFile(path("out.raw")) == all);
}

// ---- safe outputs and messages --------------------------------------------------------------

// Each careless use leaves OUT and the input as they were, with a message that names the file
// and the system's reason, and exit status 1.
TEST_F(DecodeCommandTest, CarelessUsesLeaveOutAndTheInputAsTheyWere) {
  const std::string stream = corpusDir() + "/l2-m1-44100-stereo-128.mp2";
  const auto input = readFile(stream);
  writeFile(path("in.mp2"), input);
  const std::vector<uint8_t> previous = {'k', 'e', 'e', 'p'};
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("in.mp2").c_str(), path("link.mp2").c_str()), 0);
  writeFile(path("noise.bin"), std::vector<uint8_t>(3000, 0x5A));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"a typo in the input's name", {path("in.mp3"), path("out.wav")},
       "in.mp3: cannot open it: No such file or directory"},
      {"a folder as input", {path("folder"), path("out.wav")}, "folder: it is a folder"},
      {"the input as OUT", {path("in.mp2"), path("in.mp2")}, "is the input file itself"},
      {"the input as OUT through a link", {path("in.mp2"), path("link.mp2")}, "is the input file itself"},
      {"the link as input, the file as OUT", {path("link.mp2"), path("in.mp2")}, "is the input file itself"},
      {"a reference that is missing", {path("in.mp2"), path("out.wav"), "--reference", path("r.raw")},
       "No such file or directory"},
      {"OUT as the reference", {path("in.mp2"), path("out.wav"), "--reference", path("out.wav")},
       "is the reference"},
      {"no audio in the input", {path("noise.bin"), path("out.wav"), "--no-gapless"},
       "not a recognised audio format"},
      {"OUT in a missing folder", {path("in.mp2"), path("none/out.wav")}, "No such file or directory"},
      {"an output that fills up", {path("in.mp2"), "/dev/full"}, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("out.wav"), previous);
    std::vector<std::string> args = {"decode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(readFile(path("out.wav")) == previous);
    EXPECT_TRUE(readFile(path("in.mp2")) == input);
    EXPECT_FALSE(fileExists(path("none")));
    // No temporary file left behind.
    for (const auto& n : names()) EXPECT_EQ(n.find(".partial"), std::string::npos) << n;
  }
  if (::geteuid() != 0) {  // root reads any file
    ASSERT_EQ(::chmod(path("in.mp2").c_str(), 0), 0);
    const CliRun run = quenbar({"decode", path("in.mp2"), path("out.wav")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    EXPECT_TRUE(readFile(path("out.wav")) == previous);
    ::chmod(path("in.mp2").c_str(), 0600);
  }
  // A link as OUT stays a link: the file it leads to gets the output.
  ASSERT_EQ(::symlink(path("target.raw").c_str(), path("out-link.raw").c_str()), 0);
  writeFile(path("target.raw"), previous);
  ASSERT_EQ(quenbar({"decode", path("in.mp2"), path("out-link.raw")}).status, 0);
  struct stat st;
  ASSERT_EQ(::lstat(path("out-link.raw").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_GT(readFile(path("target.raw")).size(), 100000u);
}

// Ctrl-C in the middle of a decode (standard input from a pipe that the test holds open, so
// that the decode is surely under way): exit status 130, OUT as it was, nothing left behind.
TEST_F(DecodeCommandTest, CtrlCLeavesOutAsItWas) {
  const auto stream = readFile(corpusDir() + "/l3-m1-44100-joint-cbr128.mp3");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const std::vector<uint8_t> previous = {'o', 'l', 'd'};
  for (const std::string name : {"out.wav", "out.raw"}) {
    SCOPED_TRACE(name);
    writeFile(path(name), previous);
    const std::string command = std::string("exec '") + QUENBAR_CLI + "' decode - '" + path(name) +
                                "' <'" + path("fifo") + "'";
    const int pid = startProgram({"sh", "-c", command}, path("stdout.txt"), path("stderr.txt"));
    ASSERT_GT(pid, 0);
    FILE* writer = std::fopen(path("fifo").c_str(), "wb");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size() / 2, writer), stream.size() / 2);
    std::fflush(writer);
    // Under way once its temporary output exists.
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
      for (const auto& n : names()) started = started || n.find(".partial") != std::string::npos;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(waitProgram(pid), 130);
    std::fclose(writer);
    EXPECT_TRUE(readFile(path(name)) == previous);
    for (const auto& n : names()) EXPECT_EQ(n.find(".partial"), std::string::npos) << n;
    const auto errBytes = readFile(path("stderr.txt"));
    const std::string err(errBytes.begin(), errBytes.end());
    EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
  }
}

// Wrong arguments give exit status 2, name what was wrong, and show the usage line.
TEST_F(DecodeCommandTest, WrongArgumentsNameTheProblem) {
  const std::string stream = corpusDir() + "/l2-m1-32000-mono-64.mp2";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "IN is required"},
      {{stream}, "OUT is required"},
      {{stream, path("o.raw"), "extra"}, "extra"},
      {{stream, path("o.raw"), "--bogus"}, "--bogus"},
      {{stream, path("o.raw"), "--start"}, "--start"},
      {{stream, path("o.raw"), "--start", "x"}, "--start"},
      {{stream, path("o.raw"), "--start", "-5"}, "--start"},
      {{stream, path("o.raw"), "--count", "-1"}, "--count"},
      {{stream, path("o.raw"), "--rate", "0"}, "--rate"},
      {{stream, path("o.raw"), "--reference"}, "--reference"},
      {{stream, path("o.raw"), "--float", "--reference", stream}, "--reference"},
      {{stream, path("o.raw"), "--no-gapless", "--mono"}, "--no-gapless"},
      {{"-", path("o.raw"), "--start", "5"}, "standard input"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"decode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = quenbar(args);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos);
    EXPECT_NE(run.err.find("quenbar decode: "), std::string::npos);
    EXPECT_NE(run.err.find("usage: quenbar decode"), std::string::npos);
    EXPECT_FALSE(fileExists(path("o.raw")));
  }
  const CliRun help = quenbar({"decode", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: quenbar decode", 0), 0u);
  for (const char* option : {"--no-gapless", "--start", "--count", "--float", "--reference", "--rate", "--mono"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

// Names are printed on one line whatever they hold; an empty reference is an error.
TEST_F(DecodeCommandTest, MessagesAboutOddNamesAndAnEmptyReference) {
  const CliRun odd = quenbar({"decode", path("two\nlines.mp3"), path("o.raw")});
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("two\\nlines.mp3: cannot open it: No such file"), std::string::npos)
      << odd.err;
  EXPECT_EQ(std::count(odd.err.begin(), odd.err.end(), '\n'), 1) << odd.err;

  writeFile(path("empty.raw"), {});
  const CliRun empty = quenbar({"decode", corpusDir() + "/l2-m1-32000-mono-64.mp2", path("o.raw"),
                             "--reference", path("empty.raw")});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("empty"), std::string::npos) << empty.err;
  EXPECT_FALSE(fileExists(path("o.raw")));
}

}  // namespace
