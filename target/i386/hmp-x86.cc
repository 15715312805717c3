// The x86 model's human-monitor commands: the local APIC of the monitor's
// CPU or of the one with the given APIC id.
#include "util/osdep.h"

#include "monitor/hmp.h"
#include "target/i386/gdbstub.h"
#include "zobject/zdict.h"

void hmp_info_local_apic(MonitorHMP *mon, const ZDict *zdict)
{
    CPUState *current = zdict_haskey(zdict, "apic-id") ? nullptr : monitor_hmp_get_cpu(mon);
    x86_info_local_apic(current, zdict);
}
