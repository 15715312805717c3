// The control commands every JSON session needs: capability negotiation,
// the version, the command list of the session, the schema, and quit.
#include "util/osdep.h"

#include "monitor-internal.h"
#include "system/runstate.h"
#include "util/error.h"
#include "zapi/compat-policy.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-control.h"
#include "zapi/zapi-commands-introspect.h"
#include "zapi/zapi-introspect.h"
#include "zapi/zapi-visit-introspect.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/zlit.h"
#include "zobject/zstring.h"

namespace
{

MonitorZMP *cur_zmp_monitor(void)
{
    Monitor *mon = monitor_cur();
    return mon && monitor_is_zmp(mon) ? MONITOR_ZMP(mon) : nullptr;
}

} // namespace

void zmp_zmp_capabilities(bool has_enable, ZMPCapabilityList *enable, Error **errp)
{
    MonitorZMP *mon = cur_zmp_monitor();
    assert(mon);
    ZUVO_LOCK_GUARD(&mon->parent_obj.mon_lock);

    if (mon->commands == &zmp_commands) {
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND,
                  "Capabilities negotiation is already complete, command ignored");
        return;
    }
    bool wanted[ZMP_CAPABILITY__MAX] = {};
    g_autoptr(GString) missing = g_string_new(nullptr);
    for (ZMPCapabilityList *e = has_enable ? enable : nullptr; e; e = e->next) {
        ZMPCapability cap = e->value;
        if (!mon->capab_offered[cap]) {
            if (missing->len) {
                g_string_append(missing, ", ");
            }
            g_string_append(missing, zapi_enum_lookup(&ZMPCapability_lookup, cap));
        }
        wanted[cap] = true;
    }
    if (missing->len) {
        error_setg(errp, "Capability %s not available", missing->str);
        return;
    }
    memcpy(mon->capab, wanted, sizeof(wanted));
    mon->commands = &zmp_commands;
}

VersionInfo *zmp_query_version(Error **)
{
    VersionInfo *info = g_new0(VersionInfo, 1);
    info->zuvo = g_new0(VersionTriple, 1);
    info->zuvo->major = 11;
    info->zuvo->minor = 1;
    info->zuvo->micro = 90;
    info->package = g_strdup("");
    return info;
}

namespace
{

void query_commands_cb(const ZmpCommand *cmd, void *opaque)
{
    CommandInfoList **list = static_cast<CommandInfoList **>(opaque);
    if (!zmp_command_is_enabled(cmd)) {
        return;
    }
    CommandInfo *info = g_new0(CommandInfo, 1);
    info->name = g_strdup(zmp_command_name(cmd));
    CommandInfoList *e = g_new0(CommandInfoList, 1);
    e->value = info;
    e->next = *list;
    *list = e;
}

bool has_deprecated_feature(ZDict *entity)
{
    if (!zdict_haskey(entity, "features")) {
        return false;
    }
    ZList *features = zobject_to(ZList, zdict_get(entity, "features"));
    for (const ZListEntry *e = features ? zlist_first(features) : nullptr; e; e = zlist_next(e)) {
        ZString *s = zobject_to(ZString, zlist_entry_obj(e));
        if (s && !strcmp(zstring_get_str(s), "deprecated")) {
            return true;
        }
    }
    return false;
}

// A copy of LIST without its deprecated dictionaries.
ZList *without_deprecated(ZList *list)
{
    ZList *out = zlist_new();
    for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e)) {
        ZDict *d = zobject_to(ZDict, zlist_entry_obj(e));
        if (d && has_deprecated_feature(d)) {
            continue;
        }
        zlist_append_obj(out, zobject_ref(zlist_entry_obj(e)));
    }
    return out;
}

} // namespace

CommandInfoList *zmp_query_commands(Error **)
{
    MonitorZMP *mon = cur_zmp_monitor();
    assert(mon);
    CommandInfoList *list = nullptr;
    zmp_for_each_command(mon->commands, query_commands_cb, &list);
    return list;
}

SchemaInfoList *zmp_query_zmp_schema(Error **errp)
{
    ZObject *obj = zobject_from_zlit(&zmp_schema_zlit);
    if (compat_policy.has_deprecated_output &&
        compat_policy.deprecated_output == COMPAT_POLICY_OUTPUT_HIDE) {
        ZList *kept = without_deprecated(zobject_to(ZList, obj));
        for (const ZListEntry *e = zlist_first(kept); e; e = zlist_next(e)) {
            ZDict *d = zobject_to(ZDict, zlist_entry_obj(e));
            if (g_strcmp0(zdict_get_try_str(d, "meta-type"), "object") == 0) {
                ZList *members = without_deprecated(zobject_to(ZList, zdict_get(d, "members")));
                zdict_put_obj(d, "members", ZOBJECT(members));
            }
        }
        zobject_unref(obj);
        obj = ZOBJECT(kept);
    }
    SchemaInfoList *schema = nullptr;
    Visitor *v = zobject_input_visitor_new(obj);
    visit_type_SchemaInfoList(v, nullptr, &schema, errp);
    visit_free(v);
    zobject_unref(obj);
    return schema;
}

void zmp_quit(Error **)
{
    // A configured pause on shutdown does not hold a quit.
    shutdown_action = SHUTDOWN_ACTION_POWEROFF;
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP_QUIT);
}
