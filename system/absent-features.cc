// Commands and entry points of features this system does not have: AMD's
// encrypted guests, Intel's enclaves, the Rocker switch, ARM's interrupt
// controller, the CPU-model services and topology commands of other
// architectures, and semihosting.  They keep the shared command set
// answerable with a clear refusal.
#include "util/osdep.h"
#include "util/error.h"
#include "monitor/hmp.h"
#include "system/absent-features.h"
#include "system/semihost.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-commands-machine-s390x.h"
#include "zapi/zapi-commands-misc-arm.h"
#include "zapi/zapi-commands-misc-i386.h"
#include "zapi/zapi-commands-rocker.h"

namespace
{

const char sev_absent[] = "SEV is not available in this ZUVO";

} // namespace

GICCapabilityList *zmp_query_gic_capabilities(Error **errp)
{
    error_setg(errp, "GIC hardware is not available on this target");
    return nullptr;
}

SevInfo *zmp_query_sev(Error **errp)
{
    error_setg(errp, sev_absent);
    return nullptr;
}

SevLaunchMeasureInfo *zmp_query_sev_launch_measure(Error **errp)
{
    error_setg(errp, sev_absent);
    return nullptr;
}

SevCapability *zmp_query_sev_capabilities(Error **errp)
{
    error_setg(errp, sev_absent);
    return nullptr;
}

void zmp_sev_inject_launch_secret(const char *, const char *, bool, uint64_t, Error **errp)
{
    error_setg(errp, sev_absent);
}

SevAttestationReport *zmp_query_sev_attestation_report(const char *, Error **errp)
{
    error_setg(errp, sev_absent);
    return nullptr;
}

RockerSwitch *zmp_query_rocker(const char *name, Error **errp)
{
    error_setg(errp, "rocker %s not found", name);
    return nullptr;
}

RockerPortList *zmp_query_rocker_ports(const char *name, Error **errp)
{
    error_setg(errp, "rocker %s not found", name);
    return nullptr;
}

RockerOfDpaFlowList *zmp_query_rocker_of_dpa_flows(const char *name, bool, uint32_t,
                                                   Error **errp)
{
    error_setg(errp, "rocker %s not found", name);
    return nullptr;
}

RockerOfDpaGroupList *zmp_query_rocker_of_dpa_groups(const char *name, bool, uint8_t,
                                                     Error **errp)
{
    error_setg(errp, "rocker %s not found", name);
    return nullptr;
}

SgxInfo *zmp_query_sgx(Error **errp)
{
    error_setg(errp, "SGX support is not compiled in");
    return nullptr;
}

SgxInfo *zmp_query_sgx_capabilities(Error **errp)
{
    error_setg(errp, "SGX support is not compiled in");
    return nullptr;
}

CpuModelCompareInfo *zmp_query_cpu_model_comparison(CpuModelInfo *, CpuModelInfo *, Error **errp)
{
    error_setg(errp, "CPU model comparison is not supported on this target");
    return nullptr;
}

CpuModelBaselineInfo *zmp_query_cpu_model_baseline(CpuModelInfo *, CpuModelInfo *, Error **errp)
{
    error_setg(errp, "CPU model baseline is not supported on this target");
    return nullptr;
}

void zmp_set_cpu_topology(uint16_t, bool, uint16_t, bool, uint16_t, bool, uint16_t, bool,
                          S390CpuEntitlement, bool, bool, Error **errp)
{
    error_setg(errp, "CPU topology change is not supported on this target");
}

CpuPolarizationInfo *zmp_query_s390x_cpu_polarization(Error **errp)
{
    error_setg(errp, "CPU polarization is not supported on this target");
    return nullptr;
}

void hmp_info_sev(MonitorHMP *mon, const ZDict *)
{
    monitor_hmp_printf(mon, "%s\n", sev_absent);
}

// The commands below are marked for s390x only; the monitor never offers
// them on this target.
void hmp_dump_skeys(MonitorHMP *, const ZDict *)
{
    g_error("hmp_dump_skeys reached on a target without storage keys");
}

void hmp_migrationmode(MonitorHMP *, const ZDict *)
{
    g_error("hmp_migrationmode reached on a target without it");
}

void hmp_info_skeys(MonitorHMP *, const ZDict *)
{
    g_error("hmp_info_skeys reached on a target without storage keys");
}

void hmp_info_cmma(MonitorHMP *, const ZDict *)
{
    g_error("hmp_info_cmma reached on a target without it");
}

bool semihosting_enabled(bool)
{
    return false;
}

SemihostingTarget semihosting_get_target(void)
{
    return SEMIHOSTING_TARGET_AUTO;
}

const char *semihosting_get_arg(int)
{
    return nullptr;
}

int semihosting_get_argc(void)
{
    return 0;
}

const char *semihosting_get_cmdline(void)
{
    return nullptr;
}

void semihosting_arg_fallback(const char *, const char *) {}

void zuvo_semihosting_enable(void)
{
    // The option scan refuses "-semihosting" on this target.
    g_error("zuvo_semihosting_enable reached on a target without semihosting");
}

int zuvo_semihosting_config_options(const char *)
{
    g_error("zuvo_semihosting_config_options reached on a target without semihosting");
}

void zuvo_semihosting_chardev_init(void) {}

// The CPU-model services of other architectures.  The dispatch of
// "query-cpu-definitions" and "query-cpu-model-expansion" picks the x86
// model, so none of these runs.
#define OTHER_TARGET_CPU_DEFINITIONS(fn)                                                           \
    CpuDefinitionInfoList *fn(Error **)                                                            \
    {                                                                                              \
        g_error(#fn " reached on the i386 target");                                                \
    }
#define OTHER_TARGET_CPU_EXPANSION(fn)                                                             \
    CpuModelExpansionInfo *fn(CpuModelExpansionType, CpuModelInfo *, Error **)                     \
    {                                                                                              \
        g_error(#fn " reached on the i386 target");                                                \
    }

OTHER_TARGET_CPU_DEFINITIONS(zmp_query_arm_cpu_definitions)
OTHER_TARGET_CPU_EXPANSION(zmp_query_arm_cpu_model_expansion)
OTHER_TARGET_CPU_DEFINITIONS(zmp_query_loongarch_cpu_definitions)
OTHER_TARGET_CPU_EXPANSION(zmp_query_loongarch_cpu_model_expansion)
OTHER_TARGET_CPU_DEFINITIONS(zmp_query_mips_cpu_definitions)
OTHER_TARGET_CPU_DEFINITIONS(zmp_query_ppc_cpu_definitions)
OTHER_TARGET_CPU_DEFINITIONS(zmp_query_riscv_cpu_definitions)
OTHER_TARGET_CPU_EXPANSION(zmp_query_riscv_cpu_model_expansion)
OTHER_TARGET_CPU_DEFINITIONS(zmp_query_s390x_cpu_definitions)
OTHER_TARGET_CPU_EXPANSION(zmp_query_s390x_cpu_model_expansion)
