// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/text.h"

// The spawn calls below pass this to the child, so child programs inherit the test's environment.
extern char** environ;

namespace testsupport {

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Reads the whole file unformatted, so every byte comes back, newlines and zeros included.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::string makeTempDir() {
  // mkdtemp replaces the six trailing X's with unique characters and creates the folder with mode
  // 0700. It needs a writable NUL-terminated buffer, hence the copy into buf.
  std::string pattern = (std::filesystem::temp_directory_path() / "quenbar-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data());
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, so the rm fallback below still
  // runs.
  std::filesystem::remove_all(path, ec);
  // remove_all names every file by its whole path and stops at paths the system will not take;
  // rm walks the tree folder by folder.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // rm is run only when something is left. symlink_status looks at the path itself without
    // following a link.
    runProgram({"rm", "-rf", "--", path});
  }
}

std::vector<std::string> namesOfTheSameFile(const std::string& dir, const std::string& file) {
  const std::string name = std::filesystem::path(file).filename().string();
  const std::string folder = std::filesystem::path(file).parent_path().string();
  const std::string symlink = dir + "/symlink-to-" + name;
  const std::string hardlink = dir + "/hardlink-to-" + name;
  const std::string down = dir + "/down-and-up";
  const std::string linkedFolder = dir + "/linked-folder";
  // Each step must succeed or the whole call throws. Names already made stay in dir.
  if (::symlink(file.c_str(), symlink.c_str()) != 0 || ::link(file.c_str(), hardlink.c_str()) != 0 ||
      ::mkdir(down.c_str(), 0700) != 0 || ::symlink(folder.c_str(), linkedFolder.c_str()) != 0) {
    throw std::runtime_error("cannot make other names of " + file);
  }
  // The path of the file as seen from dir: with dir "/t" and file "/t/a/f.mp3" this is "a/f.mp3",
  // giving "/t/down-and-up/../a/f.mp3".
  const std::string fromDir = std::filesystem::path(file).lexically_relative(dir).string();
  return {file, symlink, hardlink, down + "/../" + fromDir, linkedFolder + "/" + name};
}

// Works through folder descriptors: each level is created and opened relative to the one above
// with mkdirat/openat, so no call receives the long path. linkFolder is where the next symbolic
// link goes. Every 15 levels, a link there points down those 15 names. Example: dir of 20 bytes
// and minLength 4000: each level adds 201 bytes, so 20 levels reach 4040; link1 in dir covers
// levels 1–15, "last" in level 15 covers 16–20, and alias is dir/link1/last.
std::string makeDeepFolder(const std::string& dir, size_t minLength, std::string* alias) {
  const std::string part(200, 'n');
  const int perLink = 15;  // 15 x 201 bytes: a symbolic link's target stays well under 4096
  std::string deep = dir;
  std::string shortPath = dir;
  int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int linkFolder = dup(at);
  std::string target;
  int depth = 0;
  while (deep.size() < minLength) {
    // Also catches a failed open of dir or a failed openat from the previous round, both of which
    // leave at negative.
    if (at < 0 || mkdirat(at, part.c_str(), 0700) != 0) throw std::runtime_error("mkdirat failed");
    const int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    deep += "/" + part;
    target += (target.empty() ? "" : "/") + part;
    if (++depth % perLink == 0) {
      const std::string linkName = "link" + std::to_string(depth / perLink);
      if (symlinkat(target.c_str(), linkFolder, linkName.c_str()) != 0) {
        throw std::runtime_error("symlinkat failed");
      }
      shortPath += "/" + linkName;
      close(linkFolder);
      // The next link is placed in the folder just reached, so every link target stays relative
      // and at most 15 names long.
      linkFolder = dup(at);
      target.clear();
    }
  }
  if (!target.empty()) {
    if (symlinkat(target.c_str(), linkFolder, "last") != 0) throw std::runtime_error("symlinkat failed");
    shortPath += "/last";
  }
  close(at);
  close(linkFolder);
  // When dir is already at least minLength long, no folder is made and both the result and alias
  // are dir.
  if (alias != nullptr) *alias = shortPath;
  return deep;
}

int runProgram(const std::vector<std::string>& argv, std::string* out) {
  return runProgram(argv, out, nullptr);
}

namespace {

// In a cross build the programs this build made (ELF files under the build folder) run in the
// emulator; outside programs (sox, lame) are the build machine's own.
std::vector<std::string> withEmulator(const std::vector<std::string>& argv) {
  // Split once per process on spaces; consecutive spaces give no empty words. For example, "emu
  // -L /root" gives three words.
  static const std::vector<std::string> emulator = [] {
    std::vector<std::string> words;
    std::string all = QUENBAR_EMULATOR;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find(' ', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) words.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return words;
  }();
  const std::string binaryDir = QUENBAR_BINARY_DIR;
  // Only programs whose path starts with the build folder are candidates.
  if (emulator.empty() || argv.empty() || argv[0].compare(0, binaryDir.size(), binaryDir) != 0) {
    return argv;
  }
  char magic[4] = {};
  std::ifstream program(argv[0], std::ios::binary);
  // Without the ELF magic, such as a script in the build folder, the program runs directly.
  if (!program.read(magic, 4) || std::memcmp(magic, "\x7F" "ELF", 4) != 0) return argv;
  std::vector<std::string> full = emulator;
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

int runProgram(const std::vector<std::string>& originalArgv, std::string* out, std::string* err) {
  const std::vector<std::string> argv = withEmulator(originalArgv);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error goes to a file, so that neither stream can block the other.
  int errFd = -1;
  if (err != nullptr) {
    // The file is unlinked at once. The child writes through its copy of the descriptor, and the
    // text is read back after the child exits.
    char name[] = "/tmp/quenbar-stderr-XXXXXX";
    errFd = mkstemp(name);
    if (errFd < 0) return -1;
    unlink(name);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  }
  if (out != nullptr) {
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // The child keeps only its standard-output copy of the write end and never holds the read end.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    // The parent drops its write end before reading, so read returns 0 once the child's output is
    // closed. Draining the pipe before waitpid keeps a child that fills the pipe from blocking
    // forever.
    close(pipeFds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      out->clear();
      while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
  }
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) < 0) rc = -1;
  if (errFd >= 0) {
    err->clear();
    // Parent and child share one file offset, which the child left at the end, so the parent
    // rewinds before reading.
    if (rc == 0 && lseek(errFd, 0, SEEK_SET) == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(errFd, buf, sizeof buf)) > 0) err->append(buf, static_cast<size_t>(n));
    }
    close(errFd);
  }
  if (rc != 0) return -1;
  // A child ended by a signal reports -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unlike runProgram, no emulator is put in front. The files are opened in the child, created or
// truncated, with mode 0644.
int startProgram(const std::vector<std::string>& argv, const std::string& stdoutPath,
                 const std::string& stderrPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child is not waited for here; waitProgram must reap it.
  return rc == 0 ? static_cast<int>(pid) : -1;
}

int waitProgram(int pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// PATH is split on ':'. The condition start <= size also tries a trailing empty entry. An empty
// entry yields "/" + name.
bool programAvailable(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Little-endian: bytes 01 02 03 04 give 0x04030201. Four bytes must be readable at p.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool findRiffChunk(const std::vector<uint8_t>& file, const char* id, size_t* payload,
                   uint32_t* size) {
  // The first 12 bytes are "RIFF", the total size and the form type, so chunks start at offset 12.
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0) return false;
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    uint32_t chunkSize = le32(&file[pos + 4]);
    if (std::memcmp(&file[pos], id, 4) == 0) {
      *payload = pos + 8;
      *size = chunkSize;
      return true;
    }
    // Each chunk is an 8-byte id and size, then its payload padded to even length: a 5-byte chunk
    // moves pos by 14. The size returned is as declared, not checked against the file's length.
    pos += 8 + static_cast<size_t>(chunkSize) + (chunkSize & 1);
  }
  return false;
}

std::u16string utf16(const std::string& utf8) {
  std::u16string out;
  // Text that is not valid UTF-8 throws instead of yielding a partial string.
  if (!platform::narrowToWide(utf8.c_str(), out)) throw std::runtime_error("not UTF-8: " + utf8);
  return out;
}

}  // namespace testsupport
