// "rng-egd": asks an entropy daemon speaking the EGD protocol, behind a
// character device, for bytes and hands its answers to the queued requests
// in order.
#include "util/osdep.h"

#include "backends/rng.h"
#include "util/error.h"
#include "util/module.h"

void rng_egd_build_requests(size_t size, GByteArray *out)
{
    while (size > 0) {
        uint8_t len = MIN(size, (size_t)RNG_EGD_MAX_CHUNK);
        const uint8_t header[2] = {RNG_EGD_CMD_READ_BLOCKING, len};
        g_byte_array_append(out, header, sizeof(header));
        size -= len;
    }
}

static void rng_egd_request_entropy(RngBackend *b, RngRequest *req)
{
    RngEgd *s = RNG_EGD(b);
    g_autoptr(GByteArray) commands = g_byte_array_new();
    rng_egd_build_requests(req->size, commands);
    // A failed write leaves the request queued until cancelled or freed.
    for (guint off = 0; off < commands->len; off += 2) {
        zuvo_chr_fe_write_all(&s->chr, commands->data + off, 2);
    }
}

int rng_egd_chr_can_read(void *opaque)
{
    RngEgd *s = static_cast<RngEgd *>(opaque);
    size_t missing = 0;
    RngRequest *req;
    ZSIMPLEQ_FOREACH(req, &s->parent.requests, next)
    {
        missing += req->size - req->offset;
    }
    // At most 65536 bytes per request; the sum only overflows an int with
    // tens of thousands of requests queued, which the caller then takes
    // in pieces.
    return (int)MIN(missing, (size_t)INT_MAX);
}

void rng_egd_chr_read(void *opaque, const uint8_t *buf, int size)
{
    RngEgd *s = static_cast<RngEgd *>(opaque);
    size_t buf_offset = 0;
    size_t total = size > 0 ? (size_t)size : 0;

    while (buf_offset < total && !ZSIMPLEQ_EMPTY(&s->parent.requests)) {
        RngRequest *req = ZSIMPLEQ_FIRST(&s->parent.requests);
        size_t len = MIN(total - buf_offset, req->size - req->offset);

        memcpy(req->data + req->offset, buf + buf_offset, len);
        buf_offset += len;
        req->offset += len;

        if (req->offset == req->size) {
            req->receive_entropy(req->opaque, req->data, req->size);
            rng_backend_finalize_request(&s->parent, req);
        }
    }
}

static void rng_egd_opened(RngBackend *b, Error **errp)
{
    RngEgd *s = RNG_EGD(b);

    if (!s->chr_name) {
        error_setg(errp, "Parameter '%s' expects %s", "chardev", "a valid character device");
        return;
    }
    Chardev *chr = zuvo_chr_find(s->chr_name);
    if (!chr) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", s->chr_name);
        return;
    }
    if (!zuvo_chr_fe_init(&s->chr, chr, errp)) {
        return;
    }
    zuvo_chr_fe_set_handlers(&s->chr, rng_egd_chr_can_read, rng_egd_chr_read, nullptr, nullptr, s,
                             nullptr, true);
}

static void rng_egd_set_chardev(Object *obj, const char *value, Error **errp)
{
    RngBackend *b = RNG_BACKEND(obj);
    RngEgd *s = RNG_EGD(obj);

    if (b->opened) {
        error_setg(errp, "Property 'chardev' can no longer be set");
        return;
    }
    g_free(s->chr_name);
    s->chr_name = g_strdup(value);
}

static char *rng_egd_get_chardev(Object *obj, Error **)
{
    RngEgd *s = RNG_EGD(obj);
    Chardev *chr = s->chr.chr;
    return chr && chr->label ? g_strdup(chr->label) : nullptr;
}

static void rng_egd_finalize(Object *obj)
{
    RngEgd *s = RNG_EGD(obj);
    zuvo_chr_fe_deinit(&s->chr, false);
    g_free(s->chr_name);
    s->chr_name = nullptr;
}

static void rng_egd_class_init(ObjectClass *klass, const void *)
{
    RngBackendClass *rbc = RNG_BACKEND_CLASS(klass);
    rbc->request_entropy = rng_egd_request_entropy;
    rbc->opened = rng_egd_opened;
    object_class_property_add_str(klass, "chardev", rng_egd_get_chardev, rng_egd_set_chardev);
}

static void rng_egd_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_RNG_EGD,
        .parent = TYPE_RNG_BACKEND,
        .instance_size = sizeof(RngEgd),
        .instance_finalize = rng_egd_finalize,
        .class_init = rng_egd_class_init,
    };
    type_register_static(&info);
}
type_init(rng_egd_register_types)
