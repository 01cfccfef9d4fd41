// SPDX-License-Identifier: MIT OR Apache-2.0
// Wave2GSM610 against the layout of the GSM 6.10 WAVE file and against sox, an independent
// writer of the same format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/convert.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  int32_t convert(const std::string& in, const std::string& out) {
    return Wave2GSM610(utf16(in).c_str(), utf16(out).c_str());
  }
  std::string dir;
};

std::vector<uint8_t> noise(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct HeaderCase {
  size_t inputBytes;
  uint32_t fileLength, riffSize, factSamples, dataSize;
};

TEST_F(ConvertTest, HeaderSizesFollowWholeBlocks) {
  const HeaderCase cases[] = {
      {0, 60, 52, 0, 0},         {639, 60, 52, 0, 0},       {640, 125, 117, 320, 65},
      {1280, 190, 182, 640, 130}, {1300, 190, 182, 640, 130}, {6400, 710, 702, 3200, 650},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputBytes);
    writeFile(path("in.raw"), noise(c.inputBytes, 7));
    ASSERT_EQ(convert(path("in.raw"), path("out.wav")), 999);
    auto f = readFile(path("out.wav"));
    ASSERT_EQ(f.size(), c.fileLength);
    const uint8_t constant[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                20, 0, 0, 0, 49, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x59, 0x06, 0, 0,
                                65, 0, 0, 0, 2, 0, 64, 1, 'f', 'a', 'c', 't', 4, 0, 0, 0};
    for (size_t i = 0; i < sizeof constant; ++i) {
      if (i >= 4 && i < 8) continue;
      EXPECT_EQ(f[i], constant[i]) << "header byte " << i;
    }
    EXPECT_EQ(0, std::memcmp(&f[52], "data", 4));
    EXPECT_EQ(le32(&f[4]), c.riffSize);
    EXPECT_EQ(le32(&f[48]), c.factSamples);
    EXPECT_EQ(le32(&f[56]), c.dataSize);
  }
}

TEST_F(ConvertTest, TrailingPartialBlockIsDropped) {
  auto in = noise(1300, 3);
  writeFile(path("long.raw"), in);
  writeFile(path("short.raw"), std::vector<uint8_t>(in.begin(), in.begin() + 1280));
  ASSERT_EQ(convert(path("long.raw"), path("long.wav")), 999);
  ASSERT_EQ(convert(path("short.raw"), path("short.wav")), 999);
  EXPECT_EQ(readFile(path("long.wav")), readFile(path("short.wav")));
}

TEST_F(ConvertTest, WaveHeaderInInputIsEncodedAsAudio) {
  // The export reads raw samples from byte 0: a header in front changes the output.
  auto samples = readFile(sourcePath("samples/speech-8k.raw"));
  std::vector<uint8_t> withHeader = samples;
  const uint8_t riff[44] = {'R', 'I', 'F', 'F'};
  withHeader.insert(withHeader.begin(), riff, riff + sizeof riff);
  writeFile(path("plain.raw"), samples);
  writeFile(path("header.raw"), withHeader);
  ASSERT_EQ(convert(path("plain.raw"), path("plain.wav")), 999);
  ASSERT_EQ(convert(path("header.raw"), path("header.wav")), 999);
  EXPECT_NE(readFile(path("plain.wav")), readFile(path("header.wav")));
}

// The blocks equal the data chunk that sox writes for the same samples. sox pads a trailing
// partial block with silence, which the conversion drops, so only our blocks are compared.
TEST_F(ConvertTest, BlocksMatchSox) {
  ASSERT_TRUE(programAvailable("sox")) << "sox is installed by scripts/setup";
  struct Input {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> loud(64000);
  for (size_t i = 0; i < loud.size(); i += 2) {  // full-scale square wave: clipping paths
    int16_t v = (i / 2 / 20) % 2 ? 32767 : -32768;
    loud[i] = static_cast<uint8_t>(v);
    loud[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  const Input inputs[] = {
      {"speech", readFile(sourcePath("samples/speech-8k.raw"))},
      {"noise", noise(96000, 11)},
      {"silence", std::vector<uint8_t>(32000, 0)},
      {"odd", noise(12345, 5)},
      {"loud", loud},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    std::string raw = path(std::string(input.name) + ".raw");
    std::string ours = path(std::string(input.name) + ".ours.wav");
    std::string theirs = path(std::string(input.name) + ".sox.wav");
    writeFile(raw, input.bytes);
    ASSERT_EQ(convert(raw, ours), 999);
    ASSERT_EQ(runProgram({"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                          raw, "-e", "gsm-full-rate", theirs}),
              0);
    auto a = readFile(ours);
    auto b = readFile(theirs);
    size_t blocks = input.bytes.size() / 640;
    ASSERT_EQ(a.size(), 60 + 65 * blocks);
    size_t payload;
    uint32_t size;
    ASSERT_TRUE(findRiffChunk(b, "data", &payload, &size));
    ASSERT_GE(size, 65 * blocks);
    ASSERT_GT(blocks, 0u);
    EXPECT_TRUE(std::equal(a.begin() + 60, a.end(), b.begin() + static_cast<long>(payload)))
        << "blocks differ from sox's";

    // sox reads our file back with the sample count the header promises.
    std::string count;
    ASSERT_EQ(runProgram({"soxi", "-s", ours}, &count), 0);
    EXPECT_EQ(std::stoul(count), blocks * 320);
  }
}

TEST_F(ConvertTest, NonAsciiAndLongPaths) {
  // Paths reach the file system as UTF-8, including characters outside the BMP.
  std::string sub = path("d\xC3\xA9j\xC3\xA0 vu \xF0\x9F\x8E\xA4");
  std::string deep = sub;
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(120, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.size(), 700u);
  writeFile(deep + "/\xE5\xA3\xB0.raw", noise(1280, 1));
  ASSERT_EQ(convert(deep + "/\xE5\xA3\xB0.raw", deep + "/\xE5\xA3\xB0.wav"), 999);
  EXPECT_EQ(readFile(deep + "/\xE5\xA3\xB0.wav").size(), 190u);
}

// An output that is the input file, by the same name or another (links, "..", a linked folder),
// is refused as an output that cannot be created, and the input stays whole.
TEST_F(ConvertTest, OutputThatIsTheInputIsRefused) {
  const auto bytes = noise(6400, 5);
  writeFile(path("in.raw"), bytes);
  for (const std::string& output : namesOfTheSameFile(dir, path("in.raw"))) {
    EXPECT_EQ(convert(path("in.raw"), output), QUENBAR_GSM_OUTPUT_UNAVAILABLE) << output;
    EXPECT_EQ(readFile(path("in.raw")), bytes) << output;
  }
}

// Paths longer than the system takes in one piece (4095 bytes on Linux).
TEST_F(ConvertTest, PathsLongerThanTheSystemTakesAtOnce) {
  std::string alias;
  const std::string deep = makeDeepFolder(dir, 5000, &alias);
  ASSERT_GE(deep.size(), 5000u);
  const auto bytes = noise(6400, 6);
  writeFile(path("in.raw"), bytes);
  writeFile(alias + "/in.raw", bytes);
  ASSERT_EQ(convert(path("in.raw"), path("out.wav")), 999);
  ASSERT_EQ(convert(deep + "/in.raw", deep + "/out.wav"), 999);
  EXPECT_EQ(readFile(alias + "/out.wav"), readFile(path("out.wav")));
}

TEST_F(ConvertTest, BadInputLeavesFilesAsPromised) {
  writeFile(path("in.raw"), noise(1280, 2));
  writeFile(path("keep.wav"), {1, 2, 3});
  // Missing input, or a folder as input: the existing output is neither created nor truncated.
  EXPECT_EQ(convert(path("missing.raw"), path("keep.wav")), QUENBAR_GSM_INPUT_UNAVAILABLE);
  EXPECT_EQ(convert(dir, path("keep.wav")), QUENBAR_GSM_INPUT_UNAVAILABLE);
  EXPECT_EQ(readFile(path("keep.wav")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(convert(path("missing.raw"), path("new.wav")), QUENBAR_GSM_INPUT_UNAVAILABLE);
  EXPECT_FALSE(fileExists(path("new.wav")));

  // Output that cannot be created.
  EXPECT_EQ(convert(path("in.raw"), path("no/such/dir/out.wav")), QUENBAR_GSM_OUTPUT_UNAVAILABLE);
  EXPECT_EQ(convert(path("in.raw"), dir), QUENBAR_GSM_OUTPUT_UNAVAILABLE);

  // Null paths and text that is not UTF-16 (an unpaired surrogate).
  EXPECT_EQ(Wave2GSM610(nullptr, utf16(path("x.wav")).c_str()), QUENBAR_GSM_INPUT_UNAVAILABLE);
  EXPECT_EQ(Wave2GSM610(utf16(path("in.raw")).c_str(), nullptr), QUENBAR_GSM_OUTPUT_UNAVAILABLE);
  std::u16string broken = utf16(path("x")) + char16_t(0xD800) + u".wav";
  EXPECT_EQ(Wave2GSM610(utf16(path("in.raw")).c_str(), broken.c_str()),
            QUENBAR_GSM_OUTPUT_UNAVAILABLE);
  EXPECT_FALSE(fileExists(path("x.wav")));

  // Only a regular file is read: a FIFO without a writer (the open once waited for one) and a
  // device that never ends (/dev/zero once gave an output without end) are refused at once. In a
  // child process, which a minute's alarm ends should it block (the bound only keeps a hang from
  // stopping the run).
  ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
  for (const std::string& device : {path("in.fifo"), std::string("/dev/zero")}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      ::_exit(convert(device, path("device.wav")) == QUENBAR_GSM_INPUT_UNAVAILABLE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << device << " status " << status;
    EXPECT_FALSE(fileExists(path("device.wav")));
  }
}

TEST_F(ConvertTest, WriteFailureIsReportedAndDeviceLeftAlone) {
  // /dev/full accepts the open and fails every write: no success, and the device is not removed.
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  writeFile(path("in.raw"), noise(64000, 4));
  EXPECT_EQ(convert(path("in.raw"), "/dev/full"), QUENBAR_GSM_WRITE_FAILED);
  EXPECT_TRUE(fileExists("/dev/full"));
}

// An input longer than a GSM WAVE file can describe (its fact chunk counts samples in 32 bits:
// about 149 hours, 8.6 GB of raw input) is converted up to the last block that fits, with a
// header that says so, and a result of its own. The limit is lowered here to a few blocks.
TEST_F(ConvertTest, ConversionStopsAtTheHeadersLimit) {
  const auto bytes = noise(10 * 640 + 100, 12);
  writeFile(path("in.raw"), bytes);
  struct Case {
    int32_t maxBlocks;
    int32_t result;
    int32_t blocks;
  };
  const Case cases[] = {{4, QUENBAR_GSM_SIZE_LIMIT, 4}, {10, 999, 10}, {9, QUENBAR_GSM_SIZE_LIMIT, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxBlocks);
    std::FILE* input = std::fopen(path("in.raw").c_str(), "rb");
    ASSERT_NE(input, nullptr);
    int32_t blocks = -1;
    EXPECT_EQ(gsmwav::convertPcmToGsmFile(input, UINT64_MAX, utf16(path("out.wav")).c_str(), &blocks,
                                          c.maxBlocks),
              c.result);
    std::fclose(input);
    EXPECT_EQ(blocks, c.blocks);
    // The file is what the first blocks alone give.
    writeFile(path("part.raw"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 640 * c.blocks));
    ASSERT_EQ(convert(path("part.raw"), path("part.wav")), 999);
    EXPECT_EQ(readFile(path("out.wav")), readFile(path("part.wav")));
  }
  // The real limit: the most blocks whose sample count (320 each) fits 32 bits.
  EXPECT_LE(uint64_t{320} * gsmwav::kMaxGsmBlocks, UINT32_MAX);
  EXPECT_GT(uint64_t{320} * (gsmwav::kMaxGsmBlocks + 1), UINT32_MAX);
}

TEST_F(ConvertTest, ReadFailureRemovesTheOutput) {
  // A stream opened for writing only fails its first read with an error, not an end of file.
  std::FILE* input = std::fopen(path("in.raw").c_str(), "wb");
  ASSERT_NE(input, nullptr);
  int32_t blocks = -1;
  EXPECT_EQ(gsmwav::convertPcmToGsmFile(input, UINT64_MAX, utf16(path("out.wav")).c_str(), &blocks),
            QUENBAR_GSM_READ_FAILED);
  std::fclose(input);
  EXPECT_FALSE(fileExists(path("out.wav")));
  EXPECT_EQ(blocks, 0);
}

}  // namespace
