// SPDX-License-Identifier: MIT OR Apache-2.0
// Files for the front end: whole read-only views, or read whole; names converted between the
// system's multibyte text and UTF-16.
#include <cstdlib>
#include <cstring>

#include "mp3/front/front.h"
#include "platform/file.h"
#include "platform/text.h"

namespace mp3 {

// Converts the zero-terminated multibyte source to UTF-16 in destination, destinationChars units
// with the terminator. It returns destination, or null for a null pointer, a size that is not
// positive, another code page or a failed conversion. Once destination can be written, it is
// emptied first, so a caller that ignores a null return still holds an empty name.
char16_t* narrowPathToWide(char16_t* destination, const char* source, int32_t destinationChars,
                           uint32_t codePage) {
  if (destination == nullptr || source == nullptr || destinationChars <= 0) return nullptr;
  destination[0] = 0;
  if (codePage != kSystemCodePage) return nullptr;
  if (platform::multiByteToWide(source, destination, destinationChars) == 0) {
    destination[0] = 0;  // never a part of a name
    return nullptr;
  }
  return destination;
}

namespace {

// A narrow path as UTF-16 in a heap buffer (free() it), or null when there is none or it does not
// convert. Every byte of multibyte text becomes at most one UTF-16 unit.
char16_t* widePath(const char* name) {
  if (name == nullptr) return nullptr;
  const size_t count = std::strlen(name) + 1;
  // Bounds count so that it stays a positive int32_t unit count, and the byte size (count x 2)
  // stays below 2 GiB.
  if (count > 0x3FFFFFFF) return nullptr;
  char16_t* wide = static_cast<char16_t*>(std::malloc(count * sizeof(char16_t)));
  if (wide != nullptr &&
      narrowPathToWide(wide, name, static_cast<int32_t>(count), kSystemCodePage) == nullptr) {
    std::free(wide);
    wide = nullptr;
  }
  return wide;
}

}  // namespace

// Opens the output named name and tells platform::openOutputFile the identities of the files in
// keep that it must not replace. kept gets the index in keep of the one that matched, or -1. A
// null or unconvertible name gives null before any keep entry is looked at.
std::FILE* createOutputFile(const char* name, const char* const* keep, int keepCount, int* kept) {
  if (kept != nullptr) *kept = -1;
  char16_t* wideName = widePath(name);
  if (wideName == nullptr) return nullptr;
  constexpr int kMostKept = 4;
  platform::FileIdentity ids[kMostKept];
  int idOf[kMostKept];  // index in keep of each identity
  int count = 0;
  // At most kMostKept identities are gathered. Entries that do not convert or have no identity are
  // skipped without taking a slot, so idOf maps slots back to indexes in keep.
  for (int i = 0; i < keepCount && count < kMostKept; ++i) {
    char16_t* wideKeep = widePath(keep[i]);
    if (wideKeep != nullptr && platform::pathIdentity(wideKeep, &ids[count])) idOf[count++] = i;
    std::free(wideKeep);
  }
  bool isKept = false;
  std::FILE* output = platform::openOutputFile(wideName, ids, count, &isKept);
  if (isKept && kept != nullptr) {
    // Which one: the output's identity is the kept file's.
    platform::FileIdentity outputId;
    if (platform::pathIdentity(wideName, &outputId)) {
      for (int i = 0; i < count; ++i) {
        if (ids[i].volume == outputId.volume && ids[i].index == outputId.index) *kept = idOf[i];
      }
    }
    // When the output's identity cannot be read again or matches no slot, the first gathered file
    // is named. For example, keep = {"a.mp3"} with the output being that file gives *kept = 0.
    if (*kept < 0) *kept = idOf[0];
  }
  std::free(wideName);
  return output;
}

// file is cleared before any failure, so a failed call leaves no earlier view. Platform results
// map to front statuses: too large, out of memory, or kFrontFailed for everything else, including
// a name that does not convert.
int32_t mapFile(const char* name, MappedFile* file) {
  file->view = nullptr;
  file->size = 0;
  char16_t* wide = widePath(name);
  if (wide == nullptr) return kFrontFailed;
  platform::FileView view;
  const int32_t mapped = platform::mapFile(wide, kMaxInputBytes, &view);
  std::free(wide);
  if (mapped == platform::kMapTooLarge) return kFrontTooLarge;
  if (mapped == platform::kMapOutOfMemory) return kFrontOutOfMemory;
  if (mapped != platform::kMapOk) return kFrontFailed;
  file->view = view.data;
  file->size = static_cast<uint32_t>(view.size);
  return kFrontOk;
}

void unmapFile(MappedFile* file) {
  platform::FileView view = {file->view, file->size};
  platform::unmapFile(&view);
  file->view = nullptr;
  file->size = 0;
}

uint8_t* readWholeFile(std::FILE* file, int32_t* length, int32_t* status) {
  int32_t ignored;
  if (status == nullptr) status = &ignored;
  *length = 0;
  *status = kFrontFailed;
  if (file == nullptr) return nullptr;
  if (!platform::seekFile(file, 0, SEEK_END)) return nullptr;
  const int64_t told = platform::tellFile(file);
  if (told < 0) return nullptr;
  // The limit is checked before the size is narrowed to int32_t for *length.
  if (static_cast<uint64_t>(told) > kMaxInputBytes) {
    *status = kFrontTooLarge;
    return nullptr;
  }
  *length = static_cast<int32_t>(told);
  if (!platform::seekFile(file, 0, SEEK_SET)) return nullptr;
  // One byte more than asked, so that an empty file still gets a buffer.
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(told) + 1));
  if (buffer == nullptr) return nullptr;
  if (std::fread(buffer, 1, static_cast<size_t>(told), file) != static_cast<size_t>(told)) {
    std::free(buffer);
    *status = kFrontShortRead;
    return nullptr;
  }
  *status = kFrontOk;
  return buffer;
}

// Maps the whole file, decodes it with the default limits and unmaps it. Mapping statuses come
// back unchanged. After that, kFrontOk means only that some samples were decoded; a size limit or
// a failed buffer growth shows in result->status. The caller frees result->pcm.
int32_t decodeFile(DecoderState* state, const char* name, DecodedAudio* result,
                   ProgressCallback progress, void* context) {
  std::memset(result, 0, sizeof *result);
  MappedFile file;
  const int32_t mapped = mapFile(name, &file);
  if (mapped != kFrontOk) return mapped;
  decodeBuffer(state, file.view, static_cast<int32_t>(file.size), result, progress, context);
  unmapFile(&file);
  return result->sampleCount != 0 ? kFrontOk : kFrontFailed;
}

// Returns kFrontOk once the file maps, whatever stop value the visitor gave. The visitor's offsets
// count from the start of the file.
int32_t forEachFrameInFile(const char* name, FrameVisitor visitor, void* context) {
  MappedFile file;
  const int32_t mapped = mapFile(name, &file);
  if (mapped != kFrontOk) return mapped;
  forEachFrame(file.view, static_cast<int32_t>(file.size), visitor, context);
  unmapFile(&file);
  return kFrontOk;
}

// The buffer is not copied. closeStream passes it to std::free, so it must come from malloc, and
// the stream owns it from here on.
int32_t openStreamOnBuffer(DecodeStream* stream, const uint8_t* buffer, int32_t length,
                           int32_t value) {
  std::memset(stream, 0, sizeof *stream);
  stream->source = buffer;
  stream->sourceLength = length;
  stream->userValue = value;
  decoderReset(&stream->state);
  return kFrontOk;
}

int32_t openStreamOnFile(DecodeStream* stream, const char* name, int32_t value) {
  std::memset(stream, 0, sizeof *stream);
  MappedFile file;
  const int32_t mapped = mapFile(name, &file);
  if (mapped != kFrontOk) return mapped;
  stream->source = file.view;
  stream->sourceLength = static_cast<int32_t>(file.size);
  stream->userValue = value;
  stream->isMapped = 1;
  decoderReset(&stream->state);
  return kFrontOk;
}

// The stream is zeroed afterwards, so a second close frees a null pointer, which std::free
// ignores.
void closeStream(DecodeStream* stream) {
  if (stream->isMapped == 1) {
    MappedFile file = {stream->source, static_cast<uint32_t>(stream->sourceLength)};
    unmapFile(&file);
  } else {
    std::free(const_cast<uint8_t*>(stream->source));
  }
  std::memset(stream, 0, sizeof *stream);
}

}  // namespace mp3
