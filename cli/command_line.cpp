// SPDX-License-Identifier: MIT OR Apache-2.0
// The command line runs where libsndfile and libsoxr do (Linux): POSIX calls directly.
#include "cli/command_line.h"

#include "cli/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {

volatile std::sig_atomic_t interruptCount = 0;

namespace {

bool secondSignalEnds = false;

void onInterrupt(int signal) {
  if (interruptCount > 0 && secondSignalEnds) {
    // The loop did not get back in time (a hanging device): end now, as the user asked twice.
    static const char kText[] = "\nquenbar: interrupted twice; ending at once\n";
    ssize_t ignored = ::write(2, kText, sizeof kText - 1);
    (void)ignored;
    ::_exit(128 + signal);
  }
  interruptCount = interruptCount + 1;
}

// The usage line(s): `usage` up to its first empty line.
std::string usageLines(const char* usage) {
  const char* end = std::strstr(usage, "\n\n");
  return end == nullptr ? std::string(usage) : std::string(usage, end + 1);
}

}  // namespace

int parseArguments(CLI::App& app, const char* command, const char* usage, int argc,
                   char** argv) {
  app.set_help_flag();
  app.allow_windows_style_options(false);
  for (int i = 0; i < argc; ++i) {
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
  return -1;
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
      bool valid = length > 0 && i + length <= n;
      for (int k = 1; valid && k < length; ++k) {
        valid = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
      }
      if (valid) {
        out.append(name, i, static_cast<size_t>(length));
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

InputCheck checkInput(const std::string& name, std::string& error) {
  if (name == "-") return InputCheck::kStandard;
  struct stat st;
  if (statPath(name, &st) != 0) {
    error = "cannot open it: " + systemReason();
    return InputCheck::kRefused;
  }
  struct stat standardInput;
  if (!S_ISREG(st.st_mode) && ::fstat(0, &standardInput) == 0 &&
      standardInput.st_dev == st.st_dev && standardInput.st_ino == st.st_ino) {
    return InputCheck::kStandard;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "it is a folder";
    return InputCheck::kRefused;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISFIFO(st.st_mode) ? "it is a pipe; give - to read standard input"
                                 : "it is not a regular file; give - to read standard input";
    return InputCheck::kRefused;
  }
  const int fd = openPath(name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open it: " + systemReason();
    return InputCheck::kRefused;
  }
  ::close(fd);
  return InputCheck::kFile;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return statPath(a, &sa) == 0 && statPath(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool namesStandardOutput(const std::string& name) {
  if (name == "-") return true;
  struct stat st;
  struct stat out;
  return statPath(name, &st) == 0 && ::fstat(1, &out) == 0 && st.st_dev == out.st_dev &&
         st.st_ino == out.st_ino;
}

void catchInterrupts(bool secondEndsProcess) {
  secondSignalEnds = secondEndsProcess;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns, and the loop sees the flag
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace cli
