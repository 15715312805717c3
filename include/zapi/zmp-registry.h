// Registered management commands: what the generated registration and event
// code needs of the command registry.  The registry functions themselves
// belong to the dispatcher, which completes this header.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"

typedef struct Error Error;
typedef struct ZDict ZDict;
typedef struct ZObject ZObject;

// A command's marshalling function.
typedef void(ZmpCommandFunc)(ZDict *args, ZObject **ret, Error **errp);

// Bit set of a command's options.
typedef uint32_t ZmpCommandOptions;
enum {
    ZCO_NO_SUCCESS_RESP = 1,
    ZCO_ALLOW_OOB = 2,
    ZCO_ALLOW_PRECONFIG = 4,
    ZCO_COROUTINE = 8,
};

typedef struct ZmpCommand {
    const char *name = nullptr;
    ZmpCommandFunc *fn = nullptr;
    ZmpCommandOptions options = 0;
    uint64_t features = 0;
    ZTAILQ_ENTRY(ZmpCommand) node = {};
    bool enabled = false;
    const char *disable_reason = nullptr;
} ZmpCommand;

typedef ZTAILQ_HEAD(ZmpCommandList, ZmpCommand) ZmpCommandList;

void zmp_register_command(ZmpCommandList *cmds, const char *name, ZmpCommandFunc *fn,
                          ZmpCommandOptions options, uint64_t special_features);

// A new event dictionary holding "event" and "timestamp"; the caller owns it.
ZDict *zmp_event_build_dict(const char *event_name);
