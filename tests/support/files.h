// SPDX-License-Identifier: MIT OR Apache-2.0
// File and process helpers for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

namespace testsupport {

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool fileExists(const std::string& path);

// A fresh empty folder under the system's temporary folder, removed with its contents by
// removeTree (folders nested deeper than a path can name included).
std::string makeTempDir();
void removeTree(const std::string& path);

// Runs a program (looked up on PATH, no shell) and returns its exit status, or -1 when it could
// not be started. Standard output is captured into `out` when given; standard error passes
// through.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr);
// The same with standard error captured into `err` as well (when given).
int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err);
bool programAvailable(const std::string& name);

// Starts a program (no shell) with its standard output and standard error going to the files
// named (an empty name leaves the stream as it is). Returns its process id, or -1.
int startProgram(const std::vector<std::string>& argv, const std::string& stdoutPath,
                 const std::string& stderrPath);
// Waits for a program started by startProgram; returns its exit status, or -1.
int waitProgram(int pid);

// A RIFF chunk: its offset of the payload and its size. Returns false when the chunk is absent.
bool findRiffChunk(const std::vector<uint8_t>& file, const char* id, size_t* payload,
                   uint32_t* size);

uint32_t le32(const uint8_t* p);
uint16_t le16(const uint8_t* p);

std::u16string utf16(const std::string& utf8);

// Other names of the existing file `file` (a path under the fresh folder `dir`), made in `dir`:
// the path itself, a symbolic link to it, a hard link, a path that goes down into a folder and
// back up with "..", and a path through a symbolic link to the file's folder.
std::vector<std::string> namesOfTheSameFile(const std::string& dir, const std::string& file);

// A folder under `dir` whose path is at least `minLength` bytes long (nested folders of 200-byte
// names), made without ever passing the system a whole path that long. Returns that path;
// `alias` receives a short path to the same folder, through symbolic links, for reading back
// with tools that cannot open the long one. removeTree removes it.
std::string makeDeepFolder(const std::string& dir, size_t minLength, std::string* alias);

}  // namespace testsupport
