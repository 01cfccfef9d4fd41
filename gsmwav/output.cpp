// SPDX-License-Identifier: MIT OR Apache-2.0
#include "gsmwav/output.h"

#include "platform/file.h"

namespace gsmwav {

void discardOutput(std::FILE* output, const char16_t* outputPath) {
  bool regular = platform::isRegularFile(output);
  std::fclose(output);
  if (regular) platform::removeFile(outputPath);
}

}  // namespace gsmwav
