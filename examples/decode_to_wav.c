// SPDX-License-Identifier: MIT OR Apache-2.0
/* decode_to_wav: decodes an MPEG audio file into a 16-bit PCM WAVE file.

     decode_to_wav IN.mp3 OUT.wav

   The samples are gapless (the encoder's delay and padding are cut off, as the stream's LAME tag
   describes them), so OUT holds exactly as many samples as the encoder was given.
   Build: cc decode_to_wav.c $(pkg-config --cflags --libs quenbar) -o decode_to_wav */
#include <quenbar/mp3.h>

#include <stdio.h>

/* WAVE files are little-endian whatever the machine is. */
static void put16(unsigned char *p, unsigned v) { p[0] = v & 255; p[1] = (v >> 8) & 255; }
static void put32(unsigned char *p, unsigned long v) { put16(p, v & 0xffff); put16(p + 2, v >> 16); }

static void wave_header(unsigned char h[44], int rate, int channels, unsigned long data_bytes) {
  const unsigned char text[] = "RIFF....WAVEfmt ....................data";
  for (int i = 0; i < 40; i++) h[i] = text[i];
  put32(h + 4, 36 + data_bytes);
  put32(h + 16, 16);                       /* size of the fmt chunk */
  put16(h + 20, 1);                        /* PCM */
  put16(h + 22, (unsigned)channels);
  put32(h + 24, (unsigned long)rate);
  put32(h + 28, (unsigned long)rate * channels * 2); /* bytes per second */
  put16(h + 32, (unsigned)channels * 2);   /* bytes per sample frame */
  put16(h + 34, 16);                       /* bits per sample */
  put32(h + 40, data_bytes);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: decode_to_wav IN.mp3 OUT.wav\n");
    return 2;
  }
  int error;
  quenbar_mp3 *h = quenbar_mp3_open_file(argv[1], 0, &error);
  if (!h) {
    fprintf(stderr, "%s: %s\n", argv[1], quenbar_strerror(error));
    return 1;
  }
  quenbar_mp3_info info;
  quenbar_mp3_get_info(h, &info);
  fprintf(stderr, "%s: %d Hz, %d channel(s), %lld samples, encoder delay %d, padding %d\n",
          argv[1], info.sample_rate, info.channels, (long long)info.length, info.encoder_delay,
          info.encoder_padding);

  FILE *out = fopen(argv[2], "wb");
  if (!out) {
    perror(argv[2]);
    quenbar_mp3_close(h);
    return 1;
  }
  unsigned char header[44];
  wave_header(header, info.sample_rate, info.channels, 0); /* sizes written at the end */
  fwrite(header, 1, sizeof header, out);

  int16_t pcm[2 * 1152]; /* room for 1152 samples of two channels */
  unsigned char bytes[sizeof pcm];
  unsigned long data_bytes = 0;
  long n;
  while ((n = quenbar_mp3_read_s16(h, pcm, 1152)) > 0) {
    long values = n * info.channels;
    for (long i = 0; i < values; i++) put16(bytes + 2 * i, (uint16_t)pcm[i]);
    fwrite(bytes, 2, (size_t)values, out);
    data_bytes += 2ul * (unsigned long)values;
  }
  /* A WAVE file has one format: a stream whose format changes midway ends here. */
  if (n == QUENBAR_MP3_FORMAT_CHANGED)
    fprintf(stderr, "%s: the format changes midway; kept the part before\n", argv[1]);
  else if (n < 0)
    fprintf(stderr, "%s: %s\n", argv[1], quenbar_strerror((int)n));
  quenbar_mp3_close(h);

  wave_header(header, info.sample_rate, info.channels, data_bytes);
  int written = fseek(out, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof header, out) == 44;
  if (fclose(out) != 0 || !written) {
    perror(argv[2]);
    return 1;
  }
  return n < 0 && n != QUENBAR_MP3_FORMAT_CHANGED;
}
