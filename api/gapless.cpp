// SPDX-License-Identifier: MIT OR Apache-2.0
// The stream's own description of its encoder delay and padding: the Xing or Info frame with
// lame's tag, and the VBRI header.
#include <cstring>
#include <initializer_list>

#include "api/handle.h"
#include "mp3/frame/header.h"

namespace quenbar {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Bytes of Layer III side information: 32 or 17 for MPEG-1, 17 or 9 for MPEG-2 and 2.5
// (stereo or single channel; ISO/IEC 11172-3 2.4.1.7, ISO/IEC 13818-3 2.4.1.7).
int sideInfoBytes(const uint8_t* h) {
  const bool mono = mp3::headerChannels(h) == 1;
  if (mp3::headerIsMpeg1(h)) return mono ? 17 : 32;
  return mono ? 9 : 17;
}

}  // namespace

// Reads the first frame of a stream (its `length` bytes at frame) for the Xing/Info header with
// lame's tag, or a VBRI header. The Xing header sits where the main data starts, right after the
// side information; lame puts it there as if no CRC word followed the header even when one does,
// so both places are looked at.
StreamTag readStreamTag(const uint8_t* frame, int32_t length) {
  StreamTag tag = {};
  if (length < 4 || mp3::headerLayer(frame) != 3) return tag;
  const int side = sideInfoBytes(frame);
  for (int at : {4 + side, 6 + side}) {
    if (at + 8 > length) break;
    const uint8_t* x = frame + at;
    const bool xing = std::memcmp(x, "Xing", 4) == 0;
    if (!xing && std::memcmp(x, "Info", 4) != 0) continue;
    tag.kind = xing ? QUENBAR_MP3_VBR_HEADER_XING : QUENBAR_MP3_VBR_HEADER_INFO;
    const uint32_t flags = be32(x + 4);
    int32_t p = at + 8;
    if (flags & 1) {
      if (p + 4 > length) return tag;
      tag.frames = be32(frame + p);
      tag.haveFrames = true;
      p += 4;
    }
    if (flags & 2) p += 4;    // bytes
    if (flags & 4) p += 100;  // seek table
    if (flags & 8) p += 4;    // quality
    // lame's tag: a 9-byte encoder name, then at byte 21 the delay and the padding, 12 bits each.
    // The tag's CRC is not checked (other decoders do not either); the values are checked
    // against the stream's length instead.
    if (p + 24 <= length) {
      const uint8_t* lame = frame + p;
      bool named = true;
      for (int i = 0; i < 4; ++i) named = named && lame[i] >= 0x20 && lame[i] < 0x7F;
      if (named) {
        tag.delay = (lame[21] << 4) | (lame[22] >> 4);
        tag.padding = ((lame[22] & 0x0F) << 8) | lame[23];
        tag.haveDelay = true;
      }
    }
    return tag;
  }
  // VBRI (Fraunhofer): 32 bytes after the header, "VBRI", version, delay, quality, bytes, frames.
  if (length >= 4 + 32 + 18 && std::memcmp(frame + 36, "VBRI", 4) == 0) {
    const uint8_t* v = frame + 36;
    tag.kind = QUENBAR_MP3_VBR_HEADER_VBRI;
    tag.delay = (v[6] << 8) | v[7];
    tag.padding = 0;
    tag.haveDelay = true;
    tag.frames = be32(v + 14);
    tag.haveFrames = true;
  }
  return tag;
}

}  // namespace quenbar
