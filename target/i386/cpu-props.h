// The property table of the x86 CPU, shared by the accessors and the CPU
// object type that registers them.
#pragma once

#include "target/i386/cpu.h"

typedef enum X86PropKind {
    X86_PROP_BOOL,
    X86_PROP_UINT8,
    X86_PROP_UINT16,
    X86_PROP_UINT32,
    X86_PROP_INT32,
    X86_PROP_UINT64,
} X86PropKind;

typedef struct X86CPUStaticProp {
    const char *name = nullptr;
    X86PropKind kind = X86_PROP_BOOL;
    size_t offset = 0;
    int64_t def = 0;
} X86CPUStaticProp;

typedef struct X86CPUHypervBit {
    const char *name = nullptr;
    int bit = 0;
} X86CPUHypervBit;

// "hv-no-nonarch-coresharing" values.
#define X86_HYPERV_OFF 0
#define X86_HYPERV_ON 1
#define X86_HYPERV_AUTO 2

extern const X86CPUStaticProp x86_cpu_static_props[];
extern const size_t x86_cpu_static_props_count;
extern const X86CPUHypervBit x86_cpu_hyperv_bits[];
extern const size_t x86_cpu_hyperv_bits_count;

// The property an alias spelling stands for, or NAME itself.
const char *x86_cpu_resolve_alias(const char *name);
// The word and bits a feature name (or alias) stands for.
bool x86_cpu_feature_name_bits(const char *name, FeatureWord *w, uint64_t *mask);
// Sets or clears bits and records them as the user's choice.
void x86_cpu_set_feature_bits(X86CPU *cpu, FeatureWord w, uint64_t mask, bool value);
void x86_cpu_set_static_defaults(X86CPU *cpu);
