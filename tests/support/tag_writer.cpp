// SPDX-License-Identifier: MIT OR Apache-2.0
// Tags written byte by byte from the formats' descriptions (id3.org's ID3v2.2, 2.3 and 2.4 and
// ID3v1; APEv2), for the tests of the tag readers.
#include "tests/support/tag_writer.h"

#include <random>

namespace testsupport {

// Writes the four 7-bit groups of n, most significant first; bits above the 28th are dropped. For
// example, 300 gives 00 00 02 2C.
Bytes syncsafe(uint32_t n) {
  return {static_cast<uint8_t>((n >> 21) & 0x7F), static_cast<uint8_t>((n >> 14) & 0x7F),
          static_cast<uint8_t>((n >> 7) & 0x7F), static_cast<uint8_t>(n & 0x7F)};
}

// Writes the low `bytes` bytes of n, most significant first, dropping any higher bytes. For
// example, be(0x123456, 3) gives 12 34 56.
Bytes be(uint32_t n, int bytes) {
  Bytes b;
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return b;
}

// ID3v2 unsynchronisation (id3.org, ID3v2.4 structure 6.1): a zero after every 0xFF that is
// followed by a zero or by a byte of 0xE0 or more, or that ends the data.
Bytes unsynchronise(const Bytes& in) {
  Bytes out;
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    // For example, FF E7 becomes FF 00 E7 and FF 41 stays as it is; a zero is inserted only after
    // a 0xFF, never in place of a byte.
    if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] == 0 || in[i + 1] >= 0xE0)) out.push_back(0);
  }
  return out;
}

// The code points of UTF-8 text (the tests' own text, valid).
std::vector<uint32_t> codePoints(const std::string& utf8) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t c = static_cast<uint8_t>(utf8[i]);
    // The lead byte gives the count of continuation bytes that follow. They are read without a
    // bounds check, so the text must be valid.
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 continuation
    // bytes. For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t v = more == 0 ? c : c & (0x3Fu >> more);
    for (int k = 1; k <= more; ++k) v = (v << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3Fu);
    out.push_back(v);
    i += static_cast<size_t>(more) + 1;
  }
  return out;
}

Bytes encodeText(int encoding, const std::string& text, bool terminate) {
  Bytes b;
  // UTF-8 is copied byte for byte.
  if (encoding == 3) {
    b.assign(text.begin(), text.end());
  } else if (encoding == 0) {
    // ISO-8859-1 has one byte per code point, and any code point above 255 becomes '?'.
    for (uint32_t c : codePoints(text)) b.push_back(static_cast<uint8_t>(c < 256 ? c : '?'));
  } else {
    // Encodings 1 and 12 are little-endian, while 2, 11 and 13 are big-endian. Only 1 and 11 get a
    // byte order mark.
    const bool little = encoding == 1 || encoding == 12;
    if (encoding == 1) b = {0xFF, 0xFE};
    if (encoding == 11) b = {0xFE, 0xFF};
    auto unit = [&](uint32_t u) {
      if (little) {
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
      } else {
        b.push_back(static_cast<uint8_t>(u >> 8));
        b.push_back(static_cast<uint8_t>(u));
      }
    };
    for (uint32_t c : codePoints(text)) {
      // A surrogate pair is written for code points above the BMP. For example, U+1F600 gives
      // 0xF600 after the subtraction, so the units are D83D and DE00.
      if (c >= 0x10000) {
        unit(0xD800 + ((c - 0x10000) >> 10));
        unit(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        unit(c);
      }
    }
    // A UTF-16 terminator is two zero bytes: this one plus the one pushed below.
    if (terminate) b.push_back(0);
  }
  if (terminate) b.push_back(0);
  return b;
}

// The encodings written only here (11, 12 and 13) are stored with the encoding byte 1. Every other
// value is passed through unchanged.
int encodingByte(int encoding) { return encoding >= 11 ? 1 : encoding; }

TagFrame comment(int version, int encoding, const std::string& description, const std::string& text) {
  // The body holds the encoding byte, the language "eng", the terminated description and the
  // terminated text.
  TagFrame f{version == 2 ? "COM" : "COMM", {}};
  f.body.push_back(static_cast<uint8_t>(encodingByte(encoding)));
  f.body.insert(f.body.end(), {'e', 'n', 'g'});
  const Bytes d = encodeText(encoding, description, true);
  const Bytes t = encodeText(encoding, text, true);
  f.body.insert(f.body.end(), d.begin(), d.end());
  f.body.insert(f.body.end(), t.begin(), t.end());
  return f;
}

// A frame of binary data full of 0xFF bytes followed by zeros and sync-like bytes, as pictures
// have: unsynchronisation changes it, and a frame reader that gets it wrong loses its place.
TagFrame binaryFrame(int version, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  TagFrame f{version == 2 ? "PIC" : "APIC", {}};
  for (size_t i = 0; i < size; ++i) {
    // Each byte is, with roughly equal odds, 0xFF, 0x00, 0xE7 or a random byte.
    const uint32_t r = rng() % 4;
    f.body.push_back(r == 0 ? 0xFF : r == 1 ? 0x00 : r == 2 ? 0xE7 : static_cast<uint8_t>(rng()));
  }
  return f;
}

Bytes id3Tag(const TagOptions& o, const std::vector<TagFrame>& frames) {
  Bytes body;
  // The ID3v2.3 extended header's size of 6 leaves out its own four size bytes. It is followed by
  // two flag bytes and a four-byte padding size, ten bytes in all.
  if (o.extendedHeader && o.version == 3) {
    const Bytes ext = {0, 0, 0, 6, 0, 0, 0, 0, 0, 0};  // size 6: flags, padding size
    body.insert(body.end(), ext.begin(), ext.end());
  } else if (o.extendedHeader && o.version == 4) {
    const Bytes ext = {0, 0, 0, 6, 1, 0};  // size 6 with itself, one flag byte, no flags
    body.insert(body.end(), ext.begin(), ext.end());
  }
  for (const TagFrame& f : frames) {
    Bytes data = f.body;
    uint8_t flags = f.flags;
    // In ID3v2.4 the header's unsynchronisation flag applies per frame, so each frame's data is
    // unsynchronised here rather than the whole body. The frame's own flags are set only with
    // frameUnsync.
    if (o.version == 4 && (o.frameUnsync || o.unsync)) {
      // ID3v2.4 4.1.2: the frame's size counts the bytes as stored; the data length indicator
      // gives the size before.
      const Bytes length = syncsafe(static_cast<uint32_t>(data.size()));
      data = unsynchronise(data);
      if (o.frameUnsync) {
        // Format flag 0x02 marks the frame as unsynchronised and 0x01 marks a data length
        // indicator. The indicator is put in front after unsynchronising, and it holds the length
        // from before.
        flags |= 0x03;
        data.insert(data.begin(), length.begin(), length.end());
      }
    }
    body.insert(body.end(), f.id.begin(), f.id.end());
    // The frame size counts the data as stored. It takes three big-endian bytes in 2.2, four in
    // 2.3 and a syncsafe integer in 2.4.
    const Bytes size = o.version == 2   ? be(static_cast<uint32_t>(data.size()), 3)
                       : o.version == 3 ? be(static_cast<uint32_t>(data.size()), 4)
                                        : syncsafe(static_cast<uint32_t>(data.size()));
    body.insert(body.end(), size.begin(), size.end());
    // ID3v2.2 frames carry no flag bytes. Otherwise the first flag byte is zero and the second is
    // the frame's flags.
    if (o.version > 2) {
      body.push_back(0);
      body.push_back(flags);
    }
    body.insert(body.end(), data.begin(), data.end());
  }
  body.insert(body.end(), o.footer ? 0 : o.padding, 0);  // no padding with a footer (3.4)
  // Before 2.4, the whole body is unsynchronised, including the extended header and the padding,
  // and the tag size below counts the result.
  if (o.unsync && o.version < 4) body = unsynchronise(body);
  Bytes tag = {'I', 'D', '3', static_cast<uint8_t>(o.version), 0, 0};
  if (o.unsync) tag[5] |= 0x80;
  if (o.extendedHeader) tag[5] |= 0x40;
  if (o.footer) tag[5] |= 0x10;
  // The tag size leaves out the ten-byte header and the footer.
  const Bytes size = syncsafe(static_cast<uint32_t>(body.size()));
  tag.insert(tag.end(), size.begin(), size.end());
  tag.insert(tag.end(), body.begin(), body.end());
  if (o.footer) {
    // ID3v2.4 3.4: the header again, "3DI" first.
    tag.insert(tag.end(), {'3', 'D', 'I', 4, 0, tag[5]});
    tag.insert(tag.end(), size.begin(), size.end());
  }
  return tag;
}

TagFrame textFrame(int version, const std::string& id, int encoding, const std::vector<std::string>& values) {
  TagFrame f{id, {static_cast<uint8_t>(encodingByte(encoding))}};
  for (size_t i = 0; i < values.size(); ++i) {
    // In 2.4 every value but the last is terminated; before 2.4 all are. For example, 2.4 with
    // ISO-8859-1 and {"a", "b"} gives 00 'a' 00 'b'.
    const Bytes t = encodeText(encoding, values[i], i + 1 < values.size() || version < 4);
    f.body.insert(f.body.end(), t.begin(), t.end());
  }
  return f;
}

TagFrame userTextFrame(int version, int encoding, const std::string& description,
                       const std::vector<std::string>& values) {
  TagFrame f = textFrame(version, version == 2 ? "TXX" : "TXXX", encoding, values);
  const Bytes d = encodeText(encoding, description, true);
  // The description goes right after the encoding byte at index 0, ahead of the values.
  f.body.insert(f.body.begin() + 1, d.begin(), d.end());
  return f;
}

TagFrame lyricsFrame(int version, int encoding, const std::string& description, const std::string& text) {
  TagFrame f = comment(version, encoding, description, text);
  // A lyrics frame has the comment frame's layout: encoding, language, description, text.
  f.id = version == 2 ? "ULT" : "USLT";
  return f;
}

TagFrame pictureFrame(int version, int encoding, const std::string& mime, int type,
                      const std::string& description, const Bytes& image) {
  TagFrame f{version == 2 ? "PIC" : "APIC", {static_cast<uint8_t>(encodingByte(encoding))}};
  // ID3v2.2 uses a three-letter image format in place of a MIME type, and anything other than
  // "image/png" is written as JPG. Later versions store the MIME string with a single zero after
  // it.
  if (version == 2) {
    const std::string format = mime == "image/png" ? "PNG" : "JPG";
    f.body.insert(f.body.end(), format.begin(), format.end());
  } else {
    f.body.insert(f.body.end(), mime.begin(), mime.end());
    f.body.push_back(0);
  }
  f.body.push_back(static_cast<uint8_t>(type));
  const Bytes d = encodeText(encoding, description, true);
  f.body.insert(f.body.end(), d.begin(), d.end());
  f.body.insert(f.body.end(), image.begin(), image.end());
  return f;
}

namespace {

void le32Into(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes apeTag(const std::vector<ApeItem>& items, bool header, uint32_t version) {
  Bytes body;
  for (const ApeItem& item : items) {
    // Each item holds the value's byte count, the flags (both little-endian), the key, a zero, and
    // then the value.
    le32Into(body, static_cast<uint32_t>(item.value.size()));
    le32Into(body, item.flags);
    body.insert(body.end(), item.key.begin(), item.key.end());
    body.push_back(0);
    body.insert(body.end(), item.value.begin(), item.value.end());
  }
  auto block = [&](bool isHeader) {
    Bytes b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    le32Into(b, version);
    // The tag size counts the items plus the 32-byte footer, but not the header. For example, one
    // item with key "A" and value "xy" takes 12 bytes, so the size is 44.
    le32Into(b, static_cast<uint32_t>(body.size() + 32));
    le32Into(b, static_cast<uint32_t>(items.size()));
    // Bit 31 says the tag has a header and is set in both blocks alike. Bit 29 is set only in the
    // header block itself.
    le32Into(b, (header ? 1u << 31 : 0) | (isHeader ? 1u << 29 : 0));
    // Eight reserved zero bytes bring each block to 32 bytes.
    b.insert(b.end(), 8, 0);
    return b;
  };
  Bytes tag;
  if (header) tag = block(true);
  tag.insert(tag.end(), body.begin(), body.end());
  const Bytes footer = block(false);
  tag.insert(tag.end(), footer.begin(), footer.end());
  return tag;
}

Bytes id3v1Tag(const std::string& title, const std::string& artist, const std::string& album,
               const std::string& year, const std::string& comment, int track, int genre) {
  Bytes tag = {'T', 'A', 'G'};
  auto field = [&](const std::string& text, size_t size) {
    Bytes b = encodeText(0, text, false);
    // Each field is unterminated ISO-8859-1, cut or zero-filled to its fixed size.
    b.resize(size, 0);
    tag.insert(tag.end(), b.begin(), b.end());
  };
  field(title, 30);
  field(artist, 30);
  field(album, 30);
  field(year, 4);
  // ID3v1.1 shortens the comment to 28 bytes, followed by a zero and the track byte. Either way
  // the tag totals 128 bytes.
  if (track > 0) {
    field(comment, 28);
    tag.push_back(0);
    tag.push_back(static_cast<uint8_t>(track));
  } else {
    field(comment, 30);
  }
  tag.push_back(static_cast<uint8_t>(genre));
  return tag;
}

}  // namespace testsupport
