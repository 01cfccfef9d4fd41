// SPDX-License-Identifier: MIT OR Apache-2.0
/* A host of the two libraries as applications use them: it opens libQuenbarMp3Decoder.so and
   libQuenbarGsmWav.so by name (the loader searches its folders and LD_LIBRARY_PATH), finds the
   exports that the installed headers declare, and calls one.

     load_by_name mp3 IN OUT     Mp3DecodeMini(IN, OUT)
     load_by_name gsm IN OUT     Wave2GSM610(IN, OUT)

   Prints "result N" with the export's result; exits 1 when a library or name is missing. */
#include <quenbar/QuenbarGsmWav.h>
#include <quenbar/QuenbarMp3Decoder.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The tests' paths are ASCII, which UTF-16 holds unit for unit. */
static char16_t *utf16(const char *text) {
  size_t n = strlen(text);
  char16_t *out = malloc((n + 1) * sizeof *out);
  if (!out) exit(1);
  for (size_t i = 0; i <= n; i++) out[i] = (unsigned char)text[i];
  return out;
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "mp3") && strcmp(argv[1], "gsm"))) {
    fprintf(stderr, "usage: load_by_name mp3|gsm IN OUT\n");
    return 2;
  }
  int mp3 = strcmp(argv[1], "mp3") == 0;
  const char *library = mp3 ? "libQuenbarMp3Decoder.so" : "libQuenbarGsmWav.so";
  void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  /* The pointer has the type that the installed header gives the export. */
  __typeof__(&Mp3DecodeMini) decode = NULL;
  __typeof__(&Wave2GSM610) convert = NULL;
  void *symbol = dlsym(handle, mp3 ? "Mp3DecodeMini" : "Wave2GSM610");
  if (!symbol) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  int32_t result;
  if (mp3) {
    memcpy(&decode, &symbol, sizeof decode);
    result = decode(utf16(argv[2]), utf16(argv[3]));
  } else {
    memcpy(&convert, &symbol, sizeof convert);
    result = convert(utf16(argv[2]), utf16(argv[3]));
  }
  fflush(stdout);
  printf("result %d\n", (int)result);
  return 0;
}
