// SPDX-License-Identifier: MIT OR Apache-2.0
// libsndfile and libsoxr, loaded when a command first needs them. Most runs of the program (an
// MPEG decode, info, play) never do, and loading them at start took 3.5 ms of every run: they
// bring nine more libraries (FLAC, Vorbis, Opus, libmpg123, LAME, OpenMP...). The same for
// spandsp (G.722, for quenbar convert and the reading of .g722 files) and libebur128 (loudness,
// for quenbar convert --loudness).
#pragma once

#include <ebur128.h>
#include <sndfile.h>
#include <soxr.h>
#include <stdint.h>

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

// spandsp's G.722 calls as <spandsp/g722.h> declares them, the states opaque. The header itself
// is not included: spandsp's headers define macros (lrint and others) over the C library's names.
struct SpandspCalls {
  void* (*encodeInit)(void* state, int rate, int options);
  int (*encode)(void* state, uint8_t* g722, const int16_t* amp, int samples);
  int (*encodeFree)(void* state);
  void* (*decodeInit)(void* state, int rate, int options);
  int (*decode)(void* state, int16_t* amp, const uint8_t* g722, int bytes);
  int (*decodeFree)(void* state);
};

struct Ebur128Calls {
  decltype(&ebur128_init) init;
  decltype(&ebur128_add_frames_float) addFramesFloat;
  decltype(&ebur128_loudness_global) loudnessGlobal;
  decltype(&ebur128_true_peak) truePeak;
  decltype(&ebur128_destroy) destroy;
};

// The library's functions, loaded on the first call (from then on the same table), or null with
// a message naming the library and why it could not be had.
const SndfileCalls* sndfile(std::string& error);
const SoxrCalls* soxr(std::string& error);
const SpandspCalls* spandsp(std::string& error);
const Ebur128Calls* ebur128(std::string& error);

}  // namespace cli
