// SPDX-License-Identifier: MIT OR Apache-2.0
/* QuenbarMp3Decoder: MPEG audio files to 16-bit PCM, raw or WAVE. The exported C interface. */
#ifndef QUENBAR_MP3_DECODER_H
#define QUENBAR_MP3_DECODER_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define QUENBAR_MP3_API __attribute__((visibility("default")))
#else
#define QUENBAR_MP3_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of Mp3DecodeMini. */
#define QUENBAR_MP3_OK 999 /* done; also when the input holds no audio or cannot be read, and when
                              the output cannot be created or is the input file under any name,
                              which is never written (the report line says what was decoded) */
#define QUENBAR_MP3_INPUT_TOO_LARGE (-1) /* input of 2 GiB or more: nothing decoded, the output is
                                            as for an input without audio */
#define QUENBAR_MP3_OUT_OF_MEMORY (-2)   /* no memory to read the input, or the sample buffer could
                                            not be had or grown: the output holds the audio
                                            decoded until then */
#define QUENBAR_MP3_SIZE_LIMIT (-3)      /* the audio goes past what 32-bit sizes hold: the output
                                            holds the first 2147483629 samples */
#define QUENBAR_MP3_WRITE_FAILED (-4)    /* writing the output failed (disk full, device error) */

/* Decodes the MPEG audio file inputPath (MPEG-1/2 Layers I to III, MPEG-2.5 Layer III, ID3 tags
   skipped) into outputPath: a PCM WAVE file when the output name's last "." is followed by
   "wav" (out.wav, out.wave), otherwise bare 16-bit little-endian samples, channels interleaved.
   Prints "rate=%d samples=%d max_diff=%d PSNR=%f\n" to standard output. Paths are
   zero-terminated UTF-16. Never ends the process. */
QUENBAR_MP3_API int32_t Mp3DecodeMini(const char16_t* inputPath, const char16_t* outputPath);

#ifdef __cplusplus
}
#endif

#endif
