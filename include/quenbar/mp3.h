// SPDX-License-Identifier: MIT OR Apache-2.0
/* quenbar/mp3.h: decoding MPEG audio (MPEG-1 and MPEG-2 Layers I, II and III, MPEG-2.5
   Layer III) as a stream, from a file, from memory, from the caller's reading functions or from
   pieces of input fed in as they arrive, with the stream's text tags and pictures. Library:
   libquenbar (-lquenbar).

   Names: everything here is named quenbar_mp3_... (QUENBAR_MP3_...) but quenbar_strerror and
   quenbar_io (and the declarations' QUENBAR_EXPORT): those two are for every format the
   library will read, not for MPEG audio alone, and keep their names when other formats'
   headers come.

   One opaque handle per stream. Samples are counted per channel everywhere (one sample of a
   stereo stream is two values), channels interleaved (left, right). 16-bit or float output
   (1.0 = full scale); the floats are the values the 16-bit samples are rounded from.

   Gapless decoding is the default: the encoder's delay and padding, as the stream's tags give
   them, are cut off, so that the samples are those that were encoded, and albums play without
   gaps. Where no tag says how much to cut, nothing is cut. The length is exact, and seeking is
   exact to the sample: after quenbar_mp3_seek(h, n) the samples are bit for bit those that a
   decode from the start gives from sample n on.

   A typical loop:

     int error;
     quenbar_mp3 *h = quenbar_mp3_open_file("in.mp3", 0, &error);
     if (!h) { fprintf(stderr, "%s\n", quenbar_strerror(error)); return 1; }
     quenbar_mp3_info info;
     quenbar_mp3_get_info(h, &info);
     int16_t pcm[4096];
     long n;
     while ((n = quenbar_mp3_read_s16(h, pcm, 4096 / info.channels)) > 0)
       fwrite(pcm, sizeof(int16_t) * info.channels, (size_t)n, out);
     quenbar_mp3_close(h);

   Every function may be called with any arguments: a null handle or buffer, a negative count
   and calls in the wrong order give a negative result (QUENBAR_MP3_E...), never a crash. A
   handle belongs to one thread at a time; separate handles are independent. The library keeps
   no global state, writes nothing to standard output or error, and never ends the process.

   Memory: a handle takes at most 64 KiB, plus, for sources whose length is known (file, memory,
   callbacks that can seek), an index of 8 bytes per frame of the stream (about 1.1 MB for an
   hour of 44.1 kHz audio; while the open builds it, it may take half as much again for a
   moment), plus the text tags (up to 1 MiB of text; see "text tags and pictures"). Sources whose
   length is not known (a feed, callbacks without seek) take, when the stream begins with a LAME
   tag whose padding is more than 529 samples, a buffer for the samples of its last frames that
   the padding would cut until they know whether more frames follow (8 x (padding + 1775) bytes:
   22 KiB for lame's usual padding, 46 KiB at most). Nothing else is allocated while decoding or
   seeking, except by quenbar_mp3_decode (see there), by a feed or callbacks without seeking as
   the tags pass (the tags' text, and the body of the tag frame being read), and by
   quenbar_mp3_get_picture. */
#ifndef QUENBAR_MP3_H
#define QUENBAR_MP3_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUENBAR_EXPORT __attribute__((visibility("default")))
#else
#define QUENBAR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The decoder of one stream. */
typedef struct quenbar_mp3 quenbar_mp3;

/* ---- results -------------------------------------------------------------------------------
   0 or more is success (or a count); every negative value is one of these. quenbar_strerror
   gives a short English text for each. */

/* A feed handle needs more input before it can give more samples: call quenbar_mp3_feed
   (with size 0 once the input has ended). Not an error; nothing was lost. */
#define QUENBAR_MP3_NEED_MORE (-1)
/* The stream's format changed (sample rate, channel count or layer): the samples before the
   change have all been returned; quenbar_mp3_get_info now describes the new format, and the
   next read goes on with it. Returned once per change. See "A change of format" below. */
#define QUENBAR_MP3_FORMAT_CHANGED (-2)
/* An argument is wrong: a null handle or buffer, a negative count, an unknown flag. The handle
   is unchanged. */
#define QUENBAR_MP3_EARGUMENT (-3)
/* Memory could not be had. From an open: no handle. */
#define QUENBAR_MP3_ENOMEM (-4)
/* The file could not be opened: errno says why (ENOENT missing, EACCES no permission, EISDIR a
   directory, ESPIPE a pipe or socket, ENODEV a device: only regular files are read, as a FIFO
   would block the open and a device such as /dev/zero never ends). */
#define QUENBAR_MP3_EOPEN (-5)
/* Reading or positioning the source failed (the file, or the caller's functions reported an
   error), or the input changed after the open: a file rewritten in place, callbacks or memory
   whose bytes are no longer those of the open (every header read again is checked as at the
   open, and a stream that ends before or runs past the length the open counted is one that
   changed). Reads and seeks then return QUENBAR_MP3_EFAILED; close the handle. */
#define QUENBAR_MP3_EIO (-6)
/* The input holds no MPEG audio frame (at open, or at the end of a feed that never had one):
   none was found in its first 4 MiB after an ID3v2 tag (see "What the input is" below). */
#define QUENBAR_MP3_ENOAUDIO (-7)
/* The source cannot seek: a feed handle, or callbacks without seek and tell. */
#define QUENBAR_MP3_ENOSEEK (-8)
/* A seek to a negative position or past the end of the stream (seeking to the length itself,
   the end, is allowed). The position is unchanged. */
#define QUENBAR_MP3_ERANGE (-9)
/* A call that does not fit the handle: quenbar_mp3_feed on a handle that is not a feed, or more
   input after the end of input was fed. The handle is unchanged. */
#define QUENBAR_MP3_EUSAGE (-10)
/* The handle failed earlier (QUENBAR_MP3_EIO or QUENBAR_MP3_ENOMEM): it gives nothing more;
   close it. Reopen to try again. */
#define QUENBAR_MP3_EFAILED (-11)
/* From quenbar_mp3_feed: the stream has ended before its input did (a gapless sample count from
   iTunes' values that ends it, or, with QUENBAR_MP3_NO_GAPLESS, a change of sample rate or
   layer); the reads return 0 and nothing more is taken. Not an error: stop feeding (the end of
   input may still be fed with size 0). */
#define QUENBAR_MP3_ENDED (-12)
/* The input is another audio format: a WAVE (RIFF, RF64, BW64) file of another format than MPEG
   audio, AIFF/AIFC, FLAC, Ogg, MP4/M4A, Matroska/WebM, CAF or Sun AU. From an open; from a feed
   handle's first read or quenbar_mp3_get_info once its first bytes have come. */
#define QUENBAR_MP3_EFORMAT (-13)

/* ---- flags for the open functions ----------------------------------------------------------- */

/* Decode every frame in full, as the frames are, without cutting the encoder's delay and
   padding and without the silence that keeps damaged streams on their timeline: exactly the
   samples that the library QuenbarMp3Decoder (Mp3DecodeMini) writes for the same file, damaged
   streams included (but for the files of "What the input is" below that it reads otherwise: other
   formats, and the chunks around MPEG audio in a WAVE file). Decoding then ends, as there, before
   the first frame with another sample rate or layer (quenbar_mp3_read_* return 0 there); a change
   of channel count goes on after QUENBAR_MP3_FORMAT_CHANGED. */
#define QUENBAR_MP3_NO_GAPLESS 1u

/* For quenbar_mp3_open_feed only (the other opens refuse it): a live stream (radio, a call). A
   frame is decoded as soon as the next frame's header confirms it (the last frame at the end of
   input), without the 4096 bytes that a feed otherwise holds back in case they are tags at the
   end. The first frame too, and the first after damage, is taken as soon as the next frame's
   header matches it, where the other sources wait for a run of 10 matching headers: at 16
   kbit/s the first samples come after one frame and 4 bytes of input beyond the ID3v2 tag.
   A stream that starts with junk holding two headers that match by chance may therefore start
   differently from quenbar_mp3_open_memory's decoding of it. Tags at the end of a live feed are recognised by their signatures as they arrive: bytes
   from an "APETAGEX" header, a "LYRICSBEGIN" or a "TAG" on are held back while they may still be
   tags at the end (up to 4096 bytes; ID3v1 is 128 bytes from its "TAG", an APEv2 tag as long as
   its header says), and given to the decoder as soon as what follows shows that they are not.
   What may differ from quenbar_mp3_open_memory besides what quenbar_mp3_open_feed says: an APEv1
   tag or an APEv2 tag without its header (recognised only by the footer at their end) has been
   shown to the decoder before the footer arrives (it takes them for junk after the last frame,
   as in any stream, and the tag's items and size are not known), and so has a tag of more than
   4096 bytes. */
#define QUENBAR_MP3_LIVE 2u

/* ---- stream description --------------------------------------------------------------------- */

/* Where the encoder delay and padding were found. */
#define QUENBAR_MP3_GAPLESS_NONE 0     /* no tag: nothing is cut */
#define QUENBAR_MP3_GAPLESS_LAME 1     /* the LAME tag in a Xing or Info frame */
#define QUENBAR_MP3_GAPLESS_VBRI 2     /* a VBRI header (Fraunhofer encoders) */
#define QUENBAR_MP3_GAPLESS_ITUNES 3   /* iTunes' "iTunSMPB" comment in the ID3v2 tag in front */

/* The kind of the first frame that carries no audio but a description of the stream. */
#define QUENBAR_MP3_VBR_HEADER_NONE 0
#define QUENBAR_MP3_VBR_HEADER_XING 1 /* "Xing" (variable bitrate) */
#define QUENBAR_MP3_VBR_HEADER_INFO 2 /* "Info" (constant bitrate, as lame writes it) */
#define QUENBAR_MP3_VBR_HEADER_VBRI 3 /* "VBRI" */

typedef struct quenbar_mp3_info {
  int sample_rate; /* Hz */
  int channels;    /* 1 or 2 */
  int layer;       /* 1, 2 or 3 */
  /* Samples per channel of the whole stream as this handle returns it (gapless or not), exact;
     -1 while unknown (a feed before its end, callbacks that cannot seek). */
  int64_t length;
  int encoder_delay;   /* samples the encoder put in front, from the stream's tags; 0 when absent */
  int encoder_padding; /* samples the encoder added at the end; 0 when absent */
  /* Of the first frame: 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5). */
  int version;
  /* Bit rate of the first audio frame in kbit/s; 0 for free format. */
  int bitrate_kbps;
  /* QUENBAR_MP3_GAPLESS_*: where encoder_delay and encoder_padding come from. */
  int gapless_source;
  /* QUENBAR_MP3_VBR_HEADER_*: the stream's description frame, if any (never decoded as audio). */
  int vbr_header;
  /* Samples per frame (384, 576 or 1152). */
  int frame_samples;
  /* The flags the handle was opened with. */
  unsigned flags;
  /* The audio frames the description frame counts (Xing, Info, VBRI); 0 when it gives no count.
     A count smaller than the stream's frames is wrong for the rest of the stream: every frame is
     decoded (see "Gapless decoding" below). */
  int64_t header_frames;
  /* Room for later fields: zero. A later version fills them without changing this size. */
  int64_t reserved[7];
} quenbar_mp3_info;

/* ---- sources -------------------------------------------------------------------------------- */

/* The caller's reading functions for quenbar_mp3_open_callbacks; `source` is the caller's value
   given to the open. */
typedef struct quenbar_io {
  /* Reads up to `size` bytes into `buffer`. Returns the number read, 0 at the end of the input,
     or a negative value for an error. Required. */
  ptrdiff_t (*read)(void *source, void *buffer, size_t size);
  /* Moves to `offset` from the start (SEEK_SET = 0), the current position (SEEK_CUR = 1) or the
     end (SEEK_END = 2). Returns 0, or a negative value when it cannot. Null for a source that
     cannot seek (a pipe, a socket): then the length is unknown until the end is reached, and
     seeking is refused with QUENBAR_MP3_ENOSEEK. */
  int (*seek)(void *source, int64_t offset, int whence);
  /* The current position in bytes, or a negative value. Required when seek is given. */
  int64_t (*tell)(void *source);
  /* Called once by quenbar_mp3_close (and by a failed open) to release the source; may be
     null. */
  int (*close)(void *source);
} quenbar_io;

/* ---- opening and closing ---------------------------------------------------------------------
   Each open returns a handle, or null with the reason in *error (error may be null). `flags` is
   0 or QUENBAR_MP3_NO_GAPLESS. An open reads the start of the stream (tags, the first frames)
   and, for file, memory and seekable callbacks, walks the frame headers of the whole stream to
   learn its exact length and build the index for seeking (no decoding: about 0.1 s for an hour
   of audio). The ID3v2 tag at the front and the tags at the end (ID3v1 with the "TAG+" block
   before it, APEv1 and APEv2, Lyrics3v2, in any order) are stepped over, as QuenbarMp3Decoder
   does. */

/* Opens the file at `path` (UTF-8 on Windows too) and reads it in blocks as it decodes. The file
   stays open until quenbar_mp3_close. */
QUENBAR_EXPORT quenbar_mp3 *quenbar_mp3_open_file(const char *path, unsigned flags, int *error);

/* Decodes `size` bytes at `data`. Nothing is copied: the bytes must stay unchanged until
   quenbar_mp3_close. */
QUENBAR_EXPORT quenbar_mp3 *quenbar_mp3_open_memory(const void *data, size_t size, unsigned flags,
                                                    int *error);

/* Decodes what io->read gives. The handle calls io->close on quenbar_mp3_close, and also when
   the open fails (then the caller must not close the source itself). */
QUENBAR_EXPORT quenbar_mp3 *quenbar_mp3_open_callbacks(void *source, const quenbar_io *io,
                                                       unsigned flags, int *error);

/* A handle that decodes the input handed to quenbar_mp3_feed, for input that arrives in pieces
   (from a socket, a pipe). Feeding the input in any pieces, even byte by byte, gives the very
   samples that quenbar_mp3_open_memory gives for the whole input. Feed handles cannot seek, and
   their length is -1 until the end of input has been fed. A feed decodes a frame as soon as
   the input after it settles every decision about it (usually the next frame's header; after
   damage, up to about 25 KiB) plus 4096 bytes, which are held back until the end of input
   because they may be tags there. An ID3v2 tag at the front is stepped over as it arrives.
   Where a feed and quenbar_mp3_open_memory may differ: an ID3v2 tag at the front that claims
   more bytes than the input holds (a feed then has nothing left to decode), and tags at the end
   (ID3v1, APE, Lyrics3) of more than 4096 bytes in all, whose first bytes a feed has shown to
   the decoder as possible audio before it can know that they are a tag, and iTunes' gapless
   values that the stream's length shows wrong (see "Gapless decoding" below): a feed cannot
   know its length when it starts and cuts by them. */
QUENBAR_EXPORT quenbar_mp3 *quenbar_mp3_open_feed(unsigned flags, int *error);

/* Hands `size` bytes of input to a feed handle; the handle copies what it can keep. Size 0 says
   that the input has ended. Returns the number of bytes taken (0 up to `size`: a handle that
   holds input it has not decoded yet takes only what fits; read samples, then feed the rest),
   QUENBAR_MP3_ENDED once the stream has ended before its input (the reads returned 0: stop
   feeding), or QUENBAR_MP3_EARGUMENT (null handle, null data with size > 0), QUENBAR_MP3_EUSAGE
   (not a feed handle, or input after the end of input), QUENBAR_MP3_EFAILED. */
QUENBAR_EXPORT int quenbar_mp3_feed(quenbar_mp3 *h, const void *data, size_t size);

/* Releases the handle, its file or source. Null is allowed and does nothing. */
QUENBAR_EXPORT void quenbar_mp3_close(quenbar_mp3 *h);

/* ---- decoding -------------------------------------------------------------------------------- */

/* Fills *info with the format that the next samples have (and the stream's length, tags and
   flags). Returns 0; QUENBAR_MP3_EARGUMENT for a null argument; QUENBAR_MP3_NEED_MORE for a feed
   handle that has not seen its first frame yet (*info is then zero); QUENBAR_MP3_ENOAUDIO for a
   feed whose input ended without a frame (*info zero; every later call says so again). */
QUENBAR_EXPORT int quenbar_mp3_get_info(quenbar_mp3 *h, quenbar_mp3_info *info);

/* Reads up to `count` samples per channel into `pcm` (room for count x channels values,
   interleaved). Returns the number of samples per channel read: more than 0 (possibly fewer
   than count, never across a change of format), 0 at the end of the stream, or a negative
   result: QUENBAR_MP3_NEED_MORE (feed handles), QUENBAR_MP3_FORMAT_CHANGED, QUENBAR_MP3_EARGUMENT
   (null handle or pcm, count < 0; count 0 returns 0), QUENBAR_MP3_EIO, QUENBAR_MP3_ENOMEM,
   QUENBAR_MP3_EFAILED. A stream that ends inside a frame (cut short) ends with the last whole
   frame: the cut frame is not decoded. */
QUENBAR_EXPORT long quenbar_mp3_read_s16(quenbar_mp3 *h, int16_t *pcm, long count);

/* The same as floats, 1.0 at full scale, not clipped: each is the value that read_s16 rounds,
   divided by 32768, the same bits on every processor. read_s16 and read_f32 may be mixed. */
QUENBAR_EXPORT long quenbar_mp3_read_f32(quenbar_mp3 *h, float *pcm, long count);

/* Moves to sample `sample` per channel (0 is the first sample; the length, the end, is allowed).
   The next read gives bit for bit the samples that a decode from the start gives from there.
   Returns 0, or QUENBAR_MP3_EARGUMENT, QUENBAR_MP3_ENOSEEK (feed, callbacks without seek),
   QUENBAR_MP3_ERANGE (negative or past the length), QUENBAR_MP3_EIO, QUENBAR_MP3_EFAILED. */
QUENBAR_EXPORT int quenbar_mp3_seek(quenbar_mp3 *h, int64_t sample);

/* The position: the index of the next sample that a read returns. Negative for a null handle
   (QUENBAR_MP3_EARGUMENT). */
QUENBAR_EXPORT int64_t quenbar_mp3_tell(quenbar_mp3 *h);

/* A short English text for a result of these functions; "unknown result" for other values. */
QUENBAR_EXPORT const char *quenbar_strerror(int error);

/* ---- decoding on several threads ------------------------------------------------------------ */

/* Sample formats for quenbar_mp3_decode. */
#define QUENBAR_MP3_S16 0 /* int16_t, as quenbar_mp3_read_s16 gives them */
#define QUENBAR_MP3_F32 1 /* float, as quenbar_mp3_read_f32 gives them */

/* Receives the samples of quenbar_mp3_decode, in order: `count` samples per channel (more than
   0), `channels` values each, interleaved, int16_t or float as asked. `pcm` is valid only during
   the call. Returns 0 to go on; any other value stops the decoding (the samples of this call
   count as delivered). Called on the thread that called quenbar_mp3_decode, never on two
   threads at once. */
typedef int (*quenbar_mp3_write)(void *user, const void *pcm, long count, int channels);

/* Decodes up to `count` samples per channel from the handle's position, as one
   quenbar_mp3_read_s16 (format QUENBAR_MP3_S16) or quenbar_mp3_read_f32 (QUENBAR_MP3_F32) of
   `count` samples into a buffer large enough would, and hands them to `write` in pieces, in
   order; `threads` threads decode them. The bytes are exactly those of the reads, whatever the
   number of threads.

   Returns what that read would return: the number of samples per channel delivered (fewer than
   count at the end of the stream, before a change of format, before an error, or when `write`
   said stop), 0 at the end, or a negative result: QUENBAR_MP3_FORMAT_CHANGED, QUENBAR_MP3_NEED_MORE
   (feed handles), QUENBAR_MP3_EARGUMENT (null handle or write, count < 0, threads < 0, an unknown
   format; count 0 returns 0), QUENBAR_MP3_EIO, QUENBAR_MP3_ENOMEM, QUENBAR_MP3_EFAILED. As with the
   reads, a decoding that stops before a change of format leaves it to the next call (or read) to
   announce, and one that stops at an error after delivering samples returns their count and leaves
   the handle failed (QUENBAR_MP3_EFAILED from then on). Afterwards the position is the sample after
   the last one delivered, and reads, seeks and further calls go on from there.

   Threads: 0 means one per processor; 1 decodes on the calling thread alone. Several threads need
   a source that each can read on its own: memory (shared), or a file (each thread opens it
   again by its name; a thread whose open fails, or finds another file under the name, is left
   out). Callback and feed handles decode on the calling thread whatever `threads` says. Each
   thread decodes successive pieces of the range (a second or so of audio, less for short ranges),
   each after the pre-roll that a seek does, into one of a few buffers per thread, which are handed
   to `write` in order: the memory taken is bounded by the number of threads (about 1 MB per
   thread for stereo floats; at most 64 threads are used), never by the range's length. The call
   returns after every thread has finished; it allocates what it needs for the call and frees it
   before returning. */
QUENBAR_EXPORT int64_t quenbar_mp3_decode(quenbar_mp3 *h, int64_t count, int threads, int format,
                                          quenbar_mp3_write write, void *user);
/* ---- the stream's frames and tags ----------------------------------------------------------
   For tools that describe a stream (quenbar info): its frames as the decoder finds them, and the
   tags it steps over. */

/* What a frame is to the decoder. */
#define QUENBAR_MP3_FRAME_AUDIO 0       /* decoded as audio */
#define QUENBAR_MP3_FRAME_DESCRIPTION 1 /* the Xing, Info or VBRI frame: never audio */
/* Found, but gives no samples (a Layer III frame whose bit reservoir is missing, as at the start
   of a stream cut from a longer one, or whose side information is damaged): a frame of silence
   on the timeline in the default mode, left out with QUENBAR_MP3_NO_GAPLESS. */
#define QUENBAR_MP3_FRAME_SILENT 2

typedef struct quenbar_mp3_frame {
  int64_t offset;   /* of its header, in bytes from the start of the source (tags included) */
  int32_t length;   /* in bytes: header, side information, data and padding */
  int version;      /* 1, 2 or 25 (MPEG-2.5) */
  int layer;        /* 1, 2 or 3 */
  int sample_rate;  /* Hz */
  int bitrate_kbps; /* 0 for free format */
  int mode;         /* 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel */
  int samples;      /* per channel: 384, 576 or 1152 */
  int kind;         /* QUENBAR_MP3_FRAME_* */
  /* The sample (per channel) of the handle's output at which the frame's samples begin, as the
     reads and quenbar_mp3_seek count them: negative for a frame in the encoder delay that is
     cut, the length or more for frames after the end. A frame that gives the output nothing (the
     description frame; with QUENBAR_MP3_NO_GAPLESS a frame that gives no samples) has the
     position of the frame after it. */
  int64_t position;
  int64_t reserved[3]; /* zero */
} quenbar_mp3_frame;

/* Calls each(context, frame) for every frame of the stream, in order, as the open's walk over
   the frame headers found them (the frames that a decode decodes, and those it passes over), and
   returns how many there were; each returning nonzero stops the walk there (the count then
   includes that frame). The position is unchanged. Returns QUENBAR_MP3_EARGUMENT for a null
   handle or function, QUENBAR_MP3_ENOSEEK for handles that have no such walk (feed handles,
   callbacks without seek), QUENBAR_MP3_EIO, QUENBAR_MP3_EFAILED. */
QUENBAR_EXPORT int64_t quenbar_mp3_walk_frames(quenbar_mp3 *h,
                                               int (*each)(void *context,
                                                           const quenbar_mp3_frame *frame),
                                               void *context);

/* The tags stepped over, in bytes of each kind: for file, memory and seekable callback sources
   all of them from the open; for the others those seen so far (the leading tag once it has
   passed, the tags at the end once the end of input has come). */
typedef struct quenbar_mp3_tags {
  int64_t id3v2;   /* the ID3v2 tag in front, its header and footer included */
  int64_t id3v1;   /* the ID3v1 tag at the end, with the extended "TAG+" block before it */
  int64_t ape;     /* APEv1 and APEv2 tags at the end */
  int64_t lyrics3; /* Lyrics3v2 blocks at the end */
  int64_t reserved[4]; /* zero */
} quenbar_mp3_tags;

/* Fills *tags. Returns 0, or QUENBAR_MP3_EARGUMENT for a null argument. */
QUENBAR_EXPORT int quenbar_mp3_get_tags(quenbar_mp3 *h, quenbar_mp3_tags *tags);

/* ---- text tags and pictures ------------------------------------------------------------------
   The stream's text tags as UTF-8, merged from the ID3v2 tag in front (2.2, 2.3, 2.4), APEv2
   and ID3v1 at the end, in that order of precedence: a name that the ID3v2 tag gives hides the
   same name in the APE and ID3v1 tags, one that the APE tag gives hides it in the ID3v1 tag.
   Items are in that order too: the ID3v2 tag's in the order of its frames, then the APE tag's
   in the order of its items, then ID3v1's (title, artist, album, date, comment, track, genre).

   Names are Vorbis comment field names (what FLAC, Opus and opusfile's opus_tags_query use), in
   upper case, looked up without regard to case:
     TITLE (ID3v2 TIT2, APE Title, ID3v1), ARTIST (TPE1), ALBUM (TALB), ALBUMARTIST (TPE2, APE
     "Album Artist"), TRACKNUMBER and TRACKTOTAL (TRCK "3/12", APE Track, ID3v1.1's track),
     DISCNUMBER and DISCTOTAL (TPOS, APE Disc), DATE (TDRC, or ID3v2.3's TYER with TDAT as
     "YYYY-MM-DD"; APE Year; ID3v1's year), GENRE (TCON, with ID3v1 genre numbers, "(17)" and
     "(RX)", "(CR)" resolved to names; ID3v1's genre), COMMENT (COMM with an empty description;
     APE Comment; ID3v1), COMPOSER (TCOM), LYRICS (USLT), every TXXX frame and APE text item under
     its own name (upper-cased: REPLAYGAIN_TRACK_GAIN, REPLAYGAIN_TRACK_PEAK,
     REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK ...; a TXXX without a description as TXXX), and
     the other ID3v2 text frames under their four-letter identity (TSSE, TBPM, TENC ...; ID3v2.2
     frames under the identity ID3v2.3 gives them, else their own three letters).
   A frame with several values (ID3v2.4's zero separators, APEv2's) gives several items of one
   name; so does a name given by several frames (two COMM frames in two languages). Comments
   with a description (iTunNORM, iTunSMPB ...) are not items. Empty values are left out. Text in
   ISO-8859-1 (ID3v1 too), UTF-16 with a byte order mark, UTF-16 without one (the order its text
   shows), UTF-16BE and UTF-8 is converted; bytes that are not UTF-8 where UTF-8 is due become
   U+FFFD. Unsynchronisation (of the tag or of frames), grouping, data length indicators,
   extended headers and footers are handled; compressed and encrypted frames are skipped, and
   so is everything after the first frame whose header is not a frame's (padding).

   Memory: up to 1 MiB of text is kept per handle (names, values, the pictures' MIME types and
   descriptions); items past it are left out. The strings stay valid, unchanged, until
   quenbar_mp3_close, and the queries allocate nothing. File, memory and callback handles read
   the tags at open. A feed has the items of the tag in front once it has passed (a read has
   stepped over it), and those of the tags at the end once the end of input has been fed (when
   the tags at the end are longer than the feed holds back, once the reads have reached the
   end); until then the queries give fewer items, and the indexes of those already there never
   change. */

/* The first value of the item `name` (any case), or null (none, or a null argument). */
QUENBAR_EXPORT const char *quenbar_mp3_tag(quenbar_mp3 *h, const char *name);

/* The number of items; QUENBAR_MP3_EARGUMENT for a null handle. */
QUENBAR_EXPORT int quenbar_mp3_tag_count(quenbar_mp3 *h);

/* Item `index` (0 up to quenbar_mp3_tag_count - 1): its name (upper case) into *name and its value
   into *value (either may be null). Returns 0; QUENBAR_MP3_EARGUMENT for a null handle,
   QUENBAR_MP3_ERANGE for an index out of range (*name and *value are then null). */
QUENBAR_EXPORT int quenbar_mp3_tag_at(quenbar_mp3 *h, int index, const char **name,
                                      const char **value);

/* A picture of the ID3v2 tag (APIC; ID3v2.2's PIC). */
typedef struct quenbar_mp3_picture {
  int type;                /* ID3v2 APIC picture type: 0 other, 3 front cover, 4 back cover ... */
  const char *mime;        /* "image/jpeg", "image/png" ... (ID3v2.2's JPG and PNG as these) */
  const char *description; /* UTF-8; "" when none */
  const void *data;        /* the image's bytes as they were put into the tag */
  size_t size;
  int64_t reserved[4];     /* zero */
} quenbar_mp3_picture;

/* The number of pictures; QUENBAR_MP3_EARGUMENT for a null handle. */
QUENBAR_EXPORT int quenbar_mp3_picture_count(quenbar_mp3 *h);

/* Fills *picture with picture `index`. Pictures are not kept: the image is read from the source
   when asked. For memory handles data points into the caller's bytes (or, where the tag is
   unsynchronised, into a copy the handle keeps); for file and seekable callback handles into a
   buffer of the handle's that stays valid until the next quenbar_mp3_get_picture or
   quenbar_mp3_close. The position of the decoding is unchanged. Returns 0;
   QUENBAR_MP3_EARGUMENT (null argument), QUENBAR_MP3_ERANGE (index out of range),
   QUENBAR_MP3_ENOSEEK (feed handles and callbacks without seek, which cannot go back to the image:
   *picture is filled but data is null), QUENBAR_MP3_ENOMEM, QUENBAR_MP3_EIO (reading failed, or the
   source no longer holds the image), QUENBAR_MP3_EFAILED. */
QUENBAR_EXPORT int quenbar_mp3_get_picture(quenbar_mp3 *h, int index,
                                           quenbar_mp3_picture *picture);

/* ---- behaviour in detail ----------------------------------------------------------------------

   Gapless decoding (the default). The encoder delay and padding come from the LAME tag of a
   Xing or Info frame (trusted even when the tag's CRC does not match, as other decoders do, but
   only when they fit the frame count the frame gives), else from a VBRI header (its delay; it
   has no padding). For Layer III the decoder's own delay of 529 samples is added to the encoder
   delay: the output is samples delay + 529 to frames x samples per frame - padding + 529 of the
   decoded frames, the frames counted by the header. The length is the frames' less the cut, or
   less where the stream ends before the frames the header counts. A header that counts fewer
   frames than the stream holds (two files joined end to end, a damaged or edited count) is wrong
   for the rest of the stream: every frame is decoded, the delay is cut at the start and nothing at
   the end (the padding belongs to frames that are not the last), as FFmpeg decodes such a stream.
   A file, memory or seekable callbacks know that from the open's walk; a feed or callbacks
   without seek learn it when a frame follows the counted ones, and hold back the samples that the
   padding would cut until they know (see Memory above). The description frame itself (Xing,
   Info, VBRI) is never decoded as audio.
   Where neither gives the values, iTunes' "iTunSMPB" comment in the ID3v2 tag in front gives
   them (ID3v2.2, 2.3 and 2.4 tags; text in ISO-8859-1, UTF-16 or UTF-8): its 2nd hexadecimal
   field the encoder delay, its 3rd the padding, its 4th the samples that were encoded. The output
   is then samples delay + 529 (Layer III) to delay + 529 + that count of the stream's timeline.
   Fields that are not hexadecimal, wider than iTunes writes them (8 digits; 16 for the count),
   negative (the top bit set), values that no encoder writes (a delay or padding of 2^20
   samples or more, a count of 0 or of 2^40 or more), or, where the length is known, a delay and
   padding that leave no samples or a count that does not fit into the stream, are ignored:
   nothing is cut then. (A feed, which learns its length only at its end, trusts a delay and
   count within those limits that it cannot check: it may then give fewer samples, or none.)
   Without any of these nothing is cut: the stream is decoded whole, as with
   QUENBAR_MP3_NO_GAPLESS.

   The timeline. In the default mode every frame that is found but cannot give samples (a Layer
   III frame whose bit reservoir is missing, as at the start of a stream cut from a longer one,
   or whose side information is damaged) gives one frame of silence instead, so that positions,
   the length and seeking stay on the stream's timeline, and a stream cut from a longer one has
   the length that other decoders give it. QUENBAR_MP3_NO_GAPLESS leaves such frames out.

   A change of format. When a frame has another sample rate, channel count or layer than the
   frames before it, the reads return QUENBAR_MP3_FORMAT_CHANGED once, after the last sample of
   the old format; quenbar_mp3_get_info then describes the new one, and reading goes on. With
   QUENBAR_MP3_NO_GAPLESS, a change of sample rate or layer ends the stream instead (0), as
   Mp3DecodeMini does.

   Damaged input. Junk before, between and after frames is skipped; frames are trusted once the
   headers that follow them agree, as the decoder QuenbarMp3Decoder does.

   What the input is. After an ID3v2 tag, the first bytes tell:
   - another audio format's container: a WAVE file (RIFF, RF64, BW64) of any format but MPEG
     audio, AIFF/AIFC, FLAC, Ogg, MP4/M4A ("ftyp"), Matroska/WebM, CAF, Sun AU. The open gives
     QUENBAR_MP3_EFORMAT (a feed handle its first quenbar_mp3_get_info or read once these bytes
     have come), rather than decode a false frame header among its samples;
   - a WAVE file of MPEG audio (format tag 0x0050, Layers I and II, or 0x0055, Layer III, also as
     the sub-format of WAVE_FORMAT_EXTENSIBLE): its data chunk is the stream, as broadcast tools and
     Windows' encoders store MPEG audio; the chunks before and after it are stepped over (a data
     size of 0 or 0xFFFFFFFF, as writers that cannot seek leave it, runs to the end);
   - anything else is searched for MPEG audio frames. The first frame must begin within 4 MiB of
     where the search starts (after the ID3v2 tag; at a WAVE file's data): an input without one
     there is QUENBAR_MP3_ENOAUDIO for every source (a feed says so once 4 MiB have come, without
     waiting for the end of input), as libmpg123 gives up there. Mp3DecodeMini keeps the same rule.
   A stream whose frames give no output samples (a description frame alone; with
   QUENBAR_MP3_NO_GAPLESS, frames whose Layer III reservoir is missing) is found all the same: an
   empty stream (length 0) in the first frame's format. */

#ifdef __cplusplus
}
#endif

#endif
