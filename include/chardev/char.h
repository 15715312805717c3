// Character devices: the host end of a byte stream, its class of back-end
// operations, creation from options or a back-end description, the
// "chardevs" registry and the common write path.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "util/option.h"
#include "util/thread.h"
#include "zapi/zapi-types-char.h"
#include "zom/object.h"

typedef struct CharFrontend CharFrontend;

typedef enum {
    CHR_EVENT_BREAK = 0,
    CHR_EVENT_OPENED = 1,
    CHR_EVENT_MUX_IN = 2,
    CHR_EVENT_MUX_OUT = 3,
    CHR_EVENT_RESIZE = 4,
    CHR_EVENT_CLOSED = 5,
} ZUVOChrEvent;

typedef enum ChardevFeature {
    ZUVO_CHAR_FEATURE_RECONNECTABLE = 0,
    ZUVO_CHAR_FEATURE_FD_PASS = 1,
    ZUVO_CHAR_FEATURE_REPLAY = 2,
    ZUVO_CHAR_FEATURE_GCONTEXT = 3,
    ZUVO_CHAR_FEATURE_LAST,
} ChardevFeature;

#define TYPE_CHARDEV "chardev"
#define TYPE_CHARDEV_NULL "chardev-null"
#define TYPE_CHARDEV_MUX "chardev-mux"
#define TYPE_CHARDEV_RINGBUF "chardev-ringbuf"
#define TYPE_CHARDEV_MEMORY "chardev-memory"

struct Chardev {
    Object parent_obj;
    ZuvoMutex chr_write_lock = {};
    // Writes that must finish take turns in the order they came: a turn
    // outlasts a busy peer's retries, which wait without the lock.
    ZuvoCond chr_write_turn = {};
    uint64_t chr_write_next = 0;
    uint64_t chr_write_serving = 0;
    CharFrontend *fe = nullptr;
    char *label = nullptr;
    int logfd = -1;
    bool logtimestamp = false;
    bool log_line_start = true;
    int be_open = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool handover_yank_instance = false;
    GSource *gsource = nullptr;
    GMainContext *gcontext = nullptr;
    unsigned long features = 0;
};
typedef struct Chardev Chardev;

struct ChardevClass {
    ObjectClass parent_class;
    bool internal = false;
    bool supports_yank = false;
    bool supports_size_opts = false;
    bool supports_encoding_opts = false;
    void (*chr_parse)(ZuvoOpts *opts, ChardevBackend *backend, Error **errp) = nullptr;
    bool (*chr_open)(Chardev *chr, ChardevBackend *backend, Error **errp) = nullptr;
    int (*chr_write)(Chardev *s, const uint8_t *buf, int len) = nullptr;
    int (*chr_sync_read)(Chardev *s, const uint8_t *buf, int len) = nullptr;
    GSource *(*chr_add_watch)(Chardev *s, GIOCondition cond) = nullptr;
    void (*chr_update_read_handler)(Chardev *s) = nullptr;
    int (*chr_ioctl)(Chardev *s, int cmd, void *arg) = nullptr;
    int (*chr_get_msgfds)(Chardev *s, int *fds, int num) = nullptr;
    int (*chr_set_msgfds)(Chardev *s, int *fds, int num) = nullptr;
    int (*chr_add_client)(Chardev *chr, int fd) = nullptr;
    int (*chr_wait_connected)(Chardev *chr, Error **errp) = nullptr;
    void (*chr_disconnect)(Chardev *chr) = nullptr;
    void (*chr_accept_input)(Chardev *chr) = nullptr;
    void (*chr_set_echo)(Chardev *chr, bool echo) = nullptr;
    void (*chr_set_fe_open)(Chardev *chr, int fe_open) = nullptr;
    void (*chr_be_event)(Chardev *s, ZUVOChrEvent event) = nullptr;
    void (*chr_listener_cleanup)(Chardev *chr) = nullptr;
    const char *(*chr_get_pty_name)(Chardev *chr) = nullptr;
    char *(*chr_get_filename)(Chardev *chr) = nullptr;
    // The type a device of this kind is made of, when a display has chosen
    // another implementation for it ("vc" under the D-Bus display); null
    // for this class itself.
    const char *(*chr_implementation)(void) = nullptr;
};
typedef struct ChardevClass ChardevClass;

DECLARE_OBJ_CHECKERS(Chardev, ChardevClass, CHARDEV, TYPE_CHARDEV)

#define CHARDEV_IS_MUX(chr) object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_MUX)

extern ZuvoOptsList zuvo_chardev_opts;

// Every kind's data begins with the common members (checked where the
// layouts are used), so any of them can be read as a ChardevCommon.
template <typename T> static inline ChardevCommon *zuvo_chr_common(T *data)
{
    static_assert(std::is_standard_layout_v<T>);
    static_assert(offsetof(T, logfile) == offsetof(ChardevCommon, logfile));
    static_assert(offsetof(T, has_logappend) == offsetof(ChardevCommon, has_logappend));
    static_assert(offsetof(T, logappend) == offsetof(ChardevCommon, logappend));
    static_assert(offsetof(T, has_logtimestamp) == offsetof(ChardevCommon, has_logtimestamp));
    static_assert(offsetof(T, logtimestamp) == offsetof(ChardevCommon, logtimestamp));
    return reinterpret_cast<ChardevCommon *>(data);
}

// Creation and lookup.
Chardev *zuvo_chardev_new(const char *id, const char *typename_, ChardevBackend *backend,
                          GMainContext *gcontext, Error **errp);
Chardev *chardev_new(const char *id, const char *typename_, ChardevBackend *backend,
                     GMainContext *gcontext, bool handover_yank_instance, Error **errp);
const ChardevClass *char_get_class(const char *driver, Error **errp);
ChardevBackend *zuvo_chr_parse_opts(ZuvoOpts *opts, Error **errp);
void zuvo_chr_parse_common(ZuvoOpts *opts, ChardevCommon *backend);
Chardev *zuvo_chr_new_from_opts(ZuvoOpts *opts, GMainContext *context, Error **errp);
Chardev *zuvo_chr_new(const char *label, const char *filename, GMainContext *context);
Chardev *zuvo_chr_new_noreplay(const char *label, const char *filename, bool permit_mux_mon,
                               GMainContext *context);
Chardev *zuvo_chr_new_mux_mon(const char *label, const char *filename, GMainContext *context);
Chardev *zuvo_chr_new_from_name(const char *label, const char *filename, bool permit_mux_mon,
                                GMainContext *context, bool replay);
ZuvoOpts *zuvo_chr_parse_compat(const char *label, const char *filename, bool permit_mux_mon);
Chardev *zuvo_chr_find(const char *name);
Object *get_chardevs_root(void);
bool zuvo_chr_has_feature(Chardev *chr, ChardevFeature feature);
void zuvo_chr_set_feature(Chardev *chr, ChardevFeature feature);
void zuvo_chr_clear_feature(Chardev *chr, ChardevFeature feature);
void zuvo_chardev_set_replay(Chardev *chr, Error **errp);
void zuvo_chr_cleanup(void);
// Visits every kind users may name, without the "chardev-" prefix.
void chardev_class_foreach(void (*fn)(const char *name, void *opaque), void *opaque);

// Byte and event paths.
int zuvo_chr_write(Chardev *s, const uint8_t *buf, int len, bool write_all);
#define zuvo_chr_write_all(s, buf, len) zuvo_chr_write(s, buf, len, true)
// A write the guest never sees (the monitors' output): under record/replay
// it goes to the host device and leaves no trace in the log, also through a
// multiplexer.
int zuvo_chr_write_unlogged(Chardev *s, const uint8_t *buf, int len);
int zuvo_chr_be_can_write(Chardev *s);
void zuvo_chr_be_write(Chardev *s, const uint8_t *buf, int len);
void zuvo_chr_be_write_impl(Chardev *s, const uint8_t *buf, int len);
void zuvo_chr_be_event(Chardev *s, ZUVOChrEvent event);
void zuvo_chr_be_update_read_handlers(Chardev *s, GMainContext *context);
int zuvo_chr_add_client(Chardev *s, int fd);
int zuvo_chr_wait_connected(Chardev *chr, Error **errp);
void zuvo_chr_resize(Chardev *chr, uint16_t cols, uint16_t rows);
char *zuvo_chr_get_filename(Chardev *chr);
const char *zuvo_chr_get_pty_name(Chardev *chr);
GSource *zuvo_chr_timeout_add_ms(Chardev *chr, unsigned int ms, GSourceFunc func, void *private_);

// Destroys the device's poll-gated read watch, if any.
void remove_fd_in_watch(Chardev *chr);
void remove_listener_fd_in_watch(Chardev *chr);
