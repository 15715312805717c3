// The host-processor probe and the x86-64-v3 minimum.  This file is built
// without -march=x86-64-v3 and includes only <cpuid.h>, <unistd.h> and the
// macro-only bit list: it runs as the very first constructor, so an older
// processor gets one line of text instead of an illegal-instruction crash in
// some other start-up code.
#include <cpuid.h>
#include <unistd.h>

#include "util/cpuinfo-bits.h"

#define CPUINFO_AVX512_ALL                                                                    \
    (CPUINFO_AVX512F | CPUINFO_AVX512VL | CPUINFO_AVX512BW | CPUINFO_AVX512DQ |               \
     CPUINFO_AVX512VBMI2)

// Zero means "not probed yet". A finished probe cannot leave zero here, because the minimum bits
// must be set for cpuinfo_check to return.
unsigned cpuinfo;

unsigned cpuinfo_from_words(const CpuidWords *w, bool no_avx512);
bool cpuinfo_meets_minimum(const CpuidWords *w, unsigned bits);
[[noreturn]] void cpuinfo_fail_minimum(void);
unsigned cpuinfo_check(const CpuidWords *w, bool no_avx512);
unsigned cpuinfo_init(void);

namespace {

constexpr unsigned kMinimumBits = 0x67c; // MOVBE LZCNT POPCNT BMI1 BMI2 AVX1 AVX2
// Positions in the raw leaf 1 ECX word, unlike kMinimumBits, which is matched against the
// translated CPUINFO bits.
constexpr unsigned kFma = 1u << 12, kF16c = 1u << 29;

constexpr char kRequirement[] =
    "zuvo: this build requires an x86-64-v3 host CPU (AVX2, BMI1/2, FMA, F16C, LZCNT, MOVBE).\n";
// The subtracted byte is the terminating NUL, which is not written out either.
static_assert(sizeof(kRequirement) - 1 == 89);

bool bit(unsigned word, int n) { return (word >> n) & 1; }

// "XPZUVO_NO_AVX512" with any value; getenv is not available here.
bool no_avx512_env()
{
    // The '=' is part of the match, so a longer variable name with the same beginning does not
    // count, while an empty value does.
    static const char name[] = "XPZUVO_NO_AVX512=";
    for (char **e = environ; e && *e; e++) {
        int i = 0;
        while (name[i] && (*e)[i] == name[i]) {
            i++;
        }
        // Reaching the end of NAME means the whole prefix matched. A shorter entry stops the loop
        // earlier, at its own NUL.
        if (!name[i]) {
            return true;
        }
    }
    return false;
}

void read_words(CpuidWords *w)
{
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    w->max_leaf = a;
    w->vendor_ecx = c;
    if (w->max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        w->l1_ecx = c;
        w->l1_edx = d;
    }
    // Leaf 7 has subleaves, so ECX must be set to 0 explicitly, hence the count form of the macro.
    if (w->max_leaf > 6) {
        __cpuid_count(7, 0, a, b, c, d);
        w->l7_ebx = b;
        w->l7_ecx = c;
    }
    __cpuid(0x80000000u, a, b, c, d);
    w->max_ext_leaf = a;
    if (w->max_ext_leaf != 0) {
        __cpuid(0x80000001u, a, b, c, d);
        w->ext1_ecx = c;
    }
    // XGETBV is an illegal instruction unless the system has enabled OSXSAVE, bit 27, so that bit
    // is tested first. ECX 0 selects XCR0, returned in EDX:EAX.
    if (bit(w->l1_ecx, 27)) {
        unsigned lo, hi;
        asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w->xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
}

} // namespace

// Works only from the captured words and the flag and executes no CPUID itself, so the same input
// gives the same bits.
unsigned cpuinfo_from_words(const CpuidWords *w, bool no_avx512)
{
    unsigned info = 0;
    unsigned c1 = w->l1_ecx, b7 = w->l7_ebx, c7 = w->l7_ecx;
    info |= bit(c1, 27) ? CPUINFO_OSXSAVE : 0;
    info |= bit(c1, 22) ? CPUINFO_MOVBE : 0;
    info |= bit(c1, 23) ? CPUINFO_POPCNT : 0;
    info |= bit(w->l1_edx, 26) ? CPUINFO_SSE2 : 0;
    // AES is reported only together with SSSE3, bit 9.
    info |= (bit(c1, 25) && bit(c1, 9)) ? CPUINFO_AES : 0;
    info |= bit(c1, 1) ? CPUINFO_PCLMUL : 0;
    info |= bit(b7, 29) ? CPUINFO_SHA : 0;
    info |= bit(w->ext1_ecx, 5) ? CPUINFO_LZCNT : 0;
    info |= bit(b7, 3) ? CPUINFO_BMI1 : 0;
    info |= bit(b7, 8) ? CPUINFO_BMI2 : 0;

    // Vector state also needs the operating system to save it.
    bool avx = bit(c1, 28) && bit(c1, 27) && (w->xcr0 & 6) == 6;
    // Mask 6 is the SSE and AVX state in XCR0: a value of 7 passes, 3 does not. Everything set
    // inside this block is withheld when the test fails, even if the processor has the feature.
    if (avx) {
        info |= CPUINFO_AVX1;
        info |= bit(b7, 5) ? CPUINFO_AVX2 : 0;
        info |= bit(c7, 8) ? CPUINFO_GFNI : 0;
        // Mask 0xe0 covers the opmask registers and both parts of the extra ZMM state. With XCR0
        // at 7, AVX2 can be reported but none of the AVX-512 bits; 0xe7 allows both.
        if ((w->xcr0 & 0xe0) == 0xe0) {
            info |= bit(b7, 16) ? CPUINFO_AVX512F : 0;
            info |= bit(b7, 31) ? CPUINFO_AVX512VL : 0;
            info |= bit(b7, 30) ? CPUINFO_AVX512BW : 0;
            info |= bit(b7, 17) ? CPUINFO_AVX512DQ : 0;
            info |= bit(c7, 6) ? CPUINFO_AVX512VBMI2 : 0;
        }
        // "GenuineIntel" and "AuthenticAMD" end in "ntel" and "cAMD".
        bool intel = w->vendor_ecx == 0x6c65746eu;
        bool amd = w->vendor_ecx == 0x444d4163u;
        if (intel || amd) {
            info |= CPUINFO_ATOMIC_VMOVDQA;
        }
        if (amd) {
            info |= CPUINFO_ATOMIC_VMOVDQU;
        }
    }
    // Cleared last, so the switch overrides whatever was detected. The minimum lists no AVX-512
    // feature, so using it does not make a host fail the check.
    if (no_avx512) {
        info &= ~CPUINFO_AVX512_ALL;
    }
    return info;
}

// FMA and F16C have no test in cpuinfo_from_words, so they are read from the raw word. Requiring
// AVX1 in BITS also ensures that the system saves the vector state they use.
bool cpuinfo_meets_minimum(const CpuidWords *w, unsigned bits)
{
    return w->max_leaf >= 1 && (bits & kMinimumBits) == kMinimumBits && (w->l1_ecx & kFma) &&
           (w->l1_ecx & kF16c);
}

// Plain system calls only: this can run before other constructors, so neither stdio nor exit
// handlers are relied on.
void cpuinfo_fail_minimum(void)
{
    ssize_t r = write(2, kRequirement, sizeof(kRequirement) - 1);
    (void)r;
    _exit(1);
}

// Returns only on a host that meets the minimum; otherwise the process ends with status 1.
unsigned cpuinfo_check(const CpuidWords *w, bool no_avx512)
{
    unsigned info = cpuinfo_from_words(w, no_avx512);
    if (!cpuinfo_meets_minimum(w, info)) {
        cpuinfo_fail_minimum();
    }
    return info | CPUINFO_ALWAYS;
}

// The first call probes and later calls return the stored value, so other start-up code may call
// it without caring whether the constructor has run.
unsigned cpuinfo_init(void)
{
    if (cpuinfo) {
        return cpuinfo;
    }
    CpuidWords w;
    read_words(&w);
    cpuinfo = cpuinfo_check(&w, no_avx512_env());
    return cpuinfo;
}

namespace {
// Priorities up to 100 are reserved for the implementation and lower numbers run first, so 101 is
// the earliest available.
__attribute__((constructor(101))) void host_cpu_check() { cpuinfo_init(); }
} // namespace
