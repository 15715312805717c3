// Front ends: attaching an owner to a back end, its handlers, writes, reads,
// control requests and watches.  A multiplexer gives each of its front ends
// a slot and one of them the focus; a plain back end has at most one front
// end.
#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "chardev/char-mux.h"
#include "replay/replay-char.h"
#include "replay/replay.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"

bool zuvo_chr_fe_init(CharFrontend *c, Chardev *s, Error **errp)
{
    unsigned int tag = 0;
    if (s) {
        if (CHARDEV_IS_MUX(s)) {
            if (!mux_chr_attach_frontend(MUX_CHARDEV(s), c, &tag, errp)) {
                return false;
            }
        } else if (s->fe) {
            error_setg(errp, "chardev '%s' is already in use", s->label);
            return false;
        } else {
            s->fe = c;
        }
    }
    c->fe_is_open = false;
    c->tag = tag;
    c->chr = s;
    return true;
}

void zuvo_chr_fe_deinit(CharFrontend *c, bool del)
{
    assert(c);
    if (!c->chr) {
        return;
    }
    zuvo_chr_fe_set_handlers(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    if (c->chr->fe == c) {
        c->chr->fe = nullptr;
    }
    if (CHARDEV_IS_MUX(c->chr)) {
        mux_chr_detach_frontend(MUX_CHARDEV(c->chr), c->tag);
    }
    if (del) {
        zuvo_chr_delete_detached(c->chr);
    }
    c->chr = nullptr;
}

void zuvo_chr_delete_detached(Chardev *chr)
{
    Object *obj = OBJECT(chr);
    if (obj->parent) {
        object_unparent(obj);
    } else {
        object_unref(obj);
    }
}

void zuvo_chr_fe_set_handlers_full(CharFrontend *c, IOCanReadHandler *fd_can_read,
                                   IOReadHandler *fd_read, IOEventHandler *fd_event,
                                   BackendChangeHandler *be_change, void *opaque,
                                   GMainContext *context, bool set_open, bool sync_state)
{
    Chardev *s = c->chr;
    if (!s) {
        return;
    }
    bool fe_open = true;
    if (!opaque && !fd_can_read && !fd_read && !fd_event) {
        fe_open = false;
        remove_fd_in_watch(s);
    }
    c->chr_can_read = fd_can_read;
    c->chr_read = fd_read;
    c->chr_event = fd_event;
    c->chr_be_change = be_change;
    c->opaque = opaque;

    zuvo_chr_be_update_read_handlers(s, context);
    if (set_open) {
        zuvo_chr_fe_set_open(c, fe_open);
    }
    if (fe_open) {
        zuvo_chr_fe_take_focus(c);
        // The owner missed the open that happened before it was listening.
        if (sync_state && s->be_open) {
            zuvo_chr_be_event(s, CHR_EVENT_OPENED);
        }
    }
}

void zuvo_chr_fe_set_handlers(CharFrontend *c, IOCanReadHandler *fd_can_read,
                              IOReadHandler *fd_read, IOEventHandler *fd_event,
                              BackendChangeHandler *be_change, void *opaque, GMainContext *context,
                              bool set_open)
{
    zuvo_chr_fe_set_handlers_full(c, fd_can_read, fd_read, fd_event, be_change, opaque, context,
                                  set_open, true);
}

void zuvo_chr_fe_take_focus(CharFrontend *c)
{
    // Only a multiplexer has a focus to give.
    if (c->chr && CHARDEV_IS_MUX(c->chr)) {
        mux_set_focus(c->chr, c->tag);
    }
}

bool zuvo_chr_fe_backend_connected(CharFrontend *c)
{
    return !!c->chr;
}

bool zuvo_chr_fe_backend_open(CharFrontend *c)
{
    return c->chr && c->chr->be_open;
}

Chardev *zuvo_chr_fe_get_driver(CharFrontend *c)
{
    // The back end may be replaced under an owner that handles changes.
    assert(!c->chr_be_change);
    return c->chr;
}

int zuvo_chr_fe_write(CharFrontend *c, const uint8_t *buf, int len)
{
    return c->chr ? zuvo_chr_write(c->chr, buf, len, false) : 0;
}

int zuvo_chr_fe_write_all(CharFrontend *c, const uint8_t *buf, int len)
{
    return c->chr ? zuvo_chr_write(c->chr, buf, len, true) : 0;
}

int zuvo_chr_fe_write_unlogged(CharFrontend *c, const uint8_t *buf, int len)
{
    return c->chr ? zuvo_chr_write_unlogged(c->chr, buf, len) : 0;
}

void zuvo_chr_fe_printf(CharFrontend *c, const char *fmt, ...)
{
    if (!c->chr) {
        return;
    }
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    zuvo_chr_fe_write_all(c, reinterpret_cast<uint8_t *>(buf), (int)strlen(buf));
}

int zuvo_chr_fe_read_all(CharFrontend *c, uint8_t *buf, int len)
{
    Chardev *s = c->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_sync_read) {
        return 0;
    }
    bool replayed = zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_REPLAY);
    if (replayed && replay_mode == REPLAY_MODE_PLAY) {
        return replay_char_read_all_load(buf, len);
    }
    int offset = 0;
    while (offset < len) {
        int res = CHARDEV_GET_CLASS(s)->chr_sync_read(s, buf + offset, len - offset);
        if (res == -1 && errno == EAGAIN) {
            g_usleep(100);
            continue;
        }
        if (res == 0) {
            break;
        }
        if (res < 0) {
            if (replayed && replay_mode == REPLAY_MODE_RECORD) {
                replay_char_read_all_save_error(res);
            }
            return res;
        }
        offset += res;
    }
    if (replayed && replay_mode == REPLAY_MODE_RECORD) {
        replay_char_read_all_save_buf(buf, offset);
    }
    return offset;
}

void zuvo_chr_fe_accept_input(CharFrontend *c)
{
    Chardev *s = c->chr;
    if (!s) {
        return;
    }
    if (CHARDEV_GET_CLASS(s)->chr_accept_input) {
        CHARDEV_GET_CLASS(s)->chr_accept_input(s);
    }
    zuvo_notify_event();
}

unsigned zuvo_chr_fe_add_watch(CharFrontend *c, GIOCondition cond, FEWatchFunc func,
                               void *user_data)
{
    Chardev *s = c->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_add_watch) {
        return 0;
    }
    GSource *src = CHARDEV_GET_CLASS(s)->chr_add_watch(s, cond);
    if (!src) {
        return 0;
    }
    g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func)),
                          user_data, nullptr);
    unsigned tag = g_source_attach(src, s->gcontext);
    g_source_unref(src);
    return tag;
}

int zuvo_chr_fe_ioctl(CharFrontend *c, int cmd, void *arg)
{
    Chardev *s = c->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_ioctl ||
        zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_REPLAY)) {
        return -ENOTSUP;
    }
    return CHARDEV_GET_CLASS(s)->chr_ioctl(s, cmd, arg);
}

int zuvo_chr_fe_get_msgfds(CharFrontend *c, int *fds, int len)
{
    Chardev *s = c->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_get_msgfds) {
        return -1;
    }
    return CHARDEV_GET_CLASS(s)->chr_get_msgfds(s, fds, len);
}

int zuvo_chr_fe_get_msgfd(CharFrontend *c)
{
    Chardev *s = c->chr;
    int fd;
    int res = zuvo_chr_fe_get_msgfds(c, &fd, 1) == 1 ? fd : -1;
    if (s && zuvo_chr_has_feature(s, ZUVO_CHAR_FEATURE_REPLAY)) {
        error_report("Replay: get msgfd is not supported for serial devices yet");
        exit(1);
    }
    return res;
}

int zuvo_chr_fe_set_msgfds(CharFrontend *c, int *fds, int num)
{
    Chardev *s = c->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_set_msgfds) {
        return -1;
    }
    return CHARDEV_GET_CLASS(s)->chr_set_msgfds(s, fds, num);
}

void zuvo_chr_fe_set_echo(CharFrontend *c, bool echo)
{
    Chardev *s = c->chr;
    if (s && CHARDEV_GET_CLASS(s)->chr_set_echo) {
        CHARDEV_GET_CLASS(s)->chr_set_echo(s, echo);
    }
}

void zuvo_chr_fe_set_open(CharFrontend *c, bool is_open)
{
    Chardev *s = c->chr;
    if (!s || c->fe_is_open == is_open) {
        return;
    }
    c->fe_is_open = is_open;
    if (CHARDEV_GET_CLASS(s)->chr_set_fe_open) {
        CHARDEV_GET_CLASS(s)->chr_set_fe_open(s, is_open);
    }
}

void zuvo_chr_fe_get_winsize(CharFrontend *c, int *cols, int *rows)
{
    Chardev *s = c->chr;
    *cols = s ? s->cols : 0;
    *rows = s ? s->rows : 0;
}

int zuvo_chr_fe_wait_connected(CharFrontend *c, Error **errp)
{
    if (!c->chr) {
        error_setg(errp, "missing associated backend");
        return -1;
    }
    return zuvo_chr_wait_connected(c->chr, errp);
}

void zuvo_chr_fe_disconnect(CharFrontend *c)
{
    Chardev *s = c->chr;
    if (s && CHARDEV_GET_CLASS(s)->chr_disconnect) {
        CHARDEV_GET_CLASS(s)->chr_disconnect(s);
    }
}
