// SPDX-License-Identifier: MIT OR Apache-2.0
// Where the tests find the project's files and their scratch space.
#pragma once

#include <string>

namespace testsupport {

inline std::string sourcePath(const std::string& rel) {
  return std::string(QUENBAR_SOURCE_DIR) + "/" + rel;
}
inline std::string binaryPath(const std::string& rel) {
  return std::string(QUENBAR_BINARY_DIR) + "/" + rel;
}

}  // namespace testsupport
