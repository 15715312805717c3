// The host OS library: sockets as plain descriptors (the socket wrappers
// collapse to the native calls on this host), memory, files and the PID
// file.  Every descriptor made here is close-on-exec, so child processes
// inherit none of them.
#pragma once

#include "util/osdep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "compat/win32/win32.h"

struct Error;
struct ThreadContext;

// Socket wrappers: the native calls on this host.
#define zuvo_socket_wrap socket
#define zuvo_accept_wrap accept
#define zuvo_connect_wrap connect
#define zuvo_listen_wrap listen
#define zuvo_bind_wrap bind
#define zuvo_shutdown_wrap shutdown
#define zuvo_getsockopt_wrap getsockopt
#define zuvo_setsockopt_wrap setsockopt
#define zuvo_getpeername_wrap getpeername
#define zuvo_getsockname_wrap getsockname
#define zuvo_send_wrap send
#define zuvo_sendto_wrap sendto
#define zuvo_recv_wrap recv
#define zuvo_recvfrom_wrap recvfrom
#define zuvo_close_wrap close

int socket_init(void);
// Close-on-exec sockets.
int zuvo_socket(int domain, int type, int protocol);
int zuvo_accept(int s, struct sockaddr *addr, socklen_t *addrlen);
ssize_t zuvo_send_full(int s, const void *buf, size_t count);
int socket_set_cork(int fd, int v);
int socket_set_nodelay(int fd);
void socket_set_fast_reuse(int fd);
bool zuvo_socket_select(int sockfd, HANDLE event, long events, Error **errp);
bool zuvo_socket_unselect(int sockfd, Error **errp);
void zuvo_socket_select_nofail(int sockfd, HANDLE event, long events);
void zuvo_socket_unselect_nofail(int sockfd);
bool zuvo_set_blocking(int fd, bool block, Error **errp);
int zuvo_socketpair(int domain, int type, int protocol, int sv[2]);

// Memory.
void *zuvo_anon_ram_alloc(size_t size, uint64_t *align, bool shared, bool noreserve);
void zuvo_anon_ram_free(void *ptr, size_t size);
bool zuvo_prealloc_mem(int fd, char *area, size_t sz, int max_threads, ThreadContext *tc,
                       bool async, Error **errp);
bool zuvo_finish_async_prealloc_mem(Error **errp);
int zuvo_mprotect_rw(void *addr, size_t size);
int zuvo_mprotect_rwx(void *addr, size_t size);
int zuvo_mprotect_none(void *addr, size_t size);
#define ZUVO_MADV_INVALID -1
int zuvo_madvise(void *addr, size_t len, int advice);
void *zuvo_win32_map_alloc(size_t size, HANDLE *h, Error **errp);
void zuvo_win32_map_free(void *ptr, HANDLE h, Error **errp);
int zuvo_shm_alloc(size_t size, Error **errp);
uint64_t zuvo_get_host_physmem(void);
bool zuvo_has_direct_io(void);

// Files and process.  Descriptors are opened close-on-exec.
int zuvo_open(const char *name, int flags, Error **errp);
int zuvo_create(const char *name, int flags, mode_t mode, Error **errp);
int zuvo_open_old(const char *name, int flags, ...);
int zuvo_close(int fd);
int zuvo_unlink(const char *name);
ssize_t zuvo_write_full(int fd, const void *buf, size_t count);
int zuvo_fdatasync(int fd);
int zuvo_msync(void *addr, size_t length, int fd);
int zuvo_ftruncate64(int fd, int64_t length);
// Creates, locks (a second instance fails), truncates and writes the PID
// file; the descriptor stays open so the lock lasts as long as the process.
bool zuvo_write_pidfile(const char *filename, Error **errp);
int zuvo_get_thread_id(void);
char *zuvo_get_local_state_dir(void);
void zuvo_set_tty_echo(int fd, bool echo);
void zuvo_set_cloexec(int fd);
void zuvo_clear_cloexec(int fd);
[[noreturn]] char *zuvo_get_pid_name(pid_t pid);
