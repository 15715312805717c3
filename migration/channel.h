// Migration addresses: a URI turned into the main channel, and the checks
// an address must pass against the settings.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-migration.h"
#include "io/task.h"

typedef struct Error Error;
typedef struct RAMBlock RAMBlock;
struct iovec;

// The main channel URI names.
bool migrate_uri_parse(const char *uri, MigrationChannel **channel, Error **errp);
// A scheme of letters (or none) before the first ':'.
bool migrate_is_uri(const char *uri);
bool migration_channels_and_transport_compatible(MigrationAddress *addr, Error **errp);
bool migration_capabilities_and_transport_compatible(MigrationAddress *addr, Error **errp);

typedef struct ZIOChannel ZIOChannel;
// Sockets and pipes may carry a migration; a regular file may not.
bool migration_fd_valid(int fd, Error **errp);
// A channel over an inherited descriptor (a socket or a pipe).
ZIOChannel *migration_fd_channel(int fd, Error **errp);
// Connects one more socket to where the main channel went, calling F with
// DATA when done (on the main loop); false with ERRP set when no socket
// migration is going.
bool socket_send_channel_create(ZIOTaskFunc f, void *data, Error **errp);
void socket_cleanup_outgoing_migration(void);
void file_cleanup_outgoing_migration(void);
// A multifd channel of a mapped-ram migration: one more opening of the
// file the main channel writes (not truncated).
ZIOChannel *file_send_channel_create(Error **errp);
// Writes the pages IOV names (inside BLOCK's host memory) at their offsets
// in BLOCK's page area; runs adjacent in memory go as one write.
int file_write_ramblock_iov(ZIOChannel *ioc, const struct iovec *iov, int niov, RAMBlock *block,
                            Error **errp);
// Peeks LEN bytes without consuming them: 0 once all are visible, 1 when
// nothing is there yet, 2 while only some are, -1 with ERRP set.
int migration_channel_read_peek(ZIOChannel *ioc, uint8_t *buf, size_t len, Error **errp);
// Switches IOC between blocking and non-blocking use (for file channels
// through their descriptor); false with ERRP set.
bool migration_channel_set_blocking(ZIOChannel *ioc, bool blocking, Error **errp);
