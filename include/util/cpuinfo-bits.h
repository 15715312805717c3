// Host feature bits and the raw processor words they come from.  Macros and
// plain data only: the host-CPU check, built for the oldest x86-64, includes
// this and nothing else of the project.
#pragma once

#define CPUINFO_ALWAYS (1u << 0)
#define CPUINFO_OSXSAVE (1u << 1)
#define CPUINFO_MOVBE (1u << 2)
#define CPUINFO_LZCNT (1u << 3)
#define CPUINFO_POPCNT (1u << 4)
#define CPUINFO_BMI1 (1u << 5)
#define CPUINFO_BMI2 (1u << 6)
#define CPUINFO_SSE2 (1u << 7)
#define CPUINFO_AVX1 (1u << 9)
#define CPUINFO_AVX2 (1u << 10)
#define CPUINFO_AVX512F (1u << 11)
#define CPUINFO_AVX512VL (1u << 12)
#define CPUINFO_AVX512BW (1u << 13)
#define CPUINFO_AVX512DQ (1u << 14)
#define CPUINFO_AVX512VBMI2 (1u << 15)
#define CPUINFO_ATOMIC_VMOVDQA (1u << 16)
#define CPUINFO_ATOMIC_VMOVDQU (1u << 17)
#define CPUINFO_AES (1u << 18)
#define CPUINFO_PCLMUL (1u << 19)
#define CPUINFO_GFNI (1u << 20)
#define CPUINFO_SHA (1u << 21)

// The raw processor words the probe reads, for the decision functions.
struct CpuidWords {
    unsigned max_leaf = 0;     // CPUID 0 EAX
    unsigned vendor_ecx = 0;   // CPUID 0 ECX
    unsigned l1_ecx = 0, l1_edx = 0;
    unsigned l7_ebx = 0, l7_ecx = 0;
    unsigned max_ext_leaf = 0; // CPUID 0x80000000 EAX
    unsigned ext1_ecx = 0;     // CPUID 0x80000001 ECX
    unsigned long long xcr0 = 0;
};
