// SPDX-License-Identifier: MIT OR Apache-2.0
// The command-line host runs where libsndfile and libsoxr do (Linux): POSIX calls directly.
#include "cli/batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "cli/audio_input.h"
#include "cli/command_line.h"
#include "cli/paths.h"
#include "cli/telephony_formats.h"

namespace cli {
namespace {

// Every part is kept, empty ones too: "a,,b" gives "a", "" and "b", a trailing separator gives a
// last empty part, and "" gives one empty part.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(by, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The path under the output folder that a path given by name takes: itself, without leading
// "/" and "." components. False for one with a ".." component (it would leave the folder) or
// none left.
bool mirroredPath(const std::string& path, std::string& relative) {
  // Example: "/a/./b//c.wav" gives "a/b/c.wav"; "x/../y" is refused, and "/" or "." leaves nothing
  // and is refused.
  std::string out;
  for (const std::string& part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!out.empty()) out += '/';
    out += part;
  }
  relative = out;
  return !out.empty();
}

// The output folder is matched by device and inode, so it is skipped whatever path reaches it;
// nothing is skipped until prepareOutputFolder has set haveSkipFolder.
bool isSkipFolder(const InputWalk& walk, const struct stat& st) {
  return walk.haveSkipFolder && static_cast<uint64_t>(st.st_dev) == walk.skipDevice &&
         static_cast<uint64_t>(st.st_ino) == walk.skipInode;
}

// Walks the folder `dir` (a path), its entries in name order; `under` is the path of `dir`
// under the output folder ("" for the folder given).
bool walkFolder(const InputWalk& walk, const std::string& dir, const std::string& under,
                const std::function<bool(const BatchItem&)>& visit, bool& stop) {
  // Names are gathered and the folder closed before any entry is visited, so a deep tree holds no
  // open folder per level; the sort is by bytes, so "B" comes before "a".
  std::vector<std::string> names;
  {
    const int fd = openPath(dir, O_RDONLY | O_DIRECTORY);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      if (fd >= 0) ::close(fd);
      // An unreadable folder is an input that failed: its conversion says why.
      BatchItem item{dir, under.empty() ? std::string(".") : under, false};
      // A visit that returns false stops the whole walk, nested folders included.
      stop = !visit(item);
      return true;
    }
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Checked before each entry, so a stop set in a nested folder also ends the folders above it.
    if (stop) return true;
    // No second slash is added when the folder was given with a trailing one.
    const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
    const std::string relative = under.empty() ? name : under + "/" + name;
    struct stat st;
    struct stat lst;
    // statPath follows links, so a link to a regular file is read like the file itself.
    if (statPath(path, &st) != 0) continue;  // a dangling link: nothing to read
    if (S_ISDIR(st.st_mode)) {
      // Links to folders are not followed: a walk never loops.
      if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
      if (isSkipFolder(walk, st)) continue;
      walkFolder(walk, path, relative, visit, stop);
    } else if (S_ISREG(st.st_mode)) {
      stop = !visit(BatchItem{path, relative, true});
    }
  }
  return true;
}

// The newline is dropped, but a carriage return stays in the line. A last line with no newline is
// still returned. False comes only at the end with nothing read, so blank lines inside the list
// come back as empty lines.
bool readLine(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(f)) != EOF) {
    if (c == '\n') return true;
    line += static_cast<char>(c);
  }
  return !line.empty();
}

// A named folder is walked with under "", so its contents land at the top of the output folder.
// Anything else, even a path that does not exist, goes to visit as one item, so the conversion
// reports why it failed.
bool visitNamed(const InputWalk& walk, const std::string& path,
                const std::function<bool(const BatchItem&)>& visit, bool& stop,
                std::string& error) {
  struct stat st;
  if (statPath(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!isSkipFolder(walk, st)) walkFolder(walk, path, "", visit, stop);
    return true;
  }
  std::string relative;
  if (!mirroredPath(path, relative)) {
    error = shown(path) + ": a path with \"..\" (or no name) has no place under the output "
            "folder; give its folder, or a path without \"..\"";
    return false;
  }
  stop = !visit(BatchItem{path, relative, false});
  return true;
}

// Stale temporary files that a run ended by SIGKILL, a crash or a power cut left behind:
// ".NAME.partial-PID-N" of a process that is gone. Each folder is looked at once a process.
void removeStaleTemporaries(const std::string& folder, bool again = false) {
  // The set is guarded by the mutex, so concurrent convertItem calls can share it.
  static std::mutex lock;
  static std::unordered_set<std::string> seen;
  {
    std::lock_guard<std::mutex> hold(lock);
    // With `again` the folder is scanned even when it was seen before; sweepTemporaries asks for
    // that.
    if (!seen.insert(folder).second && !again) return;
  }
  const int fd = openPath(folder, O_RDONLY | O_DIRECTORY);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    // Only names of the form ".NAME.partial-PID-N" are taken: NAME must not be empty (the mark
    // cannot be at the start), and PID and N must be digits with nothing after N. For example
    // ".song.wav.partial-4242-7" gives 4242.
    if (name[0] != '.') continue;
    const char* mark = std::strstr(name, ".partial-");
    if (mark == nullptr || mark == name) continue;
    const char* p = mark + 9;
    long pid = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != '-' || pid <= 0) continue;
    const char* counter = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == counter || *p != '\0') continue;
    if (pid == self) continue;
    // Signal 0 only tests whether the process exists. EPERM means it is alive but someone else's,
    // so only ESRCH counts as gone.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive
    stale.emplace_back(name);
  }
  // Names are removed after the listing is read, so the folder is not changed while it is read.
  for (const std::string& name : stale) ::unlinkat(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

// Makes the folders of `path` (an output's name) that do not exist.
bool makeFolders(const std::string& path, std::string& error) {
  // The search starts past the first byte, so a leading "/" makes no empty name. Only the
  // components before a slash are made: "out/a/b.wav" makes "out" and "out/a", never "b.wav".
  // EEXIST is accepted.
  size_t slash = 0;
  while ((slash = path.find('/', slash + 1)) != std::string::npos) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "cannot make the folder " + shown(folder) + ": " + systemReason();
      return false;
    }
  }
  return true;
}

// This is the calling thread's own CPU time, so conversions on separate threads each measure only
// themselves.
double threadCpuSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Equal times count as newer, so an output written in the same tick as its input is up to date.
bool newerOrSame(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Appends `text` as a JSON string.
void jsonString(std::string& out, const std::string& text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  char buf[16];
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A whole UTF-8 sequence (shortest form, no surrogates) is copied; any other byte is
      // carried as a lone low surrogate.
      size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      bool valid = len > 0 && i + len <= n;
      for (size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xC0) == 0x80;
      if (valid && len == 3) {
        const unsigned c1 = s[i + 1];
        valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      }
      if (valid && len == 4) {
        const unsigned c1 = s[i + 1];
        valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
      }
      if (valid) {
        out.append(text, i, len);
        i += len;
      } else {
        std::snprintf(buf, sizeof buf, "\\udc%02x", c);
        out += buf;
        ++i;
      }
    }
  }
  out += '"';
}

}  // namespace

// Each extension is checked through a made-up name "x.EXT", so --to takes exactly the names the
// telephony table and checkConvertRequest take. ".WAV" is kept as "wav", and repeats are dropped
// while the first order is kept. An empty list is one empty part and is refused.
bool parseFormats(const std::string& list, const ConvertRequest& base,
                  std::vector<std::string>& formats, std::string& error) {
  formats.clear();
  for (std::string ext : split(list, ',')) {
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    ConvertRequest request = base;
    request.out = "x." + ext;
    if (ext.empty() || ext.find('.') != std::string::npos ||
        telephonyFormatOfName(request.out) == nullptr) {
      error = "--to takes formats by their extensions, among " + telephonyExtensions() +
              " (\"" + shown(ext) + "\" is none of them)";
      return false;
    }
    if (!checkConvertRequest(request, error)) return false;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (std::find(formats.begin(), formats.end(), ext) == formats.end()) formats.push_back(ext);
  }
  return true;
}

bool walkInputs(const InputWalk& walk, const std::function<bool(const BatchItem&)>& visit,
                std::string& error) {
  bool stop = false;
  for (const std::string& argument : walk.arguments) {
    if (stop) return true;
    // "@NAME" reads paths one per line and "@-" reads them from standard input; a lone "@" is a
    // path.
    if (argument.size() > 1 && argument[0] == '@') {
      const std::string listName = argument.substr(1);
      std::FILE* list = nullptr;
      const bool standard = listName == "-";
      if (standard) {
        list = walk.standardInput;
        // Rewound because checkCollisions walks the inputs twice and the second walk must read the
        // list again.
        if (list != nullptr) std::rewind(list);
      } else {
        const int fd = openPath(listName, O_RDONLY);
        list = fd < 0 ? nullptr : ::fdopen(fd, "r");
        if (list == nullptr && fd >= 0) ::close(fd);
      }
      if (list == nullptr) {
        error = "cannot read the list " + shown(listName) + ": " + systemReason();
        return false;
      }
      std::string line;
      bool ok = true;
      while (ok && !stop && readLine(list, line)) {
        if (line.empty()) continue;
        // A line that names a path with ".." ends the whole walk with that error.
        ok = visitNamed(walk, line, visit, stop, error);
      }
      if (!standard) std::fclose(list);
      if (!ok) return false;
    } else if (!visitNamed(walk, argument, visit, stop, error)) {
      return false;
    }
  }
  return true;
}

void sweepTemporaries(const std::string& folder) { removeStaleTemporaries(folder, true); }

// A missing folder is made with its parents. Recording its device and inode keeps the walks from
// reading outputs back as inputs when the folder lies inside an input folder.
bool prepareOutputFolder(const std::string& outDir, InputWalk& walk, std::string& error) {
  if (outDir.empty()) {
    error = "the output folder has no name";
    return false;
  }
  struct stat st;
  if (statPath(outDir, &st) != 0 && !makeFolders(outDir + "/", error)) return false;
  if (statPath(outDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = shown(outDir) + " is not a folder";
    return false;
  }
  walk.haveSkipFolder = true;
  walk.skipDevice = static_cast<uint64_t>(st.st_dev);
  walk.skipInode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Example: relative "a/b.c/song.mp3", outDir "out" and formats wav,gsm give "out/a/b.c/song.wav"
// and "out/a/b.c/song.gsm". A dot at the first byte of the last component stays, so ".hidden"
// becomes ".hidden.wav".
std::vector<std::string> outputNames(const BatchOptions& options, const std::string& relative) {
  // The extension of the last component (a "." after its first byte) gives way to the format's.
  const size_t slash = relative.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = relative.rfind('.');
  const std::string stem =
      dot != std::string::npos && dot > start ? relative.substr(0, dot) : relative;
  std::string folder = options.outDir;
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::vector<std::string> names;
  for (const std::string& ext : options.formats) names.push_back(folder + stem + "." + ext);
  return names;
}

bool checkCollisions(const InputWalk& walk, const BatchOptions& options, uint64_t& count,
                     std::string& error) {
  // A hash of each output stem is held (8 bytes an input, whatever the paths' lengths); the
  // names behind equal hashes are found by a second walk.
  std::vector<uint64_t> hashes;
  const std::hash<std::string> hash;
  // Every input gets the same list of formats, so two inputs share any output name exactly when
  // they share the first one.
  auto stemOf = [&](const BatchItem& item) { return outputNames(options, item.relative)[0]; };
  if (!walkInputs(walk, [&](const BatchItem& item) {
        hashes.push_back(hash(stemOf(item)));
        return true;
      }, error)) {
    return false;
  }
  // Every visited input is counted, including any that will later fail or be skipped.
  count = hashes.size();
  std::sort(hashes.begin(), hashes.end());
  std::vector<uint64_t> twice;
  for (size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1] && (twice.empty() || twice.back() != hashes[i])) {
      twice.push_back(hashes[i]);
    }
  }
  // Freed before the second walk, which keeps only the names whose hash was seen more than once.
  hashes = std::vector<uint64_t>();
  if (twice.empty()) return true;
  std::map<std::string, std::vector<std::string>> byName;
  if (!walkInputs(walk, [&](const BatchItem& item) {
        const std::string name = stemOf(item);
        if (std::binary_search(twice.begin(), twice.end(), hash(name))) {
          byName[name].push_back(item.path);
        }
        return true;
      }, error)) {
    return false;
  }
  std::string said;
  int clashes = 0;
  for (const auto& entry : byName) {
    // Equal hashes from different names leave one path per name here and are not counted as
    // clashes.
    if (entry.second.size() < 2) continue;
    // Every clash is counted, but at most five are spelled out.
    if (++clashes <= 5) {
      said += "\n  " + shown(entry.first) + " from";
      for (const std::string& path : entry.second) said += " " + shown(path);
    }
  }
  if (clashes == 0) return true;
  error = std::to_string(clashes) + " output name" + (clashes == 1 ? "" : "s") +
          " would come from more than one input; nothing was converted:" + said;
  return false;
}

BatchRecord convertItem(const BatchOptions& options, const BatchItem& item) {
  const double cpuStart = threadCpuSeconds();
  BatchRecord record;
  record.path = item.path;
  record.outputs = outputNames(options, item.relative);
  std::string error;
  struct stat in;
  const InputCheck check = checkInput(item.path, error, false);
  // Any result but a plain file fails the item before any output is tried.
  if (check != InputCheck::kFile || statPath(item.path, &in) != 0) {
    record.status = BatchStatus::kFailed;
    record.message = error.empty() ? systemReason() : error;
    record.cpuSeconds = threadCpuSeconds() - cpuStart;
    return record;
  }
  bool converted = false;
  for (const std::string& out : record.outputs) {
    struct stat st;
    // Without force, an output is skipped when it is a regular file at least as new as the input.
    if (!options.force && statPath(out, &st) == 0 && S_ISREG(st.st_mode) &&
        newerOrSame(st.st_mtim, in.st_mtim)) {
      continue;  // done by an earlier run
    }
    if (!makeFolders(out, error)) {
      record.status = BatchStatus::kFailed;
      record.message = error;
      // The message is set, so the status below stays failed.
      break;
    }
    // Stale temporaries are swept from each output folder, at most once a process, before the
    // first write there.
    removeStaleTemporaries(out.substr(0, out.rfind('/')));
    ConvertRequest request = options.base;
    request.in = item.path;
    request.out = out;
    ConvertOutcome outcome;
    if (!convertFile(request, outcome, error)) {
      // Only a file found by a walk can be "not audio"; a file named outright that is not audio
      // counts as failed.
      const bool notAudio = item.walked && (error == kNotRecognised ||
                                            error == "the file is empty");
      record.status = notAudio ? BatchStatus::kNotAudio : BatchStatus::kFailed;
      record.message = error;
      record.cpuSeconds = threadCpuSeconds() - cpuStart;
      return record;
    }
    // Frames and rate come from the first output converted; a failure later ends the item, and
    // later outputs are not tried.
    if (!converted) {
      record.samples = outcome.frames;
      record.rate = outcome.rate;
    }
    converted = true;
  }
  if (record.message.empty()) {
    record.status = converted ? BatchStatus::kDone : BatchStatus::kSkipped;
    if (!converted) record.message = "up to date";
  }
  record.cpuSeconds = threadCpuSeconds() - cpuStart;
  return record;
}

const char* statusName(BatchStatus status) {
  switch (status) {
    case BatchStatus::kDone: return "done";
    case BatchStatus::kSkipped: return "skipped";
    case BatchStatus::kNotAudio: return "not audio";
    case BatchStatus::kFailed: return "failed";
  }
  // Reached only for a value that no case names.
  return "failed";
}

// One object on one line, for example {"path": "a.wav", "outputs": ["out/a.gsm"], "status":
// "done", "message": "", "samples": 8000, "rate": 8000, "cpu_seconds": 0.012000}.
std::string recordJson(const BatchRecord& record) {
  std::string out = "{\"path\": ";
  jsonString(out, record.path);
  out += ", \"outputs\": [";
  for (size_t i = 0; i < record.outputs.size(); ++i) {
    if (i > 0) out += ", ";
    jsonString(out, record.outputs[i]);
  }
  out += "], \"status\": \"";
  out += statusName(record.status);
  out += "\", \"message\": ";
  jsonString(out, record.message);
  char buf[96];
  std::snprintf(buf, sizeof buf, ", \"samples\": %llu, \"rate\": %d, \"cpu_seconds\": %.6f}",
                static_cast<unsigned long long>(record.samples), record.rate, record.cpuSeconds);
  out += buf;
  return out;
}

}  // namespace cli
