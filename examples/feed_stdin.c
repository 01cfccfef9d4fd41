// SPDX-License-Identifier: MIT OR Apache-2.0
/* feed_stdin: decodes MPEG audio arriving on standard input (a pipe, a socket, a download) into
   raw 16-bit little-endian PCM on standard output, channels interleaved.

     curl -s URL | feed_stdin > out.raw

   A feed handle decodes each frame as soon as enough input has come in: no need for the whole
   stream, nor for seeking. The samples are the same as decoding the whole file gives.
   Build: cc feed_stdin.c $(pkg-config --cflags --libs quenbar) -o feed_stdin */
#include <quenbar/mp3.h>

#include <stdio.h>

int main(void) {
  int error;
  quenbar_mp3 *h = quenbar_mp3_open_feed(0, &error);
  if (!h) {
    fprintf(stderr, "%s\n", quenbar_strerror(error));
    return 1;
  }
  unsigned char input[4096];
  size_t pending = 0, offset = 0; /* input read from stdin that the handle has not taken yet */
  int ended = 0;
  int16_t pcm[2 * 1152];
  unsigned char bytes[sizeof pcm];
  for (;;) {
    long n = quenbar_mp3_read_s16(h, pcm, 1152);
    if (n > 0) {
      quenbar_mp3_info info;
      quenbar_mp3_get_info(h, &info);
      for (long i = 0; i < n * info.channels; i++) {
        bytes[2 * i] = (uint16_t)pcm[i] & 255;
        bytes[2 * i + 1] = (uint16_t)pcm[i] >> 8;
      }
      if (fwrite(bytes, 2 * (size_t)info.channels, (size_t)n, stdout) != (size_t)n) {
        perror("stdout");
        return 1;
      }
      continue;
    }
    if (n == 0) break;                              /* the end of the stream */
    if (n == QUENBAR_MP3_FORMAT_CHANGED) continue;  /* raw output simply goes on */
    if (n != QUENBAR_MP3_NEED_MORE || ended) {
      fprintf(stderr, "%s\n", quenbar_strerror((int)n));
      return 1;
    }
    /* The handle wants more input: hand it what is left of the last read, or read more. */
    if (pending == 0) {
      pending = fread(input, 1, sizeof input, stdin);
      offset = 0;
      if (pending == 0) { /* end of input: the handle decodes what it held back */
        quenbar_mp3_feed(h, NULL, 0);
        ended = 1;
        continue;
      }
    }
    int taken = quenbar_mp3_feed(h, input + offset, pending);
    if (taken < 0) {
      fprintf(stderr, "%s\n", quenbar_strerror(taken));
      return 1;
    }
    offset += (size_t)taken;
    pending -= (size_t)taken;
  }
  quenbar_mp3_info info;
  if (quenbar_mp3_get_info(h, &info) == 0)
    fprintf(stderr, "%d Hz, %d channel(s), %lld samples\n", info.sample_rate, info.channels,
            (long long)info.length);
  quenbar_mp3_close(h);
  return fflush(stdout) != 0;
}
