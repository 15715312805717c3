// The management protocol's dispatcher: the command registry's lookups,
// request validation and execution, and error replies.  The registration
// seam used by generated code is zapi/zmp-registry.h.
#pragma once

#include "zapi/zmp-registry.h"

typedef struct Monitor Monitor;
typedef struct Coroutine Coroutine;

// Hand-over record for a handler that must run outside coroutine context.
typedef struct ZmpDispatchBH {
    const ZmpCommand *cmd = nullptr;
    Monitor *cur_mon = nullptr;
    ZDict *args = nullptr;
    ZObject **ret = nullptr;
    Error **errp = nullptr;
    Coroutine *co = nullptr;
} ZmpDispatchBH;

ZmpCommand *zmp_find_command(const ZmpCommandList *cmds, const char *name);
void zmp_disable_command(ZmpCommandList *cmds, const char *name, const char *disable_reason);
void zmp_enable_command(ZmpCommandList *cmds, const char *name);
bool zmp_command_is_enabled(const ZmpCommand *cmd);
const char *zmp_command_name(const ZmpCommand *cmd);
bool zmp_has_success_response(const ZmpCommand *cmd);
typedef void (*zmp_cmd_callback_fn)(const ZmpCommand *cmd, void *opaque);
void zmp_for_each_command(const ZmpCommandList *cmds, zmp_cmd_callback_fn fn, void *opaque);

ZDict *zmp_dispatch(const ZmpCommandList *cmds, ZObject *request, bool allow_oob,
                    Monitor *cur_mon);
bool zmp_is_oob(const ZDict *dict);
ZDict *zmp_error_response(Error *err);

// Start-up's gate: whether the command may run in the current phase of
// machine initialisation.
bool zmp_command_available(const ZmpCommand *cmd, Error **errp);
