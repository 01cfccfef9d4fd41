/* QuenbarGsmWav: 8 kHz 16-bit mono PCM to GSM 6.10 WAVE files. The exported C interface. */
#ifndef QUENBAR_GSM_WAV_H
#define QUENBAR_GSM_WAV_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define QUENBAR_GSM_API __attribute__((visibility("default")))
#else
#define QUENBAR_GSM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the exports (besides the recorders' Stop, which returns seconds). */
#define QUENBAR_GSM_OK 999                 /* the job was done */
#define QUENBAR_GSM_INPUT_UNAVAILABLE (-1) /* input missing, unreadable or a directory; output untouched */
#define QUENBAR_GSM_OUTPUT_UNAVAILABLE (-2) /* output file could not be created */
#define QUENBAR_GSM_CODEC_UNAVAILABLE (-3) /* no GSM codec state; output untouched */
#define QUENBAR_GSM_READ_FAILED (-4)       /* reading the input failed part-way; output removed */
#define QUENBAR_GSM_WRITE_FAILED (-5)      /* writing the output failed; output removed */

/* Converts a file of raw 16-bit little-endian 8000 Hz mono samples, read from its first byte,
   into a GSM 6.10 WAVE file. Paths are zero-terminated UTF-16. */
QUENBAR_GSM_API int32_t Wave2GSM610(const char16_t* inputPath, const char16_t* outputPath);

#ifdef __cplusplus
}
#endif

#endif
