#include "cli/mpeg_input.h"

namespace cli {

// The decoder's streaming API (quenbar/mp3.h) is not part of this build yet: MPEG audio is
// recognised but refused by the commands that convert, rather than decoded by a second path.
bool openMpegInput(const char* name, AudioInput& input, std::string& error) {
  error = "it is MPEG audio, which this build cannot yet convert (quenbar decode IN OUT "
          "decodes it to PCM without conversion)";
  return false;
}

}  // namespace cli
