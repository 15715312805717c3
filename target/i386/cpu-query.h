// The x86 side of the CPU model queries of the management interface.
#pragma once

#include "target/i386/cpu.h"
#include "zapi/zapi-types-machine.h"
#include "zobject/zdict.h"

// One entry per x86 model, in the order of "-cpu help".
CpuDefinitionInfoList *zmp_query_i386_cpu_definitions(Error **errp);
// MODEL (borrowed) expanded on a temporary CPU; null with ERRP set on failure.
CpuModelExpansionInfo *zmp_query_i386_cpu_model_expansion(CpuModelExpansionType type,
                                                          CpuModelInfo *model, Error **errp);
// The names of the bits of FEATURES as a list ("unavailable-features").
strList *x86_cpu_feature_name_list(const FeatureWordArray features);
// The CPU's values of the static expansion's keys, stored into PROPS.
void x86_cpu_to_dict(X86CPU *cpu, ZDict *props);
