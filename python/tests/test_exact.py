# SPDX-License-Identifier: MIT OR Apache-2.0
"""quenbar.read against the command `quenbar decode`: the same bytes for every stream of the
corpus and damaged copies, every slice exactly that part of the whole, every kind of source the
same samples."""
import io
import pathlib
import random
import re
import warnings

import numpy as np
import pytest

import quenbar
from conftest import run_decode


def shaped(samples, channels):
    """The command's frames x channels array as read() gives it (1-D for mono)."""
    return samples[:, 0] if channels == 1 else samples


@pytest.mark.parametrize("dtype", ["int16", "float32"])
def test_every_corpus_stream_is_the_commands_bytes(corpus, reference, dtype):
    checked = 0
    for stream in corpus:
        status, expected, error = reference.decode(stream.path, stream.channels, dtype)
        assert status == 0, (stream, error)
        data, rate = quenbar.read(stream.path, dtype=dtype)
        assert rate == stream.rate, stream
        assert data.dtype == np.dtype(dtype)
        assert data.tobytes() == expected.tobytes(), stream
        assert len(data) == quenbar.info(stream.path).frames, stream
        checked += 1
    assert checked == len(corpus)


def test_damaged_copies_give_the_commands_bytes_or_its_failure(damaged, reference):
    outcomes = {"same": 0, "failed": 0}
    for path in damaged:
        try:
            channels = quenbar.info(path).channels
        except quenbar.Error:
            status, raw, _ = run_decode(path)
            assert status != 0 and raw == b"", path
            outcomes["failed"] += 1
            continue
        for dtype in ("int16", "float32"):
            status, expected, error = reference.decode(path, channels, dtype)
            if status != 0 and "changes to" not in error:
                with pytest.raises(quenbar.Error):
                    quenbar.read(path, dtype=dtype)
                outcomes["failed"] += 1
                continue
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                data, _ = quenbar.read(path, dtype=dtype, always_2d=True)
            assert data.tobytes() == expected.tobytes(), path
            assert bool(caught) == (status != 0), path
            outcomes["same"] += 1
    # Most damage is decoded around, as the command does.
    assert outcomes["same"] > outcomes["failed"]


def keep_first_channels(raw, first, at, channels_after):
    """The command's raw output without gapless, where each frame keeps its own channel count
    from sample `at` on, in the first count: a mono sample given to both channels, a stereo one
    averaged (integer mean, towards zero) as the package and the gapless command keep it."""
    values = np.frombuffer(raw, "<i2")
    before = values[:at * first].reshape(-1, first)
    after = values[at * first:].reshape(-1, channels_after).astype(np.int32)
    if first == 2:
        after = np.repeat(after, 2, axis=1)
    else:
        after = np.trunc((after[:, 0] + after[:, 1]) / 2).reshape(-1, 1)
    return np.concatenate([before, after.astype(np.int16)])


@pytest.mark.parametrize("gapless", [True, False])
def test_format_changes_follow_the_command(changes, reference, gapless):
    options = () if gapless else ("--no-gapless",)
    for path in changes:
        channels = quenbar.info(path).channels
        status, expected, error = reference.decode(path, channels, "int16", *options)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            data, _ = quenbar.read(path, dtype="int16", always_2d=True, gapless=gapless)
        change = re.search(r"channel count changes at sample (\d+)", error)
        if not gapless and change is not None:
            # Without gapless the command writes each frame in its own channel count; an
            # array keeps the first.
            status, raw, _ = run_decode(path, *options)
            expected = keep_first_channels(raw, channels, int(change.group(1)), 3 - channels)
        assert data.tobytes() == expected.tobytes(), (path, error)
        # The command fails where the rate changes (gapless); the package warns.
        assert bool(caught) == (status != 0), (path, error)


@pytest.mark.parametrize("options", [("--mono",), ("--rate", "16000"), ("--rate", "8000", "--mono")])
def test_conversions_of_format_changes_follow_the_command(changes, options):
    rate = int(options[options.index("--rate") + 1]) if "--rate" in options else None
    mono = "--mono" in options
    refused = 0
    for path in changes:
        status, raw, error = run_decode(path, *options)
        if status != 0:
            refused += 1
            # A change of sample rate: the conversion refuses the stream, as the command does.
            assert "changes in mid-stream" in error, error
            with pytest.raises(quenbar.Error, match="changes in mid-stream"):
                quenbar.read(path, samplerate=rate, mono=mono)
            continue
        data, _ = quenbar.read(path, samplerate=rate, mono=mono, dtype="int16")
        assert data.tobytes() == raw, (path, options)
    assert refused == 1  # the change of rate alone


def test_reading_stays_stopped_at_a_change_of_rate(changes):
    path = next(p for p in changes if p.name == "rate.mp3")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        whole, _ = quenbar.read(path, dtype="int16")
        with quenbar.MP3File(path) as f:
            first = f.read(dtype="int16")
            end = f.tell()
            # Further reads give nothing of the other rate, however often they are tried.
            assert len(f.read(dtype="int16")) == 0 and f.read(10).shape == (0, 2)
            # Seeking back reads the first part again.
            f.seek(end - 100)
            assert np.array_equal(f.read(dtype="int16"), whole[-100:])
    assert len(caught) >= 4
    assert all("at sample %d; reading stops there" % end in str(w.message) for w in caught)
    assert "48000 Hz" in str(caught[0].message)
    assert np.array_equal(first, whole) and len(whole) == end
    assert len(whole) < quenbar.info(path).frames


def slice_positions(frames, frame_samples, delay, rng):
    """Positions around frame boundaries (on the decoded timeline and shifted by the decoder's
    delay), random ones, and the end."""
    positions = {0, 1, frames - 1, frames}
    for boundary in range(0, frames + frame_samples, frame_samples):
        for edge in (boundary, boundary - delay):
            positions.update(p for p in (edge - 1, edge, edge + 1) if 0 <= p <= frames)
    positions.update(rng.randrange(frames + 1) for _ in range(12))
    return sorted(positions)


def slice_streams(corpus):
    """A stream of each kind for the slice checks: every layer, version and channel count, an
    excerpt that starts without its reservoir, a junk copy."""
    chosen = {}
    for stream in corpus:
        key = (stream.layer, stream.fields["version"], stream.channels,
               stream.fields.get("shape", "-"), stream.fields["junk"] != "0")
        chosen.setdefault(key, stream)
    return list(chosen.values())


@pytest.mark.parametrize("dtype", ["int16", "float32"])
def test_every_slice_is_that_part_of_the_whole(corpus, dtype):
    rng = random.Random(30)
    for stream in slice_streams(corpus):
        whole, _ = quenbar.read(stream.path, dtype=dtype)
        info = quenbar.info(stream.path)
        frame_samples = 1152 if stream.layer == 3 and stream.fields["version"] == "1" else (
            576 if stream.layer == 3 else 1152)
        delay = info.encoder_delay + (529 if stream.layer == 3 else 0)
        positions = slice_positions(len(whole), frame_samples, delay, rng)
        for start in positions:
            stop = min(start + rng.choice([1, 2, frame_samples, 3000]), len(whole))
            part, _ = quenbar.read(stream.path, start=start, stop=stop, dtype=dtype)
            assert np.array_equal(part, whole[start:stop]), (stream, start, stop)
            counted, _ = quenbar.read(stream.path, start=start, frames=stop - start, dtype=dtype)
            assert np.array_equal(counted, whole[start:stop]), (stream, start)
        # Counted from the end, as Python slices count.
        for start, stop in ((-1, None), (-1000, -10), (0, -1), (-len(whole), 5), (10, 5)):
            part, _ = quenbar.read(stream.path, start=start, stop=stop, dtype=dtype)
            assert np.array_equal(part, whole[start:stop]), (stream, start, stop)


def test_float64_holds_the_float32_values(corpus):
    stream = corpus[0]
    single, _ = quenbar.read(stream.path, dtype="float32")
    double, _ = quenbar.read(stream.path, dtype="float64", start=100, stop=5000)
    assert double.dtype == np.float64
    assert np.array_equal(double, single[100:5000].astype(np.float64))


class Unseekable(io.RawIOBase):
    """A pipe-like file object: read() only."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def seekable(self):
        return False

    def readinto(self, buffer):
        return self.data.readinto(buffer)


class ReadOnly:
    """An object with read() and nothing else."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def read(self, size=-1):
        return self.data.read(size)


def sources(path):
    """The same stream as every kind of source read() takes."""
    data = pathlib.Path(path).read_bytes()
    embedded = io.BytesIO(b"x" * 777 + data)
    embedded.seek(777)
    return [
        ("str", lambda: path),
        ("Path", lambda: pathlib.Path(path)),
        ("bytes", lambda: data),
        ("bytearray", lambda: bytearray(data)),
        ("memoryview", lambda: memoryview(data)),
        ("numpy", lambda: np.frombuffer(data, np.uint8)),
        ("BytesIO", lambda: io.BytesIO(data)),
        ("open file", lambda: open(path, "rb")),
        ("raw file", lambda: open(path, "rb", buffering=0)),
        ("unseekable", lambda: Unseekable(data)),
        ("read only", lambda: ReadOnly(data)),
        ("from its position", lambda: (embedded.seek(777), embedded)[1]),
    ]


@pytest.mark.parametrize("start,stop", [(0, None), (12345, 23456), (-3000, None)])
def test_every_source_gives_the_same_samples(corpus, start, stop):
    stream = next(s for s in corpus if s.fields["id3v2"] != "0") if any(
        s.fields["id3v2"] != "0" for s in corpus) else corpus[0]
    expected, _ = quenbar.read(stream.path, start=start, stop=stop, dtype="int16")
    for name, make in sources(stream.path):
        source = make()
        data, rate = quenbar.read(source, start=start, stop=stop, dtype="int16")
        assert rate == stream.rate
        assert np.array_equal(data, expected), name
        with quenbar.MP3File(make()) as f:
            assert f.frames == quenbar.info(stream.path).frames, name
        if hasattr(source, "close"):
            source.close()


def test_the_default_read_is_the_whole_stream_as_float32(corpus, reference):
    stream = next(s for s in corpus if s.channels == 1)
    _, expected, _ = reference.decode(stream.path, 1, "float32")
    data, _ = quenbar.read(stream.path)
    assert data.dtype == np.float32 and data.ndim == 1
    assert data.tobytes() == expected.tobytes()
    two, _ = quenbar.read(stream.path, always_2d=True)
    assert two.shape == (len(data), 1)


@pytest.mark.parametrize("gapless", [True, False])
def test_without_gapless_every_frame_is_whole(corpus, reference, gapless):
    for stream in corpus[:12]:
        options = () if gapless else ("--no-gapless",)
        status, expected, error = reference.decode(stream.path, stream.channels, "int16", *options)
        assert status == 0, error
        data, _ = quenbar.read(stream.path, dtype="int16", always_2d=True, gapless=gapless)
        assert data.tobytes() == expected.tobytes(), stream
        assert quenbar.info(stream.path, gapless=gapless).frames == len(data)
