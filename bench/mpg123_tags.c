/* SPDX-License-Identifier: MIT OR Apache-2.0 */
/* What libmpg123 gives of a file's tags through mpg123_id3, as JSON on standard output, for
   scripts/compare-tags. Usage: mpg123_tags FILE

   {"v2": null | {"version": N, "title": [...], "artist": [...], "album": [...], "year": [...],
                  "genre": [...], "comment": [...],
                  "text": [{"id", "lang", "description", "values": [...]}],
                  "extra": [...], "comment_list": [...]},
    "v1": null | {"title", "artist", "album", "year", "comment", "track": N | null, "genre": N}}

   An mpg123_string may hold several values separated by zero bytes (ID3v2.4's lists): each is
   one element of "values". A "v2" of version 0 is libmpg123's answer for a file without ID3v2. ID3v1's fields are bytes in no stated encoding: they are written up
   to their first zero byte, each byte as one code point (U+0000 to U+00FF), so that the reader
   of the JSON has the bytes as they were. */
#include <mpg123.h>

#include <stdio.h>
#include <string.h>

/* The length of s up to its first zero, at most max bytes (fields that need not end in one). */
static size_t bounded_length(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

static void put_bytes(const unsigned char *s, size_t n, int bytes_as_code_points) {
  putchar('"');
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c == '\n') {
      fputs("\\n", stdout);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && bytes_as_code_points)) {
      printf("\\u%04x", c);
    } else {
      putchar(c);  /* UTF-8 from libmpg123's ID3v2 conversion, copied as it is */
    }
  }
  putchar('"');
}

/* The values of an mpg123_string: its bytes up to fill split at zero bytes, the zeros that end
   the last value (there may be more than one) not counted as empty values. */
static void put_values(const mpg123_string *s) {
  putchar('[');
  if (s != NULL && s->p != NULL) {
    size_t end = s->fill;
    while (end > 0 && s->p[end - 1] == 0) --end;
    size_t at = 0;
    while (end > 0 && at <= end) {
      size_t n = 0;
      while (at + n < end && s->p[at + n] != 0) ++n;
      if (at > 0) putchar(',');
      put_bytes((const unsigned char *)s->p + at, n, 0);
      at += n + 1;
    }
  }
  putchar(']');
}

static void put_string(const mpg123_string *s) {
  if (s == NULL || s->p == NULL || s->fill == 0) {
    put_bytes((const unsigned char *)"", 0, 0);
  } else {
    put_bytes((const unsigned char *)s->p, bounded_length(s->p, s->fill), 0);
  }
}

static void put_texts(const char *key, const mpg123_text *t, size_t count) {
  printf(",\"%s\":[", key);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) putchar(',');
    fputs("{\"id\":", stdout);
    put_bytes((const unsigned char *)t[i].id, bounded_length(t[i].id, 4), 1);
    fputs(",\"lang\":", stdout);
    put_bytes((const unsigned char *)t[i].lang, bounded_length(t[i].lang, 3), 1);
    fputs(",\"description\":", stdout);
    put_string(&t[i].description);
    fputs(",\"values\":", stdout);
    put_values(&t[i].text);
    putchar('}');
  }
  putchar(']');
}

static void put_field(const char *key, const char *field, size_t size) {
  printf("\"%s\":", key);
  put_bytes((const unsigned char *)field, bounded_length(field, size), 1);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
#if MPG123_API_VERSION < 46
  mpg123_init();
#endif
  int rc = 0;
  mpg123_handle *mh = mpg123_new(NULL, &rc);
  if (mh == NULL) {
    fprintf(stderr, "mpg123_new: %s\n", mpg123_plain_strerror(rc));
    return 1;
  }
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  if (mpg123_open(mh, argv[1]) != MPG123_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], mpg123_strerror(mh));
    return 1;
  }
  /* The ID3v2 tag in front is read on the way to the first frame; ID3v1 at the open. */
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], mpg123_strerror(mh));
    return 1;
  }
  mpg123_id3v1 *v1 = NULL;
  mpg123_id3v2 *v2 = NULL;
  if ((mpg123_meta_check(mh) & MPG123_ID3) != 0 && mpg123_id3(mh, &v1, &v2) != MPG123_OK) {
    fprintf(stderr, "%s: mpg123_id3: %s\n", argv[1], mpg123_strerror(mh));
    return 1;
  }
  fputs("{\"v2\":", stdout);
  if (v2 == NULL) {
    fputs("null", stdout);
  } else {
    printf("{\"version\":%d", (int)v2->version);
    const struct {
      const char *key;
      const mpg123_string *s;
    } fields[] = {{"title", v2->title}, {"artist", v2->artist}, {"album", v2->album},
                  {"year", v2->year},   {"genre", v2->genre},   {"comment", v2->comment}};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
      printf(",\"%s\":", fields[i].key);
      put_values(fields[i].s);
    }
    put_texts("text", v2->text, v2->texts);
    put_texts("extra", v2->extra, v2->extras);
    put_texts("comment_list", v2->comment_list, v2->comments);
    putchar('}');
  }
  fputs(",\"v1\":", stdout);
  if (v1 == NULL) {
    fputs("null", stdout);
  } else {
    putchar('{');
    put_field("title", v1->title, sizeof v1->title);
    putchar(',');
    put_field("artist", v1->artist, sizeof v1->artist);
    putchar(',');
    put_field("album", v1->album, sizeof v1->album);
    putchar(',');
    put_field("year", v1->year, sizeof v1->year);
    putchar(',');
    /* ID3v1.1: a zero at the comment's 29th byte and the track number in its 30th. */
    const int v11 = v1->comment[28] == 0 && v1->comment[29] != 0;
    put_field("comment", v1->comment, v11 ? 28 : sizeof v1->comment);
    if (v11) {
      printf(",\"track\":%d", (unsigned char)v1->comment[29]);
    } else {
      fputs(",\"track\":null", stdout);
    }
    printf(",\"genre\":%d}", v1->genre);
  }
  fputs("}\n", stdout);
  mpg123_close(mh);
  mpg123_delete(mh);
  return 0;
}
