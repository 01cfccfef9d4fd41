// SPDX-License-Identifier: MIT OR Apache-2.0
// libmpg123 as a reference: frame by frame over an in-memory stream.
#include <mpg123.h>

#include <cstring>

#include "tests/support/mpeg_oracle.h"

namespace testsupport {

namespace {

// The stream libmpg123 reads through its replaced reader.
struct MemoryInput {
  // Borrowed bytes; pos stays within 0..size because memorySeek refuses targets outside that
  // range.
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Copies what is left, up to count, and returns 0 once pos reaches size, which signals end of
// input to the library.
mpg123_ssize_t memoryRead(void* handle, void* buffer, size_t count) {
  auto* in = static_cast<MemoryInput*>(handle);
  size_t n = std::min(count, in->size - in->pos);
  if (n > 0) std::memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return static_cast<mpg123_ssize_t>(n);
}

// lseek-style: SEEK_END is relative to size. An out-of-range target returns -1 and leaves pos
// unchanged.
off_t memorySeek(void* handle, off_t offset, int whence) {
  auto* in = static_cast<MemoryInput*>(handle);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(in->pos)
                                                           : static_cast<off_t>(in->size);
  off_t target = base + offset;
  if (target < 0 || target > static_cast<off_t>(in->size)) return -1;
  in->pos = static_cast<size_t>(target);
  return target;
}

// With a handle, that handle's last error message; without one, the message for rc.
std::string describe(mpg123_handle* mh, int rc) {
  return mh != nullptr ? mpg123_strerror(mh) : mpg123_plain_strerror(rc);
}

OracleStream run(const uint8_t* data, size_t size, bool decode) {
  OracleStream out;
  // A function-local static, so mpg123_init runs once per process and the first use initialises
  // it.
  static const int initialised = mpg123_init();
  (void)initialised;
  int rc = MPG123_OK;
  mpg123_handle* mh = mpg123_new("generic", &rc);
  if (mh == nullptr) {
    out.error = "mpg123_new: " + describe(nullptr, rc);
    return out;
  }
  // Native rate and channels, 16-bit, every frame in full, junk of any length skipped.
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0.0);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
  // Clears every output format, then allows only signed 16-bit mono or stereo at each supported
  // rate, so output keeps the stream's rate and channels.
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  MemoryInput input{data, size, 0};
  // The reader must be replaced before opening. `input` lives on this stack frame, so the handle
  // is closed before every return.
  if (mpg123_replace_reader_handle(mh, memoryRead, memorySeek, nullptr) != MPG123_OK ||
      mpg123_open_handle(mh, &input) != MPG123_OK) {
    out.error = "mpg123_open_handle: " + describe(mh, 0);
    mpg123_delete(mh);
    return out;
  }
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  for (;;) {
    rc = mpg123_framebyframe_next(mh);
    if (rc == MPG123_DONE) break;
    // A new format still arrives with a frame, so control falls through and the frame is recorded.
    if (rc == MPG123_NEW_FORMAT) {
      mpg123_getformat(mh, &rate, &channels, &encoding);
    } else if (rc != MPG123_OK) {
      out.error = "mpg123_framebyframe_next: " + describe(mh, rc);
      mpg123_close(mh);
      mpg123_delete(mh);
      return out;
    }
    unsigned long header = 0;
    unsigned char* body = nullptr;
    size_t bodyBytes = 0;
    if (mpg123_framedata(mh, &header, &body, &bodyBytes) != MPG123_OK) {
      out.error = "mpg123_framedata failed";
      // The frames gathered so far are kept, but the error makes ok false.
      break;
    }
    OracleFrame frame{};
    frame.offset = static_cast<int64_t>(mpg123_framepos(mh));
    frame.length = static_cast<int32_t>(4 + bodyBytes);
    frame.channels = channels;
    frame.sampleRate = static_cast<int32_t>(rate);
    // Taken before decoding, so a frame that fails to decode still points at where its samples
    // would start.
    frame.pcmIndex = static_cast<int64_t>(out.pcm.size());
    if (decode) {
      off_t num = 0;
      unsigned char* audio = nullptr;
      size_t bytes = 0;
      rc = mpg123_framebyframe_decode(mh, &num, &audio, &bytes);
      // A failed decode leaves samples at 0 and adds no PCM; the frame is still listed.
      if (rc == MPG123_OK && audio != nullptr && channels > 0) {
        const size_t count = bytes / sizeof(int16_t);
        const size_t start = out.pcm.size();
        out.pcm.resize(start + count);
        std::memcpy(out.pcm.data() + start, audio, count * sizeof(int16_t));
        // bytes holds interleaved channels: for example 4608 bytes of stereo give 2304 values and
        // 1152 samples per channel.
        frame.samples = static_cast<int32_t>(count / static_cast<size_t>(channels));
      }
    }
    out.frames.push_back(frame);
  }
  mpg123_close(mh);
  mpg123_delete(mh);
  out.ok = out.error.empty();
  return out;
}

}  // namespace

OracleStream mpg123DecodeGapless(const uint8_t* data, size_t size) {
  OracleStream out;
  static const int initialised = mpg123_init();
  (void)initialised;
  int rc = MPG123_OK;
  mpg123_handle* mh = mpg123_new("generic", &rc);
  if (mh == nullptr) {
    out.error = "mpg123_new: " + describe(nullptr, rc);
    return out;
  }
  // Gapless stays on (libmpg123's default); native rate and channels, 16-bit.
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
  mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  MemoryInput input{data, size, 0};
  if (mpg123_replace_reader_handle(mh, memoryRead, memorySeek, nullptr) != MPG123_OK ||
      mpg123_open_handle(mh, &input) != MPG123_OK) {
    out.error = "mpg123_open_handle: " + describe(mh, 0);
    mpg123_delete(mh);
    return out;
  }
  // Reads in 64 KiB chunks; one chunk may cover several frames.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    size_t done = 0;
    rc = mpg123_read(mh, buffer.data(), buffer.size(), &done);
    // Each new format opens a new entry, and PCM accumulates into the latest one.
    if (rc == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(mh, &rate, &channels, &encoding);
      OracleFrame f{};
      f.channels = channels;
      f.sampleRate = static_cast<int32_t>(rate);
      f.pcmIndex = static_cast<int64_t>(out.pcm.size());
      out.frames.push_back(f);
    }
    // Samples read before any format entry are dropped.
    if (done > 0 && !out.frames.empty()) {
      const size_t count = done / sizeof(int16_t);
      const size_t start = out.pcm.size();
      out.pcm.resize(start + count);
      std::memcpy(out.pcm.data() + start, buffer.data(), count * sizeof(int16_t));
      out.frames.back().samples += static_cast<int32_t>(count / static_cast<size_t>(out.frames.back().channels));
    }
    // Checked after copying, so the PCM returned together with the final status is kept.
    if (rc == MPG123_DONE) break;
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
      out.error = "mpg123_read: " + describe(mh, rc);
      break;
    }
  }
  mpg123_close(mh);
  mpg123_delete(mh);
  out.ok = out.error.empty();
  return out;
}

OracleStream mpg123Frames(const uint8_t* data, size_t size) { return run(data, size, false); }

OracleStream mpg123Decode(const uint8_t* data, size_t size) { return run(data, size, true); }

}  // namespace testsupport
