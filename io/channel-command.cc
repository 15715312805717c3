// The command channel.  Closing waits for the child; finalising a channel
// whose child still runs sends SIGTERM, gives it at most a second, then
// SIGKILL, and leaves a child that is still not gone to a GLib child watch,
// so that no zombie stays behind.
#include "util/osdep.h"

#include <signal.h>
#include <sys/wait.h>

#include "io/channel-command.h"
#include "io/channel-util.h"
#include "io/channel-watch.h"
#include "io/fd-transfer.h"
#include "util/error.h"
#include "util/module.h"
#include "util/osdep-host.h"
#include "trace/trace-io.h"

static_assert(std::is_standard_layout_v<ZIOChannelCommand>);

// How long finalisation lets a child react to SIGTERM, then to SIGKILL.
static constexpr int64_t kTermWaitUs = 1000 * 1000;
static constexpr int64_t kKillWaitUs = 150 * 1000;
static constexpr unsigned kReapPollUs = 2000;

ZIOChannelCommand *zio_channel_command_new_spawn(const char *const argv[], int flags, Error **errp)
{
    int accmode = flags & O_ACCMODE;
    if (accmode != O_RDONLY && accmode != O_WRONLY && accmode != O_RDWR) {
        error_setg(errp, "Invalid access mode %d for a command channel", accmode);
        return nullptr;
    }
    bool want_read = accmode != O_WRONLY;
    bool want_write = accmode != O_RDONLY;
    int spawn_flags = G_SPAWN_CLOEXEC_PIPES | G_SPAWN_DO_NOT_REAP_CHILD;
    if (!want_read) {
        spawn_flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
    }

    int stdinfd = -1, stdoutfd = -1;
    GPid pid = 0;
    GError *gerr = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                  GSpawnFlags(spawn_flags), nullptr, nullptr, &pid,
                                  want_write ? &stdinfd : nullptr, want_read ? &stdoutfd : nullptr,
                                  nullptr, &gerr)) {
        error_setg(errp, "%s", gerr->message);
        g_error_free(gerr);
        return nullptr;
    }

    ZIOChannelCommand *ioc = ZIO_CHANNEL_COMMAND(object_new(TYPE_ZIO_CHANNEL_COMMAND));
    ioc->readfd = stdoutfd;
    ioc->writefd = stdinfd;
    ioc->pid = pid;
    trace_zio_channel_command_new_pid(ioc, ioc->writefd, ioc->readfd, int(pid));
    return ioc;
}

// True once PID has been reaped (or is not our child any more).
static bool zio_channel_command_try_reap(GPid pid)
{
    int status;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);
}

static bool zio_channel_command_reap_within(GPid pid, int64_t limit_us)
{
    int64_t deadline = g_get_monotonic_time() + limit_us;
    for (;;) {
        if (zio_channel_command_try_reap(pid)) {
            return true;
        }
        if (g_get_monotonic_time() >= deadline) {
            return false;
        }
        g_usleep(kReapPollUs);
    }
}

static void zio_channel_command_reaped(GPid pid, gint, gpointer)
{
    g_spawn_close_pid(pid);
}

// Ends a child that is still running when its channel goes away.
static void zio_channel_command_abort(GPid pid)
{
    kill(pid, SIGTERM);
    if (zio_channel_command_reap_within(pid, kTermWaitUs)) {
        return;
    }
    kill(pid, SIGKILL);
    if (zio_channel_command_reap_within(pid, kKillWaitUs)) {
        return;
    }
    // Stuck in the kernel: whoever runs the default main context reaps it.
    g_child_watch_add(pid, zio_channel_command_reaped, nullptr);
}

// Closes the pipes; false (with errno) when a close failed.
static bool zio_channel_command_close_fds(ZIOChannelCommand *cioc)
{
    bool ok = true;
    int saved = 0;
    if (cioc->readfd != -1 && close(cioc->readfd) < 0) {
        ok = false;
        saved = errno;
    }
    if (cioc->writefd != -1 && cioc->writefd != cioc->readfd && close(cioc->writefd) < 0) {
        ok = false;
        saved = errno;
    }
    cioc->readfd = -1;
    cioc->writefd = -1;
    errno = saved;
    return ok;
}

// Non-blocking mode: whether FD is ready for EVENTS right now.  An error of
// the poll, or a pipe this channel does not have, counts as ready, so that
// the transfer itself reports it instead of waiting forever.
static bool zio_channel_command_ready(int fd, gushort events)
{
    if (fd < 0) {
        return true;
    }
    GPollFD p = {.fd = fd, .events = events, .revents = 0};
    int r;
    do {
        r = g_poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

static ssize_t zio_channel_command_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int **, size_t *, int, Error **errp)
{
    ZIOChannelCommand *cioc = ZIO_CHANNEL_COMMAND(ioc);

    if (!cioc->blocking && !zio_channel_command_ready(cioc->readfd, G_IO_IN)) {
        return ZIO_CHANNEL_ERR_BLOCK;
    }
    return zio_channel_fd_readv(cioc->readfd, iov, niov, "Unable to read from command", errp);
}

static ssize_t zio_channel_command_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                          int *, size_t, int, Error **errp)
{
    ZIOChannelCommand *cioc = ZIO_CHANNEL_COMMAND(ioc);

    if (!cioc->blocking && !zio_channel_command_ready(cioc->writefd, G_IO_OUT)) {
        return ZIO_CHANNEL_ERR_BLOCK;
    }
    return zio_channel_fd_writev(cioc->writefd, iov, niov, "Unable to write to command", errp);
}

static int zio_channel_command_set_blocking(ZIOChannel *ioc, bool enabled, Error **)
{
    ZIO_CHANNEL_COMMAND(ioc)->blocking = enabled;
    return 0;
}

static int zio_channel_command_close(ZIOChannel *ioc, Error **errp)
{
    ZIOChannelCommand *cioc = ZIO_CHANNEL_COMMAND(ioc);
    bool ok = zio_channel_command_close_fds(cioc);
    int saved = errno;

    if (cioc->pid) {
        int status;
        while (waitpid(cioc->pid, &status, 0) < 0 && errno == EINTR) {
        }
        g_spawn_close_pid(cioc->pid);
        cioc->pid = 0;
    }
    if (!ok) {
        error_setg_errno(errp, saved, "Unable to close command");
        return -1;
    }
    return 0;
}

static void zio_channel_command_set_aio_fd_handler(ZIOChannel *ioc, AioContext *read_ctx,
                                                   IOHandler *io_read, AioContext *write_ctx,
                                                   IOHandler *io_write, void *opaque)
{
    ZIOChannelCommand *cioc = ZIO_CHANNEL_COMMAND(ioc);
    zio_channel_util_set_aio_fd_handler(cioc->readfd, read_ctx, io_read, cioc->writefd, write_ctx,
                                        io_write, opaque);
}

static GSource *zio_channel_command_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    ZIOChannelCommand *cioc = ZIO_CHANNEL_COMMAND(ioc);
    return zio_channel_create_fd_pair_watch(ioc, cioc->readfd, cioc->writefd, condition);
}

static void zio_channel_command_init(Object *obj)
{
    ZIOChannelCommand *cioc = ZIO_CHANNEL_COMMAND(obj);
    cioc->readfd = -1;
    cioc->writefd = -1;
    cioc->pid = 0;
}

static void zio_channel_command_finalize(Object *obj)
{
    ZIOChannelCommand *cioc = ZIO_CHANNEL_COMMAND(obj);

    zio_channel_command_close_fds(cioc);
    if (cioc->pid) {
        zio_channel_command_abort(cioc->pid);
        cioc->pid = 0;
    }
}

static void zio_channel_command_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_command_writev;
    ioc_klass->io_readv = zio_channel_command_readv;
    ioc_klass->io_set_blocking = zio_channel_command_set_blocking;
    ioc_klass->io_close = zio_channel_command_close;
    ioc_klass->io_create_watch = zio_channel_command_create_watch;
    ioc_klass->io_set_aio_fd_handler = zio_channel_command_set_aio_fd_handler;
}

static void zio_channel_command_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_COMMAND,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelCommand),
        .instance_init = zio_channel_command_init,
        .instance_finalize = zio_channel_command_finalize,
        .class_init = zio_channel_command_class_init,
    };
    type_register_static(&info);
}

type_init(zio_channel_command_register_types)
