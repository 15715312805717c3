// A character device that records what its front end does: the bytes
// written, every control request, the watches asked for.  A test decides
// whether writes are taken, whether watches can be added and when they
// fire, and which modem lines the device reports.
#pragma once

#include "util/osdep.h"
#include "chardev/char-fe.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/zom-test-util.h"

#include <deque>
#include <string>
#include <vector>

#define TYPE_CHARDEV_REC "chardev-rec"

struct RecState {
    std::string written;
    int writes = 0;                 // calls of the write operation
    int busy_writes = 0;            // answered "try again" before writes are taken; -1 forever
    bool busy_returns_zero = false; // busy as "0 bytes" instead of -1/EAGAIN
    // Once busy_writes is used up: the answers to the next write calls in
    // turn, true "try again", false one byte taken (empty: all taken).
    std::deque<bool> busy_script;
    bool can_watch = true;
    bool watch_ready = true; // added watches fire when the loop runs
    int watches = 0;         // watches added
    bool has_lines = true;
    int lines = 0; // answered to the get-modem-lines request
    std::vector<std::string> requests;
};

struct RecChardev {
    Chardev parent;
    RecState *st;
};

inline RecState *rec_state(Chardev *chr)
{
    return reinterpret_cast<RecChardev *>(chr)->st;
}

inline int rec_write(Chardev *chr, const uint8_t *buf, int len)
{
    RecState *st = rec_state(chr);
    st->writes++;
    if (st->busy_writes != 0) {
        if (st->busy_writes > 0) {
            st->busy_writes--;
        }
        if (st->busy_returns_zero) {
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    if (!st->busy_script.empty()) {
        bool busy = st->busy_script.front();
        st->busy_script.pop_front();
        if (busy) {
            errno = EAGAIN;
            return -1;
        }
        len = 1;
    }
    st->written.append(reinterpret_cast<const char *>(buf), len);
    return len;
}

struct RecWatch {
    GSource source;
    RecState *st;
};

inline gboolean rec_watch_prepare(GSource *src, gint *timeout)
{
    *timeout = -1;
    return reinterpret_cast<RecWatch *>(src)->st->watch_ready;
}

inline gboolean rec_watch_check(GSource *src)
{
    return reinterpret_cast<RecWatch *>(src)->st->watch_ready;
}

inline gboolean rec_watch_dispatch(GSource *, GSourceFunc cb, gpointer data)
{
    auto fn = reinterpret_cast<FEWatchFunc *>(reinterpret_cast<void (*)()>(cb));
    return fn(nullptr, G_IO_OUT, data);
}

inline GSourceFuncs rec_watch_funcs = {
    .prepare = rec_watch_prepare,
    .check = rec_watch_check,
    .dispatch = rec_watch_dispatch,
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

inline GSource *rec_add_watch(Chardev *chr, GIOCondition)
{
    RecState *st = rec_state(chr);
    if (!st->can_watch) {
        return nullptr;
    }
    st->watches++;
    GSource *src = g_source_new(&rec_watch_funcs, sizeof(RecWatch));
    reinterpret_cast<RecWatch *>(src)->st = st;
    return src;
}

inline int rec_ioctl(Chardev *chr, int cmd, void *arg)
{
    RecState *st = rec_state(chr);
    switch (cmd) {
    case CHR_REQ_SERIAL_SET_PARAMS: {
        auto *p = static_cast<ZUVOSerialSetParams *>(arg);
        st->requests.push_back("params " + std::to_string(p->speed) + " " +
                               std::string(1, (char)p->parity) + " " +
                               std::to_string(p->data_bits) + " " + std::to_string(p->stop_bits));
        return 0;
    }
    case CHR_REQ_SERIAL_SET_BREAK:
        st->requests.push_back("break " + std::to_string(*static_cast<int *>(arg)));
        return 0;
    case CHR_REQ_SERIAL_SET_MODEM: {
        char text[32];
        snprintf(text, sizeof(text), "set-lines 0x%03x", *static_cast<int *>(arg));
        st->requests.push_back(text);
        if (st->has_lines) {
            st->lines = *static_cast<int *>(arg);
        }
        return st->has_lines ? 0 : -ENOTSUP;
    }
    case CHR_REQ_SERIAL_GET_MODEM:
        if (!st->has_lines) {
            return -ENOTSUP;
        }
        *static_cast<int *>(arg) = st->lines;
        return 0;
    default:
        st->requests.push_back("request " + std::to_string(cmd));
        return -ENOTSUP;
    }
}

inline void rec_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = rec_write;
    cc->chr_add_watch = rec_add_watch;
    cc->chr_ioctl = rec_ioctl;
}

// Creates a recording device named ID over ST.
inline Chardev *rec_chardev_new(const char *id, RecState *st)
{
    static const TypeInfo info = {
        .name = TYPE_CHARDEV_REC,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(RecChardev),
        .class_init = rec_class_init,
    };
    zom_test_register_static_once(&info);
    ChardevBackend backend = {};
    ChardevCommon common = {};
    backend.type = CHARDEV_BACKEND_KIND_NULL;
    backend.u.null.data = &common;
    Chardev *chr = zuvo_chardev_new(id, TYPE_CHARDEV_REC, &backend, nullptr, &error_abort);
    reinterpret_cast<RecChardev *>(chr)->st = st;
    return chr;
}

// Runs the default context's ready sources (watches among them), boundedly.
inline void run_main_context()
{
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, false); i++) {
    }
}
