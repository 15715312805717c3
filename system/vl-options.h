// The command-line option table: one row per option name, in the order of
// the help text, with its index (two names of one option share it), whether
// it takes a value, the targets it exists for and its help block.
#pragma once

#include "util/osdep.h"

// Target architectures, one bit each; this program's target is i386.
enum : uint64_t {
    ZUVO_ARCH_ALL = 0x1fffffff,
    ZUVO_ARCH_ARM = 1ull << 1,
    ZUVO_ARCH_I386 = 1ull << 6,
    ZUVO_ARCH_M68K = 1ull << 7,
    ZUVO_ARCH_MIPS = 1ull << 9,
    ZUVO_ARCH_PPC = 1ull << 12,
    ZUVO_ARCH_SPARC = 1ull << 14,
    ZUVO_ARCH_S390X = 1ull << 15,
    ZUVO_ARCH_RISCV = 1ull << 19,
    ZUVO_ARCH_LOONGARCH = 1ull << 21,
};
constexpr int ZUVO_TARGET_ARCH = 6;

#define HAS_ARG 0x0001

typedef struct ZUVOOption {
    const char *name;
    int flags;
    int index;
    uint64_t arch_mask;
    // Printed before the help block: a section heading, or null.
    const char *heading;
    const char *help;
} ZUVOOption;

// Option indices, in table order.
enum ZuvoOptionIndex {
#define DEF(name, ident, flags, arch, heading, help) ZUVO_OPTION_##ident,
#define DEF_ALIAS(name, ident, flags, arch, heading, help)
#include "system/vl-options.inc"
#undef DEF
#undef DEF_ALIAS
    ZUVO_OPTION__MAX,
};

extern const ZUVOOption zuvo_options[];
// Number of named entries (the table ends with a null name after them).
extern const size_t zuvo_options_count;

// Looks the option at argv[*poptind] up, advancing past it and its value.
// Unknown or incomplete options end the process (status 1).
const ZUVOOption *lookup_opt(int argc, char **argv, const char **poptarg, int *poptind);
ZUVO_NORETURN void help(int exitcode);
ZUVO_NORETURN void version(void);
