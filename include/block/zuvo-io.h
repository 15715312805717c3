// The interactive I/O test command set on a block backend: a command line
// such as "read -v 512 1k" is split into words, checked against the
// command's table entry and run; reports go to standard output.
#pragma once

#include "util/osdep.h"

typedef struct BlockBackend BlockBackend;
typedef struct Error Error;

typedef int (*cfunc_t)(BlockBackend *blk, int argc, char **argv, Error **errp);
typedef void (*helpfunc_t)(void);

// The command needs no backend.
#define CMD_FLAG_GLOBAL ((int)0x80000000)
// The command may run without a backend.
#define CMD_NO_IMAGE_OK 0x1

typedef struct cmdinfo {
    const char *name = nullptr;
    const char *altname = nullptr;
    cfunc_t cfunc = nullptr;
    int argmin = 0;
    int argmax = 0; // -1: no limit
    int canpush = 0;
    int flags = 0;
    const char *args = nullptr;
    const char *oneline = nullptr;
    helpfunc_t help = nullptr;
    uint64_t perm = 0; // taken on the backend before the command runs
} cmdinfo_t;

// Runs the command line CMD on BLK (null: no backend at hand): 0 for an
// empty line, else the command's result; failures carry an error.
int zuvoio_command(BlockBackend *blk, const char *cmd, Error **errp);
void zuvoio_add_command(const cmdinfo_t *ci);
void zuvoio_command_usage(const cmdinfo_t *ci);
// Calls FN with every command name that starts with INPUT.
void zuvoio_complete_command(const char *input, void (*fn)(const char *cmd, void *opaque),
                             void *opaque);
