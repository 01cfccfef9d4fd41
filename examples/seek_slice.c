// SPDX-License-Identifier: MIT OR Apache-2.0
/* seek_slice: writes COUNT samples (per channel) from sample START on, as raw 16-bit
   little-endian PCM, channels interleaved.

     seek_slice IN.mp3 START COUNT OUT.raw

   Seeking is exact to the sample: the slice is bit for bit the same part of a decode from the
   start, but only the few frames before START are decoded to get there.
   Build: cc seek_slice.c $(pkg-config --cflags --libs quenbar) -o seek_slice */
#include <quenbar/mp3.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: seek_slice IN.mp3 START COUNT OUT.raw\n");
    return 2;
  }
  long long start = atoll(argv[2]), count = atoll(argv[3]);
  int error;
  quenbar_mp3 *h = quenbar_mp3_open_file(argv[1], 0, &error);
  if (!h) {
    fprintf(stderr, "%s: %s\n", argv[1], quenbar_strerror(error));
    return 1;
  }
  quenbar_mp3_info info;
  quenbar_mp3_get_info(h, &info);
  /* The length is exact, so a slice past the end is refused here rather than found short. */
  if (start < 0 || count < 0 || start + count > info.length) {
    fprintf(stderr, "%s holds %lld samples: no slice %lld+%lld\n", argv[1],
            (long long)info.length, start, count);
    return 1;
  }
  int result = quenbar_mp3_seek(h, start);
  if (result < 0) {
    fprintf(stderr, "seek: %s\n", quenbar_strerror(result));
    return 1;
  }
  FILE *out = fopen(argv[4], "wb");
  if (!out) {
    perror(argv[4]);
    return 1;
  }
  int16_t pcm[2 * 1152];
  unsigned char bytes[sizeof pcm];
  while (count > 0) {
    long n = quenbar_mp3_read_s16(h, pcm, count < 1152 ? (long)count : 1152);
    if (n <= 0) {
      fprintf(stderr, "read: %s\n", n ? quenbar_strerror((int)n) : "the stream ended early");
      return 1;
    }
    for (long i = 0; i < n * info.channels; i++) {
      bytes[2 * i] = (uint16_t)pcm[i] & 255;
      bytes[2 * i + 1] = (uint16_t)pcm[i] >> 8;
    }
    fwrite(bytes, 2 * (size_t)info.channels, (size_t)n, out);
    count -= n;
  }
  fprintf(stderr, "%s: %s samples from %s on (%.3f s)\n", argv[4], argv[3], argv[2],
          (double)start / info.sample_rate);
  quenbar_mp3_close(h);
  return fclose(out) != 0;
}
