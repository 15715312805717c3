// The migration transports: TCP and UNIX sockets (connected
// asynchronously, listened on with a listener set), descriptors, a command
// run by the shell, and files.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/channel.h"
#include "io/channel-command.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "io/net-listener.h"
#include "io/task.h"
#include "migration/options.h"
#include "migration/zuvo-file.h"
#include "system/ramblock.h"
#include "monitor/monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/sockets.h"
#include "util/timer.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-migration.h"
#include "zapi/zapi-visit-sockets.h"
#include "zom/object.h"

#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>

namespace
{

// Where the last outgoing socket migration went, and the file of the last
// outgoing file migration (for extra channels to the same place).
SocketAddress *outgoing_socket_address;
char *outgoing_filename;

// ---- Sockets ----

void socket_outgoing_migration(ZIOTask *task, gpointer)
{
    ZIOChannel *sioc = ZIO_CHANNEL(zio_task_get_source(task));
    MigrationState *s = migrate_get_current();
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        migration_connect_error_propagate(s, err);
    } else if (std::atomic_ref<MigrationStatus>(s->state).load() == MIGRATION_STATUS_CANCELLING) {
        error_setg(&err, "The migration was cancelled while connecting");
        migration_connect_error_propagate(s, err);
    } else {
        migration_channel_connect_outgoing(s, sioc);
    }
    object_unref(OBJECT(sioc));
}

void socket_connect_outgoing(MigrationState *s, SocketAddress *saddr)
{
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    zapi_free_SocketAddress(outgoing_socket_address);
    outgoing_socket_address = ZAPI_CLONE(SocketAddress, saddr);
    if (saddr->type == SOCKET_ADDRESS_TYPE_INET) {
        g_free(s->hostname);
        s->hostname = g_strdup(saddr->u.inet.host);
    }
    zio_channel_set_name(ZIO_CHANNEL(sioc), "migration-socket-outgoing");
    zio_channel_socket_connect_async(sioc, saddr, socket_outgoing_migration, nullptr, nullptr,
                                     nullptr);
}

void socket_accept_incoming_migration(ZIONetListener *, ZIOChannelSocket *cioc, gpointer)
{
    if (migration_has_all_channels()) {
        error_report("%s: Extra incoming migration connection; ignoring",
                     "socket_accept_incoming_migration");
        return;
    }
    zio_channel_set_name(ZIO_CHANNEL(cioc), "migration-socket-incoming");
    migration_channel_process_incoming(ZIO_CHANNEL(cioc));
}

void socket_incoming_cleanup(void *opaque)
{
    auto *listener = static_cast<ZIONetListener *>(opaque);
    zio_net_listener_disconnect(listener);
    object_unref(OBJECT(listener));
}

void socket_connect_incoming(SocketAddress *saddr, Error **errp)
{
    ZIONetListener *listener = zio_net_listener_new();
    zio_net_listener_set_name(listener, "migration-socket-listener");
    int num = 1;
    if (migrate_multifd()) {
        num += migrate_multifd_channels();
    }
    if (migrate_postcopy_preempt()) {
        num++;
    }
    if (zio_net_listener_open_sync(listener, saddr, num, errp) < 0) {
        object_unref(OBJECT(listener));
        return;
    }
    MigrationIncomingState *mis = migration_incoming_get_current();
    mis->transport_data = listener;
    mis->transport_cleanup = socket_incoming_cleanup;
    zio_net_listener_set_client_func_full(listener, socket_accept_incoming_migration, nullptr,
                                          nullptr, g_main_context_get_thread_default());
    for (size_t i = 0; i < zio_net_listener_nsioc(listener); i++) {
        SocketAddress *address = zio_net_listener_get_local_address(listener, i, nullptr);
        if (!address) {
            break;
        }
        migrate_add_address(address);
        zapi_free_SocketAddress(address);
    }
}

// ---- Descriptors, commands, files ----

// Hands CHANNEL over once it becomes readable.
gboolean watched_channel_readable(ZIOChannel *ioc, GIOCondition, gpointer)
{
    migration_channel_process_incoming(ioc);
    return G_SOURCE_REMOVE;
}

void watch_incoming(ZIOChannel *ioc)
{
    zio_channel_add_watch_full(ioc, G_IO_IN, watched_channel_readable, nullptr, nullptr,
                               g_main_context_get_thread_default());
}

ZIOChannel *fd_connect_outgoing(const char *name, Error **errp)
{
    int fd = monitor_get_fd(monitor_cur(), name, errp);
    if (fd < 0) {
        return nullptr;
    }
    if (!migration_fd_valid(fd, errp)) {
        close(fd);
        return nullptr;
    }
    ZIOChannel *ioc = migration_fd_channel(fd, errp);
    if (!ioc) {
        close(fd);
        return nullptr;
    }
    zio_channel_set_name(ioc, "migration-fd-outgoing");
    return ioc;
}

void fd_connect_incoming(const char *name, Error **errp)
{
    int fd = monitor_fd_param(monitor_cur(), name, errp);
    if (fd < 0) {
        return;
    }
    if (!migration_fd_valid(fd, errp)) {
        close(fd);
        return;
    }
    ZIOChannel *ioc = migration_fd_channel(fd, errp);
    if (!ioc) {
        close(fd);
        return;
    }
    zio_channel_set_name(ioc, "migration-fd-incoming");
    watch_incoming(ioc);
    object_unref(OBJECT(ioc));
}

// The argument vector of an exec address.
GStrv exec_argv(strList *args)
{
    GPtrArray *argv = g_ptr_array_new();
    for (strList *l = args; l; l = l->next) {
        g_ptr_array_add(argv, g_strdup(l->value));
    }
    g_ptr_array_add(argv, nullptr);
    return reinterpret_cast<GStrv>(g_ptr_array_free(argv, FALSE));
}

ZIOChannel *exec_spawn(strList *args, const char *name, Error **errp)
{
    g_auto(GStrv) argv = exec_argv(args);
    ZIOChannelCommand *ioc =
        zio_channel_command_new_spawn(const_cast<const char *const *>(argv), O_RDWR, errp);
    if (!ioc) {
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(ioc), name);
    return ZIO_CHANNEL(ioc);
}

// A pipe opened for writing waits in the kernel for its reader, which on
// the main loop would stop the monitor until one comes.  A pipe is opened
// without waiting; while it has no reader, the opening is tried again
// every FILE_READER_RETRY_MS until a reader comes or the migration ends.
constexpr int64_t FILE_READER_RETRY_MS = 100;

struct FileReaderWait {
    ZUVOTimer *timer = nullptr;
    FileMigrationArgs *args = nullptr;
};
FileReaderWait file_reader_wait;

// The file for writing; null with *NO_READER set (and no error) for a pipe
// that nobody reads yet.
ZIOChannelFile *file_open_outgoing(const char *path, bool *no_reader, Error **errp)
{
    *no_reader = false;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return zio_channel_file_new_path(path, O_CREAT | O_WRONLY, 0600, errp);
    }
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO) {
            *no_reader = true;
        } else {
            error_setg_file_open(errp, errno, path);
        }
        return nullptr;
    }
    // The stream's writes wait for the reader (in the migration thread), as
    // they wait for a disk.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return zio_channel_file_new_fd(fd);
}

// Truncation, the name and the offset: a pipe or device keeps no length, so
// only a regular file is truncated.
ZIOChannel *file_setup_outgoing(ZIOChannelFile *fioc, FileMigrationArgs *file_args, Error **errp)
{
    struct stat st;
    bool regular = fstat(fioc->fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && ftruncate(fioc->fd, off_t(file_args->offset))) {
        error_setg_errno(errp, errno, "failed to truncate migration file to offset %" PRIx64,
                         file_args->offset);
        object_unref(OBJECT(fioc));
        return nullptr;
    }
    g_free(outgoing_filename);
    outgoing_filename = g_strdup(file_args->filename);
    if (file_args->offset &&
        zio_channel_io_seek(ZIO_CHANNEL(fioc), off_t(file_args->offset), SEEK_SET, errp) < 0) {
        object_unref(OBJECT(fioc));
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(fioc), "migration-file-outgoing");
    return ZIO_CHANNEL(fioc);
}

void file_reader_wait_end(void)
{
    timer_free(file_reader_wait.timer);
    file_reader_wait.timer = nullptr;
    zapi_free_FileMigrationArgs(file_reader_wait.args);
    file_reader_wait.args = nullptr;
}

void file_reader_retry(void *)
{
    MigrationState *s = migrate_get_current();
    MigrationStatus state = std::atomic_ref<MigrationStatus>(s->state).load();
    Error *err = nullptr;
    if (state != MIGRATION_STATUS_SETUP) {
        file_reader_wait_end();
        if (state == MIGRATION_STATUS_CANCELLING) {
            error_setg(&err, "The migration was cancelled while connecting");
            migration_connect_error_propagate(s, err);
        }
        return;
    }
    bool no_reader;
    ZIOChannelFile *fioc = file_open_outgoing(file_reader_wait.args->filename, &no_reader, &err);
    if (no_reader) {
        timer_mod(file_reader_wait.timer,
                  zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + FILE_READER_RETRY_MS);
        return;
    }
    ZIOChannel *ioc = fioc ? file_setup_outgoing(fioc, file_reader_wait.args, &err) : nullptr;
    file_reader_wait_end();
    if (!ioc) {
        migration_connect_error_propagate(s, err);
        return;
    }
    migration_channel_connect_outgoing(s, ioc);
    object_unref(OBJECT(ioc));
}

// Null without an error: the channel comes later (a pipe waiting for its
// reader), as a socket's does.
ZIOChannel *file_connect_outgoing(FileMigrationArgs *file_args, Error **errp)
{
    bool no_reader;
    ZIOChannelFile *fioc = file_open_outgoing(file_args->filename, &no_reader, errp);
    if (no_reader) {
        file_reader_wait_end();
        file_reader_wait.args = ZAPI_CLONE(FileMigrationArgs, file_args);
        file_reader_wait.timer = timer_new_ms(ZUVO_CLOCK_REALTIME, file_reader_retry, nullptr);
        timer_mod(file_reader_wait.timer,
                  zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + FILE_READER_RETRY_MS);
        return nullptr;
    }
    return fioc ? file_setup_outgoing(fioc, file_args, errp) : nullptr;
}

void file_connect_incoming(FileMigrationArgs *file_args, Error **errp)
{
    ZIOChannelFile *fioc = zio_channel_file_new_path(file_args->filename, O_RDONLY, 0, errp);
    if (!fioc) {
        return;
    }
    if (file_args->offset &&
        zio_channel_io_seek(ZIO_CHANNEL(fioc), off_t(file_args->offset), SEEK_SET, errp) < 0) {
        object_unref(OBJECT(fioc));
        return;
    }
    zio_channel_set_name(ZIO_CHANNEL(fioc), "migration-file-incoming");
    watch_incoming(ZIO_CHANNEL(fioc));
    object_unref(OBJECT(fioc));
    // A mapped-ram file read by multifd channels: each its own opening of
    // the file (its reads move no other channel's position), handed over
    // after the main one.
    if (!migrate_multifd()) {
        return;
    }
    for (int i = 0; i < migrate_multifd_channels(); i++) {
        ZIOChannelFile *c = zio_channel_file_new_path(file_args->filename, O_RDONLY, 0, errp);
        if (!c) {
            return;
        }
        zio_channel_set_name(ZIO_CHANNEL(c), "migration-file-incoming");
        watch_incoming(ZIO_CHANNEL(c));
        object_unref(OBJECT(c));
    }
}

} // namespace

bool migration_fd_valid(int fd, Error **errp)
{
    struct stat st;
    if (migrate_local() && migrate_mode() != MIG_MODE_CPR_EXEC) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0 ||
            ss.ss_family != AF_UNIX) {
            error_setg(errp, "local migration requires a UNIX domain socket channel");
            return false;
        }
        return true;
    }
    if (fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) {
        return true;
    }
    error_setg(errp, "fd: migration to a file is not supported. Use file: instead.");
    return false;
}

// A channel over an inherited descriptor: a socket channel for sockets,
// else a file channel.
ZIOChannel *migration_fd_channel(int fd, Error **errp)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fd, errp);
        return sioc ? ZIO_CHANNEL(sioc) : nullptr;
    }
    return ZIO_CHANNEL(zio_channel_file_new_fd(fd));
}

void migration_connect_outgoing(MigrationState *s, MigrationAddress *addr, Error **errp)
{
    ZIOChannel *ioc = nullptr;
    if (addr->transport == MIGRATION_ADDRESS_TYPE_SOCKET) {
        SocketAddress *saddr = &addr->u.socket;
        if (saddr->type == SOCKET_ADDRESS_TYPE_INET || saddr->type == SOCKET_ADDRESS_TYPE_UNIX ||
            saddr->type == SOCKET_ADDRESS_TYPE_VSOCK) {
            socket_connect_outgoing(s, saddr);
            return;
        }
        if (saddr->type == SOCKET_ADDRESS_TYPE_FD) {
            ioc = fd_connect_outgoing(saddr->u.fd.str, errp);
        }
    } else if (addr->transport == MIGRATION_ADDRESS_TYPE_EXEC) {
        ioc = exec_spawn(addr->u.exec.args, "migration-exec-outgoing", errp);
    } else if (addr->transport == MIGRATION_ADDRESS_TYPE_FILE) {
        ioc = file_connect_outgoing(&addr->u.file, errp);
    } else {
        error_setg(errp, "uri is not a valid migration protocol");
        return;
    }
    if (ioc) {
        migration_channel_connect_outgoing(s, ioc);
        object_unref(OBJECT(ioc));
    }
}

void migration_connect_incoming(MigrationAddress *addr, Error **errp)
{
    if (addr->transport == MIGRATION_ADDRESS_TYPE_SOCKET) {
        SocketAddress *saddr = &addr->u.socket;
        if (saddr->type == SOCKET_ADDRESS_TYPE_INET || saddr->type == SOCKET_ADDRESS_TYPE_UNIX ||
            saddr->type == SOCKET_ADDRESS_TYPE_VSOCK) {
            socket_connect_incoming(saddr, errp);
        } else if (saddr->type == SOCKET_ADDRESS_TYPE_FD) {
            fd_connect_incoming(saddr->u.fd.str, errp);
        }
    } else if (addr->transport == MIGRATION_ADDRESS_TYPE_EXEC) {
        ZIOChannel *ioc = exec_spawn(addr->u.exec.args, "migration-exec-incoming", errp);
        if (ioc) {
            watch_incoming(ioc);
            object_unref(OBJECT(ioc));
        }
    } else if (addr->transport == MIGRATION_ADDRESS_TYPE_FILE) {
        file_connect_incoming(&addr->u.file, errp);
    } else {
        error_setg(errp, "unknown migration protocol");
    }
}

bool socket_send_channel_create(ZIOTaskFunc f, void *data, Error **errp)
{
    if (!outgoing_socket_address) {
        error_setg(errp, "multifd: no socket address for the extra channels");
        return false;
    }
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    zio_channel_set_name(ZIO_CHANNEL(sioc), "multifd-socket-outgoing");
    zio_channel_socket_connect_async(sioc, outgoing_socket_address, f, data, nullptr, nullptr);
    return true;
}

void socket_cleanup_outgoing_migration(void)
{
    zapi_free_SocketAddress(outgoing_socket_address);
    outgoing_socket_address = nullptr;
}

ZIOChannel *file_send_channel_create(Error **errp)
{
    if (!outgoing_filename) {
        error_setg(errp, "multifd: no file for the extra channels");
        return nullptr;
    }
    ZIOChannelFile *fioc = zio_channel_file_new_path(outgoing_filename, O_WRONLY, 0600, errp);
    if (!fioc) {
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(fioc), "multifd-file-outgoing");
    return ZIO_CHANNEL(fioc);
}

int file_write_ramblock_iov(ZIOChannel *ioc, const struct iovec *iov, int niov, RAMBlock *block,
                            Error **errp)
{
    int ret = 0;
    for (int i = 0, slice = 0; i < niov; i = slice) {
        uintptr_t base = uintptr_t(iov[i].iov_base);
        size_t len = iov[i].iov_len;
        // Entries that follow each other in memory go as one write.
        for (slice = i + 1;
             slice < niov && uintptr_t(iov[slice].iov_base) == base + len; slice++) {
            len += iov[slice].iov_len;
        }
        uint64_t offset = uint64_t(base - uintptr_t(block->host));
        if (offset >= block->used_length) {
            error_setg(errp, "offset %" PRIx64 "outside of ramblock %s range", offset,
                       block->idstr);
            return -1;
        }
        ret = migration_channel_pwritev_all(ioc, &iov[i], size_t(slice - i),
                                            off_t(block->pages_offset + offset), errp);
        if (ret < 0) {
            return ret;
        }
    }
    return ret;
}

void file_cleanup_outgoing_migration(void)
{
    g_free(outgoing_filename);
    outgoing_filename = nullptr;
}
