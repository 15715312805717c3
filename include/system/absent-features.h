// Entry points of features this target does not have (see
// system/absent-features.cc).
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-machine.h"

// Declares the CPU definition queries of six architectures and, for four of them, a model
// expansion query. A definitions query takes only the error slot and returns a list, while an
// expansion query also takes the expansion type and the model to expand, and returns a single
// result.
CpuDefinitionInfoList *zmp_query_arm_cpu_definitions(Error **errp);
CpuModelExpansionInfo *zmp_query_arm_cpu_model_expansion(CpuModelExpansionType type,
                                                         CpuModelInfo *model, Error **errp);
CpuDefinitionInfoList *zmp_query_loongarch_cpu_definitions(Error **errp);
CpuModelExpansionInfo *zmp_query_loongarch_cpu_model_expansion(CpuModelExpansionType type,
                                                               CpuModelInfo *model, Error **errp);
// mips and ppc have the definitions query alone, with no expansion query declared beside it here.
CpuDefinitionInfoList *zmp_query_mips_cpu_definitions(Error **errp);
CpuDefinitionInfoList *zmp_query_ppc_cpu_definitions(Error **errp);
CpuDefinitionInfoList *zmp_query_riscv_cpu_definitions(Error **errp);
CpuModelExpansionInfo *zmp_query_riscv_cpu_model_expansion(CpuModelExpansionType type,
                                                           CpuModelInfo *model, Error **errp);
CpuDefinitionInfoList *zmp_query_s390x_cpu_definitions(Error **errp);
CpuModelExpansionInfo *zmp_query_s390x_cpu_model_expansion(CpuModelExpansionType type,
                                                           CpuModelInfo *model, Error **errp);
