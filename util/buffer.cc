// Growable byte buffers.  Capacities are powers of two of at least 4096;
// a running average of the needed capacity lets a buffer that was once
// large shrink again when its use stays small.
#include "util/osdep.h"

#include "util/buffer.h"
#include "trace/trace-util.h"

namespace {

constexpr size_t kBufferMinInitSize = 4096;
constexpr size_t kBufferMinShrinkSize = 65536;
// The average is kept scaled by 128 and decays by 127/128 per shrink.
constexpr uint64_t kBufferAvgSizeShift = 7;

size_t buffer_req_size(Buffer *buffer, size_t len)
{
    size_t need = buffer->offset + len;
    size_t pow2 = need <= 1 ? 1 : size_t(1) << (64 - __builtin_clzll(need - 1));
    return MAX(kBufferMinInitSize, pow2);
}

const char *buffer_name(Buffer *buffer) { return buffer->name ? buffer->name : "unnamed"; }

void buffer_adj_size(Buffer *buffer, size_t len)
{
    size_t old = buffer->capacity;
    buffer->capacity = buffer_req_size(buffer, len);
    buffer->buffer = static_cast<uint8_t *>(g_realloc(buffer->buffer, buffer->capacity));
    trace_buffer_resize(buffer_name(buffer), old, buffer->capacity);
    buffer->avg_size = MAX(buffer->avg_size, uint64_t(buffer->capacity) << kBufferAvgSizeShift);
}

} // namespace

void buffer_init(Buffer *buffer, const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    buffer->name = g_strdup_vprintf(name, ap);
    va_end(ap);
}

void buffer_shrink(Buffer *buffer)
{
    buffer->avg_size *= (uint64_t(1) << kBufferAvgSizeShift) - 1;
    buffer->avg_size >>= kBufferAvgSizeShift;
    buffer->avg_size += buffer_req_size(buffer, 0);
    size_t avg = size_t(buffer->avg_size >> kBufferAvgSizeShift);
    size_t target = buffer_req_size(buffer, avg);
    if (target < buffer->capacity / 8 && target >= kBufferMinShrinkSize) {
        buffer_adj_size(buffer, avg);
    }
    buffer_adj_size(buffer, 0);
}

void buffer_reserve(Buffer *buffer, size_t len)
{
    if ((buffer->capacity - buffer->offset) < len) {
        buffer_adj_size(buffer, len);
    }
}

bool buffer_empty(Buffer *buffer) { return buffer->offset == 0; }

uint8_t *buffer_end(Buffer *buffer) { return buffer->buffer + buffer->offset; }

void buffer_reset(Buffer *buffer)
{
    buffer->offset = 0;
    buffer_shrink(buffer);
}

void buffer_free(Buffer *buffer)
{
    trace_buffer_free(buffer_name(buffer), buffer->capacity);
    g_free(buffer->buffer);
    g_free(buffer->name);
    buffer->offset = 0;
    buffer->capacity = 0;
    buffer->buffer = nullptr;
    buffer->name = nullptr;
}

void buffer_append(Buffer *buffer, const void *data, size_t len)
{
    if (len == 0) {
        return;
    }
    memcpy(buffer->buffer + buffer->offset, data, len);
    buffer->offset += len;
}

void buffer_advance(Buffer *buffer, size_t len)
{
    // Dropping nothing changes nothing; an empty buffer may have no bytes
    // at all to move.
    if (len == 0) {
        return;
    }
    memmove(buffer->buffer, buffer->buffer + len, buffer->offset - len);
    buffer->offset -= len;
    buffer_shrink(buffer);
}

void buffer_move_empty(Buffer *to, Buffer *from)
{
    trace_buffer_move_empty(buffer_name(to), from->offset, buffer_name(from));
    assert(to->offset == 0);
    g_free(to->buffer);
    to->offset = from->offset;
    to->capacity = from->capacity;
    to->buffer = from->buffer;
    from->offset = 0;
    from->capacity = 0;
    from->buffer = nullptr;
}

void buffer_move(Buffer *to, Buffer *from)
{
    if (to->offset == 0) {
        buffer_move_empty(to, from);
        return;
    }
    trace_buffer_move(buffer_name(to), from->offset, buffer_name(from));
    buffer_reserve(to, from->offset);
    buffer_append(to, from->buffer, from->offset);
    g_free(from->buffer);
    from->offset = 0;
    from->capacity = 0;
    from->buffer = nullptr;
}
