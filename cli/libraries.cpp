// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/libraries.h"

#include <dlfcn.h>

#include <mutex>

namespace cli {
namespace {

// The names under which the packages of these libraries install them (their sonames, the same
// since libsndfile 1.0 and libsoxr 0.1).
constexpr const char* kSndfileName = "libsndfile.so.1";
constexpr const char* kSoxrName = "libsoxr.so.0";
constexpr const char* kSpandspName = "libspandsp.so.2";
constexpr const char* kEbur128Name = "libebur128.so.1";

// A library opened for the process's life, or null with the loader's reason.
void* open(const char* name, std::string& error) {
  // RTLD_NOW binds every symbol when the library opens, so a library with a broken dependency
  // fails here rather than at a later call. RTLD_LOCAL keeps its symbols from resolving those of
  // libraries loaded after it. No call in this file closes a handle, so the pointers taken from it
  // stay valid.
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() can give null when the loader kept no message, hence the fallback text.
    const char* reason = ::dlerror();
    error = std::string("cannot load ") + name + ": " + (reason != nullptr ? reason : "not found");
  }
  return library;
}

// Sets `function` to the library's `symbol`; false with a message when it has none.
template <typename Function>
bool take(void* library, const char* name, const char* symbol, Function& function,
          std::string& error) {
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) {
    error = std::string("cannot load ") + name + ": it has no " + symbol;
    return false;
  }
  function = reinterpret_cast<Function>(address);  // POSIX: data and function pointers convert
  return true;
}

}  // namespace

// Each of these functions keeps its own once-flag and statics, so one library failing to load
// leaves the others loadable.
const SndfileCalls* sndfile(std::string& error) {
  // std::call_once makes concurrent first callers wait for a single load; every later call returns
  // the same table, or repeats the first failure without trying the load again.
  static std::once_flag once;
  static SndfileCalls calls;
  static bool loaded = false;
  static std::string failure;
  std::call_once(once, [] {
    void* l = open(kSndfileName, failure);
    const char* n = kSndfileName;
    // The && chain stops at the first missing symbol, so the message names that one, e.g. "cannot
    // load libsndfile.so.1: it has no sf_error"; the table may stay partly filled but is then
    // never returned.
    loaded = l != nullptr && take(l, n, "sf_open", calls.open, failure) &&
             take(l, n, "sf_readf_float", calls.readfFloat, failure) &&
             take(l, n, "sf_close", calls.close, failure) &&
             take(l, n, "sf_error", calls.error, failure) &&
             take(l, n, "sf_strerror", calls.strerror, failure);
  });
  // The caller's string is written only on failure; on success it keeps whatever it held.
  if (!loaded) error = failure;
  return loaded ? &calls : nullptr;
}

const SoxrCalls* soxr(std::string& error) {
  static std::once_flag once;
  static SoxrCalls calls;
  static bool loaded = false;
  static std::string failure;
  std::call_once(once, [] {
    void* l = open(kSoxrName, failure);
    const char* n = kSoxrName;
    loaded = l != nullptr && take(l, n, "soxr_create", calls.create, failure) &&
             take(l, n, "soxr_process", calls.process, failure) &&
             take(l, n, "soxr_delete", calls.destroy, failure) &&
             take(l, n, "soxr_io_spec", calls.ioSpec, failure) &&
             take(l, n, "soxr_quality_spec", calls.qualitySpec, failure) &&
             take(l, n, "soxr_runtime_spec", calls.runtimeSpec, failure);
  });
  if (!loaded) error = failure;
  return loaded ? &calls : nullptr;
}

const SpandspCalls* spandsp(std::string& error) {
  static std::once_flag once;
  static SpandspCalls calls;
  static bool loaded = false;
  static std::string failure;
  std::call_once(once, [] {
    void* l = open(kSpandspName, failure);
    const char* n = kSpandspName;
    // The addresses are cast to the hand-written signatures of SpandspCalls, which must match the
    // library's own declarations, since no header checks them here.
    loaded = l != nullptr && take(l, n, "g722_encode_init", calls.encodeInit, failure) &&
             take(l, n, "g722_encode", calls.encode, failure) &&
             take(l, n, "g722_encode_free", calls.encodeFree, failure) &&
             take(l, n, "g722_decode_init", calls.decodeInit, failure) &&
             take(l, n, "g722_decode", calls.decode, failure) &&
             take(l, n, "g722_decode_free", calls.decodeFree, failure);
  });
  if (!loaded) error = failure;
  return loaded ? &calls : nullptr;
}

// Same one-time load as sndfile(); a failed load is not tried again while the process lives.
const Ebur128Calls* ebur128(std::string& error) {
  static std::once_flag once;
  static Ebur128Calls calls;
  static bool loaded = false;
  static std::string failure;
  std::call_once(once, [] {
    void* l = open(kEbur128Name, failure);
    const char* n = kEbur128Name;
    loaded = l != nullptr && take(l, n, "ebur128_init", calls.init, failure) &&
             take(l, n, "ebur128_add_frames_float", calls.addFramesFloat, failure) &&
             take(l, n, "ebur128_loudness_global", calls.loudnessGlobal, failure) &&
             take(l, n, "ebur128_true_peak", calls.truePeak, failure) &&
             take(l, n, "ebur128_destroy", calls.destroy, failure);
  });
  if (!loaded) error = failure;
  return loaded ? &calls : nullptr;
}

}  // namespace cli
