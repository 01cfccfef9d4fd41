# SPDX-License-Identifier: MIT OR Apache-2.0
"""What the package's tests compare with: the command `quenbar` (QUENBAR_PROGRAM, else the
source tree's build/quenbar, else the one on PATH) and the corpus of real MPEG audio streams
(QUENBAR_CORPUS, else the source tree's build/corpus, else made here by scripts/make-corpus
with lame and twolame)."""
import os
import random
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


def _program():
    named = os.environ.get("QUENBAR_PROGRAM")
    if named:
        return named
    built = ROOT / "build" / "quenbar"
    if built.exists():
        return str(built)
    found = shutil.which("quenbar")
    if found is None:
        pytest.exit("no quenbar program to compare with (set QUENBAR_PROGRAM)", 2)
    return found


PROGRAM = _program()


class Stream:
    """One corpus stream and its manifest fields."""

    def __init__(self, folder, fields):
        self.fields = fields
        self.name = fields["file"]
        self.path = str(folder / self.name)
        self.channels = int(fields["channels"])
        self.rate = int(fields["rate"])
        self.layer = int(fields["layer"])

    def __repr__(self):
        return self.name


def _corpus_folder(tmp_path_factory):
    named = os.environ.get("QUENBAR_CORPUS")
    if named:
        return Path(named)
    built = ROOT / "build" / "corpus"
    if (built / "manifest.txt").exists():
        return built
    folder = tmp_path_factory.mktemp("corpus")
    subprocess.run([str(ROOT / "scripts" / "make-corpus"), str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


def _read_manifest(folder, name):
    streams = []
    with open(folder / name, encoding="utf-8") as lines:
        for line in lines:
            fields = dict(word.split("=", 1) for word in line.split())
            if fields:
                streams.append(Stream(folder, fields))
    return streams


@pytest.fixture(scope="session")
def corpus(tmp_path_factory):
    """Every stream of the corpus: the clean ones, their junk and garbage copies, and the cut
    shapes (clips with tags, splices, trailing bytes, excerpts without their reservoir)."""
    folder = _corpus_folder(tmp_path_factory)
    streams = _read_manifest(folder, "manifest.txt") + _read_manifest(folder, "shapes.txt")
    assert len(streams) > 50, "the corpus is incomplete"
    return streams


def damage(data, seed):
    """A damaged copy: stretches of random bytes written over the stream at random places, and
    the last bytes cut off."""
    rng = random.Random(seed)
    copy = bytearray(data)
    for _ in range(max(len(copy) // 3000, 2)):
        at = rng.randrange(len(copy))
        length = rng.randrange(1, 200)
        copy[at:at + length] = bytes(rng.randrange(256) for _ in range(length))
    return bytes(copy[:len(copy) - rng.randrange(1, 400)])


@pytest.fixture(scope="session")
def damaged(corpus, tmp_path_factory):
    """Damaged copies of every clean stream (two seeds each), as files."""
    folder = tmp_path_factory.mktemp("damaged")
    copies = []
    for stream in corpus:
        if stream.fields.get("source", "-") != "-":
            continue
        data = Path(stream.path).read_bytes()
        for seed in (1, 2):
            path = folder / ("%d-%s" % (seed, stream.name))
            path.write_bytes(damage(data, seed))
            copies.append(str(path))
    return copies


def run_decode(path, *options):
    """`quenbar decode [options] PATH -`: (exit status, raw output bytes, standard error)."""
    done = subprocess.run([PROGRAM, "decode", *options, str(path), "-"], capture_output=True)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


class Reference:
    """The command's samples for a stream, as arrays (frames x channels), cached."""

    def __init__(self):
        self.cache = {}

    def decode(self, path, channels, dtype="int16", *options):
        key = (str(path), channels, dtype, options)
        if key not in self.cache:
            extra = ("--float",) if dtype == "float32" else ()
            status, raw, error = run_decode(path, *extra, *options)
            samples = np.frombuffer(raw, "<f4" if dtype == "float32" else "<i2")
            self.cache[key] = (status, samples.reshape(-1, channels), error)
        return self.cache[key]


@pytest.fixture(scope="session")
def reference():
    return Reference()


def make_stream(folder, name, seconds, rate, channels, *lame):
    """A stream made by sox and lame (deterministic): two tones, or one in mono."""
    wav = folder / (name + ".wav")
    mp3 = folder / (name + ".mp3")
    tones = ["sine", "440", "sine", "660"] if channels == 2 else ["sine", "523"]
    subprocess.run(["sox", "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", str(wav),
                    "synth", str(seconds), *tones, "vol", "0.5"], check=True)
    subprocess.run(["lame", "--quiet", *lame, str(wav), str(mp3)], check=True)
    return mp3


@pytest.fixture(scope="session")
def changes(tmp_path_factory):
    """Streams whose format changes in the middle, made by joining lame streams without their
    Info frames (whose length would end a gapless decode before the join): a change of channel
    count (the output keeps the first) and of sample rate (decoding stops there)."""
    folder = tmp_path_factory.mktemp("changes")
    mono = make_stream(folder, "mono", 1.5, 44100, 1, "-t", "-b", "64")
    stereo = make_stream(folder, "stereo", 1.5, 44100, 2, "-t", "-b", "128")
    other = make_stream(folder, "other", 1.5, 48000, 2, "-t", "-b", "128")
    made = []
    for name, parts in (("mono-stereo", (mono, stereo)), ("stereo-mono", (stereo, mono)),
                        ("rate", (stereo, other))):
        path = folder / (name + ".mp3")
        path.write_bytes(b"".join(p.read_bytes() for p in parts))
        made.append(path)
    return made
