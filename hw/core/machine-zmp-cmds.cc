// The CPU model commands of the management interface.  The target of this
// system is i386, so both hand the work to the x86 CPU model.
#include "util/osdep.h"
#include "util/error.h"
#include "target/i386/cpu-query.h"
#include "zapi/zapi-commands-machine-cpu.h"

CpuDefinitionInfoList *zmp_query_cpu_definitions(Error **errp)
{
    return zmp_query_i386_cpu_definitions(errp);
}

CpuModelExpansionInfo *zmp_query_cpu_model_expansion(CpuModelExpansionType type,
                                                     CpuModelInfo *model, Error **errp)
{
    return zmp_query_i386_cpu_model_expansion(type, model, errp);
}
