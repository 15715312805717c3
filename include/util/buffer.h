// Growable byte buffers with an adaptive capacity, and the test whether a
// memory region is all zero bytes.
#pragma once

#include "util/osdep.h"

struct Buffer {
    char *name = nullptr;    // owned; "unnamed" in trace lines when null
    size_t capacity = 0;
    size_t offset = 0;       // bytes in use
    uint64_t avg_size = 0;   // running average of the required capacity, scaled by 128
    uint8_t *buffer = nullptr;
};

void buffer_init(Buffer *buffer, const char *name, ...) G_GNUC_PRINTF(2, 3);
void buffer_shrink(Buffer *buffer);
void buffer_reserve(Buffer *buffer, size_t len);
void buffer_reset(Buffer *buffer);
void buffer_free(Buffer *buffer);
// Copies LEN bytes to the end; the caller has reserved the room.
void buffer_append(Buffer *buffer, const void *data, size_t len);
// Drops LEN bytes from the front.
void buffer_advance(Buffer *buffer, size_t len);
uint8_t *buffer_end(Buffer *buffer);
bool buffer_empty(Buffer *buffer);
// TO must be empty; it takes over FROM's bytes.
void buffer_move_empty(Buffer *to, Buffer *from);
// Appends FROM's bytes to TO and leaves FROM without bytes.
void buffer_move(Buffer *to, Buffer *from);

// Zero test.  buffer_is_zero_ge256 needs LEN >= 256.
bool buffer_is_zero_ool(const void *vbuf, size_t len);
bool buffer_is_zero_ge256(const void *vbuf, size_t len);
// Steps the accelerated variant down to the next slower one; false when
// the integer variant is already in use.
bool test_buffer_is_zero_next_accel(void);
// Goes back to the fastest variant this host has.
void test_buffer_is_zero_reset_accel(void);

static inline bool buffer_is_zero_sample3(const char *buf, size_t len)
{
    // Typical non-zero data is refused after three loads.
    return (buf[0] | buf[len - 1] | buf[len / 2]) == 0;
}

static inline bool buffer_is_zero(const void *vbuf, size_t len)
{
    const char *buf = static_cast<const char *>(vbuf);
    if (__builtin_constant_p(len) && len >= 256) {
        return buffer_is_zero_sample3(buf, len) && buffer_is_zero_ge256(buf, len);
    }
    return buffer_is_zero_ool(buf, len);
}
