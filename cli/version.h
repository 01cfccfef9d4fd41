// SPDX-License-Identifier: MIT OR Apache-2.0
// The text of `quenbar --version`: the version and the commit the program was built from.
#pragma once

#include <string>

namespace cli {

// One line, without the newline: "quenbar 0.1.0 (commit 0123456789ab)", with ", uncommitted
// changes" when the checkout had changed tracked files, ", source archive" for a build from a
// tarball made by git archive, or "(commit unknown: built from a source tree without git)".
std::string versionText();

// The full commit hash, or an empty string when the build did not know it.
const char* buildCommit();

}  // namespace cli
