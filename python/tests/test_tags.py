# SPDX-License-Identifier: MIT OR Apache-2.0
"""Text tags: info.tags and MP3File.tags against what a real tag writer (FFmpeg's ID3v2.3 and
ID3v2.4 writers, with and without an ID3v1 tag behind) was asked to write, and against the C
API's own answer (quenbar_mp3_tag_count and quenbar_mp3_tag_at through ctypes) for every corpus
stream (ID3v2, APE, ID3v1 and Lyrics3 tags) and every file that the build's tag writers made."""
import ctypes
import ctypes.util
import dataclasses
import io
import json
import subprocess
from pathlib import Path

import pytest

import quenbar
from conftest import PROGRAM

# Text outside ISO-8859-1 (the writer then uses UTF-16 in ID3v2.3, UTF-8 in 2.4), and within it.
WIDE = "Snow \u2603 \u96ea \U0001F3B5"
LATIN = "Caf\u00e9 \u00e0 la cr\u00e8me"


def _ffmpeg(*args):
    """ffmpeg ARGS... OUTPUT, bit-exact: without its own encoder's name (a TSSE frame)."""
    *options, output = args
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *options,
                    "-fflags", "+bitexact", "-flags", "+bitexact", "-y", output], check=True)


# (file name, ffmpeg's options, the items it was asked to write under libquenbar's names)
_ASKED = {"title": WIDE, "artist": LATIN, "album": "Album " + WIDE, "album_artist": "Various",
          "track": "3/12", "disc": "1/2", "genre": "Jazz", "composer": "Composer",
          "comment": "A comment", "REPLAYGAIN_TRACK_GAIN": "-6.50 dB"}
_NAMED = {"TITLE": [WIDE], "ARTIST": [LATIN], "ALBUM": ["Album " + WIDE],
          "ALBUMARTIST": ["Various"], "TRACKNUMBER": ["3"], "TRACKTOTAL": ["12"],
          "DISCNUMBER": ["1"], "DISCTOTAL": ["2"], "GENRE": ["Jazz"], "COMPOSER": ["Composer"],
          "COMMENT": ["A comment"], "REPLAYGAIN_TRACK_GAIN": ["-6.50 dB"]}
WRITTEN = [
    ("v23.mp3", ["-id3v2_version", "3", "-metadata", "date=2021"],
     dict(_NAMED, DATE=["2021"])),
    ("v24.mp3", ["-id3v2_version", "4", "-metadata", "date=2021-05-06"],
     dict(_NAMED, DATE=["2021-05-06"])),
    # The ID3v1 tag behind holds the same names: the ID3v2 tag's values hide its (cut) ones.
    ("v24-id3v1.mp3", ["-id3v2_version", "4", "-write_id3v1", "1", "-metadata", "date=2021"],
     dict(_NAMED, DATE=["2021"])),
    ("untagged.mp3", ["-id3v2_version", "0"], {}),
]


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """FFmpeg's tagged copies of one short Layer III stream: [(path, asked), ...]."""
    folder = tmp_path_factory.mktemp("tagged")
    plain = folder / "plain.mp3"
    _ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-ac", "1",
            "-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0", str(plain))
    made = []
    for name, options, asked in WRITTEN:
        metadata = [] if not asked else [
            word for key, value in _ASKED.items() for word in ("-metadata", "%s=%s" % (key, value))]
        _ffmpeg("-i", str(plain), "-c", "copy", *options, *metadata, str(folder / name))
        made.append((folder / name, asked))
    return made


class CApi:
    """libquenbar's tag queries through ctypes: the library the build beside the program made,
    else the one the system's loader finds."""

    def __init__(self):
        found = sorted(Path(PROGRAM).resolve().parent.glob("libquenbar.so*"))
        name = str(found[0]) if found else ctypes.util.find_library("quenbar")
        if name is None:
            pytest.fail("no libquenbar shared library beside %s or on the loader's path" % PROGRAM)
        lib = ctypes.CDLL(name)
        lib.quenbar_mp3_open_file.restype = ctypes.c_void_p
        lib.quenbar_mp3_open_file.argtypes = [ctypes.c_char_p, ctypes.c_uint,
                                              ctypes.POINTER(ctypes.c_int)]
        lib.quenbar_mp3_close.argtypes = [ctypes.c_void_p]
        lib.quenbar_mp3_tag_count.argtypes = [ctypes.c_void_p]
        lib.quenbar_mp3_tag_at.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_char_p),
                                           ctypes.POINTER(ctypes.c_char_p)]
        self.lib = lib

    def items(self, path):
        """[(name, value), ...] as quenbar_mp3_tag_at gives them, or None if the open fails."""
        error = ctypes.c_int(0)
        handle = self.lib.quenbar_mp3_open_file(str(path).encode(), 0, ctypes.byref(error))
        if not handle:
            return None
        try:
            items = []
            for index in range(self.lib.quenbar_mp3_tag_count(handle)):
                name, value = ctypes.c_char_p(), ctypes.c_char_p()
                assert self.lib.quenbar_mp3_tag_at(handle, index, ctypes.byref(name),
                                                   ctypes.byref(value)) == 0
                items.append((name.value.decode(), value.value.decode()))
            return items
        finally:
            self.lib.quenbar_mp3_close(handle)


def _grouped(items):
    tags = {}
    for name, value in items:
        tags.setdefault(name, []).append(value)
    return tags


def _tag_writers_files():
    """The files of the build's tagged set (scripts/make-tagged-streams: FFmpeg, mutagen, eyeD3),
    with what each writer was asked to write, when the build has made them."""
    manifest = Path(PROGRAM).resolve().parent / "tagged" / "manifest.json"
    if not manifest.exists():
        return []
    entries = json.loads(manifest.read_text(encoding="utf-8"))
    return [(manifest.parent / entry["file"], entry["tags"]) for entry in entries]


class _Unseekable(io.RawIOBase):
    """A pipe's file object: read, no seek (the package reads it whole first)."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.data.readinto(buffer)


def test_tags_are_what_the_writer_was_asked_from_every_source(written):
    # FFmpeg here writes exactly what it is asked; the build's writers add frames of their own
    # (FFmpeg's and eyeD3's encoder name in TSSE ...): every name asked for, with its values.
    for path, asked, exactly in ([(p, a, True) for p, a in written] +
                                 [(p, a, False) for p, a in _tag_writers_files()]):
        tags = quenbar.info(path).tags
        assert (tags if exactly else {n: tags.get(n) for n in asked}) == asked, path.name
        data = path.read_bytes()
        with quenbar.MP3File(data) as f:
            assert f.tags == tags, path.name
        with open(path, "rb") as f:
            assert quenbar.MP3File(f).tags == tags, path.name
        assert quenbar.info(_Unseekable(data)).tags == tags, path.name
        shifted = io.BytesIO(b"junk" + data)
        shifted.seek(4)
        assert quenbar.info(shifted).tags == tags, path.name
        # Tags do not depend on gapless decoding.
        assert quenbar.info(path, gapless=False).tags == tags, path.name


def test_tags_are_the_c_apis_items_in_its_order(corpus, written):
    c_api = CApi()
    paths = ([Path(s.path) for s in corpus] + [p for p, _ in written] +
             [p for p, _ in _tag_writers_files()])
    tagged = 0
    for path in paths:
        items = c_api.items(path)
        if items is None:
            with pytest.raises(quenbar.Error):
                quenbar.info(path)
            continue
        tags = quenbar.info(path).tags
        assert tags == _grouped(items), path.name
        # Names in the order they first come, each one's values in the library's order.
        assert list(tags) == list(dict.fromkeys(name for name, _ in items)), path.name
        assert all(isinstance(v, str) for values in tags.values() for v in values)
        tagged += bool(items)
    # The corpus's ID3v2, APE and ID3v1 tags and the writer's files: many have items.
    assert tagged >= 20


def test_info_compares_its_tags_and_stays_hashable(written):
    (tagged, _), (untagged, _) = written[0], written[-1]
    a, b = quenbar.info(tagged), quenbar.info(untagged)
    assert a.tags and not b.tags
    # The same audio: every other field is equal, the tags are not.
    assert a != b and dataclasses.replace(b, tags=a.tags) == a
    again = quenbar.info(tagged)
    assert again == a and again.tags is not a.tags and hash(again) == hash(a)
    with quenbar.MP3File(tagged) as f:
        assert f.tags == f.info.tags == a.tags
