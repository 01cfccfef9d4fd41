// SPDX-License-Identifier: MIT OR Apache-2.0
// Text tags and pictures (quenbar_mp3_tag and its neighbours): files tagged by FFmpeg, mutagen
// and eyeD3 give what those writers were asked to write, pictures byte for byte; tags written
// here from the formats' descriptions cover every text encoding, several values, the ID3v2
// versions and their options, APEv2 and ID3v1 with their precedence; feeds give the same items
// as files, once the tags have passed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenbar/mp3.h"
#include "tests/support/files.h"
#include "tests/support/tag_writer.h"
#include "tests/support/test_paths.h"

using namespace testsupport;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

Items itemsOf(quenbar_mp3* h) {
  Items items;
  const int count = quenbar_mp3_tag_count(h);
  EXPECT_GE(count, 0);
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* value = nullptr;
    EXPECT_EQ(quenbar_mp3_tag_at(h, i, &name, &value), 0);
    if (name == nullptr || value == nullptr) continue;
    items.emplace_back(name, value);
  }
  return items;
}

std::vector<std::string> valuesOf(const Items& items, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : items) {
    if (n == name) values.push_back(v);
  }
  return values;
}

struct Picture {
  int type;
  std::string mime, description;
  Bytes data;
  int result;
};

std::vector<Picture> picturesOf(quenbar_mp3* h) {
  std::vector<Picture> out;
  const int count = quenbar_mp3_picture_count(h);
  EXPECT_GE(count, 0);
  for (int i = 0; i < count; ++i) {
    quenbar_mp3_picture p;
    std::memset(&p, 0x5A, sizeof p);
    Picture q{};
    q.result = quenbar_mp3_get_picture(h, i, &p);
    q.type = p.type;
    q.mime = p.mime != nullptr ? p.mime : "(null)";
    q.description = p.description != nullptr ? p.description : "(null)";
    if (p.data != nullptr) q.data.assign(static_cast<const uint8_t*>(p.data), static_cast<const uint8_t*>(p.data) + p.size);
    for (int64_t r : p.reserved) EXPECT_EQ(r, 0);
    if (q.result == QUENBAR_MP3_ENOSEEK) {
      EXPECT_EQ(p.data, nullptr);
    }
    out.push_back(q);
  }
  return out;
}

struct Opened {
  Items items;
  std::vector<Picture> pictures;
  std::string title;  // quenbar_mp3_tag(h, "title"), looked up in lower case
};

Opened openMemory(const Bytes& bytes) {
  Opened o;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), 0, &error);
  EXPECT_NE(h, nullptr) << quenbar_strerror(error);
  if (h == nullptr) return o;
  o.items = itemsOf(h);
  o.pictures = picturesOf(h);
  const char* title = quenbar_mp3_tag(h, "title");
  o.title = title != nullptr ? title : "(none)";
  quenbar_mp3_close(h);
  return o;
}

Opened openFile(const std::string& path, unsigned flags = 0) {
  Opened o;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_file(path.c_str(), flags, &error);
  EXPECT_NE(h, nullptr) << quenbar_strerror(error);
  if (h == nullptr) return o;
  // Pictures read back leave the decoding where it was.
  int16_t pcm[2 * 100];
  EXPECT_EQ(quenbar_mp3_read_s16(h, pcm, 100), 100);
  o.pictures = picturesOf(h);
  o.items = itemsOf(h);
  const char* title = quenbar_mp3_tag(h, "Title");
  o.title = title != nullptr ? title : "(none)";
  quenbar_mp3_close(h);
  return o;
}

// A feed in pieces of `piece` bytes, read to its end. `beforeEnd` receives the items that the
// feed had before the end of input was fed.
Opened openFeed(const Bytes& bytes, size_t piece, Items* beforeEnd = nullptr) {
  Opened o;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_feed(0, &error);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return o;
  EXPECT_EQ(quenbar_mp3_tag_count(h), 0);
  size_t at = 0;
  std::vector<float> pcm(2 * 1152);
  long n = 0;
  for (;;) {
    n = quenbar_mp3_read_f32(h, pcm.data(), 1152);
    if (n > 0 || n == QUENBAR_MP3_FORMAT_CHANGED) continue;
    if (n != QUENBAR_MP3_NEED_MORE) break;
    if (at == bytes.size()) {
      if (beforeEnd != nullptr) *beforeEnd = itemsOf(h);
      EXPECT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);
      // The end tags' items are there as soon as the end of input is fed.
      o.items = itemsOf(h);
      continue;
    }
    const size_t size = std::min(piece, bytes.size() - at);
    const int took = quenbar_mp3_feed(h, bytes.data() + at, size);
    EXPECT_GE(took, 0);
    if (took < 0) break;
    at += static_cast<size_t>(took);
  }
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(itemsOf(h) == o.items);  // nothing more at the end of the reads
  o.pictures = picturesOf(h);
  const char* title = quenbar_mp3_tag(h, "TITLE");
  o.title = title != nullptr ? title : "(none)";
  quenbar_mp3_close(h);
  return o;
}

// Names are upper-cased in ASCII only.
std::string asciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A plain Layer III stream without tags (from the writers' files).
Bytes plainStream() { return readFile(binaryPath("tagged/plain.mp3")); }

}  // namespace

// Every file a writer tagged gives the items the writer was asked to write (every value of each
// name, in order), from memory, the file and a feed, and the pictures byte for byte as they were
// put in (feeds know the pictures but cannot go back for them).
TEST(Tags, FilesOfRealWritersGiveWhatTheyWereAskedToWrite) {
  const Bytes manifestBytes = readFile(binaryPath("tagged/manifest.json"));
  const auto manifest = nlohmann::json::parse(std::string(manifestBytes.begin(), manifestBytes.end()));
  ASSERT_GE(manifest.size(), 10u);
  std::map<std::string, int> writers;
  for (const auto& entry : manifest) {
    const std::string file = entry["file"];
    SCOPED_TRACE(file + " (" + std::string(entry["writer"]) + ")");
    const std::string path = binaryPath("tagged/" + file);
    const Bytes bytes = readFile(path);
    const Opened fromFile = openFile(path);
    const Opened fromMemory = openMemory(bytes);
    const Opened fromFeed = openFeed(bytes, 333);
    EXPECT_TRUE(fromMemory.items == fromFile.items);
    EXPECT_TRUE(fromFeed.items == fromFile.items);
    for (const auto& [name, values] : entry["tags"].items()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(valuesOf(fromFile.items, name), values.get<std::vector<std::string>>());
    }
    if (entry["tags"].contains("TITLE")) {
      EXPECT_EQ(fromFile.title, entry["tags"]["TITLE"][0].get<std::string>());
      EXPECT_EQ(fromMemory.title, fromFile.title);
      EXPECT_EQ(fromFeed.title, fromFile.title);
    }
    const auto& pictures = entry["pictures"];
    ASSERT_EQ(fromFile.pictures.size(), pictures.size());
    ASSERT_EQ(fromMemory.pictures.size(), pictures.size());
    ASSERT_EQ(fromFeed.pictures.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const Bytes image = readFile(binaryPath("tagged/" + pictures[i]["image"].get<std::string>()));
      for (const Opened* o : {&fromFile, &fromMemory}) {
        const Picture& p = o->pictures[i];
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.type, pictures[i]["type"].get<int>());
        EXPECT_EQ(p.mime, pictures[i]["mime"].get<std::string>());
        EXPECT_EQ(p.description, pictures[i]["description"].get<std::string>());
        EXPECT_TRUE(p.data == image) << p.data.size() << " bytes, the image has " << image.size();
      }
      const Picture& fed = fromFeed.pictures[i];
      EXPECT_EQ(fed.result, QUENBAR_MP3_ENOSEEK);
      EXPECT_EQ(fed.type, fromFile.pictures[i].type);
      EXPECT_EQ(fed.mime, fromFile.pictures[i].mime);
      EXPECT_EQ(fed.description, fromFile.pictures[i].description);
    }
    ++writers[std::string(entry["writer"]).substr(0, 5)];
  }
  EXPECT_EQ(writers.size(), 4u);  // ffmpeg, mid3v, mutag, eyeD3
}

// ID3v2 tags written here: each version with each text encoding, several values, user texts,
// comments with and without a description, lyrics, genres by number; against the items written.
TEST(Tags, EveryId3v2VersionAndEncoding) {
  const std::string wide = "Gr\xC3\xBC\xC3\x9F \xE2\x98\x83 \xE9\x9B\xAA \xF0\x9F\x8E\xB5";  // Grüß ☃ 雪 🎵
  const std::string latin = "Gr\xC3\xBC\xC3\x9F Gott";                                     // Grüß Gott
  struct Case {
    const char* name;
    TagOptions options;
    int encoding;
  };
  const Case cases[] = {
      {"2.2, ISO-8859-1", {2}, 0},
      {"2.2, UTF-16 with a byte order mark", {2}, 1},
      {"2.3, ISO-8859-1", {3}, 0},
      {"2.3, UTF-16 little-endian with its mark", {3}, 1},
      {"2.3, UTF-16 big-endian with its mark", {3}, 11},
      {"2.3, UTF-16 little-endian without a mark", {3}, 12},
      {"2.3, UTF-16 big-endian without a mark", {3}, 13},
      {"2.3, UTF-16, the whole tag unsynchronised, an extended header", {3, true, false, true}, 1},
      {"2.4, UTF-8", {4}, 3},
      {"2.4, UTF-16BE", {4}, 2},
      {"2.4, UTF-16 with its mark", {4}, 1},
      {"2.4, ISO-8859-1, frames unsynchronised with data length indicators", {4, false, true}, 0},
      {"2.4, UTF-8, the header's unsynchronisation, an extended header", {4, true, false, true}, 3},
      {"2.4, UTF-8, a footer", {4, false, false, false, 0, true}, 3},
  };
  const Bytes audio = plainStream();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int v = c.options.version;
    const std::string text = c.encoding == 0 ? latin : wide;
    const bool v2 = v == 2;
    const bool v4 = v == 4;
    std::vector<TagFrame> frames = {
        textFrame(v, v2 ? "TT2" : "TIT2", c.encoding, {"Title " + text}),
        textFrame(v, v2 ? "TP1" : "TPE1", c.encoding, v4 ? std::vector<std::string>{"One", text} : std::vector<std::string>{text}),
        textFrame(v, v2 ? "TAL" : "TALB", c.encoding, {"Album"}),
        textFrame(v, v2 ? "TP2" : "TPE2", c.encoding, {"Band " + text}),
        textFrame(v, v2 ? "TRK" : "TRCK", c.encoding, {"3/12"}),
        textFrame(v, v2 ? "TPA" : "TPOS", c.encoding, {"1/2"}),
        textFrame(v, v2 ? "TCO" : "TCON", c.encoding, v4 ? std::vector<std::string>{"17", "Bebop", "RX"} : std::vector<std::string>{"(8)(17)Bebop"}),
        textFrame(v, v2 ? "TCM" : "TCOM", c.encoding, {"Composer " + text}),
        comment(v, c.encoding, "iTunNORM", " 00000001 00000002"),
        comment(v, c.encoding, "", "Comment " + text),
        lyricsFrame(v, c.encoding, "", "Line one\nLine " + text),
        userTextFrame(v, c.encoding, "replaygain_track_gain", {"-6.50 dB"}),
        userTextFrame(v, c.encoding, "REPLAYGAIN_ALBUM_PEAK", {"0.95"}),
        userTextFrame(v, c.encoding, "My " + text, v4 ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"}),
        textFrame(v, v2 ? "TBP" : "TBPM", c.encoding, {"128"}),
    };
    if (v4) {
      frames.push_back(textFrame(v, "TDRC", c.encoding, {"2003-04-05"}));
    } else {
      frames.push_back(textFrame(v, v2 ? "TYE" : "TYER", c.encoding, {"2003"}));
      frames.push_back(textFrame(v, v2 ? "TDA" : "TDAT", c.encoding, {"0504"}));
    }
    const Bytes stream = concat({id3Tag(c.options, frames), audio});
    const Items expected = {
        {"TITLE", "Title " + text},
        {"ARTIST", v4 ? "One" : text},
        {"ARTIST", text},  // only in 2.4 (below)
        {"ALBUM", "Album"},
        {"ALBUMARTIST", "Band " + text},
        {"TRACKNUMBER", "3"},
        {"TRACKTOTAL", "12"},
        {"DISCNUMBER", "1"},
        {"DISCTOTAL", "2"},
        {"GENRE", v4 ? "Rock" : "Jazz"},
        {"GENRE", v4 ? "Bebop" : "Rock"},
        {"GENRE", v4 ? "Remix" : "Bebop"},
        {"COMPOSER", "Composer " + text},
        {"COMMENT", "Comment " + text},
        {"LYRICS", "Line one\nLine " + text},
        {"REPLAYGAIN_TRACK_GAIN", "-6.50 dB"},
        {"REPLAYGAIN_ALBUM_PEAK", "0.95"},
        {"MY " + asciiUpper(text), "a"},
        {"MY " + asciiUpper(text), "b"},  // only in 2.4
        {"TBPM", "128"},
        {"DATE", "2003-04-05"},
    };
    Items want;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!v4 && (i == 2 || i == 18)) continue;
      want.push_back(expected[i]);
    }
    const Opened o = openMemory(stream);
    EXPECT_EQ(o.items, want);
    EXPECT_EQ(o.title, "Title " + text);
    for (size_t piece : {size_t{1}, size_t{100}}) {
      EXPECT_EQ(openFeed(stream, piece).items, want) << "a feed in pieces of " << piece;
    }
  }
}

// Pictures in every version and option, also where unsynchronisation changes the image's bytes
// in the stream: the image as it was put in, from memory and from the file; frames after them
// are read.
TEST(Tags, PicturesComeBackByteForByte) {
  Bytes image;
  for (int i = 0; i < 3000; ++i) image.push_back(static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i % 5 == 0 ? 0x00 : i * 37));
  const Bytes audio = plainStream();
  const std::string dir = makeTempDir();
  struct Case {
    const char* name;
    TagOptions options;
    int encoding;
  };
  const Case cases[] = {
      {"2.2", {2}, 0},
      {"2.2, unsynchronised", {2, true}, 1},
      {"2.3", {3}, 1},
      {"2.3, unsynchronised, extended header", {3, true, false, true}, 0},
      {"2.4, frames unsynchronised with data length", {4, false, true}, 3},
      {"2.4, the header's unsynchronisation", {4, true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int v = c.options.version;
    const Bytes stream = concat(
        {id3Tag(c.options, {pictureFrame(v, c.encoding, "image/png", 3, "Front \xC3\xA9", image),
                            pictureFrame(v, c.encoding, "image/jpeg", 4, "", Bytes(image.rbegin(), image.rend())),
                            textFrame(v, v == 2 ? "TT2" : "TIT2", c.encoding, {"After"})}),
         audio});
    const std::string path = dir + "/pictures.mp3";
    writeFile(path, stream);
    for (const Opened& o : {openMemory(stream), openFile(path)}) {
      EXPECT_EQ(o.title, "After");
      ASSERT_EQ(o.pictures.size(), 2u);
      EXPECT_EQ(o.pictures[0].result, 0);
      EXPECT_EQ(o.pictures[0].type, 3);
      EXPECT_EQ(o.pictures[0].mime, "image/png");
      EXPECT_EQ(o.pictures[0].description, "Front \xC3\xA9");
      EXPECT_TRUE(o.pictures[0].data == image);
      EXPECT_EQ(o.pictures[1].result, 0);
      EXPECT_EQ(o.pictures[1].type, 4);
      EXPECT_EQ(o.pictures[1].mime, "image/jpeg");
      EXPECT_EQ(o.pictures[1].description, "");
      EXPECT_TRUE(o.pictures[1].data == Bytes(image.rbegin(), image.rend()));
    }
  }
  removeTree(dir);
}

// Frames that cannot be read are stepped over, never misread: compressed and encrypted frames,
// a frame of an unknown encoding, a frame claiming more than the tag holds; padding ends the
// frames; an ID3v2.2 tag with its compression flag is not read.
TEST(Tags, FramesThatCannotBeReadAreSkipped) {
  const Bytes audio = plainStream();
  TagFrame compressed3 = textFrame(3, "TALB", 0, {"zlib bytes"});
  compressed3.flags = 0x80;
  compressed3.body.insert(compressed3.body.begin(), {0, 0, 0, 20});  // the size before compression
  TagFrame encrypted3 = textFrame(3, "TPE1", 0, {"secret"});
  encrypted3.flags = 0x40;
  TagFrame compressed4 = textFrame(4, "TALB", 0, {"zlib bytes"});
  compressed4.flags = 0x08 | 0x01;
  compressed4.body.insert(compressed4.body.begin(), {0, 0, 0, 20});
  TagFrame encrypted4 = textFrame(4, "TPE1", 0, {"secret"});
  encrypted4.flags = 0x04;
  TagFrame badEncoding = textFrame(4, "TCOM", 0, {"who"});
  badEncoding.body[0] = 7;
  struct Case {
    const char* name;
    Bytes tag;
    Items expected;
  };
  const TagFrame kept = textFrame(3, "TIT2", 0, {"Kept"});
  Bytes overlong = id3Tag({3}, {kept, textFrame(3, "TALB", 0, {"Cut"})});
  overlong[10 + 10 + kept.body.size() + 4] = 0x7F;  // the second frame's size: far past the tag
  Bytes v22Compressed = id3Tag({2}, {textFrame(2, "TT2", 0, {"Not read"})});
  v22Compressed[5] |= 0x40;
  const Case cases[] = {
      {"2.3 compressed and encrypted", id3Tag({3}, {compressed3, encrypted3, textFrame(3, "TIT2", 0, {"Plain"})}), {{"TITLE", "Plain"}}},
      {"2.4 compressed and encrypted", id3Tag({4}, {compressed4, encrypted4, textFrame(4, "TIT2", 0, {"Plain"})}), {{"TITLE", "Plain"}}},
      {"unknown encoding", id3Tag({4}, {badEncoding, textFrame(4, "TIT2", 3, {"Plain"})}), {{"TITLE", "Plain"}}},
      {"a frame past the tag's end", overlong, {{"TITLE", "Kept"}}},
      {"2.2 with compression", v22Compressed, {}},
      {"a date of text, not digits (the fuzzer's: it was cut inside a character)",
       id3Tag({3}, {textFrame(3, "TYER", 3, {"1999"}), textFrame(3, "TDAT", 3, {"a\xC3\xA9" "b"})}),
       {{"DATE", "1999"}}},
      {"empty values (the fuzzer's: copied from no text)",
       id3Tag({3}, {textFrame(3, "TYER", 0, {""}), textFrame(3, "TRCK", 0, {""}),
                    textFrame(3, "TCON", 0, {""}), textFrame(3, "TIT2", 0, {"Plain"})}),
       {{"TITLE", "Plain"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = concat({c.tag, audio});
    EXPECT_EQ(openMemory(stream).items, c.expected);
    EXPECT_EQ(openFeed(stream, 5).items, c.expected);
  }
}

// APEv2 and ID3v1 written here, alone and behind an ID3v2 tag: a name the ID3v2 tag gives hides
// it in the others, one the APE tag gives hides it in ID3v1; every value of an APE item; binary
// items and ID3v1's empty fields give nothing; the "TAG+" block lengthens ID3v1's fields.
TEST(Tags, ApeAndId3v1AndTheirPrecedence) {
  const Bytes audio = plainStream();
  const Bytes ape = apeTag({{"Title", "APE title"},
                            {"Artist", std::string("First\0Second \xE2\x98\x83", 16)},
                            {"Track", "2/5"},
                            {"Year", "1998"},
                            {"Album Artist", "Group"},
                            {"REPLAYGAIN_TRACK_GAIN", "-1.00 dB"},
                            {"Cover Art (Front)", std::string("a.jpg\0\xFF\xD8", 8), 2},
                            {"Genre", "20"}});
  const Bytes v1 = id3v1Tag("V1 title", "V1 artist", "V1 album", "1997", "V1 comment \xC3\xA9", 9, 17);
  const Bytes v2 = id3Tag({3}, {textFrame(3, "TIT2", 0, {"ID3v2 title"})});
  const Items apeItems = {{"TITLE", "APE title"},
                          {"ARTIST", "First"},
                          {"ARTIST", "Second \xE2\x98\x83"},
                          {"TRACKNUMBER", "2"},
                          {"TRACKTOTAL", "5"},
                          {"DATE", "1998"},
                          {"ALBUMARTIST", "Group"},
                          {"REPLAYGAIN_TRACK_GAIN", "-1.00 dB"},
                          {"GENRE", "Alternative"}};
  const Items v1Items = {{"TITLE", "V1 title"},   {"ARTIST", "V1 artist"},
                         {"ALBUM", "V1 album"},   {"DATE", "1997"},
                         {"COMMENT", "V1 comment \xC3\xA9"}, {"TRACKNUMBER", "9"},
                         {"GENRE", "Rock"}};
  Items all = {{"TITLE", "ID3v2 title"}};
  for (const auto& item : apeItems) {
    if (item.first != "TITLE") all.push_back(item);
  }
  all.push_back({"ALBUM", "V1 album"});
  all.push_back({"COMMENT", "V1 comment \xC3\xA9"});
  // ID3v1 with the "TAG+" block: 30 + 60 characters of title.
  Bytes plus = {'T', 'A', 'G', '+'};
  const std::string more = "and the rest of a long title";
  for (size_t i = 0; i < 223; ++i) plus.push_back(i < more.size() ? static_cast<uint8_t>(more[i]) : 0);
  const std::string first30 = "A title of thirty characters! ";
  struct Case {
    const char* name;
    Bytes stream;
    Items expected;
  };
  const Case cases[] = {
      {"APEv2 with a header", concat({audio, ape}), apeItems},
      {"APEv2 without a header", concat({audio, apeTag({{"Title", "T"}, {"Composer", "C"}}, false)}), {{"TITLE", "T"}, {"COMPOSER", "C"}}},
      {"APEv1: one value", concat({audio, apeTag({{"Artist", std::string("A\0B", 3)}}, false, 1000)}), {{"ARTIST", "A"}}},
      {"ID3v1.1", concat({audio, v1}), v1Items},
      {"ID3v1.0, fields full to the end", concat({audio, id3v1Tag(first30, "", "", "", "thirty characters of comment!!", 0, 255)}),
       {{"TITLE", "A title of thirty characters!"}, {"COMMENT", "thirty characters of comment!!"}}},
      {"ID3v1 with TAG+", concat({audio, plus, id3v1Tag(first30, "", "", "", "", 0, 255)}),
       {{"TITLE", first30 + more}}},
      {"ID3v2, APE, ID3v1", concat({v2, audio, ape, v1}), all},
      {"ID3v2, ID3v1, APE (the other order at the end)", concat({v2, audio, v1, ape}), all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openMemory(c.stream).items, c.expected);
    Items beforeEnd;
    EXPECT_EQ(openFeed(c.stream, 200, &beforeEnd).items, c.expected);
    // Before the end of input a feed has only the tag in front.
    const bool front = c.stream[0] == 'I';
    const Items fromFront = front ? Items{{"TITLE", "ID3v2 title"}} : Items{};
    EXPECT_EQ(beforeEnd, fromFront);
  }
}

// Text that is not what its encoding says: invalid UTF-8 becomes U+FFFD, lone surrogates too;
// a tag of more than 1 MiB of text keeps its first items within the limit.
TEST(Tags, BadTextAndTheLimit) {
  const Bytes audio = plainStream();
  TagFrame badUtf8 = textFrame(4, "TIT2", 3, {"a\xC3(b\xED\xA0\x80z\xF0\x9F\x8E"});
  TagFrame loneSurrogate{"TPE1", {1, 0xFF, 0xFE, 0x00, 0xD8, 'x', 0, 0, 0}};
  // UTF-16 values with an odd byte at the end (the fuzzer's: the reader went round for ever).
  TagFrame oddUtf16{"TALB", {1, 0xFF, 0xFE, 'A', 0, 0, 0, 'B', 0, 'C'}};
  const Bytes stream = concat({id3Tag({4}, {badUtf8, loneSurrogate, oddUtf16}), audio});
  const Items expected = {{"TITLE", "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                          {"ARTIST", "\xEF\xBF\xBDx"},
                          {"ALBUM", "A"},
                          {"ALBUM", "B"}};
  EXPECT_EQ(openMemory(stream).items, expected);

  // 40 frames of 40000 characters: 1.6 MB of text.
  std::vector<TagFrame> frames;
  for (int i = 0; i < 40; ++i) {
    frames.push_back(userTextFrame(4, 3, "ITEM" + std::to_string(i), {std::string(40000, static_cast<char>('a' + i % 26))}));
  }
  frames.push_back(textFrame(4, "TIT2", 3, {"Last"}));
  const Bytes big = concat({id3Tag({4}, frames), audio});
  for (const Items& items : {openMemory(big).items, openFeed(big, 4096).items}) {
    size_t text = 0;
    for (const auto& [n, v] : items) text += n.size() + v.size();
    EXPECT_LE(text, size_t{1} << 20);
    EXPECT_GE(items.size(), 24u);  // 1 MiB holds 26 of them
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].first, "ITEM0");
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].second.size(), i + 1 < items.size() || items[i].first != "TITLE" ? 40000u : 4u);
    }
  }
}

// Null arguments and indexes out of range give results, never a crash.
TEST(Tags, ArgumentsAreChecked) {
  EXPECT_EQ(quenbar_mp3_tag(nullptr, "TITLE"), nullptr);
  EXPECT_EQ(quenbar_mp3_tag_count(nullptr), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_tag_at(nullptr, 0, nullptr, nullptr), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_picture_count(nullptr), QUENBAR_MP3_EARGUMENT);
  quenbar_mp3_picture p;
  EXPECT_EQ(quenbar_mp3_get_picture(nullptr, 0, &p), QUENBAR_MP3_EARGUMENT);
  const Bytes stream = concat({id3Tag({3}, {textFrame(3, "TIT2", 0, {"T"})}), plainStream()});
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(stream.data(), stream.size(), 0, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(quenbar_mp3_tag(h, nullptr), nullptr);
  EXPECT_EQ(quenbar_mp3_tag(h, "ARTIST"), nullptr);
  EXPECT_STREQ(quenbar_mp3_tag(h, "tItLe"), "T");
  const char* name = "x";
  const char* value = "x";
  EXPECT_EQ(quenbar_mp3_tag_at(h, 1, &name, &value), QUENBAR_MP3_ERANGE);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(quenbar_mp3_tag_at(h, -1, &name, &value), QUENBAR_MP3_ERANGE);
  EXPECT_EQ(quenbar_mp3_tag_at(h, 0, nullptr, &value), 0);
  EXPECT_STREQ(value, "T");
  EXPECT_EQ(quenbar_mp3_get_picture(h, 0, &p), QUENBAR_MP3_ERANGE);
  EXPECT_EQ(quenbar_mp3_get_picture(h, 0, nullptr), QUENBAR_MP3_EARGUMENT);
  quenbar_mp3_close(h);
}
