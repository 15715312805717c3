// Host processor features, probed once before any other start-up code.
#pragma once

#include <stdint.h>

#include "util/cpuinfo-bits.h"

// 0 until probed; never 0 afterwards.
extern unsigned cpuinfo;

// Probes once (later calls return the cached value); ends the process with
// status 1 on a host below the required minimum.
unsigned cpuinfo_init(void);

// The feature bits the words describe (without CPUINFO_ALWAYS).
unsigned cpuinfo_from_words(const CpuidWords *w, bool no_avx512);
// Whether the words and their bits meet the x86-64-v3 minimum.
bool cpuinfo_meets_minimum(const CpuidWords *w, unsigned bits);
// The probe's decision on the words: their bits with CPUINFO_ALWAYS, or,
// below the minimum, the requirement line and _exit(1).
unsigned cpuinfo_check(const CpuidWords *w, bool no_avx512);
// Writes the requirement line to descriptor 2 and _exit(1).
[[noreturn]] void cpuinfo_fail_minimum(void);
