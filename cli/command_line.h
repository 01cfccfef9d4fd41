// SPDX-License-Identifier: MIT OR Apache-2.0
// What the commands share in talking to the user: parsing the arguments with CLI11 into a usage
// error that names what was wrong, names printed safely, the system's reason for a failure, and
// the checks every command makes of an input before it touches anything.
#pragma once

#include <CLI/CLI.hpp>

#include <csignal>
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
// commands can refuse it before they touch their output.
InputCheck checkInput(const std::string& name, std::string& error);

// True when `a` and `b` name the same existing file (also through links).
bool sameFile(const std::string& a, const std::string& b);

// True when `name` is "-" or names the process's standard output.
bool namesStandardOutput(const std::string& name);

// Ctrl-C and SIGTERM as a flag that the commands' loops look at. The first signal sets
// `interruptCount`; with `second` the second signal ends the process at once (for a device that
// does not return).
extern volatile std::sig_atomic_t interruptCount;
void catchInterrupts(bool secondEndsProcess);

}  // namespace cli
