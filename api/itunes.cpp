// SPDX-License-Identifier: MIT OR Apache-2.0
// iTunes' gapless values: a comment frame of the ID3v2 tag in front of the stream whose
// description is "iTunSMPB" and whose text is hexadecimal fields separated by spaces, the 2nd the
// encoder delay, the 3rd the padding and the 4th the original sample count per channel. The tag
// is read as its bytes pass (a feed sees it once, in pieces of any size), frame by frame, with
// only a comment frame's body kept.
#include <cstring>

#include "api/handle.h"

namespace quenbar {

namespace {

enum Stage : int { kTagHeader, kExtendedSize, kFrameHeader, kSkip, kBody, kDone };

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
int32_t resynchronise(uint8_t* p, int32_t n) {
  // Writing never gets ahead of reading, so p[i - 1] is still the byte as stored.
  int32_t out = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0 && p[i] == 0x00 && p[i - 1] == 0xFF) continue;
    p[out++] = p[i];
  }
  return out;
}

// Text of a frame in its encoding (ID3v2.4 frames 4: 0 ISO-8859-1, 1 UTF-16 with a byte order
// mark, 2 UTF-16BE, 3 UTF-8) as ASCII, a character outside ASCII as 0x7F (it matches no
// description and no hexadecimal digit). Reads one terminated string (or up to the end) from
// p[0..n); returns the bytes read, the terminator included.
int32_t readText(int encoding, const uint8_t* p, int32_t n, char* out, int32_t room) {
  int32_t length = 0;
  auto put = [&](uint32_t c) {
    if (length + 1 < room) out[length++] = static_cast<char>(c < 0x80 ? c : 0x7F);
  };
  int32_t i = 0;
  if (encoding == 1 || encoding == 2) {
    bool little = false;
    if (encoding == 1 && i + 2 <= n && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
      little = p[0] == 0xFF;
      i = 2;
    }
    for (; i + 2 <= n; i += 2) {
      const uint32_t unit = little ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1];
      if (unit == 0) {
        i += 2;
        break;
      }
      put(unit);
    }
    if (i > n) i = n;
  } else {
    for (; i < n; ++i) {
      if (p[i] == 0) {
        ++i;
        break;
      }
      put(p[i]);
    }
  }
  out[length] = '\0';
  return i;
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

// The body of a comment frame: encoding, language, description, text.
void readComment(Id3Scan* s, const uint8_t* body, int32_t n) {
  if (n < 4) return;
  const int encoding = body[0];
  if (encoding > 3) return;
  char description[16];
  int32_t at = 4;
  at += readText(encoding, body + at, n - at, description, sizeof description);
  if (std::strcmp(description, "iTunSMPB") != 0) return;
  s->stage = kDone;  // the first iTunSMPB comment is the one; a bad one is not replaced
  char text[160];
  readText(encoding, body + at, n - at, text, sizeof text);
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

void endFrame(Id3Scan* s) {
  uint8_t* body = s->body;
  int32_t n = s->bodyHave;
  if (s->version == 4) {
    // Format flags (ID3v2.4 structure 4.1.2): grouping (a byte), unsynchronisation, data length
    // indicator (4 bytes), in that order in front of the data.
    const uint8_t flags = s->frameFlags;
    if ((flags & 0x02) || s->framesUnsynchronised) n = resynchronise(body, n);
    int32_t skip = ((flags & 0x40) ? 1 : 0) + ((flags & 0x01) ? 4 : 0);
    if (skip > n) return;
    body += skip;
    n -= skip;
  } else if (s->version == 3 && (s->frameFlags & 0x20)) {
    // Grouping identity (ID3v2.3 3.3.1).
    if (n < 1) return;
    ++body;
    --n;
  }
  readComment(s, body, n);
}

// Takes bytes of the tag after its header, unsynchronisation already undone where it covers the
// whole tag.
void take(Id3Scan* s, const uint8_t* p, size_t n) {
  while (n > 0 && s->stage != kDone) {
    switch (s->stage) {
      case kExtendedSize:
      case kFrameHeader: {
        const int want = s->stage == kExtendedSize ? 4 : frameHeaderBytes(s);
        const size_t d = static_cast<size_t>(want - s->headHave) < n ? want - s->headHave : n;
        std::memcpy(s->head + s->headHave, p, d);
        s->headHave += static_cast<int32_t>(d);
        p += d;
        n -= d;
        if (s->headHave < want) break;
        s->headHave = 0;
        const uint8_t* h = s->head;
        if (s->stage == kExtendedSize) {
          // ID3v2.3 3.2: the size leaves out its own 4 bytes; ID3v2.4 3.2: a syncsafe size of
          // the whole extended header.
          const uint32_t size = s->version == 3 ? be32(h) : syncsafe32(h);
          if (s->version == 4 && size < 6) {
            s->stage = kDone;
            break;
          }
          s->skip = s->version == 3 ? size : size - 4;
          s->stage = kSkip;
          break;
        }
        // A frame: an identity of capitals and digits; a zero byte starts the padding.
        const int idBytes = s->version == 2 ? 3 : 4;
        bool identity = true;
        for (int i = 0; i < idBytes; ++i) {
          identity = identity && ((h[i] >= 'A' && h[i] <= 'Z') || (h[i] >= '0' && h[i] <= '9'));
        }
        if (!identity) {
          s->stage = kDone;
          break;
        }
        uint32_t size;
        if (s->version == 2) {
          size = (uint32_t{h[3]} << 16) | (uint32_t{h[4]} << 8) | h[5];
        } else if (s->version == 3 || (h[4] | h[5] | h[6] | h[7]) & 0x80) {
          // Some writers put plain sizes into ID3v2.4 tags too; a byte with its top bit set
          // cannot be syncsafe.
          size = be32(h + 4);
        } else {
          size = syncsafe32(h + 4);
        }
        s->frameFlags = s->version == 2 ? 0 : h[9];
        // Compressed or encrypted frames are not read (ID3v2.3 3.3.1: 0x80, 0x40; ID3v2.4
        // 4.1.2: 0x08, 0x04).
        const bool opaque = s->version == 3 ? (s->frameFlags & 0xC0) != 0
                                            : s->version == 4 && (s->frameFlags & 0x0C) != 0;
        const bool comment = std::memcmp(h, s->version == 2 ? "COM" : "COMM", idBytes) == 0;
        if (comment && !opaque && size <= sizeof s->body) {
          s->bodyHave = 0;
          s->bodyLeft = size;
          s->stage = kBody;
          if (size == 0) s->stage = kFrameHeader;
        } else {
          s->skip = size;
          s->stage = kSkip;
        }
        break;
      }
      case kSkip: {
        const size_t d = s->skip < n ? s->skip : n;
        s->skip -= static_cast<uint32_t>(d);
        p += d;
        n -= d;
        if (s->skip == 0) s->stage = kFrameHeader;
        break;
      }
      case kBody: {
        const size_t d = s->bodyLeft < n ? s->bodyLeft : n;
        std::memcpy(s->body + s->bodyHave, p, d);
        s->bodyHave += static_cast<int32_t>(d);
        s->bodyLeft -= static_cast<uint32_t>(d);
        p += d;
        n -= d;
        if (s->bodyLeft == 0) {
          s->stage = kFrameHeader;
          endFrame(s);
        }
        break;
      }
      default:
        s->stage = kDone;
        break;
    }
  }
}

}  // namespace

void id3ScanReset(Id3Scan* s, uint64_t tagBytes) {
  std::memset(s, 0, sizeof *s);
  s->left = tagBytes;
  s->stage = tagBytes >= 10 ? kTagHeader : kDone;
}

bool id3ScanDone(const Id3Scan* s) { return s->stage == kDone || s->left == 0; }

void id3ScanBytes(Id3Scan* s, const uint8_t* p, size_t n) {
  if (n > s->left) n = static_cast<size_t>(s->left);
  s->left -= n;
  while (n > 0 && s->stage == kTagHeader) {
    // The 10-byte header (ID3v2.4 structure 3.1): "ID3", version, revision, flags, size.
    const size_t d = static_cast<size_t>(10 - s->headHave) < n ? 10 - s->headHave : n;
    std::memcpy(s->head + s->headHave, p, d);
    s->headHave += static_cast<int32_t>(d);
    p += d;
    n -= d;
    if (s->headHave < 10) return;
    s->headHave = 0;
    s->version = s->head[3];
    const uint8_t flags = s->head[5];
    // ID3v2.2's bit 6 is compression, which no frame reader knows: the tag is not read.
    if (s->version < 2 || s->version > 4 || (s->version == 2 && (flags & 0x40))) {
      s->stage = kDone;
      return;
    }
    // Unsynchronisation: of the whole tag up to ID3v2.3 (frame sizes count the bytes after it
    // is undone), of every frame's body in ID3v2.4 (sizes count the bytes as stored).
    s->tagUnsynchronised = s->version < 4 && (flags & 0x80);
    s->framesUnsynchronised = s->version == 4 && (flags & 0x80);
    s->stage = s->version > 2 && (flags & 0x40) ? kExtendedSize : kFrameHeader;
  }
  if (s->stage == kDone || n == 0) return;
  if (!s->tagUnsynchronised) {
    take(s, p, n);
    return;
  }
  // Undone as the bytes pass: a zero after 0xFF is dropped, also across calls.
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s->lastFF && p[i] == 0x00) {
      take(s, p + start, i - start);
      start = i + 1;
      s->lastFF = false;
      continue;
    }
    s->lastFF = p[i] == 0xFF;
  }
  take(s, p + start, n - start);
}

}  // namespace quenbar
