// The device-state byte stream: a 32 KiB buffer in front of a byte channel,
// big-endian integer helpers, peeking for the loaders' look-ahead, and the
// sticky first error that every caller checks at its own convenient points.
#include "util/osdep.h"
#include "migration/zuvo-file.h"
#include "io/channel.h"
#include "util/error.h"
#include "util/error-report.h"

#define IO_BUF_SIZE 32768

struct ZUVOFile {
    ZIOChannel *ioc = nullptr;
    bool is_writable = false;
    size_t buf_index = 0;
    size_t buf_size = 0; // input only: bytes buffered
    uint8_t buf[IO_BUF_SIZE] = {};
    int last_error = 0;
    Error *last_error_obj = nullptr;
};

static ZUVOFile *zuvo_file_new_impl(ZIOChannel *ioc, bool is_writable)
{
    auto *f = new ZUVOFile;
    object_ref(OBJECT(ioc));
    f->ioc = ioc;
    f->is_writable = is_writable;
    return f;
}

ZUVOFile *zuvo_file_new_output(ZIOChannel *ioc)
{
    return zuvo_file_new_impl(ioc, true);
}

ZUVOFile *zuvo_file_new_input(ZIOChannel *ioc)
{
    return zuvo_file_new_impl(ioc, false);
}

ZIOChannel *zuvo_file_get_ioc(ZUVOFile *f)
{
    return f->ioc;
}

int zuvo_file_get_error(ZUVOFile *f)
{
    return f->last_error;
}

int zuvo_file_get_error_obj(ZUVOFile *f, Error **errp)
{
    if (f->last_error && errp) {
        if (f->last_error_obj) {
            *errp = error_copy(f->last_error_obj);
        } else {
            error_setg_errno(errp, -f->last_error, "Channel error");
        }
    }
    return f->last_error;
}

void zuvo_file_set_error_obj(ZUVOFile *f, int ret, Error *err)
{
    if (f->last_error == 0 && ret) {
        f->last_error = ret;
        f->last_error_obj = err;
    } else if (err) {
        error_report_err(err);
    }
}

void zuvo_file_set_error(ZUVOFile *f, int ret)
{
    zuvo_file_set_error_obj(f, ret, nullptr);
}

int zuvo_fflush(ZUVOFile *f)
{
    if (!f->is_writable || f->last_error) {
        return f->last_error;
    }
    if (f->buf_index) {
        Error *err = nullptr;
        if (zio_channel_write_all(f->ioc, reinterpret_cast<const char *>(f->buf), f->buf_index,
                                  &err) < 0) {
            zuvo_file_set_error_obj(f, -EIO, err);
        }
        f->buf_index = 0;
    }
    return f->last_error;
}

int zuvo_fclose(ZUVOFile *f)
{
    zuvo_fflush(f);
    int ret = f->last_error;
    Error *err = nullptr;
    if (zio_channel_close(f->ioc, &err) < 0 && ret == 0) {
        ret = -EIO;
    }
    error_free(err);
    object_unref(OBJECT(f->ioc));
    error_free(f->last_error_obj);
    delete f;
    return ret;
}

// ---- Writing -------------------------------------------------------------------------

void zuvo_put_buffer(ZUVOFile *f, const uint8_t *buf, size_t size)
{
    assert(f->is_writable && "writing to an input stream");
    while (size && !f->last_error) {
        size_t l = MIN(size, (size_t)IO_BUF_SIZE - f->buf_index);
        memcpy(f->buf + f->buf_index, buf, l);
        f->buf_index += l;
        buf += l;
        size -= l;
        if (f->buf_index == IO_BUF_SIZE) {
            zuvo_fflush(f);
        }
    }
}

void zuvo_put_byte(ZUVOFile *f, int v)
{
    uint8_t b = (uint8_t)v;
    zuvo_put_buffer(f, &b, 1);
}

void zuvo_put_be16(ZUVOFile *f, unsigned int v)
{
    zuvo_put_byte(f, (int)(v >> 8));
    zuvo_put_byte(f, (int)v);
}

void zuvo_put_be32(ZUVOFile *f, unsigned int v)
{
    zuvo_put_be16(f, v >> 16);
    zuvo_put_be16(f, v & 0xffff);
}

void zuvo_put_be64(ZUVOFile *f, uint64_t v)
{
    zuvo_put_be32(f, (unsigned int)(v >> 32));
    zuvo_put_be32(f, (unsigned int)v);
}

void zuvo_put_counted_string(ZUVOFile *f, const char *str)
{
    size_t len = strlen(str);
    assert(len < 256 && "a counted string is at most 255 bytes");
    zuvo_put_byte(f, (int)len);
    zuvo_put_buffer(f, reinterpret_cast<const uint8_t *>(str), len);
}

// ---- Reading -------------------------------------------------------------------------

// Reads more from the channel behind what is buffered; the bytes added.
static ssize_t zuvo_fill_buffer(ZUVOFile *f)
{
    assert(!f->is_writable && "reading from an output stream");
    size_t pending = f->buf_size - f->buf_index;
    if (pending) {
        memmove(f->buf, f->buf + f->buf_index, pending);
    }
    f->buf_index = 0;
    f->buf_size = pending;
    if (f->last_error) {
        return 0;
    }
    Error *err = nullptr;
    ssize_t len = zio_channel_read(f->ioc, reinterpret_cast<char *>(f->buf) + pending,
                                   IO_BUF_SIZE - pending, &err);
    if (len > 0) {
        f->buf_size += (size_t)len;
    } else {
        // End of stream and read failures both end the load.
        zuvo_file_set_error_obj(f, -EIO, err);
    }
    return len;
}

size_t zuvo_peek_buffer(ZUVOFile *f, uint8_t **buf, size_t size, size_t offset)
{
    assert(offset < IO_BUF_SIZE && size <= IO_BUF_SIZE - offset);
    while (f->buf_size - f->buf_index < offset + size) {
        if (zuvo_fill_buffer(f) <= 0) {
            break;
        }
    }
    size_t avail = f->buf_size - f->buf_index;
    if (avail <= offset) {
        return 0;
    }
    *buf = f->buf + f->buf_index + offset;
    return MIN(avail - offset, size);
}

int zuvo_peek_byte(ZUVOFile *f, int offset)
{
    uint8_t *p = nullptr;
    if (zuvo_peek_buffer(f, &p, 1, (size_t)offset) != 1) {
        return 0;
    }
    return *p;
}

void zuvo_file_skip(ZUVOFile *f, int size)
{
    if (f->buf_index + (size_t)size <= f->buf_size) {
        f->buf_index += (size_t)size;
    }
}

size_t zuvo_get_buffer(ZUVOFile *f, uint8_t *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        uint8_t *src = nullptr;
        size_t n = zuvo_peek_buffer(f, &src, MIN(size - done, (size_t)IO_BUF_SIZE), 0);
        if (n == 0) {
            break;
        }
        memcpy(buf + done, src, n);
        zuvo_file_skip(f, (int)n);
        done += n;
    }
    return done;
}

int zuvo_get_byte(ZUVOFile *f)
{
    int v = zuvo_peek_byte(f, 0);
    zuvo_file_skip(f, 1);
    return v;
}

unsigned int zuvo_get_be16(ZUVOFile *f)
{
    unsigned int v = (unsigned int)zuvo_get_byte(f) << 8;
    return v | (unsigned int)zuvo_get_byte(f);
}

unsigned int zuvo_get_be32(ZUVOFile *f)
{
    unsigned int v = zuvo_get_be16(f) << 16;
    return v | zuvo_get_be16(f);
}

uint64_t zuvo_get_be64(ZUVOFile *f)
{
    uint64_t v = (uint64_t)zuvo_get_be32(f) << 32;
    return v | zuvo_get_be32(f);
}

size_t zuvo_get_counted_string(ZUVOFile *f, char buf[256])
{
    size_t len = (size_t)zuvo_get_byte(f);
    size_t res = zuvo_get_buffer(f, reinterpret_cast<uint8_t *>(buf), len);
    buf[res] = 0;
    return res == len ? len : 0;
}
