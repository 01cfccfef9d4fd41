// SPDX-License-Identifier: MIT OR Apache-2.0
// The command-line host's audio input on arbitrary files: telling the kind from the content
// (MPEG audio, WAVE, AIFF, FLAC, Ogg, GSM 6.10 WAVE, raw GSM frames, raw PCM), the readers, and
// the conversion to 16-bit PCM at another rate and in mono, and the headerless telephony files
// told by their names (G.711, G.722, raw GSM). Whatever the bytes, an input either opens with a
// sane format and reads to its end, or is refused with a message. The last byte chooses what is
// asked: GSM only or any audio, the output rate and mono, whether the input is read as
// headerless PCM (as --raw asks) of one or two channels, and the file's name (bits 6 and 7: none,
// .ulaw, .g722, .gsm; a name reads every audio, as quenbar decode and convert do).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/audio_input.h"
#include "cli/pcm_convert.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::string& baseName() {
  static const std::string name = "/dev/shm/quenbar-fuzz-input-" + std::to_string(getpid());
  return name;
}

const char* const kExtensions[4] = {"", ".ulaw", ".G722", ".gsm"};

// A header may claim a rate of 1 Hz: the output is cut off after this many frames.
constexpr long kMaxFrames = 1 << 18;

}  // namespace

// libsndfile's Ogg Vorbis and FLAC readers (and the codec libraries under them) leak a little on
// some damaged files, which the one-shot command does not mind; leaks of this project's own code
// are still found.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvorbis.so\nleak:libvorbisenc.so\nleak:libogg.so\nleak:libFLAC.so\n"
         "leak:libsndfile.so\nleak:libopus.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[size - 1];
  const int named = choice >> 6;
  const std::string name = baseName() + kExtensions[named];
  auto inputName = [&]() -> const std::string& { return name; };
  std::FILE* file = std::fopen(inputName().c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size - 1, file) == size - 1);
  std::fclose(file);

  const cli::InputPurpose purpose = (choice & 1)  ? cli::InputPurpose::kGsmOnly
                                    : named != 0  ? cli::InputPurpose::kEveryAudio
                                                  : cli::InputPurpose::kAnyAudio;
  const int rates[] = {0, 8000, 16000, 44100};
  const int rate = rates[(choice >> 1) & 3];
  const bool mono = (choice & 8) != 0;
  cli::RawFormat raw;
  raw.channels = (choice & 0x20) ? 2 : 1;
  const cli::RawFormat* asked = (choice & 0x10) ? &raw : nullptr;

  cli::AudioInput input;
  std::string error;
  if (!cli::openAudioInput(inputName().c_str(), purpose, asked, input, error)) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(input.state == nullptr);
    std::remove(inputName().c_str());
    return 0;
  }
  FUZZ_CHECK(input.sampleRate > 0 && input.channels > 0 && !input.description.empty());
  FUZZ_CHECK(purpose != cli::InputPurpose::kGsmOnly || input.kind == cli::InputKind::kGsmWave ||
             input.kind == cli::InputKind::kGsmRaw);
  FUZZ_CHECK(purpose != cli::InputPurpose::kAnyAudio || input.kind != cli::InputKind::kGsmWave);
  // A codec's name is read as that codec, unless headerless PCM is asked for.
  if (purpose == cli::InputPurpose::kEveryAudio && asked == nullptr) {
    FUZZ_CHECK(named != 1 || input.description == "G.711 u-law");
    FUZZ_CHECK(named != 2 || (input.description == "G.722" && input.sampleRate == 16000));
    FUZZ_CHECK(named != 3 || input.kind == cli::InputKind::kGsmRaw);
  }
  cli::PcmConversion conversion;
  if (cli::startConversion(conversion, input, rate, mono, error)) {
    const int channels = conversion.outputChannels;
    FUZZ_CHECK(channels == (mono ? 1 : input.channels));
    std::vector<int16_t> pcm(static_cast<size_t>(1000) * channels);
    long total = 0;
    for (;;) {
      const long got = cli::readConverted(conversion, pcm.data(), 1000);
      FUZZ_CHECK(got >= -1 && got <= 1000);
      if (got == -1) FUZZ_CHECK(!conversion.error.empty());
      if (got <= 0) break;
      total += got;
      if (total > kMaxFrames) break;
    }
    cli::endConversion(conversion);
  }
  cli::closeAudioInput(input);
  std::remove(inputName().c_str());
  return 0;
}
