// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar_mp3_decode: a range of the stream decoded by several threads into a few buffers that
// are handed to the caller in order. Each thread works on a copy of the handle (its own decoder
// state, window and file; the frame index and memory sources shared, read only) and decodes its
// pieces after a seek, whose pre-roll gives it the state that a straight decode has there: the
// pieces join without a changed bit.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "api/handle.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace quenbar {

namespace {

// Samples per channel of the pieces handed out: about 1.5 s at 44.1 kHz. Ranges too short to
// give every thread several pieces of this size are cut finer (down to a frame), so that all
// threads work; the pre-roll of each piece (a frame or two) costs little against it.
constexpr int64_t kPieceSamples = 65536;
// Buffers per thread: one being decoded, one waiting for its turn to be written.
constexpr int kBuffersPerThread = 2;
// More threads than this are not used.
constexpr int kMaxThreads = 64;
// Samples per channel read at a time on the calling thread alone.
constexpr long kSerialSamples = 8192;

// What ended a piece early.
enum class PieceEnd { kNone, kFormatChanged, kStreamEnded, kError };

// Reads up to `want` samples into pcm as one read of that size into a large buffer would (a
// change of format ends it without being announced: h->formatPending tells). Returns the
// samples read; *end says why fewer, *error the negative result of a read that gave nothing.
long readPiece(quenbar_mp3* h, void* pcm, long want, bool asFloat, int channels, PieceEnd* end,
               int* error) {
  long got = 0;
  *end = PieceEnd::kNone;
  *error = 0;
  while (got < want) {
    if (h->formatPending) {
      *end = PieceEnd::kFormatChanged;
      break;
    }
    const size_t at = static_cast<size_t>(got) * channels;
    void* to = asFloat ? static_cast<void*>(static_cast<float*>(pcm) + at)
                       : static_cast<void*>(static_cast<int16_t*>(pcm) + at);
    const long n = readSamples(h, to, want - got, asFloat);
    if (n > 0) {
      got += n;
      continue;
    }
    if (n == 0) {
      *end = PieceEnd::kStreamEnded;
    } else if (n == QUENBAR_MP3_FORMAT_CHANGED) {
      *end = PieceEnd::kFormatChanged;
      h->formatPending = true;  // not announced yet: the caller's next call does that
    } else {
      *end = PieceEnd::kError;
      *error = static_cast<int>(n);
    }
    break;
  }
  return got;
}

// On the calling thread: reads and writes in turn, as the reads would give the samples.
int64_t decodeSerial(quenbar_mp3* h, int64_t count, bool asFloat, quenbar_mp3_write write,
                     void* user) {
  if (h->error != 0) return QUENBAR_MP3_EFAILED;
  void* buffer = std::malloc(static_cast<size_t>(kSerialSamples) * 2 * sizeof(float));
  if (buffer == nullptr) return QUENBAR_MP3_ENOMEM;
  int64_t total = 0;
  int64_t result = 0;
  while (total < count) {
    if (h->formatPending && total > 0) break;  // announced by the next call
    // The samples a read gives have the format get_info showed before it (a feed's first frame
    // sets it on the way).
    const int before = h->haveFormat ? h->info.channels : 0;
    const long want = count - total < kSerialSamples ? static_cast<long>(count - total) : kSerialSamples;
    const long n = readSamples(h, buffer, want, asFloat);
    if (n <= 0) {
      if (total == 0) result = n;
      break;
    }
    total += n;
    if (write(user, buffer, n, before != 0 ? before : h->info.channels) != 0) break;
  }
  std::free(buffer);
  return total > 0 ? total : result;
}

// A worker's copy of the handle at `place`: everything as the handle has it, but its own window
// (at `window`, for a file), decoder state and file. False when it cannot be had.
bool copyHandle(const quenbar_mp3* h, const platform::FileIdentity* identity, quenbar_mp3* place,
                uint8_t* window) {
  quenbar_mp3* w = place;
  std::memcpy(w, h, sizeof(quenbar_mp3));
  w->window = nullptr;
  w->file = nullptr;
  w->path = nullptr;
  if (h->kind != SourceKind::kMemory) {
    w->window = window;
    w->file = platform::openNamedFile(h->path, "rb");
    // Reads go straight into the window: no stream buffer, which the worker would otherwise
    // allocate on its first read (and with it a heap of its own).
    if (w->file != nullptr) std::setvbuf(w->file, nullptr, _IONBF, 0);
    platform::FileIdentity same{};
    if (w->file == nullptr || !platform::fileIdentity(w->file, &same) ||
        same.volume != identity->volume || same.index != identity->index) {
      if (w->file != nullptr) std::fclose(w->file);
      return false;
    }
  }
  return true;
}

struct Piece {
  void* pcm;
  int64_t index;  // the piece in it (the buffer holds piece index, index + buffers, ...)
  long got;
  PieceEnd end;
  int error;
  bool ready;
};

// What the threads share, under the lock.
struct Shared {
  std::mutex lock;
  std::condition_variable bufferFree;  // the writer has emptied a buffer, or stop was set
  std::condition_variable pieceReady;  // a worker has filled one
  int64_t start;        // the position of the range's first sample
  int64_t pieceSamples;
  int64_t pieces;
  int64_t last;         // samples of the last piece
  int64_t nextPiece = 0;     // the next piece a worker takes
  int64_t written = 0;       // pieces handed to the writer so far
  bool stop = false;
  bool asFloat;
  std::vector<Piece> buffers;
  quenbar_mp3_info info;  // the format at the range's start
};

void work(Shared* s, quenbar_mp3* w) {
  const int channels = s->info.channels;
  const int64_t buffers = static_cast<int64_t>(s->buffers.size());
  for (;;) {
    int64_t i;
    {
      std::unique_lock<std::mutex> held(s->lock);
      s->bufferFree.wait(held, [&] {
        return s->stop || s->nextPiece >= s->pieces || s->nextPiece < s->written + buffers;
      });
      if (s->stop || s->nextPiece >= s->pieces) return;
      i = s->nextPiece++;
    }
    Piece& piece = s->buffers[static_cast<size_t>(i % buffers)];
    const long want = static_cast<long>(i == s->pieces - 1 ? s->last : s->pieceSamples);
    // Each piece from the format at the range's start: a piece read after one with a change of
    // format is never written (the writer stops at the change).
    w->info = s->info;
    w->error = 0;
    PieceEnd end = PieceEnd::kNone;
    int error = 0;
    long got = 0;
    const int sought = seekTo(w, s->start + i * s->pieceSamples);
    if (sought < 0) {
      end = PieceEnd::kError;
      error = sought;
    } else {
      got = readPiece(w, piece.pcm, want, s->asFloat, channels, &end, &error);
      if (end == PieceEnd::kError && w->error != 0) error = w->error;
    }
    {
      std::lock_guard<std::mutex> held(s->lock);
      piece.index = i;
      piece.got = got;
      piece.end = end;
      piece.error = error;
      piece.ready = true;
    }
    s->pieceReady.notify_one();
  }
}

// Sets stop and joins the threads, also when the writer leaves early.
struct Crew {
  Shared* shared;
  platform::Thread threads[kMaxThreads];
  int started = 0;
  ~Crew() {
    {
      std::lock_guard<std::mutex> held(shared->lock);
      shared->stop = true;
    }
    shared->bufferFree.notify_all();
    for (int t = 0; t < started; ++t) platform::joinThread(&threads[t]);
  }
};

// What a worker is started with.
struct Job {
  Shared* shared;
  quenbar_mp3* copy;
};

void runJob(void* job) {
  auto* j = static_cast<Job*>(job);
  work(j->shared, j->copy);
}

// Several threads on at least two copies of the handle. Returns false, with the handle as it
// was, where they are not worth it or cannot be had, or when nothing was delivered because the
// range's first piece ended before its first sample: the calling thread then reads itself (which
// gives the reads' own result there). Otherwise *result is decodeRange's result.
bool decodeThreaded(quenbar_mp3* h, int64_t count, int threads, bool asFloat,
                    quenbar_mp3_write write, void* user, int64_t* result) {
  const int64_t start = h->position;
  const int64_t left = h->info.length - start;
  if (count > left) count = left;
  if (count <= 0) return false;  // at the end: the reads say so
  // Pieces of whole frames of the current format, at most kPieceSamples, at least four per
  // thread when the range allows.
  const int64_t spf = h->info.frame_samples > 0 ? h->info.frame_samples : 1152;
  int64_t pieceSamples = count / (4 * static_cast<int64_t>(threads));
  if (pieceSamples > kPieceSamples) pieceSamples = kPieceSamples;
  pieceSamples = (pieceSamples / spf) * spf;
  if (pieceSamples < spf) pieceSamples = spf;
  const int64_t pieces = (count + pieceSamples - 1) / pieceSamples;
  if (static_cast<int64_t>(threads) > pieces) threads = static_cast<int>(pieces);
  if (threads < 2) return false;

  platform::FileIdentity identity{};
  if (h->kind == SourceKind::kFile && (h->path == nullptr || !platform::fileIdentity(h->file, &identity))) {
    return false;
  }
  Shared s;
  s.start = start;
  s.pieceSamples = pieceSamples;
  s.pieces = pieces;
  s.last = count - (pieces - 1) * pieceSamples;
  s.asFloat = asFloat;
  s.info = h->info;
  const size_t bytes = static_cast<size_t>(pieceSamples) * 2 * (asFloat ? sizeof(float) : sizeof(int16_t));
  // The buffers, the copies of the handle and their windows in one block: one mapping to make
  // and to give back, a few large pages to fault in rather than a thousand small ones.
  const size_t copyBytes = (sizeof(quenbar_mp3) + 63) / 64 * 64;
  const size_t windowBytes = h->kind == SourceKind::kMemory ? 0 : kWindowBytes;
  const size_t perThread = kBuffersPerThread * bytes + copyBytes + windowBytes;
  auto* block = static_cast<uint8_t*>(platform::allocateLargeBlock(perThread * static_cast<size_t>(threads)));
  if (block == nullptr) return false;
  std::vector<quenbar_mp3*> copies;
  copies.reserve(static_cast<size_t>(threads));  // nothing to leak should these throw
  s.buffers.reserve(static_cast<size_t>(threads) * kBuffersPerThread);
  uint8_t* next = block;
  for (int t = 0; t < threads; ++t) {
    auto* w = reinterpret_cast<quenbar_mp3*>(next);
    if (!copyHandle(h, &identity, w, next + copyBytes)) break;
    copies.push_back(w);
    next += copyBytes + windowBytes;
  }
  const size_t buffers = copies.size() * kBuffersPerThread;
  s.buffers.resize(buffers, Piece{nullptr, -1, 0, PieceEnd::kNone, 0, false});
  for (size_t b = 0; b < buffers; ++b) s.buffers[b].pcm = next + b * bytes;
  bool haveBuffers = copies.size() >= 2;
  int64_t total = 0;
  PieceEnd stoppedBy = PieceEnd::kNone;
  int error = 0;
  bool said = false;  // write said stop
  if (haveBuffers) {
    std::vector<Job> jobs(copies.size());  // before the crew: they outlive its threads
    Crew crew{&s, {}, 0};
    for (size_t t = 0; t < copies.size(); ++t) {
      jobs[t] = Job{&s, copies[t]};
      // Fewer threads when the system gives no more: the pieces are taken by those that run.
      if (!platform::startThread(&crew.threads[crew.started], runJob, &jobs[t])) break;
      ++crew.started;
    }
    if (crew.started == 0) {
      haveBuffers = false;
    } else {
      for (int64_t i = 0; i < pieces; ++i) {
        Piece* piece = &s.buffers[static_cast<size_t>(i % static_cast<int64_t>(buffers))];
        {
          std::unique_lock<std::mutex> held(s.lock);
          s.pieceReady.wait(held, [&] { return piece->ready && piece->index == i; });
        }
        if (piece->got > 0) {
          total += piece->got;
          said = write(user, piece->pcm, piece->got, s.info.channels) != 0;
        }
        if (said || piece->end != PieceEnd::kNone) {
          stoppedBy = piece->end;
          error = piece->error;
          break;
        }
        {
          std::lock_guard<std::mutex> held(s.lock);
          piece->ready = false;
          ++s.written;
        }
        s.bufferFree.notify_all();
      }
    }
  }  // the crew stops and is joined here
  for (quenbar_mp3* w : copies) {
    if (w->file != nullptr) std::fclose(w->file);
  }
  platform::freeLargeBlock(block);
  // Nothing delivered: the first piece ended before its first sample, and the reads tell why.
  if (!haveBuffers || (total == 0 && !said)) return false;
  // The handle goes on after the last sample delivered, as after reads of them (a seek that
  // fails leaves the handle failed, and the next call says so).
  if (seekTo(h, start + total) == 0 && !said && stoppedBy == PieceEnd::kError) h->error = error;
  *result = total;
  return true;
}

}  // namespace

int64_t decodeRange(quenbar_mp3* h, int64_t count, int threads, bool asFloat,
                    quenbar_mp3_write write, void* user) {
  if (h->error != 0) return QUENBAR_MP3_EFAILED;
  if (threads == 0) {
    const unsigned processors = std::thread::hardware_concurrency();
    threads = processors > 0 ? static_cast<int>(processors) : 1;
  }
  const bool shareable = h->kind == SourceKind::kMemory || h->kind == SourceKind::kFile;
  if (threads > 1 && shareable && h->index != nullptr && h->info.length >= 0 && !h->formatPending) {
    if (threads > kMaxThreads) threads = kMaxThreads;
    int64_t result = 0;
    try {
      if (decodeThreaded(h, count, threads, asFloat, write, user, &result)) return result;
    } catch (...) {
      // The list of buffers or copies could not be had (the handle is as it was).
    }
  }
  return decodeSerial(h, count, asFloat, write, user);
}

}  // namespace quenbar
