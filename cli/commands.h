// SPDX-License-Identifier: MIT OR Apache-2.0
// The commands of the quenbar host. Each returns the process exit status.
#pragma once

namespace cli {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);  // arguments after the command name
};

int gsmCommand(int argc, char** argv);
int convertCommand(int argc, char** argv);
int recordCommand(int argc, char** argv);
int decodeCommand(int argc, char** argv);
int infoCommand(int argc, char** argv);
int playCommand(int argc, char** argv);

// True when argv holds --help or -h.
bool wantsHelp(int argc, char** argv);

}  // namespace cli
