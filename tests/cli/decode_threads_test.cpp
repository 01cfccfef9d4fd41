// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar decode --threads: the output of a file decoded on several threads is, byte for byte, the
// output of standard input (which the reads decode on one thread) or of --threads 1, with every
// option that shapes it: --no-gapless, --float, --start/--count, WAVE output; on corpus streams,
// a damaged copy, a stream whose channel count changes and the 10-minute stream, which the default
// decodes on every processor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/cli/cli_run.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

// `quenbar decode ARGS - OUT < IN`: standard input, decoded by reads as it is fed.
CliRun quenbarFromStandardInput(const std::vector<std::string>& args, const std::string& in,
                             const std::string& out) {
  std::string command = std::string("exec '") + QUENBAR_CLI + "' decode";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " - '" + out + "' < '" + in + "'";
  CliRun r;
  r.status = runProgram({"/bin/sh", "-c", command}, &r.out, &r.err);
  return r;
}

class DecodeThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string dir;
};

TEST_F(DecodeThreadsTest, ThreadsGiveTheBytesOfOneThread) {
  std::vector<std::string> inputs;
  for (const CorpusStream& s : loadCorpus()) {
    if (s.name == "l3-m1-44100-joint-abr160-tags" || s.name == "l2-m1-44100-stereo-128" ||
        s.name == "l3-m2-16000-mono-vbr6" || s.name == "garbage-l3-m1-48000-stereo-vbr5-crc") {
      inputs.push_back(s.path());
    }
  }
  ASSERT_FALSE(inputs.empty());
  // A damaged copy: bytes overwritten and a run of bytes cut out of the middle.
  std::vector<uint8_t> damaged = readFile(inputs.front());
  for (size_t i = 997; i < damaged.size(); i += 7919) damaged[i] ^= 0x5A;
  damaged.erase(damaged.begin() + static_cast<long>(damaged.size() / 2),
                damaged.begin() + static_cast<long>(damaged.size() / 2 + 1234));
  inputs.push_back(dir + "/damaged.mp3");
  writeFile(inputs.back(), damaged);
  // Two streams of one rate, stereo then mono: a change of channel count in mid-stream.
  std::vector<uint8_t> spliced;
  for (const char* name : {"l2-m1-32000-joint-free200", "l2-m1-32000-mono-64"}) {
    for (const CorpusStream& s : loadCorpus()) {
      if (s.name == name) {
        const std::vector<uint8_t> part = readFile(s.path());
        spliced.insert(spliced.end(), part.begin(), part.end());
      }
    }
  }
  inputs.push_back(dir + "/spliced.mp3");
  writeFile(inputs.back(), spliced);
  const std::string longStream = std::string(QUENBAR_BINARY_DIR) + "/long/ten-minutes-128k.mp3";
  const bool haveLong = fileExists(longStream);  // not made in the sanitizer builds

  struct Case {
    std::vector<std::string> args;  // before IN OUT
    const char* out;                // the output's name in dir
    bool slice;                     // --start: standard input cannot give the reference
  };
  const std::vector<Case> cases = {
      {{}, "default.raw", false},
      {{"--threads", "8"}, "eight.raw", false},
      {{"--threads", "3", "--no-gapless"}, "plain.raw", false},
      {{"--threads", "0", "--float"}, "float.wav", false},
      {{"--threads", "4"}, "four.wav", false},
      {{"--threads", "2", "--start", "1000", "--count", "50000"}, "slice.raw", true},
      {{"--threads", "8", "--start", "5760", "--count", "1152"}, "frame.raw", true},
      {{"--threads", "5", "--count", "70001"}, "head.raw", false},
  };
  int compared = 0;
  for (size_t i = 0; i < inputs.size() + (haveLong ? 1 : 0); ++i) {
    const std::string in = i < inputs.size() ? inputs[i] : longStream;
    for (const Case& c : cases) {
      if (i == inputs.size() && !c.args.empty()) continue;  // the long stream: by default
      std::string trace = in;
      for (const std::string& a : c.args) trace += " " + a;
      SCOPED_TRACE(trace);
      const std::string out = dir + "/" + c.out;
      const std::string reference = dir + "/reference-" + c.out;
      std::vector<std::string> args = {"decode"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(in);
      args.push_back(out);
      const CliRun threaded = quenbar(args);
      ASSERT_EQ(threaded.status, 0) << threaded.err;
      std::vector<std::string> one(c.args.begin(), c.args.end());
      CliRun single;
      if (c.slice) {
        for (size_t k = 0; k + 1 < one.size(); ++k) {
          if (one[k] == "--threads") one[k + 1] = "1";
        }
        one.insert(one.begin(), "decode");
        one.push_back(in);
        one.push_back(reference);
        single = quenbar(one);
      } else {
        // Standard input takes no --threads.
        std::vector<std::string> plain;
        for (size_t k = 0; k < one.size(); ++k) {
          if (one[k] == "--threads") {
            ++k;
          } else {
            plain.push_back(one[k]);
          }
        }
        single = quenbarFromStandardInput(plain, in, reference);
      }
      ASSERT_EQ(single.status, 0) << single.err;
      const std::vector<uint8_t> got = readFile(out);
      const std::vector<uint8_t> want = readFile(reference);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      // The report line (the samples written; no reference to compare with) is the same too.
      EXPECT_EQ(threaded.out, single.out);
      ++compared;
    }
  }
  EXPECT_GE(compared, static_cast<int>(inputs.size() * cases.size()));
}

TEST_F(DecodeThreadsTest, ThreadsMustBeACount) {
  const std::string in = loadCorpus().front().path();
  for (const char* bad : {"-1", "many", ""}) {
    const CliRun r = quenbar({"decode", "--threads", bad, in, dir + "/out.raw"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_FALSE(fileExists(dir + "/out.raw")) << bad;
  }
}

}  // namespace
