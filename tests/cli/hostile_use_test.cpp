// SPDX-License-Identifier: MIT OR Apache-2.0
// The commands used as a hostile user would: signals in every phase, a file-size limit, inputs
// that are not files (FIFOs, devices), standard output opened on the input, names that are not
// UTF-8, numbers that look like other numbers. Each must end with a message and its exit status,
// leave nothing behind beside OUT and never write into its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

class HostileUseTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // The names in the folder.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) all.push_back(e.path().filename());
    return all;
  }
  bool partialLeft() const {
    for (const auto& n : names()) {
      if (n.find(".partial") != std::string::npos) return true;
    }
    return false;
  }
  std::string dir;
};

// A program started with its standard input, output and error on the files named ("" leaves
// them), and optionally a limit on the size of the files it writes (ulimit -f).
struct Started {
  pid_t pid = -1;
};

Started start(const std::vector<std::string>& args, const std::string& in, const std::string& out,
              const std::string& err, rlim_t fileSizeLimit = RLIM_INFINITY) {
  Started s;
  s.pid = ::fork();
  if (s.pid == 0) {
    auto redirect = [](const std::string& name, int fd, int flags) {
      if (name.empty()) return;
      const int opened = ::open(name.c_str(), flags, 0600);
      if (opened < 0) ::_exit(126);
      ::dup2(opened, fd);
      ::close(opened);
    };
    redirect(in, 0, O_RDONLY);
    redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
    if (fileSizeLimit != RLIM_INFINITY) {
      const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUENBAR_CLI));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QUENBAR_CLI, argv.data());
    ::_exit(127);
  }
  return s;
}

// Waits for the program's end: its exit status, or 1000 + the signal that ended it. A program
// that has not ended after a minute (it hangs: the faults these tests look for) is killed and
// gives -1; the bound only keeps a hang from stopping the test run, nothing is timed.
int finish(const Started& s) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(s.pid, &status, WNOHANG);
    if (done == s.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  return -1;
}

// Waits until `ready` holds (bounded as above); false when it never did.
bool waitUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether the process has a handler for `signal` (its SigCgt mask in /proc): a signal sent
// before the command has set its handlers would end it the default way.
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return ((mask >> (signal - 1)) & 1) != 0;
    }
  }
  return false;
}

std::string text(const std::string& file) {
  const auto bytes = readFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// A WAVE file of 16-bit 8000 Hz mono samples: `dataBytes` of noise, or of silence written sparse
// (hours of audio to convert on no disk space).
void writeWave(const std::string& name, uint32_t dataBytes, bool noise) {
  std::vector<uint8_t> h(44);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::memcpy(&h[0], "RIFF", 4);
  put32(4, 36 + dataBytes);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, 8000);
  put32(28, 16000);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(&h[36], "data", 4);
  put32(40, dataBytes);
  if (noise) {
    for (uint32_t i = 0; i < dataBytes; ++i) h.push_back(static_cast<uint8_t>(i * 7919 >> 3));
  }
  writeFile(name, h);
  if (!noise) {
    ASSERT_EQ(::truncate(name.c_str(), static_cast<off_t>(44) + dataBytes), 0);
  }
}

// ---- signals and a file-size limit ----------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP end every command at once, whatever it is doing (searching junk for
// a first frame while more of it may come, converting, writing a frame list into a full pipe),
// with a message that names the signal and exit status 128 + its number; the temporary file
// beside OUT is removed and OUT left as it was. A file-size limit (SIGXFSZ) is a write error: a
// message, exit status 1, nothing left behind. (Endless zeros are no endless search: the first
// frame must begin within 4 MiB, and the decode ends by itself; see input_rule_test.)
TEST_F(HostileUseTest, SignalsAndAFileSizeLimitEndEveryCommandCleanly) {
  const std::string stream = corpusDir() + "/l3-m1-44100-joint-cbr128.mp3";
  writeWave(path("long.wav"), 0x7FFF0000u, false);
  ASSERT_EQ(::mkfifo(path("full.fifo").c_str(), 0600), 0);
  const std::vector<uint8_t> previous = {'o', 'l', 'd'};
  enum class Until { kHandlers, kPartial, kNothing };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in;           // standard input
    std::string out;          // standard output
    Until until;              // what shows that the command is under way
    int signal;               // 0: none (a file-size limit instead)
    rlim_t fileSizeLimit;
    int status;               // expected
    const char* message;      // expected on standard error
  };
  const std::string out = path("out.wav");
  // Standard input from a FIFO held open, 1 MiB of zeros written into it: the search waits for more.
  const std::string zeros = path("zeros.fifo");
  const Case cases[] = {
      {"decode searching zeros, SIGINT", {"decode", "-", out}, zeros, "",
       Until::kHandlers, SIGINT, RLIM_INFINITY, 130, "interrupted by SIGINT"},
      {"decode searching zeros, SIGTERM", {"decode", "-", "-"}, zeros,
       path("stdout.raw"), Until::kHandlers, SIGTERM, RLIM_INFINITY, 143, "interrupted by SIGTERM"},
      {"decode writing, SIGHUP", {"decode", stream, out}, "", "", Until::kPartial, SIGHUP,
       RLIM_INFINITY, 129, "interrupted by SIGHUP"},
      {"gsm converting, SIGINT", {"gsm", path("long.wav"), out}, "", "", Until::kPartial, SIGINT,
       RLIM_INFINITY, 130, "interrupted by SIGINT"},
      {"gsm converting, SIGTERM", {"gsm", path("long.wav"), out}, "", "", Until::kPartial, SIGTERM,
       RLIM_INFINITY, 143, "interrupted by SIGTERM"},
      {"gsm converting, SIGHUP", {"gsm", path("long.wav"), out}, "", "", Until::kPartial, SIGHUP,
       RLIM_INFINITY, 129, "interrupted by SIGHUP"},
      {"info writing into a full pipe, SIGTERM", {"info", "--frames", path("long.mp3")}, "",
       path("full.fifo"), Until::kHandlers, SIGTERM, RLIM_INFINITY, 143,
       "interrupted by SIGTERM"},
      {"decode past a file-size limit", {"decode", stream, out}, "", "", Until::kNothing, 0, 20000,
       1, "File too large"},
      {"gsm past a file-size limit", {"gsm", path("long.wav"), out}, "", "", Until::kNothing, 0,
       20000, 1, "File too large"},
      {"gsm --decode past a file-size limit", {"gsm", "--decode", path("gsm.wav"), out}, "", "",
       Until::kNothing, 0, 20000, 1, "File too large"},
  };
  // A stream of many frames for the frame list (its lines fill a pipe many times over), and a
  // GSM file for --decode.
  {
    std::vector<uint8_t> many;
    const auto one = readFile(stream);
    while (many.size() < 4000000) many.insert(many.end(), one.begin(), one.end());
    writeFile(path("long.mp3"), many);
    writeWave(path("noise.wav"), 8000 * 2 * 20, true);
    const CliRun made = quenbar({"gsm", path("noise.wav"), path("gsm.wav")});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // A decode of a file is under way for a while only when its output waits: the decode writes
  // into OUT through the temporary file, so "decode writing" reads its input from a FIFO held
  // open instead (standard input), half of the stream written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(out, previous);
    std::vector<std::string> args = c.args;
    std::string in = c.in;
    FILE* feeder = nullptr;
    if (c.until == Until::kPartial && c.args[0] == "decode") {
      ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
      args = {"decode", "-", out};
      in = path("in.fifo");
    } else if (in == zeros) {
      ASSERT_EQ(::mkfifo(zeros.c_str(), 0600), 0);
    }
    // The full pipe's reader is the test, which reads nothing: the frame list fills it.
    const int reader = c.out == path("full.fifo") ? ::open(c.out.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const Started s = start(args, in, c.out, path("stderr.txt"), c.fileSizeLimit);
    ASSERT_GT(s.pid, 0);
    if (in == path("in.fifo")) {
      feeder = std::fopen(path("in.fifo").c_str(), "wb");
      ASSERT_NE(feeder, nullptr);
      const auto bytes = readFile(stream);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size() / 2, feeder), bytes.size() / 2);
      std::fflush(feeder);
    } else if (in == zeros) {
      feeder = std::fopen(zeros.c_str(), "wb");
      ASSERT_NE(feeder, nullptr);
      const std::vector<uint8_t> nothing(1 << 20);
      ASSERT_EQ(std::fwrite(nothing.data(), 1, nothing.size(), feeder), nothing.size());
      std::fflush(feeder);
    }
    if (c.until == Until::kHandlers) {
      EXPECT_TRUE(waitUntil([&] { return catches(s.pid, c.signal); }));
      // Under an emulator (qemu-user) the process's signal mask is the emulator's, which catches
      // every signal from the start: the full pipe's first bytes show that the command is under
      // way, past the point where it set its handlers.
      if (reader >= 0) {
        EXPECT_TRUE(waitUntil([&] {
          int queued = 0;
          return ::ioctl(reader, FIONREAD, &queued) == 0 && queued > 0;
        }));
      }
    } else if (c.until == Until::kPartial) {
      EXPECT_TRUE(waitUntil([&] { return partialLeft(); }));
    }
    if (c.signal != 0) {
      ASSERT_EQ(::kill(s.pid, c.signal), 0);
    }
    EXPECT_EQ(finish(s), c.status);
    if (feeder != nullptr) std::fclose(feeder);
    if (reader >= 0) ::close(reader);
    ::unlink(path("in.fifo").c_str());
    ::unlink(zeros.c_str());
    EXPECT_NE(text(path("stderr.txt")).find(c.message), std::string::npos) << text(path("stderr.txt"));
    EXPECT_TRUE(readFile(out) == previous);
    EXPECT_FALSE(partialLeft());
  }
}

// ---- inputs that are not files ------------------------------------------------------------------

// What is not a regular file is refused at once by every command that reads a file (standard
// input only as "-" where a command takes it): a FIFO would make the open wait for a writer that
// never comes, a device such as /dev/zero never ends (gsm once grew a hidden temporary file from
// it without end).
TEST_F(HostileUseTest, FifosAndDevicesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::string out = path("out.wav");
  const Case cases[] = {
      {{"gsm", path("in.fifo"), out}, "it is a pipe, not a regular file"},
      {{"gsm", "/dev/zero", out}, "it is not a regular file"},
      {{"gsm", "--decode", path("in.fifo"), out}, "it is a pipe, not a regular file"},
      {{"gsm", "--decode", "/dev/zero", out}, "it is not a regular file"},
      {{"gsm", "-", out}, "cannot open it"},  // gsm takes no standard input: "-" is a name
      {{"decode", path("in.fifo"), out}, "it is a pipe, not a regular file"},
      {{"decode", "/dev/zero", out}, "it is not a regular file"},
      {{"info", path("in.fifo")}, "it is a pipe, not a regular file"},
      {{"info", "/dev/zero"}, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Standard input is /dev/null: a command that took it would end rather than wait.
    const Started s = start(c.args, "/dev/null", path("stdout.txt"), path("stderr.txt"));
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(finish(s), 1);
    EXPECT_NE(text(path("stderr.txt")).find(c.message), std::string::npos) << text(path("stderr.txt"));
    EXPECT_FALSE(fileExists(out));
    EXPECT_FALSE(partialLeft());
  }
}

// ---- standard output on the input ---------------------------------------------------------------

// Standard output opened on the input by the shell (1<>IN) is refused as a named OUT that is the
// input is: the decode would write its samples, or any command its report, into the file it
// reads.
TEST_F(HostileUseTest, StandardOutputThatIsTheInputIsRefused) {
  const std::string in = path("in.mp3");
  writeFile(in, readFile(corpusDir() + "/l3-m1-44100-joint-cbr128.mp3"));
  const auto before = readFile(in);
  const std::vector<std::vector<std::string>> commands = {
      {"decode", in, "-"}, {"decode", in, "/dev/stdout"}, {"decode", in, path("out.raw")},
      {"decode", "--rate", "8000", in, "-"}, {"info", in}, {"gsm", in, path("out.wav")}};
  for (const auto& args : commands) {
    std::string line = std::string("exec '") + QUENBAR_CLI + "'";
    for (const auto& a : args) line += " '" + a + "'";
    line += " 1<>'" + in + "'";
    SCOPED_TRACE(line);
    std::string err;
    const int status = runProgram({"sh", "-c", line}, nullptr, &err);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("it is the input file itself"), std::string::npos) << err;
    EXPECT_TRUE(readFile(in) == before);
    EXPECT_FALSE(fileExists(path("out.raw")));
    EXPECT_FALSE(fileExists(path("out.wav")));
  }
}

// ---- names that are not UTF-8 -------------------------------------------------------------------

// A name is bytes on Linux: one in Latin-1 (caf\xe9) is read and written as any other, by info,
// decode and gsm, and printed with the stray byte shown.
TEST_F(HostileUseTest, NamesThatAreNotUtf8AreFilesAsAnyOther) {
  const std::string in = path("caf\xe9.mp3");
  writeFile(in, readFile(corpusDir() + "/l3-m1-44100-joint-cbr128.mp3"));
  const CliRun info = quenbar({"info", in});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("caf\\xE9.mp3"), std::string::npos) << info.out;
  const CliRun decoded = quenbar({"decode", in, path("d\xe9" "code.wav")});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_GT(readFile(path("d\xe9" "code.wav")).size(), 100000u);
  const CliRun threads = quenbar({"decode", "--threads", "4", in, path("threads.raw")});
  EXPECT_EQ(threads.status, 0) << threads.err;
  const CliRun gsm = quenbar({"gsm", in, path("gsm\xe9.wav")});
  EXPECT_EQ(gsm.status, 0) << gsm.err;
  const CliRun back = quenbar({"gsm", "--decode", path("gsm\xe9.wav"), path("back.wav")});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_FALSE(partialLeft());
}

// ---- numbers ------------------------------------------------------------------------------------

// Numbers are decimal on every path: "010" is ten (not eight), "0x10", "", a sign and anything
// else but digits are usage errors; --start past the end is an error with --rate as without it
// (the end itself gives an empty output).
TEST_F(HostileUseTest, NumbersAreDecimalOnEveryPath) {
  const std::string stream = corpusDir() + "/l2-m1-32000-mono-64.mp2";
  const CliRun whole = quenbar({"decode", stream, path("whole.raw")});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const int64_t samples = static_cast<int64_t>(readFile(path("whole.raw")).size()) / 2;  // mono
  writeFile(path("any.raw"), std::vector<uint8_t>(3200, 0));
  const CliRun resampled = quenbar({"decode", "--rate", "16000", stream, path("half.raw")});
  ASSERT_EQ(resampled.status, 0) << resampled.err;
  const int64_t halfSamples = static_cast<int64_t>(readFile(path("half.raw")).size()) / 2;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // on standard error; for status 0 the samples written instead
    int64_t written;
  };
  const std::string out = path("out.raw");
  const Case cases[] = {
      {{"decode", "--count", "010", stream, out}, 0, nullptr, 10},
      {{"decode", "--start", "010", "--count", "5", stream, out}, 0, nullptr, 5},
      {{"decode", "--rate", "16000", "--count", "010", stream, out}, 0, nullptr, 10},
      {{"decode", "--count", "0x10", stream, out}, 2, "--count", 0},
      {{"decode", "--start", "0x10", stream, out}, 2, "--start", 0},
      {{"decode", "--count", "", stream, out}, 2, "--count", 0},
      {{"decode", "--start", "", stream, out}, 2, "--start", 0},
      {{"decode", "--count", "+5", stream, out}, 2, "--count", 0},
      {{"decode", "--count", " 5", stream, out}, 2, "--count", 0},
      {{"decode", "--count", "5e2", stream, out}, 2, "--count", 0},
      {{"decode", "--count", "99999999999999999999", stream, out}, 2, "--count", 0},
      {{"decode", "--threads", "0x2", stream, out}, 2, "--threads", 0},
      {{"decode", "--rate", "0x3E80", stream, out}, 2, "--rate", 0},
      {{"decode", "--rate", "", stream, out}, 2, "--rate", 0},
      {{"decode", "--raw", "--raw-rate", "0x1F40", path("any.raw"), out}, 2, "--raw-rate", 0},
      {{"decode", "--raw", "--raw-channels", "", path("any.raw"), out}, 2, "--raw-channels", 0},
      {{"gsm", "--raw", "--raw-rate", "0x1F40", path("any.raw"), out}, 2, "--raw-rate", 0},
      {{"gsm", "--raw", "--raw-channels", "", path("any.raw"), out}, 2, "--raw-channels", 0},
      {{"play", "--start", "0x10", stream}, 2, "--start", 0},
      {{"play", "--start", "", stream}, 2, "--start", 0},
      {{"record", "--seconds", "0x10", out}, 2, "--seconds", 0},
      {{"record", "--seconds", "", out}, 2, "--seconds", 0},
      {{"record", "--seconds", "inf", out}, 2, "--seconds", 0},
      {{"decode", "--start", std::to_string(samples), stream, out}, 0, nullptr, 0},
      {{"decode", "--start", std::to_string(samples + 1), stream, out}, 1, "past the end", 0},
      {{"decode", "--rate", "16000", "--start", std::to_string(halfSamples), stream, out}, 0,
       nullptr, 0},
      {{"decode", "--rate", "16000", "--start", std::to_string(halfSamples + 1), stream, out}, 1,
       "past the end", 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    ::unlink(out.c_str());
    const CliRun run = quenbar(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(static_cast<int64_t>(readFile(out).size()), 2 * c.written);
    } else {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_FALSE(fileExists(out));
    }
  }
}

}  // namespace
