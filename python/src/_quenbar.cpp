// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar._quenbar: the Python package's link to libquenbar (quenbar/mp3.h). It knows handles,
// positions and raw sample buffers; the package's Python side (quenbar/__init__.py) makes the
// arrays, checks the arguments and gives the names their meaning. Every call that decodes, opens
// or seeks runs without the GIL (a file object's methods take it back while they are called).
//
// Output buffers come in through the buffer protocol: C-contiguous, writable, `count` frames of
// `channels` values of int16 (format 0), float32 (1) or float64 (2).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <quenbar/mp3.h>

#include "cli/channels.h"
#include "cli/mpeg_input.h"
#include "cli/pcm_convert.h"

namespace {

enum Format { kInt16 = 0, kFloat32 = 1, kFloat64 = 2 };

PyObject* ErrorType = nullptr;  // quenbar.Error, set by the package (set_error_type)

// Raises quenbar.Error(code, text) (a RuntimeError until the package names its own).
PyObject* raiseError(int code, const std::string& text) {
  PyObject* type = ErrorType != nullptr ? ErrorType : PyExc_RuntimeError;
  PyObject* args = Py_BuildValue("(is)", code, text.c_str());
  if (args != nullptr) {
    PyErr_SetObject(type, args);
    Py_DECREF(args);
  }
  return nullptr;
}

PyObject* raiseResult(int code) {
  return raiseError(code, quenbar_strerror(code));
}

// ---- a binary file object as the handle's source ------------------------------------------

struct FileSource {
  PyObject* file = nullptr;  // a strong reference
  int64_t base = 0;          // the file's position at the open: the stream's first byte
  // The first Python exception that a method raised, kept for the caller.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

void keepException(FileSource& s) {
  if (s.type == nullptr) {
    PyErr_Fetch(&s.type, &s.value, &s.traceback);
  } else {
    PyErr_Clear();
  }
}

// Raises the exception that a file method raised, if any; true then.
bool restoreException(FileSource* s) {
  if (s == nullptr || s->type == nullptr) return false;
  PyErr_Restore(s->type, s->value, s->traceback);
  s->type = s->value = s->traceback = nullptr;
  return true;
}

ptrdiff_t readFile(void* source, void* buffer, size_t size) {
  auto& s = *static_cast<FileSource*>(source);
  PyGILState_STATE gil = PyGILState_Ensure();
  ptrdiff_t got = -1;
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) size = static_cast<size_t>(PY_SSIZE_T_MAX);
  PyObject* view = PyMemoryView_FromMemory(static_cast<char*>(buffer),
                                           static_cast<Py_ssize_t>(size), PyBUF_WRITE);
  PyObject* result = nullptr;
  if (view != nullptr) {
    if (PyObject_HasAttrString(s.file, "readinto")) {
      result = PyObject_CallMethod(s.file, "readinto", "O", view);
      if (result != nullptr) {
        const Py_ssize_t n = result == Py_None ? -1 : PyLong_AsSsize_t(result);
        if (n >= 0 && static_cast<size_t>(n) <= size) {
          got = n;
        } else if (!PyErr_Occurred()) {
          PyErr_SetString(PyExc_OSError, "the file object's readinto() gave no count of bytes");
        }
      }
    } else {
      result = PyObject_CallMethod(s.file, "read", "n", static_cast<Py_ssize_t>(size));
      if (result != nullptr) {
        Py_buffer bytes;
        if (PyObject_GetBuffer(result, &bytes, PyBUF_SIMPLE) == 0) {
          if (static_cast<size_t>(bytes.len) <= size) {
            std::memcpy(buffer, bytes.buf, static_cast<size_t>(bytes.len));
            got = bytes.len;
          } else {
            PyErr_SetString(PyExc_OSError, "the file object's read() gave more bytes than asked");
          }
          PyBuffer_Release(&bytes);
        } else {
          PyErr_Clear();
          PyErr_SetString(PyExc_TypeError, "the file object's read() must give bytes (open it in "
                                           "binary mode)");
        }
      }
    }
    if (got < 0) keepException(s);
    // Nothing may keep a pointer into the view after this call.
    PyObject* released = PyObject_CallMethod(view, "release", nullptr);
    if (released == nullptr) {
      got = -1;
      keepException(s);
    }
    Py_XDECREF(released);
    Py_DECREF(view);
  } else {
    keepException(s);
  }
  Py_XDECREF(result);
  PyGILState_Release(gil);
  return got;
}

int seekFile(void* source, int64_t offset, int whence) {
  auto& s = *static_cast<FileSource*>(source);
  PyGILState_STATE gil = PyGILState_Ensure();
  if (whence == 0) offset += s.base;
  PyObject* result = PyObject_CallMethod(s.file, "seek", "Li", static_cast<long long>(offset),
                                         whence);
  const int ok = result != nullptr ? 0 : -1;
  Py_XDECREF(result);
  if (ok < 0) keepException(s);
  PyGILState_Release(gil);
  return ok;
}

int64_t tellFile(void* source) {
  auto& s = *static_cast<FileSource*>(source);
  PyGILState_STATE gil = PyGILState_Ensure();
  int64_t position = -1;
  PyObject* result = PyObject_CallMethod(s.file, "tell", nullptr);
  if (result != nullptr) {
    const long long p = PyLong_AsLongLong(result);
    if (!PyErr_Occurred()) position = p - s.base;
    Py_DECREF(result);
  }
  if (position < 0) keepException(s);
  PyGILState_Release(gil);
  return position;
}

// The source belongs to the Decoder, which frees it after the handle (freeFile): a failed open
// closes its source, and the exception a method raised must outlive that.
int closeFile(void*) { return 0; }

void freeFile(FileSource* s) {
  if (s == nullptr) return;
  Py_XDECREF(s->file);
  Py_XDECREF(s->type);
  Py_XDECREF(s->value);
  Py_XDECREF(s->traceback);
  delete s;
}

const quenbar_io kSeekableFile = {readFile, seekFile, tellFile, closeFile};

// ---- Decoder: one handle -------------------------------------------------------------------

struct Decoder {
  PyObject_HEAD
  quenbar_mp3* handle;
  PyThread_type_lock lock;  // one thread at a time uses the handle
  Py_buffer memory;         // the stream of a memory source, held while the handle lives
  bool hasMemory;
  FileSource* file;         // a file object source, freed after the handle
  quenbar_mp3_info first;   // the format at the open
  bool converting;          // a Converter reads the handle
  int64_t stopAt;           // where the rate or layer changes, once a read found it; else -1
};

// Takes the handle's lock without the GIL (another thread may hold it while it decodes).
bool take(Decoder* d) {
  if (d->handle == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the file is closed");
    return false;
  }
  if (!PyThread_acquire_lock(d->lock, NOWAIT_LOCK)) {
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(d->lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
  }
  if (d->handle == nullptr) {  // closed while this thread waited
    PyThread_release_lock(d->lock);
    PyErr_SetString(PyExc_ValueError, "the file is closed");
    return false;
  }
  return true;
}

void give(Decoder* d) { PyThread_release_lock(d->lock); }

void closeHandle(Decoder* d) {
  if (d->handle != nullptr) {
    quenbar_mp3* h = d->handle;
    d->handle = nullptr;
    quenbar_mp3_close(h);
  }
  freeFile(d->file);
  d->file = nullptr;
  if (d->hasMemory) {
    PyBuffer_Release(&d->memory);
    d->hasMemory = false;
  }
}

PyObject* Decoder_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* d = reinterpret_cast<Decoder*>(type->tp_alloc(type, 0));
  if (d == nullptr) return nullptr;
  d->handle = nullptr;
  d->hasMemory = false;
  d->file = nullptr;
  d->converting = false;
  d->stopAt = -1;
  std::memset(&d->first, 0, sizeof d->first);
  d->lock = PyThread_allocate_lock();
  if (d->lock == nullptr) {
    Py_DECREF(d);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(d);
}

// Decoder(kind, source, gapless): kind 0 a path (bytes, as os.fsencode gives it), 1 the whole
// stream in a bytes-like object, 2 a binary file object that can seek and tell.
int Decoder_init(Decoder* d, PyObject* args, PyObject*) {
  int kind = 0;
  PyObject* source = nullptr;
  int gapless = 1;
  if (!PyArg_ParseTuple(args, "iOp", &kind, &source, &gapless)) return -1;
  if (d->handle != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the decoder is open already");
    return -1;
  }
  const unsigned flags = gapless ? 0u : QUENBAR_MP3_NO_GAPLESS;
  int error = 0;
  int savedErrno = 0;
  quenbar_mp3* h = nullptr;
  if (kind == 0) {
    if (!PyBytes_Check(source)) {
      PyErr_SetString(PyExc_TypeError, "the path must be given as bytes");
      return -1;
    }
    const char* path = PyBytes_AS_STRING(source);
    if (std::strlen(path) != static_cast<size_t>(PyBytes_GET_SIZE(source))) {
      PyErr_SetString(PyExc_ValueError, "the path holds a null byte");
      return -1;
    }
    Py_BEGIN_ALLOW_THREADS
    errno = 0;
    h = quenbar_mp3_open_file(path, flags, &error);
    savedErrno = errno;
    Py_END_ALLOW_THREADS
    if (h == nullptr && error == QUENBAR_MP3_EOPEN) {
      struct stat st;
      if (savedErrno == 0) {
        // The reason was lost on the way out of the open: ask the file system.
        savedErrno = ::stat(path, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EIO;
      }
      errno = savedErrno;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
      return -1;
    }
  } else if (kind == 1) {
    if (PyObject_GetBuffer(source, &d->memory, PyBUF_SIMPLE) != 0) return -1;
    d->hasMemory = true;
    const void* data = d->memory.buf;
    const size_t size = static_cast<size_t>(d->memory.len);
    Py_BEGIN_ALLOW_THREADS
    h = quenbar_mp3_open_memory(data, size, flags, &error);
    Py_END_ALLOW_THREADS
  } else if (kind == 2) {
    PyObject* position = PyObject_CallMethod(source, "tell", nullptr);
    if (position == nullptr) return -1;
    const long long base = PyLong_AsLongLong(position);
    Py_DECREF(position);
    if (base == -1 && PyErr_Occurred()) return -1;
    auto* s = new FileSource;
    Py_INCREF(source);
    s->file = source;
    s->base = base;
    d->file = s;
    Py_BEGIN_ALLOW_THREADS
    h = quenbar_mp3_open_callbacks(s, &kSeekableFile, flags, &error);
    Py_END_ALLOW_THREADS
    if (h == nullptr) {
      const bool raised = restoreException(s);
      freeFile(s);
      d->file = nullptr;
      if (raised) return -1;
    }
  } else {
    PyErr_SetString(PyExc_ValueError, "unknown source kind");
    return -1;
  }
  if (h == nullptr) {
    if (d->hasMemory) {
      PyBuffer_Release(&d->memory);
      d->hasMemory = false;
    }
    if (PyErr_Occurred()) return -1;
    if (error == QUENBAR_MP3_ENOAUDIO) {
      raiseError(error, "no MPEG audio frames found");
    } else {
      raiseResult(error);
    }
    return -1;
  }
  d->handle = h;
  if (quenbar_mp3_get_info(h, &d->first) != 0 || d->first.sample_rate <= 0 ||
      d->first.channels <= 0) {
    closeHandle(d);
    raiseError(QUENBAR_MP3_ENOAUDIO, "no MPEG audio frames found");
    return -1;
  }
  return 0;
}

void Decoder_dealloc(Decoder* d) {
  closeHandle(d);
  if (d->lock != nullptr) PyThread_free_lock(d->lock);
  Py_TYPE(d)->tp_free(reinterpret_cast<PyObject*>(d));
}

// Raises the file object's exception if it left one, else the decoder's result.
PyObject* raiseFailure(Decoder* d, int code) {
  if (restoreException(d->file)) return nullptr;
  return raiseResult(code);
}

PyObject* infoDict(const quenbar_mp3_info& i) {
  return Py_BuildValue(
      "{s:i,s:i,s:i,s:L,s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "samplerate", i.sample_rate, "channels",
      i.channels, "layer", i.layer, "frames", static_cast<long long>(i.length), "encoder_delay",
      i.encoder_delay, "encoder_padding", i.encoder_padding, "version", i.version, "bitrate",
      i.bitrate_kbps, "gapless_source", i.gapless_source, "vbr_header", i.vbr_header,
      "frame_samples", i.frame_samples);
}

// info(): the format at the open, with the stream's length.
PyObject* Decoder_info(Decoder* d, PyObject*) {
  if (d->handle == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the file is closed");
    return nullptr;
  }
  return infoDict(d->first);
}

PyObject* Decoder_seek(Decoder* d, PyObject* arg) {
  const long long sample = PyLong_AsLongLong(arg);
  if (sample == -1 && PyErr_Occurred()) return nullptr;
  if (!take(d)) return nullptr;
  int result;
  Py_BEGIN_ALLOW_THREADS
  result = quenbar_mp3_seek(d->handle, sample);
  Py_END_ALLOW_THREADS
  give(d);
  if (result == QUENBAR_MP3_ERANGE) {
    PyErr_Format(PyExc_ValueError, "position %lld is outside the stream (0 to %lld samples)",
                 sample, static_cast<long long>(d->first.length));
    return nullptr;
  }
  if (result != 0) return raiseFailure(d, result);
  Py_RETURN_NONE;
}

PyObject* Decoder_tell(Decoder* d, PyObject*) {
  if (d->handle == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the file is closed");
    return nullptr;
  }
  return PyLong_FromLongLong(quenbar_mp3_tell(d->handle));
}

PyObject* Decoder_close(Decoder* d, PyObject*) {
  if (d->handle != nullptr) {
    if (!take(d)) return nullptr;
    quenbar_mp3* h = d->handle;
    d->handle = nullptr;
    give(d);
    quenbar_mp3_close(h);
    freeFile(d->file);
    d->file = nullptr;
    if (d->hasMemory) {
      PyBuffer_Release(&d->memory);
      d->hasMemory = false;
    }
  }
  Py_RETURN_NONE;
}

// The samples of quenbar_mp3_decode into the caller's buffer, in the first channel count and
// the format asked for.
struct Sink {
  void* out;
  int format;
  int channels;          // of the output: the stream's first count
  long long capacity;    // frames the buffer holds
  long long written;     // frames written
  int rate;              // the first format's rate and layer: a change of either stops the
  int layer;             //   read, as it stops `quenbar decode`
  std::vector<float> kept;    // a piece in another channel count, after keepChannels
  std::vector<int16_t> kept16;
};

template <typename From, typename To>
void widen(const From* from, To* to, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] = static_cast<To>(from[i]);
}

int toSink(void* user, const void* pcm, long count, int channels) {
  auto& s = *static_cast<Sink*>(user);
  const size_t values = static_cast<size_t>(count) * s.channels;
  if (s.format == kInt16) {
    auto* to = static_cast<int16_t*>(s.out) + s.written * s.channels;
    const auto* from = static_cast<const int16_t*>(pcm);
    if (channels == s.channels) {
      std::memcpy(to, from, values * sizeof(int16_t));
    } else {
      cli::keepChannels(from, channels, to, s.channels, count);
    }
  } else {
    const auto* from = static_cast<const float*>(pcm);
    if (channels != s.channels) {
      if (s.kept.size() < values) s.kept.resize(values);
      cli::keepChannels(from, channels, s.kept.data(), s.channels, count);
      from = s.kept.data();
    }
    if (s.format == kFloat32) {
      std::memcpy(static_cast<float*>(s.out) + s.written * s.channels, from,
                  values * sizeof(float));
    } else {
      widen(from, static_cast<double*>(s.out) + s.written * s.channels, values);
    }
  }
  s.written += count;
  return 0;
}

// Gets a writable C-contiguous buffer of at least count x channels values of `format`.
bool outputBuffer(PyObject* object, Py_buffer& view, int format, int channels, long long count) {
  if (PyObject_GetBuffer(object, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return false;
  const Py_ssize_t size = format == kInt16 ? 2 : format == kFloat32 ? 4 : 8;
  if (format < kInt16 || format > kFloat64 || count < 0 ||
      view.len < static_cast<Py_ssize_t>(count) * channels * size) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, "the output buffer is too small for the frames asked for");
    return false;
  }
  return true;
}

// read_into(buffer, format, count, threads) -> (frames, stopped): decodes up to `count` frames
// from the position into the buffer, on `threads` threads (0: one per processor). `stopped` is
// None, or a text saying that the sample rate or layer changes at the position (where reading
// stops, as `quenbar decode` stops there).
PyObject* Decoder_read_into(Decoder* d, PyObject* args) {
  PyObject* object;
  int format;
  long long count;
  int threads;
  if (!PyArg_ParseTuple(args, "OiLi", &object, &format, &count, &threads)) return nullptr;
  if (threads < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be 0 or more");
    return nullptr;
  }
  if (d->converting) {
    PyErr_SetString(PyExc_RuntimeError, "the decoder is being converted");
    return nullptr;
  }
  if (!take(d)) return nullptr;
  Py_buffer view;
  if (!outputBuffer(object, view, format, d->first.channels, count)) {
    give(d);
    return nullptr;
  }
  Sink sink;
  sink.out = view.buf;
  sink.format = format;
  sink.channels = d->first.channels;
  sink.capacity = count;
  sink.written = 0;
  sink.rate = d->first.sample_rate;
  sink.layer = d->first.layer;
  int64_t result = 0;
  std::string stopped;
  const int apiFormat = format == kInt16 ? QUENBAR_MP3_S16 : QUENBAR_MP3_F32;
  quenbar_mp3* h = d->handle;
  int64_t stopAt = d->stopAt;
  Py_BEGIN_ALLOW_THREADS
  while (sink.written < sink.capacity) {
    // Nothing is read from a change of rate or layer on: the samples there have another rate.
    // (After a seek the handle announces the format of the samples at the new position with
    // its first read: a change back to the first format is read on.)
    const int64_t position = quenbar_mp3_tell(h);
    int64_t want = sink.capacity - sink.written;
    if (stopAt >= 0 && position >= stopAt) {
      stopped = "the stream changes its sample rate or layer at sample " +
                std::to_string(stopAt) + "; reading stops there";
      result = 0;
      break;
    }
    if (stopAt >= 0 && stopAt - position < want) want = stopAt - position;
    result = quenbar_mp3_decode(h, want, threads, apiFormat, toSink, &sink);
    if (result > 0) continue;
    if (result != QUENBAR_MP3_FORMAT_CHANGED) break;
    quenbar_mp3_info now;
    quenbar_mp3_get_info(h, &now);
    if (now.sample_rate != sink.rate || now.layer != sink.layer) {
      stopAt = quenbar_mp3_tell(h);
      stopped = "the stream changes to " + std::to_string(now.sample_rate) + " Hz Layer " +
                std::to_string(now.layer) + " at sample " + std::to_string(stopAt) +
                "; reading stops there";
      result = 0;
      break;
    }
  }
  Py_END_ALLOW_THREADS
  d->stopAt = stopAt;
  PyBuffer_Release(&view);
  give(d);
  if (result < 0) return raiseFailure(d, static_cast<int>(result));
  if (stopped.empty()) return Py_BuildValue("(LO)", sink.written, Py_None);
  return Py_BuildValue("(Ls)", sink.written, stopped.c_str());
}

PyMethodDef kDecoderMethods[] = {
    {"info", reinterpret_cast<PyCFunction>(Decoder_info), METH_NOARGS,
     "info() -> dict: the stream's format at its start and its length."},
    {"seek", reinterpret_cast<PyCFunction>(Decoder_seek), METH_O,
     "seek(sample): moves to a sample per channel, exactly."},
    {"tell", reinterpret_cast<PyCFunction>(Decoder_tell), METH_NOARGS,
     "tell() -> int: the next sample a read gives."},
    {"read_into", reinterpret_cast<PyCFunction>(Decoder_read_into), METH_VARARGS,
     "read_into(buffer, format, count, threads) -> (frames, stopped)"},
    {"close", reinterpret_cast<PyCFunction>(Decoder_close), METH_NOARGS,
     "close(): releases the handle and its source."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject DecoderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Converter: a rate or channel conversion of a decoder's samples --------------------------

struct Converter {
  PyObject_HEAD
  Decoder* decoder;  // a strong reference; its lock is held by each call
  cli::AudioInput input;
  cli::PcmConversion conversion;
  bool started;
  std::vector<float> floats;  // for float64 output
};

PyObject* Converter_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* c = reinterpret_cast<Converter*>(type->tp_alloc(type, 0));
  if (c == nullptr) return nullptr;
  c->decoder = nullptr;
  new (&c->input) cli::AudioInput();
  new (&c->conversion) cli::PcmConversion();
  new (&c->floats) std::vector<float>();
  c->started = false;
  return reinterpret_cast<PyObject*>(c);
}

void endConverter(Converter* c) {
  if (c->started) {
    cli::endConversion(c->conversion);
    cli::closeAudioInput(c->input);
    c->started = false;
  }
  if (c->decoder != nullptr) {
    c->decoder->converting = false;
    Py_CLEAR(c->decoder);
  }
}

// Converter(decoder, rate, mono, limit): the decoder's samples from its position, at most
// `limit` per channel (-1: to the end), resampled to `rate` Hz (0: the stream's) and averaged to
// one channel when `mono`, as `quenbar decode --rate --mono` converts them.
int Converter_init(Converter* c, PyObject* args, PyObject*) {
  PyObject* object;
  int rate;
  int mono;
  long long limit;
  if (!PyArg_ParseTuple(args, "O!ipL", &DecoderType, &object, &rate, &mono, &limit)) return -1;
  if (c->decoder != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the converter is started already");
    return -1;
  }
  if (rate < 0) {
    PyErr_SetString(PyExc_ValueError, "the sample rate must be more than 0");
    return -1;
  }
  auto* d = reinterpret_cast<Decoder*>(object);
  if (d->converting) {
    PyErr_SetString(PyExc_RuntimeError, "the decoder is being converted");
    return -1;
  }
  if (!take(d)) return -1;
  std::string error;
  bool ok = cli::adoptMpegInput(d->handle, limit, d->first.channels, c->input, error);
  if (ok) {
    Py_BEGIN_ALLOW_THREADS
    ok = cli::startConversion(c->conversion, c->input, rate, mono != 0, error);
    Py_END_ALLOW_THREADS
    if (!ok) cli::closeAudioInput(c->input);
  }
  give(d);
  if (!ok) {
    raiseError(QUENBAR_MP3_EARGUMENT, error);
    return -1;
  }
  Py_INCREF(d);
  c->decoder = d;
  d->converting = true;
  c->started = true;
  return 0;
}

void Converter_dealloc(Converter* c) {
  endConverter(c);
  c->floats.~vector();
  c->conversion.~PcmConversion();
  c->input.~AudioInput();
  Py_TYPE(c)->tp_free(reinterpret_cast<PyObject*>(c));
}

PyObject* Converter_read_into(Converter* c, PyObject* args) {
  PyObject* object;
  int format;
  long long count;
  if (!PyArg_ParseTuple(args, "OiL", &object, &format, &count)) return nullptr;
  if (!c->started) {
    PyErr_SetString(PyExc_ValueError, "the converter is closed");
    return nullptr;
  }
  Decoder* d = c->decoder;
  if (!take(d)) return nullptr;
  Py_buffer view;
  const int channels = c->conversion.outputChannels;
  if (!outputBuffer(object, view, format, channels, count)) {
    give(d);
    return nullptr;
  }
  long long done = 0;
  long got = 0;
  Py_BEGIN_ALLOW_THREADS
  constexpr long kPiece = 1 << 16;
  while (done < count) {
    const long want = count - done < kPiece ? static_cast<long>(count - done) : kPiece;
    if (format == kInt16) {
      got = cli::readConverted(c->conversion, static_cast<int16_t*>(view.buf) + done * channels,
                               want);
    } else if (format == kFloat32) {
      got = cli::readConvertedFloat(c->conversion,
                                    static_cast<float*>(view.buf) + done * channels, want);
    } else {
      c->floats.resize(static_cast<size_t>(want) * channels);
      got = cli::readConvertedFloat(c->conversion, c->floats.data(), want);
      if (got > 0) {
        widen(c->floats.data(), static_cast<double*>(view.buf) + done * channels,
              static_cast<size_t>(got) * channels);
      }
    }
    if (got <= 0) break;
    done += got;
  }
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  give(d);
  if (got < 0) {
    if (restoreException(d->file)) return nullptr;
    return raiseError(QUENBAR_MP3_EFAILED, c->conversion.error);
  }
  return PyLong_FromLongLong(done);
}

PyObject* Converter_close(Converter* c, PyObject*) {
  endConverter(c);
  Py_RETURN_NONE;
}

PyObject* Converter_format(Converter* c, PyObject*) {
  if (!c->started) {
    PyErr_SetString(PyExc_ValueError, "the converter is closed");
    return nullptr;
  }
  return Py_BuildValue("(ii)", c->conversion.outputRate, c->conversion.outputChannels);
}

PyMethodDef kConverterMethods[] = {
    {"read_into", reinterpret_cast<PyCFunction>(Converter_read_into), METH_VARARGS,
     "read_into(buffer, format, count) -> frames"},
    {"format", reinterpret_cast<PyCFunction>(Converter_format), METH_NOARGS,
     "format() -> (samplerate, channels) of the output"},
    {"close", reinterpret_cast<PyCFunction>(Converter_close), METH_NOARGS,
     "close(): ends the conversion and frees the decoder for reading."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject ConverterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- the module ----------------------------------------------------------------------------

PyObject* setErrorType(PyObject*, PyObject* type) {
  if (!PyType_Check(type)) {
    PyErr_SetString(PyExc_TypeError, "an exception type is needed");
    return nullptr;
  }
  Py_INCREF(type);
  Py_XSETREF(ErrorType, type);
  Py_RETURN_NONE;
}

PyObject* strerror(PyObject*, PyObject* arg) {
  const long code = PyLong_AsLong(arg);
  if (code == -1 && PyErr_Occurred()) return nullptr;
  return PyUnicode_FromString(quenbar_strerror(static_cast<int>(code)));
}

PyMethodDef kModuleMethods[] = {
    {"set_error_type", setErrorType, METH_O, "set_error_type(type): the exception raised."},
    {"strerror", strerror, METH_O, "strerror(code) -> str: the library's text for a result."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "quenbar._quenbar",
                       "libquenbar's MPEG audio decoder: handles and raw buffers.", -1,
                       kModuleMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__quenbar() {
  DecoderType.tp_name = "quenbar._quenbar.Decoder";
  DecoderType.tp_basicsize = sizeof(Decoder);
  DecoderType.tp_flags = Py_TPFLAGS_DEFAULT;
  DecoderType.tp_doc = "Decoder(kind, source, gapless): one libquenbar handle.";
  DecoderType.tp_new = Decoder_new;
  DecoderType.tp_init = reinterpret_cast<initproc>(Decoder_init);
  DecoderType.tp_dealloc = reinterpret_cast<destructor>(Decoder_dealloc);
  DecoderType.tp_methods = kDecoderMethods;
  ConverterType.tp_name = "quenbar._quenbar.Converter";
  ConverterType.tp_basicsize = sizeof(Converter);
  ConverterType.tp_flags = Py_TPFLAGS_DEFAULT;
  ConverterType.tp_doc = "Converter(decoder, rate, mono, limit): a rate or channel conversion.";
  ConverterType.tp_new = Converter_new;
  ConverterType.tp_init = reinterpret_cast<initproc>(Converter_init);
  ConverterType.tp_dealloc = reinterpret_cast<destructor>(Converter_dealloc);
  ConverterType.tp_methods = kConverterMethods;
  if (PyType_Ready(&DecoderType) < 0 || PyType_Ready(&ConverterType) < 0) return nullptr;
  PyObject* m = PyModule_Create(&kModule);
  if (m == nullptr) return nullptr;
  Py_INCREF(&DecoderType);
  Py_INCREF(&ConverterType);
  if (PyModule_AddObject(m, "Decoder", reinterpret_cast<PyObject*>(&DecoderType)) < 0 ||
      PyModule_AddObject(m, "Converter", reinterpret_cast<PyObject*>(&ConverterType)) < 0 ||
      PyModule_AddStringConstant(m, "VERSION", QUENBAR_PY_VERSION) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
