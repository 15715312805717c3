// The user side of a character device: guest ports, monitors, the debugger
// stub and the entropy source talk to their back end only through these.
#pragma once

#include "chardev/char.h"

typedef void IOEventHandler(void *opaque, ZUVOChrEvent event);
typedef int IOCanReadHandler(void *opaque);
typedef void IOReadHandler(void *opaque, const uint8_t *buf, int size);
typedef int BackendChangeHandler(void *opaque);
typedef gboolean FEWatchFunc(void *do_not_use, GIOCondition condition, void *data);

struct CharFrontend {
    Chardev *chr = nullptr;
    IOEventHandler *chr_event = nullptr;
    IOCanReadHandler *chr_can_read = nullptr;
    IOReadHandler *chr_read = nullptr;
    BackendChangeHandler *chr_be_change = nullptr;
    void *opaque = nullptr;
    uint32_t tag = 0;
    bool fe_is_open = false;
};

enum {
    CHR_REQ_SERIAL_SET_PARAMS = 1,
    CHR_REQ_SERIAL_SET_BREAK = 2,
    CHR_REQ_PP_READ_DATA = 3,
    CHR_REQ_PP_WRITE_DATA = 4,
    CHR_REQ_PP_READ_CONTROL = 5,
    CHR_REQ_PP_WRITE_CONTROL = 6,
    CHR_REQ_PP_READ_STATUS = 7,
    CHR_REQ_PP_EPP_READ_ADDR = 8,
    CHR_REQ_PP_EPP_READ = 9,
    CHR_REQ_PP_EPP_WRITE_ADDR = 10,
    CHR_REQ_PP_EPP_WRITE = 11,
    CHR_REQ_PP_DATA_DIR = 12,
    CHR_REQ_SERIAL_SET_MODEM = 13,
    CHR_REQ_SERIAL_GET_MODEM = 14,
};

#define CHR_TIOCM_DTR 0x002
#define CHR_TIOCM_RTS 0x004
#define CHR_TIOCM_CTS 0x020
#define CHR_TIOCM_CAR 0x040
#define CHR_TIOCM_RI 0x080
#define CHR_TIOCM_DSR 0x100

// The argument of the EPP read and write requests: COUNT bytes at BUFFER.
typedef struct ParallelIOArg {
    void *buffer = nullptr;
    int count = 0;
} ParallelIOArg;

typedef struct ZUVOSerialSetParams {
    int speed = 0;
    int parity = 0;
    int data_bits = 0;
    int stop_bits = 0;
} ZUVOSerialSetParams;

[[nodiscard]] bool zuvo_chr_fe_init(CharFrontend *c, Chardev *s, Error **errp);
void zuvo_chr_fe_deinit(CharFrontend *c, bool del);
// Deletes a device no front end uses any more: out of its container when
// it has one, else its last reference.
void zuvo_chr_delete_detached(Chardev *chr);
void zuvo_chr_fe_set_handlers_full(CharFrontend *c, IOCanReadHandler *fd_can_read,
                                   IOReadHandler *fd_read, IOEventHandler *fd_event,
                                   BackendChangeHandler *be_change, void *opaque,
                                   GMainContext *context, bool set_open, bool sync_state);
void zuvo_chr_fe_set_handlers(CharFrontend *c, IOCanReadHandler *fd_can_read,
                              IOReadHandler *fd_read, IOEventHandler *fd_event,
                              BackendChangeHandler *be_change, void *opaque, GMainContext *context,
                              bool set_open);
void zuvo_chr_fe_take_focus(CharFrontend *c);
bool zuvo_chr_fe_backend_connected(CharFrontend *c);
bool zuvo_chr_fe_backend_open(CharFrontend *c);
Chardev *zuvo_chr_fe_get_driver(CharFrontend *c);

int zuvo_chr_fe_write(CharFrontend *c, const uint8_t *buf, int len);
int zuvo_chr_fe_write_all(CharFrontend *c, const uint8_t *buf, int len);
int zuvo_chr_fe_write_unlogged(CharFrontend *c, const uint8_t *buf, int len);
void zuvo_chr_fe_printf(CharFrontend *c, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
int zuvo_chr_fe_read_all(CharFrontend *c, uint8_t *buf, int len);
void zuvo_chr_fe_accept_input(CharFrontend *c);
unsigned zuvo_chr_fe_add_watch(CharFrontend *c, GIOCondition cond, FEWatchFunc func,
                               void *user_data);

int zuvo_chr_fe_ioctl(CharFrontend *c, int cmd, void *arg);
int zuvo_chr_fe_get_msgfds(CharFrontend *c, int *fds, int len);
int zuvo_chr_fe_get_msgfd(CharFrontend *c);
int zuvo_chr_fe_set_msgfds(CharFrontend *c, int *fds, int num);
void zuvo_chr_fe_set_echo(CharFrontend *c, bool echo);
void zuvo_chr_fe_set_open(CharFrontend *c, bool is_open);
void zuvo_chr_fe_get_winsize(CharFrontend *c, int *cols, int *rows);
int zuvo_chr_fe_wait_connected(CharFrontend *c, Error **errp);
void zuvo_chr_fe_disconnect(CharFrontend *c);
