// SPDX-License-Identifier: MIT OR Apache-2.0
/* A C99 program built against quenbar/mp3.h alone, as an application is: it decodes one file
   through each source (file, memory, the caller's functions, feeding in pieces, live or not), as
   16-bit samples and as floats, seeks, decodes on four threads, and checks that every way gives
   the same samples and the same text tags and pictures (printed, one NAME=value a line).

   Usage: c99_program FILE. Prints "all sources agree" and exits 0, or says what differs and
   exits 1. */
#include <quenbar/mp3.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  int16_t *pcm;
  size_t values;
  size_t capacity;
  int channels;
} Samples;

static int append(Samples *s, const int16_t *pcm, size_t values) {
  if (s->values + values > s->capacity) {
    size_t capacity = s->capacity ? 2 * s->capacity : 1 << 16;
    while (capacity < s->values + values) capacity *= 2;
    int16_t *bigger = realloc(s->pcm, capacity * sizeof *bigger);
    if (!bigger) return 0;
    s->pcm = bigger;
    s->capacity = capacity;
  }
  memcpy(s->pcm + s->values, pcm, values * sizeof *pcm);
  s->values += values;
  return 1;
}

/* The 16-bit rounding of a float sample (as the library documents it). */
static int16_t round16(float f) {
  float v = f * 32768.0f;
  if (v > 32766.5f) return 32767;
  if (!(v >= -32767.5f)) return v < -32767.5f ? -32768 : 0;
  {
    float y = v + 0.5f;
    int16_t t = (int16_t)(int32_t)y;
    return y < 0.0f ? (int16_t)(t - 1) : t;
  }
}

/* Reads h to its end into s, as floats when asFloat. Returns 0 or the failing result. */
static long drain(quenbar_mp3 *h, Samples *s, int asFloat) {
  int16_t pcm[2 * 1000];
  float f32[2 * 1000];
  quenbar_mp3_info info;
  for (;;) {
    long n, i;
    int got = quenbar_mp3_get_info(h, &info);
    if (got != 0) return got; /* a feed before its first frame: QUENBAR_MP3_NEED_MORE */
    s->channels = info.channels;
    n = asFloat ? quenbar_mp3_read_f32(h, f32, 1000) : quenbar_mp3_read_s16(h, pcm, 1000);
    if (n == QUENBAR_MP3_FORMAT_CHANGED) continue;
    if (n == 0) return 0;
    if (n < 0) return n;
    if (asFloat) {
      for (i = 0; i < n * info.channels; ++i) pcm[i] = round16(f32[i]);
    }
    if (!append(s, pcm, (size_t)n * (size_t)info.channels)) return -101;
  }
}

static unsigned char *data;
static size_t dataSize;

typedef struct {
  size_t pos;
} Cursor;

static ptrdiff_t cursorRead(void *source, void *buffer, size_t size) {
  Cursor *c = source;
  size_t n = dataSize - c->pos < size ? dataSize - c->pos : size;
  if (n > 777) n = 777;
  memcpy(buffer, data + c->pos, n);
  c->pos += n;
  return (ptrdiff_t)n;
}

static int cursorSeek(void *source, int64_t offset, int whence) {
  Cursor *c = source;
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (int64_t)c->pos : (int64_t)dataSize;
  if (base + offset < 0) return -1;
  c->pos = (size_t)(base + offset);
  return 0;
}

static int64_t cursorTell(void *source) { return (int64_t)((Cursor *)source)->pos; }

/* quenbar_mp3_decode's callback: the samples into a Samples. */
static int collect(void *user, const void *pcm, long count, int channels) {
  Samples *s = user;
  s->channels = channels;
  return append(s, pcm, (size_t)count * (size_t)channels) ? 0 : 1;
}

/* The handle's text tags and pictures as text: "NAME=value" lines, then one line per picture
   (its image's bytes summed, when the source can give them). Returns 0 when out of room. */
static int describeTags(quenbar_mp3 *h, char *out, size_t room) {
  int i, count = quenbar_mp3_tag_count(h);
  size_t used = 0;
  out[0] = '\0';
  if (count < 0) return 0;
  for (i = 0; i < count; ++i) {
    const char *name, *value;
    int n;
    if (quenbar_mp3_tag_at(h, i, &name, &value) != 0) return 0;
    n = snprintf(out + used, room - used, "%s=%s\n", name, value);
    if (n < 0 || (size_t)n >= room - used) return 0;
    used += (size_t)n;
  }
  count = quenbar_mp3_picture_count(h);
  for (i = 0; i < count; ++i) {
    quenbar_mp3_picture p;
    unsigned long sum = 0;
    size_t k;
    int n, got = quenbar_mp3_get_picture(h, i, &p);
    if (got != 0 && got != QUENBAR_MP3_ENOSEEK) return 0;
    for (k = 0; p.data && k < p.size; ++k) sum += ((const unsigned char *)p.data)[k];
    n = snprintf(out + used, room - used, "picture %d %s \"%s\" %lu bytes, sum %lu\n", p.type,
                 p.mime, p.description, (unsigned long)p.size, p.data ? sum : 0ul);
    if (n < 0 || (size_t)n >= room - used) return 0;
    used += (size_t)n;
  }
  return 1;
}

static char tagsOfFile[1 << 16], tagsOfOther[1 << 16];

static int sameTags(const char *what, quenbar_mp3 *h) {
  if (!describeTags(h, tagsOfOther, sizeof tagsOfOther) || strcmp(tagsOfFile, tagsOfOther) != 0) {
    printf("%s: other tags:\n%s", what, tagsOfOther);
    return 0;
  }
  return 1;
}

static int same(const char *what, const Samples *a, const Samples *b) {
  if (a->values != b->values || memcmp(a->pcm, b->pcm, a->values * sizeof *a->pcm) != 0) {
    printf("%s: %lu values, the file gave %lu\n", what, (unsigned long)b->values,
           (unsigned long)a->values);
    return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  Samples fromFile = {0}, fromMemory = {0}, fromCallbacks = {0}, fromFeed = {0}, afterSeek = {0},
          threaded = {0}, fromLive = {0};
  quenbar_mp3 *h;
  int error, ok = 1;
  long result;
  FILE *in;
  Cursor cursor = {0};
  quenbar_io io;
  size_t fed = 0, piece = 1;
  int64_t target;

  if (argc != 2) {
    fprintf(stderr, "usage: c99_program FILE\n");
    return 2;
  }
  in = fopen(argv[1], "rb");
  if (!in) return 1;
  fseek(in, 0, SEEK_END);
  dataSize = (size_t)ftell(in);
  fseek(in, 0, SEEK_SET);
  data = malloc(dataSize);
  if (!data || fread(data, 1, dataSize, in) != dataSize) return 1;
  fclose(in);

  h = quenbar_mp3_open_file(argv[1], 0, &error);
  if (!h) {
    printf("open_file: %s\n", quenbar_strerror(error));
    return 1;
  }
  result = drain(h, &fromFile, 0);
  if (!describeTags(h, tagsOfFile, sizeof tagsOfFile)) return 1;
  printf("%s", tagsOfFile);
  if (quenbar_mp3_tag(h, "title") != NULL && quenbar_mp3_tag(h, "TITLE") != NULL &&
      strcmp(quenbar_mp3_tag(h, "title"), quenbar_mp3_tag(h, "TITLE")) != 0) {
    return 1;
  }
  quenbar_mp3_close(h);
  if (result != 0 || fromFile.values == 0) {
    printf("file: %s\n", quenbar_strerror((int)result));
    return 1;
  }

  h = quenbar_mp3_open_memory(data, dataSize, 0, &error);
  if (!h || drain(h, &fromMemory, 1) != 0) return 1;
  ok &= sameTags("memory", h);
  quenbar_mp3_close(h);
  ok &= same("memory, as floats", &fromFile, &fromMemory);

  io.read = cursorRead;
  io.seek = cursorSeek;
  io.tell = cursorTell;
  io.close = NULL;
  h = quenbar_mp3_open_callbacks(&cursor, &io, 0, &error);
  if (!h || drain(h, &fromCallbacks, 0) != 0) return 1;
  ok &= sameTags("callbacks", h);
  quenbar_mp3_close(h);
  ok &= same("callbacks", &fromFile, &fromCallbacks);

  /* Feeding pieces of growing sizes, reading whenever more input is asked for. */
  h = quenbar_mp3_open_feed(0, &error);
  if (!h) return 1;
  for (;;) {
    result = drain(h, &fromFeed, 0);
    if (result == 0) break;
    if (result != QUENBAR_MP3_NEED_MORE) {
      printf("feed: %s\n", quenbar_strerror((int)result));
      return 1;
    }
    if (fed == dataSize) {
      if (quenbar_mp3_feed(h, NULL, 0) != 0) {
        printf("feed: more input asked for after its end\n");
        return 1;
      }
    } else {
      size_t n = dataSize - fed < piece ? dataSize - fed : piece;
      int taken = quenbar_mp3_feed(h, data + fed, n);
      if (taken < 0) return 1;
      fed += (size_t)taken;
      piece = piece * 3 + 1;
    }
  }
  /* A feed cannot go back for the pictures: the sums are 0. */
  {
    char *at = tagsOfFile;
    while ((at = strstr(at, ", sum ")) != NULL) {
      char *end = strchr(at, '\n');
      memmove(at + 7, end, strlen(end) + 1);
      memcpy(at, ", sum 0", 7);
      at += 7;
    }
  }
  ok &= sameTags("feed", h);
  quenbar_mp3_close(h);
  ok &= same("feed", &fromFile, &fromFeed);

  /* A live feed, in pieces of 100 bytes: the same samples and tags. */
  h = quenbar_mp3_open_feed(QUENBAR_MP3_LIVE, &error);
  if (!h) return 1;
  for (fed = 0;;) {
    result = drain(h, &fromLive, 0);
    if (result == 0) break;
    if (result != QUENBAR_MP3_NEED_MORE) {
      printf("live feed: %s\n", quenbar_strerror((int)result));
      return 1;
    }
    if (fed == dataSize) {
      if (quenbar_mp3_feed(h, NULL, 0) != 0) return 1;
    } else {
      size_t n = dataSize - fed < 100 ? dataSize - fed : 100;
      int taken = quenbar_mp3_feed(h, data + fed, n);
      if (taken < 0) return 1;
      fed += (size_t)taken;
    }
  }
  ok &= sameTags("live feed", h);
  quenbar_mp3_close(h);
  ok &= same("live feed", &fromFile, &fromLive);

  /* Seeking into the middle gives the rest of the samples, where the source can seek. */
  h = quenbar_mp3_open_file(argv[1], 0, &error);
  if (!h) return 1;
  target = (int64_t)(fromFile.values / (size_t)fromFile.channels / 3);
  if (quenbar_mp3_seek(h, target) == 0) {
    Samples rest = {0};
    rest.values = fromFile.values - (size_t)target * (size_t)fromFile.channels;
    rest.pcm = fromFile.pcm + (size_t)target * (size_t)fromFile.channels;
    if (quenbar_mp3_tell(h) != target || drain(h, &afterSeek, 1) != 0) return 1;
    ok &= same("after a seek", &rest, &afterSeek);
  } else {
    printf("seeking: not available\n");
  }
  quenbar_mp3_close(h);

  /* The whole file on four threads, handed over in order. */
  h = quenbar_mp3_open_file(argv[1], 0, &error);
  if (!h) return 1;
  if (quenbar_mp3_decode(h, INT64_MAX, 4, QUENBAR_MP3_S16, collect, &threaded) !=
          (int64_t)(fromFile.values / (size_t)fromFile.channels) ||
      quenbar_mp3_decode(h, 1000, 4, QUENBAR_MP3_S16, collect, &threaded) != 0) {
    printf("decode on threads: not all samples\n");
    ok = 0;
  }
  quenbar_mp3_close(h);
  ok &= same("on four threads", &fromFile, &threaded);

  printf("%s: %lu samples per channel\n", ok ? "all sources agree" : "the sources differ",
         (unsigned long)(fromFile.values / (size_t)fromFile.channels));
  free(fromFile.pcm);
  free(fromMemory.pcm);
  free(fromCallbacks.pcm);
  free(fromFeed.pcm);
  free(fromLive.pcm);
  free(afterSeek.pcm);
  free(threaded.pcm);
  free(data);
  return ok ? 0 : 1;
}
