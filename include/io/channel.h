// The byte-stream channel: the abstract object every socket, file, pipe and
// memory stream runs on, its class of per-kind operations, and the generic
// single-shot, whole-transfer, positioned, control, watch and wait calls.
//
// Reads and writes return the bytes moved, 0 for end of stream (reads), -1
// with the error set, or ZIO_CHANNEL_ERR_BLOCK (-2, no error) when a
// non-blocking channel cannot make progress now.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

#include "zom/object.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "compat/win32/win32.h"

struct Error;

#define TYPE_ZIO_CHANNEL "zio-channel"
OBJECT_DECLARE_TYPE(ZIOChannel, ZIOChannelClass, ZIO_CHANNEL)

#define ZIO_CHANNEL_ERR_BLOCK -2

#define ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY 0x1

#define ZIO_CHANNEL_READ_FLAG_MSG_PEEK 0x1
#define ZIO_CHANNEL_READ_FLAG_RELAXED_EOF 0x2
#define ZIO_CHANNEL_READ_FLAG_FD_PRESERVE_BLOCKING 0x4

typedef enum ZIOChannelFeature : uint32_t {
    ZIO_CHANNEL_FEATURE_FD_PASS = 0,
    ZIO_CHANNEL_FEATURE_SHUTDOWN = 1,
    ZIO_CHANNEL_FEATURE_LISTEN = 2,
    ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY = 3,
    ZIO_CHANNEL_FEATURE_READ_MSG_PEEK = 4,
    ZIO_CHANNEL_FEATURE_SEEKABLE = 5,
} ZIOChannelFeature;

typedef enum ZIOChannelShutdown : uint32_t {
    ZIO_CHANNEL_SHUTDOWN_READ = 1,
    ZIO_CHANNEL_SHUTDOWN_WRITE = 2,
    ZIO_CHANNEL_SHUTDOWN_BOTH = 3,
} ZIOChannelShutdown;

typedef gboolean (*ZIOChannelFunc)(ZIOChannel *ioc, GIOCondition condition, gpointer data);

struct ZIOChannel {
    Object parent = {};
    uint32_t features = 0;
    char *name = nullptr;
    AioContext *read_ctx = nullptr;
    Coroutine *read_coroutine = nullptr;
    AioContext *write_ctx = nullptr;
    Coroutine *write_coroutine = nullptr;
    bool follow_coroutine_ctx = false;
    // Stays null on this host: socket watches poll the descriptor itself.
    HANDLE event = nullptr;
};

struct ZIOChannelClass {
    ObjectClass parent = {};
    ssize_t (*io_writev)(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                         size_t nfds, int flags, Error **errp) = nullptr;
    ssize_t (*io_readv)(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                        size_t *nfds, int flags, Error **errp) = nullptr;
    int (*io_close)(ZIOChannel *ioc, Error **errp) = nullptr;
    GSource *(*io_create_watch)(ZIOChannel *ioc, GIOCondition condition) = nullptr;
    int (*io_set_blocking)(ZIOChannel *ioc, bool enabled, Error **errp) = nullptr;
    ssize_t (*io_pwritev)(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                          Error **errp) = nullptr;
    ssize_t (*io_preadv)(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                         Error **errp) = nullptr;
    int (*io_shutdown)(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp) = nullptr;
    void (*io_set_cork)(ZIOChannel *ioc, bool enabled) = nullptr;
    void (*io_set_delay)(ZIOChannel *ioc, bool enabled) = nullptr;
    off_t (*io_seek)(ZIOChannel *ioc, off_t offset, int whence, Error **errp) = nullptr;
    void (*io_set_aio_fd_handler)(ZIOChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                  AioContext *write_ctx, IOHandler *io_write,
                                  void *opaque) = nullptr;
    int (*io_flush)(ZIOChannel *ioc, Error **errp) = nullptr;
    int (*io_peerpid)(ZIOChannel *ioc, unsigned int *pid, Error **errp) = nullptr;
};

// Features and naming.
bool zio_channel_has_feature(ZIOChannel *ioc, ZIOChannelFeature feature);
void zio_channel_set_feature(ZIOChannel *ioc, ZIOChannelFeature feature);
void zio_channel_set_name(ZIOChannel *ioc, const char *name);
void zio_channel_set_follow_coroutine_ctx(ZIOChannel *ioc, bool enabled);

// Single-shot I/O.
ssize_t zio_channel_readv_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, int flags, Error **errp);
ssize_t zio_channel_writev_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp);
ssize_t zio_channel_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t zio_channel_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t zio_channel_read(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp);
ssize_t zio_channel_write(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp);
ssize_t zio_channel_preadv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                           Error **errp);
ssize_t zio_channel_pwritev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                            Error **errp);
ssize_t zio_channel_pread(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);
ssize_t zio_channel_pwrite(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);

// Whole transfers: they wait (coroutine or private loop) instead of
// returning would-block, and never modify the caller's vector.
int zio_channel_writev_full_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp);
int zio_channel_writev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int zio_channel_write_all(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp);
// 1 when filled, 0 for a clean end of stream before any byte, -1 on error.
int zio_channel_readv_full_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                                   size_t *nfds, int flags, Error **errp);
int zio_channel_readv_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int zio_channel_read_all_eof(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp);
// 0 when filled, -1 otherwise (an early end of stream is an error).
int zio_channel_readv_full_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp);
int zio_channel_readv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int zio_channel_read_all(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp);
int zio_channel_pwritev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                            Error **errp);
int zio_channel_pwrite_all(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);
int zio_channel_preadv_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                               Error **errp);
int zio_channel_pread_all_eof(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset,
                              Error **errp);
int zio_channel_preadv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                           Error **errp);
int zio_channel_pread_all(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);

// Control.
bool zio_channel_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp);
int zio_channel_close(ZIOChannel *ioc, Error **errp);
int zio_channel_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp);
void zio_channel_set_delay(ZIOChannel *ioc, bool enabled);
void zio_channel_set_cork(ZIOChannel *ioc, bool enabled);
off_t zio_channel_io_seek(ZIOChannel *ioc, off_t offset, int whence, Error **errp);
int zio_channel_flush(ZIOChannel *ioc, Error **errp);
int zio_channel_get_peerpid(ZIOChannel *ioc, unsigned int *pid, Error **errp);
void zio_channel_set_aio_fd_handler(ZIOChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                    AioContext *write_ctx, IOHandler *io_write, void *opaque);

// Watches: GLib sources whose callback is a ZIOChannelFunc.
GSource *zio_channel_create_watch(ZIOChannel *ioc, GIOCondition condition);
guint zio_channel_add_watch(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc func,
                            gpointer user_data, GDestroyNotify notify);
guint zio_channel_add_watch_full(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc func,
                                 gpointer user_data, GDestroyNotify notify, GMainContext *context);
// As the full form; the attached source comes back with a reference for
// the caller.
GSource *zio_channel_add_watch_source(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc func,
                                      gpointer user_data, GDestroyNotify notify,
                                      GMainContext *context);

// Waits.  zio_channel_yield parks the calling coroutine (CONDITION is
// G_IO_IN or G_IO_OUT, one waiter per direction); zio_channel_wait blocks
// the calling thread in a private main loop.
void coroutine_fn zio_channel_yield(ZIOChannel *ioc, GIOCondition condition);
void zio_channel_wake_read(ZIOChannel *ioc);
void zio_channel_wait(ZIOChannel *ioc, GIOCondition condition);
void zio_channel_wait_cond(ZIOChannel *ioc, GIOCondition condition);
