// SPDX-License-Identifier: MIT OR Apache-2.0
// The command line runs where libsndfile and libsoxr do (Linux): POSIX calls directly.
#include "cli/command_line.h"

#include "cli/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

// Set only by onSignal, and only in modes where the signal does not end the process. The stopping
// commands poll it to notice the request and wind down.
volatile std::sig_atomic_t interruptCount = 0;
volatile std::sig_atomic_t interruptSignal = 0;

namespace {

// What the signal handler needs, made ready beforehand: it may only call what is safe in a
// handler (write, unlinkat, _exit).
bool secondSignalEnds = false;
// Chosen by catchSignals before the handler is installed, so onSignal only reads flags and never
// decides anything in handler context.
bool endAtOnce = false;
// Filled by catchSignals ahead of time, so the handler only has to write it. snprintf cuts it to
// 63 bytes plus the terminator.
char commandText[64] = "quenbar";
// A slot that endNow may remove while a command is mid-write. `active` gates every use of the
// other fields.
struct Temporary {
  volatile std::sig_atomic_t active;
  int folder;
  char name[PATH_MAX + 64];  // relative to `folder`
  char out[512];             // "; OUT left as it was" for the message
};
// Two slots. A third concurrent hold gets -1, and endNow leaves that file in place.
Temporary temporaries[2];

// Counts the length by hand and calls write on fd 2 directly, because only async-signal-safe calls
// may run here. A short or failed write is ignored, since a handler has nothing better to do.
void say(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  ssize_t ignored = ::write(2, text, n);
  (void)ignored;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// Removes the temporary files, says why, and ends the process with 128 + the signal's number.
[[noreturn]] void endNow(int signal) {
  say("\n");
  say(commandText);
  say(": interrupted by ");
  say(signalName(signal));
  for (Temporary& t : temporaries) {
    if (t.active == 0) continue;
    ::unlinkat(t.folder, t.name, 0);
    say(t.out);
    t.active = 0;
  }
  say("\n");
  ::_exit(128 + signal);
}

void onSignal(int signal) {
  // In kEndAtOnce the first signal ends the process. In kStopThenEnd the first only records itself
  // and the second ends. Example: play gets SIGINT, so the count becomes 1 and the signal 2. A
  // later SIGTERM reaches endNow(15) and exits with 143.
  if (endAtOnce || (interruptCount > 0 && secondSignalEnds)) endNow(signal);
  interruptSignal = signal;
  // The shared sa_mask blocks all three signals while the handler runs, so this read-modify-write
  // is never interleaved with another of them.
  interruptCount = interruptCount + 1;
}

}  // namespace

void catchSignals(const char* command, SignalMode mode) {
  std::snprintf(commandText, sizeof commandText, "quenbar %s", command);
  endAtOnce = mode == SignalMode::kEndAtOnce;
  secondSignalEnds = mode == SignalMode::kStopThenEnd;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // The three share the handler: none interrupts another's.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns, and the loop sees the flag
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  // A file-size limit (ulimit -f) makes the write fail with EFBIG, reported as any failed write,
  // instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
}

const char* interruptName() { return signalName(interruptSignal); }

// With no signal recorded this gives 130, the same as kExitInterrupted.
int interruptedStatus() { return 128 + (interruptSignal != 0 ? interruptSignal : SIGINT); }

int holdTemporaryFile(int folder, const std::string& name, const std::string& out) {
  for (int i = 0; i < 2; ++i) {
    Temporary& t = temporaries[i];
    // A slot is skipped if it is in use or the name cannot fit with its terminator. Both failing
    // gives -1.
    if (t.active != 0 || name.size() >= sizeof t.name) continue;
    t.folder = folder;
    // Copies size()+1 bytes, so the terminating NUL comes along.
    std::memcpy(t.name, name.c_str(), name.size() + 1);
    std::snprintf(t.out, sizeof t.out, "; %s left as it was", shown(out).c_str());
    // Set only after the folder, name and message are filled in, so endNow never acts on a
    // half-written slot.
    t.active = 1;
    return i;
  }
  return -1;
}

void releaseTemporaryFile(int slot) {
  // Any out-of-range slot is ignored, including the -1 from a failed hold, so callers can release
  // without checking.
  if (slot >= 0 && slot < 2) temporaries[slot].active = 0;
}

namespace {

// The usage line(s): `usage` up to its first empty line.
std::string usageLines(const char* usage) {
  // Keeps the first newline of the blank line. For example, "usage: a\n\nmore" gives "usage: a\n".
  // With no blank line the whole text is returned.
  const char* end = std::strstr(usage, "\n\n");
  return end == nullptr ? std::string(usage) : std::string(usage, end + 1);
}

}  // namespace

int parseArguments(CLI::App& app, const char* command, const char* usage, int argc,
                   char** argv) {
  app.set_help_flag();
  app.allow_windows_style_options(false);
  for (int i = 0; i < argc; ++i) {
    // Anything after "--" is an operand, so a file literally named "--help" there is not taken as
    // the flag.
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return kExitDone;
    }
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> args(argv, argv + argc);
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    return usageError(command, usage, shown(e.what()));
  }
  // -1 means parsing succeeded and the command should go on; every other return is an exit status.
  return -1;
}

bool parseDecimal(const std::string& text, uint64_t max, uint64_t* value) {
  // Anything longer than 20 characters is refused: no uint64_t needs more digits, and the cap
  // keeps the loop short.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying so nothing wraps. Example with max 255: v=25 and digit 6 gives
    // (255-6)/10=24, and 25>24 refuses 256. Digit 5 gives 250/10=25, which is accepted as 255.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

namespace {

// The message of a number refused: what the option takes, and what it was given.
[[noreturn]] void refuseNumber(const std::string& name, const std::string& takes,
                               const std::string& text) {
  throw CLI::ValidationError(name, "takes " + takes + ", not '" + text + "'");
}

}  // namespace

CLI::Option* addWholeNumber(CLI::App& app, const std::string& name, int64_t& value, int64_t min,
                            int64_t max, const std::string& takes) {
  auto take = [&value, name, min, max, takes](const std::string& text) {
    uint64_t v = 0;
    if (!parseDecimal(text, static_cast<uint64_t>(max), &v) || static_cast<int64_t>(v) < min) {
      refuseNumber(name, takes, text);
    }
    // Only reached when accepted, because refuseNumber throws; a refused text leaves `value` as it
    // was.
    value = static_cast<int64_t>(v);
  };
  return app.add_option_function<std::string>(name, take);
}

CLI::Option* addDecimalFraction(CLI::App& app, const std::string& name, double& value,
                                const std::string& takes) {
  auto take = [&value, name, takes](const std::string& text) {
    // Digits and at most one ".": no sign, exponent, "0x", "inf" or "nan".
    if (text.empty() || text == "." || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.')) {
      refuseNumber(name, takes, text);
    }
    // The text is already limited to digits and one dot, so strtod reads all of it: "2." gives 2.0
    // and ".5" gives 0.5.
    value = std::strtod(text.c_str(), nullptr);
  };
  return app.add_option_function<std::string>(name, take);
}

int usageError(const char* command, const char* usage, const std::string& text) {
  std::fprintf(stderr, "quenbar %s: %s\n%s(quenbar %s --help for more)\n", command, text.c_str(),
               usageLines(usage).c_str(), command);
  return kExitUsage;
}

std::string shown(const std::string& name) {
  std::string out;
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A whole UTF-8 sequence passes; a stray byte is shown in hex.
      const int length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // A sequence cut off by the end of the name is not valid, so its lead byte is shown as \xHH.
      bool valid = length > 0 && i + length <= n;
      for (int k = 1; valid && k < length; ++k) {
        valid = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
      }
      if (valid) {
        out.append(name, i, static_cast<size_t>(length));
        // Minus one because the loop's ++i steps past the last byte.
        i += static_cast<size_t>(length) - 1;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      }
    }
  }
  return out;
}

std::string systemReason() { return std::strerror(errno); }

InputCheck checkInput(const std::string& name, std::string& error, bool standardInput) {
  if (standardInput && name == "-") return InputCheck::kStandard;
  struct stat st;
  if (statPath(name, &st) != 0) {
    error = "cannot open it: " + systemReason();
    return InputCheck::kRefused;
  }
  struct stat standardStat;
  // Matches names such as /dev/stdin by device and inode. A regular file redirected to stdin is
  // excluded here and still checked as an ordinary file.
  if (standardInput && !S_ISREG(st.st_mode) && ::fstat(0, &standardStat) == 0 &&
      standardStat.st_dev == st.st_dev && standardStat.st_ino == st.st_ino) {
    return InputCheck::kStandard;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "it is a folder";
    return InputCheck::kRefused;
  }
  if (!S_ISREG(st.st_mode)) {
    const std::string hint = standardInput ? "; give - to read standard input" : "";
    error = S_ISFIFO(st.st_mode) ? "it is a pipe, not a regular file" + hint
                                 : "it is not a regular file" + hint;
    return InputCheck::kRefused;
  }
  // Opened only to prove it is readable, then closed at once. O_NONBLOCK keeps the open from
  // waiting if the name is no longer a regular file.
  const int fd = openPath(name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open it: " + systemReason();
    return InputCheck::kRefused;
  }
  ::close(fd);
  return InputCheck::kFile;
}

// False when either name fails to stat.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return statPath(a, &sa) == 0 && statPath(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool standardOutputIs(const std::string& name) {
  struct stat st;
  struct stat out;
  return statPath(name, &st) == 0 && ::fstat(1, &out) == 0 && st.st_dev == out.st_dev &&
         st.st_ino == out.st_ino;
}

bool namesStandardOutput(const std::string& name) {
  // "-" counts without any stat, even when standard output is not a file.
  if (name == "-") return true;
  struct stat st;
  struct stat out;
  return statPath(name, &st) == 0 && ::fstat(1, &out) == 0 && st.st_dev == out.st_dev &&
         st.st_ino == out.st_ino;
}


}  // namespace cli
