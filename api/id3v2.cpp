// SPDX-License-Identifier: MIT OR Apache-2.0
// The ID3v2 tag in front of a stream (ID3v2.2, 2.3 and 2.4, as id3.org describes them), read as
// its bytes pass (a feed sees it once, in pieces of any size), frame by frame, with only the
// bodies of the frames it reads kept while they pass: text frames (T***, TXXX), comments
// (COMM), lyrics (USLT) and the pictures' descriptions (APIC; the image stays in the source).
// iTunes' gapless values come from here too: a comment frame whose description is "iTunSMPB"
// and whose text is hexadecimal fields separated by spaces, the 2nd the encoder delay, the 3rd
// the padding and the 4th the original sample count per channel.
#include <cstdlib>
#include <cstring>

#include "api/handle.h"

namespace quenbar {

namespace {

enum Stage : int { kTagHeader, kExtendedSize, kFrameHeader, kSkip, kBody, kTail, kDone };

// iTunes' comment is read only from comment frames of at most this size.
constexpr uint32_t kItunesCommentBytes = 512;
// Of a picture frame, the first bytes are kept: encoding, MIME type, picture type, description.
constexpr uint32_t kPictureHeadBytes = 4096;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A 28-bit size in four bytes of 7 bits (ID3v2.4 structure 6.2).
uint32_t syncsafe32(const uint8_t* p) {
  return ((p[0] & 0x7Fu) << 21) | ((p[1] & 0x7Fu) << 14) | ((p[2] & 0x7Fu) << 7) | (p[3] & 0x7Fu);
}

int frameHeaderBytes(const Id3Scan* s) { return s->version == 2 ? 6 : 10; }

// Removes the unsynchronisation of a frame body in place (every 0xFF 0x00 loses its 0x00,
// ID3v2.4 structure 6.1); returns the new length.
uint32_t resynchronise(uint8_t* p, uint32_t n) {
  // Writing never gets ahead of reading, so p[i - 1] is still the byte as stored.
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && p[i] == 0x00 && p[i - 1] == 0xFF) continue;
    p[out++] = p[i];
  }
  return out;
}

// One field of hexadecimal digits at *text (spaces before it skipped), of at most `digits`
// digits; false for anything else (a sign, a letter past F, too many digits, nothing).
bool hexField(const char** text, int digits, uint64_t* value) {
  const char* p = *text;
  while (*p == ' ') ++p;
  uint64_t v = 0;
  int count = 0;
  for (; *p != '\0' && *p != ' '; ++p, ++count) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    if (count == digits) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (count == 0) return false;
  *text = p;
  *value = v;
  return true;
}

void readItunes(Id3Scan* s, const char* text) {
  s->itunesSeen = true;  // the first iTunSMPB comment is the one; a bad one is not replaced
  // Fields: a zero word, the delay, the padding (8 digits each; more digits, or the top bit set,
  // which would make them negative, is not a value), the sample count (16 digits, top bit
  // clear, not zero). Beyond that, values no encoder writes are not taken either, in any source
  // (a feed cannot hold them against a length): a delay or padding of kMaxItunesGap samples or
  // more (encoders write a few thousand), a count of kMaxItunesCount or more.
  const char* p = text;
  uint64_t zero, delay, padding, samples;
  if (!hexField(&p, 8, &zero) || !hexField(&p, 8, &delay) || !hexField(&p, 8, &padding) ||
      !hexField(&p, 16, &samples)) {
    return;
  }
  if (delay >= kMaxItunesGap || padding >= kMaxItunesGap || samples == 0 ||
      samples >= kMaxItunesCount) {
    return;
  }
  s->found = true;
  s->delay = static_cast<int32_t>(delay);
  s->padding = static_cast<int32_t>(padding);
  s->samples = static_cast<int64_t>(samples);
}

// Reads the strings of a frame body p[0..n) in `encoding` one by one: each(text, length) for
// every string, the first `limit` of them.
template <typename Each>
bool eachString(int encoding, const uint8_t* p, uint32_t n, int limit, int* order, TextBuffer* text,
                Each each) {
  uint32_t at = 0;
  for (int i = 0; i < limit && at < n; ++i) {
    text->length = 0;
    const size_t used = decodeId3Text(encoding, p + at, n - at, order, text);
    if (text->failed) return false;
    if (used == 0) break;  // cannot happen: every string takes at least one byte
    at += static_cast<uint32_t>(used);
    if (!each(text->length > 0 ? text->data : "", text->length)) return false;
  }
  return true;
}

void addItem(Id3Scan* s, const char* name, const char* value, size_t length) {
  if (!s->failed && !tagStoreAddValue(s->store, kFromId3v2, name, value, length)) s->failed = true;
}

// Keeps a short field of ID3v2.3's date (TYER, TDAT) for the end of the tag.
void keepDatePart(char* out, size_t room, const char* value, size_t length) {
  if (length >= room) return;
  std::memcpy(out, value, length);
  out[length] = '\0';
}

// A text frame: an encoding, then the text (ID3v2.4: several strings separated by zeros;
// before it one string, and what follows its terminator is not text).
void readTextFrame(Id3Scan* s, const uint8_t* body, uint32_t n, TextBuffer* text) {
  if (n < 1 || body[0] > 3) return;
  const int encoding = body[0];
  const int limit = s->version == 4 ? 0x7FFFFFFF : 1;
  int order = 0;
  const char* id = s->id;
  if (std::strcmp(id, "TXXX") == 0) {
    // A description, then the value(s): the description names the item.
    char name[256];
    bool named = false;
    uint32_t at = 1;
    text->length = 0;
    at += static_cast<uint32_t>(decodeId3Text(encoding, body + 1, n - 1, &order, text));
    if (text->failed) {
      s->failed = true;
      return;
    }
    if (text->length > 0 && text->length < sizeof name) {
      std::memcpy(name, text->data, text->length + 1);
      named = true;
    }
    if (!named) std::memcpy(name, "TXXX", 5);
    if (!eachString(encoding, body + at, n - at, limit, &order, text, [&](const char* v, size_t l) {
          addItem(s, name, v, l);
          return true;
        })) {
      s->failed = true;
    }
    return;
  }
  const char* vorbis = vorbisNameOfFrame(id);
  const char* name = vorbis != nullptr                   ? vorbis
                     : std::strcmp(id, "TRCK") == 0      ? "TRACKNUMBER"
                     : std::strcmp(id, "TPOS") == 0      ? "DISCNUMBER"
                     : std::strcmp(id, "TCON") == 0      ? "GENRE"
                                                          : id;
  if (!eachString(encoding, body + 1, n - 1, limit, &order, text, [&](const char* v, size_t l) {
        if (std::strcmp(id, "TYER") == 0) {
          keepDatePart(s->year, sizeof s->year, v, l);
        } else if (std::strcmp(id, "TDAT") == 0) {
          keepDatePart(s->dayMonth, sizeof s->dayMonth, v, l);
        } else {
          addItem(s, name, v, l);
        }
        return true;
      })) {
    s->failed = true;
  }
}

// A comment (COMM) or lyrics (USLT): an encoding, a language, a description, the text.
void readCommentFrame(Id3Scan* s, const uint8_t* body, uint32_t n, bool lyrics, TextBuffer* text) {
  if (n < 4 || body[0] > 3) return;
  const int encoding = body[0];
  int order = 0;
  text->length = 0;
  const uint32_t at = 4 + static_cast<uint32_t>(decodeId3Text(encoding, body + 4, n - 4, &order, text));
  if (text->failed) {
    s->failed = true;
    return;
  }
  const bool itunes = !lyrics && std::strcmp(text->length > 0 ? text->data : "", "iTunSMPB") == 0;
  const bool plain = text->length == 0;
  if (!itunes && !plain && !lyrics) return;  // comments with a description are the writers' own
  if (itunes && (s->itunesSeen || s->frameSize > kItunesCommentBytes)) return;
  text->length = 0;
  decodeId3Text(encoding, body + at, n - at, &order, text);
  if (text->failed) {
    s->failed = true;
    return;
  }
  if (itunes) {
    readItunes(s, text->length > 0 ? text->data : "");
  } else if (s->store != nullptr && text->length > 0) {
    addItem(s, lyrics ? "LYRICS" : "COMMENT", text->data, text->length);
  }
}

// A picture: an encoding, the MIME type (ID3v2.2: a three-letter image format), the picture
// type, a description, the image. `prefix` bytes come in front of the body as the source holds
// it after undoing (grouping, data length indicator); `total` is the body's size after undoing.
void readPictureFrame(Id3Scan* s, const uint8_t* body, uint32_t n, uint32_t prefix, uint64_t total,
                      TextBuffer* text) {
  if (n < 2 || body[0] > 3) return;
  const int encoding = body[0];
  char mime[72];
  uint32_t at = 1;
  if (s->version == 2) {
    if (n < 5) return;
    const char* known = std::memcmp(body + 1, "JPG", 3) == 0 ? "image/jpeg"
                        : std::memcmp(body + 1, "PNG", 3) == 0 ? "image/png"
                                                               : nullptr;
    if (known != nullptr) {
      std::strcpy(mime, known);
    } else {
      std::memcpy(mime, "image/", 6);
      for (int i = 0; i < 3; ++i) {
        const uint8_t c = body[1 + i];
        mime[6 + i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
      }
      mime[9] = '\0';
    }
    at = 4;
  } else {
    uint32_t length = 0;
    while (at + length < n && body[at + length] != 0) ++length;
    if (at + length >= n || length >= sizeof mime) return;
    for (uint32_t i = 0; i < length; ++i) {
      const uint8_t c = body[at + i];
      mime[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    mime[length] = '\0';
    // Writers that give the bare format as ID3v2.2 did.
    if (std::strcmp(mime, "JPG") == 0 || std::strcmp(mime, "jpg") == 0) std::strcpy(mime, "image/jpeg");
    if (std::strcmp(mime, "PNG") == 0 || std::strcmp(mime, "png") == 0) std::strcpy(mime, "image/png");
    at += length + 1;
  }
  if (at >= n) return;
  const int type = body[at++];
  int order = 0;
  text->length = 0;
  const uint32_t descriptionBytes = static_cast<uint32_t>(decodeId3Text(encoding, body + at, n - at, &order, text));
  if (text->failed) {
    s->failed = true;
    return;
  }
  // The description must end within the kept bytes (else where the image starts is unknown).
  const uint8_t* end = body + at + descriptionBytes;
  const bool terminated = encoding == 1 || encoding == 2
                              ? descriptionBytes >= 2 && descriptionBytes % 2 == 0 && end[-1] == 0 && end[-2] == 0
                              : descriptionBytes >= 1 && end[-1] == 0;
  if (!terminated) return;
  at += descriptionBytes;
  if (at > total) return;
  TagPicture picture{};
  picture.type = type;
  picture.mime = tagStoreKeep(s->store, mime, std::strlen(mime));
  picture.description = tagStoreKeep(s->store, text->length > 0 ? text->data : "", text->length);
  if (picture.mime == nullptr || picture.description == nullptr) return;  // out of room
  picture.offset = s->offset + s->frameAt;
  picture.storedSize = static_cast<uint32_t>(s->at - s->frameAt);
  picture.skip = prefix + at;
  picture.size = static_cast<uint32_t>(total - at);
  picture.unsynchronised = s->tagUnsynchronised || s->framesUnsynchronised || (s->version == 4 && (s->frameFlags & 0x02));
  if (!tagStoreAddPicture(s->store, picture)) s->failed = true;
}

void endFrame(Id3Scan* s) {
  uint8_t* body = s->body;
  uint32_t n = s->bodyHave;
  uint64_t total = s->frameSize;  // the body's size after undoing
  uint32_t prefix = 0;
  if (s->version == 4) {
    // Format flags (ID3v2.4 structure 4.1.2): grouping (a byte), unsynchronisation, data length
    // indicator (4 bytes), in that order in front of the data.
    const uint8_t flags = s->frameFlags;
    if ((flags & 0x02) || s->framesUnsynchronised) {
      n = resynchronise(body, n);
      total -= s->removed;
    }
    prefix = ((flags & 0x40) ? 1 : 0) + ((flags & 0x01) ? 4 : 0);
  } else if (s->version == 3 && (s->frameFlags & 0x20)) {
    prefix = 1;  // grouping identity (ID3v2.3 3.3.1)
  }
  if (prefix > n) return;
  body += prefix;
  n -= prefix;
  total -= prefix;
  TextBuffer text{};
  if (std::strcmp(s->id, "COMM") == 0 || std::strcmp(s->id, "USLT") == 0) {
    readCommentFrame(s, body, n, s->id[0] == 'U', &text);
  } else if (s->store != nullptr && std::strcmp(s->id, "APIC") == 0) {
    readPictureFrame(s, body, n, prefix, total, &text);
  } else if (s->store != nullptr && s->id[0] == 'T') {
    readTextFrame(s, body, n, &text);
  }
  textFree(&text);
}

void finish(Id3Scan* s) {
  if (s->finished) return;
  s->finished = true;
  s->stage = kDone;
  if (s->store == nullptr) return;
  // ID3v2.3's date: the year (TYER), with the day and month (TDAT, "DDMM") when both are there.
  if (s->year[0] != '\0' && tagStoreFind(s->store, "DATE") == nullptr) {
    bool present = false;
    for (int32_t i = s->store->visible; i < s->store->count; ++i) {
      present = present || std::strcmp(s->store->items[i].name, "DATE") == 0;
    }
    if (!present) {
      char date[16];
      const char* dm = s->dayMonth;
      auto digits = [](const char* t) {
        for (int i = 0; i < 4; ++i) {
          if (t[i] < '0' || t[i] > '9') return false;
        }
        return t[4] == '\0';
      };
      // Only digits are taken apart (text there could be cut inside a character).
      const bool day = std::strlen(s->year) == 4 && digits(s->year) && std::strlen(dm) == 4 && digits(dm);
      if (day) {
        std::memcpy(date, s->year, 4);
        const char tail[] = {'-', dm[2], dm[3], '-', dm[0], dm[1], '\0'};
        std::memcpy(date + 4, tail, sizeof tail);
      } else {
        std::strcpy(date, s->year);
      }
      addItem(s, "DATE", date, std::strlen(date));
    }
  }
  tagStoreShow(s->store);
}

// Whether a frame is one whose body is read: text frames, comments, lyrics, pictures.
bool wanted(const Id3Scan* s) {
  if (std::strcmp(s->id, "COMM") == 0) return true;
  if (s->store == nullptr) return false;
  return s->id[0] == 'T' || std::strcmp(s->id, "USLT") == 0 || std::strcmp(s->id, "APIC") == 0;
}

bool growBody(Id3Scan* s, uint32_t size) {
  if (size <= s->bodyCapacity) return true;
  auto* body = static_cast<uint8_t*>(std::realloc(s->body, size));
  if (body == nullptr) return false;
  s->body = body;
  s->bodyCapacity = size;
  return true;
}

// Bytes of the frame's body as they pass: zeros that its unsynchronisation removes are counted.
void passBody(Id3Scan* s, const uint8_t* p, size_t n) {
  if (!s->countRemoved) return;
  for (size_t i = 0; i < n; ++i) {
    if (s->tailFF && p[i] == 0x00) ++s->removed;
    s->tailFF = p[i] == 0xFF;
  }
}

void startFrame(Id3Scan* s, const uint8_t* h) {
  // A frame: an identity of capitals and digits; a zero byte starts the padding.
  const int idBytes = s->version == 2 ? 3 : 4;
  bool identity = true;
  for (int i = 0; i < idBytes; ++i) {
    identity = identity && ((h[i] >= 'A' && h[i] <= 'Z') || (h[i] >= '0' && h[i] <= '9'));
  }
  if (!identity) {
    finish(s);
    return;
  }
  char id[5] = {static_cast<char>(h[0]), static_cast<char>(h[1]), static_cast<char>(h[2]),
                static_cast<char>(idBytes == 4 ? h[3] : 0), 0};
  if (s->version == 2) {
    const char* newer = frameIdOfVersion2(id);
    if (newer != nullptr) std::memcpy(id, newer, 5);
  }
  std::memcpy(s->id, id, 5);
  uint32_t size;
  if (s->version == 2) {
    size = (uint32_t{h[3]} << 16) | (uint32_t{h[4]} << 8) | h[5];
  } else if (s->version == 3 || (h[4] | h[5] | h[6] | h[7]) & 0x80) {
    // Some writers put plain sizes into ID3v2.4 tags too; a byte with its top bit set cannot
    // be syncsafe.
    size = be32(h + 4);
  } else {
    size = syncsafe32(h + 4);
  }
  s->frameFlags = s->version == 2 ? 0 : h[9];
  s->frameSize = size;
  s->frameAt = s->at;
  s->removed = 0;
  s->tailFF = false;
  s->countRemoved = s->version == 4 && ((s->frameFlags & 0x02) || s->framesUnsynchronised);
  // Compressed or encrypted frames are not read (ID3v2.3 3.3.1: 0x80, 0x40; ID3v2.4 4.1.2:
  // 0x08, 0x04).
  const bool opaque = s->version == 3 ? (s->frameFlags & 0xC0) != 0
                                      : s->version == 4 && (s->frameFlags & 0x0C) != 0;
  uint32_t keep = 0;
  if (!opaque && size > 0 && wanted(s)) {
    const bool comment = std::strcmp(s->id, "COMM") == 0;
    if (std::strcmp(s->id, "APIC") == 0) {
      keep = size < kPictureHeadBytes ? size : kPictureHeadBytes;
    } else if ((comment && size <= kItunesCommentBytes) ||
               (s->store != nullptr && s->store->used + size <= kMaxTagText)) {
      keep = size;
    }
  }
  if (keep > 0 && !growBody(s, keep)) {
    s->failed = true;
    keep = 0;
  }
  if (keep == 0) {
    s->skip = size;
    s->stage = size > 0 ? kSkip : kFrameHeader;
    return;
  }
  s->bodyHave = 0;
  s->bodyLeft = keep;
  s->tailLeft = size - keep;
  s->stage = kBody;
}

// Takes bytes of the tag after its header, unsynchronisation already undone where it covers the
// whole tag; s->at is the tag's offset of p[0] as stored.
void take(Id3Scan* s, const uint8_t* p, size_t n) {
  while (n > 0 && s->stage != kDone) {
    size_t d = 0;
    switch (s->stage) {
      case kExtendedSize:
      case kFrameHeader: {
        const int want = s->stage == kExtendedSize ? 4 : frameHeaderBytes(s);
        d = static_cast<size_t>(want - s->headHave) < n ? want - s->headHave : n;
        std::memcpy(s->head + s->headHave, p, d);
        s->headHave += static_cast<int32_t>(d);
        s->at += d;
        if (s->headHave < want) break;
        s->headHave = 0;
        const uint8_t* h = s->head;
        if (s->stage == kExtendedSize) {
          // ID3v2.3 3.2: the size leaves out its own 4 bytes; ID3v2.4 3.2: a syncsafe size of
          // the whole extended header.
          const uint32_t size = s->version == 3 ? be32(h) : syncsafe32(h);
          if (s->version == 4 && size < 6) {
            finish(s);
            break;
          }
          s->skip = s->version == 3 ? size : size - 4;
          s->stage = kSkip;
          s->id[0] = '\0';
          break;
        }
        startFrame(s, h);
        break;
      }
      case kSkip: {
        d = s->skip < n ? s->skip : n;
        s->skip -= static_cast<uint32_t>(d);
        s->at += d;
        if (s->skip == 0) s->stage = kFrameHeader;
        break;
      }
      case kBody: {
        d = s->bodyLeft < n ? s->bodyLeft : n;
        std::memcpy(s->body + s->bodyHave, p, d);
        passBody(s, p, d);
        s->bodyHave += static_cast<uint32_t>(d);
        s->bodyLeft -= static_cast<uint32_t>(d);
        s->at += d;
        if (s->bodyLeft == 0) {
          s->stage = kTail;
          if (s->tailLeft == 0) {
            s->stage = kFrameHeader;
            endFrame(s);
          }
        }
        break;
      }
      case kTail: {
        d = s->tailLeft < n ? s->tailLeft : n;
        passBody(s, p, d);
        s->tailLeft -= static_cast<uint32_t>(d);
        s->at += d;
        if (s->tailLeft == 0) {
          s->stage = kFrameHeader;
          endFrame(s);
        }
        break;
      }
      default:
        finish(s);
        break;
    }
    p += d;
    n -= d;
  }
}

}  // namespace

void id3ScanReset(Id3Scan* s, uint64_t tagBytes, TagStore* store) {
  std::free(s->body);
  std::memset(s, 0, sizeof *s);
  s->left = tagBytes;
  s->store = store;
  s->stage = kTagHeader;
  if (tagBytes < 10) finish(s);
}

void id3ScanRelease(Id3Scan* s) {
  std::free(s->body);
  s->body = nullptr;
  s->bodyCapacity = 0;
  s->stage = kDone;
}

bool id3ScanDone(const Id3Scan* s) { return s->stage == kDone || s->left == 0; }

uint64_t id3ScanSkippable(const Id3Scan* s) {
  // Where the whole tag is unsynchronised the stored bytes are not the frames' bytes.
  if (s->tagUnsynchronised) return 0;
  const uint64_t n = s->stage == kSkip ? s->skip : s->stage == kTail && !s->countRemoved ? s->tailLeft : 0;
  return n < s->left ? n : s->left;
}

void id3ScanSkip(Id3Scan* s, uint64_t bytes) {
  if (bytes == 0 || bytes > id3ScanSkippable(s)) return;
  s->left -= bytes;
  s->given += bytes;
  s->at += bytes;
  if (s->stage == kSkip) {
    s->skip -= static_cast<uint32_t>(bytes);
    if (s->skip == 0) s->stage = kFrameHeader;
  } else {
    s->tailLeft -= static_cast<uint32_t>(bytes);
    if (s->tailLeft == 0) {
      s->stage = kFrameHeader;
      endFrame(s);
    }
  }
  if (s->left == 0) finish(s);
}

void id3ScanBytes(Id3Scan* s, const uint8_t* p, size_t n) {
  if (n > s->left) n = static_cast<size_t>(s->left);
  const uint64_t first = s->given;  // the tag's offset of p[0]
  s->left -= n;
  s->given += n;
  size_t used = 0;
  while (used < n && s->stage == kTagHeader) {
    // The 10-byte header (ID3v2.4 structure 3.1): "ID3", version, revision, flags, size.
    const size_t d = static_cast<size_t>(10 - s->headHave) < n - used ? 10 - s->headHave : n - used;
    std::memcpy(s->head + s->headHave, p + used, d);
    s->headHave += static_cast<int32_t>(d);
    used += d;
    if (s->headHave < 10) break;
    s->headHave = 0;
    s->version = s->head[3];
    s->at = 10;
    const uint8_t flags = s->head[5];
    // ID3v2.2's bit 6 is compression, which no frame reader knows: the tag is not read.
    if (s->version < 2 || s->version > 4 || (s->version == 2 && (flags & 0x40))) {
      finish(s);
      break;
    }
    // Unsynchronisation: of the whole tag up to ID3v2.3 (frame sizes count the bytes after it
    // is undone), of every frame's body in ID3v2.4 (sizes count the bytes as stored).
    s->tagUnsynchronised = s->version < 4 && (flags & 0x80);
    s->framesUnsynchronised = s->version == 4 && (flags & 0x80);
    s->stage = s->version > 2 && (flags & 0x40) ? kExtendedSize : kFrameHeader;
  }
  if (s->stage != kDone && used < n) {
    p += used;
    n -= used;
    if (!s->tagUnsynchronised) {
      s->at = first + used;
      take(s, p, n);
    } else {
      // Undone as the bytes pass: a zero after 0xFF is dropped, also across calls.
      size_t start = 0;
      for (size_t i = 0; i < n && s->stage != kDone; ++i) {
        if (s->lastFF && p[i] == 0x00) {
          s->at = first + used + start;
          take(s, p + start, i - start);
          start = i + 1;
          s->lastFF = false;
          continue;
        }
        s->lastFF = p[i] == 0xFF;
      }
      if (s->stage != kDone) {
        s->at = first + used + start;
        take(s, p + start, n - start);
      }
    }
  }
  if (s->left == 0) finish(s);
}

}  // namespace quenbar
