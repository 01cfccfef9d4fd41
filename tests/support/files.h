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
// removeTree.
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

}  // namespace testsupport
