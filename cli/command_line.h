// SPDX-License-Identifier: MIT OR Apache-2.0
// What the commands share in talking to the user: parsing the arguments with CLI11 into a usage
// error that names what was wrong, names printed safely, the system's reason for a failure, and
// the checks every command makes of an input before it touches anything.
#pragma once

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Exit statuses of every command.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // decoding, comparison, device or I/O problem
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // Ctrl-C: 128 + SIGINT, as shells report it

// Parses argv (the arguments after the command's name) into `app`'s options. Returns -1 when
// they parsed; otherwise the exit status, after printing "quenbar CMD: what was wrong" and the
// usage line(s) (the first paragraph of `usage`) on standard error. --help and -h print `usage`
// whole on standard output and give 0.
int parseArguments(CLI::App& app, const char* command, const char* usage, int argc,
                   char** argv);

// Numbers on the command line are decimal, whatever they look like: "010" is ten, "0x10", "",
// a sign, spaces and anything else but digits are refused, as are numbers past `max`.
// parseDecimal gives the value (false when refused); the add* functions add an option whose
// value is checked so (and, for addWholeNumber, at least `min`), refused with a usage error that
// says what it `takes` ("a number of samples, 0 or more").
bool parseDecimal(const std::string& text, uint64_t max, uint64_t* value);
CLI::Option* addWholeNumber(CLI::App& app, const std::string& name, int64_t& value, int64_t min,
                            int64_t max, const std::string& takes);
// Digits with at most one "." among or after them ("2", "2.5", ".5", "2.").
CLI::Option* addDecimalFraction(CLI::App& app, const std::string& name, double& value,
                                const std::string& takes);

// Prints "quenbar CMD: text", the usage line(s) and a pointer to --help on standard error;
// returns kExitUsage.
int usageError(const char* command, const char* usage, const std::string& text);

// A name as it may be printed on one line: control characters (a newline in a file name)
// and bytes that are not UTF-8 shown as \n, \t or \xHH, and a backslash doubled.
std::string shown(const std::string& name);

// The text of errno.
std::string systemReason();

// An input as the commands take it.
enum class InputCheck {
  kFile,      // a regular file that can be read
  kStandard,  // standard input: "-", or a name for it (/dev/stdin, /proc/self/fd/0)
  kRefused,   // `error` says why: missing, unreadable, a folder, a device or a pipe by name
};

// Looks at the input `name` without opening anything that could block (a FIFO), so that the
// commands can refuse it before they touch their output. Only a regular file is taken, and
// standard input where the command reads it (`standardInput`); a command that does not takes
// "-" as a file's name.
InputCheck checkInput(const std::string& name, std::string& error, bool standardInput = true);

// True when `a` and `b` name the same existing file (also through links).
bool sameFile(const std::string& a, const std::string& b);

// True when the process's standard output is the existing file `name` (opened on it by the
// shell: `1<>IN`).
bool standardOutputIs(const std::string& name);

// True when `name` is "-" or names the process's standard output.
bool namesStandardOutput(const std::string& name);

// SIGINT (Ctrl-C), SIGTERM and SIGHUP. Commands that end at once (decode, info, gsm) are ended
// by the handler itself, in whatever phase: it removes the temporary files held (below), says
// "quenbar CMD: interrupted by SIGNAME; OUT left as it was" and exits with 128 + the signal's
// number. Commands that stop (play, record) see `interruptCount` set by the first signal and
// finish their work themselves (interruptName, interruptedStatus); a second signal ends them at
// once as above (a device that does not return). SIGXFSZ (a file-size limit) is ignored in every
// command: the write fails with EFBIG and is reported as a write error.
enum class SignalMode { kEndAtOnce, kStopThenEnd };
void catchSignals(const char* command, SignalMode mode);
extern volatile std::sig_atomic_t interruptCount;
extern volatile std::sig_atomic_t interruptSignal;
// "SIGINT", "SIGTERM" or "SIGHUP": the signal that set interruptCount; and 128 + its number.
const char* interruptName();
int interruptedStatus();

// A temporary file (a name relative to the open folder `folder`, or AT_FDCWD) that a signal's
// end removes, written for OUT `out`. Returns the slot to release once the file is renamed or
// removed; -1 when none is free.
int holdTemporaryFile(int folder, const std::string& name, const std::string& out);
void releaseTemporaryFile(int slot);

}  // namespace cli
