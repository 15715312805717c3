// "ringbuf" (and its old name "memory"): keeps the newest bytes written, the
// oldest overwritten once the ring is full; it never delivers input.
#include "util/osdep.h"

#include "chardev/char-ringbuf.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

#include "trace/trace-chardev.h"

enum { RINGBUF_DEFAULT_SIZE = 65536 };

size_t ringbuf_count(const Chardev *chr)
{
    const RingBufChardev *d = reinterpret_cast<const RingBufChardev *>(chr);
    return d->prod - d->cons;
}

static int ringbuf_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    RingBufChardev *d = RINGBUF_CHARDEV(chr);
    if (!buf || len < 0) {
        return -1;
    }
    for (int i = 0; i < len; i++) {
        d->cbuf[d->prod++ & (d->size - 1)] = buf[i];
        if (d->prod - d->cons > d->size) {
            d->cons = d->prod - d->size;
        }
    }
    trace_chr_ringbuf_write(chr->label, len);
    return len;
}

int ringbuf_chr_read(Chardev *chr, uint8_t *buf, int len)
{
    RingBufChardev *d = RINGBUF_CHARDEV(chr);
    int i;

    zuvo_mutex_lock(&chr->chr_write_lock);
    for (i = 0; i < len && d->cons != d->prod; i++) {
        buf[i] = d->cbuf[d->cons++ & (d->size - 1)];
    }
    zuvo_mutex_unlock(&chr->chr_write_lock);
    return i;
}

static bool ringbuf_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevRingbuf *opts = backend->u.ringbuf.data;
    RingBufChardev *d = RINGBUF_CHARDEV(chr);
    int64_t size = opts->has_size ? opts->size : int64_t{RINGBUF_DEFAULT_SIZE};

    // The size is a power of two below 2 GiB: larger rings would not fit
    // the counts the ring commands hand out.
    if (size <= 0 || size > INT32_MAX || (size & (size - 1))) {
        error_setg(errp, "size of ringbuf chardev must be power of two");
        return false;
    }
    d->size = (size_t)size;
    d->prod = 0;
    d->cons = 0;
    d->cbuf = static_cast<uint8_t *>(g_malloc0(d->size));
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    return true;
}

static void ringbuf_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **)
{
    ChardevRingbuf *ring = g_new0(ChardevRingbuf, 1);
    backend->type = CHARDEV_BACKEND_KIND_RINGBUF;
    zuvo_chr_parse_common(opts, zuvo_chr_common(ring));
    // Kept whole: a size of 4 GiB must be refused, not wrap to "unset".
    uint64_t val = zuvo_opt_get_size(opts, "size", 0);
    if (val != 0) {
        ring->has_size = true;
        ring->size = val > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)val;
    }
    backend->u.ringbuf.data = ring;
}

static void ringbuf_finalize(Object *obj)
{
    RingBufChardev *d = RINGBUF_CHARDEV(obj);
    g_free(d->cbuf);
}

static void char_ringbuf_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = ringbuf_chr_parse;
    cc->chr_open = ringbuf_chr_open;
    cc->chr_write = ringbuf_chr_write;
}

static const TypeInfo char_ringbuf_type_info = {
    .name = TYPE_CHARDEV_RINGBUF,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(RingBufChardev),
    .instance_finalize = ringbuf_finalize,
    .class_init = char_ringbuf_class_init,
};

// The old name of the ring buffer.
static const TypeInfo char_memory_type_info = {
    .name = TYPE_CHARDEV_MEMORY,
    .parent = TYPE_CHARDEV_RINGBUF,
};

static void register_types(void)
{
    type_register_static(&char_ringbuf_type_info);
    type_register_static(&char_memory_type_info);
}

type_init(register_types);
