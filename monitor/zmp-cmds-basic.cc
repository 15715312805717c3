// The monitor's own basic commands: the VM name, stopping and continuing
// the machine, and handing a passed client descriptor to a character device
// (or to a display, none of which runs in this build).
#include "util/osdep.h"
#include "block/blockjob.h"

#include "chardev/char-zmp.h"
#include "hw/core/boards.h"
#include "system/dump.h"
#include "migration/misc.h"
#include "monitor-internal.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"
#include "util/sockets.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-control.h"
#include "zapi/zapi-commands-misc.h"
#include "ui/ui-zmp-cmds.h"

NameInfo *zmp_query_name(Error **)
{
    NameInfo *info = g_new0(NameInfo, 1);
    info->name = g_strdup(zuvo_name);
    return info;
}

void zmp_stop(Error **errp)
{
    // A dump keeps the machine stopped and restarts it itself.
    if (zuvo_system_dump_in_progress()) {
        error_setg(errp, "There is a dump in process, please wait.");
        return;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        // The machine stays stopped when the incoming migration ends.
        autostart = 0;
        return;
    }
    vm_stop(RUN_STATE_PAUSED);
}

void zmp_cont(Error **errp)
{
    if (zuvo_system_dump_in_progress()) {
        error_setg(errp, "There is a dump in process, please wait.");
        return;
    }
    if (runstate_needs_reset()) {
        error_setg(errp, "Resetting the Virtual Machine is required");
        return;
    }
    if (runstate_check(RUN_STATE_SUSPENDED)) {
        // Only a wake-up resumes a suspended guest.
        return;
    }
    if (runstate_check(RUN_STATE_FINISH_MIGRATE)) {
        error_setg(errp, "Migration is not finalized yet");
        return;
    }
    if (runstate_check(RUN_STATE_COLO)) {
        error_setg(errp, "COLO checkpoint in progress");
        return;
    }
    block_job_iostatus_reset_all();
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        autostart = 1;
        return;
    }
    // The block devices become this side's before the machine runs.
    if (!migration_block_activate(errp)) {
        return;
    }
    vm_start();
}

void zmp_add_client(const char *protocol, const char *fdname, bool has_skipauth, bool skipauth,
                    bool has_tls, bool tls, Error **errp)
{
    int fd = monitor_get_fd(monitor_cur(), fdname, errp);
    if (fd < 0) {
        return;
    }
    if (!fd_is_socket(fd)) {
        error_setg(errp, "parameter @fdname must name a socket");
        close(fd);
        return;
    }
    bool ok;
    if (!strcmp(protocol, "spice")) {
        ok = zmp_add_client_spice(fd, has_skipauth, skipauth, has_tls, tls, errp);
    } else if (!strcmp(protocol, "@dbus-display")) {
        ok = zmp_add_client_dbus_display(fd, has_skipauth, skipauth, has_tls, tls, errp);
    } else {
        ok = zmp_add_client_char(fd, has_skipauth, skipauth, has_tls, tls, protocol, errp);
    }
    if (!ok) {
        close(fd);
    }
}

// ---- Command-line options ------------------------------------------------------------

namespace
{

CommandLineParameterInfo *parameter_info(const char *name, CommandLineParameterType type,
                                         const char *help, const char *def)
{
    CommandLineParameterInfo *info = g_new0(CommandLineParameterInfo, 1);
    info->name = g_strdup(name);
    info->type = type;
    info->help = g_strdup(help);
    info->z_default = g_strdup(def);
    return info;
}

CommandLineParameterInfoList *group_parameters(const ZuvoOptDesc *desc)
{
    CommandLineParameterInfoList *list = nullptr;
    for (; desc && desc->name; desc++) {
        zapi_list_prepend(&list, parameter_info(desc->name, CommandLineParameterType(desc->type),
                                                desc->help, desc->def_value_str));
    }
    return list;
}

bool param_listed(CommandLineParameterInfoList *list, const char *name)
{
    for (; list; list = list->next) {
        if (!strcmp(list->value->name, name)) {
            return true;
        }
    }
    return false;
}

// Every drive group's parameters, each name once.
CommandLineParameterInfoList *drive_parameters(void)
{
    CommandLineParameterInfoList *list = nullptr;
    for (ZuvoOptsList *group : drive_config_groups) {
        for (const ZuvoOptDesc *d = group ? group->desc : nullptr; d && d->name; d++) {
            if (!param_listed(list, d->name)) {
                zapi_list_prepend(&list, parameter_info(d->name, CommandLineParameterType(d->type),
                                                        d->help, d->def_value_str));
            }
        }
    }
    return list;
}

CommandLineParameterType machine_prop_type(const char *type)
{
    if (!strcmp(type, "bool") || !strcmp(type, "OnOffAuto")) {
        return COMMAND_LINE_PARAMETER_TYPE_BOOLEAN;
    }
    if (!strcmp(type, "int")) {
        return COMMAND_LINE_PARAMETER_TYPE_NUMBER;
    }
    if (!strcmp(type, "size")) {
        return COMMAND_LINE_PARAMETER_TYPE_SIZE;
    }
    return COMMAND_LINE_PARAMETER_TYPE_STRING;
}

CommandLineParameterInfoList *machine_parameters(void)
{
    CommandLineParameterInfoList *list = nullptr;
    GSList *classes = object_class_get_list(TYPE_MACHINE, false);
    for (GSList *c = classes; c; c = c->next) {
        ObjectPropertyIterator iter;
        object_class_property_iter_init(&iter, OBJECT_CLASS(c->data));
        while (ObjectProperty *prop = object_property_iter_next(&iter)) {
            if (!prop->set || param_listed(list, prop->name)) {
                continue;
            }
            zapi_list_prepend(&list, parameter_info(prop->name, machine_prop_type(prop->type),
                                                    prop->description, nullptr));
        }
    }
    g_slist_free(classes);
    zapi_list_prepend(
        &list, parameter_info("type", COMMAND_LINE_PARAMETER_TYPE_STRING, "machine type", nullptr));
    return list;
}

} // namespace

CommandLineOptionInfoList *zmp_query_command_line_options(const char *option, Error **errp)
{
    CommandLineOptionInfoList *list = nullptr;
    for (ZuvoOptsList *group : vm_config_groups) {
        if (!group || (option && strcmp(option, group->name))) {
            continue;
        }
        CommandLineOptionInfo *info = g_new0(CommandLineOptionInfo, 1);
        info->option = g_strdup(group->name);
        info->parameters =
            strcmp(group->name, "drive") ? group_parameters(group->desc) : drive_parameters();
        zapi_list_prepend(&list, info);
    }
    if (!option || !strcmp(option, "machine")) {
        CommandLineOptionInfo *info = g_new0(CommandLineOptionInfo, 1);
        info->option = g_strdup("machine");
        info->parameters = machine_parameters();
        zapi_list_prepend(&list, info);
    }
    if (!list) {
        error_setg(errp, "invalid option name: %s", option);
    }
    return list;
}
