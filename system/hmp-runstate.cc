// Run states on the human monitor: the machine's status, one instruction
// per translation block, the watchdog action and the (absent) TPM.
#include "util/osdep.h"

#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "exec/cpu-common.h"
#include "monitor/hmp.h"
#include "system/runstate.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-run-state.h"
#include "zapi/zapi-types-run-state.h"
#include "zobject/zdict.h"
#include "zom/object.h"

void hmp_info_status(MonitorHMP *mon, const ZDict *)
{
    StatusInfo *info = zmp_query_status(nullptr);
    monitor_hmp_printf(mon, "VM status: %s", info->running ? "running" : "paused");
    if (!info->running && info->status != RUN_STATE_PAUSED) {
        monitor_hmp_printf(mon, " (%s)", zapi_enum_lookup(&RunState_lookup, info->status));
    }
    monitor_hmp_printf(mon, "\n");
    zapi_free_StatusInfo(info);
}

void hmp_one_insn_per_tb(MonitorHMP *mon, const ZDict *zdict)
{
    const char *option = zdict_get_try_str(zdict, "option");
    AccelState *accel = current_accel();
    if (!tcg_allowed || !accel) {
        monitor_hmp_printf(mon, "This accelerator does not support setting one-insn-per-tb\n");
        return;
    }
    bool newval;
    if (!option || !strcmp(option, "on")) {
        newval = true;
    } else if (!strcmp(option, "off")) {
        newval = false;
    } else {
        monitor_hmp_printf(mon, "unexpected option %s\n", option);
        return;
    }
    object_property_set_bool(OBJECT(accel), "one-insn-per-tb", newval, &error_abort);
    tcg_update_all_cflags();
}

void hmp_watchdog_action(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    g_autofree char *name = g_ascii_strdown(zdict_get_str(zdict, "action"), -1);
    int action = zapi_enum_parse(&WatchdogAction_lookup, name, -1, &err);
    if (!err) {
        zmp_watchdog_set_action(WatchdogAction(action), &err);
    }
    hmp_handle_error(mon, err);
}

void watchdog_action_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    for (int i = 0; i < WATCHDOG_ACTION__MAX; i++) {
        readline_add_completion_of(rs, str, zapi_enum_lookup(&WatchdogAction_lookup, i));
    }
}

void hmp_info_tpm(MonitorHMP *mon, const ZDict *)
{
    monitor_hmp_printf(mon, "TPM device not supported\n");
}
