// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/version.h"

#include <cstring>

#include "quenbar_build_version.h"

namespace cli {

std::string versionText() {
  std::string text = std::string("quenbar ") + QUENBAR_BUILD_VERSION + " (";
  const std::string commit = QUENBAR_BUILD_COMMIT;
  const std::string origin = QUENBAR_BUILD_ORIGIN;
  if (commit.empty()) return text + "commit unknown: built from a source tree without git)";
  // Twelve hex digits name a commit without ambiguity in a repository of this size.
  text += "commit " + commit.substr(0, 12);
  if (origin == "git-modified") text += ", uncommitted changes";
  if (origin == "archive") text += ", source archive";
  return text + ")";
}

const char* buildCommit() { return QUENBAR_BUILD_COMMIT; }

}  // namespace cli
