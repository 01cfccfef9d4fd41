// SPDX-License-Identifier: MIT OR Apache-2.0
// The handle behind quenbar/mp3.h: a source of bytes seen through a window, the decoder's
// state, the current frame's samples and the stream's place on its timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quenbar/mp3.h"
#include "mp3/frame/decoder.h"
#include "mp3/front/front.h"
#include "api/tags.h"

namespace quenbar {

// The window over file, callback and feed sources. The driver is told whether the stream ends
// with the window's bytes or more may follow; in the second case it asks for more rather than
// decide on bytes it has not seen, and it never needs more than mp3::kSyncLookahead bytes from
// the frame it is at. Sources without seeking do not know where their tags at the end begin:
// their last kTailHoldBytes are shown to the driver only once the end has come. That holds an
// ID3v1 tag with its extended block, and the APE tags and Lyrics3 blocks that taggers write
// without pictures.
constexpr int32_t kWindowBytes = 36 * 1024;
constexpr int32_t kTailHoldBytes = 4096;
static_assert(kWindowBytes >= mp3::kSyncLookahead + kTailHoldBytes + 4096, "window too small");

enum class SourceKind { kMemory, kFile, kCallbacks, kFeed };

// What nextFrame found.
enum class FrameResult {
  kFrame,          // a frame's samples are in the handle's frame buffer
  kFormatChanged,  // the same, in a new format: the reads say so before giving them
  kEnd,            // the stream has ended
  kNeedMore,       // a feed needs more input
  kFailed,         // the source failed (the handle's error says how)
};

// What the first frame of a stream says about it (Xing/Info with lame's tag, or VBRI).
struct StreamTag {
  int kind;          // QUENBAR_MP3_VBR_HEADER_*; NONE when the frame is audio
  bool haveFrames;   // the header counts the stream's audio frames (it is not one of them)
  uint32_t frames;
  bool haveDelay;    // encoder delay and padding, in samples
  int delay;
  int padding;
};

StreamTag readStreamTag(const uint8_t* frame, int32_t length);

// The frame index of seekable sources, one entry of 8 bytes per frame found: its source offset
// (37 bits, 128 GiB), whether it is a frame the driver passed over (silence on the timeline),
// the free-format length the driver had there (12 bits), whether the driver re-synchronised
// there, whether the frame gave samples, whether it is the description frame, its samples per
// frame, and the Layer III reservoir's size before it (9 bits).
using FrameEntry = uint64_t;
constexpr FrameEntry kEntryPassedOver = 1ull << 37;
constexpr int kEntryFreeFormatShift = 38;
constexpr FrameEntry kEntryResync = 1ull << 50;
constexpr FrameEntry kEntryGaveSamples = 1ull << 51;
constexpr FrameEntry kEntryDescription = 1ull << 52;
constexpr int kEntrySpfShift = 53;
constexpr int kEntryReservoirShift = 55;
constexpr uint64_t kMaxIndexedOffset = (1ull << 37) - 1;
inline uint64_t entryOffset(FrameEntry e) { return e & kMaxIndexedOffset; }
inline int32_t entryFreeFormat(FrameEntry e) {
  return static_cast<int32_t>((e >> kEntryFreeFormatShift) & 0xFFF);
}
inline int entrySamples(FrameEntry e) {
  static const int kSamples[3] = {384, 576, 1152};
  return kSamples[(e >> kEntrySpfShift) & 3];
}
inline int32_t entryReservoir(FrameEntry e) { return static_cast<int32_t>(e >> kEntryReservoirShift); }

// The ID3v2 tag in front (api/id3v2.cpp), read as the tag's bytes pass in any pieces: its text
// frames, comments, lyrics and pictures into a TagStore, and iTunes' gapless values, the comment
// frame "iTunSMPB" (ID3v2.2, 2.3 and 2.4; ISO-8859-1, UTF-16 and UTF-8 text; unsynchronisation
// undone; values that are not plain hexadecimal of their width, negative, or beyond the limits
// below are not found). Only the bodies of the frames read are kept while they pass (pictures:
// their first bytes).
// The largest iTunes values taken (exclusive): 2^20 samples of delay or padding (24 seconds at
// 44.1 kHz), 2^40 samples in all (more than 280 days at 44.1 kHz).
constexpr uint64_t kMaxItunesGap = 1ull << 20;
constexpr uint64_t kMaxItunesCount = 1ull << 40;
struct Id3Scan {
  uint64_t left;      // bytes of the tag still to come
  uint64_t given;     // bytes of the tag taken so far
  uint64_t at;        // the tag's offset of the next stored byte that the frame reader takes
  int stage;
  int version;
  bool tagUnsynchronised;
  bool framesUnsynchronised;
  bool lastFF;
  uint8_t head[10];
  int32_t headHave;
  char id[5];         // the frame's identity (ID3v2.2's as ID3v2.3 names it, where it has one)
  uint8_t frameFlags;
  uint32_t frameSize;
  uint64_t frameAt;   // the tag's offset of the frame's body as stored
  uint32_t skip;      // bytes still to step over
  uint32_t bodyLeft;  // bytes of the frame's body still to keep
  uint32_t tailLeft;  // bytes after them still to step over (a picture's image)
  uint32_t removed;   // zeros that the frame's unsynchronisation removes from its body
  bool countRemoved;
  bool tailFF;
  uint32_t bodyHave;
  uint32_t bodyCapacity;
  uint8_t* body;      // malloc'd; freed by id3ScanReset and id3ScanRelease
  TagStore* store;    // where the items go; null: iTunes' values only
  uint64_t offset;    // the tag's offset in the source (for the pictures)
  bool finished;
  bool failed;        // memory ran out: the tag's items are incomplete
  char year[8];       // ID3v2.3's TYER and TDAT, for DATE at the end
  char dayMonth[8];
  // iTunes' values.
  bool itunesSeen;
  bool found;
  int32_t delay;
  int32_t padding;
  int64_t samples;
};
// Starts reading a tag of `tagBytes` bytes (header included) into `store` (may be null); then
// its bytes in order. At the tag's end, or where its rest cannot be read, the store shows the
// tag's items.
void id3ScanReset(Id3Scan* scan, uint64_t tagBytes, TagStore* store);
void id3ScanBytes(Id3Scan* scan, const uint8_t* data, size_t size);
// Whether nothing more can be found (the tag has ended, or its rest cannot be read).
bool id3ScanDone(const Id3Scan* scan);
// Bytes the reader may step over without looking at them (a frame it does not read); the
// caller then says that it did.
uint64_t id3ScanSkippable(const Id3Scan* scan);
void id3ScanSkip(Id3Scan* scan, uint64_t bytes);
// Frees the body; the scan is then done.
void id3ScanRelease(Id3Scan* scan);

// ---- what the stream is in ---------------------------------------------------------------------

// Bytes the container's magic needs (RIFF's form type ends at byte 12).
constexpr size_t kContainerMagicBytes = 12;

// What the bytes where the audio would begin (after an ID3v2 tag) show.
enum class ContainerKind {
  kNone,      // no container: MPEG audio, if anything
  kOther,     // another audio format's container: AIFF/AIFC, FLAC, Ogg, MP4, Matroska, CAF, AU
  kWave,      // a WAVE file (RIFF, RF64, BW64): its format chunk tells
  kNeedMore,  // fewer than kContainerMagicBytes bytes, and more may follow
};
ContainerKind classifyContainer(const uint8_t* p, size_t n, bool complete);

// The walk over a WAVE file's chunks, one chunk header at a time, from byte 12.
struct WaveWalk {
  bool sizes64;         // RF64/BW64: the data size may be in the ds64 chunk
  bool haveFormat;
  uint16_t formatTag;
  bool haveDataSize64;
  uint64_t dataSize64;
};
enum class WaveStepKind { kNeedMore, kSkip, kData, kEnd };
struct WaveStep {
  WaveStepKind kind;
  uint64_t bytes;      // kSkip: the whole chunk, header and pad byte included; kData: its header
  uint64_t dataSize;   // kData
  bool dataSizeKnown;  // kData: false when the data runs to the end of the file
};
// The most bytes of a chunk a step looks at.
constexpr size_t kWaveStepBytes = 8 + 26;
void waveWalkStart(WaveWalk* walk, const uint8_t* riff);
// The chunk whose header is at p, with n bytes there (`complete`: no more follow them).
WaveStep waveStep(WaveWalk* walk, const uint8_t* p, size_t n, bool complete);
// Whether the format chunk says MPEG audio (tags 0x0050 and 0x0055).
bool waveHoldsMpeg(const WaveWalk& walk);

// mp3::kFirstFrameSearchBytes counts from where the audio begins (after an ID3v2 tag, or at a
// WAVE file's data); the chunks of a WAVE file before its data are looked through as far.
using mp3::kFirstFrameSearchBytes;

// A frame's part held back by a source without seeking while it does not know whether the
// description frame's count is right (see quenbar_mp3::countEnd): its samples at `offset` floats
// into the held buffer, their timeline position, and the frame's format.
struct HeldFrame {
  int32_t offset;
  int32_t samples;  // per channel
  int64_t start;
  mp3::FrameInfo info;
  uint8_t header[4];
};
// The count's cut lies at most 4095 - 529 samples before the end of the counted frames: no more
// than this many frames (of 384 samples or more, a frame passed over in front of one) reach past
// it.
constexpr int kMostHeldFrames = 20;

// Layer III decoders give their output 529 samples late (the filterbanks' delay); gapless
// trimming counts from the stream's start including it, as other decoders do.
constexpr int kLayer3DecoderDelay = 529;

}  // namespace quenbar

struct quenbar_mp3 {
  quenbar::SourceKind kind;
  unsigned flags;
  int error;  // 0, or the error that ended the handle (reads then give QUENBAR_MP3_EFAILED)

  // The source.
  const uint8_t* memory;  // kMemory: the caller's bytes
  uint64_t memorySize;
  std::FILE* file;        // kFile
  char* path;             // kFile: the name it was opened by, for the threads of
                          // quenbar_mp3_decode, which open it again
  void* source;           // kCallbacks
  quenbar_io io;
  bool feedEnded;         // kFeed: the end of input was fed
  bool seekable;          // kFile, kMemory, and callbacks with seek and tell

  // Bytes [audioBegin, audioEnd) of the source are the stream between its tags; audioEnd is
  // UINT64_MAX while the end is not known.
  uint64_t audioBegin;
  uint64_t audioEnd;
  uint64_t readPos;  // source offset of the next byte to read into the window

  // The window: windowLength bytes at window + windowStart, the first of them at source offset
  // windowPos. Null for memory sources, which are their own window.
  uint8_t* window;
  int32_t windowStart;
  int32_t windowLength;
  uint64_t windowPos;
  bool sourceEnded;  // nothing follows the window's bytes (audioEnd reached)
  bool wantMore;     // the driver asked for bytes past the window's
  // Sources without seeking see their tags as they pass: the ID3v2 tag at the front is stepped
  // over as it arrives, the tags at the end are cut once the end is in the window.
  // What comes before the audio: the ID3v2 tag (its iTunes values read as it passes), then a
  // container's header, or a WAVE file's chunks up to its data (leadStage: 0 the tag, 1 the
  // container, 2 the chunks).
  bool leadChecked;       // the audio begins at the window's start
  int leadStage;
  uint64_t skipLeft;      // bytes still to drop (the tag, or a chunk)
  bool skipIsTag;         // they are the ID3v2 tag's
  uint64_t leadBytes;     // size of the leading tag
  quenbar::WaveWalk wave;
  uint64_t received;      // bytes taken from the source
  bool tailTrimmed;
  // The tags stepped over (bytes of each kind): all of them from the open for sources of known
  // size; for the others, as they have been seen.
  mp3::StreamTags tags;

  mp3::DecoderState state;

  // The stream's format, as the next samples have it.
  quenbar_mp3_info info;
  bool haveFormat;
  bool formatPending;  // the frame buffer holds a frame of a new format not yet announced
  bool ended;

  // The current frame's samples (floats; the 16-bit output rounds them).
  float frame[2 * 1152];
  int32_t frameSamples;   // per channel
  int32_t frameChannels;
  int32_t frameRead;      // samples per channel already returned
  int32_t frameLead;      // samples of silence in front of the frame's own (see nextFrame)
  int32_t dropPending;    // a frame of the stream the driver passed over: its samples per frame
  int32_t dropChannels;

  int64_t position;  // samples per channel returned so far

  // The search for the stream's first frame: from searchFrom (a source offset) on, no further
  // than kFirstFrameSearchBytes. The first frame found gives the format of a stream whose frames
  // give no samples (a description frame alone, frames without their reservoir).
  uint64_t searchFrom;
  bool frameFound;
  mp3::FrameInfo firstFound;
  uint8_t firstFoundHeader[4];

  // The timeline: every frame found gives its samples per frame (silence for a frame that could
  // not be decoded), except the stream's description frame. Samples [trimStart, trimEnd) of it
  // are the output; trimEnd is INT64_MAX when the end is not cut.
  int64_t timeline;  // timeline samples before the current frame's
  int64_t trimStart;
  int64_t trimEnd;
  // The timeline's end of the frames the description frame counts, while a source without
  // seeking does not know yet whether more frames follow them (INT64_MAX otherwise). The parts
  // of those frames that the count would cut (the encoder's padding) wait in `held` until it
  // knows: a frame after them shows the count short, and they are output before it; the end of
  // the stream shows it right, and they are dropped. Sources of known length know at the open.
  int64_t countEnd;
  float* held;             // allocated with the description frame's count, when a cut needs it
  int32_t heldCapacity;    // floats
  int32_t heldUsed;        // floats
  quenbar::HeldFrame heldFrames[quenbar::kMostHeldFrames];
  int32_t heldCount;
  int32_t heldNext;        // the next to output, once the count is known short
  bool replaying;
  int32_t frameHeldAt;     // the current frame's samples: -1 the frame buffer, else held + this
  // The frame that showed the count short, decoded into `frame`, waiting for the held ones.
  int32_t pendingSamples;  // with its silence in front
  int32_t pendingLead;
  mp3::FrameInfo pendingInfo;
  uint8_t pendingHeader[4];
  int64_t pendingStart;    // its timeline position
  bool firstFrameSeen;
  int64_t seekFrom;  // timeline sample a seek went to: nothing before it is output
  size_t rollIndex;  // index entry of the next frame of a seek's pre-roll
  size_t rollLeft;   // frames of the pre-roll still to come
  // Where the last seek found its frame in the index, and the timeline before that frame: a
  // later seek to a position after it looks on from there (the threads of quenbar_mp3_decode seek
  // forward piece after piece through long streams).
  size_t seekHintIndex;
  int64_t seekHintStart;

  quenbar::Id3Scan id3;  // the leading tag's items and iTunes' gapless values, as it is read
  quenbar::TagStore tagStore;  // the text tags and pictures
  bool endTagsRead;      // a feed's tags at the end are in the store
  int32_t liveSamples;   // what the decoder gave for a live feed's frame taken on one header
  int64_t walked;        // the timeline's samples from the walk at open; -1 without one

  quenbar::FrameEntry* index;  // seekable sources: every frame found, from the walk at open
  size_t indexCount;
  size_t indexCapacity;
};

namespace quenbar {

// Sources: make bytes visible at the window's start (more of them when the driver asked for
// more). Returns false when the source failed (h->error set) or, for a feed, when more input is
// needed.
bool fillWindow(quenbar_mp3* h);
// A feed at the end of its input: the items of the tags at its end, when the window can tell
// them now (else the reads read them when they reach the end). False when memory ran out.
bool readFeedEndTags(quenbar_mp3* h);
// Drops `bytes` from the window's front.
void consumeWindow(quenbar_mp3* h, int32_t bytes);
// The window's bytes that the driver may see now.
int32_t visibleLength(const quenbar_mp3* h);
// Reads up to `size` bytes from source offset `offset` into buffer, for the open's look at tags;
// returns the count read, or -1.
int64_t readAt(quenbar_mp3* h, uint64_t offset, uint8_t* buffer, size_t size);

// mp3::TagSource's reading over a handle of known size (the context): false, with the handle's
// error set when the source failed, where the bytes cannot be had.
bool readTagBytes(const void* context, uint64_t offset, uint8_t* buffer, uint32_t size);

// Decodes the next frame into the frame buffer.
FrameResult nextFrame(quenbar_mp3* h);

// Sets the stream up after the source is in place: finds the tags and the first frame, fills
// the format. Returns 0 or a negative result.
int openStream(quenbar_mp3* h);

long readSamples(quenbar_mp3* h, void* pcm, long count, bool asFloat);

// Moves to `sample` of the output (see quenbar_mp3_seek).
int seekTo(quenbar_mp3* h, int64_t sample);

// quenbar_mp3_decode after its argument checks.
int64_t decodeRange(quenbar_mp3* h, int64_t count, int threads, bool asFloat,
                    quenbar_mp3_write write, void* user);

}  // namespace quenbar
