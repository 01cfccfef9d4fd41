# SPDX-License-Identifier: MIT OR Apache-2.0
# Type stubs of the package quenbar.
import os
from typing import IO, Iterable, Iterator, Literal

import numpy as np
import numpy.typing as npt

__version__: str
__all__: list[str]

_File = str | os.PathLike[str] | os.PathLike[bytes] | bytes | bytearray | memoryview | npt.NDArray[np.uint8] | IO[bytes]
_DType = Literal["float32", "float64", "int16"] | type[np.float32] | type[np.float64] | type[np.int16] | np.dtype
_Array = npt.NDArray[np.float32] | npt.NDArray[np.float64] | npt.NDArray[np.int16]

class Error(RuntimeError):
    """A stream that is not MPEG audio or is damaged beyond use, or a failure of libquenbar."""
    code: int
    message: str
    def __init__(self, code: int, message: str) -> None: ...

class Info:
    """What a stream is: its format at the start and its exact length."""
    samplerate: int
    channels: int
    frames: int
    layer: int
    version: Literal["1", "2", "2.5"]
    encoder_delay: int
    encoder_padding: int
    gapless_source: Literal["lame", "vbri", "itunes", "none"]
    bitrate: int
    gapless: bool
    @property
    def duration(self) -> float: ...

class MP3File:
    """An MPEG audio stream open for reading, with exact seeking."""
    def __init__(self, file: _File, gapless: bool = True) -> None: ...
    @property
    def info(self) -> Info: ...
    @property
    def samplerate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def __len__(self) -> int: ...
    def __enter__(self) -> MP3File: ...
    def __exit__(self, *args: object) -> None: ...
    def close(self) -> None: ...
    def seek(self, frames: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...
    def read(self, frames: int = -1, dtype: _DType = "float32", always_2d: bool = False,
             fill_value: float | None = None, out: _Array | None = None) -> _Array: ...
    def blocks(self, blocksize: int | None = 65536, overlap: int = 0, frames: int = -1,
               dtype: _DType = "float32", always_2d: bool = False,
               fill_value: float | None = None, out: _Array | None = None) -> Iterator[_Array]: ...

def info(file: _File, gapless: bool = True) -> Info: ...

def read(file: _File, frames: int = -1, start: int = 0, stop: int | None = None,
         dtype: _DType = "float32", always_2d: bool = False, fill_value: float | None = None,
         out: _Array | None = None, samplerate: int | None = None, mono: bool = False,
         gapless: bool = True) -> tuple[_Array, int]: ...

def read_many(files: Iterable[_File], start: int = 0, stop: int | None = None,
              dtype: _DType = "float32", samplerate: int | None = None, mono: bool = False,
              threads: int = 0, always_2d: bool = False,
              gapless: bool = True) -> list[tuple[_Array, int]]: ...
