// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar info FILE [--frames] [--json]: what libquenbar sees in an MPEG audio file, without
// decoding it: the format, the exact length (gapless), where the encoder's delay and padding
// come from, the description frame, the tags, and on request every frame.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <quenbar/mp3.h>

#include "cli/audio_input.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/paths.h"

namespace cli {
namespace {

// Handed to parseArguments for help and usage errors.
const char kInfoUsage[] =
    "usage: quenbar info [--frames] [--json] FILE\n"
    "\n"
    "Describes the MPEG audio stream in FILE without decoding it: version, layer, sample rate,\n"
    "channel mode, bitrate, frames, the exact length in samples per channel (what quenbar\n"
    "decode FILE OUT writes: gapless), the encoder's delay and padding and where they come\n"
    "from (LAME tag, VBRI header, iTunSMPB, or none), the description frame (Xing, Info,\n"
    "VBRI: not audio), the tags skipped (ID3v2, ID3v1, APE, Lyrics3), the text tags under\n"
    "their Vorbis comment names (TITLE, ARTIST, ALBUM ...) and the pictures (type, MIME type,\n"
    "size).\n"
    "\n"
    "  --frames   list every frame: offset and length in bytes, header values, kind\n"
    "  --json     the same as one JSON object (keys: docs/command-line.md)\n"
    "\n"
    "Exit status: 0 done, 1 FILE cannot be read or holds no MPEG audio, 2 wrong usage,\n"
    "128 + N when signal N ended it (130 Ctrl-C).\n";

// Both tables are indexed by a frame's mode & 3, so one index gives the text spelling and the JSON
// key of the same mode.
const char* const kModes[4] = {"stereo", "joint stereo", "dual channel", "single channel"};
const char* const kJsonModes[4] = {"stereo", "joint_stereo", "dual_channel", "single_channel"};

// Version 25 prints as "2.5"; any other value prints as its number, so 1 gives "1".
std::string versionText(int version) {
  return version == 25 ? "2.5" : std::to_string(version);
}

// Any value other than 1 or 2 is shown as "III".
const char* layerText(int layer) { return layer == 1 ? "I" : layer == 2 ? "II" : "III"; }

// Labels for the text report; gaplessKey gives the JSON spellings of the same sources, and any
// other source is "none" in both.
const char* gaplessText(int source) {
  switch (source) {
    case QUENBAR_MP3_GAPLESS_LAME: return "LAME tag";
    case QUENBAR_MP3_GAPLESS_VBRI: return "VBRI header";
    case QUENBAR_MP3_GAPLESS_ITUNES: return "iTunSMPB comment";
    default: return "none";
  }
}

const char* gaplessKey(int source) {
  switch (source) {
    case QUENBAR_MP3_GAPLESS_LAME: return "lame";
    case QUENBAR_MP3_GAPLESS_VBRI: return "vbri";
    case QUENBAR_MP3_GAPLESS_ITUNES: return "itunes";
    default: return "none";
  }
}

// Used only in the text report; the JSON output spells the same kinds in lower case where
// vbr_header is set.
const char* vbrHeaderText(int kind) {
  switch (kind) {
    case QUENBAR_MP3_VBR_HEADER_XING: return "Xing";
    case QUENBAR_MP3_VBR_HEADER_INFO: return "Info";
    case QUENBAR_MP3_VBR_HEADER_VBRI: return "VBRI";
    default: return "none";
  }
}

// ID3v2's picture types (APIC).
const char* pictureTypeText(int type) {
  // 21 names for types 0 to 20, in type order; anything outside that range, negative included,
  // gives "unknown".
  static const char* const kTypes[] = {
      "other", "file icon", "other file icon", "front cover", "back cover", "leaflet page",
      "media", "lead artist", "artist", "conductor", "band", "composer", "lyricist",
      "recording location", "during recording", "during performance", "video screen capture",
      "a bright coloured fish", "illustration", "band logotype", "publisher logotype"};
  return type >= 0 && type < static_cast<int>(sizeof kTypes / sizeof kTypes[0]) ? kTypes[type] : "unknown";
}

// Anything that is neither a description nor a silent frame is reported as audio.
const char* kindKey(int kind) {
  return kind == QUENBAR_MP3_FRAME_DESCRIPTION ? "description"
         : kind == QUENBAR_MP3_FRAME_SILENT    ? "silent"
                                               : "audio";
}

// What another audio format is, by its container: "another audio format (WAVE)".
std::string otherFormat(const std::string& name) {
  // Up to 64 bytes of the file's start; if it cannot be opened, size stays 0 and containerName is
  // given no bytes.
  uint8_t head[64] = {};
  size_t size = 0;
  if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
    size = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  // After an ID3v2 tag the container is further on; its name is then not looked for.
  const char* kind = containerName(head, size);
  return kind == nullptr ? "another audio format"
                         : std::string("another audio format (") + kind + ")";
}

// The figures of the stream's frames, gathered frame by frame as the walk gives them: nothing
// is kept per frame, so that the memory stays the same whatever the length.
struct Figures {
  quenbar_mp3_frame first{};  // the first audio frame
  // False until the first audio frame is copied into first; infoCommand also sets it for a stream
  // whose only kind of frame is a description frame.
  bool haveFirst = false;
  int64_t description = -1;  // the index of the description frame
  // Every frame the walk gives, description and silent frames included, as with frameBytes.
  int64_t frames = 0;
  int64_t audioFrames = 0;
  int64_t silentFrames = 0;
  // Bytes of all frames, used for other_bytes and the free-format bitrate.
  int64_t frameBytes = 0;
  int64_t audioSamples = 0;  // per channel, over the audio frames
  // Sum of each audio frame's bitrate, divided by audioFrames for the variable average.
  double kbpsSum = 0;
  // Stays true while every audio frame has the first audio frame's bitrate.
  bool constant = true;
  // Audio frames whose layer or sample rate differs from the first audio frame's, wherever they
  // lie.
  int64_t otherStreams = 0;
  // Audio frames per channel mode, indexed by mode & 3.
  int64_t modeFrames[4] = {0, 0, 0, 0};
  // Only the first description frame is kept here.
  quenbar_mp3_frame descriptionFrame{};
  // The first audio frame of another sample rate or layer than the first, and its index.
  quenbar_mp3_frame change{};
  int64_t changeIndex = -1;
};

// Walk callback: each frame gets the index it arrives at, starting at 0, and adds its length to
// frameBytes. A description frame counts only there and in frames; a silent frame counts as silent
// and, if its layer is not 0, also as audio. Returns 0 every time.
int countFrame(void* context, const quenbar_mp3_frame* f) {
  auto* g = static_cast<Figures*>(context);
  const int64_t index = g->frames++;
  g->frameBytes += f->length;
  if (f->kind == QUENBAR_MP3_FRAME_DESCRIPTION) {
    if (g->description < 0) {
      g->description = index;
      g->descriptionFrame = *f;
    }
    return 0;
  }
  if (f->kind == QUENBAR_MP3_FRAME_SILENT) ++g->silentFrames;
  // Frames with layer 0 count in frames, frameBytes and possibly silentFrames, but not as audio.
  if (f->layer == 0) return 0;
  ++g->audioFrames;
  g->audioSamples += f->samples;
  if (!g->haveFirst) {
    g->first = *f;
    g->haveFirst = true;
  }
  g->kbpsSum += f->bitrate_kbps;
  if (f->bitrate_kbps != g->first.bitrate_kbps) g->constant = false;
  // If frames 0 to 99 are at 44100 Hz and frame 100 at 48000 Hz, change is frame 100 with
  // changeIndex 100, and every later frame not at 44100 Hz adds to otherStreams, even after a
  // switch back.
  if (f->layer != g->first.layer || f->sample_rate != g->first.sample_rate) {
    ++g->otherStreams;
    if (g->changeIndex < 0) {
      g->change = *f;
      g->changeIndex = index;
    }
  }
  ++g->modeFrames[f->mode & 3];
  return 0;
}

// The frame list, printed as the walk gives the frames: a table row, or a JSON object in the
// layout of the whole object's (two spaces a level, the list at the second level).
struct Listing {
  // True for JSON objects, false for table rows.
  bool json;
  // Frames printed so far; 0 means no comma goes before the JSON object.
  int64_t index;
};

// Each JSON object starts on its own line, with a comma before it except the first, so the caller
// only opens and closes the array; the table row uses the column widths of the header that
// infoCommand prints.
int printFrame(void* context, const quenbar_mp3_frame* f) {
  auto* l = static_cast<Listing*>(context);
  if (l->json) {
    std::printf("%s\n    {\n      \"offset\": %" PRId64 ",\n      \"length\": %d,\n"
                "      \"version\": \"%s\",\n      \"layer\": %d,\n      \"sample_rate\": %d,\n"
                "      \"bitrate_kbps\": %d,\n      \"mode\": \"%s\",\n      \"samples\": %d,\n"
                "      \"kind\": \"%s\"\n    }",
                l->index == 0 ? "" : ",", f->offset, f->length, versionText(f->version).c_str(),
                f->layer, f->sample_rate, f->bitrate_kbps, kJsonModes[f->mode & 3], f->samples,
                kindKey(f->kind));
  } else {
    std::printf("%8" PRId64 " %10" PRId64 " %6d %7s %5d %6d %5d  %-14s %s\n", l->index, f->offset,
                f->length, versionText(f->version).c_str(), f->layer, f->sample_rate,
                f->bitrate_kbps, kModes[f->mode & 3], kindKey(f->kind));
  }
  ++l->index;
  return 0;
}

}  // namespace

// Checks FILE, opens it with libquenbar, collects tags and pictures, and walks the frames once to
// gather figures. It then derives length, bitrate and modes, and prints them as text or as one
// JSON object. With --frames the frames are walked a second time while they are printed. Each
// return after the open closes the handle first.
int infoCommand(int argc, char** argv) {
  std::string name;
  bool listFrames = false;
  bool json = false;
  CLI::App app;
  app.add_option("FILE", name)->required();
  app.add_flag("--frames", listFrames);
  app.add_flag("--json", json);
  // A result of 0 or more ends the command with that status; a negative one lets it go on.
  const int parsed = parseArguments(app, "info", kInfoUsage, argc, argv);
  if (parsed >= 0) return parsed;
  catchSignals("info", SignalMode::kEndAtOnce);

  const std::string shownName = shown(name);
  std::string error;
  // When checkInput leaves error empty, the message speaks of standard input instead.
  if (checkInput(name, error) != InputCheck::kFile) {
    std::fprintf(stderr, "quenbar info: cannot read %s: %s\n", shownName.c_str(),
                 error.empty() ? "standard input is not taken; give a file" : error.c_str());
    return kExitFailed;
  }
  // Standard output opened on the input (1<>FILE) would overwrite it with the description.
  if (standardOutputIs(name)) {
    std::fprintf(stderr, "quenbar info: cannot write standard output: it is the input file "
                 "itself; it is left as it is\n");
    return kExitFailed;
  }
  // The size serves both the empty-file check and other_bytes.
  struct stat st;
  if (statPath(name, &st) != 0) {
    std::fprintf(stderr, "quenbar info: cannot read %s: %s\n", shownName.c_str(),
                 systemReason().c_str());
    return kExitFailed;
  }
  // A zero-length file is refused here, before the library is asked to open it.
  if (st.st_size == 0) {
    std::fprintf(stderr, "quenbar info: cannot read %s: the file is empty\n", shownName.c_str());
    return kExitFailed;
  }
  int result = 0;
  quenbar_mp3* h = quenbar_mp3_open_file(name.c_str(), 0, &result);
  if (h == nullptr) {
    // The reason depends on the code: no frames, another format named by its container through
    // otherFormat, or the library's own text.
    std::string reason = result == QUENBAR_MP3_ENOAUDIO ? "no MPEG audio frames found"
                                                        : quenbar_strerror(result);
    if (result == QUENBAR_MP3_EFORMAT) reason = "not MPEG audio: " + otherFormat(name);
    std::fprintf(stderr, "quenbar info: %s: %s\n", shownName.c_str(), reason.c_str());
    return kExitFailed;
  }
  quenbar_mp3_info info;
  quenbar_mp3_tags tags;
  quenbar_mp3_get_info(h, &info);
  quenbar_mp3_get_tags(h, &tags);
  // The text tags in their order, values of one name together under its first place.
  std::vector<std::pair<std::string, std::vector<std::string>>> metadata;
  for (int i = 0, n = quenbar_mp3_tag_count(h); i < n; ++i) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (quenbar_mp3_tag_at(h, i, &key, &value) != 0) continue;
    auto at = std::find_if(metadata.begin(), metadata.end(), [&](const auto& m) { return m.first == key; });
    if (at == metadata.end()) at = metadata.insert(metadata.end(), {key, {}});
    at->second.push_back(value);
  }
  struct Picture {
    int type;
    std::string mime, description;
    size_t size;
  };
  std::vector<Picture> pictures;  // copies: the handle's strings end with it
  // A picture that cannot be read is reported on standard error and skipped; the exit status is
  // not affected.
  for (int i = 0, n = quenbar_mp3_picture_count(h); i < n; ++i) {
    quenbar_mp3_picture p;
    const int got = quenbar_mp3_get_picture(h, i, &p);
    if (got != 0) {
      std::fprintf(stderr, "quenbar info: %s: picture %d: %s\n", shownName.c_str(), i, quenbar_strerror(got));
      continue;
    }
    pictures.push_back({p.type, p.mime, p.description, p.size});
  }
  Figures figures;
  // A negative result is an error code, passed to quenbar_strerror.
  const int64_t walked = quenbar_mp3_walk_frames(h, countFrame, &figures);
  if (walked < 0) {
    quenbar_mp3_close(h);
    std::fprintf(stderr, "quenbar info: %s: %s\n", shownName.c_str(),
                 quenbar_strerror(static_cast<int>(walked)));
    return kExitFailed;
  }
  // A description frame alone: an empty stream in its format.
  if (!figures.haveFirst && figures.description >= 0) {
    // With no audio frames constant stays true, so bitrateMode below is free or constant and the
    // variable average never divides by an audioFrames of 0.
    figures.first = figures.descriptionFrame;
    figures.haveFirst = true;
  }
  if (!figures.haveFirst) {
    quenbar_mp3_close(h);
    std::fprintf(stderr, "quenbar info: %s: no MPEG audio frames found\n", shownName.c_str());
    return kExitFailed;
  }
  const quenbar_mp3_frame* first = &figures.first;
  const int64_t frameBytes = figures.frameBytes;
  const int64_t audioFrames = figures.audioFrames;
  const int64_t silentFrames = figures.silentFrames;
  const int64_t otherStreams = figures.otherStreams;
  const int64_t* modeFrames = figures.modeFrames;
  const bool constant = figures.constant;
  const double kbpsSum = figures.kbpsSum;
  const int64_t audioSamples = figures.audioSamples;
  // Where the stream changes its sample rate or layer, quenbar decode stops (as the export does):
  // the length is the part before the change, up to where the frame of the new format begins in
  // the output (0 inside the encoder delay; a change after the end is no change).
  const quenbar_mp3_frame* change = figures.changeIndex >= 0 ? &figures.change : nullptr;
  // With info.length 100000, a change at position 50000 gives length 50000 and one at -576 gives
  // 0; a change at 100000 or later is dropped and length stays info.length.
  if (change != nullptr && change->position >= info.length) change = nullptr;
  const int64_t length = change != nullptr ? std::max<int64_t>(change->position, 0) : info.length;
  // The frame list, walked again as it is printed. False when the walk failed.
  auto listFramesNow = [&](bool asJson) {
    Listing listing{asJson, 0};
    const int64_t again = quenbar_mp3_walk_frames(h, printFrame, &listing);
    if (again < 0) {
      // Standard output is flushed first so the frames already printed come out before the error
      // message.
      std::fflush(stdout);
      std::fprintf(stderr, "quenbar info: %s: %s\n", shownName.c_str(),
                   quenbar_strerror(static_cast<int>(again)));
      return false;
    }
    return true;
  };
  const int64_t tagBytes = tags.id3v2 + tags.id3v1 + tags.ape + tags.lyrics3;
  // Whatever is neither tag nor frame: a file of 1000000 bytes with 4096 tag bytes and 995000
  // frame bytes has 904 other bytes.
  const int64_t otherBytes = static_cast<int64_t>(st.st_size) - tagBytes - frameBytes;
  // 441000 samples at 44100 Hz give 10.0 seconds.
  const double duration = static_cast<double>(length) / info.sample_rate;
  // Seconds of the audio frames at the first frame's rate, used only for the free-format bitrate.
  const double frameSeconds = static_cast<double>(audioSamples) / first->sample_rate;
  // A first bitrate of 0 shared by every audio frame is free format; otherwise one shared bitrate
  // is constant and anything else variable.
  const std::string bitrateMode = first->bitrate_kbps == 0 && constant ? "free"
                                  : constant                          ? "constant"
                                                                      : "variable";
  // Free format derives kbit/s from bytes over time: 100000 frame bytes over 5 seconds give 100000
  // * 8 / 5 / 1000 = 160. The variable case takes the mean of the frame bitrates, so frames at 128
  // and 192 average 160.
  const double kbps = bitrateMode == "free" ? (frameSeconds > 0 ? frameBytes * 8.0 / frameSeconds / 1000.0 : 0.0)
                      : bitrateMode == "constant" ? first->bitrate_kbps
                                                  : kbpsSum / static_cast<double>(audioFrames);
  // The first frame's mode first, then any others the stream switches to.
  std::vector<int> modes;
  const int firstMode = first->mode & 3;
  // The first frame's mode is tried first and skipped later in its normal place; modes with no
  // audio frames are left out. A first mode of 1 with some stereo frames gives [1, 0].
  for (int m : {firstMode, 0, 1, 2, 3}) {
    if (modeFrames[m] == 0 || (m == firstMode && !modes.empty())) continue;
    modes.push_back(m);
  }
  // With no audio frames every count is 0, so only the first frame's mode is listed.
  if (modes.empty()) modes.push_back(firstMode);

  if (json) {
    // ordered_json keeps keys in insertion order, which becomes the order of the output.
    nlohmann::ordered_json j;
    j["file"] = name;
    j["version"] = versionText(first->version);
    j["layer"] = first->layer;
    j["sample_rate"] = info.sample_rate;
    j["channels"] = info.channels;
    j["channel_modes"] = nlohmann::json::array();
    for (int m : modes) j["channel_modes"].push_back(kJsonModes[m]);
    j["bitrate_mode"] = bitrateMode;
    // Always a number with a fraction (128.0, 131.4): one type whatever the bitrate mode.
    j["bitrate_kbps"] = static_cast<double>(std::round(kbps * 10) / 10);
    j["frames"] = figures.frames;
    j["audio_frames"] = audioFrames;
    j["silent_frames"] = silentFrames;
    j["samples_per_channel"] = length;
    j["duration_seconds"] = duration;
    j["encoder_delay"] = info.encoder_delay;
    j["encoder_padding"] = info.encoder_padding;
    j["gapless_source"] = gaplessKey(info.gapless_source);
    j["vbr_header"] = info.vbr_header == QUENBAR_MP3_VBR_HEADER_XING   ? "xing"
                      : info.vbr_header == QUENBAR_MP3_VBR_HEADER_INFO ? "info"
                      : info.vbr_header == QUENBAR_MP3_VBR_HEADER_VBRI ? "vbri"
                                                                       : "none";
    j["tags"] = {{"id3v2", tags.id3v2}, {"id3v1", tags.id3v1}, {"ape", tags.ape},
                 {"lyrics3", tags.lyrics3}};
    j["other_bytes"] = otherBytes;
    j["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [key, values] : metadata) j["metadata"][key] = values;
    j["pictures"] = nlohmann::json::array();
    for (const auto& p : pictures) {
      j["pictures"].push_back({{"type", p.type},
                               {"type_name", pictureTypeText(p.type)},
                               {"mime", p.mime},
                               {"description", p.description},
                               {"size", p.size}});
    }
    // Present only when such frames exist, as with format_change and vbr_header_frames below.
    if (otherStreams > 0) j["frames_of_another_stream"] = otherStreams;
    if (change != nullptr) {
      j["format_change"] = {{"sample", length},
                            {"frame", figures.changeIndex},
                            {"offset", change->offset},
                            {"sample_rate", change->sample_rate},
                            {"layer", change->layer}};
    }
    if (info.header_frames > 0) j["vbr_header_frames"] = info.header_frames;
    // Names that are not UTF-8 are shown with replacement characters rather than refused.
    std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!listFrames) {
      std::printf("%s\n", text.c_str());
      quenbar_mp3_close(h);
      return kExitDone;
    }
    // The object without its closing brace, then the frame list as the frames come.
    text.resize(text.size() - 2);
    std::printf("%s,\n  \"frame_list\": [", text.c_str());
    const bool listed = listFramesNow(true);
    // Closed before the result is checked, so both paths close the handle once.
    quenbar_mp3_close(h);
    if (!listed) return kExitFailed;
    std::printf("\n  ]\n}\n");
    return kExitDone;
  }

  std::printf("file: %s\n", shownName.c_str());
  std::printf("format: MPEG-%s Layer %s\n", versionText(first->version).c_str(),
              layerText(first->layer));
  std::printf("sample rate: %d Hz\n", info.sample_rate);
  std::string modeLine;
  // A count follows a mode only when it does not cover every audio frame: 900 joint stereo and 100
  // stereo frames give "joint stereo (900 frames), stereo (100 frames)".
  for (int m : modes) {
    if (!modeLine.empty()) modeLine += ", ";
    modeLine += kModes[m];
    if (modeFrames[m] != audioFrames) modeLine += " (" + std::to_string(modeFrames[m]) + " frames)";
  }
  std::printf("channel mode: %s\n", modeLine.c_str());
  // Free format rounds with %.0f, while the variable average is floored first, so 159.9 prints as
  // 159 there.
  if (bitrateMode == "free") {
    std::printf("bitrate: free format, %.0f kbit/s from the frame lengths\n", kbps);
  } else if (bitrateMode == "constant") {
    std::printf("bitrate: %d kbit/s constant\n", first->bitrate_kbps);
  } else {
    std::printf("bitrate: %.0f kbit/s average (variable)\n", std::floor(kbps));
  }
  std::printf("frames: %" PRId64 "\n", figures.frames);
  if (figures.description >= 0) {
    std::printf("description frame: %s, frame %" PRId64 " (not audio)\n",
                vbrHeaderText(info.vbr_header), figures.description);
  }
  if (silentFrames > 0) {
    std::printf("frames that give no samples: %" PRId64 " (damaged or cut: silence in their place)\n",
                silentFrames);
  }
  std::printf("length: %" PRId64 " samples per channel%s\n", length,
              change != nullptr ? " (up to the change of format below)" : "");
  std::printf("duration: %.3f s\n", duration);
  if (info.gapless_source == QUENBAR_MP3_GAPLESS_NONE) {
    std::printf("encoder delay and padding: unknown (no tag says them; nothing is cut)\n");
  } else {
    std::printf("encoder delay: %d samples, padding: %d samples (from the %s)\n",
                info.encoder_delay, info.encoder_padding, gaplessText(info.gapless_source));
  }
  std::printf("tags skipped: %" PRId64 " bytes (ID3v2 %" PRId64 ", ID3v1 %" PRId64 ", APE %" PRId64
              ", Lyrics3 %" PRId64 ")\n",
              tagBytes, tags.id3v2, tags.id3v1, tags.ape, tags.lyrics3);
  std::printf("other bytes: %" PRId64 "\n", otherBytes);
  if (!metadata.empty()) std::printf("text tags:\n");
  for (const auto& [key, values] : metadata) {
    for (const std::string& value : values) {
      // Lines after the first of a value (lyrics) are indented under it.
      std::string shownValue;
      for (char c : value) {
        shownValue += c;
        // "  KEY: " is key.size() + 4 characters wide, so each following line starts under the
        // first character of the value.
        if (c == '\n') shownValue += std::string(key.size() + 4, ' ');
      }
      std::printf("  %s: %s\n", key.c_str(), shownValue.c_str());
    }
  }
  for (const auto& p : pictures) {
    // The quoted description is added only when it is not empty.
    std::printf("picture: %s (type %d), %s, %zu bytes%s\n", pictureTypeText(p.type), p.type,
                p.mime.c_str(), p.size, p.description.empty() ? "" : (", \"" + p.description + "\"").c_str());
  }
  // Only when the header's frame count is positive and below the audio frames walked.
  if (info.header_frames > 0 && info.header_frames < audioFrames) {
    std::printf("note: the %s frame count (%" PRId64 ") is less than the stream's frames (%" PRId64
                "): every frame is decoded\n", vbrHeaderText(info.vbr_header), info.header_frames,
                audioFrames);
  }
  // otherStreams is nonzero only when a change frame was recorded, so the else branch covers a
  // change at or after the end, which was dropped above.
  if (change != nullptr) {
    std::printf("note: the stream changes to %d Hz Layer %s at sample %" PRId64 " (frame %" PRId64 ", "
                "offset %" PRId64 "): quenbar decode stops there; %" PRId64 " frames of another "
                "layer or sample rate are not in the length\n",
                change->sample_rate, layerText(change->layer), length, figures.changeIndex,
                change->offset, otherStreams);
  } else if (otherStreams != 0) {
    std::printf("note: %" PRId64 " frames have another layer or sample rate than the first, after "
                "the end (not decoded)\n", otherStreams);
  }
  if (listFrames) {
    // Header widths match the row format in printFrame.
    std::printf("\n%8s %10s %6s %7s %5s %6s %5s  %-14s %s\n", "frame", "offset", "length",
                "version", "layer", "rate", "kbps", "mode", "kind");
    if (!listFramesNow(false)) {
      quenbar_mp3_close(h);
      return kExitFailed;
    }
  }
  quenbar_mp3_close(h);
  return kExitDone;
}

}  // namespace cli
