// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/convert.h"

#include <cmath>
#include <vector>

#include "cli/audio_input.h"
#include "cli/audio_output.h"
#include "cli/command_line.h"
#include "cli/libraries.h"
#include "cli/pcm_convert.h"
#include "telephony/highpass.h"

extern "C" {
#include <gsm.h>
}

namespace cli {
namespace {

constexpr long kFrames = 4096;

// The signal as it goes to the encoder, before the gain: the input converted to the output's
// rate and channels as floats, high-passed when asked.
struct Signal {
  AudioInput input;
  PcmConversion conversion;
  telephony::Highpass highpass;
  bool filtering = false;
  bool open = false;
};

// The output's rate: the format's, else --rate, else the input's.
int outputRate(const ConvertRequest& request, const TelephonyFormatEntry& format,
               const AudioInput& input) {
  if (format.rate != 0) return format.rate;
  return request.rate != 0 ? request.rate : input.sampleRate;
}

bool openSignal(Signal& s, const ConvertRequest& request, const TelephonyFormatEntry& format,
                bool mono, std::string& error) {
  if (!openAudioInput(request.in.c_str(), InputPurpose::kEveryAudio, s.input, error)) return false;
  s.open = true;
  const int rate = outputRate(request, format, s.input);
  if (!startConversion(s.conversion, s.input, rate, mono, error)) return false;
  if (request.highpassHz > 0) {
    s.filtering = telephony::designHighpass(s.highpass, request.highpassHz, rate,
                                            s.conversion.outputChannels);
    if (!s.filtering) {
      error = "--highpass " + std::to_string(static_cast<long>(std::lround(request.highpassHz))) +
              " Hz is not below half the output rate (" + std::to_string(rate / 2) + " Hz)";
      return false;
    }
  }
  return true;
}

// The next frames of the signal; 0 at the end, -1 on an error.
long readSignal(Signal& s, float* samples, long frames, std::string& error) {
  const long got = readConvertedFloat(s.conversion, samples, frames);
  if (got < 0) {
    error = s.conversion.error;
    return -1;
  }
  if (s.filtering) telephony::runHighpass(s.highpass, samples, got);
  return got;
}

void closeSignal(Signal& s) {
  if (!s.open) return;
  endConversion(s.conversion);
  closeAudioInput(s.input);
  s.open = false;
}

// GSM 06.10 and G.722 change the level of what they code (GSM takes off about 0.7 LU of speech):
// the loudness of such a file is measured on the signal as the codec gives it back, so that the
// file plays at the loudness asked for.
struct RoundTrip {
  bool active = false;
  gsm codec = nullptr;
  void* g722Encoder = nullptr;
  void* g722Decoder = nullptr;
  std::vector<int16_t> held;  // GSM: samples waiting for a whole frame of 160
  std::vector<uint8_t> bytes;
  std::vector<int16_t> decoded;
  uint64_t clipped = 0;  // unused: the measure does not report clipping
};

bool startRoundTrip(RoundTrip& r, TelephonyFormat format, std::string& error) {
  if (format == TelephonyFormat::kGsmRaw || format == TelephonyFormat::kGsmWave) {
    // The two packings of GSM 06.10 code the same parameters: the raw one stands for both.
    r.codec = gsm_create();
    if (r.codec == nullptr) {
      error = "cannot create a GSM codec state";
      return false;
    }
    r.active = true;
  } else if (format == TelephonyFormat::kG722) {
    const SpandspCalls* sp = spandsp(error);
    if (sp == nullptr) return false;
    r.g722Encoder = sp->encodeInit(nullptr, 64000, 0);
    r.g722Decoder = sp->decodeInit(nullptr, 64000, 0);
    if (r.g722Encoder == nullptr || r.g722Decoder == nullptr) {
      error = "cannot create a G.722 codec state";
      return false;
    }
    r.active = true;
  }
  return true;
}

// Codes and decodes `count` mono samples (an even count for G.722); `out` gets what comes back.
void runRoundTrip(RoundTrip& r, const float* samples, size_t count, std::vector<float>& out) {
  out.clear();
  const size_t start = r.held.size();
  r.held.resize(start + count);
  for (size_t i = 0; i < count; ++i) r.held[start + i] = pcm16FromFloat(samples[i], r.clipped);
  size_t used = 0;
  if (r.codec != nullptr) {
    gsm_frame frame;
    int16_t pcm[160];
    for (; used + 160 <= r.held.size(); used += 160) {
      gsm_encode(r.codec, r.held.data() + used, frame);
      gsm_decode(r.codec, frame, pcm);
      for (int16_t v : pcm) out.push_back(v / 32768.0f);
    }
  } else {
    std::string unused;
    const SpandspCalls* sp = spandsp(unused);
    used = r.held.size() & ~static_cast<size_t>(1);
    r.bytes.resize(used / 2);
    r.decoded.resize(used);
    const int bytes = sp->encode(r.g722Encoder, r.bytes.data(), r.held.data(), static_cast<int>(used));
    const int made = sp->decode(r.g722Decoder, r.decoded.data(), r.bytes.data(), bytes);
    for (int i = 0; i < made; ++i) out.push_back(r.decoded[static_cast<size_t>(i)] / 32768.0f);
  }
  r.held.erase(r.held.begin(), r.held.begin() + static_cast<std::ptrdiff_t>(used));
}

void endRoundTrip(RoundTrip& r) {
  if (r.codec != nullptr) gsm_destroy(r.codec);
  std::string unused;
  if (r.g722Encoder != nullptr) spandsp(unused)->encodeFree(r.g722Encoder);
  if (r.g722Decoder != nullptr) spandsp(unused)->decodeFree(r.g722Decoder);
  r = RoundTrip();
}

// Measures the integrated loudness and true peak of the whole signal (EBU R128 through
// libebur128), through the codec of `format` where it changes the level.
bool measureLoudness(Signal& s, TelephonyFormat format, ConvertOutcome& outcome,
                     std::string& error) {
  const Ebur128Calls* eb = ebur128(error);
  if (eb == nullptr) return false;
  RoundTrip roundTrip;
  if (!startRoundTrip(roundTrip, format, error)) {
    endRoundTrip(roundTrip);
    return false;
  }
  outcome.throughCodec = roundTrip.active;
  std::vector<float> coded;
  const int channels = s.conversion.outputChannels;
  ebur128_state* state = eb->init(static_cast<unsigned>(channels),
                                  static_cast<unsigned long>(s.conversion.outputRate),
                                  EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (state == nullptr) {
    error = "cannot measure loudness at " + std::to_string(s.conversion.outputRate) + " Hz";
    return false;
  }
  std::vector<float> samples(static_cast<size_t>(kFrames) * channels);
  bool ok = true;
  for (;;) {
    if (interruptCount > 0) {
      error = "interrupted";
      ok = false;
      break;
    }
    const long got = readSignal(s, samples.data(), kFrames, error);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    const float* measured = samples.data();
    size_t frames = static_cast<size_t>(got);
    if (roundTrip.active) {
      runRoundTrip(roundTrip, samples.data(), frames, coded);
      measured = coded.data();
      frames = coded.size();
    }
    if (eb->addFramesFloat(state, measured, frames) != EBUR128_SUCCESS) {
      error = "measuring the loudness failed";
      ok = false;
      break;
    }
  }
  double loudness = 0;
  double peak = 0;
  if (ok && eb->loudnessGlobal(state, &loudness) != EBUR128_SUCCESS) {
    error = "measuring the loudness failed";
    ok = false;
  }
  for (int ch = 0; ok && ch < channels; ++ch) {
    double p = 0;
    if (eb->truePeak(state, static_cast<unsigned>(ch), &p) != EBUR128_SUCCESS) {
      error = "measuring the true peak failed";
      ok = false;
    }
    if (p > peak) peak = p;
  }
  eb->destroy(&state);
  endRoundTrip(roundTrip);
  if (!ok) return false;
  outcome.measured = true;
  outcome.tooQuiet = !std::isfinite(loudness);
  outcome.loudnessLufs = loudness;
  outcome.truePeakDb = peak > 0 ? 20 * std::log10(peak) : -HUGE_VAL;
  return true;
}

std::string shownName(const std::string& name) { return shown(name); }

}  // namespace

double loudnessGain(double loudnessLufs, double truePeakDb, double targetLufs, bool& limited) {
  const double wanted = targetLufs - loudnessLufs;
  const double most = kMaxTruePeakDb - truePeakDb;
  limited = wanted > most;
  return limited ? most : wanted;
}

bool checkConvertRequest(const ConvertRequest& request, std::string& error) {
  const TelephonyFormatEntry* format = telephonyFormatOfName(request.out);
  if (format == nullptr) {
    error = "the name of OUT (" + shownName(request.out) +
            ") names no format; it ends in one of " + telephonyExtensions();
    return false;
  }
  if (format->rate != 0 && request.rate != 0 && request.rate != format->rate) {
    error = std::string("a ") + format->extension + " file is " + kilohertz(format->rate) +
            " mono: --rate " + std::to_string(request.rate) + " does not fit it";
    return false;
  }
  const int rate = format->rate != 0 ? format->rate : request.rate;
  if (request.highpassHz > 0 && rate != 0 && request.highpassHz >= rate / 2.0) {
    error = std::string("a ") + format->extension + " file at " + kilohertz(rate) +
            " holds nothing above " + std::to_string(rate / 2) + " Hz: --highpass " +
            std::to_string(static_cast<long>(std::lround(request.highpassHz))) +
            " does not fit it";
    return false;
  }
  return true;
}

bool convertFile(const ConvertRequest& request, ConvertOutcome& outcome, std::string& error) {
  outcome = ConvertOutcome();
  const TelephonyFormatEntry* format = telephonyFormatOfName(request.out);
  if (format == nullptr || !checkConvertRequest(request, error)) return false;
  outcome.format = format;
  const bool mono = format->format != TelephonyFormat::kWave || request.mono;

  Signal signal;
  if (!openSignal(signal, request, *format, mono, error)) {
    closeSignal(signal);
    return false;
  }
  outcome.inputKind = signal.input.description;
  outcome.rate = signal.conversion.outputRate;
  outcome.channels = signal.conversion.outputChannels;

  float gain = 1.0f;
  if (request.loudness) {
    const bool measured = measureLoudness(signal, format->format, outcome, error);
    closeSignal(signal);
    if (!measured) return false;
    if (!outcome.tooQuiet) {
      outcome.gainDb = loudnessGain(outcome.loudnessLufs, outcome.truePeakDb,
                                    request.loudnessLufs, outcome.gainLimited);
      gain = static_cast<float>(std::pow(10.0, outcome.gainDb / 20));
    }
    // The second reading gives the same samples: the decoders and the resampler are
    // deterministic.
    if (!openSignal(signal, request, *format, mono, error)) {
      closeSignal(signal);
      return false;
    }
  }

  OutputFile output;
  if (!openOutputFile(request.out.c_str(), request.in.c_str(), output, error)) {
    closeSignal(signal);
    error = "cannot write " + shownName(request.out) + ": " + error;
    return false;
  }
  TelephonyWriter writer;
  bool ok = startTelephonyWriter(writer, output.file, *format, outcome.rate, outcome.channels,
                                 error);
  const size_t channels = static_cast<size_t>(outcome.channels);
  std::vector<float> samples(static_cast<size_t>(kFrames) * channels);
  std::vector<int16_t> pcm(samples.size());
  while (ok) {
    if (interruptCount > 0) {
      error = "interrupted";
      ok = false;
      break;
    }
    const long got = readSignal(signal, samples.data(), kFrames, error);
    if (got < 0) {
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      const size_t n = static_cast<size_t>(got) * channels;
      if (gain != 1.0f) {
        for (size_t i = 0; i < n; ++i) samples[i] *= gain;
      }
      for (size_t i = 0; i < n; ++i) pcm[i] = pcm16FromFloat(samples[i], outcome.clipped);
      ok = writeTelephony(writer, pcm.data(), got, error);
    }
  }
  if (ok && writer.frames == 0) {
    error = "it holds no audio";
    ok = false;
  }
  if (ok) ok = finishTelephonyWriter(writer, error);
  endTelephonyWriter(writer);
  closeSignal(signal);
  outcome.frames = writer.frames;
  if (ok) {
    ok = commitOutputFile(output, error);
  } else {
    abandonOutputFile(output);
  }
  return ok;
}

}  // namespace cli
