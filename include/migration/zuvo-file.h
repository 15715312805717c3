// The buffered, one-directional byte stream through which device state
// travels, on top of any byte channel (an in-memory buffer channel for
// tests and codec checks).  Errors are sticky: after the first one, writes
// are dropped and reads yield zeros and short counts.
#pragma once

#include "util/osdep.h"

typedef struct ZUVOFile ZUVOFile;
typedef struct ZIOChannel ZIOChannel;
typedef struct Error Error;

// A stream on IOC (a reference is taken) for writing or for reading.
ZUVOFile *zuvo_file_new_output(ZIOChannel *ioc);
ZUVOFile *zuvo_file_new_input(ZIOChannel *ioc);
ZIOChannel *zuvo_file_get_ioc(ZUVOFile *f);
// Flushes (output), closes the channel, frees the stream; the stream's error.
int zuvo_fclose(ZUVOFile *f);
int zuvo_fflush(ZUVOFile *f);

int zuvo_file_get_error(ZUVOFile *f);
// The error, with a copy of its description in ERRP when there is one.
int zuvo_file_get_error_obj(ZUVOFile *f, Error **errp);
void zuvo_file_set_error(ZUVOFile *f, int ret);
void zuvo_file_set_error_obj(ZUVOFile *f, int ret, Error *err);

void zuvo_put_byte(ZUVOFile *f, int v);
void zuvo_put_be16(ZUVOFile *f, unsigned int v);
void zuvo_put_be32(ZUVOFile *f, unsigned int v);
void zuvo_put_be64(ZUVOFile *f, uint64_t v);
void zuvo_put_buffer(ZUVOFile *f, const uint8_t *buf, size_t size);
void zuvo_put_counted_string(ZUVOFile *f, const char *str);

int zuvo_get_byte(ZUVOFile *f);
unsigned int zuvo_get_be16(ZUVOFile *f);
unsigned int zuvo_get_be32(ZUVOFile *f);
uint64_t zuvo_get_be64(ZUVOFile *f);
size_t zuvo_get_buffer(ZUVOFile *f, uint8_t *buf, size_t size);
// Makes up to SIZE bytes from OFFSET beyond the read position visible in
// *BUF without consuming them; the number available.
size_t zuvo_peek_buffer(ZUVOFile *f, uint8_t **buf, size_t size, size_t offset);
int zuvo_peek_byte(ZUVOFile *f, int offset);
void zuvo_file_skip(ZUVOFile *f, int size);
size_t zuvo_get_counted_string(ZUVOFile *f, char buf[256]);

static inline void zuvo_put_8s(ZUVOFile *f, const uint8_t *pv)
{
    zuvo_put_byte(f, *pv);
}
static inline void zuvo_get_8s(ZUVOFile *f, uint8_t *pv)
{
    *pv = (uint8_t)zuvo_get_byte(f);
}
