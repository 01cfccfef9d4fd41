# SPDX-License-Identifier: MIT OR Apache-2.0
"""The package's names as soundfile users expect them: MP3File's seek, tell, read and blocks,
read_many, info against `quenbar info --json`, conversions against `quenbar decode --rate
--mono`, errors, what the input is (MPEG audio in WAVE, joined streams, other formats), memory,
threads, and soundfile (libsndfile) as an outside decoder."""
import io
import json
import os
import struct
import subprocess
import threading
import tracemalloc

import numpy as np
import pytest

import quenbar
from conftest import PROGRAM, run_decode


@pytest.fixture(scope="module")
def stereo(corpus):
    return next(s for s in corpus if s.channels == 2 and s.layer == 3 and
                s.fields["source"] == "-" and s.fields["encoder"] == "lame")


@pytest.fixture(scope="module")
def mono(corpus):
    return next(s for s in corpus if s.channels == 1 and s.fields["source"] == "-")


def test_info_is_what_quenbar_info_says(corpus):
    versions = set()
    for stream in corpus:
        said = json.loads(subprocess.run([PROGRAM, "info", "--json", stream.path], check=True,
                                         capture_output=True).stdout)
        info = quenbar.info(stream.path)
        assert (info.samplerate, info.channels, info.layer, info.version) == (
            said["sample_rate"], said["channels"], said["layer"], said["version"]), stream
        assert info.frames == said["samples_per_channel"], stream
        assert (info.encoder_delay, info.encoder_padding, info.gapless_source) == (
            said["encoder_delay"], said["encoder_padding"], said["gapless_source"]), stream
        assert info.duration == pytest.approx(info.frames / info.samplerate)
        versions.add(info.version)
    assert versions == {"1", "2", "2.5"}


def test_mp3file_seeks_and_reads_as_slices_of_the_whole(stereo):
    whole, _ = quenbar.read(stereo.path)
    with quenbar.MP3File(stereo.path) as f:
        assert (f.samplerate, f.channels, f.frames, len(f)) == (
            stereo.rate, 2, len(whole), len(whole))
        assert f.info == quenbar.info(stereo.path)
        position = 0
        for args in [(1000,), (500, io.SEEK_CUR), (-700, io.SEEK_END), (-300, io.SEEK_CUR),
                     (0, io.SEEK_END), (1153,), (0, io.SEEK_SET)]:
            whence = args[1] if len(args) > 1 else io.SEEK_SET
            position = args[0] + {io.SEEK_SET: 0, io.SEEK_CUR: position,
                                  io.SEEK_END: len(whole)}[whence]
            assert f.seek(*args) == position
            assert f.tell() == position
            block = f.read(777)
            assert np.array_equal(block, whole[position:position + 777]), args
            position = min(position + 777, len(whole))
            assert f.tell() == position
        f.seek(len(whole) - 10)
        assert np.array_equal(f.read(), whole[-10:])
        assert f.read().shape == (0, 2)
        for bad in (-1, len(whole) + 1):
            with pytest.raises(ValueError):
                f.seek(bad)
        with pytest.raises(ValueError):
            f.seek(0, 3)
    assert f.closed
    with pytest.raises(ValueError):
        f.read()


def test_read_into_out_and_fill_value(stereo):
    whole, _ = quenbar.read(stereo.path, dtype="int16")
    out = np.zeros((4000, 2), np.int16)
    data, _ = quenbar.read(stereo.path, start=100, out=out)
    assert data is out and np.array_equal(out, whole[100:4100])
    # Past the end: the rest filled, or a shorter view of out.
    data, _ = quenbar.read(stereo.path, start=-1000, out=out)
    assert len(data) == 1000 and np.shares_memory(data, out)
    assert np.array_equal(data, whole[-1000:])
    filled, _ = quenbar.read(stereo.path, start=-1000, frames=3000, fill_value=7, dtype="int16")
    assert filled.shape == (3000, 2)
    assert np.array_equal(filled[:1000], whole[-1000:]) and np.all(filled[1000:] == 7)
    with quenbar.MP3File(stereo.path) as f:
        f.seek(len(whole) - 5)
        padded = f.read(10, dtype="int16", fill_value=0)
        assert np.array_equal(padded, np.concatenate([whole[-5:], np.zeros((5, 2), np.int16)]))


@pytest.mark.parametrize("blocksize,overlap,frames,fill_value", [
    (65536, 0, -1, None),
    (1000, 0, -1, None),
    (1000, 100, -1, None),
    (1152, 1151, 5000, None),
    (999, 10, -1, 0.0),
    (4096, 0, 10000, None),
])
def test_blocks_cover_the_stream_as_soundfile_blocks_do(stereo, blocksize, overlap, frames,
                                                        fill_value):
    whole, _ = quenbar.read(stereo.path)
    total = len(whole) if frames < 0 else frames
    with quenbar.MP3File(stereo.path) as f:
        blocks = list(f.blocks(blocksize=blocksize, overlap=overlap, frames=frames,
                               fill_value=fill_value))
    # Block i starts at i x (blocksize - overlap) and holds blocksize frames, the last fewer
    # (or filled up to blocksize).
    step = blocksize - overlap
    starts = list(range(0, max(total - overlap, 1), step))
    assert len(blocks) == len(starts)
    for start, block in zip(starts, blocks):
        expected = whole[start:min(start + blocksize, total)]
        if fill_value is not None and len(expected) < blocksize:
            padding = np.full((blocksize - len(expected), 2), fill_value, np.float32)
            expected = np.concatenate([expected, padding])
        assert np.array_equal(block, expected), start


def test_blocks_into_out_reuse_it(mono):
    whole, _ = quenbar.read(mono.path, dtype="int16")
    out = np.empty(2048, np.int16)
    with quenbar.MP3File(mono.path) as f:
        parts = [block.copy() for block in f.blocks(out=out)]
        assert all(np.shares_memory(block, out) for block in f.blocks(out=out) if f.seek(0) == 0)
    assert np.array_equal(np.concatenate(parts), whole)


@pytest.mark.parametrize("rate,mono_", [(16000, True), (16000, False), (48000, True),
                                        (None, True), (8000, False)])
def test_conversions_are_those_of_quenbar_decode(corpus, reference, rate, mono_):
    options = (["--rate", str(rate)] if rate else []) + (["--mono"] if mono_ else [])
    for stream in [s for s in corpus if s.fields["source"] == "-"][::7]:
        status, raw, error = run_decode(stream.path, *options)
        assert status == 0, error
        channels = 1 if mono_ else stream.channels
        expected = np.frombuffer(raw, "<i2").reshape(-1, channels)
        data, got_rate = quenbar.read(stream.path, samplerate=rate, mono=mono_, dtype="int16",
                                      always_2d=True)
        assert got_rate == (rate or stream.rate)
        # The same conversion: the same bytes.
        assert data.tobytes() == expected.tobytes(), (stream, options)
        floats, _ = quenbar.read(stream.path, samplerate=rate, mono=mono_, always_2d=True)
        assert floats.shape == expected.shape
        # The floats before their rounding to 16 bits: within half a step of it, clipping aside.
        assert np.max(np.abs(np.clip(floats * 32768, -32768, 32767) - expected)) <= 0.5


def test_mono_is_the_mean_of_the_channels_and_crops_are_the_crops_converted(stereo):
    whole, _ = quenbar.read(stereo.path)
    mean = ((whole[:, 0].astype(np.float64) + whole[:, 1]) / 2).astype(np.float32)
    data, _ = quenbar.read(stereo.path, mono=True)
    assert np.array_equal(data, mean)
    part, _ = quenbar.read(stereo.path, mono=True, start=1234, stop=5678)
    assert np.array_equal(part, mean[1234:5678])
    # A resampled crop is the crop, resampled: start and stop count the stream's own samples.
    # Away from its edges (where the resampler's filter reaches past the crop) it is the whole
    # stream resampled, at the same place, within the resampler's precision.
    resampled, rate = quenbar.read(stereo.path, start=44100, stop=2 * 44100, samplerate=22050)
    assert rate == 22050 and resampled.shape == (22050, 2)
    whole_resampled, _ = quenbar.read(stereo.path, samplerate=22050)
    inner = np.abs(resampled[1000:-1000] - whole_resampled[22050 + 1000:2 * 22050 - 1000])
    assert np.max(inner) < 1e-4


def test_read_many_gives_each_read_in_order(corpus):
    streams = [s for s in corpus if s.fields["source"] == "-"][:9]
    paths = [s.path for s in streams]
    for threads in (0, 1, 3):
        results = quenbar.read_many(paths, start=100, stop=-100, dtype="int16", threads=threads)
        assert len(results) == len(paths)
        for path, (data, rate) in zip(paths, results):
            expected, expected_rate = quenbar.read(path, start=100, stop=-100, dtype="int16")
            assert rate == expected_rate and np.array_equal(data, expected), (threads, path)
    converted = quenbar.read_many(paths[:3], samplerate=16000, mono=True, threads=2)
    for path, (data, rate) in zip(paths, converted):
        assert rate == 16000
        assert np.array_equal(data, quenbar.read(path, samplerate=16000, mono=True)[0])
    with pytest.raises(FileNotFoundError):
        quenbar.read_many(paths[:2] + ["/no/such/file.mp3"], threads=2)


def test_python_threads_on_their_own_and_on_one_handle(corpus):
    streams = [s for s in corpus if s.fields["source"] == "-"][:8]
    wholes = {s.path: quenbar.read(s.path)[0] for s in streams}
    failures = []

    def crops(path):
        whole = wholes[path]
        try:
            with quenbar.MP3File(path) as f:
                for start in range(0, len(whole), 997):
                    f.seek(start)
                    if not np.array_equal(f.read(500), whole[start:start + 500]):
                        failures.append((path, start))
        except Exception as error:  # reported below
            failures.append((path, error))

    workers = [threading.Thread(target=crops, args=(s.path,)) for s in streams]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []
    # One handle used by several threads at once: each call whole, one after the other.
    path = streams[0].path
    shared = quenbar.MP3File(path)
    blocks = []

    def reads():
        for _ in range(20):
            blocks.append(len(shared.read(100)))

    workers = [threading.Thread(target=reads) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert sum(blocks) == min(8000, len(wholes[path])) and shared.tell() == sum(blocks)
    shared.close()


class Broken(io.RawIOBase):
    """A file object whose reads fail after `good` bytes."""

    def __init__(self, data, good):
        self.data = io.BytesIO(data)
        self.good = good

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self.data.seek(offset, whence)

    def tell(self):
        return self.data.tell()

    def readinto(self, buffer):
        if self.data.tell() >= self.good:
            raise OSError("the disk is gone")
        return self.data.readinto(buffer)


def test_errors(stereo, tmp_path):
    text = tmp_path / "text.mp3"
    text.write_bytes(b"no audio here " * 1000)
    empty = tmp_path / "empty.mp3"
    empty.write_bytes(b"")
    data = open(stereo.path, "rb").read()
    cases = [
        (lambda: quenbar.read(tmp_path / "missing.mp3"), FileNotFoundError),
        (lambda: quenbar.info(str(tmp_path / "missing.mp3")), FileNotFoundError),
        (lambda: quenbar.read(tmp_path), IsADirectoryError),
        (lambda: quenbar.read(text), quenbar.Error),
        (lambda: quenbar.read(empty), quenbar.Error),
        (lambda: quenbar.read(b""), quenbar.Error),
        (lambda: quenbar.read(12), TypeError),
        (lambda: quenbar.read(open(stereo.path, "r")), (TypeError, UnicodeDecodeError)),
        (lambda: quenbar.read(stereo.path, dtype="int32"), ValueError),
        (lambda: quenbar.read(stereo.path, dtype=object()), TypeError),
        (lambda: quenbar.read(stereo.path, frames=10, stop=20), TypeError),
        (lambda: quenbar.read(stereo.path, start=1.5), TypeError),
        (lambda: quenbar.read(stereo.path, samplerate=0), ValueError),
        (lambda: quenbar.read(stereo.path, samplerate="16000"), TypeError),
        (lambda: quenbar.read(stereo.path, mono=True, gapless=False), ValueError),
        (lambda: quenbar.read(stereo.path, out=np.empty(10, np.float32)), ValueError),
        (lambda: quenbar.read(stereo.path, out=np.empty((10, 3), np.float32)), ValueError),
        (lambda: quenbar.read(stereo.path, out=np.empty((10, 2), np.int32)), ValueError),
        (lambda: quenbar.read(stereo.path, out=np.empty((10, 4), np.int16)[:, ::2]), ValueError),
        (lambda: quenbar.read_many([stereo.path], threads=-1), ValueError),
        (lambda: quenbar.MP3File(stereo.path).blocks(blocksize=10, overlap=10).__next__(),
         ValueError),
        (lambda: quenbar.read(Broken(data, 100)), OSError),
        (lambda: quenbar.read(Broken(data, len(data) // 2)), OSError),
    ]
    for call, expected in cases:
        with pytest.raises(expected):
            call()
    with pytest.raises(quenbar.Error) as raised:
        quenbar.read(text)
    assert raised.value.code == -7 and isinstance(raised.value, RuntimeError)
    assert str(raised.value) == "no MPEG audio frames found"


def _wave(tag, channels, rate, data):
    """A RIFF WAVE file: a format chunk with the format tag, a LIST chunk before the data."""
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * 4, 4, 16)
    chunks = (b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"LIST" + struct.pack("<I", 4) +
              b"INFO" + b"data" + struct.pack("<I", len(data)) + data)
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def test_inputs_are_taken_by_the_library_rule(stereo, reference, tmp_path):
    """What the input is, decided by libquenbar for paths, bytes and file objects alike: MPEG
    audio in a WAVE file (format tag 0x0055) is its data chunk, a stream behind 70,000 zero
    bytes is the stream, two streams joined are both (as quenbar decode writes them), and a
    WAVE file of PCM, whatever its name, is another audio format."""
    data = open(stereo.path, "rb").read()
    alone, _ = quenbar.read(stereo.path, dtype="int16")
    joined = tmp_path / "joined.mp3"
    joined.write_bytes(data + data)
    status, both, error = reference.decode(joined, 2)
    assert status == 0, error
    assert len(both) > 2 * len(alone)  # the first stream's padding is not cut in the middle
    cases = [
        ("wave.mp3", _wave(0x0055, 2, stereo.rate, data), alone),
        ("zeros.mp3", bytes(70000) + data, alone),
        ("joined.mp3", data + data, both),
    ]
    for name, content, expected in cases:
        path = tmp_path / name
        path.write_bytes(content)
        for source in (str(path), content, io.BytesIO(content)):
            got, rate = quenbar.read(source, dtype="int16")
            assert rate == stereo.rate and np.array_equal(got, expected), (name, type(source))
    pcm = _wave(1, 2, 44100, bytes(range(256)) * 400)
    (tmp_path / "pcm.mp3").write_bytes(pcm)
    for source in (str(tmp_path / "pcm.mp3"), pcm, io.BytesIO(pcm)):
        with pytest.raises(quenbar.Error) as raised:
            quenbar.read(source)
        assert raised.value.code == -13 and str(raised.value) == "another audio format", source


def test_a_crop_allocates_the_crop_and_little_more(stereo):
    quenbar.read(stereo.path, start=0, stop=10)  # first use: imports and caches
    tracemalloc.start()
    try:
        crop, _ = quenbar.read(stereo.path, start=30000, stop=30000 + 44100)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert crop.nbytes == 44100 * 2 * 4
    # The crop's array and Python's small objects; never the whole stream's samples.
    assert peak < crop.nbytes + 64 * 1024, peak


def test_soundfile_reads_the_same_length_and_close_samples(corpus):
    soundfile = pytest.importorskip("soundfile")
    if "MP3" not in soundfile.available_formats():
        pytest.skip("this libsndfile reads no MPEG audio")
    compared = 0
    for stream in corpus:
        if stream.fields["source"] != "-" or stream.fields["encoder"] != "lame" or \
                stream.fields["info"] != "1":
            continue
        ours, rate = quenbar.read(stream.path, always_2d=True)
        theirs, their_rate = soundfile.read(stream.path, dtype="float32", always_2d=True)
        assert rate == their_rate and ours.shape == theirs.shape, stream
        # Another decoder: not the same bits, but the same signal (better than 60 dB).
        noise = np.mean((ours.astype(np.float64) - theirs) ** 2)
        power = np.mean(ours.astype(np.float64) ** 2)
        assert noise < power * 1e-6, stream
        compared += 1
    assert compared >= 5


def test_every_public_name_has_a_docstring_and_a_stub():
    stub = open(os.path.join(os.path.dirname(quenbar.__file__), "__init__.pyi")).read()
    for name in quenbar.__all__:
        if name == "__version__":
            assert quenbar.__version__.count(".") == 2
            continue
        value = getattr(quenbar, name)
        assert value.__doc__ and len(value.__doc__) > 40, name
        assert ("def %s(" % name in stub) or ("class %s" % name in stub), name
    for name in ("seek", "tell", "read", "blocks", "close"):
        assert getattr(quenbar.MP3File, name).__doc__, name
        assert "def %s(" % name in stub, name
    assert "Parameters" in quenbar.read.__doc__ and "Returns" in quenbar.read.__doc__


def test_the_extension_needs_no_library_of_the_project_and_shows_only_its_entry():
    from quenbar import _quenbar
    dynamic = subprocess.run(["readelf", "-d", "-W", _quenbar.__file__], check=True,
                             capture_output=True, text=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
              if "(NEEDED)" in line]
    # The C and C++ runtimes alone (the loader, and libdl and libpthread on older C libraries).
    system = ("libstdc++", "libm", "libgcc_s", "libc", "libdl", "libpthread")
    assert needed and all(name.split(".so")[0] in system or name.startswith("ld-linux")
                          for name in needed), needed
    symbols = subprocess.run(["nm", "-D", "--defined-only", _quenbar.__file__], check=True,
                             capture_output=True, text=True).stdout.split()
    assert [s for s in symbols if s not in ("T",) and not all(c in "0123456789abcdef" for c in s)
            ] == ["PyInit__quenbar"]
