// The hub: one front end over up to four back ends.  Every write goes to
// each open back end, and each back end's input reaches the front end as it
// arrives.  A short write is resent by the writer, so the hub remembers how
// far into the current buffer each back end got and never sends a byte to
// the same back end twice.
#include "util/osdep.h"

#include "chardev/char-hub.h"
#include "chardev/char-mux.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

static int hub_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    HubChardev *d = HUB_CHARDEV(chr);
    int ret = len;

    d->be_eagain_ind = -1;
    for (unsigned int i = 0; i < d->be_cnt; i++) {
        Chardev *be = d->backends[i].fe.chr;
        if (!be || !be->be_open) {
            continue;
        }
        if (d->be_written[i] == d->be_min_written) {
            // Nothing of this buffer taken yet.
            int written = zuvo_chr_fe_write(&d->backends[i].fe, buf, len);
            if (written < 0) {
                if (errno == EAGAIN) {
                    d->be_eagain_ind = (int)i;
                }
                return written;
            }
            d->be_written[i] += (unsigned int)written;
            ret = MIN(written, ret);
        } else {
            // Took part of this data in an earlier call.
            ret = MIN((int)(d->be_written[i] - d->be_min_written), ret);
        }
    }
    d->be_min_written += (unsigned int)ret;
    return ret;
}

static int hub_chr_can_read(void *opaque)
{
    HubCharBackend *backend = static_cast<HubCharBackend *>(opaque);
    CharFrontend *fe = CHARDEV(backend->hub)->fe;
    if (fe && fe->chr_can_read) {
        return fe->chr_can_read(fe->opaque);
    }
    return 0;
}

static void hub_chr_read(void *opaque, const uint8_t *buf, int size)
{
    HubCharBackend *backend = static_cast<HubCharBackend *>(opaque);
    CharFrontend *fe = CHARDEV(backend->hub)->fe;
    if (fe && fe->chr_read) {
        fe->chr_read(fe->opaque, buf, size);
    }
}

// The front end sees the hub open when its first back end opens and
// closed when its last one closes.
static void hub_chr_event(void *opaque, ZUVOChrEvent event)
{
    HubCharBackend *backend = static_cast<HubCharBackend *>(opaque);
    HubChardev *d = backend->hub;
    if (event == CHR_EVENT_OPENED) {
        // A back end opening now takes only what follows.
        d->be_written[backend->be_ind] = d->be_min_written;
        if (++d->be_event_opened_cnt > 1) {
            return;
        }
    } else if (event == CHR_EVENT_CLOSED) {
        if (!d->be_event_opened_cnt) {
            return;
        }
        if (--d->be_event_opened_cnt) {
            return;
        }
    }
    CharFrontend *fe = CHARDEV(d)->fe;
    if (fe && fe->chr_event) {
        fe->chr_event(fe->opaque, event);
    }
}

static GSource *hub_chr_add_watch(Chardev *s, GIOCondition cond)
{
    HubChardev *d = HUB_CHARDEV(s);
    if (d->be_eagain_ind == -1) {
        return nullptr;
    }
    Chardev *chr = d->backends[d->be_eagain_ind].fe.chr;
    if (!chr || !CHARDEV_GET_CLASS(chr)->chr_add_watch) {
        return nullptr;
    }
    return CHARDEV_GET_CLASS(chr)->chr_add_watch(chr, cond);
}

static bool hub_chr_attach_chardev(HubChardev *d, Chardev *chr, Error **errp)
{
    if (d->be_cnt >= MAX_HUB) {
        error_setg(errp, "hub: too many uses of chardevs '%s' (maximum is %d)", CHARDEV(d)->label,
                   MAX_HUB);
        return false;
    }
    HubCharBackend *backend = &d->backends[d->be_cnt];
    if (!zuvo_chr_fe_init(&backend->fe, chr, errp)) {
        return false;
    }
    backend->hub = d;
    backend->be_ind = d->be_cnt;
    d->be_cnt++;
    return true;
}

static bool hub_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevHub *hub = backend->u.hub.data;
    HubChardev *d = HUB_CHARDEV(chr);

    d->be_eagain_ind = -1;
    if (!hub->chardevs) {
        error_setg(errp, "hub: 'chardevs' list is not defined");
        return false;
    }
    for (strList *list = hub->chardevs; list; list = list->next) {
        Chardev *s = zuvo_chr_find(list->value);
        if (!s) {
            error_setg(errp, "hub: chardev can't be found by id '%s'", list->value);
            return false;
        }
        if (CHARDEV_IS_HUB(s) || CHARDEV_IS_MUX(s)) {
            error_setg(errp,
                       "hub: multiplexers and hub devices can't be stacked, check chardev "
                       "'%s', chardev should not be a hub device or have 'mux=on' enabled",
                       list->value);
            return false;
        }
        if (!hub_chr_attach_chardev(d, s, errp)) {
            return false;
        }
        // The hub's watches are its back ends': it can move them to another
        // context only when every back end can.
        if (!zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_GCONTEXT)) {
            zuvo_chr_clear_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT);
        }
    }
    // The back ends' own open events announce the hub.
    return true;
}

static void hub_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **)
{
    ChardevHub *hub = g_new0(ChardevHub, 1);
    backend->type = CHARDEV_BACKEND_KIND_HUB;
    zuvo_chr_parse_common(opts, zuvo_chr_common(hub));
    backend->u.hub.data = hub;

    strList **tail = &hub->chardevs;
    for (unsigned int i = 0; i < MAX_HUB; i++) {
        g_autofree char *name = g_strdup_printf("chardevs.%u", i);
        const char *id = zuvo_opt_get(opts, name);
        if (!id) {
            break;
        }
        strList *entry = g_new0(strList, 1);
        entry->value = g_strdup(id);
        *tail = entry;
        tail = &entry->next;
    }
}

static void hub_chr_update_read_handlers(Chardev *chr)
{
    HubChardev *d = HUB_CHARDEV(chr);
    for (unsigned int i = 0; i < d->be_cnt; i++) {
        zuvo_chr_fe_set_handlers_full(&d->backends[i].fe, hub_chr_can_read, hub_chr_read,
                                      hub_chr_event, nullptr, &d->backends[i], chr->gcontext, true,
                                      false);
    }
}

static void char_hub_finalize(Object *obj)
{
    HubChardev *d = HUB_CHARDEV(obj);
    for (unsigned int i = 0; i < d->be_cnt; i++) {
        zuvo_chr_fe_deinit(&d->backends[i].fe, false);
    }
}

static void char_hub_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = hub_chr_parse;
    cc->chr_open = hub_chr_open;
    cc->chr_write = hub_chr_write;
    cc->chr_add_watch = hub_chr_add_watch;
    cc->chr_update_read_handler = hub_chr_update_read_handlers;
    // Only the back ends' events mean anything to the hub; one raised on
    // the hub itself (a break or resize by command) is dropped.
    cc->chr_be_event = nullptr;
}

static const TypeInfo char_hub_type_info = {
    .name = TYPE_CHARDEV_HUB,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(HubChardev),
    .instance_finalize = char_hub_finalize,
    .class_init = char_hub_class_init,
};

static void register_types(void)
{
    type_register_static(&char_hub_type_info);
}

type_init(register_types);
