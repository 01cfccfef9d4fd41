// SPDX-License-Identifier: MIT OR Apache-2.0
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
#define QUENBAR_GSM_SIZE_LIMIT (-8)        /* the input holds more than a GSM WAVE file can describe
                                              (4294967040 samples, its 32-bit sample count): the
                                              output is complete with that much */

/* Further results of the recorders. Start: 999, 1, 2, 3, or -2, -3, -5, -6. Stop: the seconds
   recorded (0 or more), or -5, -7. */
#define QUENBAR_GSM_DEVICE_UNAVAILABLE 1   /* no capture device, or it refuses 8000 Hz 16-bit mono */
#define QUENBAR_GSM_QUEUE_FAILED 2         /* the capture buffer could not be queued */
#define QUENBAR_GSM_START_FAILED 3         /* capture could not be started */
#define QUENBAR_GSM_RECORDER_BUSY (-6)     /* Start: this recorder is already recording */
#define QUENBAR_GSM_NOT_RECORDING (-7)     /* Stop: this recorder is not recording */

/* Converts a file of raw 16-bit little-endian 8000 Hz mono samples, read from its first byte,
   into a GSM 6.10 WAVE file. Paths are zero-terminated UTF-16. */
QUENBAR_GSM_API int32_t Wave2GSM610(const char16_t* inputPath, const char16_t* outputPath);

/* Records the default audio input (8000 Hz, 16-bit, mono) into a GSM 6.10 WAVE file until
   GSMSoundRecorderStop. Start returns 999 once recording runs. On 1, 2 or 3 the output is left as
   a complete empty WAVE file and nothing stays open. Stop returns the seconds recorded, whole
   half-second buffers counted, truncated. */
QUENBAR_GSM_API int32_t GSMSoundRecorderStart(const char16_t* outputPath);
QUENBAR_GSM_API int32_t GSMSoundRecorderStop(void);

/* The same into a 16-bit PCM WAVE file (44-byte header). */
QUENBAR_GSM_API int32_t GSMWAVSoundRecorderStart(const char16_t* outputPath);
QUENBAR_GSM_API int32_t GSMWAVSoundRecorderStop(void);

#ifdef __cplusplus
}
#endif

#endif
