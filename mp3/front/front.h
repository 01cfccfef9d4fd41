// SPDX-License-Identifier: MIT OR Apache-2.0
// The file front end: read-only views of whole files, ID3 tags stepped over, whole streams decoded
// into one growing sample buffer, walks over the frames of a buffer without decoding, and a
// stream handle that ties a DecoderState to its source bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mp3/frame/decoder.h"

namespace mp3 {

// Results of the front end's operations. 0 and -1 are the decoder's usual done and failed; the
// others say why an input was refused or a decode ended early.
constexpr int32_t kFrontOk = 0;
constexpr int32_t kFrontFailed = -1;
constexpr int32_t kFrontTooLarge = -2;     // an input of 2 GiB or more (lengths are 32-bit)
constexpr int32_t kFrontOutOfMemory = -3;  // the sample buffer could not be had or grown
constexpr int32_t kFrontSizeLimit = -4;    // the decoded samples reached kMaxDecodedSamples
constexpr int32_t kFrontShortRead = -5;    // a file gave fewer bytes than its size

// A stream whose first frame does not begin within this many bytes of its start (after an ID3v2
// tag) holds no MPEG audio: the search gives up there, as libmpg123's does, rather than read a
// file of anything to its end. Every decode and walk of the library keeps to it.
constexpr uint64_t kFirstFrameSearchBytes = uint64_t{4} << 20;

// The largest input the front end takes: lengths are signed 32-bit.
constexpr uint32_t kMaxInputBytes = 0x7FFFFFFF;
// The most the sample buffer starts with, in bytes (about 24 s of 44.1 kHz stereo): the first
// frame's size over the file's length estimates the stream, but a file may hold anything after
// its first frames, so the buffer starts from at most this much and doubles as samples arrive.
constexpr size_t kFirstSampleBufferBytes = size_t{4} << 20;
// The most samples one decode keeps: the sample count is signed 32-bit, and 2 bytes per sample
// behind a 44-byte WAVE header must leave the RIFF size (file size - 8) within 32 bits.
constexpr int64_t kMaxDecodedSamples = (0xFFFFFFFFLL - 36) / 2;

// A whole decoded stream. The sample buffer belongs to the receiver, who frees it with free().
struct DecodedAudio {
  int16_t* pcm;          // all samples, channels interleaved; null when nothing was decoded
  int32_t sampleCount;   // samples over all channels
  int32_t channels;      // of the first decoded frame; 0 once a later frame has another count
  int32_t sampleRate;    // Hz, of the first decoded frame
  int32_t layer;         // 1, 2 or 3, of the first decoded frame
  int32_t averageKbps;   // mean bitrate of the frames that gave samples (0 for free format)
  int32_t status;        // kFrontOk, or why decoding stopped before the end of the stream:
                         // kFrontOutOfMemory or kFrontSizeLimit (pcm keeps what was decoded)
};

// A read-only view of a whole file (mapped on Windows, a copy in memory on Linux).
struct MappedFile {
  const uint8_t* view;  // null when nothing is mapped
  uint32_t size;
};

// Called after every decoded frame but the first: the caller's context, the buffer length as
// given to decodeBuffer, the bytes passed so far (tags included), the frame just decoded.
typedef void (*ProgressCallback)(void* context, int32_t totalLength, int32_t position,
                                 const FrameInfo* info);

// Called for every frame of a walk: the caller's context, the frame's first header byte, its
// length with padding, its offset from the start of the buffer as given (leading tag included),
// and its header values. Returns 0 to go on, anything else to stop the walk.
typedef int32_t (*FrameVisitor)(void* context, const uint8_t* frame, int32_t length,
                                int32_t offset, const FrameInfo* info);

// A stream's decoder state bound to its source bytes (a heap buffer it owns or a mapped file).
struct DecodeStream {
  DecoderState state;
  const uint8_t* source;
  int32_t sourceLength;
  int32_t userValue;  // the caller's; never interpreted
  int32_t isMapped;   // 1: source is a mapped file view; 0: a heap buffer freed with free()
};

// The system's multibyte text (UTF-8 here); the only code page the path conversions take.
constexpr uint32_t kSystemCodePage = 0;

// The tags around a stream, in bytes: ID3v2 in front; at the end, in any order, ID3v1 (with
// the extended "TAG+" block before it), APEv2 or APEv1 (footer "APETAGEX", and the header when
// the flags say so) and Lyrics3v2 ("LYRICSBEGIN" ... size ... "LYRICS200").
struct StreamTags {
  uint64_t id3v2;
  uint64_t id3v1;
  uint64_t ape;
  uint64_t lyrics3;
};

// Random access to a stream's bytes, for measuring its tags where the stream is not in memory
// (files and callback sources read a few small pieces at their ends). `read` copies `size`
// bytes at `offset` (within `length`) into buffer, or returns false.
struct TagSource {
  const void* context;
  bool (*read)(const void* context, uint64_t offset, uint8_t* buffer, uint32_t size);
  uint64_t length;
};

// Measures the tags of data[0..length). Each size is checked against the data: a tag that
// claims more bytes than there are, or whose parts do not agree, is not a tag (its bytes are
// left to frame synchronisation). An ID3v2 tag that claims more bytes than there are is not
// stepped over either: the synchroniser searches the whole buffer instead.
void measureTags(const uint8_t* data, uint32_t length, StreamTags* tags);
// The same over any source; a read that fails counts as "no tag there".
void measureTagsOf(const TagSource& source, StreamTags* tags);
// Its two halves: the ID3v2 tag at the front (0 when none); the tags at the end, added to *tags,
// none of which reaches in front of `begin`.
// `visit`, when given, is told each tag at the end as it is found, from the last one back: its
// kind, its offset and its size in bytes.
enum class TrailingTag { kId3v1, kApe, kLyrics3 };
typedef void (*TrailingTagVisitor)(void* context, TrailingTag kind, uint64_t offset, uint64_t size);
uint64_t measureLeadingTag(const TagSource& source);
void measureTrailingTags(const TagSource& source, uint64_t begin, StreamTags* tags,
                         TrailingTagVisitor visit = nullptr, void* context = nullptr);

// Narrows *data, *length to the bytes between the tags that measureTags finds.
void skipTags(const uint8_t** data, uint32_t* length);

// Decodes every frame of data[0..length) (tags skipped) into result. Decoding ends at the end
// of the data, or before the first frame with another sample rate or layer; a change of channel
// count goes on and sets channels to 0. A first frame that does not begin within
// kFirstFrameSearchBytes of the data's start is not looked for. State is reset first and left as
// the last frame left it.
void decodeBuffer(DecoderState* state, const uint8_t* data, int32_t length, DecodedAudio* result,
                  ProgressCallback progress, void* context);

// The bounds decodeBuffer works within: the most samples it keeps and the heap's resize
// (realloc; called with null to allocate). Tests pass their own to reach the bounds.
struct DecodeLimits {
  int64_t maxSamples;
  void* (*resize)(void* block, size_t bytes);
};
extern const DecodeLimits kDefaultDecodeLimits;

void decodeBufferWithin(DecoderState* state, const uint8_t* data, int32_t length,
                        DecodedAudio* result, ProgressCallback progress, void* context,
                        const DecodeLimits* limits);

// Takes a view of the file named by the narrow path and decodes it. Returns 0 when samples were
// decoded, kFrontTooLarge for an input of 2 GiB or more, kFrontOutOfMemory when there was no
// memory for the view, else -1; result is filled or empty.
int32_t decodeFile(DecoderState* state, const char* name, DecodedAudio* result,
                   ProgressCallback progress, void* context);

// Gives a read-only view of the whole file named by the narrow path (platform::mapFile: it stays
// readable whatever happens to the file meanwhile). Returns 0, -1 (cannot be opened, sized or
// viewed; an empty file included), kFrontTooLarge or kFrontOutOfMemory, leaving the record null
// and 0 on failure.
int32_t mapFile(const char* name, MappedFile* file);
void unmapFile(MappedFile* file);

// Opens the file named by the narrow path `name` for binary writing, created or emptied as "wb"
// does, unless it is one of the files named by keep[0..keepCount) (the job's inputs; null names
// are skipped) under whatever name: that file is left untouched, the result is null and *kept
// (when given) is its index in `keep`. Null with *kept -1 on any other failure.
std::FILE* createOutputFile(const char* name, const char* const* keep, int keepCount, int* kept);

// Reads an open binary stream whole, from its start. Returns a heap buffer (free() it) with
// *length bytes, or null with *status saying why: -1 (cannot seek, tell or allocate; *length
// may hold the told size), kFrontTooLarge (2 GiB or more) or kFrontShortRead (fewer bytes than
// told). status may be null.
uint8_t* readWholeFile(std::FILE* file, int32_t* length, int32_t* status);

// The signed 16-bit value stored little-endian at bytes, any alignment.
inline int16_t readLe16(const uint8_t* bytes) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

// Converts the zero-terminated narrow string source to UTF-16 in destination (destinationChars
// units, terminator included). Returns destination, or null when a pointer is null, the size is
// not positive, the code page is not kSystemCodePage or the text does not convert or fit.
char16_t* narrowPathToWide(char16_t* destination, const char* source, int32_t destinationChars,
                           uint32_t codePage);

// Walks the frames of data[0..length) (tags skipped) without decoding them: the frames a decode
// finds (decodeFrame trusts a frame after the one before it, and searches afresh where that
// fails; the first within kFirstFrameSearchBytes). Returns the visitor's nonzero result when it
// stopped the walk, else 0.
int32_t forEachFrame(const uint8_t* data, int32_t length, FrameVisitor visitor, void* context);

// forEachFrame over a mapped file. Returns mapFile's failure, else 0.
int32_t forEachFrameInFile(const char* name, FrameVisitor visitor, void* context);

// The offset from data of the frame the driver found last, which ended `consumed` bytes after
// data: its header is the state's last one.
int64_t foundFrameOffset(const DecoderState* state, int32_t consumed);

// Stream handles. openStreamOnBuffer takes ownership of the heap buffer. openStreamOnFile maps
// the file; on failure it returns mapFile's result with the handle zero. closeStream releases
// the source and zeroes the handle (a zero handle is harmless).
int32_t openStreamOnBuffer(DecodeStream* stream, const uint8_t* buffer, int32_t length,
                           int32_t value);
int32_t openStreamOnFile(DecodeStream* stream, const char* name, int32_t value);
void closeStream(DecodeStream* stream);

}  // namespace mp3
