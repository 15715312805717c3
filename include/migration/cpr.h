// Checkpoint-restart: host descriptors kept open across the hand-over of a
// running machine to a new process on the same host, and the small state
// stream ("ZCPR") that carries their table ahead of the main migration.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-migration.h"

typedef struct ZUVOFile ZUVOFile;
typedef struct ZIOChannel ZIOChannel;
typedef struct Error Error;
typedef struct MigrationState MigrationState;

#define CPR_STATE_MAGIC 0x5a435052 // "ZCPR"
#define CPR_STATE_VERSION 1

// The preserved-descriptor table, keyed by (name, id).
bool cpr_save_fd(const char *name, int id, int fd, Error **errp);
void cpr_delete_fd(const char *name, int id);
int cpr_find_fd(const char *name, int id);
void cpr_resave_fd(const char *name, int id, int fd);
int cpr_open_fd(const char *path, int flags, const char *name, int id, Error **errp);
typedef bool (*cpr_walk_fd_cb)(int fd);
bool cpr_walk_fd(cpr_walk_fd_cb cb);
int cpr_get_fd_param(const char *name, const char *fdname, int index, Error **errp);

// The mode this process was started in as a destination, or -1.
int cpr_get_incoming_mode(void);
void cpr_set_incoming_mode(int mode);
bool cpr_is_incoming(void);
bool cpr_incoming_needed(void *opaque);

// The state stream.  CHANNEL is the migration's "cpr" channel, or null.
bool cpr_state_save(MigrationChannel *channel, Error **errp);
// The stream itself: magic, version and the table, on F.
bool cpr_state_write(ZUVOFile *f, Error **errp);
// Reads what cpr_state_write wrote and moves the entries into the table
// (an entry already there is kept).
bool cpr_state_read(ZUVOFile *f, Error **errp);
bool cpr_state_load(MigrationChannel *channel, Error **errp);
void cpr_state_close(void);
ZIOChannel *cpr_state_ioc(void);

// cpr-transfer: the state over a Unix-domain socket of its own.
ZUVOFile *cpr_transfer_output(MigrationChannel *channel, Error **errp);
ZUVOFile *cpr_transfer_input(MigrationChannel *channel, Error **errp);
// Starts the main connection (CB with a copy of ADDR) once the destination
// hangs up the state channel.
void cpr_transfer_add_hup_watch(MigrationState *s,
                                void (*cb)(MigrationState *s, MigrationAddress *addr),
                                MigrationAddress *addr);
void cpr_transfer_source_destroy(MigrationState *s);
bool cpr_transfer_source_active(MigrationState *s);

// cpr-exec: the state in an inherited descriptor named by the environment.
#define CPR_EXEC_STATE_NAME "ZUVO_CPR_EXEC_STATE"
void cpr_exec_init(void);
ZUVOFile *cpr_exec_output(Error **errp);
ZUVOFile *cpr_exec_input(Error **errp);
bool cpr_exec_has_state(void);
bool cpr_exec_persist_state(ZUVOFile *f, Error **errp);
void cpr_exec_unpersist_state(void);
void cpr_exec_unpreserve_fds(void);
