// SPDX-License-Identifier: MIT OR Apache-2.0
// The store of text tags and pictures, the conversions of tag text to UTF-8, the names of tag
// items, and the readers of the tags at the end of a stream (APEv1, APEv2, ID3v1 with its "TAG+"
// block).
#include "api/tags.h"

#include <cstdlib>
#include <cstring>

namespace quenbar {

struct TagBlock {
  TagBlock* next;
  size_t used;
  size_t size;
  char bytes[1];  // `size` bytes
};

namespace {

constexpr size_t kBlockBytes = 16 * 1024;
constexpr size_t kItemCost = 16;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (upper(*a) != upper(*b)) return false;
  }
  return *a == *b;
}

uint32_t nameHash(const char* name) {
  uint32_t h = 2166136261u;  // FNV-1a over the upper-cased bytes
  for (; *name != '\0'; ++name) h = (h ^ static_cast<uint8_t>(upper(*name))) * 16777619u;
  return h;
}

// Room for `length` bytes and a terminator, in the newest block or a new one.
char* allocate(TagStore* s, size_t length) {
  const size_t need = length + 1;
  if (s->blocks == nullptr || s->blocks->size - s->blocks->used < need) {
    const size_t size = need > kBlockBytes ? need : kBlockBytes;
    auto* block = static_cast<TagBlock*>(std::malloc(sizeof(TagBlock) + size));
    if (block == nullptr) return nullptr;
    block->next = s->blocks;
    block->used = 0;
    block->size = size;
    s->blocks = block;
  }
  char* p = s->blocks->bytes + s->blocks->used;
  s->blocks->used += need;
  return p;
}

// The slot of `name` in the hash table: its item's index + 1, or the empty slot where it goes.
int32_t* slotOf(const TagStore* s, const char* name) {
  const uint32_t mask = s->slotCount - 1;
  for (uint32_t i = nameHash(name) & mask;; i = (i + 1) & mask) {
    int32_t* slot = &s->slots[i];
    if (*slot == 0 || sameName(s->items[*slot - 1].name, name)) return slot;
  }
}

bool growSlots(TagStore* s) {
  const uint32_t count = s->slotCount == 0 ? 64 : s->slotCount * 2;
  auto* slots = static_cast<int32_t*>(std::calloc(count, sizeof(int32_t)));
  if (slots == nullptr) return false;
  int32_t* old = s->slots;
  const uint32_t oldCount = s->slotCount;
  s->slots = slots;
  s->slotCount = count;
  for (uint32_t i = 0; i < oldCount; ++i) {
    if (old[i] != 0) *slotOf(s, s->items[old[i] - 1].name) = old[i];
  }
  std::free(old);
  return true;
}

}  // namespace

void tagStoreClear(TagStore* s) {
  while (s->blocks != nullptr) {
    TagBlock* next = s->blocks->next;
    std::free(s->blocks);
    s->blocks = next;
  }
  std::free(s->items);
  std::free(s->slots);
  std::free(s->pictures);
  std::free(s->pictureData);
  std::memset(s, 0, sizeof *s);
}

const char* tagStoreKeep(TagStore* s, const char* text, size_t length) {
  if (s->used + length + 1 > kMaxTagText) return nullptr;
  char* p = allocate(s, length);
  if (p == nullptr) return nullptr;
  std::memcpy(p, text, length);
  p[length] = '\0';
  s->used += length + 1;
  return p;
}

bool tagStoreAdd(TagStore* s, TagOrigin origin, const char* name, size_t nameLength,
                 const char* value, size_t valueLength) {
  if (valueLength == 0 || nameLength == 0) return true;
  if (s->used + nameLength + valueLength + 2 + kItemCost > kMaxTagText) return true;
  char upperName[256];
  if (nameLength >= sizeof upperName) return true;  // no name of a tag is that long
  for (size_t i = 0; i < nameLength; ++i) upperName[i] = upper(name[i]);
  upperName[nameLength] = '\0';
  if (std::memchr(upperName, '\0', nameLength) != nullptr) return true;
  if (2 * (static_cast<uint32_t>(s->count) + 1) > s->slotCount && !growSlots(s)) return false;
  int32_t* slot = slotOf(s, upperName);
  if (*slot != 0 && s->items[*slot - 1].origin < origin) return true;  // hidden by a higher one
  if (s->count == s->capacity) {
    const int32_t capacity = s->capacity < 16 ? 16 : s->capacity * 2;
    auto* items = static_cast<TagItem*>(std::realloc(s->items, sizeof(TagItem) * static_cast<size_t>(capacity)));
    if (items == nullptr) return false;
    s->items = items;
    s->capacity = capacity;
  }
  const char* keptName = *slot != 0 ? s->items[*slot - 1].name : tagStoreKeep(s, upperName, nameLength);
  const char* keptValue = keptName == nullptr ? nullptr : tagStoreKeep(s, value, valueLength);
  if (keptValue == nullptr) return false;  // within the limit (checked above): no memory
  s->used += kItemCost;
  s->items[s->count] = TagItem{keptName, keptValue, static_cast<uint8_t>(origin)};
  ++s->count;
  if (*slot == 0) *slot = s->count;
  return true;
}

bool tagStoreAddPicture(TagStore* s, const TagPicture& picture) {
  if (s->pictureCount == s->pictureCapacity) {
    if (s->used + kItemCost * 4 > kMaxTagText) return true;
    const int32_t capacity = s->pictureCapacity < 4 ? 4 : s->pictureCapacity * 2;
    auto* pictures = static_cast<TagPicture*>(
        std::realloc(s->pictures, sizeof(TagPicture) * static_cast<size_t>(capacity)));
    if (pictures == nullptr) return false;
    s->pictures = pictures;
    s->pictureCapacity = capacity;
  }
  s->used += kItemCost * 4;
  s->pictures[s->pictureCount++] = picture;
  return true;
}

void tagStoreShow(TagStore* s) {
  s->visible = s->count;
  s->picturesVisible = s->pictureCount;
}

const TagItem* tagStoreFind(const TagStore* s, const char* name) {
  if (s->slotCount == 0) return nullptr;
  const int32_t index = *slotOf(s, name);
  if (index == 0 || index > s->visible) return nullptr;
  return &s->items[index - 1];
}

// ---- text ----------------------------------------------------------------------------------

void textAppend(TextBuffer* t, const char* bytes, size_t length) {
  if (t->failed || length == 0) return;
  if (t->length + length + 1 > t->capacity) {
    size_t capacity = t->capacity < 256 ? 256 : t->capacity;
    while (capacity < t->length + length + 1) capacity *= 2;
    auto* data = static_cast<char*>(std::realloc(t->data, capacity));
    if (data == nullptr) {
      t->failed = true;
      return;
    }
    t->data = data;
    t->capacity = capacity;
  }
  std::memcpy(t->data + t->length, bytes, length);
  t->length += length;
  t->data[t->length] = '\0';
}

void textAppendCodePoint(TextBuffer* t, uint32_t c) {
  char b[4];
  if (c < 0x80) {
    b[0] = static_cast<char>(c);
    textAppend(t, b, 1);
  } else if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | (c >> 6));
    b[1] = static_cast<char>(0x80 | (c & 0x3F));
    textAppend(t, b, 2);
  } else if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (c & 0x3F));
    textAppend(t, b, 3);
  } else {
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (c & 0x3F));
    textAppend(t, b, 4);
  }
}

void textFree(TextBuffer* t) {
  std::free(t->data);
  *t = TextBuffer{};
}

void appendUtf8(TextBuffer* out, const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      size_t j = i;
      while (j < n && p[j] < 0x80) ++j;
      textAppend(out, reinterpret_cast<const char*>(p + i), j - i);
      i = j;
      continue;
    }
    // A sequence of 2 to 4 bytes; overlong forms, surrogates and values past U+10FFFF are not
    // UTF-8 (RFC 3629).
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    uint32_t v = more == 3 ? c & 0x07u : more == 2 ? c & 0x0Fu : c & 0x1Fu;
    bool good = more > 0 && c <= 0xF4 && i + static_cast<size_t>(more) < n;
    for (int k = 1; good && k <= more; ++k) {
      const uint8_t d = p[i + static_cast<size_t>(k)];
      good = (d & 0xC0) == 0x80;
      v = (v << 6) | (d & 0x3Fu);
    }
    if (good) {
      const uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
      good = v >= least && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
    }
    if (good) {
      textAppend(out, reinterpret_cast<const char*>(p + i), static_cast<size_t>(more) + 1);
      i += static_cast<size_t>(more) + 1;
    } else {
      textAppendCodePoint(out, 0xFFFD);
      ++i;
    }
  }
}

size_t decodeId3Text(int encoding, const uint8_t* p, size_t n, int* order, TextBuffer* out) {
  if (encoding == 1 || encoding == 2) {
    size_t i = 0;
    bool little = false;
    if (encoding == 2) {
      little = false;
    } else if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
      little = p[0] == 0xFF;
      *order = little ? 2 : 1;
      i = 2;
    } else if (*order != 0) {
      little = *order == 2;  // a string without its mark, after one with it
    } else {
      // No mark at all: the byte order in which the text's units are most often below 256 (the
      // common case of Latin text), big-endian when that does not tell.
      size_t zeroEven = 0;
      size_t zeroOdd = 0;
      for (size_t k = 0; k + 1 < n && !(p[k] == 0 && p[k + 1] == 0); k += 2) {
        zeroEven += p[k] == 0;
        zeroOdd += p[k + 1] == 0;
      }
      little = zeroOdd > zeroEven;
      if (zeroOdd != zeroEven) *order = little ? 2 : 1;  // what an empty string shows is no order
    }
    uint32_t high = 0;  // a high surrogate waiting for its low one
    bool terminated = false;
    for (; i + 2 <= n; i += 2) {
      const uint32_t unit = little ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1];
      if (unit == 0) {
        i += 2;
        terminated = true;
        break;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (high != 0) textAppendCodePoint(out, 0xFFFD);
        high = unit;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        textAppendCodePoint(out, high != 0 ? 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD);
        high = 0;
        continue;
      }
      if (high != 0) textAppendCodePoint(out, 0xFFFD);
      high = 0;
      textAppendCodePoint(out, unit);
    }
    if (high != 0) textAppendCodePoint(out, 0xFFFD);
    return terminated ? i : n;  // unterminated: to the end (an odd byte there is dropped)
  }
  size_t end = 0;
  while (end < n && p[end] != 0) ++end;
  if (encoding == 3) {
    appendUtf8(out, p, end);
  } else {
    for (size_t i = 0; i < end; ++i) textAppendCodePoint(out, p[i]);
  }
  return end < n ? end + 1 : end;
}

// ---- names -----------------------------------------------------------------------------------

namespace {

struct NamePair {
  const char* from;
  const char* to;
};

// ID3v2 text frames with a Vorbis comment name of their own (ID3v2.3 and 2.4 identities).
const NamePair kFrameNames[] = {
    {"TIT2", "TITLE"},         {"TPE1", "ARTIST"},   {"TALB", "ALBUM"},
    {"TPE2", "ALBUMARTIST"},   {"TDRC", "DATE"},     {"TCOM", "COMPOSER"},
};

// ID3v2.2's three-letter identities of text and other frames read here (ID3v2.2 4.2).
const NamePair kVersion2Frames[] = {
    {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TP1", "TPE1"}, {"TP2", "TPE2"},
    {"TP3", "TPE3"}, {"TP4", "TPE4"}, {"TCM", "TCOM"}, {"TXT", "TEXT"}, {"TLA", "TLAN"},
    {"TCO", "TCON"}, {"TAL", "TALB"}, {"TPA", "TPOS"}, {"TRK", "TRCK"}, {"TRC", "TSRC"},
    {"TYE", "TYER"}, {"TDA", "TDAT"}, {"TIM", "TIME"}, {"TRD", "TRDA"}, {"TMT", "TMED"},
    {"TFT", "TFLT"}, {"TBP", "TBPM"}, {"TCR", "TCOP"}, {"TPB", "TPUB"}, {"TEN", "TENC"},
    {"TSS", "TSSE"}, {"TOF", "TOFN"}, {"TLE", "TLEN"}, {"TSI", "TSIZ"}, {"TDY", "TDLY"},
    {"TKE", "TKEY"}, {"TOT", "TOAL"}, {"TOA", "TOPE"}, {"TOL", "TOLY"}, {"TOR", "TORY"},
    {"TXX", "TXXX"}, {"COM", "COMM"}, {"ULT", "USLT"}, {"PIC", "APIC"},
};

// APE item keys (APEv2's list of keys) with another Vorbis comment name.
const NamePair kApeNames[] = {
    {"ALBUM ARTIST", "ALBUMARTIST"}, {"YEAR", "DATE"}, {"TRACK", "TRACKNUMBER"},
    {"DISC", "DISCNUMBER"},
};

const char* lookUp(const NamePair* pairs, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (sameName(pairs[i].from, name)) return pairs[i].to;
  }
  return nullptr;
}

// ID3v1's genres: 0 to 79 from the format, 80 to 191 as Winamp extended them.
const char* const kGenres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical",
    "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance",
    "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap",
    "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave",
    "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro",
    "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing",
    "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde",
    "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire",
    "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul",
    "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella", "Euro-House", "Dance Hall",
    "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Negerpunk",
    "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime",
    "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra", "Big Beat", "Breakbeat",
    "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro", "Electroclash", "Emo",
    "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth", "Jam Band",
    "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk",
    "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music",
    "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast",
    "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient",
};

size_t trimmedLength(const char* p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return n;
}

bool addTrimmed(TagStore* s, TagOrigin origin, const char* name, const char* p, size_t n) {
  while (n > 0 && *p == ' ') {
    ++p;
    --n;
  }
  n = trimmedLength(p, n);
  return tagStoreAdd(s, origin, name, std::strlen(name), p, n);
}

// "3/12": the number under `name`, the total under `total`.
bool addNumberPair(TagStore* s, TagOrigin origin, const char* name, const char* total,
                   const char* value, size_t n) {
  const char* slash = static_cast<const char*>(std::memchr(value, '/', n));
  if (slash == nullptr) return addTrimmed(s, origin, name, value, n);
  const size_t first = static_cast<size_t>(slash - value);
  return addTrimmed(s, origin, name, value, first) &&
         addTrimmed(s, origin, total, slash + 1, n - first - 1);
}

bool allDigits(const char* p, size_t n) {
  if (n == 0 || n > 3) return false;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

bool addGenreNumber(TagStore* s, TagOrigin origin, const char* p, size_t n) {
  int number = 0;
  for (size_t i = 0; i < n; ++i) number = number * 10 + (p[i] - '0');
  const char* genre = id3v1Genre(number);
  if (genre == nullptr) return addTrimmed(s, origin, "GENRE", p, n);
  return tagStoreAdd(s, origin, "GENRE", 5, genre, std::strlen(genre));
}

// ID3v2.3 4.2.1 TCON: "(17)", "(4)Eurodisco" (a reference, then text that refines it), "RX" and
// "CR" (remix, cover) in parentheses, "((" for a text that starts with "("; ID3v2.4: a plain
// number, or those words.
bool addGenre(TagStore* s, TagOrigin origin, const char* p, size_t n) {
  if (allDigits(p, n)) return addGenreNumber(s, origin, p, n);
  if (n == 2 && (std::memcmp(p, "RX", 2) == 0 || std::memcmp(p, "CR", 2) == 0)) {
    const char* word = p[0] == 'R' ? "Remix" : "Cover";
    return tagStoreAdd(s, origin, "GENRE", 5, word, 5);
  }
  const char* last = nullptr;  // the last name a reference gave
  while (n >= 2 && p[0] == '(' && p[1] != '(') {
    const char* close = static_cast<const char*>(std::memchr(p, ')', n));
    if (close == nullptr) break;
    const size_t inner = static_cast<size_t>(close - p - 1);
    const char* name = nullptr;
    if (allDigits(p + 1, inner)) {
      int number = 0;
      for (size_t i = 0; i < inner; ++i) number = number * 10 + (p[1 + i] - '0');
      name = id3v1Genre(number);
    } else if (inner == 2 && (std::memcmp(p + 1, "RX", 2) == 0 || std::memcmp(p + 1, "CR", 2) == 0)) {
      name = p[1] == 'R' ? "Remix" : "Cover";
    }
    if (name == nullptr) break;  // not a reference: the whole is text
    if (!tagStoreAdd(s, origin, "GENRE", 5, name, std::strlen(name))) return false;
    last = name;
    n -= inner + 2;
    p = close + 1;
  }
  if (n >= 2 && p[0] == '(' && p[1] == '(') {
    ++p;
    --n;
  }
  if (n == 0) return true;
  if (last != nullptr && std::strlen(last) == n && std::memcmp(last, p, n) == 0) return true;
  return tagStoreAdd(s, origin, "GENRE", 5, p, n);
}

}  // namespace

const char* id3v1Genre(int number) {
  if (number < 0 || number >= static_cast<int>(sizeof kGenres / sizeof kGenres[0])) return nullptr;
  return kGenres[number];
}

const char* vorbisNameOfFrame(const char* id) {
  return lookUp(kFrameNames, sizeof kFrameNames / sizeof kFrameNames[0], id);
}

const char* frameIdOfVersion2(const char* id) {
  return lookUp(kVersion2Frames, sizeof kVersion2Frames / sizeof kVersion2Frames[0], id);
}

bool tagStoreAddValue(TagStore* s, TagOrigin origin, const char* name, const char* value,
                      size_t n) {
  if (sameName(name, "TRACKNUMBER")) return addNumberPair(s, origin, "TRACKNUMBER", "TRACKTOTAL", value, n);
  if (sameName(name, "DISCNUMBER")) return addNumberPair(s, origin, "DISCNUMBER", "DISCTOTAL", value, n);
  if (sameName(name, "GENRE")) return addGenre(s, origin, value, n);
  return tagStoreAdd(s, origin, name, std::strlen(name), value, n);
}

// ---- the tags at the end ------------------------------------------------------------------

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Whether p[0..n) is UTF-8 with at least one character beyond ASCII. A sequence cut off at the
// end after such a character counts as UTF-8 (a fixed-size field cuts text wherever it ends),
// and is dropped from n.
bool isUtf8BeyondAscii(const uint8_t* p, size_t& n) {
  bool beyond = false;
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    if (more == 0 || c > 0xF4) return false;
    for (size_t k = 1; k <= more; ++k) {
      if (i + k == n) {
        if (beyond) n = i;  // cut off by the field's end
        return beyond;
      }
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    beyond = true;
    i += more + 1;
  }
  return beyond;
}

}  // namespace

bool readApeTag(TagStore* s, const ByteReader& source, uint64_t offset, uint64_t size) {
  // APEv2: items, then a 32-byte footer "APETAGEX", version, size (items and footer), item
  // count, flags; a header of the same layout in front when the flags say so. Each item: the
  // value's size, its flags (bits 1-2: 0 UTF-8 text, 1 binary, 2 a locator), a key of ASCII
  // 0x20-0x7E ended by a zero, the value (APEv2: several values separated by zeros).
  uint8_t footer[32];
  if (size < 32 || !source.read(source.context, offset + size - 32, footer, 32)) return true;
  const uint32_t version = le32(footer + 8);
  const uint64_t itemsEnd = offset + size - 32;
  const uint64_t tagSize = le32(footer + 12);
  if (tagSize < 32 || tagSize > size) return true;
  uint64_t at = offset + size - tagSize;
  const uint32_t count = le32(footer + 16);
  TextBuffer value{};
  bool ok = true;
  for (uint32_t item = 0; item < count && ok && at + 9 <= itemsEnd; ++item) {
    uint8_t head[8];
    if (!source.read(source.context, at, head, 8)) break;
    const uint32_t valueSize = le32(head);
    const uint32_t flags = le32(head + 4);
    at += 8;
    char key[256];
    size_t keyLength = 0;
    bool ended = false;
    while (keyLength < sizeof key && at < itemsEnd) {
      uint8_t c;
      if (!source.read(source.context, at++, &c, 1)) break;
      if (c == 0) {
        ended = true;
        break;
      }
      key[keyLength++] = static_cast<char>(c);
    }
    if (!ended || keyLength < 2) break;  // keys are 2 to 255 characters
    bool printable = true;
    for (size_t i = 0; i < keyLength; ++i) printable = printable && key[i] >= 0x20 && key[i] <= 0x7E;
    if (!printable || valueSize > itemsEnd - at) break;
    key[keyLength] = '\0';
    const uint64_t valueAt = at;
    at += valueSize;
    if (((flags >> 1) & 3) != 0 || valueSize == 0 || s->used + valueSize > kMaxTagText) continue;
    auto* bytes = static_cast<uint8_t*>(std::malloc(valueSize));
    if (bytes == nullptr) return false;
    if (source.read(source.context, valueAt, bytes, valueSize)) {
      const char* mapped = lookUp(kApeNames, sizeof kApeNames / sizeof kApeNames[0], key);
      const char* name = mapped != nullptr ? mapped : key;
      // Values separated by zeros (APEv1 has one value: what follows a zero is not text).
      for (uint32_t start = 0; start < valueSize && ok;) {
        uint32_t end = start;
        while (end < valueSize && bytes[end] != 0) ++end;
        value.length = 0;
        appendUtf8(&value, bytes + start, end - start);
        ok = !value.failed;
        if (ok && value.length > 0) ok = tagStoreAddValue(s, kFromApe, name, value.data, value.length);
        if (version < 2000) break;
        start = end + 1;
      }
    }
    std::free(bytes);
  }
  textFree(&value);
  return ok;
}

bool readId3v1Tag(TagStore* s, const ByteReader& source, uint64_t offset, uint64_t size) {
  // ID3v1: "TAG", title (30), artist (30), album (30), year (4), comment (30; ID3v1.1: 28, a
  // zero and the track number), genre (a number). The "TAG+" block in front: "TAG+", 60 more
  // characters of title, artist and album, speed, a genre as text (30), start and end times.
  uint8_t tag[355];
  if ((size != 128 && size != 355) || !source.read(source.context, offset, tag, static_cast<uint32_t>(size))) {
    return true;
  }
  const uint8_t* v1 = tag + size - 128;
  const uint8_t* plus = size == 355 ? tag : nullptr;
  if (std::memcmp(v1, "TAG", 3) != 0 || (plus != nullptr && std::memcmp(plus, "TAG+", 4) != 0)) return true;
  TextBuffer text{};
  auto field = [&](const char* name, const uint8_t* p, size_t n, const uint8_t* more, size_t moreN) {
    // ISO-8859-1, or UTF-8 where the bytes are UTF-8 beyond ASCII (as FFmpeg writes them; text
    // in ISO-8859-1 is hardly ever that).
    uint8_t bytes[90];
    size_t length = 0;
    while (length < n && p[length] != 0) bytes[length] = p[length], ++length;
    if (more != nullptr && length == n) {
      for (size_t i = 0; i < moreN && more[i] != 0; ++i) bytes[length++] = more[i];
    }
    text.length = 0;
    if (isUtf8BeyondAscii(bytes, length)) {
      appendUtf8(&text, bytes, length);
    } else {
      for (size_t i = 0; i < length; ++i) textAppendCodePoint(&text, bytes[i]);
    }
    if (text.failed) return false;
    if (text.length == 0) return true;
    return addTrimmed(s, kFromId3v1, name, text.data, text.length);
  };
  bool ok = field("TITLE", v1 + 3, 30, plus ? plus + 4 : nullptr, 60) &&
            field("ARTIST", v1 + 33, 30, plus ? plus + 64 : nullptr, 60) &&
            field("ALBUM", v1 + 63, 30, plus ? plus + 124 : nullptr, 60) &&
            field("DATE", v1 + 93, 4, nullptr, 0);
  const bool v11 = v1[125] == 0 && v1[126] != 0;
  ok = ok && field("COMMENT", v1 + 97, v11 ? 28 : 30, nullptr, 0);
  if (ok && v11) {
    char number[4];
    const int n = v1[126];
    const int length = n >= 100 ? 3 : n >= 10 ? 2 : 1;
    for (int i = length - 1, m = n; i >= 0; --i, m /= 10) number[i] = static_cast<char>('0' + m % 10);
    ok = tagStoreAdd(s, kFromId3v1, "TRACKNUMBER", 11, number, static_cast<size_t>(length));
  }
  if (ok && plus != nullptr && plus[185] != 0) {
    ok = field("GENRE", plus + 185, 30, nullptr, 0);  // the block's genre as text
  } else if (ok) {
    const char* genre = id3v1Genre(v1[127]);
    if (genre != nullptr) ok = tagStoreAdd(s, kFromId3v1, "GENRE", 5, genre, std::strlen(genre));
  }
  textFree(&text);
  return ok;
}

namespace {

struct FoundTags {
  int count;
  mp3::TrailingTag kind[16];
  uint64_t offset[16];
  uint64_t size[16];
};

void foundTag(void* context, mp3::TrailingTag kind, uint64_t offset, uint64_t size) {
  auto* found = static_cast<FoundTags*>(context);
  if (found->count == 16) return;
  found->kind[found->count] = kind;
  found->offset[found->count] = offset;
  found->size[found->count] = size;
  ++found->count;
}

}  // namespace

bool readEndTags(TagStore* store, const mp3::TagSource& source, uint64_t begin, mp3::StreamTags* tags) {
  FoundTags found{};
  mp3::measureTrailingTags(source, begin, tags, foundTag, &found);
  const ByteReader reader{source.context, source.read};
  bool ok = true;
  // Found from the last one back: the APE tags first, in the stream's order, then ID3v1.
  for (int i = found.count - 1; i >= 0 && ok; --i) {
    if (found.kind[i] == mp3::TrailingTag::kApe) ok = readApeTag(store, reader, found.offset[i], found.size[i]);
  }
  for (int i = found.count - 1; i >= 0 && ok; --i) {
    if (found.kind[i] == mp3::TrailingTag::kId3v1) ok = readId3v1Tag(store, reader, found.offset[i], found.size[i]);
  }
  tagStoreShow(store);
  return ok;
}

}  // namespace quenbar
