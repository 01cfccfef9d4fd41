// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar: a command-line host for QuenbarMp3Decoder and QuenbarGsmWav.
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/version.h"

namespace {

// main() matches each name exactly and the first match wins; usage() lists the commands in this
// order.
const cli::Command kCommands[] = {
    {"decode", "decode MPEG audio (gapless) or other audio to raw PCM or a WAVE file",
     cli::decodeCommand},
    {"info", "describe an MPEG audio file: format, exact length, gapless data, tags, frames",
     cli::infoCommand},
    {"play", "play MPEG audio files on the default ALSA device, gapless", cli::playCommand},
    {"gsm", "convert any audio to GSM 06.10 at 8 kHz (WAVE or raw .gsm), or GSM back to PCM",
     cli::gsmCommand},
    {"convert", "convert any audio for a telephony switch: .ulaw .alaw .sln* .g722 .gsm .wav ...",
     cli::convertCommand},
    {"record", "record the audio input into a GSM 6.10 or PCM WAVE file", cli::recordCommand},
};

void usage(std::FILE* out) {
  std::fprintf(out, "usage: quenbar COMMAND [ARGS...]\n\ncommands:\n");
  // %-8s pads each name to eight columns so the summaries line up; every name here fits.
  for (const auto& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(out, "\nquenbar COMMAND --help shows the arguments of a command;\n"
                   "quenbar --version the version and the commit it was built from.\n");
}

}  // namespace

// Exit status is 2 for no command or an unknown one, 0 for help and version, and otherwise
// whatever the command returns.
int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    // Help that was asked for goes to stdout with status 0; the error cases send usage to stderr.
    usage(stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
    std::printf("%s\n", cli::versionText().c_str());
    return 0;
  }
  for (const auto& c : kCommands) {
    // The command sees only the arguments after its name: for "quenbar info a.mp3" it gets argc 1
    // and argv pointing at "a.mp3", still ended by argv's null.
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "quenbar: unknown command '%s'\n\n", argv[1]);
  usage(stderr);
  return 2;
}
