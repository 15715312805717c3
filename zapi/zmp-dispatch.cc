// The dispatcher: checks one parsed request, applies the compatibility,
// enablement, out-of-band and availability rules, runs the handler in the
// execution context it needs and builds the reply dictionary.
#include "util/osdep.h"

#include "zapi/zmp-dispatch.h"
#include "zapi/compat-policy.h"
#include "util/error.h"
#include "util/aio.h"
#include "util/main-loop.h"
#include "util/coroutine.h"
#include "monitor/monitor.h"
#include "zobject/zobject.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "zobject/json-parser.h"

static const char *const zapi_error_class_names[] = {
    "GenericError", "CommandNotFound", "DeviceNotActive", "DeviceNotFound", "KVMMissingCap",
};

static ZDict *zmp_dispatch_check_obj(ZDict *dict, bool allow_oob, Error **errp)
{
    const char *exec_key = nullptr;

    for (const ZDictEntry *ent = zdict_first(dict); ent; ent = zdict_next(dict, ent)) {
        const char *arg_name = zdict_entry_key(ent);
        const ZObject *arg_obj = zdict_entry_value(ent);

        if (!strcmp(arg_name, "execute") || (!strcmp(arg_name, "exec-oob") && allow_oob)) {
            if (zobject_type(arg_obj) != ZTYPE_ZSTRING) {
                error_setg(errp, "ZMP input member '%s' must be a string", arg_name);
                return nullptr;
            }
            if (exec_key) {
                error_setg(errp, "ZMP input member '%s' clashes with '%s'", arg_name, exec_key);
                return nullptr;
            }
            exec_key = arg_name;
        } else if (!strcmp(arg_name, "arguments")) {
            if (zobject_type(arg_obj) != ZTYPE_ZDICT) {
                error_setg(errp, "ZMP input member 'arguments' must be an object");
                return nullptr;
            }
        } else if (!strcmp(arg_name, "id")) {
            continue;
        } else {
            error_setg(errp, "ZMP input member '%s' is unexpected", arg_name);
            return nullptr;
        }
    }
    if (!exec_key) {
        error_setg(errp, "ZMP input lacks member 'execute'");
        return nullptr;
    }
    return dict;
}

ZDict *zmp_error_response(Error *err)
{
    ErrorClass cls = error_get_class(err);
    assert((size_t)cls < ARRAY_SIZE(zapi_error_class_names));
    ZDict *rsp = zdict_from_jsonf_nofail("{ 'error': { 'class': %s, 'desc': %s } }",
                                         zapi_error_class_names[cls], error_get_pretty(err));
    error_free(err);
    return rsp;
}

bool zmp_is_oob(const ZDict *dict)
{
    return zdict_haskey(dict, "exec-oob") && !zdict_haskey(dict, "execute");
}

static void do_zmp_dispatch_bh(void *opaque)
{
    ZmpDispatchBH *data = static_cast<ZmpDispatchBH *>(opaque);

    assert(monitor_cur() == NULL);
    monitor_set_cur(zuvo_coroutine_self(), data->cur_mon);
    data->cmd->fn(data->args, data->ret, data->errp);
    monitor_set_cur(zuvo_coroutine_self(), NULL);
    aio_co_wake(data->co);
    aio_wait_kick();
}

static void zmp_run_handler(const ZmpCommand *cmd, ZDict *args, ZObject **ret, Error **errp,
                            Monitor *cur_mon)
{
    bool in_co = zuvo_in_coroutine();
    if (!!(cmd->options & ZCO_COROUTINE) == in_co) {
        if (in_co) {
            // Block-layer progress that the handler may wait for happens
            // in the main context.
            aio_co_schedule(zuvo_get_aio_context(), zuvo_coroutine_self());
            zuvo_coroutine_yield();
        }
        monitor_set_cur(zuvo_coroutine_self(), cur_mon);
        cmd->fn(args, ret, errp);
        monitor_set_cur(zuvo_coroutine_self(), NULL);
        if (in_co) {
            // Back in the monitor's context, so that nested event loops of
            // the main context start no further monitor commands.
            aio_co_schedule(iohandler_get_aio_context(), zuvo_coroutine_self());
            zuvo_coroutine_yield();
        }
        return;
    }
    // A coroutine caller and a plain command: run it in a bottom half of the
    // main loop while this coroutine waits.
    assert(in_co && !(cmd->options & ZCO_COROUTINE));
    ZmpDispatchBH data = {
        .cmd = cmd,
        .cur_mon = cur_mon,
        .args = args,
        .ret = ret,
        .errp = errp,
        .co = zuvo_coroutine_self(),
    };
    aio_bh_schedule_oneshot_full(iohandler_get_aio_context(), do_zmp_dispatch_bh, &data,
                                 "do_zmp_dispatch_bh");
    zuvo_coroutine_yield();
}

ZDict *zmp_dispatch(const ZmpCommandList *cmds, ZObject *request, bool allow_oob,
                    Monitor *cur_mon)
{
    Error *err = nullptr;
    bool oob;
    const char *command;
    ZDict *args;
    const ZmpCommand *cmd;
    ZDict *dict = zobject_to(ZDict, request);
    ZObject *id;
    ZObject *ret = nullptr;
    ZDict *rsp = nullptr;

    if (!dict) {
        // Not even an object: there is no id to echo.
        error_setg(&err, "ZMP input must be a JSON object");
        return zmp_error_response(err);
    }
    id = zdict_get(dict, "id");

    if (!zmp_dispatch_check_obj(dict, allow_oob, &err)) {
        goto out;
    }

    command = zdict_get_try_str(dict, "execute");
    oob = false;
    if (!command) {
        assert(allow_oob);
        command = zdict_get_str(dict, "exec-oob");
        oob = true;
    }
    cmd = zmp_find_command(cmds, command);
    if (cmd == NULL) {
        error_set(&err, ERROR_CLASS_COMMAND_NOT_FOUND, "The command %s has not been found",
                  command);
        goto out;
    }
    if (!compat_policy_input_ok(&compat_policy, cmd->features, ERROR_CLASS_COMMAND_NOT_FOUND,
                                "command", command, &err)) {
        goto out;
    }
    if (!cmd->enabled) {
        error_set(&err, ERROR_CLASS_COMMAND_NOT_FOUND, "Command %s has been disabled%s%s",
                  command, cmd->disable_reason ? ": " : "",
                  cmd->disable_reason ? cmd->disable_reason : "");
        goto out;
    }
    if (oob && !(cmd->options & ZCO_ALLOW_OOB)) {
        error_setg(&err, "The command %s does not support OOB", command);
        goto out;
    }
    if (!zmp_command_available(cmd, &err)) {
        goto out;
    }

    if (!zdict_haskey(dict, "arguments")) {
        args = zdict_new();
    } else {
        args = zdict_get_zdict(dict, "arguments");
        zobject_ref(args);
    }

    assert(!(oob && zuvo_in_coroutine()));
    assert(monitor_cur() == NULL);
    zmp_run_handler(cmd, args, &ret, &err, cur_mon);
    zobject_unref(args);

    if (err) {
        zobject_unref(ret);
        ret = nullptr;
    } else if (cmd->options & ZCO_NO_SUCCESS_RESP) {
        assert(!ret);
        return nullptr;
    } else {
        if (!ret) {
            ret = ZOBJECT(zdict_new());
        }
        rsp = zdict_new();
        zdict_put_obj(rsp, "return", ret);
    }

out:
    if (err) {
        assert(!rsp);
        rsp = zmp_error_response(err);
    }
    if (id) {
        zdict_put_obj(rsp, "id", zobject_ref(id));
    }
    return rsp;
}
