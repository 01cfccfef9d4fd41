// SPDX-License-Identifier: MIT OR Apache-2.0
// The exported functions of libquenbar (quenbar/mp3.h): argument checks, opening and closing.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/handle.h"
#include "platform/file.h"

namespace {

// Any flag bit outside this set makes every open fail with QUENBAR_MP3_EARGUMENT; only
// quenbar_mp3_open_feed also accepts QUENBAR_MP3_LIVE.
constexpr unsigned kKnownFlags = QUENBAR_MP3_NO_GAPLESS;

// calloc zeroes every field, so all pointers start null and all counters at zero. Every kind
// except memory also gets a window of kWindowBytes to read into, while a memory handle reads the
// caller's bytes directly. On failure it sets *error to QUENBAR_MP3_ENOMEM and returns null, and
// the caller still owns the source it opened.
quenbar_mp3* newHandle(quenbar::SourceKind kind, unsigned flags, int* error) {
  auto* h = static_cast<quenbar_mp3*>(std::calloc(1, sizeof(quenbar_mp3)));
  if (h == nullptr) {
    *error = QUENBAR_MP3_ENOMEM;
    return nullptr;
  }
  h->kind = kind;
  h->flags = flags;
  if (kind != quenbar::SourceKind::kMemory) {
    h->window = static_cast<uint8_t*>(std::malloc(quenbar::kWindowBytes));
    if (h->window == nullptr) {
      std::free(h);
      *error = QUENBAR_MP3_ENOMEM;
      return nullptr;
    }
  }
  return h;
}

// Closes the file, and calls io.close only for callback handles, then clears both. A second call
// therefore closes nothing twice.
void releaseSource(quenbar_mp3* h) {
  if (h->file != nullptr) std::fclose(h->file);
  h->file = nullptr;
  if (h->kind == quenbar::SourceKind::kCallbacks && h->io.close != nullptr) h->io.close(h->source);
  h->io.close = nullptr;
}

// Releases the source before the buffers it owns. Fields that were never set stay null from
// calloc, and std::free does nothing on null.
void freeHandle(quenbar_mp3* h) {
  releaseSource(h);
  std::free(h->held);
  quenbar::id3ScanRelease(&h->id3);
  quenbar::tagStoreClear(&h->tagStore);
  std::free(h->index);
  std::free(h->window);
  std::free(h->path);
  std::free(h);
}

// Finishes an open: the stream's start, or the handle released with the reason.
quenbar_mp3* finishOpen(quenbar_mp3* h, int* error) {
  // A negative result from openStream frees the whole handle, including its source. A file or
  // callback source passed to an open call is therefore closed on this failure too.
  const int result = quenbar::openStream(h);
  if (result < 0) {
    freeHandle(h);
    *error = result;
    return nullptr;
  }
  *error = 0;
  return h;
}

// Shared by both read formats. A request for zero samples decodes nothing and only reports whether
// the handle failed earlier.
long read(quenbar_mp3* h, void* pcm, long count, bool asFloat) {
  if (h == nullptr || pcm == nullptr || count < 0) return QUENBAR_MP3_EARGUMENT;
  if (count == 0) return h->error != 0 ? QUENBAR_MP3_EFAILED : 0;
  return quenbar::readSamples(h, pcm, count, asFloat);
}

}  // namespace

extern "C" {

QUENBAR_EXPORT quenbar_mp3* quenbar_mp3_open_file(const char* path, unsigned flags, int* error) {
  int ignored;
  // The error pointer is optional: without one, results go to a local and are discarded.
  if (error == nullptr) error = &ignored;
  if (path == nullptr || (flags & ~kKnownFlags) != 0) {
    *error = QUENBAR_MP3_EARGUMENT;
    return nullptr;
  }
  // The name as the system takes it: bytes on POSIX (UTF-8 or not), UTF-8 on Windows.
  errno = 0;
  std::FILE* file = platform::openNamedFile(path, "rb");
  if (file == nullptr) {
    // errno was cleared before the call, so an open that fails without setting it still leaves a
    // nonzero errno for the caller to inspect.
    if (errno == 0) errno = EINVAL;
    *error = QUENBAR_MP3_EOPEN;
    return nullptr;
  }
  quenbar_mp3* h = newHandle(quenbar::SourceKind::kFile, flags, error);
  if (h == nullptr) {
    // The handle does not own the file yet, so it is closed here rather than by freeHandle.
    std::fclose(file);
    return nullptr;
  }
  h->file = file;
  // The handle's window is the buffer: each refill reads straight into it with one system call
  // (through the stream's own buffer it took a block read and a buffered remainder).
  std::setvbuf(file, nullptr, _IONBF, 0);
  // File handles always report seekable, unlike callbacks, which depend on a seek function.
  h->seekable = true;
  // Kept for the threads of quenbar_mp3_decode; without it (no memory) they are not used.
  const size_t length = std::strlen(path);
  h->path = static_cast<char*>(std::malloc(length + 1));
  // A failed copy is not an error: path stays null, and decodeThreaded then declines threads for
  // this file and quenbar_mp3_decode reads serially.
  if (h->path != nullptr) std::memcpy(h->path, path, length + 1);
  return finishOpen(h, error);
}

QUENBAR_EXPORT quenbar_mp3* quenbar_mp3_open_memory(const void* data, size_t size, unsigned flags,
                                                    int* error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  // A null pointer is accepted only with size 0, as an empty input.
  if ((data == nullptr && size > 0) || (flags & ~kKnownFlags) != 0) {
    *error = QUENBAR_MP3_EARGUMENT;
    return nullptr;
  }
  quenbar_mp3* h = newHandle(quenbar::SourceKind::kMemory, flags, error);
  if (h == nullptr) return nullptr;
  // Only the pointer is stored, so the caller's bytes must stay valid until the handle is closed.
  h->memory = static_cast<const uint8_t*>(data);
  h->memorySize = size;
  h->seekable = true;
  return finishOpen(h, error);
}

QUENBAR_EXPORT quenbar_mp3* quenbar_mp3_open_callbacks(void* source, const quenbar_io* io,
                                                       unsigned flags, int* error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  // read is required, and a seek function needs tell with it.
  if (io == nullptr || io->read == nullptr || (io->seek != nullptr && io->tell == nullptr) ||
      (flags & ~kKnownFlags) != 0) {
    // Ownership of the source passes to this call in every case: even on bad arguments, the source
    // is closed if close was given.
    if (io != nullptr && io->close != nullptr) io->close(source);
    *error = QUENBAR_MP3_EARGUMENT;
    return nullptr;
  }
  quenbar_mp3* h = newHandle(quenbar::SourceKind::kCallbacks, flags, error);
  if (h == nullptr) {
    if (io->close != nullptr) io->close(source);
    return nullptr;
  }
  h->source = source;
  h->io = *io;
  // Without a seek callback, seek and picture data report QUENBAR_MP3_ENOSEEK.
  h->seekable = io->seek != nullptr;
  return finishOpen(h, error);
}

QUENBAR_EXPORT quenbar_mp3* quenbar_mp3_open_feed(unsigned flags, int* error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  // A feed accepts the same flags as the other opens, plus QUENBAR_MP3_LIVE.
  if ((flags & ~(kKnownFlags | QUENBAR_MP3_LIVE)) != 0) {
    *error = QUENBAR_MP3_EARGUMENT;
    return nullptr;
  }
  // A feed has no source, but its kind still gets a window, which quenbar_mp3_feed fills.
  quenbar_mp3* h = newHandle(quenbar::SourceKind::kFeed, flags, error);
  if (h == nullptr) return nullptr;
  return finishOpen(h, error);
}

QUENBAR_EXPORT int quenbar_mp3_feed(quenbar_mp3* h, const void* data, size_t size) {
  if (h == nullptr || (data == nullptr && size > 0)) return QUENBAR_MP3_EARGUMENT;
  // Once input has been ended with size 0, any further feeding is a usage error.
  if (h->kind != quenbar::SourceKind::kFeed || h->feedEnded) return QUENBAR_MP3_EUSAGE;
  if (h->error != 0) return QUENBAR_MP3_EFAILED;
  // Size 0 marks the end of input. A failure to read the trailing tags marks the handle failed, so
  // later calls return QUENBAR_MP3_EFAILED.
  if (size == 0) {
    h->feedEnded = true;
    if (!quenbar::readFeedEndTags(h)) {
      h->error = QUENBAR_MP3_ENOMEM;
      return QUENBAR_MP3_ENOMEM;
    }
    return 0;
  }
  // The stream ended before its input (its gapless count, or a change of rate without gapless
  // decoding): nothing more is decoded, and the client stops feeding.
  if (h->ended) return QUENBAR_MP3_ENDED;
  // Moves the unread bytes to the front of the window, so the free room is kWindowBytes minus
  // windowLength.
  if (h->windowStart != 0) {
    std::memmove(h->window, h->window + h->windowStart, static_cast<size_t>(h->windowLength));
    h->windowStart = 0;
  }
  // Bytes past the stream's end (after a WAVE file's data chunk) are taken and dropped.
  const uint64_t windowEnd = h->windowPos + static_cast<uint64_t>(h->windowLength);
  size_t keep = size;
  if (h->audioEnd != UINT64_MAX) {
    const uint64_t left = windowEnd < h->audioEnd ? h->audioEnd - windowEnd : 0;
    if (left < keep) keep = static_cast<size_t>(left);
  }
  // Room is capped by the free space, by keep, and by the largest int32_t, because windowLength is
  // an int32_t.
  size_t room = static_cast<size_t>(quenbar::kWindowBytes - h->windowLength);
  if (room > keep) room = keep;
  if (room > 0x7FFFFFFF) room = 0x7FFFFFFF;
  std::memcpy(h->window + h->windowLength, data, room);
  h->windowLength += static_cast<int32_t>(room);
  h->received += room;
  // Any new bytes clear wantMore, so decoding can try again.
  if (room > 0) h->wantMore = false;
  // When every kept byte fit, the whole size counts as taken, including the dropped bytes past the
  // end: size 100, keep 50 and room 50 return 100. When room is smaller than keep, only room is
  // returned, and the client feeds the rest again later.
  size_t taken = room == keep ? size : room;
  if (taken > 0x7FFFFFFF) taken = 0x7FFFFFFF;
  return static_cast<int>(taken);
}

// A null handle is ignored.
QUENBAR_EXPORT void quenbar_mp3_close(quenbar_mp3* h) {
  if (h != nullptr) freeHandle(h);
}

QUENBAR_EXPORT int quenbar_mp3_get_info(quenbar_mp3* h, quenbar_mp3_info* info) {
  if (h == nullptr || info == nullptr) return QUENBAR_MP3_EARGUMENT;
  // Handles opened from a file, memory or callbacks learn their format while opening; only a feed
  // can reach this branch.
  if (!h->haveFormat) {
    // A feed learns its format from its first frame, which then waits for the reads.
    *info = quenbar_mp3_info{};
    // A feed whose input ended without a frame says so every time.
    if (h->error != 0) {
      // Any stored failure other than QUENBAR_MP3_ENOAUDIO is reported as QUENBAR_MP3_EFAILED.
      return h->error == QUENBAR_MP3_ENOAUDIO ? QUENBAR_MP3_ENOAUDIO : QUENBAR_MP3_EFAILED;
    }
    const quenbar::FrameResult first = quenbar::nextFrame(h);
    if (first == quenbar::FrameResult::kEnd) {
      if (!h->haveFormat) {
        h->error = QUENBAR_MP3_ENOAUDIO;
        return QUENBAR_MP3_ENOAUDIO;
      }
      // Frames, but the encoder's delay and padding cut all their samples: an empty stream, as
      // memory and files open it.
      h->ended = true;
      // With every sample cut, the length is the position reached after the cut, and the stream is
      // ended.
      h->info.length = h->position;
    }
    if (first == quenbar::FrameResult::kFailed) return h->error;
    // No frame has been found yet, and nothing has failed: the client must feed more input.
    if (!h->haveFormat) return QUENBAR_MP3_NEED_MORE;
    // This call is the format's announcement, so reads no longer hold back for it.
    h->formatPending = false;
  }
  *info = h->info;
  return 0;
}

QUENBAR_EXPORT long quenbar_mp3_read_s16(quenbar_mp3* h, int16_t* pcm, long count) {
  return read(h, pcm, count, false);
}

QUENBAR_EXPORT long quenbar_mp3_read_f32(quenbar_mp3* h, float* pcm, long count) {
  return read(h, pcm, count, true);
}

QUENBAR_EXPORT int64_t quenbar_mp3_decode(quenbar_mp3* h, int64_t count, int threads, int format,
                                          quenbar_mp3_write write, void* user) {
  if (h == nullptr || write == nullptr || count < 0 || threads < 0 ||
      (format != QUENBAR_MP3_S16 && format != QUENBAR_MP3_F32)) {
    return QUENBAR_MP3_EARGUMENT;
  }
  // Zero samples writes nothing and only reports an earlier failure.
  if (count == 0) return h->error != 0 ? QUENBAR_MP3_EFAILED : 0;
  return quenbar::decodeRange(h, count, threads, format == QUENBAR_MP3_F32, write, user);
}

QUENBAR_EXPORT int quenbar_mp3_seek(quenbar_mp3* h, int64_t sample) {
  if (h == nullptr) return QUENBAR_MP3_EARGUMENT;
  // A feed is checked first, so it reports QUENBAR_MP3_ENOSEEK even after a failure.
  if (h->kind == quenbar::SourceKind::kFeed) return QUENBAR_MP3_ENOSEEK;
  if (h->error != 0) return QUENBAR_MP3_EFAILED;
  if (!h->seekable) return QUENBAR_MP3_ENOSEEK;
  return quenbar::seekTo(h, sample);
}

QUENBAR_EXPORT int64_t quenbar_mp3_tell(quenbar_mp3* h) {
  if (h == nullptr) return QUENBAR_MP3_EARGUMENT;
  // The position is returned even when the handle has failed.
  return h->position;
}

QUENBAR_EXPORT const char* quenbar_mp3_tag(quenbar_mp3* h, const char* name) {
  if (h == nullptr || name == nullptr) return nullptr;
  // The returned string belongs to the tag store; a name that is not found gives null.
  const quenbar::TagItem* item = quenbar::tagStoreFind(&h->tagStore, name);
  return item != nullptr ? item->value : nullptr;
}

QUENBAR_EXPORT int quenbar_mp3_tag_count(quenbar_mp3* h) {
  if (h == nullptr) return QUENBAR_MP3_EARGUMENT;
  return h->tagStore.visible;
}

QUENBAR_EXPORT int quenbar_mp3_tag_at(quenbar_mp3* h, int index, const char** name,
                                      const char** value) {
  // The outputs are cleared before any check, so every error return leaves them null.
  if (name != nullptr) *name = nullptr;
  if (value != nullptr) *value = nullptr;
  if (h == nullptr) return QUENBAR_MP3_EARGUMENT;
  if (index < 0 || index >= h->tagStore.visible) return QUENBAR_MP3_ERANGE;
  if (name != nullptr) *name = h->tagStore.items[index].name;
  if (value != nullptr) *value = h->tagStore.items[index].value;
  return 0;
}

QUENBAR_EXPORT int quenbar_mp3_picture_count(quenbar_mp3* h) {
  if (h == nullptr) return QUENBAR_MP3_EARGUMENT;
  return h->tagStore.picturesVisible;
}

QUENBAR_EXPORT int quenbar_mp3_get_picture(quenbar_mp3* h, int index, quenbar_mp3_picture* picture) {
  if (h == nullptr || picture == nullptr) return QUENBAR_MP3_EARGUMENT;
  // The picture is zeroed before the range check. Its type, mime, description and size are filled
  // before the seekable and error checks, so QUENBAR_MP3_ENOSEEK still returns them.
  std::memset(picture, 0, sizeof *picture);
  if (index < 0 || index >= h->tagStore.picturesVisible) return QUENBAR_MP3_ERANGE;
  const quenbar::TagPicture& p = h->tagStore.pictures[index];
  picture->type = p.type;
  picture->mime = p.mime;
  picture->description = p.description;
  picture->size = p.size;
  if (!h->seekable) return QUENBAR_MP3_ENOSEEK;
  if (h->error != 0) return QUENBAR_MP3_EFAILED;
  // Memory without unsynchronisation needs no copy: data points into the caller's buffer, after a
  // bounds check.
  if (h->kind == quenbar::SourceKind::kMemory && !p.unsynchronised) {
    if (p.offset + p.skip + p.size > h->memorySize) return QUENBAR_MP3_EIO;
    picture->data = h->memory + p.offset + p.skip;
    return 0;
  }
  // The frame's body as stored, unsynchronisation undone, into the handle's buffer.
  std::free(h->tagStore.pictureData);
  h->tagStore.pictureData = nullptr;
  // At least one byte is allocated, so an empty frame still gets a non-null buffer.
  auto* bytes = static_cast<uint8_t*>(std::malloc(p.storedSize > 0 ? p.storedSize : 1));
  if (bytes == nullptr) return QUENBAR_MP3_ENOMEM;
  h->tagStore.pictureData = bytes;
  const uint64_t back = h->readPos;  // where the decoding reads on
  const int64_t got = quenbar::readAt(h, p.offset, bytes, p.storedSize);
  // readAt moves the reading position, so a zero-length read at back restores it for decoding. If
  // that restore fails, the handle is marked failed, because decoding cannot resume from the right
  // place.
  if (h->kind != quenbar::SourceKind::kMemory && quenbar::readAt(h, back, nullptr, 0) < 0) {
    h->error = QUENBAR_MP3_EIO;
    return QUENBAR_MP3_EIO;
  }
  if (got != static_cast<int64_t>(p.storedSize)) return QUENBAR_MP3_EIO;
  size_t length = p.storedSize;
  if (p.unsynchronised) {
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
      // Undoes unsynchronisation by dropping each 0x00 that follows an 0xFF. Example: FF 00 E0
      // becomes FF E0, and FF 00 00 becomes FF 00, because the second 0x00 follows a 0x00.
      if (i > 0 && bytes[i] == 0x00 && bytes[i - 1] == 0xFF) continue;
      bytes[out++] = bytes[i];
    }
    length = out;
  }
  // The picture's skip and size must fit within the bytes left after unsynchronisation is undone.
  if (static_cast<uint64_t>(p.skip) + p.size > length) return QUENBAR_MP3_EIO;
  picture->data = bytes + p.skip;
  return 0;
}

QUENBAR_EXPORT const char* quenbar_strerror(int error) {
  // Every result gets a fixed string; codes outside this list give "unknown result".
  switch (error) {
    case 0: return "success";
    case QUENBAR_MP3_NEED_MORE: return "more input is needed";
    case QUENBAR_MP3_FORMAT_CHANGED: return "the stream's format changed";
    case QUENBAR_MP3_EARGUMENT: return "invalid argument";
    case QUENBAR_MP3_ENOMEM: return "out of memory";
    case QUENBAR_MP3_EOPEN: return "the file cannot be opened";
    case QUENBAR_MP3_EIO: return "reading the input failed, or the input changed";
    case QUENBAR_MP3_ENOAUDIO: return "no MPEG audio frames in the input";
    case QUENBAR_MP3_ENOSEEK: return "the input cannot seek";
    case QUENBAR_MP3_ERANGE: return "position out of range";
    case QUENBAR_MP3_EUSAGE: return "call not valid for this handle";
    case QUENBAR_MP3_EFAILED: return "the handle failed earlier";
    case QUENBAR_MP3_ENDED: return "the stream has ended";
    case QUENBAR_MP3_EFORMAT: return "another audio format";
    default: return "unknown result";
  }
}

// The version this library was built as (quenbar/version.h, written from the project's version).
QUENBAR_EXPORT const char* quenbar_version(void) { return QUENBAR_VERSION_STRING; }

}  // extern "C"
