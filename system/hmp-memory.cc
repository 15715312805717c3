// Guest memory on the human monitor: saving virtual and physical ranges to
// files, and the dirty-page rate limit commands.
#include "util/osdep.h"

#include "monitor/hmp.h"
#include "system/dirtylimit.h"
#include "util/error.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-types-migration.h"
#include "zobject/zdict.h"

void hmp_memsave(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    int cpu_index = monitor_hmp_get_cpu_index(mon);
    if (cpu_index < 0) {
        monitor_hmp_printf(mon, "No CPU available\n");
        return;
    }
    zmp_memsave(uint64_t(zdict_get_int(zdict, "val")), uint64_t(zdict_get_int(zdict, "size")),
                zdict_get_str(zdict, "filename"), true, cpu_index, &err);
    hmp_handle_error(mon, err);
}

void hmp_pmemsave(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_pmemsave(uint64_t(zdict_get_int(zdict, "val")), uint64_t(zdict_get_int(zdict, "size")),
                 zdict_get_str(zdict, "filename"), &err);
    hmp_handle_error(mon, err);
}

void hmp_set_vcpu_dirty_limit(MonitorHMP *mon, const ZDict *zdict)
{
    int64_t dirty_rate = zdict_get_int(zdict, "dirty_rate");
    int64_t cpu_index = zdict_get_try_int(zdict, "cpu_index", -1);
    Error *err = nullptr;
    if (dirty_rate < 0) {
        error_setg(&err, "invalid dirty page limit %lld", (long long)dirty_rate);
    } else {
        zmp_set_vcpu_dirty_limit(cpu_index != -1, cpu_index, uint64_t(dirty_rate), &err);
    }
    hmp_handle_error(mon, err);
}

void hmp_cancel_vcpu_dirty_limit(MonitorHMP *mon, const ZDict *zdict)
{
    int64_t cpu_index = zdict_get_try_int(zdict, "cpu_index", -1);
    Error *err = nullptr;
    zmp_cancel_vcpu_dirty_limit(cpu_index != -1, cpu_index, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_hmp_printf(mon, "[Please use 'info vcpu_dirty_limit' to query dirty limit for "
                            "virtual CPU]\n");
}

void hmp_info_vcpu_dirty_limit(MonitorHMP *mon, const ZDict *)
{
    if (!dirtylimit_in_service()) {
        monitor_hmp_printf(mon, "Dirty page limit not enabled!\n");
        return;
    }
    DirtyLimitInfoList *info = zmp_query_vcpu_dirty_limit(nullptr);
    for (DirtyLimitInfoList *l = info; l; l = l->next) {
        monitor_hmp_printf(mon, "vcpu[%lli], limit rate %lli (MB/s), current rate %lli (MB/s)\n",
                           (long long)l->value->cpu_index, (long long)l->value->limit_rate,
                           (long long)l->value->current_rate);
    }
    zapi_free_DirtyLimitInfoList(info);
}
