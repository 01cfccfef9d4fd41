// SPDX-License-Identifier: MIT OR Apache-2.0
// Mp3DecodeMini as applications see it (the shared library loaded with dlopen by a small host
// program), and quenbar decode / quenbar info as users run them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mp3/front/QuenbarMp3Decoder.h"
#include "mp3/front/front.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

// ---- helpers -------------------------------------------------------------------------------

struct Decoded {
  std::vector<int16_t> pcm;
  int rate = 0;
  int channels = 0;
};

// The decoder's own samples for a file, in this process.
Decoded decodeHere(const std::string& path) {
  mp3::DecoderState state;
  mp3::DecodedAudio audio;
  // The return value is not checked; tests that need samples assert pcm.size() > 0 themselves, and
  // a stream that gives none yields an empty vector.
  mp3::decodeFile(&state, path.c_str(), &audio, nullptr, nullptr);
  Decoded d;
  d.pcm.assign(audio.pcm, audio.pcm + audio.sampleCount);
  d.rate = audio.sampleRate;
  d.channels = audio.channels;
  // The samples were copied into d.pcm just above, so the decoder's buffer can be released here,
  // with std::free, before returning.
  std::free(audio.pcm);
  return d;
}

// Serialises samples little-endian, low byte first. Raw outputs and the WAVE data chunk are both
// compared against this layout: -2 (0xFFFE) becomes FE FF.
std::vector<uint8_t> bytesOf(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> b;
  for (int16_t s : pcm) {
    b.push_back(static_cast<uint8_t>(s & 0xFF));
    // The cast to uint16_t before shifting keeps a negative sample from being shifted as a signed
    // value.
    b.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
  }
  return b;
}

// Builds the exact line the export and quenbar decode print. %f gives six decimals, so a PSNR of
// 99.0 appears as 99.000000, the form the tests also spell out literally.
std::string reportLine(int rate, int64_t samples, int maxDiff, double psnr) {
  char line[200];
  std::snprintf(line, sizeof line, "rate=%d samples=%lld max_diff=%d PSNR=%f\n", rate,
                static_cast<long long>(samples), maxDiff, psnr);
  return line;
}

// Used to expect one identical report line per call, since every call in a host run prints its own
// line.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Parsed outcome of one host process: its exit status, its standard output, and the value of each
// result= line from standard error, in call order.
struct HostRun {
  int status = -1;
  std::string out;             // the export's standard output
  std::vector<int32_t> results;
};

// Runs the host on pairs of (input, output) paths.
HostRun runHost(const std::vector<std::string>& pairs, bool threads = false) {
  // The host program comes first, then the library as its LIBRARY argument, then the optional
  // --threads, then the path pairs.
  std::vector<std::string> argv = {QUENBAR_EXPORT_HOST, QUENBAR_MP3_LIBRARY};
  if (threads) argv.push_back("--threads");
  argv.insert(argv.end(), pairs.begin(), pairs.end());
  HostRun run;
  std::string err;
  run.status = runProgram(argv, &run.out, &err);
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 matches only at the start, so only lines beginning with result= are
    // kept and other diagnostics are skipped; substr(7) drops those seven characters before stoi.
    if (line.rfind("result=", 0) == 0) run.results.push_back(std::stoi(line.substr(7)));
  }
  return run;
}

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the quenbar command line with args, keeping status, standard output and standard error
// apart so each can be checked.
CliRun cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUENBAR_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  CliRun r;
  r.status = runProgram(argv, &r.out, &r.err);
  return r;
}

// The 44-byte header expected when no samples were decoded: a RIFF size of 36, a 16-byte fmt chunk
// with format 1, zero channels, rate, byte rate and block align, 16 bits per sample, and a data
// chunk of size 0.
const uint8_t kBareWaveHeader[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E',
                                     'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0,
                                     'd', 'a', 't', 'a', 0, 0, 0, 0};

// Checks a WAVE output of the decoder: one format and one data chunk behind the 44-byte header,
// sizes from the samples.
void expectWave(const std::vector<uint8_t>& file, const Decoded& want, const std::string& what) {
  // Asserted first so the fixed offsets below are in range. For example, 1000 samples give 44 +
  // 2000 = 2044 bytes.
  ASSERT_EQ(file.size(), 44 + 2 * want.pcm.size()) << what;
  EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0) << what;
  // The RIFF size counts everything after its own 8 bytes: 2044 - 8 = 2036 for the example above,
  // which is 36 plus the data size.
  EXPECT_EQ(le32(&file[4]), file.size() - 8) << what;
  EXPECT_EQ(std::memcmp(&file[8], "WAVEfmt ", 8), 0) << what;
  EXPECT_EQ(le32(&file[16]), 16u) << what;
  EXPECT_EQ(le16(&file[20]), 1) << what;
  EXPECT_EQ(le16(&file[22]), want.channels) << what;
  EXPECT_EQ(le32(&file[24]), static_cast<uint32_t>(want.rate)) << what;
  // The byte rate is rate x channels x 2 bytes per sample, and the block align at offset 32 is
  // channels x 2.
  EXPECT_EQ(le32(&file[28]), static_cast<uint32_t>(want.rate * want.channels * 2)) << what;
  EXPECT_EQ(le16(&file[32]), want.channels * 2) << what;
  EXPECT_EQ(le16(&file[34]), 16) << what;
  EXPECT_EQ(std::memcmp(&file[36], "data", 4), 0) << what;
  EXPECT_EQ(le32(&file[40]), 2 * want.pcm.size()) << what;
  // The data chunk must hold exactly the decoder's samples, in bytesOf's little-endian order.
  EXPECT_TRUE(std::vector<uint8_t>(file.begin() + 44, file.end()) == bytesOf(want.pcm)) << what;
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

class ExportTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder, removed in TearDown, and its own copy of the corpus
  // list.
  void SetUp() override {
    dir = makeTempDir();
    corpus = loadCorpus();
  }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Looks up a stream by name. A name missing from the corpus throws, and gtest reports that as a
  // failure of the test that asked for it.
  std::string corpusPath(const std::string& name) const {
    for (const auto& s : corpus) {
      if (s.name == name) return s.path();
    }
    throw std::runtime_error("no corpus stream " + name);
  }
  std::string dir;
  std::vector<CorpusStream> corpus;
};

// ---- the export through dlopen ---------------------------------------------------------------

TEST_F(ExportTest, OutputKindByNameWithTheDecodersSamples) {
  ::mkdir(path("dir.wav").c_str(), 0700);
  struct Output {
    const char* name;
    bool wave;
  };
  // Every output is decoded from the same input in one host run. These expectations give a WAVE
  // header to .wav, to .wave and to a file named out inside the folder dir.wav, but bare samples
  // to out.WAV, out, out.pcm and out., so letter case matters.
  const Output outputs[] = {{"out.wav", true}, {"out.wave", true}, {"dir.wav/out", true},
                            {"out.WAV", false}, {"out", false},    {"out.pcm", false},
                            {"out.", false}};
  for (const char* name : {"l3-m1-44100-joint-cbr128", "l2-m1-48000-stereo-vbr5-tags",
                           "l3-m25-8000-mono-cbr16", "l3-m2-24000-stereo-vbr3-tags"}) {
    SCOPED_TRACE(name);
    const std::string input = corpusPath(name);
    // want is decoded in this process, so each file the host writes is compared with this
    // library's samples for the same input rather than with fixed data.
    const Decoded want = decodeHere(input);
    ASSERT_GT(want.pcm.size(), 0u);
    std::vector<std::string> pairs;
    for (const auto& o : outputs) {
      pairs.push_back(input);
      pairs.push_back(path(o.name));
    }
    const HostRun run = runHost(pairs);
    ASSERT_EQ(run.status, 0);
    // There are seven calls, one per entry in outputs. Each must return 999 and print one full
    // report line with max_diff 0 and PSNR 99.
    EXPECT_EQ(run.results, std::vector<int32_t>(std::size(outputs), 999));
    EXPECT_EQ(run.out, repeat(reportLine(want.rate, static_cast<int64_t>(want.pcm.size()), 0, 99.0),
                              std::size(outputs)));
    for (const auto& o : outputs) {
      const auto file = readFile(path(o.name));
      if (o.wave) {
        expectWave(file, want, o.name);
      } else {
        EXPECT_TRUE(file == bytesOf(want.pcm)) << o.name;  // exactly 2 x samples bytes
      }
    }
    // sox reads the WAVE file as what it says it is.
    const std::string wav = path("out.wav");
    std::string soxInfo;
    // soxi must run and exit 0. Its text report is then searched for the channel count, the rate,
    // the per-channel sample count and the encoding.
    ASSERT_EQ(runProgram({"soxi", wav}, &soxInfo), 0);
    EXPECT_NE(soxInfo.find("Channels       : " + std::to_string(want.channels)), std::string::npos) << soxInfo;
    EXPECT_NE(soxInfo.find("Sample Rate    : " + std::to_string(want.rate)), std::string::npos) << soxInfo;
    // soxi counts samples per channel, hence pcm.size() / channels: 20000 stereo samples show as
    // 10000 samples.
    EXPECT_NE(soxInfo.find(std::to_string(want.pcm.size() / want.channels) + " samples"),
              std::string::npos) << soxInfo;
    EXPECT_NE(soxInfo.find("16-bit Signed Integer PCM"), std::string::npos) << soxInfo;
    // Converting with sox to headerless raw and comparing with bytesOf checks that sox finds the
    // data chunk where the header says and reads the samples back unchanged.
    ASSERT_EQ(runProgram({"sox", wav, "-t", "raw", path("sox.raw")}), 0);
    EXPECT_TRUE(readFile(path("sox.raw")) == bytesOf(want.pcm));
  }
}

TEST_F(ExportTest, HeaderOfA44kStereoStream) {
  const std::string input = corpusPath("l3-m1-44100-joint-cbr128");
  // One call writes out.wav. The header fields are then checked against literal values, not
  // against a decode in this process.
  const HostRun run = runHost({input, path("out.wav")});
  ASSERT_EQ(run.results, std::vector<int32_t>{999});
  const auto file = readFile(path("out.wav"));
  ASSERT_GE(file.size(), 44u);
  const uint32_t dataSize = le32(&file[40]);
  EXPECT_EQ(le16(&file[22]), 2);
  EXPECT_EQ(le32(&file[24]), 44100u);
  // 176400 = 44100 Hz x 2 channels x 2 bytes, and the block align 4 = 2 channels x 2 bytes.
  EXPECT_EQ(le32(&file[28]), 176400u);
  EXPECT_EQ(le16(&file[32]), 4);
  EXPECT_EQ(le16(&file[34]), 16);
  EXPECT_EQ(dataSize, 2 * decodeHere(input).pcm.size());
  // The RIFF size is the data size plus 36, the header bytes that follow the RIFF size field.
  EXPECT_EQ(le32(&file[4]), dataSize + 36);
}

TEST_F(ExportTest, MissingOrEmptyInputGivesTheEmptyResults) {
  // 3000 bytes of 0x41 form the noise input. Together with a missing file and the temporary folder
  // itself, these are three inputs that give no samples.
  writeFile(path("noise.mp3"), std::vector<uint8_t>(3000, 0x41));
  for (const std::string& input : {path("missing.mp3"), path("noise.mp3"), dir}) {
    SCOPED_TRACE(input);
    // Both outputs are written by one host run and overwritten by the next pass of the loop, so
    // each check sees the files of the current input.
    const HostRun run = runHost({input, path("out.wav"), input, path("out.raw")});
    EXPECT_EQ(run.results, (std::vector<int32_t>{999, 999}));
    EXPECT_EQ(run.out, repeat("rate=0 samples=0 max_diff=0 PSNR=99.000000\n", 2));
    // A WAVE-named output still gets the bare header with zero rate and channels, while the raw
    // output exists but is empty.
    EXPECT_TRUE(readFile(path("out.wav")) == std::vector<uint8_t>(kBareWaveHeader, kBareWaveHeader + 44));
    ASSERT_TRUE(fileExists(path("out.raw")));
    EXPECT_TRUE(readFile(path("out.raw")).empty());
  }
}

TEST_F(ExportTest, PathsOfAnyLengthAndScript) {
  const std::string input = corpusPath("l2-m2-22050-joint-64-pad");
  const Decoded want = decodeHere(input);
  // Names beyond the Basic Multilingual Plane (surrogate pairs in UTF-16), 3-byte UTF-8 characters
  // (more bytes than UTF-16 units) and a path far longer than 199 bytes.
  std::string folder = dir;
  for (const char* part : {"/Grüße", "/日本語のフォルダ", "/\xF0\x9F\x8E\xB5 music \xF0\x9F\x8E\xB6",
                           "/a-rather-long-folder-name-that-goes-on-and-on-for-quite-a-while-to-make-the-path-long",
                           "/ещё-одна-папка-с-длинным-именем-для-проверки-длинных-путей",
                           "/and-one-more-folder-so-that-no-name-buffer-of-a-couple-of-hundred-bytes-could-hold-it"}) {
    folder += part;
    // Each part is created right after it is appended, so every component of the final folder
    // exists before the files are written.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  }
  // Asserted so the test still covers long paths if the folder names above are ever shortened.
  ASSERT_GT(folder.size(), 300u);
  const std::string in = folder + "/入力 \xF0\x9F\x8E\xB5.mp2";
  const std::string out = folder + "/出力 \xF0\x9F\x8E\xB5.wav";
  // The input is a copy of the corpus stream under the non-ASCII name, so both the read and the
  // write go through the converted paths.
  writeFile(in, readFile(input));
  const HostRun run = runHost({in, out});
  EXPECT_EQ(run.results, std::vector<int32_t>{999});
  EXPECT_EQ(run.out, reportLine(want.rate, static_cast<int64_t>(want.pcm.size()), 0, 99.0));
  expectWave(readFile(out), want, out);
}

TEST_F(ExportTest, OutputThatCannotBeCreatedStillDecodesAndReports) {
  const std::string input = corpusPath("l3-m1-48000-mono-cbr64");
  const Decoded want = decodeHere(input);
  // The folder no/such/folder does not exist. The call must still return 999 and print the full
  // report, and must create no part of that path.
  const HostRun run = runHost({input, path("no/such/folder/out.wav")});
  EXPECT_EQ(run.results, std::vector<int32_t>{999});
  EXPECT_EQ(run.out, reportLine(want.rate, static_cast<int64_t>(want.pcm.size()), 0, 99.0));
  EXPECT_FALSE(fileExists(path("no")));
}

// An output that is the input file, by the same name or another (links, "..", a linked folder),
// is never opened for writing: the input stays whole, and the call goes on as for an output that
// cannot be created. quenbar decode refuses it, and a reference file named as the output too.
TEST_F(ExportTest, OutputThatIsTheInputIsLeftWhole) {
  const std::string source = corpusPath("l3-m1-48000-mono-cbr64");
  const auto bytes = readFile(source);
  const Decoded want = decodeHere(source);
  // A WAVE-named input as well: no header may be written over it.
  for (const std::string name : {"in.mp3", "in.wav"}) {
    SCOPED_TRACE(name);
    const std::string folder = path(name + ".d");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string input = folder + "/" + name;
    writeFile(input, bytes);
    for (const std::string& output : namesOfTheSameFile(folder, input)) {
      SCOPED_TRACE(output);
      const HostRun run = runHost({input, output});
      EXPECT_EQ(run.results, std::vector<int32_t>{999});
      EXPECT_EQ(run.out, reportLine(want.rate, static_cast<int64_t>(want.pcm.size()), 0, 99.0));
      // The input's bytes are compared after the export call and again after the command-line
      // call, so each one writing into the input is caught separately.
      EXPECT_TRUE(readFile(input) == bytes);

      const CliRun cliRun = cli({"decode", input, output});
      // Unlike the export, quenbar decode exits with 1 and names the clash in standard error.
      EXPECT_EQ(cliRun.status, 1);
      EXPECT_NE(cliRun.err.find("is the input"), std::string::npos) << cliRun.err;
      EXPECT_TRUE(readFile(input) == bytes);
    }
  }
  const std::string reference = path("ref.raw");
  writeFile(reference, bytesOf(want.pcm));
  // Here the output and the reference are one file, and the reference must be unchanged
  // afterwards.
  const CliRun overReference = cli({"decode", source, reference, "--reference", reference});
  EXPECT_EQ(overReference.status, 1);
  EXPECT_NE(overReference.err.find("is the reference"), std::string::npos) << overReference.err;
  EXPECT_TRUE(readFile(reference) == bytesOf(want.pcm));
}

// Paths longer than the system takes in one piece (4095 bytes on Linux): the export, quenbar
// decode and quenbar info open them all the same.
TEST_F(ExportTest, PathsLongerThanTheSystemTakesAtOnce) {
  const std::string source = corpusPath("l2-m1-44100-stereo-128");
  const Decoded want = decodeHere(source);
  std::string alias;
  // deep is a path of at least 5000 bytes and alias another name for the same folder. The test
  // does its own reads and writes through alias and gives only deep to the programs.
  const std::string deep = makeDeepFolder(dir, 5000, &alias);
  ASSERT_GE(deep.size(), 5000u);
  writeFile(alias + "/in.mp2", readFile(source));
  const HostRun run = runHost({deep + "/in.mp2", deep + "/out.wav"});
  EXPECT_EQ(run.results, std::vector<int32_t>{999});
  EXPECT_EQ(run.out, reportLine(want.rate, static_cast<int64_t>(want.pcm.size()), 0, 99.0));
  // The WAVE file the host wrote through the long path is read back through the alias.
  expectWave(readFile(alias + "/out.wav"), want, "export");

  const CliRun decoded = cli({"decode", deep + "/in.mp2", deep + "/cli.raw"});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_TRUE(readFile(alias + "/cli.raw") == bytesOf(want.pcm));
  const CliRun info = cli({"info", deep + "/in.mp2"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("format: MPEG-1 Layer II"), std::string::npos) << info.out;
}

TEST_F(ExportTest, InputsOf2GiBAndMoreAreRefusedWithAResult) {
  const std::string big = path("big.mp3");
  // The file is created empty and then extended to 2^32 bytes by ftruncate, without any content
  // being written.
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, int64_t{1} << 32), 0);  // its low 32 bits are zero
  ::close(fd);
  const HostRun run = runHost({big, path("out.wav")});
  // The result here is QUENBAR_MP3_INPUT_TOO_LARGE rather than 999, yet the report line is the
  // empty one and out.wav still gets the bare header.
  EXPECT_EQ(run.results, std::vector<int32_t>{QUENBAR_MP3_INPUT_TOO_LARGE});
  EXPECT_EQ(run.out, "rate=0 samples=0 max_diff=0 PSNR=99.000000\n");
  EXPECT_TRUE(readFile(path("out.wav")) == std::vector<uint8_t>(kBareWaveHeader, kBareWaveHeader + 44));
}

TEST_F(ExportTest, FailedWritesAreReported) {
  // On /dev/full every write fails with ENOSPC; where the device is absent the test is skipped.
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string input = corpusPath("l3-m1-44100-joint-cbr128");
  // A symbolic link named full.wav gives a WAVE-named path to the same device, so both the raw and
  // the WAVE output kinds meet a failing write.
  ASSERT_EQ(::symlink("/dev/full", path("full.wav").c_str()), 0);
  const HostRun run = runHost({input, "/dev/full", input, path("full.wav")});
  EXPECT_EQ(run.results, (std::vector<int32_t>{QUENBAR_MP3_WRITE_FAILED, QUENBAR_MP3_WRITE_FAILED}));
  const Decoded want = decodeHere(input);
  // Decoding still completes: both calls print the full report even though nothing could be
  // written.
  EXPECT_EQ(run.out, repeat(reportLine(want.rate, static_cast<int64_t>(want.pcm.size()), 0, 99.0), 2));
}

TEST_F(ExportTest, ThreadsDecodingAtOnceGiveTheSameFiles) {
  const char* names[] = {"l3-m1-44100-joint-vbr2", "l2-m1-48000-stereo-384-crc",
                         "l3-m2-22050-dual-cbr96-crc", "garbage-l3-m1-44100-joint-cbr128"};
  std::vector<std::string> sequential, parallel;
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string input = corpusPath(names[i]);
    // Even indices write .wav and odd ones .raw, so the parallel run mixes both output kinds.
    const std::string ext = i % 2 == 0 ? ".wav" : ".raw";
    sequential.insert(sequential.end(), {input, path("seq" + std::to_string(i) + ext)});
    parallel.insert(parallel.end(), {input, path("par" + std::to_string(i) + ext)});
  }
  // The sequential run is the baseline. Its files and report lines are what each of the three
  // parallel rounds must reproduce.
  const HostRun one = runHost(sequential);
  ASSERT_EQ(one.status, 0);
  for (int round = 0; round < 3; ++round) {
    const HostRun all = runHost(parallel, true);
    EXPECT_EQ(all.status, 0);  // under ThreadSanitizer a race makes it fail
    EXPECT_EQ(all.results, std::vector<int32_t>(std::size(names), 999));
    for (size_t i = 0; i < std::size(names); ++i) {
      const auto seq = readFile(sequential[2 * i + 1]);
      // More than 44 bytes means the baseline file holds samples, not just a header, so an equal
      // parallel file is a meaningful match.
      ASSERT_GT(seq.size(), 44u);
      EXPECT_TRUE(readFile(parallel[2 * i + 1]) == seq) << names[i] << " round " << round;
    }
    // Each report line is whole: the same lines as one after the other, in any order.
    std::vector<std::string> a, b;
    std::istringstream sa(one.out), sb(all.out);
    for (std::string l; std::getline(sa, l);) a.push_back(l);
    for (std::string l; std::getline(sb, l);) b.push_back(l);
    // Sorting both line lists lets threads print in any order. Each line must still be whole,
    // because an interleaved write would give lines that match none of the baseline.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
}

// Standard output of this process while f runs.
std::string captureStdout(const std::function<void()>& f) {
  // Flushing first keeps text buffered before the call out of the capture.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  char name[] = "/tmp/quenbar-stdout-XXXXXX";
  // mkstemp opens a file with a unique name. The name is unlinked at once, so the file disappears
  // when fd is closed.
  const int fd = ::mkstemp(name);
  ::unlink(name);
  ::dup2(fd, STDOUT_FILENO);
  f();
  // Flushing again before restoring stdout sends what f left in stdio's buffer into the capture
  // file, not onto the real standard output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  // After the offset is rewound to 0, the capture is read in 4096-byte pieces until read returns 0
  // or less.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(ExportTest, PathsThatNameNoFile) {
  const std::string input = corpusPath("l3-m25-12000-dual-cbr48");
  const Decoded want = decodeHere(input);
  // The test calls Mp3DecodeMini directly in this process, so paths are given in the UTF-16 form
  // the export takes.
  const std::u16string in16 = utf16(input);
  // 0xDC00 is a low surrogate with no high surrogate before it, so this path has no valid UTF-8
  // form.
  const char16_t unpaired[] = {u'/', u't', u'm', u'p', u'/', 0xDC00, u'.', u'w', u'a', u'v', 0};
  int32_t results[4] = {};
  const std::string out = captureStdout([&] {
    results[0] = Mp3DecodeMini(nullptr, nullptr);
    results[1] = Mp3DecodeMini(in16.c_str(), nullptr);
    results[2] = Mp3DecodeMini(in16.c_str(), unpaired);
    results[3] = Mp3DecodeMini(unpaired, utf16(path("out.wav")).c_str());
  });
  for (int32_t r : results) EXPECT_EQ(r, 999);
  const std::string empty = "rate=0 samples=0 max_diff=0 PSNR=99.000000\n";
  const std::string full = reportLine(want.rate, static_cast<int64_t>(want.pcm.size()), 0, 99.0);
  // The expected order follows the calls. A null input gives the empty report, an input with a
  // null or unpaired output still decodes fully, and an unpaired input gives the empty report.
  EXPECT_EQ(out, empty + full + full + empty);
  // With an input path that cannot be converted, the named output out.wav still gets the bare WAVE
  // header.
  EXPECT_TRUE(readFile(path("out.wav")) == std::vector<uint8_t>(kBareWaveHeader, kBareWaveHeader + 44));
}

// A host whose standard output is a pipe that nobody reads any more: writing the report raises
// SIGPIPE, which would end the host. The export holds it off while it writes, takes back only
// the signal its own write raised, and leaves the host's signal mask as it was. Run in a child
// process, which must end normally.
TEST_F(ExportTest, ClosedPipeAsStandardOutputDoesNotEndTheHost) {
  const std::string input = corpusPath("l3-m1-48000-mono-cbr64");
  const std::u16string in16 = utf16(input);
  const std::u16string out16 = utf16(path("out.raw"));
  const Decoded want = decodeHere(input);
  // With `pendingBefore`, the host has SIGPIPE blocked and one pending before the call: that one
  // is the host's and must still be pending after.
  auto child = [&](bool pendingBefore) {
    int fds[2];
    // The read end is closed right after the pipe is made, leaving a pipe nobody reads; its write
    // end then becomes this process's standard output.
    if (::pipe(fds) != 0) _exit(2);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    sigset_t pipeOnly, before, after, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (pendingBefore) {
      // Blocking SIGPIPE and raising it leaves one SIGPIPE, the host's own, pending on this thread
      // before the export runs.
      pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
      ::raise(SIGPIPE);
    }
    // The mask is read before and after the call to check that the export leaves SIGPIPE's blocked
    // state as it found it.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    const int32_t result = Mp3DecodeMini(in16.c_str(), out16.c_str());
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    sigpending(&pending);
    if (result != 999) _exit(3);
    if (sigismember(&before, SIGPIPE) != sigismember(&after, SIGPIPE)) _exit(4);
    // SIGPIPE must be pending exactly when the host raised one itself: the signal from the
    // export's own write must be gone, and the host's must remain.
    if (sigismember(&pending, SIGPIPE) != (pendingBefore ? 1 : 0)) _exit(5);
    if (readFile(path("out.raw")) != bytesOf(want.pcm)) _exit(6);
    _exit(0);
  };
  EXPECT_EXIT(child(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child(true), ::testing::ExitedWithCode(0), "");
}

// ---- quenbar decode ------------------------------------------------------------------------

TEST_F(ExportTest, DecodeComparesWithAReference) {
  const std::string input = corpusPath("l3-m1-44100-joint-cbr128");
  const Decoded want = decodeHere(input);
  const size_t n = want.pcm.size();
  ASSERT_GT(n, 1000u);

  // quenbar decode --no-gapless without a reference writes what the export writes.
  CliRun plain = cli({"decode", "--no-gapless", input, path("plain.raw")});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, reportLine(44100, static_cast<int64_t>(n), 0, 99.0));
  EXPECT_TRUE(readFile(path("plain.raw")) == bytesOf(want.pcm));
  EXPECT_EQ(plain.err, "");  // standard error is not a terminal: no progress bar

  // Adds one to every sample, except that 32767 becomes 32766 so it cannot overflow. Either way
  // each sample differs by exactly 1.
  auto offByOne = [](std::vector<int16_t> v) {
    for (auto& s : v) s = static_cast<int16_t>(s == 32767 ? 32766 : s + 1);
    return v;
  };
  std::vector<int16_t> oneWild = want.pcm;
  // Moving the sample 1000 towards zero keeps it within int16_t: positive samples drop by 1000,
  // zero and negative ones rise by 1000.
  oneWild[n / 2] = static_cast<int16_t>(oneWild[n / 2] > 0 ? oneWild[n / 2] - 1000 : oneWild[n / 2] + 1000);
  const std::vector<int16_t> half(want.pcm.begin(), want.pcm.begin() + static_cast<std::ptrdiff_t>(n / 2));
  struct Case {
    const char* what;
    std::vector<int16_t> reference;
    int maxDiff;
    double sum;  // of squared differences
  };
  // Each case gives the expected max_diff and sum of squared differences. In the two half cases
  // the sum covers only the reference's length, while the formula below still averages it over all
  // n decoded samples.
  const Case cases[] = {
      {"identical", want.pcm, 0, 0.0},
      {"every sample off by one", offByOne(want.pcm), 1, static_cast<double>(n)},
      {"one sample off by 1000", oneWild, 1000, 1000000.0},
      {"the first half, identical", half, 0, 0.0},
      {"the first half, off by one", offByOne(half), 1, static_cast<double>(n / 2)},
      {"one byte", {static_cast<int16_t>(want.pcm[0] + 5)}, 0, 0.0},  // no whole sample in it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = bytesOf(c.reference);
    // For the one-byte case the two-byte encoding is cut to its first byte. The reference then
    // holds no whole sample, so max_diff 0 and PSNR 99 are expected.
    if (c.reference.size() == 1) bytes.resize(1);
    writeFile(path("ref.raw"), bytes);
    const CliRun run =
        cli({"decode", "--no-gapless", input, path("out.wav"), "--reference", path("ref.raw")});
    // PSNR = 10 log10(32767^2 / mean squared error), with the mean taken over all n samples; a
    // zero sum is reported as 99. With every sample off by one the mean is 1, which gives 10
    // log10(1073676289) ≈ 90.31.
    const double psnr = c.sum == 0.0 ? 99.0 : 10.0 * std::log10(1073676289.0 / (c.sum / static_cast<double>(n)));
    // Below 96 dB quenbar decode adds the compliance line and exits with 1. The off-by-one case at
    // about 90.31 fails, while the identical case at 99 passes.
    const bool fails = psnr < 96.0;
    EXPECT_EQ(run.out, reportLine(44100, static_cast<int64_t>(n), c.maxDiff, psnr) +
                           (fails ? "PSNR compliance failed\n" : ""));
    EXPECT_EQ(run.status, fails ? 1 : 0);
    // Also after a failed comparison the WAVE file is complete, with its final header.
    expectWave(readFile(path("out.wav")), want, c.what);
  }
  // 10 log10(32767^2) when every sample is one unit off.
  writeFile(path("ref.raw"), bytesOf(offByOne(want.pcm)));
  EXPECT_NE(cli({"decode", "--no-gapless", input, path("x.raw"), "--reference", path("ref.raw")})
                .out.find("PSNR=90.308"),
            std::string::npos);
}

// A missing input is refused before anything is touched, with the system's reason; a reference
// of no bytes is an error, not a comparison that passes.
TEST_F(ExportTest, DecodeWithAReferenceButNoInput) {
  // The reference exists and is not empty, so the refusal can only come from the missing input.
  writeFile(path("ref.raw"), std::vector<uint8_t>(1000, 1));
  const CliRun run = cli({"decode", path("missing.mp3"), path("out.wav"), "--reference", path("ref.raw")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("missing.mp3: cannot open it: No such file or directory"), std::string::npos)
      << run.err;
  // No output file may be created when the input cannot be opened.
  EXPECT_FALSE(fileExists(path("out.wav")));

  writeFile(path("empty.raw"), {});
  const CliRun none = cli({"decode", corpusPath("l2-m1-32000-mono-64"), path("out.raw"),
                           "--reference", path("empty.raw")});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("the reference " + path("empty.raw") + " is empty"), std::string::npos)
      << none.err;
  // An empty reference is refused before the output is written, so out.raw must not exist.
  EXPECT_FALSE(fileExists(path("out.raw")));
}

TEST_F(ExportTest, DecodeUsageAndUnreadableFiles) {
  const std::string input = corpusPath("l2-m1-32000-mono-64");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // in standard error
  };
  const Case cases[] = {
      {{"decode"}, 2, "usage: quenbar decode"},
      {{"decode", input}, 2, "usage: quenbar decode"},
      {{"decode", input, path("o.raw"), "extra"}, 2, "usage: quenbar decode"},
      {{"decode", input, path("o.raw"), "--reference"}, 2, "usage: quenbar decode"},
      {{"decode", input, path("o.raw"), "--bogus"}, 2, "usage: quenbar decode"},
      {{"decode", input, path("o.raw"), "--reference", path("missing.raw")}, 1, "cannot open the reference"},
      {{"decode", input, path("no/such/dir/o.raw")}, 1, "cannot create"},
      {{"decode", input, "/dev/full"}, 1, "writing the output failed"},
  };
  // Each case checks the exit status, 2 for usage errors and 1 for files that cannot be read or
  // written, and the message in standard error; args.back() labels a failure.
  for (const auto& c : cases) {
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  const CliRun help = cli({"decode", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--reference REF"), std::string::npos);
  // Options may come first.
  writeFile(path("ref.raw"), bytesOf(decodeHere(input).pcm));
  // --reference placed before the input and output must parse the same as after them. The
  // reference is the decoder's own samples, so max_diff is 0.
  const CliRun first = cli({"decode", "--reference", path("ref.raw"), input, path("o.raw")});
  EXPECT_EQ(first.status, 0);
  EXPECT_NE(first.out.find("max_diff=0 PSNR=99.000000"), std::string::npos);
}

TEST_F(ExportTest, DecodeDrawsProgressOnlyOnATerminal) {
  if (!programAvailable("script")) GTEST_SKIP() << "script(1) is needed for a terminal";
  const std::string input = corpusPath("l3-m1-44100-joint-cbr320");
  // script gives the command a terminal; its standard output is kept apart in a file.
  const std::string command = std::string("'") + QUENBAR_CLI + "' decode '" + input + "' '" +
                              path("out.wav") + "' >'" + path("stdout.txt") + "'";
  std::string terminal;
  // script -q -e -c runs the command on a pseudo-terminal and returns its exit status, with its
  // typescript going to /dev/null. What the terminal showed comes back as script's standard
  // output.
  ASSERT_EQ(runProgram({"script", "-qec", command, "/dev/null"}, &terminal), 0);
  // The progress bar is redrawn in place, so it starts with a carriage return, and it must reach
  // 100%.
  EXPECT_NE(terminal.find("\rdecoding ["), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("] 100%"), std::string::npos) << terminal;
  const std::string report = text(readFile(path("stdout.txt")));
  EXPECT_EQ(report.rfind("rate=44100 samples=", 0), 0u) << report;
  // The redirected report file must start with the report line and hold no progress text.
  EXPECT_EQ(report.find("decoding"), std::string::npos);
}

// ---- quenbar info --------------------------------------------------------------------------

TEST_F(ExportTest, InfoDescribesCorpusStreams) {
  int checked = 0;
  for (const auto& s : corpus) {
    // Only streams marked clean are described; the others are skipped and not counted.
    if (!s.clean()) continue;
    SCOPED_TRACE(s.name);
    const CliRun run = cli({"info", s.path(), "--frames"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto frames = corpusFrames(s);
    const std::string version = s.version;
    const char* layer = s.layer == 2 ? "II" : "III";
    EXPECT_NE(run.out.find("format: MPEG-" + version + " Layer " + layer + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("sample rate: " + std::to_string(s.rate) + " Hz\n"), std::string::npos);
    const std::string mode = s.mode == "mono"    ? "single channel"
                             : s.mode == "joint" ? "joint stereo"
                             : s.mode == "dual"  ? "dual channel"
                                                 : "stereo";
    // Joint-stereo encoders code some frames as plain stereo; the modes seen are all listed.
    const size_t modeAt = run.out.find("channel mode: ");
    ASSERT_NE(modeAt, std::string::npos);
    // Takes the channel mode line up to its newline. For joint streams it only has to contain
    // joint stereo; for the others it must match exactly.
    const std::string modeLine = run.out.substr(modeAt, run.out.find('\n', modeAt) - modeAt);
    if (s.mode == "joint") {
      EXPECT_NE(modeLine.find("joint stereo"), std::string::npos) << modeLine;
    } else {
      EXPECT_EQ(modeLine, "channel mode: " + mode);
    }
    if (s.bitrate == "cbr") {
      EXPECT_NE(run.out.find("bitrate: " + std::to_string(s.kbps) + " kbit/s constant\n"), std::string::npos) << run.out;
    } else if (s.bitrate == "free") {
      EXPECT_NE(run.out.find("bitrate: free format, "), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find(" kbit/s average (variable)\n"), std::string::npos) << run.out;
    }
    // An ID3v1 tag is a fixed 128 bytes, which are added to the ID3v2 size given by the corpus
    // entry.
    const int tags = s.id3v2 + (s.id3v1 ? 128 : 0);
    EXPECT_NE(run.out.find("tags skipped: " + std::to_string(tags) + " bytes"), std::string::npos) << run.out;
    {
      // The frames listed are the frames as written.
      EXPECT_NE(run.out.find("frames: " + std::to_string(frames.size()) + "\n"), std::string::npos) << run.out;
      const size_t table = run.out.find("offset");
      ASSERT_NE(table, std::string::npos);
      // The frame table starts on the line after the header containing offset. Rows are read in
      // order, one per corpus frame, as index, offset and length.
      std::istringstream rows(run.out.substr(run.out.find('\n', table) + 1));
      for (const auto& f : frames) {
        std::string line;
        ASSERT_TRUE(std::getline(rows, line));
        std::istringstream words(line);
        int64_t index, offset, length;
        words >> index >> offset >> length;
        EXPECT_EQ(offset, f.offset);
        EXPECT_EQ(length, f.length);
      }
      // The length is what quenbar decode writes (gapless: lame's Info frame is no audio, its
      // delay and padding are cut), the duration that length at the rate.
      const CliRun decoded = cli({"decode", s.path(), path("length.wav")});
      ASSERT_EQ(decoded.status, 0) << decoded.err;
      // Samples per channel come from the WAVE file quenbar decode wrote, as (size - 44) / (2 x
      // channels). For example, 1,152,000 data bytes in stereo give 288000 samples, shown as 6.531
      // s at 44100 Hz.
      const int64_t samples =
          static_cast<int64_t>(readFile(path("length.wav")).size() - 44) / (2 * s.channels);
      EXPECT_NE(run.out.find("length: " + std::to_string(samples) + " samples per channel\n"),
                std::string::npos) << run.out;
      char duration[64];
      std::snprintf(duration, sizeof duration, "duration: %.3f s\n",
                    static_cast<double>(samples) / s.rate);
      EXPECT_NE(run.out.find(duration), std::string::npos) << run.out;
      // The description frame line must appear exactly when the corpus entry has info set.
      EXPECT_EQ(run.out.find("description frame: ") != std::string::npos, s.info) << run.out;
      if (s.info) {
        EXPECT_NE(run.out.find("(from the LAME tag)"), std::string::npos) << run.out;
      }
    }
    ++checked;
  }
  // Guards against a corpus in which few streams are clean, which would let the loop pass while
  // checking little.
  EXPECT_GT(checked, 30);
}

TEST_F(ExportTest, InfoRefusesWhatItCannotRead) {
  writeFile(path("noise.mp3"), std::vector<uint8_t>(3000, 0x41));
  writeFile(path("empty.mp3"), {});
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"info", path("missing.mp3")}, 1, "cannot read"},
      {{"info", path("empty.mp3")}, 1, "cannot read"},
      {{"info", dir}, 1, "cannot read"},
      {{"info", path("noise.mp3")}, 1, "no MPEG audio frames found"},
      {{"info"}, 2, "usage: quenbar info"},
      {{"info", "a", "b"}, 2, "usage: quenbar info"},
  };
  for (const auto& c : cases) {
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A refusal writes nothing to standard output; all of its text goes to standard error.
    EXPECT_EQ(run.out, "");
  }
}

// ---- memory --------------------------------------------------------------------------------

// The peak resident memory of a host process decoding 10 minutes of 128 kbit/s stereo: the
// sample buffer is sized once from the first frame, the input is mapped, not copied.
TEST_F(ExportTest, PeakMemoryOfATenMinuteDecode) {
  const std::string input = QUENBAR_LONG_STREAM;
  // QUENBAR_LONG_STREAM is empty in builds without the long stream, and the test is then skipped.
  if (input.empty()) {
    GTEST_SKIP() << "no 10-minute stream in this build: the memory a sanitizer or an emulator "
                    "uses would be measured, not the decoder's";
  }
  const std::string output = path("long.raw");
  const std::string errors = path("host-stderr.txt");
  // The host is forked and exec'd here rather than through runProgram, so that wait4 can return
  // the resource usage of this one child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child, standard error goes to a file for the result line and standard output to
    // /dev/null. The _exit(127) below is reached only if execl fails.
    const int err = ::open(errors.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    const int nul = ::open("/dev/null", O_WRONLY);
    ::dup2(err, STDERR_FILENO);
    ::dup2(nul, STDOUT_FILENO);
    ::execl(QUENBAR_EXPORT_HOST, QUENBAR_EXPORT_HOST, QUENBAR_MP3_LIBRARY, input.c_str(),
            output.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage;
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The host's standard error must hold just one result line, with 999.
  EXPECT_EQ(text(readFile(errors)), "result=999\n");
  struct stat in, out;
  ASSERT_EQ(::stat(input.c_str(), &in), 0);
  ASSERT_EQ(::stat(output.c_str(), &out), 0);
  // 10 minutes at 44.1 kHz, stereo, give or take the encoder's delay and padding.
  EXPECT_NEAR(static_cast<double>(out.st_size), 600.0 * 44100 * 4, 44100.0 * 4);
  // ru_maxrss is given in kilobytes on Linux, hence the factor of 1024.
  const int64_t peak = static_cast<int64_t>(usage.ru_maxrss) * 1024;
  // The peak may be at most the PCM output size plus the whole input size plus 16 MiB for
  // everything else.
  const int64_t limit = static_cast<int64_t>(out.st_size) + in.st_size + (int64_t{16} << 20);
  EXPECT_LE(peak, limit) << "peak " << (peak >> 20) << " MiB, PCM " << (out.st_size >> 20)
                         << " MiB, input " << (in.st_size >> 20) << " MiB";
  // The figures go to this test's standard output for inspection, whatever the outcome of the
  // check above.
  std::printf("peak resident set %.1f MiB for %.1f MiB of PCM and %.1f MiB of input\n",
              peak / 1048576.0, out.st_size / 1048576.0, in.st_size / 1048576.0);
}

}  // namespace
