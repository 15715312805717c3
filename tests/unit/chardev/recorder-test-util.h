// A back end for the multiplexer and hub tests: records what is written to
// it call by call, can take only part of a write or answer "try again"
// once, and counts the watches asked of it.
#pragma once

#include "chardev-test-util.h"

#include <string>

#define TYPE_CHARDEV_RECORDER "chardev-recorder"

struct RecorderState {
    std::string taken;
    int calls = 0;
    // Most bytes taken per call (0: all).
    int chunk = 0;
    // After this many further calls, one answers EAGAIN (-1: never).
    int eagain_after = -1;
    int watches = 0;
};

struct RecorderChardev {
    Chardev parent;
    RecorderState *st;
};

inline RecorderState *recorder_state(Chardev *chr)
{
    return reinterpret_cast<RecorderChardev *>(chr)->st;
}

inline int recorder_write(Chardev *chr, const uint8_t *buf, int len)
{
    RecorderState *st = recorder_state(chr);
    st->calls++;
    if (st->eagain_after == 0) {
        st->eagain_after = -1;
        errno = EAGAIN;
        return -1;
    }
    if (st->eagain_after > 0) {
        st->eagain_after--;
    }
    int n = st->chunk > 0 && st->chunk < len ? st->chunk : len;
    st->taken.append(reinterpret_cast<const char *>(buf), n);
    return n;
}

inline GSource *recorder_add_watch(Chardev *chr, GIOCondition)
{
    recorder_state(chr)->watches++;
    return g_timeout_source_new(1000000);
}

inline void recorder_init(Object *obj)
{
    reinterpret_cast<RecorderChardev *>(obj)->st = new RecorderState;
}

inline void recorder_finalize(Object *obj)
{
    delete reinterpret_cast<RecorderChardev *>(obj)->st;
}

inline void recorder_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_write = recorder_write;
    CHARDEV_CLASS(oc)->chr_add_watch = recorder_add_watch;
}

inline void recorder_register()
{
    static bool done;
    if (done) {
        return;
    }
    static const TypeInfo info = {
        .name = TYPE_CHARDEV_RECORDER,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(RecorderChardev),
        .instance_init = recorder_init,
        .instance_finalize = recorder_finalize,
        .class_init = recorder_class_init,
    };
    type_register_static(&info);
    done = true;
}

// Creates a device from "-chardev" text, failing the test on an error.
inline Chardev *recorder_test_create(const std::string &text)
{
    Error *err = nullptr;
    Chardev *chr = chardev_test_create(text, &err);
    EXPECT_EQ(err, nullptr) << text << ": " << (err ? error_get_pretty(err) : "");
    if (err) {
        error_free(err);
    }
    return chr;
}

// The error text of creating a device from TEXT, or "" when it succeeds.
inline std::string recorder_test_create_error(const std::string &text)
{
    Error *err = nullptr;
    Chardev *chr = chardev_test_create(text, &err);
    if (chr) {
        object_unparent(OBJECT(chr));
        return "";
    }
    std::string msg = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    return msg;
}
