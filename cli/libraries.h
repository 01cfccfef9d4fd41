// SPDX-License-Identifier: MIT OR Apache-2.0
// libsndfile and libsoxr, loaded when a command first needs them. Most runs of the program (an
// MPEG decode, info, play) never do, and loading them at start took 3.5 ms of every run: they
// bring nine more libraries (FLAC, Vorbis, Opus, libmpg123, LAME, OpenMP...).
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <string>

namespace cli {

struct SndfileCalls {
  decltype(&sf_open) open;
  decltype(&sf_readf_float) readfFloat;
  decltype(&sf_close) close;
  decltype(&sf_error) error;
  decltype(&sf_strerror) strerror;
};

struct SoxrCalls {
  decltype(&soxr_create) create;
  decltype(&soxr_process) process;
  decltype(&soxr_delete) destroy;
  decltype(&soxr_io_spec) ioSpec;
  decltype(&soxr_quality_spec) qualitySpec;
  decltype(&soxr_runtime_spec) runtimeSpec;
};

// The library's functions, loaded on the first call (from then on the same table), or null with
// a message naming the library and why it could not be had.
const SndfileCalls* sndfile(std::string& error);
const SoxrCalls* soxr(std::string& error);

}  // namespace cli
