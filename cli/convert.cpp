// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/convert.h"

#include <cmath>
#include <vector>

#include "cli/audio_input.h"
#include "cli/audio_output.h"
#include "cli/command_line.h"
#include "cli/libraries.h"
#include "cli/pcm_convert.h"
#include "telephony/g711.h"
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
  if (!openAudioInput(request.in.c_str(), InputPurpose::kEveryAudio,
                      request.raw ? &request.rawFormat : nullptr, s.input, error)) {
    return false;
  }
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

// The loudness and true peak of a file are those of what its decoder gives back: the signal
// with the gain, rounded to 16 bits and, for the codecs, encoded and decoded again. GSM 06.10
// takes about 0.7 LU off speech and is not linear in level; G.711 quantises a peak by up to half
// a step of its segment.
struct RoundTrip {
  TelephonyFormat format = TelephonyFormat::kWave;
  gsm codec = nullptr;    // GSM's encoder and decoder: libgsm's state serves one of them
  gsm decoder = nullptr;
  void* g722Encoder = nullptr;
  void* g722Decoder = nullptr;
  std::vector<int16_t> held;  // samples waiting for a whole GSM frame, or an even count for G.722
  std::vector<uint8_t> bytes;
  std::vector<int16_t> decoded;
  uint64_t clipped = 0;  // the writing pass reports clipping; the measure does not
};

bool startRoundTrip(RoundTrip& r, TelephonyFormat format, std::string& error) {
  r.format = format;
  if (format == TelephonyFormat::kGsmRaw || format == TelephonyFormat::kGsmWave) {
    // The two packings of GSM 06.10 code the same parameters: the raw one stands for both.
    r.codec = gsm_create();
    r.decoder = gsm_create();
    if (r.codec == nullptr || r.decoder == nullptr) {
      error = "cannot create a GSM codec state";
      return false;
    }
  } else if (format == TelephonyFormat::kG722) {
    const SpandspCalls* sp = spandsp(error);
    if (sp == nullptr) return false;
    r.g722Encoder = sp->encodeInit(nullptr, 64000, 0);
    r.g722Decoder = sp->decodeInit(nullptr, 64000, 0);
    if (r.g722Encoder == nullptr || r.g722Decoder == nullptr) {
      error = "cannot create a G.722 codec state";
      return false;
    }
  }
  return true;
}

// `count` samples (interleaved; only WAVE has more than one channel) with `gain`, as the file's
// decoder gives them back, into `out`.
void runRoundTrip(RoundTrip& r, const float* samples, size_t count, float gain,
                  std::vector<float>& out) {
  out.clear();
  const size_t start = r.held.size();
  r.held.resize(start + count);
  for (size_t i = 0; i < count; ++i) r.held[start + i] = pcm16FromFloat(samples[i] * gain, r.clipped);
  size_t used = r.held.size();
  switch (r.format) {
    case TelephonyFormat::kWave:
    case TelephonyFormat::kSlin:
      for (int16_t v : r.held) out.push_back(v / 32768.0f);
      break;
    case TelephonyFormat::kUlaw:
    case TelephonyFormat::kAlaw:
      for (int16_t v : r.held) {
        const int16_t back = r.format == TelephonyFormat::kUlaw
                                 ? telephony::linearFromUlaw(telephony::ulawFromLinear(v))
                                 : telephony::linearFromAlaw(telephony::alawFromLinear(v));
        out.push_back(back / 32768.0f);
      }
      break;
    case TelephonyFormat::kGsmRaw:
    case TelephonyFormat::kGsmWave: {
      gsm_frame frame;
      int16_t pcm[160];
      used = 0;
      for (; used + 160 <= r.held.size(); used += 160) {
        gsm_encode(r.codec, r.held.data() + used, frame);
        gsm_decode(r.decoder, frame, pcm);
        for (int16_t v : pcm) out.push_back(v / 32768.0f);
      }
      break;
    }
    case TelephonyFormat::kG722: {
      std::string unused;
      const SpandspCalls* sp = spandsp(unused);
      used = r.held.size() & ~static_cast<size_t>(1);
      r.bytes.resize(used / 2);
      r.decoded.resize(used);
      const int bytes =
          sp->encode(r.g722Encoder, r.bytes.data(), r.held.data(), static_cast<int>(used));
      const int made = sp->decode(r.g722Decoder, r.decoded.data(), r.bytes.data(), bytes);
      for (int i = 0; i < made; ++i) out.push_back(r.decoded[static_cast<size_t>(i)] / 32768.0f);
      break;
    }
  }
  r.held.erase(r.held.begin(), r.held.begin() + static_cast<std::ptrdiff_t>(used));
}

void endRoundTrip(RoundTrip& r) {
  if (r.codec != nullptr) gsm_destroy(r.codec);
  if (r.decoder != nullptr) gsm_destroy(r.decoder);
  std::string unused;
  if (r.g722Encoder != nullptr) spandsp(unused)->encodeFree(r.g722Encoder);
  if (r.g722Decoder != nullptr) spandsp(unused)->decodeFree(r.g722Decoder);
  r = RoundTrip();
}

struct Measure {
  double lufs = 0;    // -inf when no block passed the gate
  double peakDb = 0;  // true peak, dBTP
};

// Measures the integrated loudness and true peak (EBU R128 through libebur128) of the whole
// signal with `gain` (dB), as the decoder of `format` gives it back.
bool measure(Signal& s, TelephonyFormat format, double gainDb, Measure& m, std::string& error) {
  const Ebur128Calls* eb = ebur128(error);
  if (eb == nullptr) return false;
  RoundTrip roundTrip;
  if (!startRoundTrip(roundTrip, format, error)) {
    endRoundTrip(roundTrip);
    return false;
  }
  const float gain = static_cast<float>(std::pow(10.0, gainDb / 20));
  std::vector<float> coded;
  const int channels = s.conversion.outputChannels;
  ebur128_state* state = eb->init(static_cast<unsigned>(channels),
                                  static_cast<unsigned long>(s.conversion.outputRate),
                                  EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (state == nullptr) {
    endRoundTrip(roundTrip);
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
    runRoundTrip(roundTrip, samples.data(), static_cast<size_t>(got) * channels, gain, coded);
    if (eb->addFramesFloat(state, coded.data(), coded.size() / channels) != EBUR128_SUCCESS) {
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
  m.lufs = loudness;
  m.peakDb = peak > 0 ? 20 * std::log10(peak) : -HUGE_VAL;
  return true;
}

std::string shownName(const std::string& name) { return shown(name); }

}  // namespace

double loudnessGain(double loudnessLufs, double truePeakDb, double targetLufs, bool& limited) {
  const double wanted = targetLufs - loudnessLufs;
  const double most = kTruePeakAimDb - truePeakDb;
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
    // The gain from a measure at 0 dB; then, where the codec is not linear in level or the peak
    // comes near its limit, measures at the gain found, each correcting it by what the file
    // would miss, until it is within 0.05 LU of the target (or, stopped by the peak, within
    // 0.05 dB of the peak's aim) and the peak within its aim. Each measure reads the input
    // again: the decoders and the resampler give the same samples every time.
    Measure m;
    bool ok = measure(signal, format->format, 0.0, m, error);
    outcome.measured = ok;
    outcome.loudnessLufs = m.lufs;
    outcome.truePeakDb = m.peakDb;
    outcome.tooQuiet = ok && !std::isfinite(m.lufs);
    double gainDb = 0;
    if (ok && !outcome.tooQuiet) {
      gainDb = loudnessGain(m.lufs, m.peakDb, request.loudnessLufs, outcome.gainLimited);
      const bool linear = format->format == TelephonyFormat::kWave ||
                          format->format == TelephonyFormat::kSlin;
      bool check = !linear || m.peakDb + gainDb > kTruePeakAimDb - 0.5;
      outcome.reachedLufs = m.lufs + gainDb;
      outcome.reachedPeakDb = m.peakDb + gainDb;
      // The highest gain measured within the peak's aim, with what it gave.
      double bestGain = -HUGE_VAL;
      Measure best;
      int passes = 0;
      double measuredGain = 0;  // the gain of the last measure, m
      for (; ok && check && passes < kMostMeasures; ++passes) {
        closeSignal(signal);
        ok = openSignal(signal, request, *format, mono, error) &&
             measure(signal, format->format, gainDb, m, error);
        if (!ok) break;
        measuredGain = gainDb;
        const double short_ = request.loudnessLufs - m.lufs;  // LU the file misses
        const double room = kTruePeakAimDb - m.peakDb;        // dB the peak may still rise
        if (room >= 0 && gainDb > bestGain) {
          bestGain = gainDb;
          best = m;
        }
        if (room >= 0 && (std::fabs(short_) < 0.05 || (room < short_ && room < 0.05))) {
          check = false;
        } else {
          gainDb += std::min(short_, room);
        }
      }
      if (ok && check && bestGain > -HUGE_VAL) {
        gainDb = bestGain;  // no measure settled: the best one within the peak's aim
        check = false;
      }
      if (ok && passes > 0) {
        if (gainDb == bestGain) {
          outcome.reachedLufs = best.lufs;
          outcome.reachedPeakDb = best.peakDb;
        } else {  // a last correction, reckoned from the last measure
          outcome.reachedLufs = m.lufs + (gainDb - measuredGain);
          outcome.reachedPeakDb = m.peakDb + (gainDb - measuredGain);
        }
        outcome.gainLimited = outcome.reachedLufs < request.loudnessLufs - 0.05;
      }
      gain = static_cast<float>(std::pow(10.0, gainDb / 20));
    }
    outcome.gainDb = gainDb;
    closeSignal(signal);
    if (!ok) return false;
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
