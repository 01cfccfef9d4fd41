# SPDX-License-Identifier: MIT OR Apache-2.0
"""Exact, fast MPEG audio (MPEG-1, MPEG-2 and MPEG-2.5; Layers I, II and III) into numpy.

Decoded by libquenbar: the length is exact (the encoder's delay and padding cut off, as the
stream's LAME, VBRI or iTunes tags give them: gapless), and seeking is exact to the sample: a
slice read after a seek holds bit for bit the samples of a decode from the start.

    >>> import quenbar
    >>> data, samplerate = quenbar.read('song.mp3')                # the whole stream
    >>> part, samplerate = quenbar.read('song.mp3', start=44100, stop=2 * 44100)
    >>> info = quenbar.info('song.mp3')
    >>> with quenbar.MP3File('song.mp3') as f:
    ...     for block in f.blocks(blocksize=65536):
    ...         pass

A file is a path (str or os.PathLike), a bytes-like object holding the whole stream, or a
binary file object (read from its position; sought and told when it can seek, else read whole
into memory first). Every call that decodes releases the GIL.
"""
import concurrent.futures
import dataclasses
import io
import os
import warnings

import numpy as np

from . import _quenbar

__version__ = _quenbar.VERSION

__all__ = ["Error", "Info", "MP3File", "info", "read", "read_many", "__version__"]

# Files of more audio than this are decoded on one thread per processor by read(); shorter
# ranges on the calling thread alone, where starting threads costs about what they save (the
# rule of `quenbar decode`).
_THREADS_FROM_SECONDS = 30

# The highest rate `quenbar decode --rate` takes.
_MOST_RATE = 768000

_FORMATS = {np.dtype("int16"): 0, np.dtype("float32"): 1, np.dtype("float64"): 2}

_GAPLESS_SOURCES = {0: "none", 1: "lame", 2: "vbri", 3: "itunes"}


class Error(RuntimeError):
    """A stream that is not MPEG audio or is damaged beyond use, or a failure of libquenbar.

    Attributes
    ----------
    code : int
        The library's result: a negative QUENBAR_MP3_E... value of quenbar/mp3.h.
    message : str
        The library's text for it (also ``str(error)``).
    """

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


_quenbar.set_error_type(Error)


@dataclasses.dataclass(frozen=True)
class Info:
    """What a stream is: its format at the start and its exact length.

    Attributes
    ----------
    samplerate : int
        Samples per second (per channel).
    channels : int
        1 or 2.
    frames : int
        Samples per channel of the whole stream as it is decoded (gapless unless asked
        otherwise), exact.
    layer : int
        1, 2 or 3.
    version : str
        The MPEG version: ``'1'``, ``'2'`` or ``'2.5'``.
    encoder_delay : int
        Samples the encoder put in front, from the stream's tags (0 when none says).
    encoder_padding : int
        Samples the encoder added at the end (0 when none says).
    gapless_source : str
        Where the delay and padding come from: ``'lame'`` (the LAME tag of a Xing or Info
        frame), ``'vbri'`` (a VBRI header), ``'itunes'`` (iTunSMPB) or ``'none'`` (nothing is
        cut).
    bitrate : int
        The first audio frame's bit rate in kbit/s (0 for free format).
    gapless : bool
        Whether the delay and padding are cut (the ``gapless`` argument of the open).
    """

    samplerate: int
    channels: int
    frames: int
    layer: int
    version: str
    encoder_delay: int
    encoder_padding: int
    gapless_source: str
    bitrate: int
    gapless: bool

    @property
    def duration(self):
        """The length in seconds: ``frames / samplerate``."""
        return self.frames / self.samplerate


def _make_info(values, gapless):
    version = values["version"]
    return Info(
        samplerate=values["samplerate"],
        channels=values["channels"],
        frames=values["frames"],
        layer=values["layer"],
        version="2.5" if version == 25 else str(version),
        encoder_delay=values["encoder_delay"],
        encoder_padding=values["encoder_padding"],
        gapless_source=_GAPLESS_SOURCES.get(values["gapless_source"], "none"),
        bitrate=values["bitrate"],
        gapless=gapless,
    )


def _open(file, gapless):
    """A decoder for a path, a bytes-like object or a binary file object."""
    if isinstance(file, (str, os.PathLike)):
        path = os.fspath(file)
        try:
            return _quenbar.Decoder(0, os.fsencode(path), bool(gapless))
        except OSError as error:
            error.filename = path
            raise
    if hasattr(file, "read") and not isinstance(file, (bytes, bytearray, memoryview)):
        if _can_seek(file):
            return _quenbar.Decoder(2, file, bool(gapless))
        data = file.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file object must be opened in binary mode")
        return _quenbar.Decoder(1, data, bool(gapless))
    try:
        memoryview(file).release()
    except TypeError:
        raise TypeError("file must be a path, a bytes-like object or a binary file object, "
                        "not %s" % type(file).__name__) from None
    return _quenbar.Decoder(1, file, bool(gapless))


def _can_seek(file):
    seekable = getattr(file, "seekable", None)
    if seekable is not None:
        try:
            if not seekable():
                return False
        except (OSError, ValueError):
            return False
    if not hasattr(file, "seek") or not hasattr(file, "tell"):
        return False
    try:
        file.tell()
    except (OSError, ValueError, io.UnsupportedOperation):
        return False
    return True


def _format(dtype):
    try:
        dt = np.dtype(dtype)
    except TypeError:
        raise TypeError("dtype must be 'float32', 'float64' or 'int16', not %r" % (dtype,)) from None
    if dt not in _FORMATS:
        raise ValueError("dtype must be 'float32', 'float64' or 'int16', not %r" % (dtype,))
    return dt


def _check_out(out, channels):
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be a numpy array")
    if out.dtype not in _FORMATS:
        raise ValueError("out must be of dtype float32, float64 or int16, not %s" % out.dtype)
    if out.ndim == 1 and channels != 1:
        raise ValueError("out has one channel; the samples have %d" % channels)
    if out.ndim == 2 and out.shape[1] != channels:
        raise ValueError("out has %d channels; the samples have %d" % (out.shape[1], channels))
    if out.ndim not in (1, 2):
        raise ValueError("out must have 1 or 2 dimensions, not %d" % out.ndim)
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("out must be C-contiguous and writeable")


def _empty(frames, channels, always_2d, dtype):
    if always_2d or channels > 1:
        return np.empty((frames, channels), dtype)
    return np.empty(frames, dtype)


def _check_int(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    return int(value)


class MP3File:
    """An MPEG audio stream open for reading, with exact seeking.

    Parameters
    ----------
    file : str or os.PathLike or bytes-like or file object
        A path, the whole stream in a bytes-like object, or a binary file object (read from
        its position on; sought and told when it can seek, else read whole first).
    gapless : bool, optional
        Cut the encoder's delay and padding (the default). False decodes every frame whole.

    Attributes
    ----------
    samplerate, channels, frames : int
        The format at the start and the exact length in samples per channel.
    info : Info
        Everything known about the stream.

    Examples
    --------
    >>> with MP3File('song.mp3') as f:
    ...     f.seek(44100)
    ...     second = f.read(44100)
    """

    def __init__(self, file, gapless=True):
        self._decoder = None
        self._decoder = _open(file, gapless)
        self._info = _make_info(self._decoder.info(), bool(gapless))

    # -- description --
    @property
    def info(self):
        """The stream's Info."""
        return self._info

    @property
    def samplerate(self):
        """Samples per second (per channel)."""
        return self._info.samplerate

    @property
    def channels(self):
        """The channel count of the output: the stream's first."""
        return self._info.channels

    @property
    def frames(self):
        """Samples per channel of the whole stream, exact."""
        return self._info.frames

    @property
    def closed(self):
        """True once close() was called."""
        return self._decoder is None

    def __len__(self):
        return self._info.frames

    def __repr__(self):
        state = "closed" if self.closed else "position %d" % self.tell()
        return "<quenbar.MP3File %d Hz, %d channel%s, %d frames, %s>" % (
            self.samplerate, self.channels, "" if self.channels == 1 else "s", self.frames, state)

    # -- life --
    def close(self):
        """Releases the decoder and its source. Calling it again does nothing."""
        if self._decoder is not None:
            decoder, self._decoder = self._decoder, None
            decoder.close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    def __del__(self):
        if getattr(self, "_decoder", None) is not None:
            self._decoder.close()

    def _live(self):
        if self._decoder is None:
            raise ValueError("I/O operation on a closed MP3File")
        return self._decoder

    # -- position --
    def seek(self, frames, whence=io.SEEK_SET):
        """Moves to a sample, exactly: the next read gives bit for bit what a decode from the
        start gives there.

        Parameters
        ----------
        frames : int
            The position, in samples per channel, counted as `whence` says.
        whence : {0, 1, 2}, optional
            io.SEEK_SET (from the start), io.SEEK_CUR (from the position) or io.SEEK_END (from
            the end).

        Returns
        -------
        int
            The new position, from the start.

        Raises
        ------
        ValueError
            A position before the start or past the end (the end itself is allowed).
        """
        decoder = self._live()
        frames = _check_int("frames", frames)
        if whence == io.SEEK_SET:
            target = frames
        elif whence == io.SEEK_CUR:
            target = decoder.tell() + frames
        elif whence == io.SEEK_END:
            target = self.frames + frames
        else:
            raise ValueError("whence must be 0, 1 or 2, not %r" % (whence,))
        decoder.seek(target)
        return target

    def tell(self):
        """The position: the sample per channel that the next read gives."""
        return self._live().tell()

    # -- reading --
    def read(self, frames=-1, dtype="float32", always_2d=False, fill_value=None, out=None):
        """Reads samples from the position on.

        Parameters
        ----------
        frames : int, optional
            Samples per channel to read; negative: up to the end. With `out`, at most its
            length.
        dtype : {'float32', 'float64', 'int16'}, optional
            float32 are exactly the samples of ``quenbar decode --float`` (1.0 full scale, not
            clipped), int16 exactly those of ``quenbar decode``; float64 holds the float32
            values.
        always_2d : bool, optional
            Frames x channels even for one channel (else mono is 1-D).
        fill_value : float, optional
            Fills the rest of the frames asked for when the stream ends first (else the array
            is as long as the samples read).
        out : numpy.ndarray, optional
            Written into instead of a new array (then `dtype` and `always_2d` are taken from
            it): C-contiguous, ``(n, channels)`` or 1-D for one channel.

        Returns
        -------
        numpy.ndarray
            Frames x channels (1-D for mono unless `always_2d`).
        """
        return self._read(frames, dtype, always_2d, fill_value, out, 1)

    def _read(self, frames, dtype, always_2d, fill_value, out, threads):
        decoder = self._live()
        frames = _check_int("frames", frames)
        channels = self.channels
        if out is None:
            dt = _format(dtype)
            remaining = max(self.frames - decoder.tell(), 0)
            if frames < 0 or (frames > remaining and fill_value is None):
                frames = remaining
            out = _empty(frames, channels, always_2d, dt)
        else:
            _check_out(out, channels)
            if frames < 0 or frames > len(out):
                frames = len(out)
        if threads is None:
            threads = 0 if frames > _THREADS_FROM_SECONDS * self.samplerate else 1
        got, stopped = decoder.read_into(out, _FORMATS[out.dtype], frames, threads)
        if stopped is not None:
            warnings.warn(stopped, RuntimeWarning, stacklevel=3)
        if got < len(out):
            if fill_value is None:
                out = out[:got]
            else:
                out[got:] = fill_value
        return out

    def blocks(self, blocksize=65536, overlap=0, frames=-1, dtype="float32", always_2d=False,
               fill_value=None, out=None):
        """Reads the stream in blocks from the position on, as soundfile's blocks() does.

        Parameters
        ----------
        blocksize : int, optional
            Samples per channel in each block (the last may be shorter unless `fill_value`).
            Not with `out`, whose length it then is.
        overlap : int, optional
            Samples per channel that each block repeats of the one before it.
        frames : int, optional
            Samples per channel to read in all; negative: to the end.
        dtype, always_2d, fill_value :
            As read().
        out : numpy.ndarray, optional
            Each block is read into it and it is the block yielded (not a copy).

        Yields
        ------
        numpy.ndarray
            The blocks.
        """
        self._live()
        if out is None:
            if blocksize is None:
                raise TypeError("one of blocksize and out must be given")
            blocksize = _check_int("blocksize", blocksize)
            out = _empty(blocksize, self.channels, always_2d, _format(dtype))
            fresh = True
        else:
            _check_out(out, self.channels)
            if blocksize is not None and blocksize != 65536 and blocksize != len(out):
                raise TypeError("only one of blocksize and out may be given")
            blocksize = len(out)
            fresh = False
        overlap = _check_int("overlap", overlap)
        if blocksize <= 0:
            raise ValueError("blocksize must be more than 0")
        if overlap < 0 or overlap >= blocksize:
            raise ValueError("overlap must be 0 or more and less than blocksize")
        frames = _check_int("frames", frames)
        remaining = max(self.frames - self.tell(), 0)
        if frames < 0 or (frames > remaining and fill_value is None):
            frames = remaining
        kept = 0  # frames at the start of `out` repeated from the block before
        while frames > 0:
            if kept:
                out[:kept] = out[blocksize - kept:]
            want = min(blocksize - kept, frames)
            got = len(self._read(want, out.dtype, always_2d, None, out[kept:kept + want], 1))
            end = kept + got
            if fill_value is not None and end < blocksize:
                out[end:] = fill_value
                end = blocksize
            block = out if end == blocksize else out[:end]
            yield block.copy() if fresh else block
            if got < want:
                break  # the stream ended before its length (a change of sample rate)
            frames -= want
            kept = overlap

    def _converted(self, frames, samplerate, mono, dtype, always_2d, out):
        """`frames` samples from the position, resampled and averaged as asked."""
        decoder = self._live()
        rate = self.samplerate if samplerate is None else _check_int("samplerate", samplerate)
        if not 1 <= rate <= _MOST_RATE:
            raise ValueError("samplerate must be 1 to %d, not %d" % (_MOST_RATE, rate))
        channels = 1 if mono else self.channels
        converter = _quenbar.Converter(decoder, rate, bool(mono), frames)
        try:
            if out is not None:
                _check_out(out, channels)
                got = converter.read_into(out, _FORMATS[out.dtype], len(out))
                return out[:got] if got < len(out) else out
            dt = _format(dtype)
            # The resampler gives about frames x rate / samplerate: room for that, and more
            # pieces should it give more.
            expected = frames * rate // self.samplerate + 64
            pieces = []
            room = expected
            while True:
                piece = _empty(room, channels, always_2d, dt)
                got = converter.read_into(piece, _FORMATS[dt], room)
                pieces.append(piece[:got] if got < room else piece)
                if got < room:
                    break
                room = 16384
            if len(pieces) == 1:
                data = pieces[0]
                # A copy of the samples only when the room left over is large.
                return data.copy() if data.base is not None and len(data) * 2 < room else data
            return np.concatenate(pieces)
        finally:
            converter.close()

    def _prepare(self, start, stop, frames):
        """Moves to `start` of a read(file, ...) and gives the frames to read."""
        frames = _check_int("frames", frames)
        start = _check_int("start", start)
        if stop is not None:
            stop = _check_int("stop", stop)
        if frames >= 0 and stop is not None:
            raise TypeError("only one of frames and stop may be given")
        start, stop, _ = slice(start, stop).indices(self.frames)
        if stop < start:
            stop = start
        if frames < 0:
            frames = stop - start
        self.seek(start)
        return frames


def info(file, gapless=True):
    """What an MPEG audio stream is, without decoding it.

    Parameters
    ----------
    file : str or os.PathLike or bytes-like or file object
        A path, the whole stream, or a binary file object.
    gapless : bool, optional
        The length as a gapless decode gives it (the default), or of every frame whole.

    Returns
    -------
    Info
        samplerate, channels, frames (exact), duration, layer, version, encoder_delay,
        encoder_padding, gapless_source, bitrate.
    """
    with MP3File(file, gapless=gapless) as f:
        return f.info


def read(file, frames=-1, start=0, stop=None, dtype="float32", always_2d=False, fill_value=None,
         out=None, samplerate=None, mono=False, gapless=True):
    """Provide audio data from an MPEG audio stream as a NumPy array.

    By default, the whole stream is read from the beginning, gapless (the encoder's delay and
    padding cut off). The part can be chosen with `start` and `stop` or `frames`, exactly to
    the sample: any slice holds bit for bit the samples of the whole decode there.

    Parameters
    ----------
    file : str or os.PathLike or bytes-like or file object
        A path, the whole stream in a bytes-like object, or a binary file object.
    frames : int, optional
        The number of frames (samples per channel) to read. If negative, the whole rest of the
        stream is read. Not together with `stop`.
    start : int, optional
        Where to start reading. A negative value counts from the end.
    stop : int, optional
        The index after the last frame to be read. A negative value counts from the end. Not
        together with `frames`.
    dtype : {'float32', 'float64', 'int16'}, optional
        Data type of the returned array. 'int16' gives exactly the samples of ``quenbar
        decode``, 'float32' exactly those of ``quenbar decode --float`` (1.0 full scale, not
        clipped); 'float64' the float32 values. With `out`, its dtype.
    always_2d : bool, optional
        By default, reading a mono stream returns a one-dimensional array. With
        ``always_2d=True``, audio data is always returned as a two-dimensional array, even if
        the audio has only one channel.
    fill_value : float, optional
        If more frames are requested than available in the stream, the rest of the output is
        filled with `fill_value`. If `fill_value` is not specified, a smaller array is
        returned.
    out : numpy.ndarray, optional
        If `out` is specified, the data is written into the given array instead of creating a
        new array. In this case, the arguments `dtype` and `always_2d` are silently ignored!
        If `frames` is not given, it is obtained from the length of `out`.
    samplerate : int, optional
        Resample to this rate (libsoxr at the quality of ``quenbar decode --rate``: 20-bit
        precision, linear phase, no dither). `start`, `stop` and `frames` still count samples
        of the stream's own rate; the array has the new rate's.
    mono : bool, optional
        Average the channels into one, as ``quenbar decode --mono`` does.
    gapless : bool, optional
        Cut the encoder's delay and padding (the default); False decodes every frame whole.

    Returns
    -------
    audiodata : numpy.ndarray
        A two-dimensional (frames x channels) NumPy array is returned. If the stream has only
        one channel (or `mono`), a one-dimensional array is returned. Use ``always_2d=True`` to
        return a two-dimensional array anyway.
    samplerate : int
        The sample rate of the audio data (`samplerate` when it was given).

    Raises
    ------
    FileNotFoundError
        A path that names no file (other OSError subclasses for other failures to open it).
    quenbar.Error
        A stream that holds no MPEG audio or is damaged beyond use.
    ValueError, TypeError
        Wrong arguments.

    Examples
    --------
    >>> import quenbar
    >>> data, samplerate = quenbar.read('stereo.mp3')
    >>> data.shape
    (441000, 2)
    >>> part, _ = quenbar.read('stereo.mp3', start=-44100)   # the last second
    >>> speech, rate = quenbar.read('stereo.mp3', samplerate=16000, mono=True)
    """
    return _read(file, frames, start, stop, dtype, always_2d, fill_value, out, samplerate, mono,
                 gapless, None)


def _read(file, frames, start, stop, dtype, always_2d, fill_value, out, samplerate, mono,
          gapless, threads):
    if samplerate is not None:
        samplerate = _check_int("samplerate", samplerate)
    if out is None:
        _format(dtype)
    with MP3File(file, gapless=gapless) as f:
        frames = f._prepare(start, stop, frames)
        if samplerate is None and not mono:
            return f._read(frames, dtype, always_2d, fill_value, out, threads), f.samplerate
        if not gapless:
            raise ValueError("gapless=False is not taken with samplerate or mono")
        data = f._converted(frames, samplerate, mono, dtype, always_2d, out)
        return data, samplerate if samplerate is not None else f.samplerate


def read_many(files, start=0, stop=None, dtype="float32", samplerate=None, mono=False,
              threads=0, always_2d=False, gapless=True):
    """Reads many streams on several threads, as read() reads each.

    Parameters
    ----------
    files : iterable
        Paths, bytes-like objects or file objects (each as read() takes it).
    start, stop, dtype, samplerate, mono, always_2d, gapless :
        As read(), the same for every file.
    threads : int, optional
        Threads that decode (0: one per processor). Each file is decoded on one of them.

    Returns
    -------
    list of (numpy.ndarray, int)
        ``(data, samplerate)`` for each file, in the order of `files`.

    Raises
    ------
    The first error of read() in the order of `files`.
    """
    files = list(files)
    threads = _check_int("threads", threads)
    if threads < 0:
        raise ValueError("threads must be 0 or more")
    _format(dtype)
    workers = min(threads or os.cpu_count() or 1, max(len(files), 1))

    def one(file):
        return _read(file, -1, start, stop, dtype, always_2d, None, None, samplerate, mono,
                     gapless, 1)

    if workers == 1:
        return [one(file) for file in files]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(one, files))
