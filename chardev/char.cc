// The character-device base: its class, the "chardev" option group, creation
// from options, a back-end description or the one-string legacy syntax, the
// "chardevs" registry, the write path with its lock, retry and log file.
#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "chardev/char-mux.h"
#include "chardev/char.h"
#include "monitor/monitor-hmp-new.h"
#include "replay/replay-char.h"
#include "replay/replay.h"
#include "util/config-file.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/osdep-host.h"
#include "zapi/zapi-visit-char.h"

#include "trace/trace-chardev.h"

// ---- Registry -----------------------------------------------------------------

Object *get_chardevs_root(void)
{
    return object_get_container("chardevs");
}

// ---- Event and byte paths -----------------------------------------------------

static void chr_be_event(Chardev *s, ZUVOChrEvent event)
{
    CharFrontend *be = s->fe;
    if (!be || !be->chr_event) {
        return;
    }
    be->chr_event(be->opaque, event);
}

void zuvo_chr_be_event(Chardev *s, ZUVOChrEvent event)
{
    // Keep track of the open state for front ends attached later.
    switch (event) {
    case CHR_EVENT_OPENED:
        s->be_open = 1;
        break;
    case CHR_EVENT_CLOSED:
        s->be_open = 0;
        break;
    case CHR_EVENT_BREAK:
    case CHR_EVENT_MUX_IN:
    case CHR_EVENT_MUX_OUT:
    case CHR_EVENT_RESIZE:
        break;
    }
    trace_chr_be_event(s->label, (int)event);
    // A device that only relays its back ends' events (the hub) has none.
    if (CHARDEV_GET_CLASS(s)->chr_be_event) {
        CHARDEV_GET_CLASS(s)->chr_be_event(s, event);
    }
}

// Writes the current UTC time and one space.
static void chr_write_stamp(Chardev *s, const char *stamp)
{
    if (zuvo_write_full(s->logfd, stamp, strlen(stamp)) < 0 ||
        zuvo_write_full(s->logfd, " ", 1) < 0) {
        return;
    }
}

// One stamp per line: the stamp of a line is written when its first byte
// arrives, so a line ending a buffer leaves the next stamp to the next call.
static void zuvo_chr_write_log(Chardev *s, const uint8_t *buf, size_t len)
{
    if (s->logfd < 0) {
        return;
    }
    if (!s->logtimestamp) {
        zuvo_write_full(s->logfd, buf, len);
        return;
    }
    if (len == 0) {
        return;
    }
    g_autofree char *stamp = real_time_iso8601();
    if (s->log_line_start) {
        chr_write_stamp(s, stamp);
        s->log_line_start = false;
    }
    const uint8_t *p = buf;
    size_t rest = len;
    for (;;) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(p, '\n', rest));
        if (!nl) {
            zuvo_write_full(s->logfd, p, rest);
            return;
        }
        size_t line = (size_t)(nl - p) + 1;
        zuvo_write_full(s->logfd, p, line);
        s->log_line_start = true;
        p += line;
        rest -= line;
        if (rest == 0) {
            return;
        }
        chr_write_stamp(s, stamp);
        s->log_line_start = false;
    }
}

static void chr_write_retry_sleep(void)
{
    if (zuvo_in_coroutine()) {
        ZuvoCoSleep w = {};
        zuvo_co_sleep_ns_wakeable(&w, ZUVO_CLOCK_REALTIME, 100000);
    } else {
        g_usleep(100);
    }
}

static int zuvo_chr_write_buffer(Chardev *s, const uint8_t *buf, int len, int *offset,
                                 bool write_all)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(s);
    int res = 0;
    *offset = 0;

    zuvo_mutex_lock(&s->chr_write_lock);
    // Another write still has its turn (its peer is busy): one that may
    // stop short finds the device busy instead of waiting behind it.
    bool busy = !write_all && s->chr_write_serving != s->chr_write_next;
    if (busy) {
        res = -1;
    } else {
        uint64_t ticket = s->chr_write_next++;
        while (s->chr_write_serving != ticket) {
            zuvo_cond_wait(&s->chr_write_turn, &s->chr_write_lock);
        }
        while (*offset < len) {
            res = cc->chr_write(s, buf + *offset, len - *offset);
            if (res < 0 && errno == EAGAIN && write_all) {
                trace_chr_write_retry(s->label);
                // The turn keeps other writes' bytes from coming between
                // this one's pieces; the lock is free meanwhile for the
                // device's other users (a disconnect, a reader).
                zuvo_mutex_unlock(&s->chr_write_lock);
                chr_write_retry_sleep();
                zuvo_mutex_lock(&s->chr_write_lock);
                continue;
            }
            if (res <= 0) {
                break;
            }
            *offset += res;
            if (!write_all) {
                break;
            }
        }
        s->chr_write_serving++;
        zuvo_cond_broadcast(&s->chr_write_turn);
    }
    int saved_errno = busy ? EAGAIN : errno;
    if (*offset > 0) {
        zuvo_chr_write_log(s, buf, (size_t)*offset);
    } else if (res < 0) {
        zuvo_chr_write_log(s, buf, (size_t)len);
    }
    zuvo_mutex_unlock(&s->chr_write_lock);
    errno = saved_errno;
    return res;
}

// Set while this thread makes a write the guest never sees; a multiplexer
// passes it on to its base device on the same thread.
static thread_local bool write_unlogged;

int zuvo_chr_write_unlogged(Chardev *s, const uint8_t *buf, int len)
{
    bool outer = write_unlogged;
    write_unlogged = true;
    int res = zuvo_chr_write(s, buf, len, false);
    write_unlogged = outer;
    return res;
}

int zuvo_chr_write(Chardev *s, const uint8_t *buf, int len, bool write_all)
{
    int offset = 0;
    int res;

    // An unlogged write happens when the host runs it (a prompt drawn from a
    // bottom half, output freed by a watch): no log could place it, and its
    // result matters to no device, so it goes as if nothing were recorded.
    bool recording = replay_mode == REPLAY_MODE_RECORD && !write_unlogged;
    bool logged = zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_REPLAY) && !write_unlogged;
    if (logged && replay_mode == REPLAY_MODE_PLAY) {
        replay_char_write_event_load(&res, &offset);
        if (offset < 0 || offset > len || res > len) {
            replay_log_does_not_fit("a character device write");
        }
        zuvo_chr_write_buffer(s, buf, offset, &offset, true);
        return res;
    }

    res = zuvo_chr_write_buffer(s, buf, len, &offset, recording ? true : write_all);

    if (logged && recording) {
        replay_char_write_event_save(res, offset);
    }
    if (res < 0) {
        return res;
    }
    return offset;
}

int zuvo_chr_be_can_write(Chardev *s)
{
    CharFrontend *be = s->fe;
    if (!be || !be->chr_can_read) {
        return 0;
    }
    int room = be->chr_can_read(be->opaque);
    if (replay_mode == REPLAY_MODE_RECORD && zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_REPLAY)) {
        // Queued input reaches the front end only where the log has it.
        room = MAX(room - replay_chr_be_queued(s), 0);
    }
    return room;
}

void zuvo_chr_be_write_impl(Chardev *s, const uint8_t *buf, int len)
{
    CharFrontend *be = s->fe;
    if (be && be->chr_read) {
        be->chr_read(be->opaque, buf, len);
    }
}

void zuvo_chr_be_write(Chardev *s, const uint8_t *buf, int len)
{
    if (zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_REPLAY)) {
        if (replay_mode == REPLAY_MODE_PLAY) {
            // The log supplies the bytes.
            return;
        }
        if (replay_mode == REPLAY_MODE_RECORD) {
            replay_chr_be_write(s, buf, len);
            return;
        }
    }
    zuvo_chr_be_write_impl(s, buf, len);
}

void zuvo_chr_be_update_read_handlers(Chardev *s, GMainContext *context)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(s);

    assert(zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_GCONTEXT) || !context);
    s->gcontext = context;
    if (cc->chr_update_read_handler) {
        cc->chr_update_read_handler(s);
    }
}

int zuvo_chr_add_client(Chardev *s, int fd)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(s);
    return cc->chr_add_client ? cc->chr_add_client(s, fd) : -1;
}

int zuvo_chr_wait_connected(Chardev *chr, Error **errp)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    return cc->chr_wait_connected ? cc->chr_wait_connected(chr, errp) : 0;
}

void zuvo_chr_resize(Chardev *chr, uint16_t cols, uint16_t rows)
{
    if (cols == chr->cols && rows == chr->rows) {
        return;
    }
    chr->cols = cols;
    chr->rows = rows;
    if (chr->be_open) {
        zuvo_chr_be_event(chr, CHR_EVENT_RESIZE);
    }
}

char *zuvo_chr_get_filename(Chardev *chr)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->chr_get_filename) {
        return cc->chr_get_filename(chr);
    }
    const char *name = object_get_typename(OBJECT(chr));
    const char *kind;
    if (strstart(name, "chardev-", &kind)) {
        return g_strdup(kind);
    }
    return g_strdup(name);
}

const char *zuvo_chr_get_pty_name(Chardev *chr)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    return cc->chr_get_pty_name ? cc->chr_get_pty_name(chr) : nullptr;
}

GSource *zuvo_chr_timeout_add_ms(Chardev *chr, unsigned int ms, GSourceFunc func, void *private_)
{
    GSource *source = g_timeout_source_new(ms);
    assert(func);
    g_source_set_callback(source, func, private_, nullptr);
    g_source_attach(source, chr->gcontext);
    return source;
}

void remove_fd_in_watch(Chardev *chr)
{
    if (chr->gsource) {
        g_source_destroy(chr->gsource);
        g_source_unref(chr->gsource);
        chr->gsource = nullptr;
    }
}

void remove_listener_fd_in_watch(Chardev *chr)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->chr_listener_cleanup) {
        cc->chr_listener_cleanup(chr);
    }
}

// ---- Features ---------------------------------------------------------------------

bool zuvo_chr_has_feature(Chardev *chr, ChardevFeature feature)
{
    return (chr->features >> feature) & 1;
}

void zuvo_chr_set_feature(Chardev *chr, ChardevFeature feature)
{
    chr->features |= 1UL << feature;
}

void zuvo_chr_clear_feature(Chardev *chr, ChardevFeature feature)
{
    chr->features &= ~(1UL << feature);
}

void zuvo_chardev_set_replay(Chardev *chr, Error **errp)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    if (CHARDEV_GET_CLASS(chr)->chr_ioctl) {
        error_setg(errp, "Replay: ioctl is not supported for serial devices yet");
        return;
    }
    zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_REPLAY);
    replay_register_char_driver(chr);
}

// ---- The base class -----------------------------------------------------------

static int null_chr_write(Chardev *, const uint8_t *, int len)
{
    return len;
}

static void char_init(Object *obj)
{
    Chardev *chr = CHARDEV(obj);

    chr->handover_yank_instance = false;
    chr->logfd = -1;
    chr->log_line_start = true;
    zuvo_mutex_init(&chr->chr_write_lock);
    zuvo_cond_init(&chr->chr_write_turn);
    if (CHARDEV_GET_CLASS(chr)->chr_update_read_handler) {
        zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT);
    }
}

static void char_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);

    if (chr->fe) {
        chr->fe->chr = nullptr;
    }
    g_free(chr->label);
    if (chr->logfd != -1) {
        close(chr->logfd);
    }
    zuvo_cond_destroy(&chr->chr_write_turn);
    zuvo_mutex_destroy(&chr->chr_write_lock);
}

static void char_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = null_chr_write;
    cc->chr_be_event = chr_be_event;
}

static const TypeInfo char_type_info = {
    .name = TYPE_CHARDEV,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Chardev),
    .instance_init = char_init,
    .instance_finalize = char_finalize,
    .abstract = true,
    .class_size = sizeof(ChardevClass),
    .class_init = char_class_init,
};

// ---- Creation -----------------------------------------------------------------------

static bool chardev_open_logfile(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    // Every kind's data begins with the common members.
    ChardevCommon *common = backend ? backend->u.null.data : nullptr;
    if (!common || !common->logfile) {
        return true;
    }
    int flags = O_WRONLY;
    if (common->has_logappend && common->logappend) {
        flags |= O_APPEND;
    } else {
        flags |= O_TRUNC;
    }
    chr->logfd = zuvo_create(common->logfile, flags, 0666, errp);
    if (chr->logfd < 0) {
        return false;
    }
    if (common->has_logtimestamp && common->logtimestamp) {
        chr->logtimestamp = true;
    }
    return true;
}

// The class a device of class OC is made of.
static ObjectClass *chardev_implementation(ObjectClass *oc)
{
    const char *(*pick)(void) = CHARDEV_CLASS(oc)->chr_implementation;
    const char *name = pick ? pick() : nullptr;
    ObjectClass *impl = name ? object_class_by_name(name) : nullptr;
    return impl && object_class_dynamic_cast(impl, TYPE_CHARDEV) ? impl : oc;
}

Chardev *chardev_new(const char *id, const char *typename_, ChardevBackend *backend,
                     GMainContext *gcontext, bool handover_yank_instance, Error **errp)
{
    assert(g_str_has_prefix(typename_, "chardev-"));
    assert(id);
    ObjectClass *named = object_class_by_name(typename_);
    if (named && object_class_dynamic_cast(named, TYPE_CHARDEV)) {
        typename_ = object_class_get_name(chardev_implementation(named));
    }

    Object *obj = object_new(typename_);
    Chardev *chr = CHARDEV(obj);
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    chr->handover_yank_instance = handover_yank_instance;
    chr->label = g_strdup(id);
    chr->gcontext = gcontext;

    if (!chardev_open_logfile(chr, backend, errp)) {
        object_unref(obj);
        return nullptr;
    }
    if (cc->chr_open && !cc->chr_open(chr, backend, errp)) {
        object_unref(obj);
        return nullptr;
    }
    trace_chardev_new(id, typename_);
    return chr;
}

Chardev *zuvo_chardev_new(const char *id, const char *typename_, ChardevBackend *backend,
                          GMainContext *gcontext, Error **errp)
{
    g_autofree char *genid = nullptr;
    if (!id) {
        genid = id_generate(ID_CHR);
        id = genid;
    }
    Chardev *chr = chardev_new(id, typename_, backend, gcontext, false, errp);
    if (!chr) {
        return nullptr;
    }
    if (!object_property_try_add_child(get_chardevs_root(), id, OBJECT(chr), errp)) {
        object_unref(OBJECT(chr));
        return nullptr;
    }
    object_unref(OBJECT(chr));
    return chr;
}

const ChardevClass *char_get_class(const char *driver, Error **errp)
{
    g_autofree char *tname = g_strdup_printf("chardev-%s", driver);
    ObjectClass *oc = module_object_class_by_name(tname);

    if (!oc || !object_class_dynamic_cast(oc, TYPE_CHARDEV) || CHARDEV_CLASS(oc)->internal) {
        error_setg(errp, "'%s' is not a valid char driver name", driver);
        return nullptr;
    }
    if (object_class_is_abstract(oc)) {
        error_setg(errp, "Parameter '%s' expects %s", "driver", "a non-abstract device type");
        return nullptr;
    }
    return CHARDEV_CLASS(chardev_implementation(oc));
}

struct ChardevClassForeach {
    void (*fn)(const char *name, void *opaque);
    void *opaque;
};

static void chardev_class_foreach_one(ObjectClass *klass, void *opaque)
{
    auto *f = static_cast<ChardevClassForeach *>(opaque);
    const char *kind;
    if (!strstart(object_class_get_name(klass), "chardev-", &kind) ||
        CHARDEV_CLASS(klass)->internal) {
        return;
    }
    f->fn(kind, f->opaque);
}

void chardev_class_foreach(void (*fn)(const char *name, void *opaque), void *opaque)
{
    ChardevClassForeach f = {fn, opaque};
    object_class_foreach(chardev_class_foreach_one, TYPE_CHARDEV, false, &f);
}

void zuvo_chr_parse_common(ZuvoOpts *opts, ChardevCommon *backend)
{
    const char *logfile = zuvo_opt_get(opts, "logfile");

    backend->logfile = g_strdup(logfile);
    backend->has_logappend = true;
    backend->logappend = zuvo_opt_get_bool(opts, "logappend", false);
    backend->has_logtimestamp = true;
    backend->logtimestamp = zuvo_opt_get_bool(opts, "logtimestamp", false);
}

ChardevBackend *zuvo_chr_parse_opts(ZuvoOpts *opts, Error **errp)
{
    const char *name = zuvo_opt_get(opts, "backend");
    const char *id = zuvo_opts_id(opts);

    if (!name) {
        error_setg(errp, "chardev: \"%s\" missing backend", id);
        return nullptr;
    }
    const ChardevClass *cc = char_get_class(name, errp);
    if (!cc) {
        return nullptr;
    }
    static const char *const size_opts[] = {"width", "height", "cols", "rows", nullptr};
    if (!cc->supports_size_opts && zuvo_opt_has_any(opts, size_opts)) {
        error_setg(errp, "chardev '%s' does not support size options", id);
        return nullptr;
    }
    if (!cc->supports_encoding_opts && zuvo_opt_get(opts, "encoding")) {
        error_setg(errp, "chardev '%s' does not support encoding option", id);
        return nullptr;
    }

    ChardevBackend *backend = g_new0(ChardevBackend, 1);
    backend->type = CHARDEV_BACKEND_KIND_NULL;
    if (cc->chr_parse) {
        Error *local_err = nullptr;
        cc->chr_parse(opts, backend, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            zapi_free_ChardevBackend(backend);
            return nullptr;
        }
    } else {
        ChardevCommon *ccom = g_new0(ChardevCommon, 1);
        zuvo_chr_parse_common(opts, ccom);
        backend->u.null.data = ccom;
    }
    return backend;
}

static void help_string_append(const char *name, void *opaque)
{
    GString *str = static_cast<GString *>(opaque);
    g_string_append_printf(str, "\n  %s", name);
}

static Chardev *do_zuvo_chr_new_from_opts(ZuvoOpts *opts, GMainContext *context, bool replay,
                                          Error **errp)
{
    const char *name = zuvo_opt_get(opts, "backend");
    const char *id = zuvo_opts_id(opts);

    if (name && (strcmp(name, "help") == 0 || strcmp(name, "?") == 0)) {
        g_autoptr(GString) str = g_string_new("");
        chardev_class_foreach(help_string_append, str);
        zuvo_printf("Available chardev backend types: %s\n", str->str);
        return nullptr;
    }
    if (!id) {
        error_setg(errp, "chardev: no id specified");
        return nullptr;
    }

    ChardevBackend *backend = zuvo_chr_parse_opts(opts, errp);
    if (!backend) {
        return nullptr;
    }
    const ChardevClass *cc = char_get_class(name, errp);
    if (!cc) {
        zapi_free_ChardevBackend(backend);
        return nullptr;
    }

    Chardev *chr = nullptr;
    Chardev *base = nullptr;
    if (zuvo_opt_get_bool(opts, "mux", false)) {
        if (!char_get_class("mux", errp)) {
            zapi_free_ChardevBackend(backend);
            return nullptr;
        }
        g_autofree char *bid = g_strdup_printf("%s-base", id);
        base =
            zuvo_chardev_new(bid, object_class_get_name(OBJECT_CLASS(cc)), backend, context, errp);
        if (base) {
            zapi_free_ChardevBackend(backend);
            backend = g_new0(ChardevBackend, 1);
            backend->type = CHARDEV_BACKEND_KIND_MUX;
            backend->u.mux.data = g_new0(ChardevMux, 1);
            backend->u.mux.data->chardev = g_strdup(bid);
            chr = zuvo_chardev_new(id, TYPE_CHARDEV_MUX, backend, context, errp);
            if (!chr) {
                object_unparent(OBJECT(base));
                base = nullptr;
            }
        }
    } else {
        chr = zuvo_chardev_new(id, object_class_get_name(OBJECT_CLASS(cc)), backend, context, errp);
        base = chr;
    }
    zapi_free_ChardevBackend(backend);

    if (chr && replay) {
        Error *local_err = nullptr;
        zuvo_chardev_set_replay(base, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            object_unparent(OBJECT(chr));
            if (base != chr) {
                object_unparent(OBJECT(base));
            }
            return nullptr;
        }
    }
    return chr;
}

Chardev *zuvo_chr_new_from_opts(ZuvoOpts *opts, GMainContext *context, Error **errp)
{
    return do_zuvo_chr_new_from_opts(opts, context, false, errp);
}

// ---- The legacy one-string syntax ---------------------------------------------------

// Parses "HOST:PORT" (host up to 64, port up to 32 characters, PORT ending at
// one of STOPS) or ":PORT"; returns the characters taken or -1.
static int parse_host_port(const char *p, const char *stops, char host[65], char port[33])
{
    size_t hlen = strcspn(p, ":");
    if (p[hlen] != ':' || hlen > 64) {
        return -1;
    }
    const char *q = p + hlen + 1;
    size_t plen = strcspn(q, stops);
    if (plen == 0 || plen > 32) {
        return -1;
    }
    memcpy(host, p, hlen);
    host[hlen] = '\0';
    memcpy(port, q, plen);
    port[plen] = '\0';
    return (int)(hlen + 1 + plen);
}

// "N" then "x" then "N" for pixels, or "NC" "x" "NC" for cells, each number at
// most 7 digits.
static bool parse_vc_size(const char *p, bool cells, char w[8], char h[8])
{
    auto digits = [](const char *&s, char out[8]) {
        size_t n = strspn(s, "0123456789");
        if (n == 0 || n > 7) {
            return false;
        }
        memcpy(out, s, n);
        out[n] = '\0';
        s += n;
        return true;
    };
    if (!digits(p, w) || (cells && *p++ != 'C') || *p++ != 'x' || !digits(p, h)) {
        return false;
    }
    return !cells || *p == 'C';
}

static bool chr_parse_compat_vc(ZuvoOpts *opts, const char *p)
{
    zuvo_opt_set(opts, "backend", "vc", &error_abort);
    if (*p != ':') {
        return true;
    }
    p++;
    char w[8], h[8];
    if (parse_vc_size(p, false, w, h)) {
        zuvo_opt_set(opts, "width", w, &error_abort);
        zuvo_opt_set(opts, "height", h, &error_abort);
        return true;
    }
    if (parse_vc_size(p, true, w, h)) {
        zuvo_opt_set(opts, "cols", w, &error_abort);
        zuvo_opt_set(opts, "rows", h, &error_abort);
        return true;
    }
    return false;
}

static bool chr_parse_compat_socket(ZuvoOpts *opts, const char *filename, const char *p)
{
    char host[65], port[33];
    int pos = parse_host_port(p, ",", host, port);
    if (pos < 0) {
        return false;
    }
    zuvo_opt_set(opts, "backend", "socket", &error_abort);
    zuvo_opt_set(opts, "host", host, &error_abort);
    zuvo_opt_set(opts, "port", port, &error_abort);
    if (p[pos] == ',') {
        Error *local_err = nullptr;
        if (!zuvo_opts_do_parse(opts, p + pos + 1, nullptr, &local_err)) {
            error_report_err(local_err);
            return false;
        }
    }
    if (strstart(filename, "telnet:", nullptr)) {
        zuvo_opt_set(opts, "telnet", "on", &error_abort);
    } else if (strstart(filename, "tn3270:", nullptr)) {
        zuvo_opt_set(opts, "tn3270", "on", &error_abort);
    } else if (strstart(filename, "websocket:", nullptr)) {
        zuvo_opt_set(opts, "websocket", "on", &error_abort);
    }
    return true;
}

static bool chr_parse_compat_udp(ZuvoOpts *opts, const char *p)
{
    char host[65], port[33];
    int pos = parse_host_port(p, "@,", host, port);
    if (pos < 0) {
        return false;
    }
    zuvo_opt_set(opts, "backend", "udp", &error_abort);
    zuvo_opt_set(opts, "host", host, &error_abort);
    zuvo_opt_set(opts, "port", port, &error_abort);
    if (p[pos] == '@') {
        p += pos + 1;
        if (parse_host_port(p, ",", host, port) < 0) {
            return false;
        }
        zuvo_opt_set(opts, "localaddr", host, &error_abort);
        zuvo_opt_set(opts, "localport", port, &error_abort);
    }
    return true;
}

// Fills OPTS from FILENAME; false deletes the set (any message is given here).
static bool chr_parse_compat_fill(ZuvoOpts *opts, const char *filename)
{
    static const char *const plain[] = {"null",    "pty",     "msmouse", "wctablet",
                                        "braille", "testdev", "stdio"};
    static const struct {
        const char *prefix;
        const char *backend;
    } with_path[] = {{"file:", "file"}, {"pipe:", "pipe"}, {"pty:", "pty"}};
    const char *p;

    for (const char *name : plain) {
        if (strcmp(filename, name) == 0) {
            zuvo_opt_set(opts, "backend", filename, &error_abort);
            return true;
        }
    }
    if (strstart(filename, "vc", &p)) {
        return chr_parse_compat_vc(opts, p);
    }
    if (strcmp(filename, "con:") == 0) {
        zuvo_opt_set(opts, "backend", "console", &error_abort);
        return true;
    }
    if (strstart(filename, "COM", nullptr)) {
        zuvo_opt_set(opts, "backend", "serial", &error_abort);
        zuvo_opt_set(opts, "path", filename, &error_abort);
        return true;
    }
    for (const auto &row : with_path) {
        if (strstart(filename, row.prefix, &p)) {
            zuvo_opt_set(opts, "backend", row.backend, &error_abort);
            zuvo_opt_set(opts, "path", p, &error_abort);
            return true;
        }
    }
    if (strstart(filename, "tcp:", &p) || strstart(filename, "telnet:", &p) ||
        strstart(filename, "tn3270:", &p) || strstart(filename, "websocket:", &p)) {
        return chr_parse_compat_socket(opts, filename, p);
    }
    if (strstart(filename, "udp:", &p)) {
        return chr_parse_compat_udp(opts, p);
    }
    if (strstart(filename, "unix:", &p)) {
        zuvo_opt_set(opts, "backend", "socket", &error_abort);
        Error *local_err = nullptr;
        if (!zuvo_opts_do_parse(opts, p, "path", &local_err)) {
            error_report_err(local_err);
            return false;
        }
        return true;
    }
    if (strstart(filename, "/dev/parport", nullptr) || strstart(filename, "/dev/ppi", nullptr)) {
        zuvo_opt_set(opts, "backend", "parallel", &error_abort);
        zuvo_opt_set(opts, "path", filename, &error_abort);
        return true;
    }
    if (strstart(filename, "/dev/", nullptr)) {
        zuvo_opt_set(opts, "backend", "serial", &error_abort);
        zuvo_opt_set(opts, "path", filename, &error_abort);
        return true;
    }
    error_report("'%s' is not a valid char driver", filename);
    return false;
}

ZuvoOpts *zuvo_chr_parse_compat(const char *label, const char *filename, bool permit_mux_mon)
{
    Error *local_err = nullptr;
    ZuvoOpts *opts = zuvo_opts_create(zuvo_find_opts("chardev"), label, true, &local_err);
    if (!opts) {
        error_report_err(local_err);
        return nullptr;
    }
    const char *p;
    if (strstart(filename, "mon:", &p)) {
        if (!permit_mux_mon) {
            error_report("mon: isn't supported in this context");
            zuvo_opts_del(opts);
            return nullptr;
        }
        filename = p;
        zuvo_opt_set(opts, "mux", "on", &error_abort);
        if (strcmp(filename, "stdio") == 0) {
            // Ctrl-C belongs to the monitor's escape handling then.
            zuvo_opt_set(opts, "signal", "off", &error_abort);
        }
    }
    if (!chr_parse_compat_fill(opts, filename)) {
        zuvo_opts_del(opts);
        return nullptr;
    }
    return opts;
}

Chardev *zuvo_chr_new_from_name(const char *label, const char *filename, bool permit_mux_mon,
                                GMainContext *context, bool replay)
{
    const char *p;
    Error *err = nullptr;

    if (strstart(filename, "chardev:", &p)) {
        Chardev *chr = zuvo_chr_find(p);
        if (chr && replay) {
            zuvo_chardev_set_replay(chr, &err);
            if (err) {
                error_report_err(err);
                return nullptr;
            }
        }
        return chr;
    }

    ZuvoOpts *opts = zuvo_chr_parse_compat(label, filename, permit_mux_mon);
    if (!opts) {
        return nullptr;
    }
    Chardev *chr = do_zuvo_chr_new_from_opts(opts, context, replay, &err);
    if (err) {
        error_report_err(err);
        err = nullptr;
    }
    if (chr && zuvo_opt_get_bool(opts, "mux", false)) {
        assert(permit_mux_mon);
        if (!monitor_new_hmp(nullptr, chr->label, true, &err)) {
            error_report_err(err);
            // The multiplexer's base goes with it.
            MuxChardev *mux = MUX_CHARDEV(chr);
            Chardev *base = mux->chr.chr;
            object_unparent(OBJECT(chr));
            if (base) {
                object_unparent(OBJECT(base));
            }
            chr = nullptr;
        }
    }
    zuvo_opts_del(opts);
    return chr;
}

Chardev *zuvo_chr_new(const char *label, const char *filename, GMainContext *context)
{
    return zuvo_chr_new_from_name(label, filename, false, context, true);
}

Chardev *zuvo_chr_new_noreplay(const char *label, const char *filename, bool permit_mux_mon,
                               GMainContext *context)
{
    return zuvo_chr_new_from_name(label, filename, permit_mux_mon, context, false);
}

Chardev *zuvo_chr_new_mux_mon(const char *label, const char *filename, GMainContext *context)
{
    return zuvo_chr_new_from_name(label, filename, true, context, true);
}

Chardev *zuvo_chr_find(const char *name)
{
    Object *obj = object_resolve_path_component(get_chardevs_root(), name);
    if (!obj) {
        return nullptr;
    }
    return reinterpret_cast<Chardev *>(object_dynamic_cast(obj, TYPE_CHARDEV));
}

void zuvo_chr_cleanup(void)
{
    object_unparent(get_chardevs_root());
}

// ---- The option group ---------------------------------------------------------------

#define CHR_OPT(n, t)                                                                              \
    {                                                                                              \
        .name = n, .type = ZUVO_OPT_##t                                                            \
    }

ZuvoOptsList zuvo_chardev_opts = {
    .name = "chardev",
    .implied_opt_name = "backend",
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(zuvo_chardev_opts.head),
    .desc = {CHR_OPT("backend", STRING),
             CHR_OPT("path", STRING),
             CHR_OPT("input-path", STRING),
             CHR_OPT("host", STRING),
             CHR_OPT("port", STRING),
             CHR_OPT("fd", STRING),
             CHR_OPT("localaddr", STRING),
             CHR_OPT("localport", STRING),
             CHR_OPT("to", NUMBER),
             CHR_OPT("ipv4", BOOL),
             CHR_OPT("ipv6", BOOL),
             CHR_OPT("wait", BOOL),
             CHR_OPT("server", BOOL),
             CHR_OPT("delay", BOOL),
             CHR_OPT("nodelay", BOOL),
             CHR_OPT("reconnect-ms", NUMBER),
             CHR_OPT("telnet", BOOL),
             CHR_OPT("tn3270", BOOL),
             CHR_OPT("tls-creds", STRING),
             CHR_OPT("tls-authz", STRING),
             CHR_OPT("websocket", BOOL),
             CHR_OPT("width", NUMBER),
             CHR_OPT("height", NUMBER),
             CHR_OPT("cols", NUMBER),
             CHR_OPT("rows", NUMBER),
             CHR_OPT("encoding", STRING),
             CHR_OPT("mux", BOOL),
             CHR_OPT("signal", BOOL),
             CHR_OPT("name", STRING),
             CHR_OPT("debug", NUMBER),
             CHR_OPT("size", SIZE),
             CHR_OPT("chardev", STRING),
             CHR_OPT("chardevs.0", STRING),
             CHR_OPT("chardevs.1", STRING),
             CHR_OPT("chardevs.2", STRING),
             CHR_OPT("chardevs.3", STRING),
             CHR_OPT("append", BOOL),
             CHR_OPT("logfile", STRING),
             CHR_OPT("logappend", BOOL),
             CHR_OPT("logtimestamp", BOOL),
             CHR_OPT("mouse", BOOL),
             CHR_OPT("clipboard", BOOL),
             {}},
};

static void register_types(void)
{
    type_register_static(&char_type_info);
}

type_init(register_types);
