// The command registry: commands in registration order, enabled or disabled
// in place.
#include "util/osdep.h"

#include "zapi/zmp-dispatch.h"

void zmp_register_command(ZmpCommandList *cmds, const char *name, ZmpCommandFunc *fn,
                          ZmpCommandOptions options, uint64_t special_features)
{
    // A coroutine handler cannot run at once from the monitor's reader.
    assert(!((options & ZCO_COROUTINE) && (options & ZCO_ALLOW_OOB)));

    ZmpCommand *cmd = g_new0(ZmpCommand, 1);
    cmd->name = name;
    cmd->fn = fn;
    cmd->enabled = true;
    cmd->options = options;
    cmd->features = special_features;
    ZTAILQ_INSERT_TAIL(cmds, cmd, node);
}

ZmpCommand *zmp_find_command(const ZmpCommandList *cmds, const char *name)
{
    ZmpCommand *cmd;
    ZTAILQ_FOREACH(cmd, cmds, node) {
        if (strcmp(cmd->name, name) == 0) {
            return cmd;
        }
    }
    return nullptr;
}

void zmp_disable_command(ZmpCommandList *cmds, const char *name, const char *disable_reason)
{
    ZmpCommand *cmd = zmp_find_command(cmds, name);
    if (cmd) {
        cmd->enabled = false;
        cmd->disable_reason = disable_reason;
    }
}

void zmp_enable_command(ZmpCommandList *cmds, const char *name)
{
    ZmpCommand *cmd = zmp_find_command(cmds, name);
    if (cmd) {
        cmd->enabled = true;
        cmd->disable_reason = nullptr;
    }
}

bool zmp_command_is_enabled(const ZmpCommand *cmd)
{
    return cmd->enabled;
}

const char *zmp_command_name(const ZmpCommand *cmd)
{
    return cmd->name;
}

bool zmp_has_success_response(const ZmpCommand *cmd)
{
    return !(cmd->options & ZCO_NO_SUCCESS_RESP);
}

void zmp_for_each_command(const ZmpCommandList *cmds, zmp_cmd_callback_fn fn, void *opaque)
{
    const ZmpCommand *cmd;
    ZTAILQ_FOREACH(cmd, cmds, node) {
        fn(cmd, opaque);
    }
}
