// SPDX-License-Identifier: MIT OR Apache-2.0
// The stream's text tags and pictures (quenbar_mp3_tag and its neighbours): one store per
// handle that the tag readers fill (the ID3v2 tag in front as its bytes pass, the APE and ID3v1
// tags at the end), under Vorbis comment names, the higher source first: a name that the ID3v2
// tag gives hides the same name in the APE and ID3v1 tags, one that the APE tag gives hides it
// in the ID3v1 tag. Strings are kept in blocks that never move, so that what the queries hand
// out lives as long as the handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp3/front/front.h"

namespace quenbar {

// The sources of items, in order of precedence.
enum TagOrigin : uint8_t { kFromId3v2 = 0, kFromApe = 1, kFromId3v1 = 2 };

// Text kept per handle: names, values, pictures' types and descriptions, and 16 bytes for each
// item's record. Past it further items are left out.
constexpr size_t kMaxTagText = size_t{1} << 20;

struct TagItem {
  const char* name;
  const char* value;
  uint8_t origin;
};

// Where a picture's bytes are in the source: the frame's body as stored (stored bytes from
// offset on), how to undo it (unsynchronisation), and, after undoing, `skip` bytes in front of
// the image's `size` bytes.
struct TagPicture {
  int type;
  const char* mime;
  const char* description;
  uint64_t offset;
  uint32_t storedSize;
  uint32_t skip;
  uint32_t size;
  bool unsynchronised;
};

struct TagBlock;

struct TagStore {
  TagBlock* blocks;  // the newest first; strings are never moved
  size_t used;       // bytes counted against kMaxTagText
  TagItem* items;
  int32_t count;
  int32_t capacity;
  int32_t visible;  // items the queries show (the tags read to their end)
  // Names of the items (their first item's index + 1), hashed without regard to case.
  int32_t* slots;
  uint32_t slotCount;  // a power of two, or 0
  TagPicture* pictures;
  int32_t pictureCount;
  int32_t pictureCapacity;
  int32_t picturesVisible;
  uint8_t* pictureData;  // the last picture read from a file or the caller's functions
};

// Releases everything the store holds and empties it.
void tagStoreClear(TagStore* store);

// Adds an item (UTF-8, lengths in bytes; the name upper-cased in ASCII). Empty values and items
// that a source of higher precedence already names are left out; so is everything past
// kMaxTagText. Returns false only when memory ran out.
bool tagStoreAdd(TagStore* store, TagOrigin origin, const char* name, size_t nameLength,
                 const char* value, size_t valueLength);
// The items added so far become visible to the queries.
void tagStoreShow(TagStore* store);
// A copy of `text` kept in the store (null when out of room).
const char* tagStoreKeep(TagStore* store, const char* text, size_t length);
bool tagStoreAddPicture(TagStore* store, const TagPicture& picture);

// The first visible item named `name` (any case), or null.
const TagItem* tagStoreFind(const TagStore* store, const char* name);

// A growing piece of text (malloc'd), for converting before it is kept.
struct TextBuffer {
  char* data;
  size_t length;
  size_t capacity;
  bool failed;  // memory ran out: the text is cut
};
void textAppend(TextBuffer* text, const char* bytes, size_t length);
void textAppendCodePoint(TextBuffer* text, uint32_t c);
void textFree(TextBuffer* text);

// Converts one string of an ID3v2 text encoding (0 ISO-8859-1, 1 UTF-16 with a byte order mark,
// 2 UTF-16BE, 3 UTF-8) from p[0..n) to UTF-8 appended to out, up to its terminator or the end.
// `order` carries UTF-16's byte order from one string of a frame to the next (0 not known yet,
// 1 big-endian, 2 little-endian). Returns the bytes read, the terminator included.
size_t decodeId3Text(int encoding, const uint8_t* p, size_t n, int* order, TextBuffer* out);
// UTF-8 as given, its invalid bytes replaced by U+FFFD.
void appendUtf8(TextBuffer* out, const uint8_t* p, size_t n);

// The Vorbis comment name of an ID3v2 text frame's identity (TIT2 -> TITLE; ID3v2.2's three
// letters too), or null for frames that name themselves (and TRCK, TPOS, TCON, TYER, TDAT, which
// their readers take apart).
const char* vorbisNameOfFrame(const char* id);
// The ID3v2.3 identity of an ID3v2.2 one ("TT2" -> "TIT2"), or null.
const char* frameIdOfVersion2(const char* id);

// Adds `value` under `name`, taking the items that need it apart: "3/12" of TRACKNUMBER and
// DISCNUMBER into the number and the total (TRACKTOTAL, DISCTOTAL), GENRE's ID3v1 numbers and
// "(17)" references into names.
bool tagStoreAddValue(TagStore* store, TagOrigin origin, const char* name, const char* value,
                      size_t valueLength);

// The genre named by ID3v1's number, or null.
const char* id3v1Genre(int number);

// Reads `size` bytes at `offset` of a source into buffer; false when they cannot be had.
struct ByteReader {
  const void* context;
  bool (*read)(const void* context, uint64_t offset, uint8_t* buffer, uint32_t size);
};

// The items of an APE tag (APEv1 or APEv2) of `size` bytes at `offset`, header included when it
// has one; of an ID3v1 tag of 128 bytes, or 355 with the "TAG+" block, at `offset`. Return
// false only when memory ran out.
bool readApeTag(TagStore* store, const ByteReader& source, uint64_t offset, uint64_t size);
bool readId3v1Tag(TagStore* store, const ByteReader& source, uint64_t offset, uint64_t size);

// Measures the tags at the end of `source` (as mp3::measureTrailingTags, adding to *tags) and
// reads their items into the store (APE before ID3v1), then shows them. False only when memory
// ran out.
bool readEndTags(TagStore* store, const mp3::TagSource& source, uint64_t begin, mp3::StreamTags* tags);

}  // namespace quenbar
