// The human monitor's block job listing.
#include "util/osdep.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-block-core.h"

void hmp_info_block_jobs(MonitorHMP *mon, const ZDict *)
{
    BlockJobInfoList *list = zmp_query_block_jobs(&error_abort);
    if (!list) {
        monitor_hmp_printf(mon, "No active jobs\n");
        return;
    }
    for (BlockJobInfoList *el = list; el; el = el->next) {
        BlockJobInfo *job = el->value;
        if (job->type == JOB_TYPE_STREAM) {
            monitor_hmp_printf(mon,
                               "Streaming device %s: Completed %lld of %lld bytes, speed limit "
                               "%lld bytes/s\n",
                               job->device, (long long)job->offset, (long long)job->len,
                               (long long)job->speed);
        } else {
            monitor_hmp_printf(mon,
                               "Type %s, device %s: Completed %lld of %lld bytes, speed limit "
                               "%lld bytes/s\n",
                               zapi_enum_lookup(&JobType_lookup, job->type), job->device,
                               (long long)job->offset, (long long)job->len, (long long)job->speed);
        }
    }
    zapi_free_BlockJobInfoList(list);
}
